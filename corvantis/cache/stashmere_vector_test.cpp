// Tests of the caching vector provider: construction and its settings, ids and scopes, the
// defaults of omitted options, providers sharing one store, concurrent use and the exit of a
// child process, over real FAISS indexes and the fake Milvus server.
// Every case runs with hash embeddings and no service keys; the wrapper registry is per process:
// ctest runs every test in a process of its own.
#include "corvantis/cache/stashmere.hpp"
#include "testing/stashmere_test_support.hpp"
#include "testing/stashmere_vector_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvantis/common/exit_hooks.hpp"
#include "corvantis/common/hashing.hpp"
#include "corvantis/vectorstores/providers/faiss_store.hpp"
#include "corvantis/vectorstores/providers/flatindexer.hpp"
#include "testing/log_capture.hpp"
#include "testing/recording_stores.hpp"
#include "testing/support.hpp"

namespace corvantis::cache {
namespace {

using namespace test_support;

// ======================================================================= construction

TEST_F(VectorCacheTest, OneWrapperOneThreadAndTheSettingsOfConstruction) {
  LogCapture logs;
  auto remote = faiss_provider();
  auto a = CachingVectorProvider::create(remote, {.cache_dir = root()});
  auto b = CachingVectorProvider::create(remote, {.cache_dir = root() + "-other"});
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->cache_dir(), (fs::path(root()) / "vs").string());
  EXPECT_TRUE(fs::is_directory(a->cache_dir()));
  EXPECT_FALSE(fs::exists(root() + "-other"));
  EXPECT_EQ(threads_named("VSFlush"), 1u);
  EXPECT_EQ(a->flusher().batch_size(), 64);
  EXPECT_EQ(a->query_cache().cap(), 256);
  EXPECT_EQ(a->query_cache().ttl(), 30);
  EXPECT_EQ(a->ann_backend(), "linear");
  EXPECT_TRUE(logs.contains("CachingVectorProvider init: cache_dir=" + a->cache_dir() +
                            ", remote_provider=FAISSVectorStoreProvider"));
  EXPECT_TRUE(logs.contains("CachingVectorProvider: using hash embeddings for local shadow index"));
  EXPECT_TRUE(logs.contains("CachingVectorProvider config: local_cap=1000, qcache_cap=256, qcache_ttl=30"));
  EXPECT_TRUE(logs.contains("VSFlush: initialized flusher with interval_s=0.05, batch_size=64"));
  EXPECT_EQ(logs.count("CachingVectorProvider: background flusher started for vector store"), 1u);
  // A second provider over the same index directory (spelt otherwise): the same wrapper.
  auto same = std::make_shared<FAISSVectorStoreProvider>(
      utils::AgentConfig{.vector_store = {.index_path = (tmp_.path() / "." / "faiss_index").string() + "/"}},
      std::make_shared<detail::HashEmbeddings>());
  EXPECT_EQ(CachingVectorProvider::create(same, {.cache_dir = root()}), a);
  EXPECT_EQ(threads_named("VSFlush"), 1u);
  // A provider over another index: its own wrapper and thread, the same shared embedding.
  const std::string other_dir = (tmp_.path() / "other_index").string();
  FaissStore(std::make_shared<detail::HashEmbeddings>()).save_local(other_dir);
  auto other = std::make_shared<FAISSVectorStoreProvider>(utils::AgentConfig{.vector_store = {.index_path = other_dir}},
                                                          std::make_shared<detail::HashEmbeddings>());
  auto c = CachingVectorProvider::create(other, {.cache_dir = root()});
  EXPECT_NE(a, c);
  EXPECT_EQ(threads_named("VSFlush"), 2u);
  ASSERT_NE(a->embedding(), nullptr);
  EXPECT_EQ(a->embedding(), c->embedding());
  EXPECT_EQ(a->embedding(), CachingVectorProvider::shared_embedding());
  EXPECT_NE(dynamic_cast<detail::HashEmbeddings*>(a->embedding().get()), nullptr);
  // The choice is made once: a key set afterwards does not give the next wrapper the service's
  // embedding, though a first choice would now try it.
  {
    EnvGuard no_disable("CV_DISABLE_OPENAI_EMBEDDINGS", std::nullopt);
    EnvGuard key("OPENAI_API_KEY", "sk-set-after-the-choice");
    ASSERT_FALSE(detail::use_hash_embeddings());
    const std::string third_dir = (tmp_.path() / "third_index").string();
    FaissStore(std::make_shared<detail::HashEmbeddings>()).save_local(third_dir);
    auto third = std::make_shared<FAISSVectorStoreProvider>(
        utils::AgentConfig{.vector_store = {.index_path = third_dir}}, std::make_shared<detail::HashEmbeddings>());
    auto d = CachingVectorProvider::create(third, {.cache_dir = root()});
    EXPECT_NE(d, a);
    EXPECT_EQ(d->embedding(), a->embedding());
    EXPECT_NE(dynamic_cast<detail::HashEmbeddings*>(d->embedding().get()), nullptr);
  }
  EXPECT_EQ(logs.count("CachingVectorProvider: using hash embeddings for local shadow index"), 1u);
  EXPECT_FALSE(logs.contains("OpenAIEmbeddings loaded"));
}

TEST_F(VectorCacheTest, BadSettingsFailTheConstructionWhichIsRepeatedLater) {
  auto remote = faiss_provider();
  for (auto [name, value] : std::vector<std::pair<const char*, const char*>>{
           {"CV_CACHE_Q_TTL", "1.5"}, {"CV_CACHE_Q_CAP", "x"}, {"CV_CACHE_VS_LOCAL_CAP", ""}, {"CV_CACHE_FLUSH_S", "0"}}) {
    EnvGuard bad(name, value);
    EXPECT_THROW(CachingVectorProvider::create(remote, {.cache_dir = root()}), utils::ValueError) << name;
  }
  EXPECT_EQ(threads_named("VSFlush"), 0u);
  EnvGuard max_chars("CV_CACHE_VS_LOCAL_MAX_CHARS", "lots");
  EnvGuard index("CV_CACHE_VS_LOCAL_INDEX", "  FAISS ");
  EnvGuard batch("CV_CACHE_BATCH", "10");
  LogCapture logs;
  auto w = CachingVectorProvider::create(remote, {.cache_dir = root()});
  EXPECT_TRUE(w->initialized());
  // A length limit that does not parse counts as 0, no limit: a long document is staged.
  EXPECT_EQ(w->local_max_chars(), 0);
  const auto long_id = w->add_documents({doc(std::string(5000, 'x'))}, {.extra = Json{{"local_only", true}}});
  EXPECT_EQ(w->local_ids(), long_id);
  EXPECT_FALSE(logs.contains("_stage_local: skipped large doc"));
  EXPECT_EQ(w->ann_backend(), "faiss");
  EXPECT_EQ(w->flusher().batch_size(), 10);
  EXPECT_EQ(threads_named("VSFlush"), 1u);
}

// ======================================================================= ids, scopes, filters

TEST(VectorCacheRules, DocumentIdsAndScopeTriples) {
  EXPECT_EQ(CachingVectorProvider::det_id("abc", nullptr), core::sha256_hex("abc"));
  EXPECT_EQ(CachingVectorProvider::det_id("abc", Json::object()), core::sha256_hex("abc"));
  Json m = Json::object();
  m["b"] = 1;
  m["a"] = "x";
  EXPECT_EQ(CachingVectorProvider::det_id("abc", m), core::sha256_hex("abc{\"a\": \"x\", \"b\": 1}"));
  EXPECT_EQ(CachingVectorProvider::det_id("t", Json{{"k", "\u00e9"}}), core::sha256_hex("t{\"k\": \"\\u00e9\"}"));
  EXPECT_THAT(CachingVectorProvider::scope_key(Json{{"org_id", "acme"}, {"user_id", 42}}), ElementsAre("acme", "42", ""));
  EXPECT_THAT(CachingVectorProvider::scope_key(Json{{"user_id", nullptr}}), ElementsAre("", "None", ""));
  EXPECT_THAT(CachingVectorProvider::scope_from_options({.org_id = "o", .caller_role_level = 10}),
              ElementsAre("o", "", "10"));
}

TEST(VectorCacheRules, InScopeTable) {
  struct Case {
    Json meta;
    std::vector<std::string> scope;
    bool in;
  };
  const std::vector<Case> cases = {
      {Json::object(), {"", "", ""}, true},
      {Json{{"org_id", "o1"}}, {"o1", "", ""}, true},
      {Json::object(), {"o1", "", ""}, false},
      {Json{{"org_id", 7}}, {"7", "", ""}, true},
      {Json{{"user_id", "u1"}, {"role_level", 5}}, {"", "u1", "5"}, true},
      {Json{{"user_id", "u1"}, {"role_level", "5"}}, {"", "u1", "5"}, true},
      {Json{{"user_id", "u1"}}, {"", "u1", "5"}, true},
      {Json{{"user_id", "u1"}, {"role_level", 6}}, {"", "u1", "5"}, false},
      {Json{{"user_id", "u1"}, {"role_level", "high"}}, {"", "u1", "5"}, false},
      {Json{{"user_id", "u1"}, {"role_level", nullptr}}, {"", "u1", "5"}, false},
      {Json{{"role_level", -1}}, {"", "", "0"}, true},
      {Json{{"role_level", 1}}, {"", "", "0"}, false},
      {Json::object(), {"", "", "5.0"}, false},
      {Json::object(), {"", "", "None"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(CachingVectorProvider::in_scope(c.meta, c.scope), c.in) << c.meta.dump();
  EXPECT_THROW(CachingVectorProvider::in_scope(Json::object(), {"a", "b"}), utils::ValueError);
}

// Calls that omit them get the wrapper's own defaults: k 5 for a search (also asked of the
// wrapped provider) and updates allowed for an addition; given values are kept.
TEST_F(VectorCacheTest, OmittedOptionsTakeTheWrappersDefaults) {
  LogCapture logs;
  auto remote = std::make_shared<testing::RecordingProvider>();
  auto cache = CachingVectorProvider::create(remote, {.cache_dir = root()});
  cache->similarity_search("q", {});
  cache->similarity_search("q", {.k = 3});
  const auto searches = remote->calls("similarity_search");
  ASSERT_EQ(searches.size(), 2u);
  EXPECT_EQ(searches[0].options["k"], 5);
  EXPECT_EQ(searches[1].options["k"], 3);
  cache->add_documents({doc("omitted")}, {});
  EXPECT_TRUE(logs.contains("add_documents: count=1, ids_provided=False, allow_update=True, extra_keys=[]"));
  ASSERT_TRUE(eventually([&] { return remote->calls("add_documents").size() == 1; }));
  cache->add_documents({doc("given")}, {.allow_update = false});
  ASSERT_TRUE(eventually([&] { return remote->calls("add_documents").size() == 2; }));
  const auto adds = remote->calls("add_documents");
  EXPECT_EQ(adds[0].options["allow_update"], true);
  EXPECT_EQ(adds[1].options["allow_update"], false);
}

// Providers over one store in one process share one wrapper: additions through one and deletes
// through the other keep their order, and a delete voids what the other queued.
TEST_F(VectorCacheTest, TwoProvidersOverOneIndexShareOneQueueAndShadowCopy) {
  HoldFlush hold;
  auto remote_a = faiss_provider();
  auto remote_b = std::make_shared<FAISSVectorStoreProvider>(
      utils::AgentConfig{.vector_store = {.index_path = index_dir()}}, std::make_shared<detail::HashEmbeddings>());
  auto a = CachingVectorProvider::create(remote_a, {.cache_dir = root()});
  auto b = CachingVectorProvider::create(remote_b, {.cache_dir = root()});
  ASSERT_EQ(a, b);
  warm_up(*a, *remote_a);
  for (int i = 0; i < 10; ++i) {
    const std::string id = "k" + std::to_string(i);
    a->add_documents({doc("v1 " + id)}, {.ids = std::vector<std::string>{id}});
    b->add_documents({doc("v2 " + id)}, {.ids = std::vector<std::string>{id}});
  }
  b->add_documents({doc("queued through b")}, {.ids = std::vector<std::string>{"doomed"}});
  a->delete_({.ids = {"doomed"}});
  EXPECT_FALSE(holds(a->similarity_search("queued through b", {.k = 5}), "doomed"));
  core::run_exit_hooks();
  for (int i = 0; i < 10; ++i) {
    const std::string id = "k" + std::to_string(i);
    auto saved = FaissStore::load_local(index_dir(), std::make_shared<detail::HashEmbeddings>())->get_by_ids({id});
    ASSERT_EQ(saved.size(), 1u) << id;
    EXPECT_EQ(saved[0].page_content, "v2 " + id);
  }
  EXPECT_TRUE(saved_ids({"doomed"}).empty());
}

// ======================================================================= concurrency

TEST_F(VectorCacheTest, EightThreadsAddSearchAndDeleteWhileTheFlushWrites) {
  EnvGuard interval("CV_CACHE_FLUSH_S", "0.01");
  EnvGuard batch("CV_CACHE_BATCH", "8");
  auto remote = faiss_provider();
  auto cache = CachingVectorProvider::create(remote, {.cache_dir = root()});
  constexpr int kThreads = 8, kPer = 24;
  std::vector<std::thread> threads;
  std::vector<std::vector<std::string>> kept(kThreads), deleted(kThreads);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      const std::string user = "u" + std::to_string(t);
      for (int i = 0; i < kPer; ++i) {
        const std::string id = user + "-" + std::to_string(i);
        cache->add_documents({doc("note " + id, {{"user_id", user}})}, {.ids = std::vector<std::string>{id}});
        auto hits = cache->similarity_search("note " + id, {.k = 3, .user_id = user});
        EXPECT_FALSE(hits.empty());
        if (i % 3 == 2) {
          cache->delete_({.ids = {id}});
          deleted[static_cast<size_t>(t)].push_back(id);
        } else {
          kept[static_cast<size_t>(t)].push_back(id);
        }
      }
    });
  for (auto& th : threads) th.join();
  core::run_exit_hooks();
  auto store = remote->get_store({});
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(store->get_by_ids(kept[static_cast<size_t>(t)]).size(), kept[static_cast<size_t>(t)].size());
    EXPECT_TRUE(store->get_by_ids(deleted[static_cast<size_t>(t)]).empty());
  }
  EXPECT_EQ(std::static_pointer_cast<FaissStore>(store)->size(), static_cast<size_t>(kThreads * kPer * 2 / 3));
  EXPECT_EQ(saved_ids({kept[0][0]}), std::vector<std::string>{kept[0][0]});
}

// ======================================================================= exit

TEST_F(VectorCacheTest, AChildThatReturnsFromMainLeavesEveryDocumentInTheSavedIndex) {
  constexpr int kDocs = 40;
  faiss_provider();  // writes the empty index the child loads
  auto r = testing::run_process({testing::program_path("stashmere_vector_child").string(), "faiss", index_dir(),
                                 root(), std::to_string(kDocs)},
                                {"CV_CACHE_FLUSH_S=3600", "CV_CACHE_BATCH=100000", "CV_DISABLE_OPENAI_EMBEDDINGS=1"},
                                "", "", {"OPENAI_API_KEY", "CV_OPENAI_API_KEY"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> ids;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line.rfind("log: ", 0) != 0) ids.push_back(line);
  ASSERT_EQ(ids.size(), static_cast<size_t>(kDocs));
  // Saved where the provider loaded from, with no module configuration in the child.
  EXPECT_EQ(saved_ids(ids), ids);
  EXPECT_THAT(r.out, ::testing::Not(::testing::HasSubstr("exit wait over")));
}

// A child whose remote answers too slowly returns from main: the exit hooks (run from atexit)
// wait for the final flush until the exit wait is over, give up, log what is still pending
// through the module logger and let the process end.
TEST_F(MilvusCacheTest, WithTheRemoteTooSlowAChildGivesUpAtTheExitWaitAfterReturningFromMain) {
  server_.set_delay(std::chrono::milliseconds(1500));
  auto r = testing::run_process({testing::program_path("stashmere_vector_child").string(), "milvus", server_.uri(),
                                 root(), "5"},
                                {"CV_CACHE_FLUSH_S=0.05", "CV_CACHE_EXIT_WAIT_S=1", "CV_DISABLE_OPENAI_EMBEDDINGS=1",
                                 "CV_LOG_LEVEL=error"},
                                "", "", {"OPENAI_API_KEY", "CV_OPENAI_API_KEY"});
  const auto ended = std::chrono::steady_clock::now().time_since_epoch();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto at = r.out.find("returning_at=");
  ASSERT_NE(at, std::string::npos) << r.out;
  const double exit_took =
      std::chrono::duration<double>(ended - std::chrono::nanoseconds(std::stoll(r.out.substr(at + 13)))).count();
  // The exit wait, a moment for the flush to stop, and the process's own teardown.
  EXPECT_GE(exit_took, 1.0);
  EXPECT_LT(exit_took, 2.0);
  EXPECT_THAT(r.out, ::testing::HasSubstr("log: VSFlush: stop requested"));
  EXPECT_THAT(r.out, ::testing::HasSubstr("log: VSFlush: exit wait over; 5 pending items not flushed"));
}

// With the remote refusing every write, the final flush drops what it cannot write, with the count,
// within the exit wait.
TEST_F(MilvusCacheTest, WithTheRemoteDownAChildCountsWhatItDroppedAfterReturningFromMain) {
  server_.inject_failure({.path = "/v2/vectordb/entities/upsert", .message = "down", .times = 100000});
  auto r = testing::run_process({testing::program_path("stashmere_vector_child").string(), "milvus", server_.uri(),
                                 root(), "5"},
                                {"CV_CACHE_FLUSH_S=1", "CV_CACHE_EXIT_WAIT_S=3", "CV_DISABLE_OPENAI_EMBEDDINGS=1",
                                 "CV_LOG_LEVEL=error"},
                                "", "", {"OPENAI_API_KEY", "CV_OPENAI_API_KEY"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::HasSubstr("log: _flush_docs: dropping 5 documents not written before stop"));
  EXPECT_THAT(r.out, ::testing::Not(::testing::HasSubstr("exit wait over")));
}

}  // namespace
}  // namespace corvantis::cache
