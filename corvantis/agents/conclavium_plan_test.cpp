// The hierarchical orchestrator's plan over real memory (the real fact graph and the FAISS provider
// in a temporary data directory), and its fact-graph toolset.
#include "corvantis/agents/conclavium_test_support.hpp"

namespace corvantis::agents {
namespace {

using namespace conclavium_test_support;

// ------------------------------------------------------------------ planning over real memory

class PlanTest : public HierTest {
 protected:
  // Settings and environment come first, then the resets. The summary cache, the Mindmint client
  // and the vector store factory are reached through static calls and outlive a test, so what an
  // earlier test left there could otherwise answer with its own server, directory or digest.
  void SetUp() override {
    HierTest::SetUp();
    set_env("OPENAI_API_KEY", "sk-Pq7Lz3Tx");
    set_env("OPENAI_BASE_URL", fake.base_url());
    write_settings("LLM_PROVIDER = \"openai\"\nOPENAI_MODEL = \"fake-gpt\"\nORG_ID = \"acme\"\nDATA_DIR = \"" +
                   dir.str() + "\"\n[VECTOR_STORE]\nPROVIDER = \"faiss\"\n");
    memory::gistwright::clear_summary_cache();
    llm::mindmint::Mindmint::set_components(llm::mindmint::ClientComponents::standard());
    llm::mindmint::Mindmint::reset();
    vectorstores::VectorStoreFactory::reset();
  }
  // Loads the fake server's answers by system prompt: the digest's request gets the summary
  // member, the coordinator's gets the given reply, and other chats get pong. The summary is
  // copied into the script here, so a test sets it before calling this.
  void script(const Json& coordinator_reply) {
    fake.load_script(Json{
        {"embeddings", {{"dim", 16}}},
        {"rules", Json::array({rule({{"system_contains", "Summarize the following document"}}, {{"content", summary}}),
                               rule({{"system_contains", "Corvantis orchestrator"}}, coordinator_reply)})},
        {"default", {{"content", "pong"}}}});
  }
  // The user's stored document, read by the memory digest.
  void store_memory() {
    store_documents({core::Document{.page_content = "Acme ships on Tuesdays.",
                                    .metadata = Json{{"user_id", "u1"}, {"org_id", "acme"}},
                                    .id = "m1"}});
  }
  // Builds an index from just these documents and saves it under the configured DATA_DIR. The
  // factory is reset afterwards so that the next store it gives out is opened from the saved files
  // and is not one made before them.
  void store_documents(const std::vector<core::Document>& docs) {
    vectorstores::providers::FaissStore::from_documents(docs, vectorstores::providers::make_openai_embeddings(std::nullopt))
        ->save_local((dir.path() / "faiss_index").string());
    vectorstores::VectorStoreFactory::reset();
  }
  // Text of the second message of the single coordinator request recorded. With no request or
  // several it returns a marker holding the count, so a failed comparison shows the number and the
  // index access below is not reached. A test that plans twice has to clear the requests in
  // between.
  std::string planning_message() const {
    auto reqs = coordinator_requests();
    if (reqs.size() != 1) return "<" + std::to_string(reqs.size()) + " coordinator requests>";
    return reqs[0]["messages"][1]["content"];
  }

  const Json identity = Json{{"user_id", "u1"}, {"thread_id", "t1"}, {"org_id", "acme"}, {"security_level", "2"}};
  // As a member it is built before SetUp runs, so it takes the address of the graph factory before
  // the test's settings are written; facts go in later, from the test bodies.
  const KnowledgeGraphToolset graph{.user_id = "u1", .org_id = "acme"};
  std::string summary;
};

TEST_F(PlanTest, ThePlanningMessageByteForByte) {
  // A summary of 1000 two-byte characters, cut at 800 characters.
  for (int i = 0; i < 1000; ++i) summary += "\xC3\xA9";
  const Json plan = Json{{"data_retrieval", {{"goal", "g1"}, {"inputs", "i1"}}}, {"notes", "n"}};
  script(Json{{"content", "```json\n" + plan.dump() + "\n```"}});
  store_memory();
  // Two objects of more than 600 characters each make the serialized hits longer than 1200, so the
  // cut at 800 leaves the second hit unfinished.
  const std::string long_object(600, 'x');
  graph.upsert_fact("Paris", "weather_of", "sunny " + long_object, Json{{"user_id", "forged"}, {"source", "m"}});
  graph.upsert_fact("Paris", "capital_of", "France \xC3\xBC " + long_object, nullptr);
  KnowledgeGraphToolset{.user_id = "u2", .org_id = "acme"}.upsert_fact("Paris", "secret_of", "u2 only", nullptr);
  const std::vector<Json> hits = graph.search("weather in Paris", 2);
  ASSERT_EQ(hits.size(), 2u);
  for (const Json& hit : hits) EXPECT_THAT(hit["object"].get<std::string>(), Not(HasSubstr("u2 only")));
  const std::string hits_json = core::json_dumps(Json(hits));
  ASSERT_GT(core::utf8_length(hits_json), 800u);
  // The cut is made on the serialized text and not on the list, so the message carries JSON that
  // stops midway. The hits are escaped to ASCII, so here 800 characters are also 800 bytes.
  const std::string hits_cut = core::utf8_prefix(hits_json, 800);
  ASSERT_NE(hits_cut.back(), ']');  // the cut falls inside a value

  auto h = make();
  fake.clear_requests();
  EXPECT_EQ(h->_plan_workflow("weather in Paris", identity, nullptr, graph), plan);
  const std::string expected = kPlanPrompt +
                               "\nCurrent context:\n- Identity: "
                               "{\"user_id\": \"u1\", \"thread_id\": \"t1\", \"org_id\": \"acme\", \"security_level\": \"2\"}"
                               "\n- Memory summary: " +
                               core::utf8_prefix(summary, 800) + "\n- Knowledge graph hits: " + hits_cut +
                               "\n- User request: weather in Paris";
  EXPECT_EQ(planning_message(), expected);
  // Characters are counted, not bytes: 800 two-byte characters are 1600 bytes, whereas a byte cut
  // at 800 would have kept 400 of them.
  EXPECT_EQ(core::utf8_prefix(summary, 800).size(), 1600u);
  EXPECT_THAT(planning_message(), HasSubstr("\\u00fc"));  // non-ASCII of the hits escaped
  // The digest read the user's document.
  bool digest_saw_memory = false;
  for (const Json& body : fake.chat_requests()) digest_saw_memory |= body.dump().find("Acme ships") != std::string::npos;
  EXPECT_TRUE(digest_saw_memory);
}

TEST_F(PlanTest, TheMemorySummaryReadsOwnAndOrganisationWideItemsWithinTheSecurityLevel) {
  summary = "THE DIGEST";
  script(Json{{"content", "{\"notes\": \"ok\"}"}});
  const std::string sys(memory::SYSTEM_USER_ID);
  // One stored item and whether the caller at level 2 may have it sent to the model. A colleague's
  // note stays out even at level one, below the caller's, because ownership counts as well as
  // level.
  struct Item {
    std::string text;
    Json meta;
    bool read;
  };
  // The caller is u1 of acme at level 2.
  const std::vector<Item> items = {
      {"Own note without a level.", {{"user_id", "u1"}, {"org_id", "acme"}}, true},
      {"Own note at level two.", {{"user_id", "u1"}, {"org_id", "acme"}, {"role_level", 2}}, true},
      {"Own note at level five.", {{"user_id", "u1"}, {"org_id", "acme"}, {"role_level", 5}}, false},
      {"Colleague salary list.", {{"user_id", "u2"}, {"org_id", "acme"}}, false},
      {"Colleague note at level one.", {{"user_id", "u2"}, {"org_id", "acme"}, {"role_level", 1}}, false},
      {"Organisation holiday rule.", {{"user_id", sys}, {"org_id", "acme"}, {"role_level", 1}}, true},
      {"Organisation board minutes.", {{"user_id", sys}, {"org_id", "acme"}, {"role_level", 4}}, false},
      {"Own note in another organisation.", {{"user_id", "u1"}, {"org_id", "beta"}}, false},
      {"Another organisation's policy.", {{"user_id", sys}, {"org_id", "beta"}}, false},
  };
  std::vector<core::Document> docs;
  for (size_t i = 0; i < items.size(); ++i) {
    docs.push_back(core::Document{.page_content = items[i].text, .metadata = items[i].meta, .id = "d" + std::to_string(i)});
  }
  store_documents(docs);
  // Everything the model was shown since the last call: the digest's input and the planning message.
  auto shown = [this] {
    // Clearing the summary cache matters as much as clearing the requests: with a cached digest
    // the next summary could send nothing, and the items expected to be read would be missing.
    // Since this drops the requests, planning_message has to be read before it is called.
    std::string out;
    for (const Json& body : fake.chat_requests()) out += body.dump();
    fake.clear_requests();
    memory::gistwright::clear_summary_cache();
    return out;
  };
  auto h = make();
  shown();
  h->_plan_workflow("holiday", identity, nullptr, graph);
  EXPECT_THAT(planning_message(), HasSubstr("\n- Memory summary: THE DIGEST\n"));
  std::string sent = shown();
  for (const Item& it : items) EXPECT_EQ(sent.find(it.text) != std::string::npos, it.read) << it.text;

  // The same for the summary a stage is given, at a level given as a number; a level that is no
  // number counts as 0 and leaves out every item above it.
  Json at_two = identity;
  at_two["security_level"] = 2;
  EXPECT_EQ(h->_memory_summary(at_two), "THE DIGEST");
  sent = shown();
  for (const Item& it : items) EXPECT_EQ(sent.find(it.text) != std::string::npos, it.read) << it.text;
  Json named_level = identity;
  // A word in place of a level gives 0. The holiday rule at level 1 was read at level 2 and is now
  // left out, while the note without a level is still read.
  named_level["security_level"] = "system";
  EXPECT_EQ(h->_memory_summary(named_level), "THE DIGEST");
  sent = shown();
  EXPECT_THAT(sent, HasSubstr("Own note without a level."));
  EXPECT_THAT(sent, Not(HasSubstr("Own note at level two.")));
  EXPECT_THAT(sent, Not(HasSubstr("Organisation holiday rule.")));
  EXPECT_THAT(sent, Not(HasSubstr("Colleague salary list.")));
}

TEST_F(PlanTest, AnEmptyRequestAsksNoGraphAndFallsBackWithEmptyInputs) {
  summary = "short";
  script(Json{{"content", "I would rather chat."}});
  store_memory();
  graph.upsert_fact("Paris", "capital_of", "France", nullptr);
  auto h = make();
  fake.clear_requests();
  LogCapture logs;
  const Json plan = h->_plan_workflow("", identity, nullptr, graph);
  EXPECT_EQ(plan, HierarchicalAutoGenOrchestrator::_fallback_plan(""));
  EXPECT_EQ(plan["data_retrieval"]["inputs"], "");
  const std::string message = planning_message();
  EXPECT_THAT(message, HasSubstr("\n- Knowledge graph hits: []\n- User request: "));
  EXPECT_TRUE(message.size() >= 16 && message.substr(message.size() - 16) == "- User request: ");
  EXPECT_TRUE(logs.contains(
      "Planner returned non-JSON output; falling back to template. Output: I would rather chat.", spdlog::level::warn));
}

TEST_F(PlanTest, AnswersThatAreNoObjectAndFailuresGiveTheFallbackPlan) {
  summary = "s";
  const Json fallback = Json{
      {"data_retrieval", {{"goal", "Collect raw data relevant to the user request."}, {"inputs", "plan it"}}},
      {"data_processing",
       {{"goal", "Normalise and clean the collected data, highlighting anomalies."}, {"inputs", "Use results from data retrieval."}}},
      {"decision_making",
       {{"goal", "Evaluate processed insights and prioritise recommended actions."},
        {"inputs", "Combine processed data with memory/knowledge graph context."}}},
      {"output_generation",
       {{"goal", "Produce a concise narrative report with actionable steps."},
        {"inputs", "Summarise decisions and cite supporting data."}}},
      {"notes", "Fallback plan due to planner failure."}};
  // Builds 200 nested objects around the number 1. The text is well-formed JSON and an object, yet
  // the planner is expected to treat it as non-JSON and not hand so deep a value on.
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "{\"a\":";
  deep += "1";
  for (int i = 0; i < 200; ++i) deep += "}";
  struct Case {
    Json reply;
    std::string warning;
  };
  // The first reply has white space around it and the warning quotes it without. The one starting
  // with "Plan:" shows that an object inside prose is not picked out. Status 500 takes the other
  // path, with a warning about the failure instead of the output.
  const std::vector<Case> cases = {
      {{{"content", "  [1, 2] \n"}}, "Planner returned non-JSON output; falling back to template. Output: [1, 2]"},
      {{{"content", "42"}}, "Planner returned non-JSON output; falling back to template. Output: 42"},
      {{{"content", "null"}}, "Planner returned non-JSON output; falling back to template. Output: null"},
      {{{"content", "Plan: {\"a\": 1}"}},
       "Planner returned non-JSON output; falling back to template. Output: Plan: {\"a\": 1}"},
      {{{"content", deep}}, "Planner returned non-JSON output; falling back to template. Output: {\"a\":{\"a\":"},
      {{{"status", 500}, {"body", "upstream broke"}}, "Planner failed; using fallback plan. Error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    script(c.reply);
    auto h = make();
    LogCapture logs;
    const Json plan = h->_plan_workflow("plan it", identity, nullptr, graph);
    EXPECT_EQ(plan.dump(), fallback.dump());
    const auto warnings = logs.messages(kLogger, spdlog::level::warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], ::testing::StartsWith(c.warning));
    EXPECT_THAT(warnings[0], Not(HasSubstr("Hier#")));
  }
  // A long reply that is not JSON is quoted cut, as error texts quote answers.
  {
    script(Json{{"content", "Let me think. " + std::string(300'000, 'z')}});
    auto h = make();
    LogCapture logs;
    (void)h->_plan_workflow("plan it", identity, nullptr, graph);
    const auto warnings = logs.messages(kLogger, spdlog::level::warn);
    ASSERT_EQ(warnings.size(), 1u);
    const std::string prefix = "Planner returned non-JSON output; falling back to template. Output: Let me think. zzz";
    EXPECT_THAT(warnings[0], ::testing::StartsWith(prefix));
    // The quote is 500 characters of the reply plus three dots, 503 in all: the 14 characters of
    // the opening sentence with its space, then 486 of the 300000 letters.
    EXPECT_EQ(warnings[0].size(), std::string("Planner returned non-JSON output; falling back to template. Output: ").size() + 503);
    EXPECT_THAT(warnings[0], ::testing::EndsWith("zzz..."));
  }
  // A JSON object without any stage key is the plan as it is.
  script(Json{{"content", "{\"other\": true}"}});
  EXPECT_EQ(make()->_plan_workflow("plan it", identity, nullptr, graph), (Json{{"other", true}}));
}

TEST_F(PlanTest, ArgumentChecksAndTheMemorySummaryDegrades) {
  summary = "remembered";
  script(Json{{"content", "{}"}});
  auto h = make();
  EXPECT_THROW(h->_plan_workflow("x", Json::array(), nullptr, graph), utils::TypeError);
  LogCapture logs;
  // An identity with just a user_id is not refused: the summary comes back empty and the reason
  // goes to the debug log, so planning can go on without memory.
  EXPECT_EQ(h->_memory_summary(Json{{"user_id", "u1"}}), "");
  EXPECT_TRUE(logs.contains("Memory summarisation skipped: ", spdlog::level::debug));
  // Nobody's items: no digest is asked for.
  fake.clear_requests();
  EXPECT_EQ(h->_memory_summary(Json{{"user_id", ""}, {"org_id", ""}}), "");
  EXPECT_TRUE(fake.requests().empty());
}

// A model whose every call is cancelled.
class CancellingModel : public core::ChatModel {
 public:
  std::string type_name() const override { return "CancellingModel"; }

 protected:
  core::AIMessage do_invoke(const std::vector<core::Message>&, const core::InvokeOptions&) const override {
    throw utils::RequestCancelled("u1", "t1");
  }
};

// Ordinary failures end in a fallback plan or an empty summary; a cancelled request must end
// instead, or its work would go on. The test cancels in two places, first in a tool call of the
// coordinator and then in the digest's model.
TEST_F(PlanTest, RequestCancelledPassesThePlannersHandlers) {
  summary = "s";
  store_memory();
  auto h = make();
  // Inside the coordinator's exchange: a function of the coordinator cancels the request.
  h->_orchestrator_agent()->register_function(
      {{"cancel_now", [](const Json&) -> Json { throw utils::RequestCancelled("u1", "t1"); }}});
  h->_orchestrator_agent()->update_tool_signature(_tool_signature("cancel_now", "Stops.", Json{{"type", "object"}}),
                                                  std::nullopt);
  script(Json{{"content", ""},
              {"tool_calls", Json::array({Json{{"id", "c"}, {"name", "cancel_now"}, {"arguments", Json::object()}}})}});
  LogCapture logs;
  EXPECT_THROW(h->_plan_workflow("x", identity, nullptr, graph), utils::RequestCancelled);
  EXPECT_TRUE(logs.messages(kLogger, spdlog::level::warn).empty()) << logs.all_text();
  // Inside the memory digest.
  llm::ClientComponents comps = llm::ClientComponents::standard();
  comps.openai = [](const std::optional<std::string>&, const std::string&, std::optional<double>) {
    return std::shared_ptr<core::ChatModel>(std::make_shared<CancellingModel>());
  };
  // The order matters: the new components are set, then the client is reset so that the next one
  // is built from them, and then the cached digest is dropped, since a cached one could be given
  // back without asking the model.
  llm::mindmint::Mindmint::set_components(comps);
  llm::mindmint::Mindmint::reset();
  memory::gistwright::clear_summary_cache();
  logs.clear();
  EXPECT_THROW(h->_memory_summary(identity), utils::RequestCancelled);
  EXPECT_THROW(h->_plan_workflow("x", identity, nullptr, graph), utils::RequestCancelled);
  // The coordinator's script still cancels as well, so the missing log line is what shows that the
  // digest's cancellation was not swallowed and passed off as a skipped summary.
  EXPECT_FALSE(logs.contains("Memory summarisation skipped"));
  llm::mindmint::Mindmint::set_components(llm::ClientComponents::standard());
}

// ------------------------------------------------------------------ the fact-graph toolset

TEST_F(PlanTest, TheToolsetTakesItsFactoryWhenBuilt) {
  const KnowledgeGraphToolset built{.user_id = "u1", .org_id = "acme"};
  EXPECT_EQ(built.factory, &kgraph::KGraphFactory::get_instance()) << "the factory is looked up once, when built";
  // Naming the factory explicitly replaces the default lookup with null, which the toolset reports
  // as a ValueError when it is used, not when it is built.
  const KnowledgeGraphToolset none{.user_id = "u1", .org_id = "acme", .factory = nullptr};
  EXPECT_THROW(none.search("a", 1), utils::ValueError);
}

// The organisation's own facts carry the reserved user id: no request reads or writes facts as
// that user. Every operation refuses it with the memory tiers' error, before the graph is asked.
TEST_F(PlanTest, TheToolsetRefusesTheOrganisationsReservedUserIdAsTheTiersDo) {
  store_memory();
  // Filled from the tier's own refusal and not written out here, so the toolset's text has to
  // follow the tier's. If the tier accepted the id, this would stay empty and the assertion after
  // the try block would stop the test.
  std::string tier_error;
  try {
    memory::Personvault tier(std::string(memory::SYSTEM_USER_ID), std::string("acme"));
  } catch (const utils::ValueError& e) {
    tier_error = e.what();
  }
  ASSERT_THAT(tier_error, HasSubstr("__org_system__"));
  // The second round has no factory. An operation that turned to the graph first would fail on the
  // missing factory instead; getting the tier's text again shows that the id is checked before.
  // The cast gives both list elements one type.
  for (kgraph::KGraphFactory* factory : {&kgraph::KGraphFactory::get_instance(), static_cast<kgraph::KGraphFactory*>(nullptr)}) {
    const KnowledgeGraphToolset reserved{.user_id = std::string(memory::SYSTEM_USER_ID), .org_id = "acme", .factory = factory};
    const std::vector<std::pair<const char*, std::function<void()>>> operations = {
        {"upsert_fact", [&] { reserved.upsert_fact("acme", "owns", "the secret", nullptr); }},
        {"search", [&] { reserved.search("acme owns", 5); }},
        {"neighbours", [&] { reserved.neighbours("acme", 1); }},
    };
    for (const auto& [name, operation] : operations) {
      try {
        operation();
        ADD_FAILURE() << name << " accepted the reserved user id";
      } catch (const utils::ValueError& e) {
        EXPECT_EQ(std::string(e.what()), tier_error) << name;
      }
    }
  }
  // Only the exact id is reserved.
  const KnowledgeGraphToolset namesake{.user_id = std::string(memory::SYSTEM_USER_ID) + "2", .org_id = "acme"};
  // The reserved id with a 2 appended has to pass, which rules out a check by prefix.
  namesake.upsert_fact("acme", "owns", "a namesake's fact", nullptr);
  EXPECT_EQ(namesake.search("acme owns", 5).size(), 1u);
}

TEST_F(PlanTest, FactsCarryTheToolsetsIdentityAndWalksStayInIt) {
  script(Json{{"content", "{}"}});
  store_memory();
  // A chain a -> b -> ... -> h for u1, and a branch of another user from b.
  const std::vector<std::string> chain = {"a", "b", "c", "d", "e", "f", "g", "h"};
  for (size_t i = 0; i + 1 < chain.size(); ++i) {
    // Each fact claims another user and organisation in its metadata; the toolset's own ids have
    // to win, or the walks below would find nothing for u1.
    graph.upsert_fact(chain[i], "next", chain[i + 1], Json{{"user_id", "mallory"}, {"org_id", "evil"}});
  }
  KnowledgeGraphToolset other{.user_id = "u2", .org_id = "acme"};
  other.upsert_fact("b", "leaks_to", "secret", nullptr);
  // The same user id in another organisation is another user.
  KnowledgeGraphToolset namesake{.user_id = "u1", .org_id = "beta"};
  namesake.upsert_fact("b", "leaks_to", "beta secret", nullptr);
  namesake.upsert_fact("a", "next", "beta b", nullptr);
  EXPECT_THROW(graph.upsert_fact("a", "b", "c", Json("meta")), utils::TypeError);

  auto objects = [](const std::vector<Json>& rows) {
    std::set<std::string> out;
    for (const Json& r : rows) out.insert(r["object"].get<std::string>());
    return out;
  };
  // Depth is held between 1 and 5: 0 and -4 act as 1 and give b, 9 acts as 5 and ends at f. The
  // chain runs on to h, so a walk of 9 without the limit would also return g and h.
  const std::vector<std::pair<int, std::set<std::string>>> depths = {
      {0, {"b"}}, {-4, {"b"}}, {1, {"b"}}, {2, {"b", "c"}}, {5, {"b", "c", "d", "e", "f"}}, {9, {"b", "c", "d", "e", "f"}}};
  for (const auto& [depth, expected] : depths) {
    EXPECT_EQ(objects(graph.neighbours("a", depth)), expected) << depth;
  }
  EXPECT_EQ(objects(graph.neighbours("a")), (std::set<std::string>{"b", "c"}));
  // The forged ids were replaced: the facts belong to u1 of acme and are found for them.
  EXPECT_FALSE(graph.search("a next b", 5).empty());
  EXPECT_TRUE((KnowledgeGraphToolset{.user_id = "mallory", .org_id = "evil"}.search("a next b", 5).empty()));
  EXPECT_EQ(objects(other.neighbours("b", 1)), (std::set<std::string>{"secret"}));
  EXPECT_EQ(objects(namesake.neighbours("a", 5)), (std::set<std::string>{"beta b"}));
  EXPECT_EQ(objects(namesake.neighbours("b", 1)), (std::set<std::string>{"beta secret"}));
}

}  // namespace
}  // namespace corvantis::agents
