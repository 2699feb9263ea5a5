// Tests of the caching vector provider against the real FAISS provider (a saved index named by the
// module configuration) and the Milvus provider on the project's fake Milvus server, with real
// threads and the log capture. Wrappers are per process: ctest runs every test on its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvantis/utils/memory_tools.hpp"
#include "corvantis/cache/stashmere.hpp"
#include "testing/stashmere_test_support.hpp"
#include "corvantis/common/exit_hooks.hpp"
#include "corvantis/common/hashing.hpp"
#include "corvantis/common/json_parse.hpp"
#include "corvantis/vectorstores/providers/faiss_store.hpp"
#include "corvantis/vectorstores/providers/flatindexer.hpp"
#include "corvantis/vectorstores/providers/vellumark.hpp"
#include "testing/deep_json.hpp"
#include "testing/fake_milvus.hpp"
#include "testing/log_capture.hpp"
#include "testing/recording_stores.hpp"
#include "testing/support.hpp"

namespace corvantis::cache {
namespace {

namespace fs = std::filesystem;
using core::Document;
using testing::EnvGuard;
using testing::FakeMilvusServer;
using testing::LogCapture;
using testing::TempDir;
using vectorstores::providers::FaissStore;
using vectorstores::providers::FAISSVectorStoreProvider;
using vectorstores::providers::MilvusVectorStoreProvider;
using ::testing::ElementsAre;

constexpr int kErr = spdlog::level::err;
constexpr int kInfo = spdlog::level::info;
constexpr int kWarn = spdlog::level::warn;

using test_support::eventually;
using test_support::threads_named;

Document doc(const std::string& text, Json meta = Json::object()) { return Document{text, std::move(meta), std::nullopt}; }

std::vector<std::string> ids_of(const std::vector<Document>& docs) {
  std::vector<std::string> out;
  for (const auto& d : docs) out.push_back(d.id ? *d.id : d.metadata.value("__doc_id__", std::string()));
  return out;
}

// Environment of every test: hash embeddings, no service keys, a short flush interval.
class VectorCacheTest : public ::testing::Test {
 protected:
  // The shadow-index embedding is chosen once per process: each case chooses under its own
  // environment, as it would running alone.
  void SetUp() override {
    agents::tools::clear_module_config();
    CachingVectorProvider::_forget_shared_embedding();
  }
  void TearDown() override {
    core::run_exit_hooks();
    agents::tools::clear_module_config();
  }

  // A saved, empty FAISS index at <tmp>/faiss named by the module configuration, and the FAISS
  // provider loaded from it (hash embeddings of 128 dimensions).
  std::shared_ptr<FAISSVectorStoreProvider> faiss_provider(bool configure_index_path = true) {
    auto emb = std::make_shared<detail::HashEmbeddings>();
    FaissStore(emb).save_local(index_dir());
    utils::AgentConfig config;
    config.data_dir = tmp_.str();
    if (configure_index_path) config.vector_store.index_path = index_dir();
    agents::tools::set_module_config(config);
    return std::make_shared<FAISSVectorStoreProvider>(config, emb);
  }
  // The same over an index that holds the documents.
  std::shared_ptr<FAISSVectorStoreProvider> provider_over(const std::vector<Document>& docs,
                                                          const std::vector<std::string>& ids) {
    auto emb = std::make_shared<detail::HashEmbeddings>();
    auto store = std::make_shared<FaissStore>(emb);
    store->add_documents(docs, {.ids = ids});
    store->save_local(index_dir());
    utils::AgentConfig config;
    config.data_dir = tmp_.str();
    config.vector_store.index_path = index_dir();
    agents::tools::set_module_config(config);
    return std::make_shared<FAISSVectorStoreProvider>(config, emb);
  }
  std::string index_dir() const { return (tmp_.path() / "faiss_index").string(); }
  std::string root() const { return (tmp_.path() / "cache").string(); }
  std::vector<std::string> saved_ids(const std::vector<std::string>& ids) const {
    auto store = FaissStore::load_local(index_dir(), std::make_shared<detail::HashEmbeddings>());
    return ids_of(store->get_by_ids(ids));
  }

  EnvGuard hash_{"CV_DISABLE_OPENAI_EMBEDDINGS", "1"};
  EnvGuard key1_{"OPENAI_API_KEY", std::nullopt};
  EnvGuard key2_{"CV_OPENAI_API_KEY", std::nullopt};
  EnvGuard flush_{"CV_CACHE_FLUSH_S", "0.05"};
  TempDir tmp_;
};

// Holds the flush thread back after its first (immediate) flush: long interval, huge batch.
struct HoldFlush {
  EnvGuard interval{"CV_CACHE_FLUSH_S", "3600"};
  EnvGuard batch{"CV_CACHE_BATCH", "100000"};
};

// Adds one document and waits until it reached the provider, so that later additions queue.
void warm_up(CachingVectorProvider& cache, vectorstores::VectorStore& remote) {
  cache.add_documents({doc("warm up")}, {.ids = std::vector<std::string>{"warm"}});
  ASSERT_TRUE(eventually([&] { return remote.get_store({})->get_by_ids({"warm"}).size() == 1; }));
}

// A latch for one call: once armed, the next call to pass() waits there until open(); the test
// learns from wait_entered() that the call has arrived.
class Gate {
 public:
  void arm() {
    std::lock_guard lock(mu_);
    armed_ = true;
    entered_ = false;
    open_ = false;
  }
  void pass() {
    std::unique_lock lock(mu_);
    if (!armed_) return;
    armed_ = false;
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // Bounded only so that a fault fails the test instead of hanging it.
  bool wait_entered() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return entered_; });
  }
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false;
  bool entered_ = false;
  bool open_ = false;
};

// A provider in front of a real one that lets a test hold a call at a chosen point, fail the
// additions of an organisation, and read every addition and the number of searches.
class GatedProvider : public vectorstores::VectorStore {
 public:
  struct AddCall {
    std::optional<std::string> org_id;
    std::vector<std::string> ids;
  };
  explicit GatedProvider(std::shared_ptr<vectorstores::VectorStore> inner) : inner_(std::move(inner)) {}

  Gate add_gate;     // before the addition reaches the provider
  Gate delete_gate;  // before the delete reaches the provider
  Gate search_gate;  // after the provider answered, before the answer is returned
  std::atomic<int> searches{0};

  void fail_adds_of(const std::string& org, int times) {
    std::lock_guard lock(mu_);
    failures_[org] = times;
  }
  std::vector<AddCall> adds() {
    std::lock_guard lock(mu_);
    return adds_;
  }

  std::shared_ptr<vectorstores::BackingStore> get_store(const vectorstores::GetStoreOptions& o) override {
    return inner_->get_store(o);
  }
  std::vector<std::string> add_documents(const std::vector<Document>& docs,
                                         const vectorstores::AddDocumentsOptions& o) override {
    add_gate.pass();
    {
      std::lock_guard lock(mu_);
      adds_.push_back({o.org_id, o.ids.value_or(std::vector<std::string>{})});
      if (int& left = failures_[o.org_id.value_or("")]; left > 0) {
        --left;
        throw utils::Error("insert down");
      }
    }
    return inner_->add_documents(docs, o);
  }
  std::size_t delete_(const vectorstores::DeleteOptions& o) override {
    delete_gate.pass();
    return inner_->delete_(o);
  }
  std::vector<Document> similarity_search(const std::string& q, const vectorstores::SearchOptions& o) override {
    ++searches;
    auto out = inner_->similarity_search(q, o);
    search_gate.pass();
    return out;
  }
  std::string class_name() const override { return "GatedProvider"; }

 private:
  std::shared_ptr<vectorstores::VectorStore> inner_;
  std::mutex mu_;
  std::vector<AddCall> adds_;
  std::map<std::string, int> failures_;
};

bool holds(const std::vector<Document>& docs, const std::string& id) {
  const auto ids = ids_of(docs);
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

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

// ======================================================================= add, search, flush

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

TEST_F(VectorCacheTest, LocalAndRemoteCopiesAreMergedOnceByIdDocIdAndDerivedId) {
  auto remote = faiss_provider();
  auto cache = CachingVectorProvider::create(remote, {.cache_dir = root()});
  const auto ids = cache->add_documents({doc("alpha beta", {{"user_id", "u"}}), doc("gamma", {{"user_id", "u"}})},
                                        {.ids = std::vector<std::string>{"id-1", ""}});
  EXPECT_EQ(ids[0], "id-1");
  EXPECT_EQ(ids[1], CachingVectorProvider::det_id("gamma", Json{{"user_id", "u"}}));
  ASSERT_TRUE(eventually([&] { return remote->get_store({})->get_by_ids(ids).size() == 2; }));
  auto hits = cache->similarity_search("alpha beta", {.k = 10, .user_id = "u"});
  EXPECT_EQ(hits.size(), 2u);  // staged and flushed: each once
  const auto hit_ids = ids_of(hits);
  std::set<std::string> unique(hit_ids.begin(), hit_ids.end());
  EXPECT_EQ(unique.size(), 2u);
}

// Copies that carry neither an id nor a "__doc_id__" (as some providers return them) are known by
// the id derived from their text and metadata: a remote copy of a staged document and a repeated
// remote copy are each dropped, documents that differ in text or metadata are all kept.
TEST_F(VectorCacheTest, CopiesWithoutAnyIdAreMergedByTheirDerivedId) {
  auto remote = std::make_shared<testing::RecordingProvider>();
  const Json meta = {{"user_id", "u"}};
  Json tagged = meta;
  tagged["topic"] = "fruit";
  remote->scored = {{doc("shared note", meta), 0.9},
                    {doc("shared note", meta), 0.8},
                    {doc("other note", meta), 0.7},
                    {doc("shared note", tagged), 0.6}};
  for (const auto& [d, score] : remote->scored) {
    ASSERT_FALSE(d.id.has_value());
    ASSERT_FALSE(d.metadata.contains("__doc_id__"));
  }
  auto cache = CachingVectorProvider::create(remote, {.cache_dir = root()});
  const auto staged = cache->add_documents({doc("shared note", meta)}, {.extra = Json{{"local_only", true}}});
  ASSERT_EQ(staged, std::vector<std::string>{CachingVectorProvider::det_id("shared note", meta)});

  const auto hits = cache->similarity_search("shared note", {.k = 10, .user_id = "u"});
  ASSERT_EQ(remote->calls("similarity_search").size(), 1u);
  std::vector<std::string> got;
  for (const auto& d : hits) got.push_back(d.page_content + (d.metadata.contains("topic") ? " +topic" : ""));
  // The staged copy first (local hits lead), then the remote documents not seen yet, each once.
  EXPECT_THAT(got, ElementsAre("shared note", "other note", "shared note +topic"));
  EXPECT_EQ(hits[0].metadata.value("__doc_id__", std::string()), staged[0]);

  // Without a staged copy the remote duplicates still collapse to one.
  cache->delete_({.ids = staged});
  ASSERT_TRUE(cache->local_ids().empty());
  const auto remote_only = cache->similarity_search("shared note", {.k = 10, .user_id = "u"});
  got.clear();
  for (const auto& d : remote_only) got.push_back(d.page_content + (d.metadata.contains("topic") ? " +topic" : ""));
  EXPECT_THAT(got, ElementsAre("shared note", "other note", "shared note +topic"));
}

TEST_F(VectorCacheTest, InvalidationByOrganisationUserAndRoleWithWildcards) {
  HoldFlush hold;
  auto remote = faiss_provider();
  auto cache = CachingVectorProvider::create(remote, {.cache_dir = root()});
  struct Search {
    const char* name;
    vectorstores::SearchOptions options;
    bool dropped;  // by a document of o1, u1, role 2
  };
  const std::vector<Search> searches = {
      {"same scope, role 2", {.k = 3, .org_id = "o1", .caller_role_level = 2, .user_id = "u1"}, true},
      {"same scope, role 5", {.k = 3, .org_id = "o1", .caller_role_level = 5, .user_id = "u1"}, true},
      {"same scope, role 1", {.k = 3, .org_id = "o1", .caller_role_level = 1, .user_id = "u1"}, false},
      {"no role given", {.k = 3, .org_id = "o1", .user_id = "u1"}, true},
      {"no user given", {.k = 3, .org_id = "o1", .caller_role_level = 3}, true},
      {"no organisation given", {.k = 3, .caller_role_level = 3, .user_id = "u1"}, true},
      {"nothing given", {.k = 3}, true},
      {"other organisation", {.k = 3, .org_id = "o2", .user_id = "u1"}, false},
      {"other user", {.k = 3, .org_id = "o1", .user_id = "u2"}, false},
  };
  for (const auto& s : searches) cache->similarity_search("q", s.options);
  ASSERT_EQ(cache->query_cache().size(), searches.size());
  auto key = [](const vectorstores::SearchOptions& o) {
    auto sc = CachingVectorProvider::scope_from_options(o);
    return Json::array({sc[0], sc[1], sc[2], "q", static_cast<int>(o.k), ""});
  };
  cache->add_documents({doc("new", {{"org_id", "o1"}, {"user_id", "u1"}, {"role_level", 2}})}, {});
  for (const auto& s : searches) EXPECT_EQ(!cache->query_cache().contains(key(s.options)), s.dropped) << s.name;
  // A delete drops the same entries again (after they are cached anew).
  for (const auto& s : searches) cache->similarity_search("q", s.options);
  const auto id = CachingVectorProvider::det_id("new", Json{{"org_id", "o1"}, {"user_id", "u1"}, {"role_level", 2}});
  cache->delete_({.ids = {id}});
  for (const auto& s : searches) EXPECT_EQ(!cache->query_cache().contains(key(s.options)), s.dropped) << s.name;
  EXPECT_TRUE(cache->local_ids().empty());
}

TEST_F(VectorCacheTest, AddDocumentsChecksEveryDocumentBeforeStagingAny) {
  auto remote = faiss_provider();
  auto cache = CachingVectorProvider::create(remote, {.cache_dir = root()});
  EXPECT_THROW(cache->add_documents({doc("a"), doc("b")}, {.ids = std::vector<std::string>{"only-one"}}),
               utils::ValueError);
  EXPECT_THROW(cache->add_documents({doc("a"), doc("b", {{"role_level", "high"}})}, {}), utils::ValueError);
  EXPECT_THROW(cache->add_documents({doc("a"), Document{"b", Json::array({1}), std::nullopt}}, {}), utils::TypeError);
  EXPECT_TRUE(cache->local_ids().empty());
  EXPECT_EQ(cache->flusher().pending_count(), 0u);
  // Accepted forms: a null metadata, a real role level (cut), a role level text.
  EXPECT_NO_THROW(cache->add_documents({Document{"n", nullptr, std::nullopt}, doc("r", {{"role_level", 2.7}}),
                                        doc("t", {{"role_level", " 3 "}})},
                                       {}));
  EXPECT_EQ(cache->local_ids().size(), 3u);
}

TEST_F(VectorCacheTest, LocalOnlyStagesWithoutQueueing) {
  LogCapture logs;
  auto remote = faiss_provider();
  auto cache = CachingVectorProvider::create(remote, {.cache_dir = root()});
  const auto ids = cache->add_documents({doc("mine", {{"user_id", "u"}})}, {.extra = Json{{"local_only", true}}});
  EXPECT_EQ(cache->local_ids(), ids);
  EXPECT_TRUE(logs.contains("extra_keys=['local_only']"));
  EXPECT_FALSE(logs.contains("add_documents: staged doc_id="));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(remote->get_store({})->get_by_ids(ids).empty());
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

TEST_F(VectorCacheTest, ADocumentDeletedWhileQueuedIsNeverWritten) {
  HoldFlush hold;
  auto remote = faiss_provider();
  auto cache = CachingVectorProvider::create(remote, {.cache_dir = root()});
  warm_up(*cache, *remote);
  cache->add_documents({doc("short lived")}, {.ids = std::vector<std::string>{"gone"}});
  cache->add_documents({doc("stays")}, {.ids = std::vector<std::string>{"kept"}});
  EXPECT_EQ(cache->delete_({.ids = {"gone"}}), 0u);
  EXPECT_EQ(cache->local_ids(), (std::vector<std::string>{"warm", "kept"}));
  cache->add_documents({doc("back again")}, {.ids = std::vector<std::string>{"again"}});
  cache->delete_({.ids = {"again"}});
  cache->add_documents({doc("back again")}, {.ids = std::vector<std::string>{"again"}});  // after the delete
  core::run_exit_hooks();
  EXPECT_TRUE(remote->get_store({})->get_by_ids({"gone"}).empty());
  EXPECT_EQ(remote->get_store({})->get_by_ids({"kept", "again"}).size(), 2u);
}

// A delete with a filter drops shadow copies and voids queued additions only where the document
// passes the filter, as the wrapped provider deletes only stored documents that do; a filter that
// cannot be applied fails before anything changes.
TEST_F(VectorCacheTest, AFilteredDeleteLeavesQueuedAndShadowCopiesOfAnotherScope) {
  HoldFlush hold;
  auto remote = faiss_provider();
  auto cache = CachingVectorProvider::create(remote, {.cache_dir = root()});
  warm_up(*cache, *remote);
  const Json acme_u1 = {{"user_id", "u1"}, {"org_id", "acme"}};
  const Json beta_u1 = {{"user_id", "u1"}, {"org_id", "beta"}};
  cache->add_documents({doc("queued of acme", acme_u1)}, {.ids = std::vector<std::string>{"q1"}});
  cache->add_documents({doc("queued of beta", beta_u1)}, {.ids = std::vector<std::string>{"q2"}});
  cache->add_documents({doc("shadow only", beta_u1)},
                       {.ids = std::vector<std::string>{"q3"}, .extra = Json{{"local_only", true}}});
  // Another scope's delete of the same ids: nothing is dropped or voided.
  EXPECT_EQ(cache->delete_({.ids = {"q1", "q2", "q3"}, .filter = Json{{"user_id", "u1"}, {"org_id", "gamma"}}}), 0u);
  EXPECT_EQ(cache->local_ids(), (std::vector<std::string>{"warm", "q1", "q2", "q3"}));
  // A filter that cannot be applied throws and changes nothing.
  EXPECT_THROW(cache->delete_({.ids = {"q1"}, .filter = Json{{"user_id", {{"$near", "u1"}}}}}), utils::ValueError);
  EXPECT_EQ(cache->local_ids(), (std::vector<std::string>{"warm", "q1", "q2", "q3"}));
  // The own scope's delete drops its copy and voids its queued addition only.
  EXPECT_EQ(cache->delete_({.ids = {"q1", "q2", "q3"}, .filter = beta_u1}), 0u);
  EXPECT_EQ(cache->local_ids(), (std::vector<std::string>{"warm", "q1"}));
  auto hits = cache->local_search("queued of acme", 5, {"acme", "u1", ""}, nullptr);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].page_content, "queued of acme");
  core::run_exit_hooks();
  EXPECT_EQ(ids_of(remote->get_store({})->get_by_ids({"q1", "q2", "q3"})), std::vector<std::string>{"q1"});
}

// Stored documents: the wrapped provider receives the filter and deletes only the passing ones.
TEST_F(VectorCacheTest, AFilteredDeleteReachesTheWrappedProviderWithItsFilter) {
  auto remote = faiss_provider();
  auto cache = CachingVectorProvider::create(remote, {.cache_dir = root()});
  const Json acme_u1 = {{"user_id", "u1"}, {"org_id", "acme"}};
  const Json acme_org = {{"user_id", "__org_system__"}, {"org_id", "acme"}};
  cache->add_documents({doc("stored of u1", acme_u1), doc("stored of acme", acme_org)},
                       {.ids = std::vector<std::string>{"s1", "s2"}});
  ASSERT_TRUE(eventually([&] { return remote->get_store({})->get_by_ids({"s1", "s2"}).size() == 2; }));
  EXPECT_EQ(cache->delete_({.ids = {"s1", "s2"}, .org_id = "acme", .filter = Json{{"scope", "global"}}}), 0u);
  EXPECT_EQ(cache->local_ids(), (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(cache->delete_({.ids = {"s1", "s2"}, .org_id = "acme", .filter = acme_org}), 1u);
  EXPECT_EQ(cache->local_ids(), std::vector<std::string>{"s1"});
  EXPECT_EQ(ids_of(remote->get_store({})->get_by_ids({"s1", "s2"})), std::vector<std::string>{"s1"});
  // The organisation's search no longer returns the deleted document, the user's still does.
  EXPECT_THAT(ids_of(cache->similarity_search("stored of", {.k = 5, .org_id = "acme", .user_id = "__org_system__"})),
              ::testing::IsEmpty());
  EXPECT_THAT(ids_of(cache->similarity_search("stored of", {.k = 5, .org_id = "acme", .user_id = "u1"})),
              ElementsAre("s1"));
}

// The delete drops the cached searches before the provider deletes; a search that reads the
// provider in between must not leave the deleted document in the query cache, whether it stores
// its result while the provider's delete runs or after it has returned.
TEST_F(VectorCacheTest, ASearchRacingTheRemoteDeleteNeverCachesTheDeletedDocument) {
  auto inner = faiss_provider();
  for (const bool stores_during_delete : {true, false}) {
    SCOPED_TRACE(stores_during_delete ? "search stores during the delete" : "search stores after the delete");
    auto gated = std::make_shared<GatedProvider>(inner);
    auto cache = CachingVectorProvider::create(gated, {.cache_dir = root()});
    const std::string id = stores_during_delete ? "doomed-1" : "doomed-2";
    const vectorstores::SearchOptions opts{.k = 5, .user_id = "u-" + id};
    cache->add_documents({doc("doomed note", {{"user_id", "u-" + id}})}, {.ids = std::vector<std::string>{id}});
    ASSERT_TRUE(eventually([&] { return inner->get_store({})->get_by_ids({id}).size() == 1; }));

    gated->delete_gate.arm();
    std::thread deleter([&] { cache->delete_({.ids = {id}}); });
    ASSERT_TRUE(gated->delete_gate.wait_entered());  // local copy gone, provider still holds it
    std::vector<Document> racing;
    if (stores_during_delete) {
      racing = cache->similarity_search("doomed note", opts);
      gated->delete_gate.open();
      deleter.join();
    } else {
      gated->search_gate.arm();
      std::thread searcher([&] { racing = cache->similarity_search("doomed note", opts); });
      ASSERT_TRUE(gated->search_gate.wait_entered());  // the provider has answered
      gated->delete_gate.open();
      deleter.join();
      gated->search_gate.open();
      searcher.join();
    }
    EXPECT_TRUE(holds(racing, id));  // read before the provider deleted it
    EXPECT_EQ(cache->query_cache().size(), 0u);
    const int before = gated->searches;
    const auto after = cache->similarity_search("doomed note", opts);
    EXPECT_EQ(gated->searches, before + 1);  // not answered from the cache
    EXPECT_FALSE(holds(after, id));
  }
}

// A search that overlaps an invalidation (an addition or a delete in its scope) returns what it
// found but does not cache it: the next search asks the provider and sees the change.
TEST_F(VectorCacheTest, ASearchOverlappingAnInvalidationDoesNotCacheItsResult) {
  auto inner = faiss_provider();
  for (const std::string change : {"add", "delete"}) {
    SCOPED_TRACE(change);
    auto gated = std::make_shared<GatedProvider>(inner);
    auto cache = CachingVectorProvider::create(gated, {.cache_dir = root()});
    const std::string user = "u-" + change, old_id = "old-" + change, new_id = "new-" + change;
    const vectorstores::SearchOptions opts{.k = 5, .user_id = user};
    cache->add_documents({doc("shared topic old", {{"user_id", user}})}, {.ids = std::vector<std::string>{old_id}});
    ASSERT_TRUE(eventually([&] { return inner->get_store({})->get_by_ids({old_id}).size() == 1; }));

    gated->search_gate.arm();
    std::vector<Document> overlapping;
    std::thread searcher([&] { overlapping = cache->similarity_search("shared topic", opts); });
    ASSERT_TRUE(gated->search_gate.wait_entered());
    if (change == "add") {
      cache->add_documents({doc("shared topic new", {{"user_id", user}})}, {.ids = std::vector<std::string>{new_id}});
    } else {
      cache->delete_({.ids = {old_id}});
    }
    gated->search_gate.open();
    searcher.join();
    EXPECT_TRUE(holds(overlapping, old_id));
    EXPECT_FALSE(holds(overlapping, new_id));
    EXPECT_EQ(cache->query_cache().size(), 0u);

    const int before = gated->searches;
    const auto fresh = cache->similarity_search("shared topic", opts);
    EXPECT_EQ(gated->searches, before + 1);
    EXPECT_EQ(holds(fresh, new_id), change == "add");
    EXPECT_EQ(holds(fresh, old_id), change == "add");
    // That result was stored: the same search is now a hit.
    EXPECT_EQ(cache->query_cache().size(), 1u);
    cache->similarity_search("shared topic", opts);
    EXPECT_EQ(gated->searches, before + 1);
  }
}

TEST_F(VectorCacheTest, CapacityTrimsKeepTheNewestAndTheIndexInStep) {
  EnvGuard cap("CV_CACHE_VS_LOCAL_CAP", "3");
  EnvGuard index("CV_CACHE_VS_LOCAL_INDEX", "faiss");
  EnvGuard max_chars("CV_CACHE_VS_LOCAL_MAX_CHARS", "10");
  LogCapture logs;
  auto remote = faiss_provider();
  auto cache = CachingVectorProvider::create(remote, {.cache_dir = root()});
  for (const char* id : {"a", "b", "c", "d"})
    cache->add_documents({doc(std::string("text ") + id)}, {.ids = std::vector<std::string>{id}});
  EXPECT_EQ(cache->local_ids(), (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_EQ(cache->ann_rows(), 3u);
  cache->add_documents({doc("eleven char")}, {.ids = std::vector<std::string>{"long"}});
  EXPECT_TRUE(logs.contains("_stage_local: skipped large doc (len=11 > max=10)"));
  cache->add_documents({doc("ten chars!")}, {.ids = std::vector<std::string>{"ten"}});
  EXPECT_EQ(cache->local_ids(), (std::vector<std::string>{"c", "d", "ten"}));
  cache->delete_({.ids = {"d"}});
  EXPECT_EQ(cache->local_ids(), (std::vector<std::string>{"c", "ten"}));
  EXPECT_EQ(cache->ann_rows(), 2u);
  // The index path maps rows to the right entries after the delete.
  auto hits = cache->local_search("ten chars!", 1, {"", "", ""}, nullptr);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].metadata["__doc_id__"], "ten");
}

// The nearest-neighbour shadow backend gives the same read-your-writes as the linear one: a queued
// document is found in its own scope before the flush, not in another, and not after its delete.
TEST_F(VectorCacheTest, ReadYourWritesOnTheNearestNeighbourShadowIndex) {
  HoldFlush hold;
  EnvGuard index("CV_CACHE_VS_LOCAL_INDEX", "faiss");
  auto remote = faiss_provider();
  auto cache = CachingVectorProvider::create(remote, {.cache_dir = root()});
  ASSERT_EQ(cache->ann_backend(), "faiss");
  warm_up(*cache, *remote);
  const Json mine = {{"org_id", "o1"}, {"user_id", "u1"}};
  const Json theirs = {{"org_id", "o2"}, {"user_id", "u1"}};
  const vectorstores::SearchOptions in_mine{.k = 5, .org_id = "o1", .user_id = "u1"};
  const vectorstores::SearchOptions in_theirs{.k = 5, .org_id = "o2", .user_id = "u1"};
  // Cached empty before the add; the add must drop it.
  EXPECT_FALSE(holds(cache->similarity_search("plums are purple", in_mine), "p1"));
  cache->add_documents({doc("plums are purple", mine)}, {.ids = std::vector<std::string>{"p1"}});
  cache->add_documents({doc("plums are sour", theirs)}, {.ids = std::vector<std::string>{"p2"}});
  ASSERT_TRUE(remote->get_store({})->get_by_ids({"p1", "p2"}).empty());  // still queued
  EXPECT_EQ(cache->ann_rows(), cache->local_ids().size());

  auto hits = cache->similarity_search("plums are purple", in_mine);
  EXPECT_TRUE(holds(hits, "p1"));
  EXPECT_FALSE(holds(hits, "p2"));
  hits = cache->similarity_search("plums are purple", in_theirs);
  EXPECT_FALSE(holds(hits, "p1"));
  EXPECT_TRUE(holds(hits, "p2"));
  EXPECT_TRUE(holds(cache->local_search("plums are purple", 5, {"o1", "u1", ""}, nullptr), "p1"));

  cache->delete_({.ids = {"p1"}});
  EXPECT_EQ(cache->local_ids(), (std::vector<std::string>{"warm", "p2"}));
  EXPECT_EQ(cache->ann_rows(), 2u);
  EXPECT_FALSE(holds(cache->local_search("plums are purple", 5, {"o1", "u1", ""}, nullptr), "p1"));
  EXPECT_FALSE(holds(cache->similarity_search("plums are purple", in_mine), "p1"));
  // The row left behind still maps to its own document.
  hits = cache->local_search("plums are sour", 1, {"o2", "u1", ""}, nullptr);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].metadata["__doc_id__"], "p2");
  core::run_exit_hooks();
  EXPECT_TRUE(remote->get_store({})->get_by_ids({"p1"}).empty());
  EXPECT_EQ(remote->get_store({})->get_by_ids({"p2"}).size(), 1u);
}

// Nearer documents of other scopes fill the nearest-neighbour candidates; the caller's own queued
// document is still found, locally and through the cached search.
TEST_F(VectorCacheTest, OtherScopesDoNotHideTheCallersOwnOnTheNearestNeighbourShadowIndex) {
  HoldFlush hold;
  EnvGuard index("CV_CACHE_VS_LOCAL_INDEX", "faiss");
  auto remote = faiss_provider();
  auto cache = CachingVectorProvider::create(remote, {.cache_dir = root()});
  ASSERT_EQ(cache->ann_backend(), "faiss");
  warm_up(*cache, *remote);
  std::vector<Document> others;
  for (int i = 0; i < 20; ++i) others.push_back(doc("the query text", {{"org_id", "other"}, {"n", i}}));
  cache->add_documents(others, {});
  cache->add_documents({doc("something else entirely", {{"org_id", "mine"}})}, {.ids = std::vector<std::string>{"own"}});
  for (int k : {1, 3}) {
    SCOPED_TRACE(k);
    auto hits = cache->local_search("the query text", k, {"mine", "", ""}, nullptr);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].metadata["__doc_id__"], "own");
    EXPECT_TRUE(holds(cache->similarity_search("the query text", {.k = k, .org_id = "mine"}), "own"));
  }
  // Where the candidates hold enough of the caller's documents they are the answer, best first.
  auto hits = cache->local_search("the query text", 2, {"other", "", ""}, nullptr);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].page_content, "the query text");
}

TEST_F(VectorCacheTest, TheLinearSearchTestsScopeBeforeRanking) {
  auto remote = faiss_provider();
  auto cache = CachingVectorProvider::create(remote, {.cache_dir = root()});
  std::vector<Document> others;
  for (int i = 0; i < 20; ++i) others.push_back(doc("the query text", {{"org_id", "other"}, {"n", i}}));
  cache->add_documents(others, {});
  cache->add_documents({doc("something else entirely", {{"org_id", "mine"}})}, {});
  auto hits = cache->local_search("the query text", 3, {"mine", "", ""}, nullptr);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].page_content, "something else entirely");
  // Filters too, and the cut to at most 10.
  EXPECT_EQ(cache->local_search("the query text", 25, {"other", "", ""}, nullptr).size(), 10u);
  // n 18 and 19, and the document without n (a missing field counts as +infinity).
  EXPECT_EQ(cache->local_search("the query text", 5, {"", "", ""}, Json{{"n", {{"$gte", 18}}}}).size(), 3u);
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

// Further search options (SearchOptions::extra) are equality conditions for the providers: the
// shadow index applies them the same way, and a search with other ones is not answered from
// another's cached result.
TEST_F(VectorCacheTest, FurtherSearchOptionsNarrowTheShadowSearchAndTheCacheKey) {
  HoldFlush hold;
  auto remote = faiss_provider();
  auto cache = CachingVectorProvider::create(remote, {.cache_dir = root()});
  warm_up(*cache, *remote);
  const Json t1 = {{"user_id", "u1"}, {"thread_id", "t1"}};
  const Json t2 = {{"user_id", "u1"}, {"thread_id", "t2"}};
  cache->add_documents({doc("notes about the garden", t1)}, {.ids = std::vector<std::string>{"d1"}});
  auto in = [](const char* thread) {
    return vectorstores::SearchOptions{.k = 5, .user_id = "u1", .extra = Json{{"thread_id", thread}}};
  };
  // Queued only: the shadow index answers, and only for its own thread.
  EXPECT_TRUE(holds(cache->similarity_search("notes about the garden", in("t1")), "d1"));
  EXPECT_FALSE(holds(cache->similarity_search("notes about the garden", in("t2")), "d1"));
  EXPECT_TRUE(cache->local_search("notes about the garden", 5, {"", "u1", ""}, nullptr, Json{{"thread_id", "t2"}}).empty());
  core::run_exit_hooks();  // both written to the provider
  cache->add_documents({doc("notes about the garden too", t2)},
                       {.ids = std::vector<std::string>{"d2"}, .extra = Json{{"local_only", true}}});
  remote->add_documents({doc("notes about the garden too", t2)}, {.ids = std::vector<std::string>{"d2"}});
  // Cached one after the other: each search keeps to its own thread.
  auto first = cache->similarity_search("notes about the garden", in("t1"));
  auto second = cache->similarity_search("notes about the garden", in("t2"));
  EXPECT_TRUE(holds(first, "d1"));
  EXPECT_FALSE(holds(first, "d2"));
  EXPECT_TRUE(holds(second, "d2"));
  EXPECT_FALSE(holds(second, "d1"));
  EXPECT_EQ(cache->query_cache().size(), 2u);
  // And from the cache.
  EXPECT_FALSE(holds(cache->similarity_search("notes about the garden", in("t2")), "d1"));
  EXPECT_EQ(cache->query_cache().size(), 2u);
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

// The shadow copy of a re-added id follows what the store does with the addition: with updates
// allowed (the default) both hold the new text; without, both keep the old one, also when only
// the store held it.
TEST_F(VectorCacheTest, TheShadowIndexAndTheStoreAgreeOnAReAdd) {
  auto inner = faiss_provider();
  auto gated = std::make_shared<GatedProvider>(inner);
  auto cache = CachingVectorProvider::create(gated, {.cache_dir = root()});
  auto store_text = [&](const std::string& id) {
    auto got = inner->get_store({})->get_by_ids({id});
    return got.empty() ? std::string() : got[0].page_content;
  };
  auto seen = [&](const std::string& query, const std::string& id) {
    for (const auto& d : cache->similarity_search(query, {.k = 10}))
      if (d.metadata.value("__doc_id__", std::string()) == id || d.id == id) return d.page_content;
    return std::string();
  };
  const vectorstores::AddDocumentsOptions x{.ids = std::vector<std::string>{"x"}};  // defaults
  const vectorstores::AddDocumentsOptions y{.ids = std::vector<std::string>{"y"}, .allow_update = false};
  const vectorstores::AddDocumentsOptions z{.ids = std::vector<std::string>{"z"}, .allow_update = false};
  cache->add_documents({doc("x version one")}, x);
  cache->add_documents({doc("y version one")}, y);
  inner->add_documents({doc("z version one")}, {.ids = std::vector<std::string>{"z"}});  // in the store only
  ASSERT_TRUE(eventually([&] { return store_text("x") == "x version one" && store_text("y") == "y version one"; }));
  ASSERT_TRUE(eventually([&] { return cache->flusher().pending_count() == 0; }));

  gated->add_gate.arm();  // the flush of the re-adds waits here
  cache->add_documents({doc("x version two")}, x);
  cache->add_documents({doc("y version two")}, y);
  cache->add_documents({doc("z version two")}, z);
  ASSERT_TRUE(gated->add_gate.wait_entered());
  // Before the flush: the update is served, the refused re-add of a staged id is not.
  EXPECT_EQ(seen("x version two", "x"), "x version two");
  EXPECT_EQ(seen("y version two", "y"), "y version one");
  EXPECT_EQ(cache->local_ids(), (std::vector<std::string>{"y", "x", "z"}));
  gated->add_gate.open();
  ASSERT_TRUE(eventually([&] { return cache->flusher().pending_count() == 0; }));
  // After it: the same texts, in the store and through the wrapper; the refused copy of z, which
  // only the store held before, has left the shadow index.
  EXPECT_EQ(store_text("x"), "x version two");
  EXPECT_EQ(store_text("y"), "y version one");
  EXPECT_EQ(store_text("z"), "z version one");
  EXPECT_EQ(seen("x version two", "x"), "x version two");
  EXPECT_EQ(seen("y version two", "y"), "y version one");
  EXPECT_EQ(seen("z version two", "z"), "z version one");
  EXPECT_EQ(cache->local_ids(), (std::vector<std::string>{"y", "x"}));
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

// A delete keeps its cancellation only while an addition of the id is queued: adding and
// deleting many ids leaves none behind once the flush is done with them.
TEST_F(VectorCacheTest, DeleteCancellationsGoOnceNothingOfTheIdIsQueued) {
  EnvGuard interval("CV_CACHE_FLUSH_S", "0.01");
  auto remote = faiss_provider();
  auto cache = CachingVectorProvider::create(remote, {.cache_dir = root()});
  for (int i = 0; i < 30; ++i) {
    const std::string id = "short-" + std::to_string(i);
    cache->add_documents({doc("short lived " + id)}, {.ids = std::vector<std::string>{id}});
    cache->delete_({.ids = {id}});
  }
  cache->delete_({.ids = {"never-added"}});
  ASSERT_TRUE(eventually([&] { return cache->flusher().pending_count() == 0 && cache->pending_cancellations() == 0; }));
  for (int i = 0; i < 30; ++i)
    EXPECT_TRUE(remote->get_store({})->get_by_ids({"short-" + std::to_string(i)}).empty()) << i;
}

// ======================================================================= durability

// A saved index holding the documents (hash embeddings), written straight to the directory.
void save_index(const std::string& dir, const std::vector<Document>& docs, const std::vector<std::string>& ids) {
  auto store = std::make_shared<FaissStore>(std::make_shared<detail::HashEmbeddings>());
  store->add_documents(docs, {.ids = ids});
  store->save_local(dir);
}

// A delete through the wrapper of a document the saved index holds is saved by the flush, as an
// addition is: neither a normal exit nor a kill after the flush leaves it for the next process.
TEST_F(VectorCacheTest, ADeleteIsSavedByTheFlushAndStaysDeletedForTheNextProcess) {
  for (const std::string end : {"exit", "kill"}) {
    SCOPED_TRACE(end);
    save_index(index_dir(), {doc("to delete"), doc("to keep")}, {"gone", "kept"});
    auto r = testing::run_process({testing::program_path("stashmere_vector_child").string(), "faiss-delete",
                                   index_dir(), root(), "gone", end},
                                  {"CV_CACHE_FLUSH_S=3600", "CV_CACHE_BATCH=100000", "CV_DISABLE_OPENAI_EMBEDDINGS=1"},
                                  "", "", {"OPENAI_API_KEY", "CV_OPENAI_API_KEY"});
    ASSERT_THAT(r.out, ::testing::HasSubstr("deleted 1")) << r.err;
    EXPECT_EQ(r.exit_code, end == "kill" ? 128 + SIGKILL : 0) << r.err;
    EXPECT_TRUE(saved_ids({"gone"}).empty());
    EXPECT_EQ(saved_ids({"kept"}), std::vector<std::string>{"kept"});
  }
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

// A process that deletes an item it never added itself (a stored one, found by a search it cached)
// no longer gets it from the query cache; cached searches that do not hold it stay.
TEST_F(VectorCacheTest, ADeleteDropsEveryCachedSearchHoldingTheIdWhoeverAddedIt) {
  HoldFlush hold;
  const Json meta{{"org_id", "acme"}, {"user_id", "u1"}};
  auto remote = provider_over({doc("the quarterly figures", meta), doc("lunch menu", meta)}, {"figures", "menu"});
  auto cache = CachingVectorProvider::create(remote, {.cache_dir = root()});
  const vectorstores::SearchOptions org_search{.k = 2, .org_id = "acme", .user_id = "u1"};
  const vectorstores::SearchOptions other_search{.k = 2, .org_id = "beta"};
  ASSERT_TRUE(holds(cache->similarity_search("quarterly figures", org_search), "figures"));
  ASSERT_TRUE(cache->similarity_search("quarterly figures", other_search).empty());
  ASSERT_EQ(cache->query_cache().size(), 2u);
  EXPECT_EQ(cache->delete_({.ids = {"figures"}, .org_id = "acme", .filter = meta}), 1u);
  EXPECT_EQ(cache->query_cache().size(), 1u);  // the other organisation's search is still cached
  EXPECT_FALSE(holds(cache->similarity_search("quarterly figures", org_search), "figures"));
}

// An organisation given only as the option places the document as the store does: found by a
// search of that organisation at once (not by another's), the searches cached before are dropped,
// and after the flush the stored copy carries it. Metadata naming another organisation is refused
// before anything is staged.
TEST_F(VectorCacheTest, AnOrganisationGivenOnlyAsTheOptionPlacesTheDocumentForSearches) {
  HoldFlush hold;
  auto remote = faiss_provider();
  auto cache = CachingVectorProvider::create(remote, {.cache_dir = root()});
  warm_up(*cache, *remote);
  const vectorstores::SearchOptions acme{.k = 3, .org_id = "acme", .user_id = "u1"};
  const vectorstores::SearchOptions beta{.k = 3, .org_id = "beta", .user_id = "u1"};
  EXPECT_TRUE(cache->similarity_search("roadmap", acme).empty());  // cached empty
  const auto ids = cache->add_documents({doc("roadmap for spring", {{"user_id", "u1"}})}, {.org_id = "acme"});
  EXPECT_TRUE(holds(cache->similarity_search("roadmap", acme), ids[0]));
  EXPECT_FALSE(holds(cache->similarity_search("roadmap", beta), ids[0]));
  EXPECT_THROW(cache->add_documents({doc("other", {{"org_id", "beta"}})}, {.org_id = "acme"}), utils::ValueError);
  EXPECT_EQ(cache->local_ids().size(), 2u);  // the warm-up and the roadmap
  core::run_exit_hooks();
  const auto stored = remote->get_store({})->get_by_ids(ids);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].metadata.value("org_id", ""), "acme");
  EXPECT_TRUE(holds(cache->similarity_search("roadmap", acme), ids[0]));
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

// Values are refused where they enter when they nest deeper than any reader takes back: the
// wrapper's additions and the FAISS store's, with nothing staged, queued or stored.
TEST_F(VectorCacheTest, MetadataNestedTooDeepIsRefusedBeforeAnythingIsStaged) {
  HoldFlush hold;
  auto remote = faiss_provider();
  auto cache = CachingVectorProvider::create(remote, {.cache_dir = root()});
  const Json deep = Json::parse(testing::nested_json_objects(core::kMaxStoredValueDepth));  // one level too deep as metadata
  const Json fine = Json::parse(testing::nested_json_objects(core::kMaxStoredValueDepth - 1));
  try {
    cache->add_documents({doc("shallow"), doc("deep", Json{{"x", deep}})}, {});
    ADD_FAILURE() << "no error";
  } catch (const utils::ValueError& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("nests deeper than 256 levels"));
  }
  EXPECT_TRUE(cache->local_ids().empty());
  EXPECT_EQ(cache->flusher().pending_count(), 0u);
  EXPECT_THROW(remote->get_store({})->add_documents({doc("deep", Json{{"x", deep}})}, {}), utils::ValueError);
  EXPECT_THROW(remote->get_store({.org_id = "acme"})->add_documents({doc("deep", Json{{"x", deep}})}, {}),
               utils::ValueError);
  EXPECT_EQ(std::static_pointer_cast<FaissStore>(remote->get_store({}))->size(), 0u);
  const auto ids = cache->add_documents({doc("deep enough", Json{{"x", fine}})}, {});
  core::run_exit_hooks();
  EXPECT_EQ(saved_ids(ids), ids);  // the saved index reads back
}

// ======================================================================= Milvus provider

class MilvusCacheTest : public VectorCacheTest {
 protected:
  void SetUp() override {
    VectorCacheTest::SetUp();
    server_.start();
  }
  std::shared_ptr<MilvusVectorStoreProvider> milvus(std::optional<std::string> uri = std::nullopt) {
    utils::AgentConfig c;
    c.org_id = "acme";
    c.vector_store.milvus.uri = uri.value_or(server_.uri());
    c.vector_store.milvus.fallback_dim = 16;
    c.vector_store.milvus.timeout = 5.0;
    c.api_keys_from_env = false;
    return std::make_shared<MilvusVectorStoreProvider>(c);
  }
  size_t requests_to(const std::string& path) {
    auto paths = server_.request_paths();
    return static_cast<size_t>(std::count(paths.begin(), paths.end(), path));
  }
  FakeMilvusServer server_;
};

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
