// Tests of the global memory: the shared instance and its once-only construction (threads, a
// failed first attempt), the global scope on items, facts and every search, on the recording
// stand-ins and on the real FAISS provider. Each test runs in its own process.
#include "corvantis/agents/memory/commonvault.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvantis/stores/memory/constants.hpp"
#include "testing/tiers_test_env.hpp"
#include "corvantis/cache/stashmere.hpp"
#include "corvantis/common/hashing.hpp"
#include "testing/log_capture.hpp"

namespace corvantis::agents::memory {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using tiers_test::ChdirGuard;
using tiers_test::eventually;
using tiers_test::TierTest;
using ::testing::UnorderedElementsAre;

// The condition that global_scope adds, spelled out here so that the expected filters do not
// depend on the code under test.
const Json kScopeFilter = {{"scope", "global"}};

// The instance is built once per process: each case builds its own, as it would running alone.
class CommonvaultTest : public TierTest {
 protected:
  void SetUp() override {
    TierTest::SetUp();
    // Without this a case would receive the object of an earlier one, with that case's directory
    // and stores, because instance() ignores its options once something is built.
    Commonvault::_forget_instance();
  }
  void TearDown() override {
    TierTest::TearDown();
    Commonvault::_forget_instance();
  }
};

TEST_F(CommonvaultTest, TheFirstConstructionWinsAndLogsOnce) {
  use_recording();
  LogCapture logs;
  Commonvault& first = Commonvault::instance({.data_dir = tmp_.str() + "/one"});
  Commonvault& second = Commonvault::instance({.data_dir = tmp_.str() + "/two"});
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(first.root(), tmp_.str() + "/one/commonvault");
  EXPECT_FALSE(first.hash_prefix());
  // The second call returns before it resolves its data directory, so nothing is created under
  // "two".
  EXPECT_FALSE(fs::exists(tmp_.path() / "two"));
  EXPECT_EQ(logs.count("Commonvault initialised at " + tmp_.str() + "/one/commonvault"), 1u);
  EXPECT_EQ(logs.messages(kCommonvaultLoggerName).size(), 1u);
}

TEST_F(CommonvaultTest, AFailedFirstConstructionIsRetriedWithTheNextDataDirectory) {
  use_recording();
  LogCapture logs;
  const fs::path file = tmp_.path() / "a-file";
  { std::ofstream(file) << "x"; }
  // The data directory is a plain file, so no directory can be made beneath it and the
  // construction throws before the pointer is stored or the line is logged.
  EXPECT_THROW(Commonvault::instance({.data_dir = file.string()}), fs::filesystem_error);
  EXPECT_TRUE(logs.messages(kCommonvaultLoggerName).empty());
  // Succeeds with its own directory, which shows that the failed attempt left neither a pointer
  // nor a locked mutex behind.
  Commonvault& built = Commonvault::instance({.data_dir = tmp_.str() + "/good"});
  EXPECT_EQ(built.root(), tmp_.str() + "/good/commonvault");
  EXPECT_EQ(logs.count("Commonvault initialised at " + tmp_.str() + "/good/commonvault"), 1u);
}

TEST_F(CommonvaultTest, EightThreadsConstructingFirstInitialiseOnce) {
  use_recording();
  LogCapture logs;
  std::atomic<int> ready{0};
  // One slot per thread, sized beforehand: the threads write to different elements and the vector
  // is read only after the joins, so it needs no lock.
  std::vector<Commonvault*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // A starting gate: each thread counts itself in and spins until all eight have arrived, so
      // that the calls to instance() compete for the first construction.
      ready.fetch_add(1);
      while (ready.load() < 8) std::this_thread::yield();
      seen[i] = &Commonvault::instance({.data_dir = tmp_.str() + "/t" + std::to_string(i)});
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<Commonvault*>(seen.begin(), seen.end()).size(), 1u);
  const auto lines = logs.messages(kCommonvaultLoggerName);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Commonvault initialised at " + seen[0]->root());
  // The base class logs from its own construction, so a single line shows that no losing thread
  // built a second object and threw it away.
  EXPECT_EQ(logs.count("Recallcore initialized at " + seen[0]->root() + " with prefix None"), 1u);
  int roots = 0;
  // Each thread offered its own directory, t0 to t7. Only the winner's may exist, as the others
  // return the built object without using their options.
  for (int i = 0; i < 8; ++i) roots += fs::exists(tmp_.path() / ("t" + std::to_string(i)));
  EXPECT_EQ(roots, 1);
}

TEST_F(CommonvaultTest, DataDirectoryFromTheModuleConfigurationElseDotData) {
  use_recording();
  // An empty text counts as no directory given, so the module configuration's data directory is
  // used.
  EXPECT_EQ(Commonvault::instance({.data_dir = ""}).root(), data_dir() + "/commonvault");
}

TEST_F(CommonvaultTest, WithoutModuleConfigurationTheRootIsUnderDotData) {
  use_recording();
  tools::clear_module_config();
  // The fallback "./data" is relative, so the working directory is moved into the temporary one to
  // keep the files there; the root loses its leading "./" in normal form.
  ChdirGuard cwd(tmp_.path());
  EXPECT_EQ(Commonvault::instance().root(), "data/commonvault");
  EXPECT_TRUE(fs::is_directory(tmp_.path() / "data" / "commonvault"));
}

TEST_F(CommonvaultTest, WritesCarryTheGlobalScopeAndNoOrganisation) {
  use_recording();
  Commonvault& global = Commonvault::instance();
  // Both keys conflict with a global item: the scope must be overwritten with "global" and the
  // user id removed.
  const Json caller = {{"scope", "local"}, {"user_id", "u1"}};
  const std::string id = global.add_document("office hours are nine to five", caller);
  EXPECT_EQ(id, global._item_id("office hours are nine to five", 0));
  // The repeat has no metadata and still gets the same id, because the id is made from the scope,
  // the level and the text, not from the caller's keys.
  EXPECT_EQ(global.add_document("office hours are nine to five"), id);
  std::vector<testing::RecordedCall> adds;
  // Adding returns before the provider has the document, so the recorder is polled until the first
  // write arrives.
  ASSERT_TRUE(eventually([&] {
    adds = recorder_->calls("add_documents");
    return !adds.empty();
  }));
  // The repeat may reach the provider in the same batch (where the wrapper writes one document per
  // id) or later; every write carries the same options.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Read again after the pause, so that a repeat written in a later batch also goes through the
  // loop below.
  adds = recorder_->calls("add_documents");
  const auto& first = adds[0];
  const Json& meta = first.docs[0].metadata;
  EXPECT_EQ(meta["scope"], "global");
  EXPECT_FALSE(meta.contains("user_id")) << "a global item names no user";
  EXPECT_TRUE(meta["created_at"].is_string());
  EXPECT_FALSE(meta.contains("org_id"));
  for (const auto& c : adds) {
    EXPECT_FALSE(c.options.contains("org_id"));
    EXPECT_EQ(c.options["allow_update"], false);
  }

  global.upsert_fact("office", "opens_at", "nine");
  ASSERT_TRUE(eventually([&] { return graph_->calls("upsert_fact").size() == 1; }));
  const Json fact_meta = graph_->calls("upsert_fact")[0].options["metadata"];
  // Exactly created_at and scope; a user or organisation key slipping into a fact would raise the
  // count.
  EXPECT_EQ(fact_meta.size(), 2u);
  EXPECT_EQ(fact_meta["scope"], "global");
}

TEST_F(CommonvaultTest, EverySearchKeepsTheGlobalScope) {
  use_recording();
  recorder_->scored = {{core::Document{"doc", Json::object(), "1"}, 2.0}};
  // Marks the recorded score 2.0 as a distance, where smaller is nearer, so scored_search has to
  // turn it into a score where higher is nearer.
  recorder_->distances = true;
  graph_->hits = {Json{{"subject", "s"}}};
  Commonvault& global = Commonvault::instance();
  // The order of the calls from here on fixes the indexes used below: searches 0 to 3 come from
  // search and semantic_search, and search 4 from summary.
  EXPECT_EQ(global.search("q"), (std::vector<std::string>{"doc"}));
  global.search("q", 3);
  global.semantic_search("inherited");
  global.semantic_search("filtered", {.filter = Json{{"topic", "hr"}}});
  EXPECT_EQ(global.summary(3), (Json{{"docs", {"doc"}}, {"facts", graph_->hits}}));
  global.fact_search("f");
  const auto hits = global.scored_search("scored");
  ASSERT_EQ(hits.size(), 1u);
  // The distance 2.0 becomes 1 / (1 + 2), a third.
  EXPECT_DOUBLE_EQ(hits[0].second, 1.0 / 3.0);

  // The global scope, and memory items only (never the fact mirrors sharing the store).
  const Json not_fact = {{"$not", {{"__kind__", "fact"}}}};
  const Json items = {{"$and", {kScopeFilter, not_fact}}};
  const auto searches = recorder_->calls("similarity_search");
  ASSERT_EQ(searches.size(), 5u);
  EXPECT_EQ(searches[0].options, (Json{{"k", 10}, {"filter", items}})) << "no organisation, user or role";
  EXPECT_EQ(searches[1].options, (Json{{"k", 3}, {"filter", items}}));
  EXPECT_EQ(searches[2].options, (Json{{"k", 10}, {"filter", items}}));
  // The caller's condition, the scope and the fact exclusion stand side by side in one $and list
  // rather than nested, with the caller's first.
  EXPECT_EQ(searches[3].options["filter"], (Json{{"$and", {{{"topic", "hr"}}, kScopeFilter, not_fact}}}));
  // A summary has no query of its own, so its documents are asked for with "*", and its k of 3
  // applies to documents and facts alike.
  EXPECT_EQ(searches[4].query, "*");
  EXPECT_EQ(searches[4].options, (Json{{"k", 3}, {"filter", items}}));
  const auto scored = recorder_->calls("similarity_search_with_score");
  ASSERT_EQ(scored.size(), 1u);
  EXPECT_EQ(scored[0].options, (Json{{"k", 10}, {"filter", items}}));
  const auto facts = graph_->calls("search");
  ASSERT_EQ(facts.size(), 2u);
  // The first fact search comes from summary(3) and the second from fact_search with its default
  // k; both send empty ids rather than leaving them out.
  EXPECT_EQ(facts[0].options, (Json{{"user_id", ""}, {"org_id", ""}, {"k", 3}}));
  EXPECT_EQ(facts[1].options, (Json{{"user_id", ""}, {"org_id", ""}, {"k", 10}}));
}

TEST_F(CommonvaultTest, OtherTiersItemsNeverShowOnFaiss) {
  use_faiss();
  Commonvault& global = Commonvault::instance();
  global.add_document("holiday calendar for everyone");
  // An item of another tier in the same store, without the global scope.
  auto wrapper = global.caching_provider();
  // Written straight through the shared wrapper, so it gets no scope. Its text matches the query
  // as well as the global one does, which leaves the scope filter as the only reason for it to
  // stay hidden.
  wrapper->add_documents({core::Document{"holiday calendar of one user", Json{{"user_id", "u1"}}, "private-1"}}, {});
  auto texts_of = [](const std::vector<ScoredDocument>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.first.page_content);
    return out;
  };
  auto check = [&] {
    EXPECT_THAT(global.search("holiday calendar"), UnorderedElementsAre("holiday calendar for everyone"));
    EXPECT_THAT(global.semantic_search("holiday calendar"), UnorderedElementsAre("holiday calendar for everyone"));
    EXPECT_EQ(global.summary(10)["docs"], Json::array({"holiday calendar for everyone"}));
  };
  // Run right after the writes, when the items may still be queued in the caching layer, and again
  // once they are stored, so the filter has to hold in both places.
  check();
  // Waits for both ids, as a private item that had not arrived yet would make the second round
  // pass without proving anything.
  ASSERT_TRUE(eventually([&] { return saved({"private-1", global._item_id("holiday calendar for everyone", 0)}).size() == 2; }));
  check();
  // Asked only now because scored_search goes to the provider itself and does not see queued
  // items.
  EXPECT_THAT(texts_of(global.scored_search("holiday calendar")), UnorderedElementsAre("holiday calendar for everyone"));
}

}  // namespace
}  // namespace corvantis::agents::memory
