// The shipped memory tools on FAISS and on Milvus: reads, summaries and deletes keep to the
// request's level, items of different scopes never share an id, items under earlier ids, and save
// replies that say nothing of other scopes.
#include "tests/memory_tools_module_test_support.hpp"

namespace corvantis::memory_tools_module_test {

// Every tool and runtime tool that reads, summarises or deletes long-term memory, on each tier, for
// a request at the owner's level, one below the item's level, another user of the organisation and
// another organisation: it reads what that request's search finds and nothing else, and deletes
// only what it could find, answering for anything else exactly as for a text never stored.
void MemoryToolsTest::level_table() {
  const Json owner = run_config("u1", "t1", "acme", 3);
  struct Viewer {
    const char* name;
    Json cfg;
    bool user, org, global;  // what its searches find of the owner's level-3 items
  };
  const std::vector<Viewer> viewers{
      {"own level", owner, true, true, true},
      {"above its level", run_config("u1", "t1", "acme", "0"), false, false, false},
      {"missing level", Json{{"configurable", {{"user_id", "u1"}, {"thread_id", "t1"}, {"org_id", "acme"}}}}, false,
       false, false},
      {"another user", run_config("u2", "t1", "acme", 3), false, true, true},
      {"another organisation", run_config("u3", "t1", "beta", 3), false, false, true},
  };
  struct Tier {
    const char* name;  // personvault, guildvault, commonvault
    std::string text;
    std::optional<std::string> org;  // the store holding the item
    bool Viewer::*visible;
    const char* runtime;  // the hierarchical runtime tool searching the tier
    const char* summary;  // the summarize_any_memory level listing its items, or nullptr
  };
  const std::vector<Tier> tiers{
      {"personvault", "u1 salary review level three", "acme", &Viewer::user, "memory_user_search", nullptr},
      {"guildvault", "acme board minutes level three", "acme", &Viewer::org, "memory_org_search", "org"},
      {"commonvault", "restricted global memo level three", std::nullopt, &Viewer::global, "memory_global_search",
       "global"},
  };
  auto save = [&](const Tier& t) {
    const std::string id =
        call(std::string("save_") + t.name, {{"text", t.text}, {"metadata", {{"role_level", 3}}}}, owner).get<std::string>();
    EXPECT_TRUE(eventually([&] { return stored(t.org, id) == 1; })) << t.name;
    return id;
  };
  std::vector<std::string> ids;
  for (const auto& t : tiers) ids.push_back(save(t));

  auto runtime_search = [&](const Tier& t, const Viewer& v) {
    const Json& c = v.cfg["configurable"];
    auto toolset = std::make_shared<agents::MemoryToolset>(
        c["user_id"].get<std::string>(), c["thread_id"].get<std::string>(), c["org_id"].get<std::string>(),
        c.contains("security_level") ? std::optional<std::string>(core::py_str(c["security_level"])) : std::nullopt);
    namespace rt = agents::conclavium::runtime;
    const std::string name = t.runtime;
    core::ConversableFunction fn = name == "memory_user_search"  ? rt::memory_user_search(toolset)
                                   : name == "memory_org_search" ? rt::memory_org_search(toolset)
                                                                 : rt::memory_global_search(toolset);
    return texts(fn(Json{{"query", t.text}, {"k", 5}}));
  };
  for (const auto& t : tiers) {
    for (const auto& v : viewers) {
      const bool visible = v.*(t.visible);
      const std::string where = std::string(t.name) + " / " + v.name;
      EXPECT_EQ(::testing::Value(texts(call(std::string("search_") + t.name, {{"query", t.text}, {"k", 5}}, v.cfg)),
                                 Contains(t.text)),
                visible)
          << "search " << where;
      EXPECT_EQ(::testing::Value(runtime_search(t, v), Contains(t.text)), visible) << t.runtime << " " << where;
      if (t.summary != nullptr) {
        const std::string lines = call("summarize_any_memory", {{"level", t.summary}}, v.cfg).get<std::string>();
        EXPECT_EQ(lines.find(t.text) != std::string::npos, visible) << "summary " << where << ": " << lines;
      }
    }
  }
  // Deletes: those that cannot find the item answer as for a text never stored and leave it; each
  // that can find it deletes it (saved again for the next).
  const std::string never = "a text nobody saved";
  for (std::size_t i = 0; i < tiers.size(); ++i) {
    const auto& t = tiers[i];
    const std::string tool = std::string("delete_") + t.name;
    for (const auto& v : viewers) {
      if (v.*(t.visible)) continue;
      const std::string where = std::string(t.name) + " / " + v.name;
      EXPECT_EQ(call(tool, {{"text", t.text}}, v.cfg), call(tool, {{"text", never}}, v.cfg)) << where;
      EXPECT_EQ(call(tool, {{"text", t.text}}, v.cfg), kNothing) << where;
      EXPECT_EQ(stored(t.org, ids[i]), 1u) << where;
      EXPECT_THAT(texts(call(std::string("search_") + t.name, {{"query", t.text}}, owner)), Contains(t.text)) << where;
    }
    for (const auto& v : viewers) {
      if (!(v.*(t.visible))) continue;
      const std::string where = std::string(t.name) + " / " + v.name;
      if (stored(t.org, ids[i]) == 0) {
        ASSERT_EQ(save(t), ids[i]) << where;
      }
      EXPECT_EQ(call(tool, {{"text", t.text}}, v.cfg), "Deleted 1 item(s)") << where;
      EXPECT_EQ(stored(t.org, ids[i]), 0u) << where;
      EXPECT_THAT(texts(call(std::string("search_") + t.name, {{"query", t.text}}, owner)), Not(Contains(t.text)))
          << where;
    }
  }
}

TEST_F(MemoryToolsTest, ReadsSummariesAndDeletesKeepToTheRequestsLevelOnFaiss) { level_table(); }

TEST_F(MemoryToolsTest, ReadsSummariesAndDeletesKeepToTheRequestsLevelOnMilvus) {
  testing::FakeMilvusServer server;
  use_milvus(server);
  level_table();
  core::run_exit_hooks();
  server.stop();
}

// Texts whose plain ids (SHA-256 of "<prefix>|<text>", the text alone for the global tier) are
// equal across scopes: each save is stored and found by its owner, under distinct ids; a repeated
// save stays one item; each owner's delete removes its own item only.
void MemoryToolsTest::colliding_scopes(bool faiss) {
  struct Save {
    const char* tier;
    Json cfg;
    std::string text;
    std::optional<std::string> org;  // the store holding the item
  };
  struct Case {
    const char* name;
    Save first, second;
    bool faiss_only;  // on Milvus each organisation has its own collection, so ids cannot meet
  };
  const std::vector<Case> cases{
      {"global text naming an organisation's item",
       {"commonvault", run_config("u2", "t1", "beta"), "acme|holiday rule", std::nullopt},
       {"guildvault", run_config("u1", "t1", "acme"), "holiday rule", "acme"},
       true},
      {"organisation's item first, then the global text",
       {"guildvault", run_config("u1", "t1", "acme"), "leave rule", "acme"},
       {"commonvault", run_config("u2", "t1", "beta"), "acme|leave rule", std::nullopt},
       true},
      {"user id equal to an organisation id",
       {"personvault", run_config("acme", "t1", "beta"), "desk rule", "beta"},
       {"guildvault", run_config("u1", "t1", "acme"), "desk rule", "acme"},
       true},
      {"user id holding the separator",
       {"personvault", run_config("u1|a", "t1", "acme"), "plan P", "acme"},
       {"personvault", run_config("u1", "t1", "acme"), "a|plan P", "acme"},
       false},
      {"one user id in two organisations",
       {"personvault", run_config("u1", "t1", "acme"), "my note", "acme"},
       {"personvault", run_config("u1", "t1", "beta"), "my note", "beta"},
       true},
  };
  auto save = [&](const Save& s) { return call(std::string("save_") + s.tier, {{"text", s.text}}, s.cfg).get<std::string>(); };
  // The earlier id form: SHA-256 of "<user or organisation>|<text>", of the text alone in the
  // global memory; these pairs shared it.
  auto plain_id = [](const Save& s) {
    const std::string tier = s.tier;
    const Json& c = s.cfg["configurable"];
    if (tier == "commonvault") return core::sha256_hex(s.text);
    const std::string prefix = tier == "guildvault" ? c["org_id"].get<std::string>() : c["user_id"].get<std::string>();
    return core::sha256_hex(prefix + "|" + s.text);
  };
  auto found = [&](const Save& s) {
    return texts(call(std::string("search_") + s.tier, {{"query", s.text}, {"k", 10}}, s.cfg));
  };
  auto item_id = [](const Save& s) { return memory_tools_module_test::item_id(s.tier, s.cfg, s.text); };
  std::vector<std::pair<std::string, std::string>> ids;
  for (const auto& c : cases) {
    if (c.faiss_only && !faiss) {
      ids.emplace_back();
      continue;
    }
    // Saved one right after the other: the first may still be queued in the caching layer.
    const std::string a = save(c.first);
    const std::string b = save(c.second);
    EXPECT_NE(a, b) << c.name;
    // Each gets the id of its own scope, level and text, whatever the other holds.
    EXPECT_EQ(a, item_id(c.first)) << c.name;
    EXPECT_EQ(b, item_id(c.second)) << c.name;
    EXPECT_EQ(plain_id(c.second), plain_id(c.first)) << c.name;
    ids.emplace_back(a, b);
    EXPECT_TRUE(eventually([&] { return stored(c.first.org, a) == 1 && stored(c.second.org, b) == 1; })) << c.name;
    // A repeated save of the same text in the same scope is the same item.
    EXPECT_EQ(save(c.first), a) << c.name;
    EXPECT_EQ(save(c.second), b) << c.name;
    EXPECT_THAT(found(c.first), Contains(c.first.text)) << c.name;
    EXPECT_THAT(found(c.second), Contains(c.second.text)) << c.name;
    for (const Save* owner : {&c.first, &c.second}) {
      const auto hits = found(*owner);
      EXPECT_EQ(std::count(hits.begin(), hits.end(), owner->text), 1) << c.name;
    }
  }
  if (faiss) {
    // What a restart reads: the saved index holds both items of every case with their owners' scope.
    core::run_exit_hooks();
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const auto docs = saved({ids[i].first, ids[i].second});
      ASSERT_EQ(docs.size(), 2u) << cases[i].name;
      std::vector<std::string> contents;
      for (const auto& d : docs) contents.push_back(d.page_content);
      EXPECT_THAT(contents, ::testing::UnorderedElementsAre(cases[i].first.text, cases[i].second.text))
          << cases[i].name;
    }
  }
  // Each owner deletes its own item; the other stays.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    if (c.faiss_only && !faiss) continue;
    EXPECT_EQ(call(std::string("delete_") + c.second.tier, {{"text", c.second.text}}, c.second.cfg), "Deleted 1 item(s)")
        << c.name;
    EXPECT_EQ(stored(c.second.org, ids[i].second), 0u) << c.name;
    EXPECT_EQ(stored(c.first.org, ids[i].first), 1u) << c.name;
    EXPECT_THAT(found(c.first), Contains(c.first.text)) << c.name;
    EXPECT_EQ(call(std::string("delete_") + c.first.tier, {{"text", c.first.text}}, c.first.cfg), "Deleted 1 item(s)")
        << c.name;
    EXPECT_EQ(stored(c.first.org, ids[i].first), 0u) << c.name;
  }
}

TEST_F(MemoryToolsTest, ItemsOfDifferentScopesNeverShareAnIdOnFaiss) { colliding_scopes(true); }

TEST_F(MemoryToolsTest, ItemsOfDifferentScopesNeverShareAnIdOnMilvus) {
  testing::FakeMilvusServer server;
  use_milvus(server);
  colliding_scopes(false);
  core::run_exit_hooks();
  server.stop();
}

// On Milvus every organisation has a collection of its own, whatever its id, and no organisation
// shares the default collection (global items and the fact graph's mirrors); searches and deletes
// of an organisation also name it, so a document of another organisation is never reached.
TEST_F(MemoryToolsTest, MilvusCollectionsBelongToOneOrganisationEach) {
  testing::FakeMilvusServer server;
  use_milvus(server);
  auto provider = std::dynamic_pointer_cast<vectorstores::providers::MilvusVectorStoreProvider>(
      vectorstores::VectorStoreFactory::get_provider());
  ASSERT_TRUE(provider);

  // alice@acme's fact is mirrored into the default collection; alice of the organisation "global"
  // never sees it.
  Personvault("alice", "acme").upsert_fact("alice", "salary", "ninety thousand");
  const std::string default_collection = provider->get_store({})->collection_name();
  ASSERT_TRUE(eventually([&] { return server.entity_count(default_collection) >= 1; }));
  const Json alice_global = run_config("alice", "t1", "global", 9);
  call("save_personvault", {{"text", "alice of global keeps her own notes"}}, alice_global);
  ASSERT_TRUE(eventually([&] {
    return call("search_personvault", {{"query", "own notes"}, {"k", 10}}, alice_global).dump().find("own notes") !=
           std::string::npos;
  }));
  const std::string seen = call("search_personvault", {{"query", "alice salary ninety thousand"}, {"k", 10}}, alice_global).dump();
  EXPECT_THAT(seen, Not(HasSubstr("ninety thousand")));
  EXPECT_NE(provider->get_store({.org_id = "global"})->collection_name(), default_collection);

  // An organisation whose clean id looks like another's id with its digest appended, and one whose
  // id differs only after the length cut, get collections of their own.
  const std::string dotted = provider->build_collection_name("acme.corp");
  const std::string prefix = provider->build_collection_name("x");  // "<prefix>_x_<tag>"
  const std::string forged = dotted.substr(prefix.find("_x_") + 1, dotted.size() - prefix.size() + 1);
  // 251 characters: the longest an organisation's profile directory ("org_" + id) may take.
  const std::string long_a = std::string(250, 'o') + "a", long_b = std::string(250, 'o') + "b";
  struct Pair {
    std::string owner, other;
  };
  for (const Pair& p : {Pair{"acme.corp", forged}, Pair{long_a, long_b}, Pair{"acme-eu", "acme_eu"}}) {
    SCOPED_TRACE(p.other);
    EXPECT_NE(provider->build_collection_name(p.owner), provider->build_collection_name(p.other));
    const Json owner = run_config("bob", "t1", p.owner, 0), other = run_config("bob", "t1", p.other, 0);
    const std::string text = "bob's private note for " + p.owner.substr(p.owner.size() - 2);
    const std::string id = call("save_personvault", {{"text", text}}, owner).get<std::string>();
    call("save_guildvault", {{"text", "org note " + text}}, owner);
    // Saved and found by its own organisation (ids holding "-" included) ...
    ASSERT_TRUE(eventually([&] {
      return texts(call("search_personvault", {{"query", text}, {"k", 10}}, owner)).size() == 1 &&
             texts(call("search_guildvault", {{"query", text}, {"k", 10}}, owner)).size() == 1;
    }));
    // ... and by no other: not searched, not summarised, not deleted.
    EXPECT_TRUE(texts(call("search_personvault", {{"query", text}, {"k", 10}}, other)).empty());
    EXPECT_TRUE(texts(call("search_guildvault", {{"query", text}, {"k", 10}}, other)).empty());
    EXPECT_THAT(call("summarize_any_memory", {{"level", "org"}}, other).get<std::string>(), Not(HasSubstr(text)));
    EXPECT_EQ(call("delete_personvault", {{"text", text}}, other), kNothing);
    EXPECT_EQ(stored(p.owner, id), 1u);
  }

  // A search or delete naming an organisation never reaches a document of another one, even in
  // its own collection.
  const std::string acme = provider->build_collection_name("acme");
  EXPECT_THROW(provider->add_documents(
                   {core::Document{.page_content = "planted", .metadata = Json{{"org_id", "beta"}}, .id = "planted"}},
                   {.org_id = "acme"}),
               utils::ValueError);
  provider->add_documents({core::Document{.page_content = "planted", .metadata = Json::object(), .id = "planted"}},
                          {.org_id = "acme"});
  EXPECT_EQ(server.entity(acme, "planted").value()["metadata"]["org_id"], "acme");  // stored as acme's
  server.clear_requests();
  provider->similarity_search("planted", {.k = 3, .org_id = "acme"});
  provider->delete_({.ids = {"planted"}, .org_id = "acme"});
  for (const auto& r : server.requests()) {
    if (r.path == "/v2/vectordb/entities/search" || r.path == "/v2/vectordb/entities/delete") {
      EXPECT_THAT(Json::parse(r.body).value("filter", ""), HasSubstr(R"(metadata["org_id"] == "acme")")) << r.path;
    }
  }
  core::run_exit_hooks();
  server.stop();
}

// An item stored by an earlier version under its plain id (SHA-256 of "<organisation>|<text>"):
// still found, deleted by its owner's delete, and a new save of the text (under its current id)
// is returned once by the search and deleted with it.
void MemoryToolsTest::earlier_ids(const std::optional<std::string>& org) {
  const Json acme = run_config("u1", "t1", "acme");
  Guildvault tier("acme");
  const std::string plain = tier._det_id("holiday rule");
  tier.remote_provider()->add_documents(
      {core::Document{"holiday rule",
                      Json{{"user_id", std::string(agents::memory::SYSTEM_USER_ID)}, {"org_id", "acme"}, {"role_level", 0}},
                      plain}},
      {.ids = std::vector<std::string>{plain}, .org_id = "acme"});
  tier.caching_provider()->persist_remote("test");
  ASSERT_EQ(stored(org, plain), 1u);
  EXPECT_THAT(texts(call("search_guildvault", {{"query", "holiday rule"}}, acme)), Contains("holiday rule"));
  // Another organisation's and a lower level's deletes leave it.
  EXPECT_EQ(call("delete_guildvault", {{"text", "holiday rule"}}, run_config("u2", "t1", "beta")), kNothing);
  EXPECT_EQ(call("delete_commonvault", {{"text", "acme|holiday rule"}}, run_config("u2", "t1", "beta")), kNothing);
  EXPECT_EQ(stored(org, plain), 1u);
  const std::string id = call("save_guildvault", {{"text", "holiday rule"}}, acme).get<std::string>();
  EXPECT_NE(id, plain);
  ASSERT_TRUE(eventually([&] { return stored(org, id) == 1; }));
  EXPECT_EQ(texts(call("search_guildvault", {{"query", "holiday rule"}}, acme)),
            std::vector<std::string>{"holiday rule"});
  EXPECT_EQ(call("delete_guildvault", {{"text", "holiday rule"}}, acme), "Deleted 2 item(s)");
  EXPECT_EQ(stored(org, plain), 0u);
  EXPECT_EQ(stored(org, id), 0u);
  EXPECT_THAT(texts(call("search_guildvault", {{"query", "holiday rule"}}, acme)), Not(Contains("holiday rule")));
}

TEST_F(MemoryToolsTest, ItemsUnderEarlierIdsAreFoundAndDeletedOnFaiss) { earlier_ids("acme"); }

TEST_F(MemoryToolsTest, ItemsUnderEarlierIdsAreFoundAndDeletedOnMilvus) {
  testing::FakeMilvusServer server;
  use_milvus(server);
  earlier_ids("acme");
  core::run_exit_hooks();
  server.stop();
}

// The reply of a save never says what another scope or a higher level holds: mallory of beta gets
// the same kind of id for "acme|<t>" whether acme holds <t> or not, and a level-0 clerk saving a
// text its organisation holds at level 5 gets its own item, which it then finds.
void MemoryToolsTest::save_replies(bool faiss) {
  const Json acme5 = run_config("u1", "t1", "acme", 5);
  const Json clerk = run_config("u2", "t1", "acme", 0);
  const Json mallory = run_config("mallory", "t1", "beta", 0);
  for (int i = 0; i < 4; ++i) call("save_guildvault", {{"text", "held " + std::to_string(i)}}, acme5);
  for (int i = 0; i < 4; ++i) {
    const std::string held = "acme|held " + std::to_string(i), not_held = "acme|not held " + std::to_string(i);
    EXPECT_EQ(call("save_commonvault", {{"text", held}}, mallory), item_id("commonvault", mallory, held)) << i;
    EXPECT_EQ(call("save_commonvault", {{"text", not_held}}, mallory), item_id("commonvault", mallory, not_held)) << i;
  }
  const std::string id = call("save_guildvault", {{"text", "held 0"}}, clerk).get<std::string>();
  EXPECT_EQ(id, item_id("guildvault", clerk, "held 0"));
  EXPECT_NE(id, item_id("guildvault", acme5, "held 0"));
  EXPECT_THAT(texts(call("search_guildvault", {{"query", "held 0"}}, clerk)), Contains("held 0"));
  ASSERT_TRUE(eventually([&] { return stored("acme", id) == 1; }));
  EXPECT_EQ(stored("acme", item_id("guildvault", acme5, "held 0")), 1u) << "the level-5 item stays";
  // The clerk's delete removes its own item only.
  EXPECT_EQ(call("delete_guildvault", {{"text", "held 0"}}, clerk), "Deleted 1 item(s)");
  EXPECT_EQ(stored("acme", item_id("guildvault", acme5, "held 0")), 1u);
  EXPECT_THAT(texts(call("search_guildvault", {{"query", "held 0"}}, acme5)), Contains("held 0"));
  (void)faiss;
}

TEST_F(MemoryToolsTest, SaveRepliesSayNothingOfOtherScopesOrLevelsOnFaiss) { save_replies(true); }

TEST_F(MemoryToolsTest, SaveRepliesSayNothingOfOtherScopesOrLevelsOnMilvus) {
  testing::FakeMilvusServer server;
  use_milvus(server);
  save_replies(false);
  core::run_exit_hooks();
  server.stop();
}

}  // namespace corvantis::memory_tools_module_test
