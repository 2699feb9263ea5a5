// The hierarchical orchestrator's runtime tools: their arguments and binding, on the real tiers, the
// level of what they save, their injection and removal; and one request at a time.
#include "corvantis/agents/conclavium_workflow_test_support.hpp"

namespace corvantis::agents {
namespace {

using namespace conclavium_workflow_test_support;

// ------------------------------------------------------------------ runtime tools

TEST(WorkflowRuntimeArguments, IntegerArgumentsAndBinding) {
  using conclavium::runtime::integer_argument;
  // Fractions are cut toward zero, so -3.9 gives -3 and not -4; booleans count as 1 and 0. 1e18 is
  // below the largest long long, about 9.22e18, and passes.
  const std::vector<std::pair<Json, long long>> ok = {{Json(5), 5},         {Json(-3), -3}, {Json(3.9), 3},
                                                      {Json(-3.9), -3},     {Json(true), 1}, {Json(false), 0},
                                                      {Json(1e18), 1000000000000000000LL}};
  for (const auto& [v, expected] : ok) EXPECT_EQ(integer_argument("k", v), expected) << v.dump();
  // Text is not parsed even when it spells a number. 1e19, -1e19 and the largest unsigned value
  // lie outside long long and are refused instead of wrapping to some other number.
  const std::vector<Json> bad = {Json("3"), Json(nullptr), Json::array({1}), Json::object(),
                                 Json(std::nan("")), Json(INFINITY), Json(-INFINITY), Json(1e19), Json(-1e19),
                                 Json(std::numeric_limits<unsigned long long>::max())};
  for (const Json& v : bad) EXPECT_THROW(integer_argument("k", v), utils::TypeError) << v.dump();
  EXPECT_THAT([] { try { integer_argument("depth", Json("2")); } catch (const std::exception& e) { return std::string(e.what()); } return std::string(); }(),
              HasSubstr("depth"));

  // Argument binding, before any toolset is touched.
  auto memory = std::make_shared<MemoryToolset>("u", "t", "acme", "1");
  auto graph = std::make_shared<const KnowledgeGraphToolset>(KnowledgeGraphToolset{.user_id = "u", .org_id = "acme"});
  namespace rt = conclavium::runtime;
  // Each row breaks a binding rule: a required argument missing or null, an unknown name such as
  // kk, a value of the wrong type, a number that is not finite, three positional values for two
  // parameters, or a bare string for the whole argument set. The role_level row keeps the model
  // from choosing the level its save is stored at.
  const std::vector<std::pair<core::ConversableFunction, Json>> type_errors = {
      {rt::memory_thread_search(memory), Json::object()},
      {rt::memory_thread_search(memory), Json{{"query", "q"}, {"kk", 1}}},
      {rt::memory_thread_search(memory), Json{{"query", 1}}},
      {rt::memory_global_search(memory), Json{{"query", "q"}, {"k", "3"}}},
      {rt::memory_user_search(memory), Json::array({"q", 1, 2})},
      {rt::memory_org_search(memory), Json("q")},
      {rt::kg_upsert(graph), Json{{"subject", "s"}, {"predicate", "p"}, {"obj", "o"}, {"metadata", Json::array()}}},
      {rt::kg_upsert(graph), Json{{"subject", "s"}, {"predicate", "p"}}},
      {rt::kg_neighbours(graph), Json{{"entity", "e"}, {"depth", std::nan("")}}},
      {rt::kg_search(graph), Json{{"query", "q"}, {"k", INFINITY}}},
      {rt::memory_thread_save(memory), Json{{"text", nullptr}}},
      {rt::memory_user_save(memory), Json{{"text", "t"}, {"role_level", 5}}},
  };
  for (size_t i = 0; i < type_errors.size(); ++i) {
    EXPECT_THROW(type_errors[i].first(type_errors[i].second), utils::TypeError) << i;
  }
  // k below 1: a ValueError before any tier is built.
  EXPECT_THROW(rt::memory_thread_search(memory)(Json{{"query", "q"}, {"k", 0}}), utils::ValueError);
  // 0.5 passes as a number and is cut to 0, so it fails the range check and not the type check.
  EXPECT_THROW(rt::memory_global_search(memory)(Json{{"query", "q"}, {"k", 0.5}}), utils::ValueError);
  EXPECT_THROW(rt::memory_user_search(memory)(Json{{"query", "q"}, {"k", -2}}), utils::ValueError);
  EXPECT_THROW(rt::memory_org_search(memory)(Json::array({"q", 0})), utils::ValueError);
  EXPECT_THROW(rt::kg_lookup(graph)(Json{{"query", "q"}, {"k", 0}}), utils::ValueError);
  // k above the schemas' maximum: refused as k below their minimum is, whatever the tool.
  for (const auto& fn : {rt::memory_thread_search(memory), rt::memory_user_search(memory), rt::memory_org_search(memory),
                         rt::memory_global_search(memory), rt::kg_lookup(graph), rt::kg_search(graph)}) {
    // 21.5 is cut to 21, one above the maximum of 20. 1e18 is a valid integer and so gives a
    // ValueError, unlike 1e19, which is a TypeError.
    for (const Json& k : {Json(kMaxSearchK + 1), Json(16385), Json(1e18), Json(21.5)})
      EXPECT_THROW(fn(Json{{"query", "q"}, {"k", k}}), utils::ValueError) << k.dump();
  }
  // None of the calls above got as far as building a tier, which shows that arguments are bound
  // and checked before the toolset is used.
  EXPECT_FALSE(memory->_thread_built() || memory->_user_built() || memory->_org_built() || memory->_global_built());
  EXPECT_EQ(memory->str(), "MemoryToolset(user_id='u', thread_id='t', org_id='acme', security_level='1')");
  EXPECT_EQ(MemoryToolset("u", "t", "o").str(), "MemoryToolset(user_id='u', thread_id='t', org_id='o', security_level=None)");
}

TEST_F(WorkflowTest, RuntimeToolsOnRealTiers) {
  namespace rt = conclavium::runtime;
  auto memory = std::make_shared<MemoryToolset>("u1", "t1", "acme", "2");
  for (int i = 0; i < 8; ++i) memory->save_thread("note " + std::to_string(i));
  EXPECT_EQ(memory->save_thread("note 1"), "thread memory saved");  // a repeat is skipped by the tier
  EXPECT_EQ(rt::memory_thread_search(memory)(Json{{"query", "note"}}).size(), 5u);
  EXPECT_EQ(rt::memory_thread_search(memory)(Json{{"query", "note"}, {"k", 3.9}}).size(), 3u);
  // Asking for the maximum returns 8 hits: the repeated note 1 did not become a ninth.
  EXPECT_EQ(rt::memory_thread_search(memory)(Json::array({"note", kMaxSearchK})).size(), 8u);
  // Kept to compare after the clearing: the tier loses its items but stays the same object.
  memory::Banterhold* thread = &memory->_thread();
  EXPECT_EQ(memory->clear_thread(), "thread memory cleared");
  EXPECT_EQ(&memory->_thread(), thread);  // built once
  EXPECT_TRUE(memory->search_thread("note").empty());

  // User items at the default level; the user search runs at the toolset's security level, as the
  // user memory's search tool does.
  EXPECT_EQ(rt::memory_user_save(memory)(Json{{"text", "likes jasmine"}}), "user memory saved");
  // Level 3 lies above the request's 2, so the saving request does not find this item itself; the
  // toolset at level 9 below does.
  EXPECT_EQ(memory->save_user("secret plan", 3), "user memory saved");
  EXPECT_EQ(rt::memory_user_search(memory)(Json{{"query", "jasmine"}}), Json::array({"likes jasmine"}));
  MemoryToolset high("u1", "t1", "acme", "9");
  EXPECT_THAT(high.search_user("jasmine"), ::testing::UnorderedElementsAre("likes jasmine", "secret plan"));

  // Organisation items at the request's level: level-2 items for level 2, not level-5 ones; a level
  // that is no number counts as 0.
  for (const auto& [text, level] : std::vector<std::pair<std::string, int>>{{"travel policy level zero", 0},
                                                                             {"travel policy level one", 1},
                                                                             {"travel policy level two", 2},
                                                                             {"travel policy level five", 5}}) {
    // Written straight to the tier, past the toolset, so each item has the level given here and
    // not the request's.
    memory::Guildvault("acme").add_semantic_item(text, Json{{"role_level", level}}, {});
  }
  EXPECT_EQ(memory->save_org("org wide travel note"), "org memory saved");
  // Ten is more than the five organisation items stored, so a missing level five item was filtered
  // out and not pushed out by k.
  const std::string org_hits = rt::memory_org_search(memory)(Json{{"query", "travel policy"}, {"k", 10}}).dump();
  for (const char* seen : {"level zero", "level one", "level two", "org wide travel note"}) {
    EXPECT_THAT(org_hits, HasSubstr(seen));
  }
  EXPECT_THAT(org_hits, Not(HasSubstr("level five")));
  MemoryToolset nonnumeric("u1", "t1", "acme", "system");
  const std::string level_zero_hits = Json(nonnumeric.search_org("travel policy", 10)).dump();
  EXPECT_THAT(level_zero_hits, HasSubstr("level zero"));
  EXPECT_THAT(level_zero_hits, Not(HasSubstr("org wide travel note")));  // saved at level 2
  EXPECT_THAT(level_zero_hits, Not(HasSubstr("level one")));
  EXPECT_THAT(level_zero_hits, Not(HasSubstr("level two")));

  EXPECT_EQ(memory->save_global("office hours are 9 to 5"), "global memory saved");
  EXPECT_THAT(rt::memory_global_search(memory)(Json{{"query", "office hours"}, {"k", 3}}).dump(), HasSubstr("office hours"));

  // The fact tools: forged ids overwritten, walk clamped.
  auto graph = std::make_shared<const KnowledgeGraphToolset>(KnowledgeGraphToolset{.user_id = "u1", .org_id = "acme"});
  const Json id = rt::kg_upsert(graph)(Json{{"subject", "x"}, {"predicate", "to"}, {"obj", "y"}, {"metadata", {{"user_id", "m"}}}});
  // Upserting the same triple again, without metadata, gives the same id, so the fact is updated
  // and not doubled; the walk below accordingly finds one row.
  EXPECT_EQ(id, Json(graph->upsert_fact("x", "to", "y")));
  EXPECT_EQ(rt::kg_neighbours(graph)(Json{{"entity", "x"}, {"depth", 9}}).size(), 1u);
  EXPECT_FALSE(rt::kg_search(graph)(Json{{"query", "x to y"}}).empty());
  EXPECT_EQ(rt::kg_lookup(graph)(Json{{"query", "x to y"}}), rt::kg_search(graph)(Json{{"query", "x to y"}}));
}

// What a request saves never reaches a request of a lower level: the model's save tool and the
// toolset's saves store at the request's own level (a higher level the caller gives is kept).
TEST_F(WorkflowTest, SavesKeepTheRequestsLevel) {
  namespace rt = conclavium::runtime;
  auto high = std::make_shared<MemoryToolset>("u1", "t1", "acme", "5");
  EXPECT_EQ(rt::memory_user_save(high)(Json{{"text", "LEVEL5 user finding"}}), "user memory saved");
  // The level 0 asked for is below the request's 5 and is raised to it, otherwise the note would
  // be visible to the low toolset.
  EXPECT_EQ(high->save_user("LEVEL5 user note", 0), "user memory saved");
  EXPECT_EQ(high->save_org("LEVEL5 org finding"), "org memory saved");
  EXPECT_EQ(high->save_global("LEVEL5 global finding"), "global memory saved");
  auto low = std::make_shared<MemoryToolset>("u1", "t1", "acme", "0");
  EXPECT_EQ(low->save_user("LEVEL0 user note"), "user memory saved");
  // Level 7 is above the request's own 0 and is kept, so the user who saved the note cannot read
  // it back at 0 or at 5.
  EXPECT_EQ(low->save_user("LEVEL7 user note", 7), "user memory saved");

  // Joins the hits of the three searches. With k at its maximum of 20 the few items stored all
  // fit, so a text missing from the result was held back by its level.
  const auto seen = [](MemoryToolset& tools) {
    std::string all;
    for (const auto& hits : {tools.search_user("LEVEL user finding note", 20), tools.search_org("LEVEL org finding", 20),
                             tools.search_global("LEVEL global finding", 20)}) {
      for (const auto& h : hits) all += h + "\n";
    }
    return all;
  };
  const std::string at_zero = seen(*low);
  EXPECT_THAT(at_zero, HasSubstr("LEVEL0 user note"));
  EXPECT_THAT(at_zero, Not(HasSubstr("LEVEL5")));
  EXPECT_THAT(at_zero, Not(HasSubstr("LEVEL7")));
  const std::string at_five = seen(*high);
  for (const char* text : {"LEVEL5 user finding", "LEVEL5 user note", "LEVEL5 org finding", "LEVEL5 global finding",
                           "LEVEL0 user note"}) {
    EXPECT_THAT(at_five, HasSubstr(text));
  }
  EXPECT_THAT(at_five, Not(HasSubstr("LEVEL7")));
  MemoryToolset seven("u1", "t1", "acme", "7");
  EXPECT_THAT(seen(seven), HasSubstr("LEVEL7 user note"));
}

TEST_F(WorkflowTest, InjectionAndRemovalOfRuntimeTools) {
  // Takes the name of a runtime tool on purpose. The name also contains "memory", a cue of
  // decision_making, but the roles are tried in order and "search" matches data_retrieval first;
  // the assertion below stops the test if the tool landed elsewhere.
  registry->register_tool(named_tool("memory_thread_search", "Search the web vector index."));  // a retrieval cue
  auto h = make();
  auto memory = std::make_shared<MemoryToolset>("u", "t", "acme", "1");
  auto graph = std::make_shared<const KnowledgeGraphToolset>(KnowledgeGraphToolset{.user_id = "u", .org_id = "acme"});
  const SpecialistAgent& retrieval = h->specialists().at("data_retrieval");
  ASSERT_TRUE(retrieval.agent->has_function("memory_thread_search"));

  const std::vector<std::pair<std::string, std::vector<std::string>>> per_role = {
      {"data_processing", save_tools("data_processing")},
      {"output_generation", save_tools("output_generation")},
      {"decision_making", kDecisionTools},
      {"", {}},
      {"planner", {}}};
  for (const auto& [role, names] : per_role) {
    // No specialist is called planner or the empty string, and at() would throw for them, so they
    // borrow the decision_making assistant.
    const SpecialistAgent& s = h->specialists().at(role == "" || role == "planner" ? "decision_making" : role);
    EXPECT_EQ(h->_inject_runtime_tools(s, role, memory, graph), names) << role;
    Json sig_names = Json::array();
    for (const Json& sig : s.agent->tool_signatures()) sig_names.push_back(sig["function"]["name"]);
    EXPECT_EQ(sig_names, Json(names)) << role;
    // Clearing by the injected names has to leave the assistant empty, also because the next rows
    // use the decision_making assistant again.
    HierarchicalAutoGenOrchestrator::_clear_runtime_tools(s, names);
    EXPECT_TRUE(s.agent->tool_signatures().empty()) << role;
    EXPECT_TRUE(s.agent->function_names().empty()) << role;
  }

  // A runtime name a registry tool holds is skipped with a warning, and clearing keeps the registry tool.
  {
    LogCapture logs;
    // The skipped tool is missing from the returned names. That is what protects the registry
    // tool: clearing works by name and would otherwise remove it along with the runtime tools.
    const auto names = h->_inject_runtime_tools(retrieval, "data_retrieval", memory, graph);
    EXPECT_EQ(names, (std::vector<std::string>{"memory_user_search", "memory_org_search", "memory_global_search",
                                               "knowledge_graph_search"}));
    EXPECT_TRUE(logs.contains("Runtime tool 'memory_thread_search' skipped: a registry tool of that name is registered on "
                              "data_retrieval",
                              spdlog::level::warn));
    HierarchicalAutoGenOrchestrator::_clear_runtime_tools(retrieval, names);
    EXPECT_THAT(retrieval.agent->function_names(), ElementsAre("memory_thread_search"));
    ASSERT_EQ(retrieval.agent->tool_signatures().size(), 1u);
    EXPECT_EQ(retrieval.agent->tool_signatures()[0]["function"]["description"], "Search the web vector index.");
  }

  // The schemas as offered, key order included.
  const SpecialistAgent& decision = h->specialists().at("decision_making");
  h->_inject_runtime_tools(decision, "decision_making", memory, graph);
  // The limits offered to the model match what the tools enforce: a k outside 1 to 20 is refused,
  // a depth outside 1 to 5 is clamped. Since k, depth and metadata may be left out, they are
  // missing from the required lists.
  EXPECT_EQ(decision.agent->tool_signatures().dump(),
            R"([{"type":"function","function":{"name":"knowledge_graph_upsert","description":"Insert or update a fact in the knowledge graph.","parameters":{"type":"object","properties":{"subject":{"type":"string"},"predicate":{"type":"string"},"obj":{"type":"string"},"metadata":{"type":"object"}},"required":["subject","predicate","obj"]}}},)"
            R"({"type":"function","function":{"name":"knowledge_graph_search","description":"Search the knowledge graph for relevant entities.","parameters":{"type":"object","properties":{"query":{"type":"string"},"k":{"type":"integer","default":5,"minimum":1,"maximum":20}},"required":["query"]}}},)"
            R"({"type":"function","function":{"name":"knowledge_graph_neighbours","description":"Traverse neighbours for an entity in the knowledge graph.","parameters":{"type":"object","properties":{"entity":{"type":"string"},"depth":{"type":"integer","default":2,"minimum":1,"maximum":5}},"required":["entity"]}}}])");
  // Removal of a signature that is missing: one debug line, the others still removed.
  decision.agent->update_tool_signature(Json("knowledge_graph_search"), true);
  {
    LogCapture logs;
    // All three names are passed although one signature is already gone. The failure is logged and
    // the loop goes on, so the neighbours signature after it and all three functions are still
    // removed.
    HierarchicalAutoGenOrchestrator::_clear_runtime_tools(decision, kDecisionTools);
    EXPECT_TRUE(logs.contains("Failed to remove tool signature for knowledge_graph_search", spdlog::level::debug));
    EXPECT_FALSE(logs.contains("Failed to remove tool signature for knowledge_graph_neighbours"));
  }
  EXPECT_TRUE(decision.agent->tool_signatures().empty());
  EXPECT_TRUE(decision.agent->function_names().empty());

  // An assistant without a model: functions only, no signature calls.
  auto bare = std::make_unique<HierarchicalAutoGenOrchestrator>(*registry, HierarchicalOptions{.llm_config = Json::object()});
  const SpecialistAgent& proc = bare->specialists().at("data_processing");
  // The names are returned even though no signature was made, because clearing needs them to take
  // the functions off again.
  EXPECT_EQ(bare->_inject_runtime_tools(proc, "data_processing", memory, graph), save_tools("data_processing"));
  EXPECT_TRUE(proc.agent->has_function("data_processing_memory_user_save"));
  EXPECT_TRUE(proc.agent->tool_signatures().empty());
  HierarchicalAutoGenOrchestrator::_clear_runtime_tools(proc, save_tools("data_processing"));
  EXPECT_TRUE(proc.agent->function_names().empty());
  HierarchicalAutoGenOrchestrator::_clear_runtime_tools(proc, {});  // nothing to do
}

// ------------------------------------------------------------------ one request at a time

TEST_F(WorkflowTest, ASecondRequestWaitsAndANestedOneFailsAtOnce) {
  // Two requests and a nested one share one orchestrator. A tool holds the first request open:
  // entered tells the test that it is inside, release lets it go on. Meanwhile the second request
  // has to wait, and the nested one has to fail.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Counts the gate's calls; only the first one blocks, so the second request runs through it
  // without waiting.
  std::atomic<int> blocking_calls{0};
  std::string nested_error;
  // Set after make(), because the tool has to be in the registry before the orchestrator is built
  // from it, while the tool itself needs the orchestrator.
  HierarchicalAutoGenOrchestrator* self = nullptr;
  registry->register_tool(named_tool("fetch_gate", "Fetch and wait.", [&](const Json&, const Json&) -> Json {
    if (blocking_calls.fetch_add(1) == 0) {
      try {
        // Runs on the thread that is already serving the first request. Waiting here for that
        // request to finish would never end, so the call has to fail at once.
        self->run_task("nested", {});
      } catch (const utils::Error& e) {
        nested_error = e.what();
      }
      // Signalled after nested_error is written, so the test thread may read the text once its
      // wait returns.
      entered.set_value();
      released.wait();
    }
    return "gate passed";
  }));
  // The last_role condition ends the tool round: the stage's first request ends with a user
  // message and gets the call, the next one ends with the tool's result and falls through to
  // "done". Without it the result would be answered with the same call again.
  fake.load_script(Json{{"rules",
                         Json::array({rule({{"system_contains", kRoleCue.at("data_retrieval")}, {"last_role", "user"}},
                                           calls(Json::array({call("fetch_gate", Json::object())})))})},
                        {"default", {{"content", "done"}}}});
  auto h = make();
  self = h.get();
  Json config_a = Json{{"user_id", "a"}};
  Json config_b = Json{{"user_id", "b"}};
  std::optional<std::string> reply_a, reply_b;
  std::thread first([&] { reply_a = h->chat(Json::array({Json{{"role", "user"}, {"content", "A"}}}), {.config = &config_a}).reply; });
  entered.get_future().wait();
  EXPECT_THAT(nested_error, HasSubstr("already running a request"));
  std::atomic<bool> second_done{false};
  std::thread second([&] {
    reply_b = h->chat(Json::array({Json{{"role", "user"}, {"content", "B"}}}), {.config = &config_b}).reply;
    second_done = true;
  });
  // Give the second request the chance to overtake; it must wait for the lock instead.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(second_done.load());
  EXPECT_EQ(requests_of("coordinator").size(), 1u);
  release.set_value();
  first.join();
  second.join();
  EXPECT_EQ(reply_a, "done");
  EXPECT_EQ(reply_b, "done");
  // B's requests all come after A's: the planner's second request follows A's output stage.
  const auto order = request_order();
  ASSERT_EQ(order.size(), 12u);  // each: planner, two retrieval requests (the gate's round), three stages
  // Six requests each, so index 5 is the last of the first request and index 6 the start of the
  // second; interleaved requests would break this.
  EXPECT_EQ(order[5], "output_generation");
  EXPECT_EQ(order[6], "coordinator");
  EXPECT_THAT(requests_of("coordinator").at(1)["messages"][1]["content"].get<std::string>(), HasSubstr("\"user_id\": \"b\""));
  EXPECT_EQ(h->_current_identity()["user_id"], "b");
  // One gate call per request. A nested request that had run would have added a third.
  EXPECT_EQ(blocking_calls.load(), 2);
}

}  // namespace
}  // namespace corvantis::agents
