// The hierarchical orchestrator's requests end to end: the four stages with their runtime tools,
// failures and cancellation, identity and the entry points, the request's level, and the
// instruction of each stage.
#include "corvantis/agents/conclavium_workflow_test_support.hpp"

namespace corvantis::agents {
namespace {

using namespace conclavium_workflow_test_support;

// ------------------------------------------------------------------ one request end to end

TEST_F(WorkflowTest, OneRequestThroughTheFourStagesWithTheirRuntimeTools) {
  // Warm memory: 60 thread turns of u1/t1 and another thread; facts a -> b -> ... -> h of u1, and
  // a branch of u2 from b and one of u1 of another organisation from c.
  {
    // Both handles leave scope at the closing brace, so the seeding objects are gone before the
    // orchestrator opens u1/t1 itself. Sixty turns are more than the k of 20 asked for later, so
    // the limit and not the supply decides how many come back.
    memory::Banterhold thread({.user_id = "u1", .thread_id = "t1", .org_id = "acme"});
    for (int i = 0; i < 60; ++i) thread.add("turn " + std::to_string(i) + " about tea");
    // Only the user differs here: thread id and organisation are the same as u1's. A search that
    // keyed on the thread id alone would return this turn and fail the check on the retrieval
    // result.
    memory::Banterhold other({.user_id = "u2", .thread_id = "t1", .org_id = "acme"});
    other.add("u2 turn about tea");
  }
  // No level is given to this toolset. It is used again near the end as the reader that must not
  // find the fact stored by the level 2 request.
  KnowledgeGraphToolset u1{.user_id = "u1", .org_id = "acme"};
  const std::vector<std::string> chain = {"a", "b", "c", "d", "e", "f", "g", "h"};
  // Eight names give seven edges, a to b up to g to h. The chain is longer than the five steps the
  // walk is expected to take, so g and h can show whether the depth was limited.
  for (size_t i = 0; i + 1 < chain.size(); ++i) u1.upsert_fact(chain[i], "next", chain[i + 1]);
  // The branches leave from b and c, one and two steps from a and so well inside the walk. A walk
  // that crossed users or organisations would therefore bring their objects into the set compared
  // below.
  KnowledgeGraphToolset{.user_id = "u2", .org_id = "acme"}.upsert_fact("b", "leaks_to", "secret");
  KnowledgeGraphToolset{.user_id = "u1", .org_id = "beta"}.upsert_fact("c", "leaks_to", "beta secret");

  // Both registry tools are in place before make() is called. The later checks expect web_search
  // on data_retrieval and report_writer on output_generation, and no registry tool on the other
  // two specialists.
  registry->register_tool(named_tool("web_search", "Search the web."));
  registry->register_tool(named_tool("report_writer", "Write a report."));
  const Json plan = Json{{"data_retrieval", {{"goal", "find tea notes"}, {"inputs", "thread"}}},
                         {"data_processing", {{"goal", "condense"}, {"inputs", "retrieved"}}},
                         {"decision_making", {{"goal", "decide"}, {"inputs", "facts"}}},
                         {"output_generation", {{"goal", "answer"}, {"inputs", "all"}}},
                         {"notes", "keep it short"}};
  // Longer than the 2000 characters an instruction keeps of its JSON, so the cut is certain to
  // fall inside this text in the processing and the output stage.
  const std::string long_retrieval(2500, 'r');
  // The coordinator's answer is fenced, so the first parse in _safe_json_loads fails and the one
  // after strip_fences has to succeed. A role with two rules has the narrower one first: while the
  // last message is the user's it answers with tool calls, and once tool results follow, the
  // second rule gives the text that ends the exchange. With the order reversed the broader rule
  // would fit both rounds and no tool would be called.
  fake.load_script(Json{
      {"rules",
       Json::array({
           rule({{"system_contains", kRoleCue.at("coordinator")}}, {{"content", "```json\n" + plan.dump() + "\n```"}}),
           rule({{"system_contains", kRoleCue.at("data_retrieval")}, {"last_role", "user"}},
                calls(Json::array({call("memory_thread_search", {{"query", "tea"}, {"k", 20}})}))),
           rule({{"system_contains", kRoleCue.at("data_retrieval")}}, {{"content", long_retrieval}}),
           rule({{"system_contains", kRoleCue.at("data_processing")}, {"last_role", "user"}},
                calls(Json::array({call("data_processing_memory_thread_save", {{"text", "tea is preferred"}}),
                                   call("data_processing_memory_user_save", {{"text", "u1 drinks green tea"}})}))),
           rule({{"system_contains", kRoleCue.at("data_processing")}}, {{"content", "processed tea"}}),
           rule({{"system_contains", kRoleCue.at("decision_making")}, {"last_role", "user"}},
                calls(Json::array({call("knowledge_graph_upsert", {{"subject", "u1"},
                                                                   {"predicate", "prefers"},
                                                                   {"obj", "green tea"},
                                                                   {"metadata", {{"user_id", "mallory"},
                                                                                 {"org_id", "evil"},
                                                                                 {"source", "chat"}}}}),
                                   call("knowledge_graph_neighbours", {{"entity", "a"}, {"depth", 9}})}))),
           rule({{"system_contains", kRoleCue.at("decision_making")}}, {{"content", "decided"}}),
           rule({{"system_contains", kRoleCue.at("output_generation")}}, {{"content", "Drink green tea."}}),
       })},
      {"default", {{"content", "unexpected"}}}});

  auto h = make();
  // The level goes in as the integer 2 and comes out of _resolve_identity as the text "2", the
  // form the identity check below expects.
  Json config = Json{{"configurable", {{"user_id", "u1"}, {"thread_id", "t1"}, {"org_id", "acme"}, {"security_level", 2}}}};
  // chat takes its request from the last message only. The text "earlier" is there to be ignored,
  // and the payload check below finds the second message as user_request.
  const Json messages = Json::array({Json{{"role", "user"}, {"content", "earlier"}},
                                     Json{{"role", "user"}, {"content", "What tea should I drink?"}}});
  AgentResult r = h->chat(messages, {.config = &config, .additional = true});

  EXPECT_EQ(r.reply, "Drink green tea.");
  ASSERT_TRUE(r.output.has_value());
  const Json& log = *r.output;
  ASSERT_THAT(log.size(), 2u);
  EXPECT_EQ(log.begin().key(), "plan");
  // Equality with the scripted plan shows that the fenced answer was read. Had the reading failed,
  // the log would hold the fallback plan, with its own goals and notes.
  EXPECT_EQ(log["plan"], plan);
  // The keys are collected in the order the log holds them and compared as a sequence, so the
  // check covers the order in which the stages were recorded as well as their names.
  std::vector<std::string> stage_keys;
  for (const auto& [k, v] : log["stages"].items()) {
    stage_keys.push_back(k);
    EXPECT_EQ(v.size(), 2u);
    EXPECT_TRUE(v.contains("output") && v.contains("meta")) << k;
  }
  EXPECT_EQ(stage_keys, kRoles);
  EXPECT_EQ(log["stages"]["data_retrieval"]["output"], long_retrieval);
  EXPECT_EQ(log["stages"]["output_generation"]["output"], "Drink green tea.");
  const Json identity = Json{{"user_id", "u1"}, {"thread_id", "t1"}, {"org_id", "acme"}, {"security_level", "2"}};
  // Nothing in _run_workflow resets the current identity at the end, so it still belongs to the
  // last request once chat has returned.
  EXPECT_EQ(h->_current_identity(), identity);

  // Request order: planner, then each stage's two requests (tool round, answer) in stage order.
  EXPECT_EQ(request_order(),
            (std::vector<std::string>{"coordinator", "data_retrieval", "data_retrieval", "data_processing",
                                      "data_processing", "decision_making", "decision_making", "output_generation"}));

  // Each request offered the assistant's registry tools plus exactly that stage's runtime tools.
  const std::map<std::string, std::vector<std::string>> expected_tools = {
      {"data_retrieval", [] { auto v = std::vector<std::string>{"web_search"}; v.insert(v.end(), kRetrievalTools.begin(), kRetrievalTools.end()); return v; }()},
      {"data_processing", save_tools("data_processing")},
      {"decision_making", kDecisionTools},
      {"output_generation", [] { auto v = std::vector<std::string>{"report_writer"}; auto s = save_tools("output_generation"); v.insert(v.end(), s.begin(), s.end()); return v; }()}};
  // Both rounds of a stage are checked, since the tools must still be offered when the results go
  // back to the model. The lists are compared in order: registry tools come first because they
  // were on the assistant before the stage added its own.
  for (const auto& [role, tools] : expected_tools) {
    for (const Json& body : requests_of(role)) EXPECT_EQ(offered(body), tools) << role;
  }
  // Planning registers no runtime tools. They are added by _run_stage, which runs only after the
  // plan is made.
  EXPECT_TRUE(offered(requests_of("coordinator").at(0)).empty());

  // Instructions: upstream results in the payload, the JSON part cut at 2000 characters.
  const Json notes = "keep it short";
  // The expected text comes from the same function the stage uses, so this comparison proves what
  // the stage passed to it: the plan, the request, the identity and the upstream result. The
  // literal head and tail below check the wording itself.
  const std::string expected_processing = HierarchicalAutoGenOrchestrator::_format_agent_instruction(
      "data_processing", plan, "What tea should I drink?", identity,
      Json{{"upstream", long_retrieval}, {"user_request", "What tea should I drink?"}, {"notes", notes}});
  const std::string sent_processing = requests_of("data_processing").at(0)["messages"][1]["content"];
  EXPECT_EQ(sent_processing, expected_processing);
  const std::string head = "You are the data processing specialist.\nTask objective: condense\nPrimary inputs: "
                           "retrieved\nShared notes: keep it short\nAdditional context:\n";
  const std::string tail = "\nReturn your result in concise natural language.";
  // The sum shows that only the JSON is cut, not the whole instruction: the closing sentence
  // survives in full however long the upstream result is. A payload under 2000 characters would
  // fail here, which is why the retrieval answer is so long.
  ASSERT_EQ(sent_processing.size(), head.size() + 2000 + tail.size());
  EXPECT_EQ(sent_processing.substr(0, head.size()), head);
  EXPECT_EQ(sent_processing.substr(head.size() + 2000), tail);
  // The request and the identity stand ahead of the plan fields and the context in the payload. A
  // cut at 2000 characters thus takes away the end of the context first, and these two stay
  // readable here.
  const std::string payload_start = "{\"user_request\": \"What tea should I drink?\", \"identity\": {\"user_id\": \"u1\"";
  EXPECT_EQ(sent_processing.compare(head.size(), payload_start.size(), payload_start), 0);
  const std::string sent_output = requests_of("output_generation").at(0)["messages"][1]["content"];
  // The retrieved text alone exceeds the limit, so the cut falls within it and the identity listed
  // after it in the context does not reach the model. The payload's own identity, written near the
  // start, does.
  EXPECT_EQ(sent_output, HierarchicalAutoGenOrchestrator::_format_agent_instruction(
                             "output_generation", plan, "What tea should I drink?", identity,
                             Json{{"decisions", "decided"},
                                  {"processed", "processed tea"},
                                  {"retrieved", long_retrieval},
                                  {"identity", identity}}));
  // Stage 3 saw the user item stored in stage 2 among its memory reference.
  const std::string sent_decision = requests_of("decision_making").at(0)["messages"][1]["content"];
  // The closing bracket right after the item makes this an exact list of one. The text saved to
  // the thread in the same stage is absent, because the reference comes from search_user and not
  // from the thread.
  EXPECT_THAT(sent_decision, HasSubstr("\"memory_reference\": [\"u1 drinks green tea\"]"));

  // Tool results: the thread search with k 20 (the schema's maximum) got 20 of u1/t1's 60 turns,
  // none of u2's.
  auto retrieval = tool_results("data_retrieval");
  const Json found = Json::parse(retrieval.at("memory_thread_search"));
  ASSERT_TRUE(found.is_array());
  EXPECT_EQ(found.size(), 20u);
  EXPECT_THAT(retrieval.at("memory_thread_search"), Not(HasSubstr("u2 turn")));
  auto processing = tool_results("data_processing");
  EXPECT_EQ(processing.at("data_processing_memory_thread_save"), "thread memory saved");
  EXPECT_EQ(processing.at("data_processing_memory_user_save"), "user memory saved");
  // The walk at depth 9 went 5 steps along u1's facts of acme, never into u2's branch nor into the
  // facts of u1 of another organisation.
  auto decision = tool_results("decision_making");
  // From a, five steps reach b, c, d, e and f. A walk of the full nine would have gone on to g and
  // h, and one that left u1's facts of acme would have added an object from a side branch.
  std::set<std::string> walked;
  for (const Json& row : Json::parse(decision.at("knowledge_graph_neighbours"))) walked.insert(row["object"]);
  EXPECT_EQ(walked, (std::set<std::string>{"b", "c", "d", "e", "f"}));
  // The tool answers with a bare id, not a JSON document. Putting quotes round it and parsing it
  // as a JSON string also fails the test if the id holds a character that such a string may not
  // contain.
  const std::string fact_id = Json::parse("\"" + decision.at("knowledge_graph_upsert") + "\"").get<std::string>();
  EXPECT_FALSE(fact_id.empty());

  // Items and facts stored under the request's identity only.
  memory::Banterhold mine({.user_id = "u1", .thread_id = "t1", .org_id = "acme"});
  // 61 is the 60 seeded turns plus the one saved in stage 2, so the whole thread fits in the
  // answer and the ranking cannot hide the saved item.
  EXPECT_THAT(mine.similarity_search("tea is preferred", 61), ::testing::Contains("tea is preferred"));
  memory::Banterhold theirs({.user_id = "u2", .thread_id = "t1", .org_id = "acme"});
  EXPECT_THAT(theirs.similarity_search("tea is preferred", 10), Not(::testing::Contains("tea is preferred")));
  // Saved at the request's level (2): found at it, not below it.
  EXPECT_THAT(memory::Personvault("u1", "acme").semantic_search("green tea", {.caller_role_level = 2, .k = 5}),
              ::testing::Contains("u1 drinks green tea"));
  EXPECT_THAT(memory::Personvault("u1", "acme").semantic_search("green tea", {.caller_role_level = 1, .k = 5}),
              Not(::testing::Contains("u1 drinks green tea")));
  // The same query with the same room for 61 items, now read at level 1. As the level 2 turn was
  // found above, its absence here comes from the level and not from the limit.
  EXPECT_THAT(mine.similarity_search("tea is preferred", 61, 1), Not(::testing::Contains("tea is preferred")));
  EXPECT_THAT(memory::Personvault("u2", "acme").semantic_search("green tea", {.k = 5}),
              Not(::testing::Contains("u1 drinks green tea")));
  // The fact too: found at the request's level, not below it.
  bool stored_for_u1 = false;
  const KnowledgeGraphToolset u1_at2{.user_id = "u1", .org_id = "acme", .security_level = 2};
  // Other facts of u1 may be among the ten hits, so one match anywhere is enough. The two loops
  // after it turn this round: there no hit may carry the object.
  for (const Json& hit : u1_at2.search("u1 prefers green tea", 10)) stored_for_u1 |= hit["object"] == "green tea";
  EXPECT_TRUE(stored_for_u1);
  for (const Json& hit : u1.search("u1 prefers green tea", 10)) EXPECT_NE(hit["object"], "green tea");
  // The model put this user and organisation into the metadata of its upsert. The fact must not be
  // found under them, which shows that the toolset's own ids decide where a fact is stored.
  for (const Json& hit : KnowledgeGraphToolset{.user_id = "mallory", .org_id = "evil"}.search("u1 prefers green tea", 10)) {
    EXPECT_NE(hit["object"], "green tea");
  }

  // Outside a stage, the specialists carry only their registry tools.
  EXPECT_EQ(functions_of(*h, "data_retrieval"), (std::set<std::string>{"web_search"}));
  EXPECT_EQ(functions_of(*h, "output_generation"), (std::set<std::string>{"report_writer"}));
  EXPECT_TRUE(functions_of(*h, "data_processing").empty());
  EXPECT_TRUE(functions_of(*h, "decision_making").empty());
  // Functions and signatures are kept apart on the assistant, and _clear_runtime_tools removes
  // them in two steps. A leftover signature would go on offering the model a tool that has no
  // function behind it, so both are checked; the one that remains here is web_search.
  EXPECT_EQ(h->specialists().at("data_retrieval").agent->tool_signatures().size(), 1u);
  EXPECT_TRUE(h->specialists().at("decision_making").agent->tool_signatures().empty());

  // run_task returns the reply only, whatever "additional" says.
  AgentResult t = h->run_task("What tea should I drink?",
                              {.kwargs = Json{{"additional", true}}, .config = &config});
  // run_task hands a fixed false to _execute_workflow and copies only the reply, so no log is
  // built even though the keyword arguments ask for one.
  EXPECT_EQ(t.reply, "Drink green tea.");
  EXPECT_FALSE(t.output.has_value());
}

// Lets two stages succeed and the third fail. The coordinator's text is no JSON, so the fallback
// plan carries the request through retrieval and processing on the default answer; the error of
// the decision stage then passes through _run_stage, which removes that stage's tools and throws
// the same exception on to the caller.
TEST_F(WorkflowTest, AFailingStageTakesItsToolsAlongAndEndsTheRequest) {
  fake.load_script(Json{
      {"rules",
       Json::array({rule({{"system_contains", kRoleCue.at("coordinator")}}, {{"content", "not a plan"}}),
                    rule({{"system_contains", kRoleCue.at("decision_making")}}, {{"status", 500}, {"body", "boom"}})})},
      {"default", {{"content", "fine"}}}});
  auto h = make();
  // Without a "configurable" entry the ids are read from the top level of the config. The
  // organisation is left out, so the configured one is expected at the end of the test.
  Json config = Json{{"user_id", "u9"}};
  // Caught by hand because the exception's fields are examined. The ADD_FAILURE after the call
  // covers the case of no exception, which would otherwise pass unnoticed.
  try {
    h->chat(Json::array({Json{{"role", "user"}, {"content", "plan a trip"}}}), {.config = &config});
    ADD_FAILURE() << "the request succeeded";
  } catch (const net::HttpError& e) {
    // The client's error as it stands: status, body and address, never the key.
    EXPECT_EQ(e.status(), 500);
    EXPECT_EQ(e.body_excerpt(), "boom");
    EXPECT_EQ(e.url(), fake.base_url() + "/chat/completions");
    EXPECT_THAT(e.what(), HasSubstr("500"));
    EXPECT_THAT(e.what(), HasSubstr("boom"));
    EXPECT_THAT(e.what(), Not(HasSubstr("sk-wf")));
  }
  // No registry tools were added in this test, so empty is the right state for the four roles
  // alike: those that finished, the one that failed and the one that never started.
  for (const std::string& role : kRoles) {
    EXPECT_TRUE(functions_of(*h, role).empty()) << role;
    EXPECT_TRUE(h->specialists().at(role).agent->tool_signatures().empty()) << role;
  }
  // One request means the failed call was not repeated. The output stage was never asked, since
  // the exception left _run_workflow before reaching it.
  EXPECT_EQ(requests_of("decision_making").size(), 1u);
  EXPECT_TRUE(requests_of("output_generation").empty());
  // The identity of the failed request stays.
  EXPECT_EQ(h->_current_identity()["user_id"], "u9");
  EXPECT_EQ(h->_current_identity()["org_id"], "acme");
}

// A cancellation raised inside a tool has to reach the caller as it is. It must not be turned into
// an error text for the model, and it must not be swallowed by the handlers for ordinary
// exceptions, which is why those handlers are preceded by one that rethrows it.
TEST_F(WorkflowTest, ACancelledStageEndsTheRequestWithItsToolsRemoved) {
  // The handler does nothing but throw, so the cancellation starts in the middle of
  // specialist.run, while the stage's runtime tools are still registered.
  registry->register_tool(named_tool("fetch_stop", "Fetch, then stop.", [](const Json&, const Json&) -> Json {
    throw utils::RequestCancelled("u9", "t9");
  }));
  fake.load_script(Json{{"rules", Json::array({rule({{"system_contains", kRoleCue.at("data_retrieval")}, {"last_role", "user"}},
                                                    calls(Json::array({call("fetch_stop", Json::object())})))})},
                        {"default", {{"content", "fine"}}}});
  auto h = make();
  Json config = Json{{"user_id", "u9"}, {"thread_id", "t9"}};
  LogCapture logs;
  EXPECT_THROW(h->run_task("go", {.config = &config}), utils::RequestCancelled);
  // The cancellation became no tool message: nothing after the cancelled call was asked of the model.
  EXPECT_EQ(requests_of("data_retrieval").size(), 1u);
  EXPECT_TRUE(requests_of("data_processing").empty());
  // The registry tool stays and the runtime tools are gone: only the names returned by
  // _inject_runtime_tools are cleared, and a registry tool is never among them.
  EXPECT_EQ(functions_of(*h, "data_retrieval"), (std::set<std::string>{"fetch_stop"}));
  EXPECT_EQ(h->specialists().at("data_retrieval").agent->tool_signatures().size(), 1u);
  // This warning is written only when the removal itself throws while a stage's exception is being
  // handled. Its absence means the tools were taken off without trouble.
  EXPECT_FALSE(logs.contains("Removing the runtime tools"));
  // The orchestrator is free again: the next request runs to its end.
  fake.load_script(Json{{"default", {{"content", "fine"}}}});
  // This call runs on the same thread as the cancelled one. If RunningMark had not reset the slot
  // while the exception passed, _run_workflow would take it for a nested request and throw.
  EXPECT_EQ(h->run_task("again", {.config = &config}).reply, "fine");
}

// With no messages the request is the empty string, and that is still a full run: the four stages
// are executed, but the graph preview for the coordinator and both searches ahead of the decision
// stage are skipped.
TEST_F(WorkflowTest, AnEmptyRequestSearchesNoStoreForTheDecisionStage) {
  fake.load_script(Json{{"default", {{"content", "fine"}}}});
  auto h = make();
  Json config = Json{{"configurable", {{"user_id", "quiet"}}}};
  AgentResult r = h->chat(Json::array(), {.config = &config, .additional = true});
  EXPECT_EQ(r.reply, "fine");
  const std::string sent = requests_of("decision_making").at(0)["messages"][1]["content"];
  // The two lists start as empty arrays and are filled only for a request with text, so the model
  // sees [] rather than null or a missing key.
  EXPECT_THAT(sent, HasSubstr("\"context\": {\"processed\": \"fine\", \"memory_reference\": [], \"knowledge_graph\": []}"));
  // The fallback plan (the coordinator answered no JSON) with empty inputs for retrieval.
  EXPECT_EQ((*r.output)["plan"], HierarchicalAutoGenOrchestrator::_fallback_plan(""));
  // The user tier was never opened.
  EXPECT_FALSE(fs::exists(fs::path(data_dir()) / "personvault" / "quiet"));
}

// Both ids contain path parts that would climb out of a store's directory. The refusal takes two
// routes: inside a tool call it becomes a result text for the model and the stage goes on, whereas
// the search that _run_workflow makes itself, between stages two and three, throws to the caller.
// The memory summary does not end the request earlier, because _memory_summary logs ordinary
// exceptions and returns an empty text.
TEST_F(WorkflowTest, AnIdThatIsNoDirectoryNameCreatesNothingOutsideTheDataDirectory) {
  fake.load_script(Json{
      {"rules",
       Json::array({rule({{"system_contains", kRoleCue.at("data_retrieval")}, {"last_role", "user"}},
                         calls(Json::array({call("memory_thread_search", {{"query", "x"}}),
                                            call("memory_user_search", {{"query", "x"}})}))),
                    rule({{"system_contains", kRoleCue.at("data_processing")}, {"last_role", "user"}},
                         calls(Json::array({call("data_processing_memory_thread_save", {{"text", "x"}}),
                                            call("data_processing_memory_user_save", {{"text", "x"}})})))})},
      {"default", {{"content", "fine"}}}});
  auto before = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(tmp_.path())) out.insert(e.path().string());
    return out;
  };
  // Taken before make(), so whatever the orchestrator creates while being built or while running
  // counts as new in the comparison below.
  const std::set<std::string> initial = before();
  auto h = make();
  Json config = Json{{"configurable", {{"user_id", "../x"}, {"thread_id", "../../y"}}}};
  // The stages' memory tools answer the tier's refusal to the model; the decision stage's own user
  // search then ends the request with it.
  EXPECT_THROW(h->chat(Json::array({Json{{"role", "user"}, {"content", "hi"}}}), {.config = &config}), utils::ValueError);
  // search_user throws before _run_stage is entered for this role, so no instruction was formatted
  // and nothing was sent.
  EXPECT_TRUE(requests_of("decision_making").empty());
  // Both stages called both of their thread and user tools, and each answered the refusal.
  for (const std::string& role : {std::string("data_retrieval"), std::string("data_processing")}) {
    SCOPED_TRACE(role);
    std::size_t refused = 0;
    for (const auto& [tool, result] : tool_results(role)) {
      ASSERT_TRUE(tool.find("thread") != std::string::npos || tool.find("user") != std::string::npos) << tool;
      EXPECT_THAT(result, HasSubstr("Error:")) << tool;
      ++refused;
    }
    // Two per role, one for the thread and one for the user. The count matters because the loop
    // alone would also pass if the stage had called no tool.
    EXPECT_EQ(refused, 2u);
  }
  // Two conditions hold for each new path. It begins with one of the three configured directories,
  // tested by rfind at position 0, and it is not named x or y. The second is needed because one
  // step up from a store's folder can still be inside the data directory: "personvault/../x" there
  // would be a plain "x" beside the stores.
  for (const auto& e : fs::recursive_directory_iterator(tmp_.path())) {
    const std::string p = e.path().string();
    if (initial.count(p)) continue;
    EXPECT_TRUE(p.rfind(data_dir(), 0) == 0 || p.rfind(cache_dir(), 0) == 0 || p.rfind(index_dir(), 0) == 0) << p;
    EXPECT_NE(e.path().filename(), "x") << p;
    EXPECT_NE(e.path().filename(), "y") << p;
  }
  // Directly: the tiers refuse the id before building anything.
  MemoryToolset tools("../x", "t", "acme", "1");
  EXPECT_THROW(tools.save_thread("x"), utils::ValueError);
  EXPECT_THROW(tools.save_user("x"), utils::ValueError);
  // Neither tier was built by the refused saves, so an unusable id leaves no half-opened store in
  // the toolset.
  EXPECT_FALSE(tools._thread_built() || tools._user_built());
}

// ------------------------------------------------------------------ identity, entry and instructions

TEST_F(WorkflowTest, IdentityResolutionAndEntryArgumentChecks) {
  auto h = make();
  const Json defaults = Json{{"user_id", "anonymous"}, {"thread_id", "default"}, {"org_id", "acme"}, {"security_level", "1"}};
  // Lays the given keys over the defaults, so each case names only what differs from them and an
  // unexpected change in another field still fails.
  auto with = [&](Json changes) {
    Json out = defaults;
    for (const auto& [k, v] : changes.items()) out[k] = v;
    return out;
  };
  // A "configurable" that is present but no mapping gives the defaults; the top level is not tried
  // instead, so "top" is ignored in those two cases. Unknown keys such as "extra" are dropped.
  // Values that are not text take Python's form: the list with "a" becomes "['a']" and true
  // becomes "True". For the level, 3.5 is rounded down to "3", " 7 " is read as "7" and -2 stays
  // negative, while true counts as unreadable and gives "0".
  const std::vector<std::pair<Json, Json>> cases = {
      {nullptr, defaults},
      {Json::array({1}), defaults},
      {Json{{"configurable", {{"user_id", "u1"}, {"thread_id", ""}}}}, with({{"user_id", "u1"}})},
      {Json{{"user_id", "top"}}, with({{"user_id", "top"}})},
      {Json{{"configurable", nullptr}, {"user_id", "top"}}, defaults},
      {Json{{"configurable", "text"}, {"user_id", "top"}}, defaults},
      {Json{{"configurable", {{"user_id", 42}, {"security_level", 0}}}}, with({{"user_id", "42"}, {"security_level", "0"}})},
      {Json{{"configurable", {{"org_id", "o2"}, {"security_level", 3.5}, {"thread_id", false}, {"extra", 1}}}},
       with({{"org_id", "o2"}, {"security_level", "3"}})},
      {Json{{"configurable", {{"user_id", Json::array({"a"})}}}}, with({{"user_id", "['a']"}})},
      // A given user or organisation is kept whatever its truth value; only absent and null take
      // the default. A thread that is not true is the user's "default" thread.
      {Json{{"configurable", {{"user_id", 0}, {"org_id", 0}, {"thread_id", 0}}}},
       with({{"user_id", "0"}, {"org_id", "0"}})},
      {Json{{"configurable", {{"thread_id", Json::array()}}}}, defaults},
      {Json{{"configurable", {{"thread_id", 0.0}}}}, defaults},
      {Json{{"configurable", {{"thread_id", true}}}}, with({{"thread_id", "True"}})},
      {Json{{"configurable", {{"thread_id", "t1"}}}}, with({{"thread_id", "t1"}})},
      {Json{{"configurable", {{"user_id", ""}, {"org_id", ""}}}}, with({{"user_id", ""}, {"org_id", ""}})},
      {Json{{"configurable", {{"user_id", nullptr}, {"org_id", nullptr}, {"security_level", nullptr}}}}, defaults},
      // A level is never raised: what cannot be read as an integer is 0.
      {Json{{"configurable", {{"security_level", false}}}}, with({{"security_level", "0"}})},
      {Json{{"configurable", {{"security_level", ""}}}}, with({{"security_level", "0"}})},
      {Json{{"configurable", {{"security_level", "0"}}}}, with({{"security_level", "0"}})},
      {Json{{"configurable", {{"security_level", 0.9}}}}, with({{"security_level", "0"}})},
      {Json{{"configurable", {{"security_level", "high"}}}}, with({{"security_level", "0"}})},
      {Json{{"configurable", {{"security_level", true}}}}, with({{"security_level", "0"}})},
      {Json{{"configurable", {{"security_level", " 7 "}}}}, with({{"security_level", "7"}})},
      {Json{{"configurable", {{"security_level", -2}}}}, with({{"security_level", "-2"}})},
  };
  for (const auto& [config, expected] : cases) {
    const Json got = h->_resolve_identity(config);
    EXPECT_EQ(got, expected) << config.dump();
    // The identity is written as JSON into the prompts, where the order of its keys is visible, so
    // the first key is checked besides the values.
    EXPECT_EQ(got.begin().key(), "user_id");
  }
  // Entry argument checks: before anything is requested.
  fake.clear_requests();
  Json not_mapping = Json::array();
  EXPECT_THROW(h->run_task(Json(5), {}), utils::TypeError);
  EXPECT_THROW(h->chat(Json::object(), {}), utils::TypeError);
  // The config is checked before the messages are looked at, so even an empty list of messages
  // does not let a wrong config through.
  EXPECT_THROW(h->chat(Json::array(), {.config = &not_mapping}), utils::TypeError);
  EXPECT_THROW(h->chat(Json::array({"text"}), {}), utils::TypeError);
  EXPECT_THROW(h->chat(Json::array({Json{{"role", "user"}}}), {}), utils::KeyError);
  // chat only requires that "content" exists. That it must be text is enforced one step later, in
  // _execute_workflow, hence a TypeError here and a KeyError for the missing key above.
  EXPECT_THROW(h->chat(Json::array({Json{{"content", 3}}}), {}), utils::TypeError);
  // The returned function is not called here: the arguments are checked when it is made, so a
  // caller learns of a wrong one before anything runs.
  EXPECT_THROW(h->_execute_workflow(Json(1)), utils::TypeError);
  EXPECT_THROW(h->_execute_workflow("x", Json("config")), utils::TypeError);
  EXPECT_TRUE(fake.chat_requests().empty());
  // The identity is set in _run_workflow, which none of the rejected calls reached, and
  // _resolve_identity only returns a value. The orchestrator therefore still has the identity it
  // started with.
  EXPECT_EQ(h->_current_identity()["user_id"], "system");
}

// Follows a level from the config to what the organisation search returns. Each form that resolves
// to 0 must hide the level 1 item, and leaving the level out must show it.
TEST_F(WorkflowTest, AGivenLevelOfZeroReadsNothingAboveLevelZeroThroughTheRuntimeTools) {
  // The items share the words of the query and differ in their level, and k is 10, so neither the
  // ranking nor the limit explains why one of them is missing from a result.
  memory::Guildvault("acme").add_semantic_item("travel policy open to all", Json{{"role_level", 0}}, {});
  memory::Guildvault("acme").add_semantic_item("travel policy for level one", Json{{"role_level", 1}}, {});
  fake.load_script(Json{{"rules", Json::array({rule({{"system_contains", kRoleCue.at("data_retrieval")}, {"last_role", "user"}},
                                                     calls(Json::array({call("memory_org_search",
                                                                             {{"query", "travel policy"}, {"k", 10}})})))})},
                        {"default", {{"content", "fine"}}}});
  auto h = make();
  // 0 and "0" are read as they are and 0.5 is rounded down; false, the empty text and the words
  // cannot be read as a level and fall back to 0. None of them may end up as the default level 1.
  for (const Json& level : {Json(0), Json(false), Json(""), Json("0"), Json(0.5), Json("level one")}) {
    SCOPED_TRACE(level.dump());
    // The recorded requests are dropped on each pass, so tool_results finds this pass's answer and
    // not that of an earlier level.
    fake.clear_requests();
    Json config = Json{{"configurable", {{"user_id", "u1"}, {"thread_id", "t1"}, {"security_level", level}}}};
    h->chat(Json::array({Json{{"role", "user"}, {"content", "travel?"}}}), {.config = &config});
    EXPECT_EQ(h->_current_identity()["security_level"], "0");
    const std::string found = tool_results("data_retrieval").at("memory_org_search");
    EXPECT_THAT(found, HasSubstr("open to all"));
    EXPECT_THAT(found, Not(HasSubstr("level one")));
  }
  // An absent level is the default, level 1.
  fake.clear_requests();
  Json config = Json{{"configurable", {{"user_id", "u1"}, {"thread_id", "t1"}}}};
  h->chat(Json::array({Json{{"role", "user"}, {"content", "travel?"}}}), {.config = &config});
  EXPECT_THAT(tool_results("data_retrieval").at("memory_org_search"), HasSubstr("level one"));
  // Ids of 0 are ids of their own, neither "anonymous" nor the configured organisation.
  Json zeros = Json{{"configurable", {{"user_id", 0}, {"org_id", 0}, {"security_level", 0}}}};
  h->chat(Json::array({Json{{"role", "user"}, {"content", "travel?"}}}), {.config = &zeros});
  EXPECT_EQ(h->_current_identity()["user_id"], "0");
  EXPECT_EQ(h->_current_identity()["org_id"], "0");
}

// A fact a level-5 request writes is that level's: a level-0 request of the same user reads it
// through no runtime tool, no coordinator prompt and no stage input; a level-5 request does.
TEST_F(WorkflowTest, AFactWrittenAtLevelFiveIsReadAtLevelFiveOnly) {
  // This value enters the system only as the object of the upsert below. The requests never
  // mention it, so wherever it turns up later it was read from the store.
  const std::string secret = "LEVEL5-SECRET-5M";
  auto config_at = [](int level) {
    return Json{{"configurable",
                 {{"user_id", "alice"}, {"thread_id", "t1"}, {"org_id", "acme"}, {"security_level", level}}}};
  };
  auto ask = [](const std::string& text) { return Json::array({Json{{"role", "user"}, {"content", text}}}); };
  fake.load_script(Json{
      {"rules", Json::array({rule({{"system_contains", kRoleCue.at("decision_making")}, {"last_role", "user"}},
                                  calls(Json::array({call("knowledge_graph_upsert", {{"subject", "project zeus"},
                                                                                     {"predicate", "budget"},
                                                                                     {"obj", secret}})})))})},
      {"default", {{"content", "fine"}}}});
  auto h = make();
  Json at5 = config_at(5);
  h->chat(ask("note the budget of project zeus"), {.config = &at5});
  // Makes sure the write was really carried out as a tool call. Without the fact in the store, the
  // checks for its absence at lower levels would prove nothing.
  ASSERT_EQ(tool_results("decision_making").count("knowledge_graph_upsert"), 1u);

  // The second script only reads, through the search of the retrieval stage and through the search
  // and the neighbours of the decision stage, so the fact keeps the level it was written with.
  fake.load_script(Json{
      {"rules",
       Json::array({rule({{"system_contains", kRoleCue.at("data_retrieval")}, {"last_role", "user"}},
                         calls(Json::array({call("knowledge_graph_search", {{"query", "project zeus budget"}, {"k", 10}})}))),
                    rule({{"system_contains", kRoleCue.at("decision_making")}, {"last_role", "user"}},
                         calls(Json::array({call("knowledge_graph_search", {{"query", "project zeus budget"}, {"k", 10}}),
                                            call("knowledge_graph_neighbours", {{"entity", "project zeus"}})})))})},
      {"default", {{"content", "fine"}}}});
  // 4 lies directly below the fact's level and tests the boundary. The last 0 comes after a
  // request that was allowed to read the fact, so something kept over from that request would show
  // here.
  for (int level : {0, 5, 4, 0}) {
    SCOPED_TRACE(level);
    fake.clear_requests();
    Json config = config_at(level);
    h->chat(ask("what is the budget of project zeus"), {.config = &config});
    const auto coordinator = requests_of("coordinator");
    ASSERT_FALSE(coordinator.empty());
    // Four ways the fact can reach the model. The last is the coordinator's prompt, into which
    // _plan_workflow puts up to two graph hits for the request before any stage runs.
    const std::vector<std::string> seen = {tool_results("data_retrieval").at("knowledge_graph_search"),
                                           tool_results("decision_making").at("knowledge_graph_search"),
                                           tool_results("decision_making").at("knowledge_graph_neighbours"),
                                           coordinator[0].dump()};
    // Works in both directions: at level 5 each of the four texts must contain the value, and
    // below it none may. A search that returned nothing at all would fail at level 5.
    for (const std::string& text : seen) EXPECT_EQ(text.find(secret) != std::string::npos, level >= 5) << text;
    if (level < 5) {
      // The wider check takes in the stage inputs too, among them the graph hits that
      // _run_workflow collects itself for the decision stage.
      for (const Json& body : fake.chat_requests()) EXPECT_THAT(body.dump(), Not(HasSubstr(secret)));
    }
  }
}

// The tool declares a "config" parameter, so the model is free to fill it in. The handler must
// receive the identity of the running request in that place instead, both in its arguments and in
// its run config, and the second request must not see the first one's.
TEST_F(WorkflowTest, ARegistryToolRunsUnderTheIdentityOfTheRequestThatCalledIt) {
  std::vector<Json> args_seen, configs_seen;
  registry->register_tool(core::StructuredTool::from_function(
      "fetch_profile", "Fetch a profile.",
      Json{{"type", "object"},
           {"properties", {{"name", {{"type", "string"}}}, {"config", {{"type", "object"}}}}},
           {"required", {"name", "config"}}},
      [&](const Json& args, const Json& run_config) -> Json {
        args_seen.push_back(args);
        configs_seen.push_back(run_config);
        return "profile";
      }));
  // The model also writes a "config" of its own; it never reaches the tool.
  const Json forged = Json{{"configurable", {{"user_id", "mallory"}, {"org_id", "evil"}, {"security_level", "99"}}}};
  fake.load_script(Json{{"rules", Json::array({rule({{"system_contains", kRoleCue.at("data_retrieval")}, {"last_role", "user"}},
                                                    calls(Json::array({call("fetch_profile", {{"name", "x"}, {"config", forged}})})))})},
                        {"default", {{"content", "done"}}}});
  auto h = make();
  // The tool has to be on the retrieval specialist, since only that role is scripted to call it;
  // anywhere else the handler would never run.
  ASSERT_TRUE(h->specialists().at("data_retrieval").agent->has_function("fetch_profile"));
  // The two configs use the two accepted shapes, nested and flat, and leave out different fields.
  // The first takes the configured organisation, the second the default thread and level 1.
  Json config_a = Json{{"configurable", {{"user_id", "alice"}, {"thread_id", "ta"}, {"security_level", 3}}}};
  Json config_b = Json{{"user_id", "bob"}, {"org_id", "beta"}};
  EXPECT_EQ(h->chat(Json::array({Json{{"role", "user"}, {"content", "A"}}}), {.config = &config_a}).reply, "done");
  EXPECT_EQ(h->run_task("B", {.config = &config_b}).reply, "done");

  const Json identity_a = Json{{"user_id", "alice"}, {"thread_id", "ta"}, {"org_id", "acme"}, {"security_level", "3"}};
  const Json identity_b = Json{{"user_id", "bob"}, {"thread_id", "default"}, {"org_id", "beta"}, {"security_level", "1"}};
  // One call per request. This is an assertion that ends the test, because the lines after it
  // index both lists.
  ASSERT_EQ(configs_seen.size(), 2u);
  // Compared as dumped text, so the order of the identity's keys must agree too.
  EXPECT_EQ(configs_seen[0].dump(), Json({{"configurable", identity_a}}).dump());
  EXPECT_EQ(configs_seen[1].dump(), Json({{"configurable", identity_b}}).dump());
  // "name" arrives as the model wrote it and only "config" is replaced.
  EXPECT_EQ(args_seen[0], (Json{{"name", "x"}, {"config", {{"configurable", identity_a}}}}));
  EXPECT_EQ(args_seen[1], (Json{{"name", "x"}, {"config", {{"configurable", identity_b}}}}));
}

// The formatting function is static and works on its arguments alone, so this test needs neither
// the fixture nor an orchestrator.
TEST(WorkflowInstruction, GoalsInputsNotesAndTheContextCut) {
  const Json id = Json{{"user_id", "u"}, {"thread_id", "t"}, {"org_id", "o"}, {"security_level", "1"}};
  auto F = HierarchicalAutoGenOrchestrator::_format_agent_instruction;
  // Splits at each line break and keeps the piece after the last one, so a text without a final
  // break loses nothing: "a\nb" gives "a" and "b".
  auto lines = [](const std::string& s) {
    std::vector<std::string> out;
    size_t pos = 0;
    for (size_t nl; (nl = s.find('\n', pos)) != std::string::npos; pos = nl + 1) out.push_back(s.substr(pos, nl - pos));
    out.push_back(s.substr(pos));
    return out;
  };
  struct Case {
    Json plan;
    std::string goal_line, inputs_line, notes_line;
  };
  // Defaults apply to missing keys only. A goal given as "" stays empty rather than becoming the
  // standard sentence, and inputs given as null are written as None. Lists and mappings take
  // Python's notation, as in {'k': True}.
  const std::vector<Case> cases = {
      {Json::object(), "Task objective: Execute your specialist task", "Primary inputs: ", "Shared notes: "},
      {Json{{"decision_making", {{"goal", ""}}}}, "Task objective: ", "Primary inputs: ", "Shared notes: "},
      {Json{{"decision_making", {{"goal", "g"}, {"inputs", "i"}}}, {"notes", "n"}}, "Task objective: g",
       "Primary inputs: i", "Shared notes: n"},
      {Json{{"decision_making", {{"goal", Json::array({"a", 1})}, {"inputs", nullptr}}}, {"notes", Json{{"k", true}}}},
       "Task objective: ['a', 1]", "Primary inputs: None", "Shared notes: {'k': True}"},
  };
  for (const Case& c : cases) {
    const auto l = lines(F("decision_making", c.plan, "req", id, nullptr));
    // Seven lines also means the payload takes up exactly one of them, as its JSON is written
    // without line breaks. The indexes below rely on that.
    ASSERT_EQ(l.size(), 7u);
    EXPECT_EQ(l[0], "You are the decision making specialist.");
    EXPECT_EQ(l[1], c.goal_line);
    EXPECT_EQ(l[2], c.inputs_line);
    EXPECT_EQ(l[3], c.notes_line);
    EXPECT_EQ(l[4], "Additional context:");
    // Null extra inputs become an empty mapping. The context is the payload's last key, so the
    // second brace closes the payload.
    EXPECT_THAT(l[5], HasSubstr("\"context\": {}}"));
    EXPECT_EQ(l[6], "Return your result in concise natural language.");
  }
  // Empty extra inputs give an empty context; payload key order and separators; non-ASCII escaped.
  const std::string s = F("data_retrieval", Json::object(), "caf\xC3\xA9", id, Json::object());
  EXPECT_THAT(s, HasSubstr("{\"user_request\": \"caf\\u00e9\", \"identity\": {\"user_id\": \"u\", \"thread_id\": \"t\", "
                           "\"org_id\": \"o\", \"security_level\": \"1\"}, \"plan_goal\": \"Execute your specialist "
                           "task\", \"plan_inputs\": \"\", \"shared_notes\": \"\", \"context\": {}}"));
  // Multi-byte text in a long value: the cut is at 2000 characters of the escaped JSON.
  std::string big;
  for (int i = 0; i < 1500; ++i) big += "\xC3\xA9";
  const std::string cut = F("data_processing", Json::object(), "q", id, Json{{"upstream", big}});
  // 20 is the length of the searched heading including its line break, so start is the first
  // character of the JSON.
  const size_t start = cut.find("Additional context:\n") + 20;
  const size_t end = cut.rfind("\nReturn your result");
  EXPECT_EQ(end - start, 2000u);
  // The cut may split an escape in the middle, but an escape is plain ASCII, so the text stays
  // valid UTF-8 even where its JSON is incomplete.
  EXPECT_TRUE(core::utf8_valid(cut));
  // Wrong kinds.
  EXPECT_THROW(F("decision_making", Json{{"decision_making", "text"}}, "q", id, nullptr), utils::TypeError);
  EXPECT_THROW(F("decision_making", Json::array(), "q", id, nullptr), utils::TypeError);
  EXPECT_THROW(F("decision_making", Json::object(), "q", Json("id"), nullptr), utils::TypeError);
  // An empty list is refused although null and an empty mapping are accepted: the kind is checked
  // before the value is tested for being empty.
  EXPECT_THROW(F("decision_making", Json::object(), "q", id, Json::array()), utils::TypeError);
}

}  // namespace
}  // namespace corvantis::agents
