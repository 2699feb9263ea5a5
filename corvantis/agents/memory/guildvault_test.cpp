// Tests of the organisation memory: construction and its directory, the scope stamped on items
// and facts, the options of writes and searches (recording stand-ins), and isolation between
// organisations and role levels on the real FAISS provider with the DuckDB fact graph.
#include "corvantis/agents/memory/guildvault.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "corvantis/agents/memory/commonvault.hpp"
#include "corvantis/stores/memory/constants.hpp"
#include "testing/tiers_test_env.hpp"
#include "corvantis/cache/stashmere.hpp"
#include "corvantis/common/hashing.hpp"
#include "corvantis/common/exceptions.hpp"
#include "corvantis/vectorstores/providers/vellumark.hpp"
#include "testing/fake_milvus.hpp"
#include "testing/log_capture.hpp"

namespace corvantis::agents::memory {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using tiers_test::ChdirGuard;
using tiers_test::eventually;
using tiers_test::HoldFlush;
using tiers_test::TierTest;
using ::testing::UnorderedElementsAre;

const std::string kSystem(SYSTEM_USER_ID);

class GuildvaultTest : public TierTest {
 protected:
  // The global memory is built once per process: each case builds its own, in its own temporary
  // directory, as it would running alone.
  void SetUp() override {
    TierTest::SetUp();
    Commonvault::_forget_instance();
  }

  // The fake Milvus service (started here) as the factory's provider.
  void use_milvus(testing::FakeMilvusServer& server) {
    server.start();
    vectorstores::VectorStoreFactory::register_provider(
        "milvus_fake", [&server](const utils::AgentConfig& base) -> std::shared_ptr<vectorstores::VectorStore> {
          utils::AgentConfig c = base;
          c.vector_store.milvus.uri = server.uri();
          c.vector_store.milvus.fallback_dim = 16;
          c.vector_store.milvus.timeout = 5.0;
          return std::make_shared<vectorstores::providers::MilvusVectorStoreProvider>(c);
        });
    tools::set_module_config(config("milvus_fake"));
  }
  // The documents written to the recording provider so far, with the options of their call.
  std::map<std::string, std::pair<core::Document, Json>> written() const {
    std::map<std::string, std::pair<core::Document, Json>> out;
    for (const auto& c : recorder_->calls("add_documents"))
      for (const auto& d : c.docs) out[d.page_content] = {d, c.options};
    return out;
  }
};

TEST_F(GuildvaultTest, ConstructionPlacesTheRootUnderTheDataDirectory) {
  use_recording();
  LogCapture logs;
  {
    Guildvault org("acme", {.data_dir = tmp_.str() + "/given/"});
    const std::string root = tmp_.str() + "/given/guildvault/acme";
    EXPECT_EQ(org.root(), root);
    EXPECT_EQ(org.org_id(), "acme");
    EXPECT_EQ(org.hash_prefix(), "acme");
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_EQ(logs.count("Guildvault initialized for org=acme (path=" + root + ")"), 1u);
    EXPECT_EQ(graph_->configs().back()["DATA_DIR"], root);
    EXPECT_EQ(graph_->configs().back()["PERSIST_DIR"], tmp_.str() + "/given/kgraph");
  }
  {
    // An empty data_dir takes the module configuration's.
    Guildvault org("acme", {.data_dir = ""});
    EXPECT_EQ(org.root(), data_dir() + "/guildvault/acme");
  }
  {
    // Without a module configuration the root lies under ./data.
    tools::clear_module_config();
    ChdirGuard cwd(tmp_.path());
    Guildvault org("beta");
    EXPECT_EQ(org.root(), "data/guildvault/beta");
    EXPECT_TRUE(fs::is_directory(tmp_.path() / "data" / "guildvault" / "beta"));
    EXPECT_EQ(logs.count("Guildvault initialized for org=beta (path=data/guildvault/beta)"), 1u);
  }
}

TEST_F(GuildvaultTest, UnsafeOrganisationIdsAreRefusedBeforeAnythingIsCreated) {
  use_recording();
  LogCapture logs;
  const std::string ids[] = {"", ".", "..", "../escape", "a/b", "/abs", "a\\b", std::string("a\0b", 3)};
  for (const auto& id : ids) {
    EXPECT_THROW(Guildvault org(id), utils::ValueError) << core::repr_string(id);
  }
  EXPECT_FALSE(fs::exists(data_dir())) << "no directory is created";
  EXPECT_FALSE(fs::exists(tmp_.path() / "escape"));
  EXPECT_TRUE(logs.messages(kGuildvaultLoggerName).empty());
}

TEST_F(GuildvaultTest, ItemsCarryTheOrganisationScopeAndGoToItsCollection) {
  use_recording();
  LogCapture logs;
  Guildvault org("acme");
  const Json caller = {{"user_id", "u1"}, {"org_id", "other"}, {"role_level", 3}, {"topic", "hr"}};
  const std::string id = org.add_semantic_item("leave policy", caller, {.org_id = "other", .extra = Json{{"org_id", "x"}}});
  EXPECT_EQ(id, org._item_id("leave policy", 3));
  EXPECT_EQ(logs.count("Guildvault semantic item added id=" + id), 1u) << "log lines name the tier";
  ASSERT_TRUE(eventually([&] { return written().count("leave policy") == 1; }));
  const auto [doc, options] = written().at("leave policy");
  EXPECT_EQ(doc.metadata["user_id"], kSystem);
  EXPECT_EQ(doc.metadata["org_id"], "acme");
  EXPECT_EQ(doc.metadata["role_level"], 3);
  EXPECT_EQ(doc.metadata["topic"], "hr");
  EXPECT_TRUE(doc.metadata["created_at"].is_string());
  EXPECT_EQ(options["org_id"], "acme");
  EXPECT_EQ(options["allow_update"], false);
  EXPECT_FALSE(options.contains("extra")) << options.dump();

  // Facts carry exactly the three keys.
  org.upsert_fact("policy", "applies_to", "everyone");
  ASSERT_TRUE(eventually([&] { return graph_->calls("upsert_fact").size() == 1; }));
  const Json meta = graph_->calls("upsert_fact")[0].options["metadata"];
  std::vector<std::string> keys;
  for (auto it = meta.begin(); it != meta.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"created_at", "user_id", "org_id"}));
  EXPECT_EQ(meta["user_id"], kSystem);
  EXPECT_EQ(meta["org_id"], "acme");
}

TEST_F(GuildvaultTest, SearchOptionsDefaultsAndTheCallersLevel) {
  use_recording();
  recorder_->scored = {{core::Document{"a", Json::object(), "1"}, 0.5}};
  graph_->hits = {Json{{"subject", "s"}}};
  Guildvault org("acme");
  org.semantic_search("q");
  org.semantic_search("q2", {.caller_role_level = 2, .k = 3, .org_id = "other", .user_id = "u9"});
  org.fact_search("f");
  org.fact_search("f", 4);
  const Json summary = org.summary(3);
  EXPECT_EQ(summary, (Json{{"docs", {"a"}}, {"facts", graph_->hits}}));

  const auto searches = recorder_->calls("similarity_search");
  ASSERT_EQ(searches.size(), 3u);
  const Json not_fact = {{"$not", {{"__kind__", "fact"}}}};  // memory items only
  EXPECT_EQ(searches[0].options,
            (Json{{"k", 8}, {"org_id", "acme"}, {"filter", not_fact}, {"caller_role_level", 10}, {"user_id", kSystem}}));
  EXPECT_EQ(searches[1].options,
            (Json{{"k", 3}, {"org_id", "acme"}, {"filter", not_fact}, {"caller_role_level", 2}, {"user_id", kSystem}}));
  EXPECT_EQ(searches[2].query, "*");
  EXPECT_EQ(searches[2].options,
            (Json{{"k", 3}, {"org_id", "acme"}, {"filter", not_fact}, {"caller_role_level", 10}, {"user_id", kSystem}}));
  const auto facts = graph_->calls("search");
  ASSERT_EQ(facts.size(), 3u);
  EXPECT_EQ(facts[0].options, (Json{{"user_id", kSystem}, {"org_id", "acme"}, {"k", 10}}));
  EXPECT_EQ(facts[1].options["k"], 4);
  EXPECT_EQ(facts[2].query, "*");
  EXPECT_EQ(facts[2].options, (Json{{"user_id", kSystem}, {"org_id", "acme"}, {"k", 3}}));
}

TEST_F(GuildvaultTest, ScoredSearchAsksTheProviderInTheSameScope) {
  use_recording();
  recorder_->scored = {{core::Document{"near", Json::object(), "1"}, 0.0},
                       {core::Document{"far", Json::object(), "2"}, 3.0}};
  Guildvault org("acme");
  // Inner-product scores pass unchanged.
  auto hits = org.scored_search("q", {.caller_role_level = 1});
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_DOUBLE_EQ(hits[0].second, 0.0);
  EXPECT_DOUBLE_EQ(hits[1].second, 3.0);
  // Distances become 1/(1+d).
  recorder_->distances = true;
  hits = org.scored_search("q");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].first.page_content, "near");
  EXPECT_DOUBLE_EQ(hits[0].second, 1.0);
  EXPECT_DOUBLE_EQ(hits[1].second, 0.25);
  const auto calls = recorder_->calls("similarity_search_with_score");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].options, (Json{{"k", 8}, {"org_id", "acme"}, {"filter", {{"$not", {{"__kind__", "fact"}}}}},
                                    {"caller_role_level", 1}, {"user_id", kSystem}}));
  EXPECT_EQ(calls[1].options["caller_role_level"], 10);
}

TEST_F(GuildvaultTest, OrganisationsAndLevelsStayApartOnFaiss) {
  auto provider = use_faiss();
  Guildvault acme("acme"), beta("beta");
  const std::string a_id = acme.add_semantic_item("travel policy of acme", Json{{"role_level", 1}});
  const std::string a_secret = acme.add_semantic_item("board minutes of acme", Json{{"role_level", 5}});
  const std::string b_id = beta.add_semantic_item("travel policy of beta");
  const std::string same_a = acme.add_semantic_item("shared text");
  const std::string same_b = beta.add_semantic_item("shared text");
  EXPECT_EQ(acme.add_semantic_item("shared text"), same_a) << "a repeat keeps its id";
  EXPECT_NE(same_a, same_b);

  auto check = [&](const char* phase) {
    SCOPED_TRACE(phase);
    const auto a_hits = acme.semantic_search("travel policy", {.caller_role_level = 2, .k = 10});
    EXPECT_THAT(a_hits, UnorderedElementsAre("travel policy of acme", "shared text")) << phase;
    EXPECT_THAT(acme.semantic_search("board minutes", {.k = 10}),
                ::testing::Contains("board minutes of acme"));
    const auto b_hits = beta.semantic_search("travel policy", {.k = 10});
    EXPECT_THAT(b_hits, UnorderedElementsAre("travel policy of beta", "shared text"));
  };
  check("before the flush: local shadow index and remote together");
  ASSERT_TRUE(eventually([&] { return saved({a_id, a_secret, b_id, same_a, same_b}).size() == 5; }));
  check("after the flush");

  // The scored search sees the flushed items, in the same scope.
  std::vector<std::string> texts;
  for (const auto& [doc, score] : acme.scored_search("travel policy", {.caller_role_level = 2, .k = 10})) {
    texts.push_back(doc.page_content);
    EXPECT_EQ(doc.metadata["org_id"], "acme");
  }
  EXPECT_THAT(texts, UnorderedElementsAre("travel policy of acme", "shared text"));
  // Scores are the provider's own for the same query and scope (inner products, unchanged).
  const auto direct = provider->similarity_search_with_score(
      "travel policy", {.k = 10, .org_id = "acme", .caller_role_level = 2, .user_id = kSystem});
  const auto scored = acme.scored_search("travel policy", {.caller_role_level = 2, .k = 10});
  ASSERT_EQ(direct.size(), scored.size());
  for (std::size_t i = 0; i < direct.size(); ++i) EXPECT_DOUBLE_EQ(direct[i].second, scored[i].second);
}

TEST_F(GuildvaultTest, CallerMetadataNeverMovesAnItemOutOfItsOrganisation) {
  use_faiss();
  Guildvault acme("acme"), beta("beta");
  // Every key that places an item, forged by the caller; role_level and topic are the caller's.
  const Json forged = {{"scope", "global"},      {"user_id", "u9"},   {"org_id", "beta"},
                       {"thread_id", "t1"},      {"created_at", "1999-01-01T00:00:00+00:00"},
                       {"__doc_id__", "forged"}, {"role_level", 1},   {"topic", "hr"}};
  const std::string id = acme.add_semantic_item("acme salary bands", forged);
  const std::string global_id = Commonvault::instance().add_document("public salary guide");
  EXPECT_EQ(forged["scope"], "global") << "the caller's mapping is never changed";
  ASSERT_TRUE(eventually([&] { return saved({id, global_id}).size() == 2; }));

  const auto stored = saved({id});
  ASSERT_EQ(stored.size(), 1u);
  const Json& meta = stored[0].metadata;
  EXPECT_FALSE(meta.contains("scope")) << meta.dump();
  EXPECT_FALSE(meta.contains("thread_id")) << meta.dump();
  EXPECT_EQ(meta["user_id"], kSystem);
  EXPECT_EQ(meta["org_id"], "acme");
  EXPECT_EQ(meta["__doc_id__"], id);
  EXPECT_NE(meta["created_at"], "1999-01-01T00:00:00+00:00");
  EXPECT_EQ(meta["role_level"], 1);
  EXPECT_EQ(meta["topic"], "hr");

  // The global tier, as every tenant sees it, holds only its own item; the organisations stay apart.
  Commonvault& global = Commonvault::instance();
  std::vector<std::string> scored;
  for (const auto& [doc, score] : global.scored_search("salary", {.caller_role_level = 10, .k = 10}))
    scored.push_back(doc.page_content);
  EXPECT_THAT(scored, UnorderedElementsAre("public salary guide"));
  EXPECT_THAT(global.search("salary"), UnorderedElementsAre("public salary guide"));
  EXPECT_EQ(global.summary(10)["docs"], Json::array({"public salary guide"}));
  EXPECT_THAT(acme.semantic_search("salary", {.k = 10}), UnorderedElementsAre("acme salary bands"));
  EXPECT_TRUE(beta.semantic_search("salary", {.k = 10}).empty());
}

// A level given in the options is the item's level in the organisation and global tiers, as the
// metadata's would be; given in both with different values the call is refused before anything is
// written. A level-0 caller never finds an item given level 5.
TEST_F(GuildvaultTest, ALevelGivenInTheOptionsIsTheItemsLevel) {
  use_faiss();
  Guildvault acme("acme");
  Commonvault& global = Commonvault::instance();
  struct Case {
    Json metadata;
    std::optional<std::int64_t> option;
    std::optional<std::int64_t> level;  // nothing: refused
  };
  const std::vector<Case> cases = {
      {Json(), 5, 5},
      {Json{{"topic", "hr"}}, 5, 5},
      {Json{{"role_level", 5}}, std::nullopt, 5},
      {Json{{"role_level", 5}}, 5, 5},
      {Json{{"role_level", "5"}}, 5, 5},
      {Json{{"role_level", nullptr}}, 5, 5},
      {Json{{"role_level", 2}}, 5, std::nullopt},
      {Json{{"role_level", 5}}, 0, std::nullopt},
      {Json(), std::nullopt, 0},
  };
  int n = 0;
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    for (Recallcore* tier : std::initializer_list<Recallcore*>{&acme, &global}) {
      const std::string text = "board minutes " + std::to_string(n++);
      SCOPED_TRACE(text + " " + c.metadata.dump() + " option " + (c.option ? std::to_string(*c.option) : "none"));
      if (!c.level) {
        EXPECT_THROW(tier->add_semantic_item(text, c.metadata, {.role_level = c.option}), utils::ValueError);
        continue;
      }
      const std::string id = tier->add_semantic_item(text, c.metadata, {.role_level = c.option});
      EXPECT_EQ(id, tier->_item_id(text, *c.level));
      ids.push_back(id);
    }
  }
  ASSERT_TRUE(eventually([&] { return saved(ids).size() == ids.size(); }));
  for (const auto& d : saved(ids)) {
    EXPECT_EQ(role_level_of(d.metadata), d.page_content == "board minutes 16" || d.page_content == "board minutes 17" ? 0 : 5)
        << d.page_content << " " << d.metadata.dump();
  }
  // A caller at level 0 finds only the level-0 items; one at level 5 finds every item written,
  // and none of the refused calls wrote one.
  EXPECT_THAT(acme.semantic_search("board minutes", {.caller_role_level = 0, .k = 20}),
              UnorderedElementsAre("board minutes 16"));
  EXPECT_THAT(global.semantic_search("board minutes", {.caller_role_level = 0, .k = 20}),
              UnorderedElementsAre("board minutes 17"));
  EXPECT_EQ(acme.semantic_search("board minutes", {.caller_role_level = 10, .k = 20}).size(), 7u);
  EXPECT_EQ(global.semantic_search("board minutes", {.caller_role_level = 10, .k = 20}).size(), 7u);
}

TEST_F(GuildvaultTest, AnItemIsFoundBeforeItsFlush) {
  HoldFlush hold;
  use_faiss();
  Guildvault org("acme");
  org.add_semantic_item("warm up");  // the first item is flushed at once, later ones wait
  ASSERT_TRUE(eventually([&] { return saved({org._item_id("warm up", 0)}).size() == 1; }));
  const std::string id = org.add_semantic_item("fresh item");
  EXPECT_THAT(org.semantic_search("fresh item", {.k = 1}), ::testing::ElementsAre("fresh item"));
  EXPECT_TRUE(saved({id}).empty()) << "found in the shadow index, not yet written";
  EXPECT_TRUE(org.scored_search("fresh item", {.k = 1}).empty() ||
              org.scored_search("fresh item", {.k = 1})[0].first.page_content != "fresh item")
      << "the scored search asks the provider only";
}

TEST_F(GuildvaultTest, FactsAreFoundInTheirOrganisationAfterTheFlush) {
  use_faiss();
  Guildvault acme("acme"), beta("beta");
  acme.upsert_fact("expenses", "need", "manager approval");
  beta.upsert_fact("holidays", "need", "hr approval");
  auto subjects = [](const std::vector<Json>& facts) {
    std::vector<std::string> out;
    for (const auto& f : facts) out.push_back(f.value("subject", ""));
    return out;
  };
  ASSERT_TRUE(eventually([&] { return !acme.fact_search("expenses need approval").empty(); }));
  EXPECT_THAT(subjects(acme.fact_search("approval")), ::testing::Each("expenses"));
  ASSERT_TRUE(eventually([&] { return !beta.fact_search("holidays").empty(); }));
  EXPECT_THAT(subjects(beta.fact_search("approval")), ::testing::Each("holidays"));
}

TEST_F(GuildvaultTest, MilvusDistancesBecomeHigherIsBetterScores) {
  testing::FakeMilvusServer server;
  use_milvus(server);
  Guildvault org("acme");
  ASSERT_TRUE(org.remote_provider()->scores_are_distances()) << "the default L2 metric";
  org.add_semantic_item("quarterly report due friday");
  org.add_semantic_item("canteen closes at three");
  ASSERT_TRUE(eventually([&] { return org.scored_search("quarterly report due friday").size() == 2; }));
  const auto hits = org.scored_search("quarterly report due friday");
  const auto raw = org.remote_provider()->similarity_search_with_score(
      "quarterly report due friday", {.k = 8, .org_id = "acme", .caller_role_level = 10, .user_id = kSystem});
  ASSERT_EQ(raw.size(), hits.size());
  EXPECT_EQ(hits[0].first.page_content, "quarterly report due friday");
  EXPECT_NEAR(hits[0].second, 1.0, 1e-6) << "distance 0";
  for (std::size_t i = 0; i < hits.size(); ++i) EXPECT_DOUBLE_EQ(hits[i].second, 1.0 / (1.0 + raw[i].second));
  EXPECT_GT(hits[0].second, hits[1].second);
  core::run_exit_hooks();
  server.stop();
}

// A save asks the store nothing: its id comes from the organisation, the level and the text alone.
// With the flush held back, saves make no request to the service at all (a stalled or failing
// service cannot hold them up), a failing lookup cannot send a repeated save elsewhere, and the
// repeated save is one item after the flush.
TEST_F(GuildvaultTest, ASaveAsksTheStoreNothingAndARepeatIsOneItem) {
  testing::FakeMilvusServer server;
  use_milvus(server);
  HoldFlush hold;
  Guildvault org("acme");
  auto store = [&] { return org.remote_provider()->get_store({.org_id = "acme"}); };
  const std::string warm = org.add_semantic_item("warm up");
  ASSERT_TRUE(eventually([&] { return store()->get_by_ids({warm}).size() == 1; }));

  server.clear_requests();
  const std::string id = org.add_semantic_item("lookup failed", Json{{"role_level", 2}});
  EXPECT_EQ(org.add_semantic_item("lookup failed", Json{{"role_level", 2}}), id);
  EXPECT_EQ(id, org._item_id("lookup failed", 2));
  const std::string above = org.add_semantic_item("lookup failed", Json{{"role_level", 3}});
  EXPECT_NE(above, id) << "another level, another item";
  EXPECT_TRUE(server.request_paths().empty()) << ::testing::PrintToString(server.request_paths());

  core::run_exit_hooks();  // the final flush writes what is queued
  EXPECT_EQ(store()->get_by_ids({id, above}).size(), 2u);
  server.stop();
}

// The id of a save never depends on what another organisation, the global memory or a higher level
// holds, in this process or another: it is the same for the same organisation, level and text, and
// two levels are two items that both stay.
TEST_F(GuildvaultTest, IdsDependOnlyOnTheOrganisationTheLevelAndTheText) {
  use_faiss();
  Guildvault acme("acme");
  Guildvault beta("beta");
  const std::string before = acme._item_id("holiday rule", 0);
  Commonvault::instance().add_document("acme|holiday rule");
  beta.add_semantic_item("holiday rule");
  acme.add_semantic_item("holiday rule", Json{{"role_level", 5}});
  EXPECT_EQ(acme.add_semantic_item("holiday rule", Json{{"role_level", 0}}), before);
  EXPECT_NE(acme._item_id("holiday rule", 5), before);
  EXPECT_NE(beta._item_id("holiday rule", 0), before);
  core::run_exit_hooks();
  // Both levels' items are stored; the level-0 caller finds its own and not the level-5 one.
  EXPECT_EQ(saved({before, acme._item_id("holiday rule", 5)}).size(), 2u);
  EXPECT_EQ(acme._findable_ids("holiday rule", 0), std::vector<std::string>{before});
  EXPECT_EQ(acme._findable_ids("holiday rule", 5).size(), 2u);
  EXPECT_TRUE(acme._findable_ids("holiday rule", -1).empty());
}

}  // namespace
}  // namespace corvantis::agents::memory
