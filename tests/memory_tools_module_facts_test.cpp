// The shipped memory tools beside the fact mirrors in one store, facts that keep their level, and
// Milvus searches.
#include "tests/memory_tools_module_test_support.hpp"

namespace corvantis::memory_tools_module_test {

// Fact mirrors share the store with memory items: an item whose text has two "|" is never taken for
// a fact (by the summaries or the graph search at a lower level), a model's fact metadata never
// publishes the fact or sets a level, and no item text can take a fact's id.
void MemoryToolsTest::facts_and_items() {
  namespace rt = agents::conclavium::runtime;
  const Json owner3 = run_config("u1", "t1", "acme", 3);
  const Json owner0 = run_config("u1", "t1", "acme", 0);
  call("save_personvault", {{"text", "P3 salary|review|piped"}}, owner3);
  call("save_guildvault", {{"text", "O5 merger|with|globex"}}, run_config("u1", "t1", "acme", 5));
  auto graph_of = [](const std::string& user, const std::string& org) {
    return std::make_shared<const agents::KnowledgeGraphToolset>(agents::KnowledgeGraphToolset{.user_id = user, .org_id = org});
  };
  auto alice = graph_of("alice", "acme");
  // A global item crafted to take the id bob's fact had under the earlier form.
  call("save_commonvault", {{"text", "bob|likes|teabobacme"}}, run_config("mallory", "t1", "evil"));
  // Model-written metadata that tries to publish a fact, raise or set its level and mark an item.
  rt::kg_upsert(alice)(Json{{"subject", "alice"}, {"predicate", "earns"}, {"obj", "secret amount"},
                            {"metadata", {{"scope", "global"}, {"role_level", 0}, {"user_id", "mallory"},
                                          {"org_id", "evil"}, {"__kind__", "item"}, {"note", "kept"}}}});
  rt::kg_upsert(graph_of("bob", "acme"))(Json{{"subject", "bob"}, {"predicate", "likes"}, {"obj", "tea"}});
  call("save_personvault", {{"text", "u1 marked item"}, {"metadata", {{"__kind__", "fact"}, {"topic", "t"}}}}, owner0);

  for (int round = 0; round < 2; ++round) {  // before and after the flush
    for (const char* level : {"user", "org"}) {
      const std::string lines = call("summarize_any_memory", {{"level", level}}, owner0).get<std::string>();
      EXPECT_EQ(lines.find("salary"), std::string::npos) << level << ": " << lines;
      EXPECT_EQ(lines.find("merger"), std::string::npos) << level << ": " << lines;
    }
    for (const Json& hit : rt::kg_lookup(graph_of("u1", "acme"))(Json{{"query", "P3 salary review piped"}, {"k", 10}}))
      ADD_FAILURE() << "an item returned as a fact: " << hit.dump();
    // The organisation's facts, read by its own tier (no request acts as the organisation's user).
    for (const Json& hit : Guildvault("acme").fact_search("merger with globex", {.k = 10, .caller_role_level = 10}))
      ADD_FAILURE() << "an item returned as a fact: " << hit.dump();
    // Mallory's global memory never shows alice's fact.
    auto mallory = std::make_shared<agents::MemoryToolset>("mallory", "t1", "evil", std::string("0"));
    EXPECT_THAT(texts(rt::memory_global_search(mallory)(Json{{"query", "alice earns secret amount"}, {"k", 10}})),
                Not(Contains("alice|earns|secret amount")));
    EXPECT_THAT(call("summarize_any_memory", {{"level", "global"}}, run_config("mallory", "t1", "evil")).get<std::string>(),
                Not(HasSubstr("secret amount")));
    EXPECT_THAT(texts(call("search_commonvault", {{"query", "alice earns secret amount"}}, run_config("mallory", "t1", "evil"))),
                Not(Contains("alice|earns|secret amount")));
    // Alice's and bob's facts are found by their own graph searches.
    const Json alice_hits = rt::kg_lookup(alice)(Json{{"query", "alice earns secret amount"}, {"k", 5}});
    ASSERT_EQ(alice_hits.size(), 1u) << alice_hits.dump();
    EXPECT_EQ(alice_hits[0]["object"], "secret amount");
    const Json bob_hits = rt::kg_lookup(graph_of("bob", "acme"))(Json{{"query", "bob likes tea"}, {"k", 5}});
    ASSERT_EQ(bob_hits.size(), 1u) << bob_hits.dump();
    EXPECT_EQ(bob_hits[0]["object"], "tea");
    core::run_exit_hooks();
  }
  // The fact keeps the model's other keys and nothing that places it.
  const auto row = kgraph::KGraphFactory::get_instance().get_kgraph()->fetch_by_metadata(
      {.org_id = "acme", .filters = Json{{"note", "kept"}}});
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0]["metadata"], (Json{{"note", "kept"}, {"user_id", "alice"}, {"org_id", "acme"}, {"role_level", 0}}));
  // The item keeps its topic and loses the mark.
  const auto item = vectorstores::VectorStoreFactory::get_provider()->get_store({.org_id = "acme"})->get_by_ids(
      {item_id("personvault", owner0, "u1 marked item")});
  ASSERT_EQ(item.size(), 1u);
  EXPECT_EQ(item[0].metadata["topic"], "t");
  EXPECT_FALSE(item[0].metadata.contains("__kind__"));
}

TEST_F(MemoryToolsTest, FactsAndItemsStayApartOnFaiss) { facts_and_items(); }

TEST_F(MemoryToolsTest, FactsAndItemsStayApartOnMilvus) {
  testing::FakeMilvusServer server;
  use_milvus(server);
  facts_and_items();
  core::run_exit_hooks();
  server.stop();
}

// Facts keep the level of the request that wrote them (the runtime fact tools of a level-5 request
// and of a level-0 one of the same user), and the memory tiers' searches, fallbacks and summaries
// return memory items, never the facts' mirrors sharing their stores.
void MemoryToolsTest::fact_levels() {
  namespace rt = agents::conclavium::runtime;
  const std::string secret = "LEVEL5-SECRET-5M";
  auto graph_at = [](const std::string& user, std::int64_t level) {
    return std::make_shared<const agents::KnowledgeGraphToolset>(
        agents::KnowledgeGraphToolset{.user_id = user, .org_id = "acme", .security_level = level});
  };
  const auto alice5 = graph_at("alice", 5), alice0 = graph_at("alice", 0);
  rt::kg_upsert(alice5)(Json{{"subject", "project zeus"}, {"predicate", "budget"}, {"obj", secret}});
  // The same triple at two levels: two facts, each read once.
  rt::kg_upsert(alice0)(Json{{"subject", "project zeus"}, {"predicate", "status"}, {"obj", "open"}});
  rt::kg_upsert(alice5)(Json{{"subject", "project zeus"}, {"predicate", "status"}, {"obj", "open"}});
  // Model-written metadata cannot lower a fact's level.
  rt::kg_upsert(alice5)(Json{{"subject", "project zeus"}, {"predicate", "owner"}, {"obj", "LEVEL5-OWNER"},
                             {"metadata", {{"role_level", 0}, {"security_level", 0}}}});
  // An organisation fact and a user fact, the only things their tiers' searches could find.
  Guildvault("acme").upsert_fact("acme", "plans", "ORGFACTSECRET layoffs");
  Personvault("bob", "acme").upsert_fact("bob", "salary", "BOBFACTSECRET");

  auto objects = [](const Json& rows) {
    std::multiset<std::string> out;
    for (const auto& r : rows) out.insert(r["object"].get<std::string>());
    return out;
  };
  for (int round = 0; round < 2; ++round) {  // before and after the flush
    SCOPED_TRACE(round);
    EXPECT_EQ(objects(rt::kg_lookup(alice0)(Json{{"query", "project zeus budget"}, {"k", 10}})),
              (std::multiset<std::string>{"open"}));
    EXPECT_EQ(objects(rt::kg_neighbours(alice0)(Json{{"entity", "project zeus"}})), (std::multiset<std::string>{"open"}));
    EXPECT_EQ(objects(rt::kg_lookup(alice5)(Json{{"query", "project zeus budget"}, {"k", 10}})),
              (std::multiset<std::string>{secret, "open", "LEVEL5-OWNER"}));
    EXPECT_EQ(objects(rt::kg_neighbours(alice5)(Json{{"entity", "project zeus"}})),
              (std::multiset<std::string>{secret, "open", "LEVEL5-OWNER"}));
    // The user tier's summary lists the user's facts at the request's level.
    EXPECT_THAT(call("summarize_any_memory", {{"level", "user"}}, run_config("alice", "t1", "acme", 0)).get<std::string>(),
                Not(HasSubstr("LEVEL5")));
    EXPECT_THAT(call("summarize_any_memory", {{"level", "user"}}, run_config("alice", "t1", "acme", 5)).get<std::string>(),
                HasSubstr(secret));
    // The digest's filter reads the mirrors' levels: level 0 sees no level-5 fact.
    const auto digest0 = agents::memory::memory_digest_filter("alice", "acme", 0);
    const auto digest5 = agents::memory::memory_digest_filter("alice", "acme", 5);
    // The organisation's store and the default one (where Milvus keeps the mirrors).
    auto digest_texts = [](const Json& filter) {
      std::string all;
      for (const auto& org : {std::optional<std::string>("acme"), std::optional<std::string>()})
        for (const auto& d : vectorstores::VectorStoreFactory::get_provider()->similarity_search(
                 "project zeus budget", {.k = 50, .org_id = org, .filter = filter}))
          all += d.page_content + "\n";
      return all;
    };
    EXPECT_THAT(digest_texts(*digest0), Not(HasSubstr("LEVEL5")));
    EXPECT_THAT(digest_texts(*digest0), HasSubstr("project zeus|status|open"));
    EXPECT_THAT(digest_texts(*digest5), HasSubstr(secret));
    // Memory-tier searches (the relaxed fallback of the user tier included) return items only.
    for (const Json& level : {Json(0), Json(5), Json(10)}) {
      for (const auto& [tool, user, query] : std::vector<std::tuple<std::string, std::string, std::string>>{
               {"search_personvault", "alice", "project zeus budget"},
               {"search_personvault", "bob", "bob salary"},
               {"search_guildvault", "bob", "acme plans layoffs"},
               {"search_commonvault", "bob", "acme plans layoffs"}}) {
        const Json hits = call(tool, {{"query", query}, {"k", 10}}, run_config(user, "t1", "acme", level));
        for (const auto& hit : texts(hits)) ADD_FAILURE() << tool << " returned " << hit << " at level " << level;
      }
      auto tools = std::make_shared<agents::MemoryToolset>("bob", "t1", "acme", level.dump());
      EXPECT_TRUE(tools->search_user("bob salary", 10).empty());
      EXPECT_TRUE(tools->search_org("acme plans layoffs", 10).empty());
      const std::string org_lines = call("summarize_any_memory", {{"level", "org"}}, run_config("bob", "t1", "acme", level)).get<std::string>();
      EXPECT_THAT(org_lines, Not(HasSubstr("|plans|"))) << "a fact's mirror listed as an item";
    }
    EXPECT_TRUE(Personvault("bob", "acme").semantic_search("bob salary", {.caller_role_level = 10, .k = 10}).empty());
    EXPECT_TRUE(Personvault("bob", "acme").scored_search("bob salary", {.caller_role_level = 10, .k = 10}).empty());
    EXPECT_TRUE(Guildvault("acme").scored_search("acme plans", {.caller_role_level = 10, .k = 10}).empty());
    // The facts themselves are still found by the fact tools.
    EXPECT_EQ(objects(Json(Guildvault("acme").fact_search("acme plans layoffs", {.k = 5, .caller_role_level = 0}))),
              (std::multiset<std::string>{"ORGFACTSECRET layoffs"}));
    core::run_exit_hooks();
  }
}

TEST_F(MemoryToolsTest, FactsKeepTheirLevelAndAreNeverMemoryItemsOnFaiss) { fact_levels(); }

TEST_F(MemoryToolsTest, FactsKeepTheirLevelAndAreNeverMemoryItemsOnMilvus) {
  testing::FakeMilvusServer server;
  use_milvus(server);
  fact_levels();
  core::run_exit_hooks();
  server.stop();
}

// A search asks Milvus for no more than it takes and answers what is stored, also what another
// process wrote; a search Milvus fails answers with this process's copies alone (none here).
TEST_F(MemoryToolsTest, MilvusSearchesAnswerWhatIsStoredOrTheLocalCopiesDuringAFailure) {
  testing::FakeMilvusServer server;
  use_milvus(server);
  // An item written by another process: in the store, not in this process's shadow copies.
  auto store = vectorstores::VectorStoreFactory::get_provider()->get_store({.org_id = std::string("acme")});
  store->add_texts({"korg item one"},
                   {.metadatas = {Json{{"user_id", std::string(agents::memory::SYSTEM_USER_ID)}, {"org_id", "acme"}, {"role_level", 0}}},
                    .ids = std::vector<std::string>{"korg-1"}});
  for (int k : {5, 16384, 16385, 1000000}) {
    EXPECT_THAT(Guildvault("acme").semantic_search("korg item", {.k = k}), ElementsAre("korg item one")) << k;
  }
  EXPECT_THAT(texts(call("search_guildvault", {{"query", "korg item"}, {"k", 16385}}, run_config("u1", "t1", "acme"))),
              ElementsAre("korg item one"));
  for (const auto& req : server.requests()) {
    if (req.path == "/v2/vectordb/entities/search") {
      EXPECT_LE(Json::parse(req.body).value("limit", 0), 16384) << req.body;
    }
  }
  server.inject_failure({.path = "/v2/vectordb/entities/search", .message = "search down", .times = 1});
  EXPECT_THAT(Guildvault("acme").semantic_search("korg item once more", {.k = 5}), ::testing::IsEmpty());
  EXPECT_THAT(Guildvault("acme").semantic_search("korg item once more", {.k = 6}), ElementsAre("korg item one"));
  core::run_exit_hooks();
  server.stop();
}

// k is read by its real value: a number beyond the int range is capped, not wrapped, and an integer
// beyond the 64-bit range is a TypeError.
TEST_F(MemoryToolsTest, KIsCappedByItsRealValue) {
  const Json cfg = run_config("u1", "t1", "acme");
  for (int i = 0; i < 6; ++i) call("save_personvault", {{"text", "note number " + std::to_string(i)}}, cfg);
  struct Row {
    Json k;
    std::size_t hits;
  };
  const std::vector<Row> rows{{Json(2147483648LL), 6u}, {Json(4294967301LL), 6u}, {Json(2), 2u},
                              {Json(std::numeric_limits<std::uint64_t>::max() / 2), 6u}, {Json(-3), 0u}};
  for (const char* tool : {"search_personvault", "search_guildvault", "search_commonvault", "search_banterhold"}) {
    for (const auto& r : rows) {
      const auto hits = texts(call(tool, {{"query", "note number"}, {"k", r.k}}, cfg));
      if (std::string(tool) == "search_personvault") {
        EXPECT_EQ(hits.size(), r.hits) << tool << " k=" << r.k;
      }
    }
    EXPECT_THROW(call(tool, {{"query", "note number"}, {"k", Json(std::numeric_limits<std::uint64_t>::max())}}, cfg),
                 utils::TypeError)
        << tool;
  }
}

}  // namespace corvantis::memory_tools_module_test
