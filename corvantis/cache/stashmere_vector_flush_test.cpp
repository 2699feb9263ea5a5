// Tests of the caching vector provider's flush: where the index is saved, duplicates and updates
// in a batch, partial failures and retries, and the cached searches a flush drops.
// Every case runs with hash embeddings and no service keys; the wrapper registry is per process:
// ctest runs every test in a process of its own.
#include "corvantis/cache/stashmere.hpp"
#include "testing/stashmere_test_support.hpp"
#include "testing/stashmere_vector_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "corvantis/utils/memory_tools.hpp"
#include "corvantis/common/exit_hooks.hpp"
#include "corvantis/vectorstores/providers/faiss_store.hpp"
#include "corvantis/vectorstores/providers/flatindexer.hpp"
#include "testing/log_capture.hpp"
#include "testing/support.hpp"

namespace corvantis::cache {
namespace {

using namespace test_support;

TEST_F(VectorCacheTest, ReadYourWritesBeforeTheFlushThenTheSavedIndexHoldsTheDocuments) {
  HoldFlush hold;
  LogCapture logs;
  auto remote = faiss_provider();
  auto cache = CachingVectorProvider::create(remote, {.cache_dir = root()});
  warm_up(*cache, *remote);
  // A search before the add is cached empty for this scope ...
  EXPECT_TRUE(cache->similarity_search("apples", {.k = 5, .org_id = "o1", .user_id = "u1"}).empty());
  const auto ids = cache->add_documents({doc("apples are red", {{"org_id", "o1"}, {"user_id", "u1"}}),
                                         doc("pears are green", {{"org_id", "o1"}, {"user_id", "u1"}})},
                                        {});
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], CachingVectorProvider::det_id("apples are red", Json{{"org_id", "o1"}, {"user_id", "u1"}}));
  EXPECT_TRUE(remote->get_store({})->get_by_ids(ids).empty());  // not written yet
  // ... and the add dropped it: the new documents are found at once, locally.
  auto hits = cache->similarity_search("apples", {.k = 5, .org_id = "o1", .user_id = "u1"});
  const auto hit_ids = ids_of(hits);
  EXPECT_EQ(std::set<std::string>(hit_ids.begin(), hit_ids.end()), std::set<std::string>(ids.begin(), ids.end()));
  // The local copies, each under its own id.
  const std::map<std::string, std::string> text_of = {{ids[0], "apples are red"}, {ids[1], "pears are green"}};
  for (const auto& h : hits) EXPECT_EQ(h.page_content, text_of.at(h.metadata.value("__doc_id__", std::string())));
  // Another tenant does not see them.
  EXPECT_TRUE(cache->similarity_search("apples", {.k = 5, .org_id = "o2", .user_id = "u1"}).empty());
  EXPECT_TRUE(logs.contains("add_documents: count=2, ids_provided=False, allow_update=True, extra_keys=[]"));
  EXPECT_TRUE(logs.contains("add_documents: staged=2 docs; returning ids"));
  // The final flush at exit writes them and saves the index where the configuration names it.
  core::run_exit_hooks();
  EXPECT_EQ(remote->get_store({})->get_by_ids(ids).size(), 2u);
  EXPECT_EQ(saved_ids(ids), ids);
  EXPECT_TRUE(logs.contains("_flush_docs: persisted FAISS index to " + index_dir()));
}

TEST_F(VectorCacheTest, WithoutAModuleConfigurationTheIndexIsSavedWhereTheProviderLoadedIt) {
  // No module configuration at all: the provider's own configuration names only the data
  // directory it loaded its index from (data_dir/faiss_index).
  LogCapture logs;
  auto emb = std::make_shared<detail::HashEmbeddings>();
  FaissStore(emb).save_local(index_dir());
  ASSERT_FALSE(agents::tools::get_module_config());
  auto remote = std::make_shared<FAISSVectorStoreProvider>(utils::AgentConfig{.data_dir = tmp_.str()}, emb);
  auto cache = CachingVectorProvider::create(remote, {.cache_dir = root()});
  const auto ids = cache->add_documents({doc("kept across restarts")}, {});
  ASSERT_TRUE(eventually([&] { return saved_ids(ids).size() == 1; }));
  EXPECT_TRUE(eventually([&] { return logs.contains("_flush_docs: persisted FAISS index to " + index_dir()); }));
  // A provider loaded again from the directory finds the document.
  auto again = std::make_shared<FAISSVectorStoreProvider>(utils::AgentConfig{.data_dir = tmp_.str()}, emb);
  EXPECT_EQ(ids_of(again->get_store({})->get_by_ids(ids)), ids);
}

// A module configuration naming another index path does not move the save away from where the
// wrapped provider loaded its index.
TEST_F(VectorCacheTest, TheProvidersOwnIndexPathWinsOverTheModuleConfiguration) {
  auto emb = std::make_shared<detail::HashEmbeddings>();
  FaissStore(emb).save_local(index_dir());
  const std::string elsewhere = (tmp_.path() / "elsewhere").string();
  utils::AgentConfig module;
  module.vector_store.index_path = elsewhere;
  agents::tools::set_module_config(module);
  auto remote = std::make_shared<FAISSVectorStoreProvider>(utils::AgentConfig{.vector_store = {.index_path = index_dir()}},
                                                           emb);
  auto cache = CachingVectorProvider::create(remote, {.cache_dir = root()});
  const auto ids = cache->add_documents({doc("saved with the provider")}, {});
  ASSERT_TRUE(eventually([&] { return saved_ids(ids).size() == 1; }));
  EXPECT_FALSE(fs::exists(elsewhere));
}

// A configured index path that differs from the data directory's default: the cache saves the
// wrapped FAISS index to the configured path and leaves the default one alone.
TEST_F(VectorCacheTest, AConfiguredIndexPathWinsOverTheDefaultDirectory) {
  LogCapture logs;
  auto emb = std::make_shared<detail::HashEmbeddings>();
  const std::string configured = (tmp_.path() / "configured" / "index").string();
  FaissStore(emb).save_local(configured);
  FaissStore(emb).save_local(index_dir());  // the default <data_dir>/faiss_index, also present
  utils::AgentConfig config;
  config.data_dir = tmp_.str();
  config.vector_store.index_path = configured;
  ASSERT_NE(FAISSVectorStoreProvider::index_path_for(utils::AgentConfig{.data_dir = tmp_.str()}), configured);
  agents::tools::set_module_config(config);
  auto remote = std::make_shared<FAISSVectorStoreProvider>(config, emb);
  auto cache = CachingVectorProvider::create(remote, {.cache_dir = root()});
  const auto ids = cache->add_documents({doc("saved where configured")}, {});
  ASSERT_TRUE(eventually([&] { return remote->get_store({})->get_by_ids(ids).size() == 1; }));
  core::run_exit_hooks();
  EXPECT_EQ(ids_of(FaissStore::load_local(configured, emb)->get_by_ids(ids)), ids);
  EXPECT_TRUE(saved_ids(ids).empty());  // the default directory's index is untouched
  EXPECT_TRUE(logs.contains("_flush_docs: persisted FAISS index to " + configured));
  EXPECT_FALSE(logs.contains("persisted FAISS index to " + index_dir()));
}

TEST_F(VectorCacheTest, DuplicatesAreSkippedOneByOneAndUpdateFlagsDoNotLeak) {
  HoldFlush hold;
  LogCapture logs;
  auto remote = faiss_provider();
  auto cache = CachingVectorProvider::create(remote, {.cache_dir = root()});
  warm_up(*cache, *remote);
  remote->add_documents({doc("old text")}, {.ids = std::vector<std::string>{"x"}});
  cache->add_documents({doc("new text for x")}, {.ids = std::vector<std::string>{"x"}, .allow_update = false});
  cache->add_documents({doc("y text")}, {.ids = std::vector<std::string>{"y"}, .allow_update = false});
  cache->add_documents({doc("z text")}, {.ids = std::vector<std::string>{"z"}, .allow_update = true});
  core::run_exit_hooks();
  auto store = remote->get_store({});
  ASSERT_EQ(store->get_by_ids({"x"}).size(), 1u);
  EXPECT_EQ(store->get_by_ids({"x"})[0].page_content, "old text");  // not overwritten by z's flag
  EXPECT_EQ(store->get_by_ids({"y", "z"}).size(), 2u);
  EXPECT_TRUE(logs.contains("_flush_docs: skipped 1 duplicate ids during remote add (existing ids)"));
  EXPECT_FALSE(logs.contains("remote add_documents failed"));
}

TEST_F(VectorCacheTest, WithUpdatesAllowedTheLatestRecordOfAnIdWins) {
  HoldFlush hold;
  auto remote = faiss_provider();
  auto cache = CachingVectorProvider::create(remote, {.cache_dir = root()});
  warm_up(*cache, *remote);
  cache->add_documents({doc("first")}, {.ids = std::vector<std::string>{"k"}, .allow_update = true});
  cache->add_documents({doc("second")}, {.ids = std::vector<std::string>{"k"}, .allow_update = true});
  core::run_exit_hooks();
  auto got = remote->get_store({})->get_by_ids({"k"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].page_content, "second");
}

// A batch of two groups (two organisations) whose first group is written and whose second fails:
// the retry after the back-off sends the failed group alone.
TEST_F(VectorCacheTest, AfterAPartialFailureOnlyTheFailedGroupIsSentAgain) {
  EnvGuard interval("CV_CACHE_FLUSH_S", "0.02");
  LogCapture logs;
  auto inner = faiss_provider();
  auto gated = std::make_shared<GatedProvider>(inner);
  auto cache = CachingVectorProvider::create(gated, {.cache_dir = root()});
  // The first addition goes out at once and is held there, so the next ones form one batch.
  gated->add_gate.arm();
  cache->add_documents({doc("warm up")}, {.ids = std::vector<std::string>{"warm"}});
  ASSERT_TRUE(gated->add_gate.wait_entered());
  cache->add_documents({doc("alpha one"), doc("alpha two")},
                       {.ids = std::vector<std::string>{"a1", "a2"}, .org_id = "alpha"});
  cache->add_documents({doc("beta one")}, {.ids = std::vector<std::string>{"b1"}, .org_id = "beta"});
  gated->fail_adds_of("beta", 1);
  gated->add_gate.open();
  ASSERT_TRUE(eventually([&] { return inner->get_store({})->get_by_ids({"a1", "a2", "b1"}).size() == 3; }));
  ASSERT_TRUE(eventually([&] { return cache->flusher().pending_count() == 0; }));

  const auto calls = gated->adds();
  std::map<std::string, std::vector<std::vector<std::string>>> by_org;
  for (const auto& c : calls) by_org[c.org_id.value_or("")].push_back(c.ids);
  EXPECT_EQ(by_org[""], (std::vector<std::vector<std::string>>{{"warm"}}));
  EXPECT_EQ(by_org["alpha"], (std::vector<std::vector<std::string>>{{"a1", "a2"}}));
  EXPECT_EQ(by_org["beta"], (std::vector<std::vector<std::string>>{{"b1"}, {"b1"}}));
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1].org_id, "alpha");  // groups in order of first appearance
  EXPECT_EQ(calls[2].org_id, "beta");
  EXPECT_TRUE(logs.contains("VSFlush: flush error: _flush_docs: 1 documents not written; retrying", kErr));
  EXPECT_FALSE(logs.contains("dropping"));
}

// Two additions of one id to one store in two groups of a batch (other options): the older one
// fails and is retried after the newer one was written, and must not overwrite it.
TEST_F(VectorCacheTest, ARetriedOlderAdditionDoesNotOverwriteANewerOne) {
  EnvGuard interval("CV_CACHE_FLUSH_S", "0.02");
  auto inner = faiss_provider();
  auto gated = std::make_shared<GatedProvider>(inner);
  auto cache = CachingVectorProvider::create(gated, {.cache_dir = root()});
  gated->add_gate.arm();
  cache->add_documents({doc("warm up")}, {.ids = std::vector<std::string>{"warm"}});
  ASSERT_TRUE(gated->add_gate.wait_entered());
  cache->add_documents({doc("k version one")},
                       {.ids = std::vector<std::string>{"k"}, .org_id = "acme", .extra = Json{{"tag", "a"}}});
  cache->add_documents({doc("k version two")},
                       {.ids = std::vector<std::string>{"k"}, .org_id = "acme", .extra = Json{{"tag", "b"}}});
  gated->fail_adds_of("acme", 1);  // the first write of acme, version one, fails
  gated->add_gate.open();
  ASSERT_TRUE(eventually([&] { return cache->flusher().pending_count() == 0; }));
  const auto got = inner->get_store({.org_id = "acme"})->get_by_ids({"k"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].page_content, "k version two");
  size_t acme_calls = 0;
  for (const auto& c : gated->adds()) acme_calls += c.org_id == "acme";
  EXPECT_EQ(acme_calls, 2u);  // version one failed, version two written; no retry of version one
}

// Documents the shadow index did not keep (here: over its length limit) are written by the
// flush; the searches cached before it are dropped, so the next search finds them.
TEST_F(VectorCacheTest, AFlushDropsCachedSearchesThatMissedDocumentsTheShadowIndexDidNotKeep) {
  HoldFlush hold;
  EnvGuard max_chars("CV_CACHE_VS_LOCAL_MAX_CHARS", "10");
  auto remote = faiss_provider();
  auto cache = CachingVectorProvider::create(remote, {.cache_dir = root()});
  warm_up(*cache, *remote);
  const vectorstores::SearchOptions opts{.k = 5, .user_id = "u1"};
  cache->add_documents({doc("a document longer than ten characters", {{"user_id", "u1"}})},
                       {.ids = std::vector<std::string>{"long"}});
  ASSERT_EQ(cache->local_ids(), std::vector<std::string>{"warm"});  // the long one is not staged
  EXPECT_FALSE(holds(cache->similarity_search("a document longer", opts), "long"));  // queued, not staged
  ASSERT_EQ(cache->query_cache().size(), 1u);
  core::run_exit_hooks();  // the final flush writes it
  ASSERT_EQ(remote->get_store({})->get_by_ids({"long"}).size(), 1u);
  EXPECT_EQ(cache->query_cache().size(), 0u);
  EXPECT_TRUE(holds(cache->similarity_search("a document longer", opts), "long"));
}

// A save that fails (here: the index directory is a file for a moment) is not the end of the
// changes: the flush tries it again after the back-off, and the next process finds them.
TEST_F(VectorCacheTest, AFailedSaveIsRepeatedByTheNextFlush) {
  EnvGuard interval("CV_CACHE_FLUSH_S", "0.02");
  LogCapture logs;
  auto remote = faiss_provider();
  auto cache = CachingVectorProvider::create(remote, {.cache_dir = root()});
  const fs::path moved = tmp_.path() / "moved_index";
  fs::rename(index_dir(), moved);
  { std::ofstream(index_dir()) << "not a directory"; }
  cache->add_documents({doc("saved later")}, {.ids = std::vector<std::string>{"later"}});
  ASSERT_TRUE(eventually([&] { return logs.contains("_flush_docs: saving the FAISS index failed", kErr); }));
  fs::remove(index_dir());
  fs::rename(moved, index_dir());
  ASSERT_TRUE(eventually([&] { return saved_ids({"later"}) == std::vector<std::string>{"later"}; }));
}

}  // namespace
}  // namespace corvantis::cache
