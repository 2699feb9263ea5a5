// Tests of the caching vector provider over the fake Milvus server: organisations' collections,
// outages of search and addition, refusals for good, and providers sharing one server.
// Every case runs with hash embeddings and no service keys; the wrapper registry is per process:
// ctest runs every test in a process of its own.
#include "corvantis/cache/stashmere.hpp"
#include "testing/stashmere_test_support.hpp"
#include "testing/stashmere_vector_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "corvantis/common/exit_hooks.hpp"
#include "corvantis/vectorstores/providers/vellumark.hpp"
#include "testing/fake_milvus.hpp"
#include "testing/log_capture.hpp"
#include "testing/recording_stores.hpp"
#include "testing/support.hpp"

namespace corvantis::cache {
namespace {

using namespace test_support;

// ======================================================================= Milvus provider

// The wrapper's connectivity check opens the shared collection of no organisation, the one its
// writes without an organisation reach, and no collection of an organisation named "global".
TEST_F(MilvusCacheTest, TheConnectivityCheckOpensTheSharedCollection) {
  auto remote = milvus();
  auto cache = CachingVectorProvider::create(remote, {.cache_dir = root()});
  EXPECT_EQ(server_.collections_named(), std::vector<std::string>{"acme_global_hash"});
  EXPECT_EQ(remote->collection_names(), (std::map<std::string, std::string>{{"", "acme_global_hash"}}));
}

TEST_F(MilvusCacheTest, AMixedOrganisationBatchReachesEachCollection) {
  EnvGuard interval("CV_CACHE_FLUSH_S", "3600");
  EnvGuard batch("CV_CACHE_BATCH", "100000");
  LogCapture logs;
  auto remote = milvus();
  auto cache = CachingVectorProvider::create(remote, {.cache_dir = root()});
  cache->add_documents({doc("warm")}, {.org_id = "alpha"});
  ASSERT_TRUE(eventually([&] { return logs.contains("_flush_docs: flushed 1 docs to remote provider"); }));
  cache->add_documents({doc("a1"), doc("a2")}, {.org_id = "alpha"});
  cache->add_documents({doc("b1")}, {.org_id = "beta"});
  cache->add_documents({doc("a3")}, {.org_id = "alpha"});
  core::run_exit_hooks();
  const auto names = remote->collection_names();
  ASSERT_TRUE(names.count("alpha") && names.count("beta"));
  EXPECT_EQ(server_.entity_count(names.at("alpha")), 4u);
  EXPECT_EQ(server_.entity_count(names.at("beta")), 1u);
  EXPECT_FALSE(logs.contains("dropping conflicting kwarg"));
  EXPECT_TRUE(logs.contains("_flush_docs: forwarding kwargs to remote: {'org_id': 'beta'}"));
}

constexpr const char* kDegraded = "similarity_search: remote provider failed; continuing with local hits";

// The warnings of degraded searches: the exact text, then the traceback line of the store's error.
std::vector<std::string> degraded_warnings(const LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& m : logs.messages("", kWarn))
    if (m.rfind(kDegraded, 0) == 0) out.push_back(m);
  return out;
}

// A store answering errors degrades a search to the staged documents, with one warning carrying
// the error, and that answer is cached like any other: the same search is answered from the
// cache, a new one asks the store again.
TEST_F(MilvusCacheTest, AFailingRemoteSearchGivesTheLocalHitsCachedLikeAnyOther) {
  LogCapture logs;
  auto remote = milvus();
  auto cache = CachingVectorProvider::create(remote, {.cache_dir = root()});
  cache->add_documents({doc("remote pear", {{"user_id", "u"}})}, {});
  ASSERT_TRUE(eventually([&] { return logs.contains("_flush_docs: flushed 1 docs to remote provider"); }));
  const auto local = cache->add_documents({doc("local apple", {{"user_id", "u"}})}, {.extra = Json{{"local_only", true}}});
  server_.inject_failure({.path = "/v2/vectordb/entities/search", .message = "search down", .times = 1});
  const size_t before = requests_to("/v2/vectordb/entities/search");
  auto hits = cache->similarity_search("local apple", {.k = 1, .user_id = "u"});
  EXPECT_EQ(ids_of(hits), local);
  EXPECT_EQ(requests_to("/v2/vectordb/entities/search"), before + 1);
  const auto warnings = degraded_warnings(logs);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], ::testing::StartsWith(std::string(kDegraded) + "\nVectorStoreError: "));
  EXPECT_THAT(warnings[0], ::testing::HasSubstr("search down"));
  EXPECT_EQ(cache->query_cache().size(), 1u);  // cached like any other
  EXPECT_EQ(ids_of(cache->similarity_search("local apple", {.k = 1, .user_id = "u"})), local);
  EXPECT_EQ(requests_to("/v2/vectordb/entities/search"), before + 1);  // a cache hit
  // Another search asks the store, which answers again: both staged documents (the pear's remote
  // copy is the same document as its staged one).
  hits = cache->similarity_search("local apple", {.k = 3, .user_id = "u"});
  EXPECT_EQ(hits.size(), 2u);
  EXPECT_EQ(requests_to("/v2/vectordb/entities/search"), before + 2);
  EXPECT_EQ(degraded_warnings(logs).size(), 1u);
}

// The store stopped mid-run: a search answers with the documents this process added (before the
// outage and during it), with the warning; once the store is back, the items another process
// wrote are found again.
TEST_F(MilvusCacheTest, DuringAnOutageThisProcesssDocumentsAreFoundAndAfterItEveryonesAgain) {
  // Another process writes two documents of the organisation (its exit flush writes them).
  auto child = testing::run_process({testing::program_path("stashmere_vector_child").string(), "milvus",
                                     server_.uri(), (std::filesystem::path(root()) / "child").string(), "2"},
                                    {"CV_CACHE_FLUSH_S=3600", "CV_DISABLE_OPENAI_EMBEDDINGS=1", "CV_LOG_LEVEL=error"},
                                    "", "", {"OPENAI_API_KEY", "CV_OPENAI_API_KEY"});
  ASSERT_EQ(child.exit_code, 0) << child.err;
  std::istringstream lines(child.out);
  std::vector<std::string> others(2);
  ASSERT_TRUE(std::getline(lines, others[0]) && std::getline(lines, others[1])) << child.out;

  LogCapture logs;
  auto cache = CachingVectorProvider::create(milvus(), {.cache_dir = root()});
  const vectorstores::SearchOptions acme{.k = 10, .org_id = "acme"};
  const std::string mine = cache->add_documents({doc("document number mine")}, {.org_id = "acme"})[0];
  ASSERT_TRUE(eventually([&] { return logs.contains("_flush_docs: flushed 1 docs to remote provider"); }));
  EXPECT_THAT(ids_of(cache->similarity_search("document number", acme)),
              ::testing::UnorderedElementsAre(mine, others[0], others[1]));
  EXPECT_TRUE(degraded_warnings(logs).empty());

  const int port = server_.port();
  server_.stop();
  // Staged at once; its write waits for the store. The addition drops the cached search of its scope.
  const std::string during = cache->add_documents({doc("document number during")}, {.org_id = "acme"})[0];
  const auto degraded = ids_of(cache->similarity_search("document number", acme));
  EXPECT_THAT(degraded, ::testing::UnorderedElementsAre(mine, during));
  const auto warnings = degraded_warnings(logs);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], ::testing::StartsWith(std::string(kDegraded) + "\nVectorStoreError: Milvus similarity_search failed: "));
  // Cached like any other: the same search is answered without asking the store.
  EXPECT_EQ(ids_of(cache->similarity_search("document number", acme)), degraded);
  EXPECT_EQ(degraded_warnings(logs).size(), 1u);

  server_.start(port);
  // The cached answer stands until it expires or an addition in its scope drops it; a new search
  // finds the other process's items again.
  EXPECT_EQ(ids_of(cache->similarity_search("document number", acme)), degraded);
  EXPECT_THAT(ids_of(cache->similarity_search("document number", {.k = 9, .org_id = "acme"})),
              ::testing::UnorderedElementsAre(mine, during, others[0], others[1]));
  EXPECT_EQ(degraded_warnings(logs).size(), 1u);
}

// A cancellation is no failure of the store: it reaches the caller and nothing is cached.
TEST_F(VectorCacheTest, ACancelledRemoteSearchPassesThrough) {
  class CancellingProvider : public testing::RecordingProvider {
   public:
    std::vector<Document> similarity_search(const std::string& query, const vectorstores::SearchOptions& options) override {
      RecordingProvider::similarity_search(query, options);
      throw utils::RequestCancelled("u1", "t1");
    }
  };
  LogCapture logs;
  auto cache = CachingVectorProvider::create(std::make_shared<CancellingProvider>(), {.cache_dir = root()});
  cache->add_documents({doc("staged note")}, {.extra = Json{{"local_only", true}}});
  EXPECT_THROW(cache->similarity_search("staged note", {.k = 3}), utils::RequestCancelled);
  EXPECT_EQ(cache->query_cache().size(), 0u);
  EXPECT_TRUE(degraded_warnings(logs).empty());
}

// Passing failures of the store (error answers, an outage of many attempts) never drop a queued
// document: it is written once the store answers again, and nothing is reported dropped.
TEST_F(MilvusCacheTest, AFailingRemoteAddIsRetriedUntilTheStoreTakesIt) {
  EnvGuard interval("CV_CACHE_FLUSH_S", "0.01");
  LogCapture logs;
  auto remote = milvus();
  auto cache = CachingVectorProvider::create(remote, {.cache_dir = root()});
  // More failures in a row than the flush used to allow, then a busy service.
  server_.inject_failure({.path = "/v2/vectordb/entities/upsert", .message = "insert down", .times = 5});
  server_.inject_failure({.path = "/v2/vectordb/entities/upsert", .http_status = 503, .message = "busy", .times = 2});
  cache->add_documents({doc("survives"), doc("also survives")}, {.org_id = "acme"});
  ASSERT_TRUE(eventually(
      [&] {
        const auto names = remote->collection_names();
        return names.count("acme") && server_.entity_count(names.at("acme")) == 2;
      },
      60.0));
  EXPECT_TRUE(logs.contains("documents not written; retrying after the back-off", kErr));
  EXPECT_FALSE(logs.contains("dropping"));
  EXPECT_FALSE(logs.contains("dropped"));
}

// A document the store refuses for good (the service's answer to its content) is dropped with an
// error naming it; the others of its batch are written.
TEST_F(MilvusCacheTest, OnlyADocumentTheStoreRefusesForGoodIsDroppedAndNamed) {
  struct Case {
    const char* name;
    FakeMilvusServer::Failure refusal;
  };
  const std::vector<Case> cases = {
      {"invalid parameter", {.path = "/v2/vectordb/entities/upsert", .code = 1100,
                             .message = "the length of varchar field text exceeds max length", .times = 2}},
      {"HTTP 400", {.path = "/v2/vectordb/entities/upsert", .http_status = 400, .message = "bad row", .times = 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HoldFlush hold;
    LogCapture logs;
    // A server of its own: another store, so another wrapper with its own flush thread.
    FakeMilvusServer server;
    server.start();
    auto remote = milvus(server.uri());
    auto cache = CachingVectorProvider::create(remote, {.cache_dir = root()});
    warm_up(*cache, *remote);
    const std::string org = "acme";
    // The batch's write and then the first document's own are refused.
    server.inject_failure(c.refusal);
    const auto ids = cache->add_documents({doc("refused"), doc("taken")}, {.org_id = org});
    core::run_exit_hooks();
    EXPECT_TRUE(logs.contains("_flush_docs: dropping document '" + ids[0] + "': the store refuses it", kErr));
    EXPECT_TRUE(logs.contains("_flush_docs: dropped 1 documents the store refuses: ['" + ids[0] + "']", kErr));
    const std::string collection = remote->collection_names().at(org);
    EXPECT_FALSE(server.entity(collection, ids[0]).has_value());
    EXPECT_TRUE(server.entity(collection, ids[1]).has_value());
    EXPECT_FALSE(holds(cache->similarity_search("refused", {.k = 5, .org_id = org}), ids[0]));
  }
}

// The same on Milvus: the organisation option chooses the collection, and the document carries
// the organisation there too.
TEST_F(MilvusCacheTest, AnOrganisationGivenOnlyAsTheOptionPlacesTheDocumentForSearches) {
  HoldFlush hold;
  auto remote = milvus();
  auto cache = CachingVectorProvider::create(remote, {.cache_dir = root()});
  warm_up(*cache, *remote);
  const vectorstores::SearchOptions acme{.k = 3, .org_id = "acme", .user_id = "u1"};
  EXPECT_TRUE(cache->similarity_search("roadmap", acme).empty());
  const auto ids = cache->add_documents({doc("roadmap for spring", {{"user_id", "u1"}})}, {.org_id = "acme"});
  EXPECT_TRUE(holds(cache->similarity_search("roadmap", acme), ids[0]));
  EXPECT_FALSE(holds(cache->similarity_search("roadmap", {.k = 3, .org_id = "beta", .user_id = "u1"}), ids[0]));
  core::run_exit_hooks();
  const auto stored = server_.entity(remote->build_collection_name("acme"), ids[0]);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ((*stored)["metadata"].value("org_id", ""), "acme");
  EXPECT_TRUE(holds(cache->similarity_search("roadmap", acme), ids[0]));
}

// Two Milvus providers on one server and one naming share one wrapper: a newer version through
// the second is the one stored, and a delete through the first voids what the second queued.
TEST_F(MilvusCacheTest, TwoProvidersOnOneServerShareOneQueue) {
  HoldFlush hold;
  auto remote_a = milvus();
  auto remote_b = milvus();
  auto a = CachingVectorProvider::create(remote_a, {.cache_dir = root()});
  auto b = CachingVectorProvider::create(remote_b, {.cache_dir = root()});
  ASSERT_EQ(a, b);
  warm_up(*a, *remote_a);
  for (int i = 0; i < 10; ++i) {
    const std::string id = "k" + std::to_string(i);
    a->add_documents({doc("v1 " + id)}, {.ids = std::vector<std::string>{id}, .org_id = "acme"});
    b->add_documents({doc("v2 " + id)}, {.ids = std::vector<std::string>{id}, .org_id = "acme"});
  }
  b->add_documents({doc("queued through b")}, {.ids = std::vector<std::string>{"doomed"}, .org_id = "acme"});
  a->delete_({.ids = {"doomed"}, .org_id = "acme"});
  core::run_exit_hooks();
  const std::string collection = remote_a->build_collection_name("acme");
  for (int i = 0; i < 10; ++i) {
    const std::string id = "k" + std::to_string(i);
    auto e = server_.entity(collection, id);
    ASSERT_TRUE(e.has_value()) << id;
    EXPECT_EQ(e->value("text", ""), "v2 " + id);
  }
  EXPECT_FALSE(server_.entity(collection, "doomed").has_value());
  // Another server is another store.
  FakeMilvusServer other;
  other.start();
  utils::AgentConfig c;
  c.vector_store.milvus.uri = other.uri();
  c.vector_store.milvus.fallback_dim = 16;
  c.api_keys_from_env = false;
  EXPECT_NE(CachingVectorProvider::create(std::make_shared<MilvusVectorStoreProvider>(c), {.cache_dir = root()}), a);
}

// A child whose final flush meets a store failing a few times more keeps trying within its exit
// wait and writes everything (nothing is dropped at the first failure of the last flush).
TEST_F(MilvusCacheTest, AFlappingStoreAtExitStillGetsEveryDocumentWithinTheExitWait) {
  server_.inject_failure({.path = "/v2/vectordb/entities/upsert", .message = "flap", .times = 4});
  auto r = testing::run_process({testing::program_path("stashmere_vector_child").string(), "milvus", server_.uri(),
                                 root(), "6"},
                                {"CV_CACHE_FLUSH_S=3600", "CV_CACHE_BATCH=100000", "CV_CACHE_EXIT_WAIT_S=20",
                                 "CV_DISABLE_OPENAI_EMBEDDINGS=1", "CV_LOG_LEVEL=error"},
                                "", "", {"OPENAI_API_KEY", "CV_OPENAI_API_KEY"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::Not(::testing::HasSubstr("dropping")));
  EXPECT_THAT(r.out, ::testing::Not(::testing::HasSubstr("exit wait over")));
  const auto names = server_.collection_names();
  size_t total = 0;
  for (const auto& n : names) total += server_.entity_count(n);
  EXPECT_EQ(total, 6u);
}

}  // namespace
}  // namespace corvantis::cache
