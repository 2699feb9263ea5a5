// The start of a fact graph of many facts (DuckSqliteGraph::create in a process that has not built
// it yet), side by side in one run:
// - alone: the graph without a vector store (degraded mode), what the graph itself costs;
// - FAISS: the graph over a FAISS index on disk holding every fact's mirror;
// - Milvus: the graph over the fake Milvus server on 127.0.0.1 holding every mirror;
// - FAISS, unmarked and Milvus, unmarked: the same with every row's mark dropped before the start,
//   so that the start looks up every mirror (chunks of 512 ids), as every start did before rows
//   were marked (the start marks them again, which it did not do then).
// Each side has a graph file of its own with the same facts; the sides take turns, the first one
// rotating from round to round, and the median of the rounds is reported with the spread (least
// and most), with the lookups the Milvus starts sent. Targets: a FAISS and a Milvus start each cost
// at most twice the graph alone.
//
//   bench_triplefold_start [--rounds=5] [--facts=100000]   (Google Benchmark's --benchmark_* flags
//                                                          are accepted and ignored)
// With TRIPLEFOLD_START_BENCH_INFO set, each round's times and the graph's info lines are printed.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_rounds.hpp"
#include "corvantis/common/logging.hpp"
#include "corvantis/kgraph/providers/duckdb_sqlite/triplefold.hpp"
#include "corvantis/utils/memory_tools.hpp"
#include "corvantis/stores/vectorstores/factory.hpp"
#include "corvantis/vectorstores/providers/faiss_store.hpp"
#include "corvantis/vectorstores/providers/flatindexer.hpp"
#include "corvantis/vectorstores/providers/hash_embeddings.hpp"
#include "corvantis/vectorstores/providers/vellumark.hpp"
#include "testing/fake_milvus.hpp"

namespace {

namespace fs = std::filesystem;
using corvantis::Json;
using Graph = corvantis::kgraph::providers::duckdb_sqlite::DuckSqliteGraph;
using namespace corvantis::vectorstores::providers;
using Clock = std::chrono::steady_clock;

// A provider whose store cannot be had: the graph starts without one.
class NoStoreProvider : public corvantis::vectorstores::VectorStore {
 public:
  NoStoreProvider() : VectorStore(Json::object()) {}
  std::shared_ptr<corvantis::vectorstores::BackingStore> get_store(const corvantis::vectorstores::GetStoreOptions&) override {
    throw corvantis::utils::Error("no store in this round");
  }
};

void use_provider(const std::string& name) {
  corvantis::utils::AgentConfig config;
  config.vector_store.provider = name;
  corvantis::agents::tools::set_module_config(config);
}

void write_facts(Graph& graph, int n) {
  std::vector<corvantis::kgraph::FactRecord> batch;
  for (int i = 0; i < n; ++i) {
    batch.push_back({"entity " + std::to_string(i), "relates_to", "thing " + std::to_string(i % 977),
                     Json{{"user_id", "u" + std::to_string(i % 13)}, {"org_id", "o1"}}});
    if (batch.size() == 1000 || i + 1 == n) {
      graph.upsert_facts(batch);
      batch.clear();
    }
  }
  graph.save_mirrors();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  int facts = 100000;
  if (!corvantis_bench::take_count_options(argc, argv, {{"rounds", &rounds}, {"facts", &facts}})) return 2;
  setenv("CV_DISABLE_OPENAI_EMBEDDINGS", "1", 1);
  unsetenv("OPENAI_API_KEY");
  unsetenv("CV_OPENAI_API_KEY");
  corvantis::core::set_log_level(std::getenv("TRIPLEFOLD_START_BENCH_INFO") ? spdlog::level::info : spdlog::level::err);
  char tmpl[] = "/tmp/triplefold_start_bench_XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;

  auto embedding = std::make_shared<HashEmbeddings>(HashEmbeddings::Options{.dim = 32});
  const std::string index = (dir / "faiss_index").string();
  FaissStore::from_documents({corvantis::core::Document{.page_content = "an item", .metadata = {{"user_id", "u0"}}}},
                             embedding)
      ->save_local(index);
  corvantis::testing::FakeMilvusServer server;
  server.start();
  using corvantis::vectorstores::VectorStoreFactory;
  VectorStoreFactory::register_provider("bench_none", [](const corvantis::utils::AgentConfig&) {
    return std::make_shared<NoStoreProvider>();
  });
  VectorStoreFactory::register_provider("bench_faiss", [&](const corvantis::utils::AgentConfig& base) {
    corvantis::utils::AgentConfig c = base;
    c.vector_store.index_path = index;
    return std::make_shared<FAISSVectorStoreProvider>(c, embedding);
  });
  VectorStoreFactory::register_provider("bench_milvus", [&](const corvantis::utils::AgentConfig& base) {
    corvantis::utils::AgentConfig c = base;
    c.vector_store.milvus.uri = server.uri();
    c.vector_store.milvus.fallback_dim = 32;
    c.vector_store.milvus.timeout = 30.0;
    c.api_keys_from_env = false;
    return std::make_shared<MilvusVectorStoreProvider>(c);
  });

  // The graph files, each written once with its own store.
  struct Side {
    std::string name, provider, graph_dir;
    bool drop_marks = false;
    std::vector<double> ms;
    std::vector<std::size_t> lookups;
  };
  std::vector<Side> sides{{"alone", "bench_none", (dir / "alone").string()},
                          {"FAISS", "bench_faiss", (dir / "faiss").string()},
                          {"FAISS, unmarked", "bench_faiss", (dir / "faiss_unmarked").string(), true},
                          {"Milvus", "bench_milvus", (dir / "milvus").string()},
                          {"Milvus, unmarked", "bench_milvus", (dir / "milvus_unmarked").string(), true}};
  for (const Side& s : sides) {
    // The graph alone is written with mirrors too (its file is the same), then started without a store.
    use_provider(s.provider == "bench_none" ? "bench_faiss" : s.provider);
    const auto t0 = Clock::now();
    write_facts(*Graph::create(s.graph_dir), facts);
    Graph::_forget_instance();
    std::printf("written: %s, %d facts in %.1f s\n", s.name.c_str(), facts,
                std::chrono::duration<double>(Clock::now() - t0).count());
  }

  for (int r = 0; r < rounds; ++r) {
    for (std::size_t k = 0; k < sides.size(); ++k) {
      Side& s = sides[(r + k) % sides.size()];
      if (s.drop_marks) {
        use_provider("bench_none");
        Graph::create(s.graph_dir)->conn()->execute("UPDATE facts SET mirror_gen = NULL");
        Graph::_forget_instance();
      }
      use_provider(s.provider);
      server.clear_requests();
      const auto t0 = Clock::now();
      auto graph = Graph::create(s.graph_dir);
      s.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (std::getenv("TRIPLEFOLD_START_BENCH_INFO")) std::printf("round %d %s: %.1f ms\n", r, s.name.c_str(), s.ms.back());
      std::size_t lookups = 0;
      for (const auto& path : server.request_paths())
        if (path == "/v2/vectordb/entities/get" || path == "/v2/vectordb/entities/query") ++lookups;
      s.lookups.push_back(lookups);
      graph.reset();
      Graph::_forget_instance();
    }
  }

  const double alone = corvantis_bench::median(sides[0].ms);
  bool missed = false;
  std::printf("\nstart of a graph of %d facts, %d rounds (median, least-most):\n", facts, rounds);
  for (const Side& s : sides) {
    const double med = corvantis_bench::median(s.ms);
    std::printf("  %-17s %8.1f ms  (%.1f-%.1f)  %.2fx alone  store lookups per start: %zu\n", s.name.c_str(), med,
                *std::min_element(s.ms.begin(), s.ms.end()), *std::max_element(s.ms.begin(), s.ms.end()), med / alone,
                s.lookups.empty() ? std::size_t{0} : *std::max_element(s.lookups.begin(), s.lookups.end()));
    if ((s.name == "FAISS" || s.name == "Milvus") && med > 2.0 * alone) missed = true;
  }
  std::printf("target: a FAISS and a Milvus start each at most 2x the graph alone: %s\n", missed ? "MISSED" : "met");
  Graph::_forget_instance();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return missed ? 3 : 0;
}
