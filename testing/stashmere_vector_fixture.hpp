#pragma once
// Fixtures of the caching vector provider's test files: the environment of every case (hash
// embeddings, no service keys, a short flush interval) over FAISS indexes in a temporary directory
// or the fake Milvus server, a held flush thread, and a provider whose calls a test can hold at a
// chosen point.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvantis/cache/stashmere.hpp"
#include "corvantis/common/exit_hooks.hpp"
#include "corvantis/utils/memory_tools.hpp"
#include "corvantis/vectorstores/providers/faiss_store.hpp"
#include "corvantis/vectorstores/providers/flatindexer.hpp"
#include "corvantis/vectorstores/providers/vellumark.hpp"
#include "testing/fake_milvus.hpp"
#include "testing/stashmere_test_support.hpp"
#include "testing/support.hpp"

namespace corvantis::cache::test_support {

using core::Document;
using testing::FakeMilvusServer;
using vectorstores::providers::FaissStore;
using vectorstores::providers::FAISSVectorStoreProvider;
using vectorstores::providers::MilvusVectorStoreProvider;

inline Document doc(const std::string& text, Json meta = Json::object()) {
  return Document{text, std::move(meta), std::nullopt};
}

inline std::vector<std::string> ids_of(const std::vector<Document>& docs) {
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
inline void warm_up(CachingVectorProvider& cache, vectorstores::VectorStore& remote) {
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

inline bool holds(const std::vector<Document>& docs, const std::string& id) {
  const auto ids = ids_of(docs);
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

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

}  // namespace corvantis::cache::test_support
