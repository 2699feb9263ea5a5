#pragma once
// Test environment of the long-term memory tiers: a temporary directory, hash embeddings, no
// service keys, a short flush interval, and either the real FAISS provider (a saved empty index,
// hash embeddings) with the real DuckDB fact graph, or the recording stand-ins. The module
// configuration names the data, cache and index directories. Every test runs in its own process
// (the caching wrappers and the global tier live for the process).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corvantis/stores/memory/storage_paths.hpp"
#include "corvantis/utils/memory_tools.hpp"
#include "corvantis/cache/stashmere.hpp"
#include "corvantis/common/exit_hooks.hpp"
#include "corvantis/common/redaction.hpp"
#include "corvantis/stores/kgraph/factory.hpp"
#include "corvantis/kgraph/providers/duckdb_sqlite/triplefold.hpp"
#include "corvantis/utils/agent_config.hpp"
#include "corvantis/stores/vectorstores/factory.hpp"
#include "corvantis/vectorstores/providers/faiss_store.hpp"
#include "corvantis/vectorstores/providers/flatindexer.hpp"
#include "corvantis/vectorstores/providers/hash_embeddings.hpp"
#include "testing/recording_stores.hpp"
#include "testing/support.hpp"

namespace corvantis::agents::memory::tiers_test {

namespace fs = std::filesystem;

template <class Pred>
bool eventually(Pred pred, double seconds = 20.0) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// Changes the working directory for its lifetime.
class ChdirGuard {
 public:
  explicit ChdirGuard(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ChdirGuard() { fs::current_path(old_); }

 private:
  fs::path old_;
};

inline std::shared_ptr<vectorstores::providers::Embedder> hash_embedding() {
  return std::make_shared<cache::detail::HashEmbeddings>();
}

class TierTest : public ::testing::Test {
 protected:
  // The caching layer chooses its shadow-index embedding, and the fact graph its database, once
  // per process; an earlier case may have installed the recording graph. Each case starts as it
  // would running alone.
  void SetUp() override {
    tools::clear_module_config();
    cache::CachingVectorProvider::_forget_shared_embedding();
    corvantis::agents::memory::_forget_startup_org_id();
    core::_forget_known_secrets();
    use_duckdb_graph();
  }
  void TearDown() override {
    core::run_exit_hooks();
    tools::clear_module_config();
    cache::CachingVectorProvider::_forget_shared_embedding();
  }

  std::string data_dir() const { return (tmp_.path() / "data").string(); }
  std::string cache_dir() const { return (tmp_.path() / "cache").string(); }
  std::string index_dir() const { return (tmp_.path() / "faiss_index").string(); }

  utils::AgentConfig config(const std::string& provider) const {
    utils::AgentConfig c;
    c.data_dir = data_dir();
    c.cache_dir = cache_dir();
    c.org_id = "acme";
    c.vector_store.provider = provider;
    c.vector_store.index_path = index_dir();
    c.api_keys_from_env = false;
    return c;
  }

  // The real FAISS provider (hash embeddings) over a saved empty index, as the factory's provider,
  // and the real DuckDB fact graph. Returns the provider the factory hands out.
  std::shared_ptr<vectorstores::VectorStore> use_faiss() {
    vectorstores::providers::FaissStore(hash_embedding()).save_local(index_dir());
    vectorstores::VectorStoreFactory::register_provider(
        "faiss_hash", [](const utils::AgentConfig& c) -> std::shared_ptr<vectorstores::VectorStore> {
          return std::make_shared<vectorstores::providers::FAISSVectorStoreProvider>(c, hash_embedding());
        });
    tools::set_module_config(config("faiss_hash"));
    return vectorstores::VectorStoreFactory::get_provider();
  }

  // The real DuckDB fact graph as the factory's default backend (as its library registers it), a
  // new one for this case.
  static void use_duckdb_graph() {
    kgraph::KGraphFactory::register_backend(kgraph::kDefaultKGraphBackend,
                                            [](const Json& config) -> std::shared_ptr<kgraph::KGraphBase> {
                                              std::string dir;
                                              if (auto it = config.find("PERSIST_DIR"); it != config.end() && it->is_string())
                                                dir = it->get<std::string>();
                                              return kgraph::providers::duckdb_sqlite::DuckSqliteGraph::create(dir);
                                            });
    kgraph::KGraphFactory::get_instance().reset();
    kgraph::providers::duckdb_sqlite::DuckSqliteGraph::_forget_instance();
  }

  // The recording stand-ins as the factory's provider and graph (also for the legacy
  // configuration's provider, "milvus", used when no module configuration is registered).
  void use_recording() {
    testing::install_recording_provider("recording", recorder_);
    testing::install_recording_provider("milvus", recorder_);
    testing::install_recording_graph(graph_);
    tools::set_module_config(config("recording"));
  }

  // The documents the saved FAISS index holds among `ids`.
  std::vector<core::Document> saved(const std::vector<std::string>& ids) const {
    return vectorstores::providers::FaissStore::load_local(index_dir(), hash_embedding())->get_by_ids(ids);
  }

  testing::EnvGuard hash_{"CV_DISABLE_OPENAI_EMBEDDINGS", "1"};
  testing::EnvGuard key1_{"OPENAI_API_KEY", std::nullopt};
  testing::EnvGuard key2_{"CV_OPENAI_API_KEY", std::nullopt};
  testing::EnvGuard flush_{"CV_CACHE_FLUSH_S", "0.05"};
  testing::EnvGuard settings_file_{"CV_CONFIG_FILE", std::nullopt};
  testing::TempDir tmp_;
  std::shared_ptr<testing::RecordingProvider> recorder_ = std::make_shared<testing::RecordingProvider>();
  std::shared_ptr<testing::RecordingGraph> graph_ = std::make_shared<testing::RecordingGraph>();
};

// Holds a wrapper's flush back after its first flush: long interval, huge batch.
struct HoldFlush {
  testing::EnvGuard interval{"CV_CACHE_FLUSH_S", "3600"};
  testing::EnvGuard batch{"CV_CACHE_BATCH", "100000"};
};

}  // namespace corvantis::agents::memory::tiers_test
