// Search latency of the FAISS provider (FAISSVectorStoreProvider::similarity_search over a store it
// loaded from disk) against a raw FAISS IndexFlatIP holding the same vectors, for 10k and 100k
// documents of 128 and 1536 dimensions, k = 4. The provider's embedding is a lookup table of the
// query vectors, so both sides search the same vectors and the difference is the provider's own
// work (options, filter assembly, locking, row-to-document mapping, document copies).
//
// After the runs, the program prints one line per configuration:
//   ratio N=<docs> dim=<d>: provider <us> us / raw <us> us = <ratio>x
// Each configuration runs five times; the ratio is taken between the medians. Target: at most 1.3x.
#include <benchmark/benchmark.h>
#include <faiss/IndexFlat.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "corvantis/common/logging.hpp"
#include "corvantis/vectorstores/providers/faiss_store.hpp"
#include "corvantis/vectorstores/providers/flatindexer.hpp"

namespace {

using corvantis::Json;
using corvantis::core::Document;
using namespace corvantis::vectorstores::providers;

constexpr int kQueries = 64;
constexpr int kK = 4;

// Query text -> its precomputed vector.
class TableEmbedder : public Embedder {
 public:
  std::unordered_map<std::string, std::vector<float>> table;
  std::vector<float> embed_query(const std::string& text) override { return table.at(text); }
  std::vector<std::vector<float>> embed_documents(const std::vector<std::string>& texts) override {
    std::vector<std::vector<float>> out;
    for (const auto& t : texts) out.push_back(table.at(t));
    return out;
  }
};

std::vector<float> random_unit(std::mt19937& rng, int dim) {
  std::normal_distribution<float> nd;
  std::vector<float> v(static_cast<size_t>(dim));
  double norm = 0;
  for (auto& x : v) {
    x = nd(rng);
    norm += static_cast<double>(x) * x;
  }
  for (auto& x : v) x = static_cast<float>(x / std::sqrt(norm));
  return v;
}

struct Setup {
  std::unique_ptr<faiss::IndexFlatIP> raw;
  std::shared_ptr<FAISSVectorStoreProvider> provider;
  std::vector<std::vector<float>> queries;
  std::filesystem::path dir;
  ~Setup() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// One setup per (documents, dimension), built on first use and kept for both benchmarks.
Setup& setup_for(int n, int dim) {
  static std::map<std::pair<int, int>, std::unique_ptr<Setup>> setups;
  auto& slot = setups[{n, dim}];
  if (slot) return *slot;
  slot = std::make_unique<Setup>();
  Setup& s = *slot;
  std::mt19937 rng(static_cast<unsigned>(n * 31 + dim));
  auto embedder = std::make_shared<TableEmbedder>();
  for (int q = 0; q < kQueries; ++q) {
    s.queries.push_back(random_unit(rng, dim));
    embedder->table["q" + std::to_string(q)] = s.queries.back();
  }
  s.raw = std::make_unique<faiss::IndexFlatIP>(dim);
  FaissStore store(embedder);
  constexpr int kChunk = 10'000;
  for (int start = 0; start < n; start += kChunk) {
    int count = std::min(kChunk, n - start);
    std::vector<Document> docs;
    std::vector<std::vector<float>> vectors;
    std::vector<float> flat;
    for (int i = start; i < start + count; ++i) {
      docs.push_back(Document{.page_content = "document " + std::to_string(i),
                              .metadata = Json{{"user_id", "u" + std::to_string(i % 10)}, {"n", i}},
                              .id = "d" + std::to_string(i)});
      vectors.push_back(random_unit(rng, dim));
      flat.insert(flat.end(), vectors.back().begin(), vectors.back().end());
    }
    store.add_embeddings(docs, vectors);
    s.raw->add(count, flat.data());
  }
  s.dir = std::filesystem::temp_directory_path() /
          ("corvantis-flatindexer-bench-" + std::to_string(n) + "-" + std::to_string(dim));
  std::filesystem::remove_all(s.dir);
  store.save_local(s.dir.string());
  corvantis::utils::AgentConfig config;
  config.vector_store.index_path = s.dir.string();
  s.provider = std::make_shared<FAISSVectorStoreProvider>(config, embedder);
  return s;
}

void BM_RawIndexFlatIP(benchmark::State& state) {
  Setup& s = setup_for(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::vector<float> distances(kK);
  std::vector<faiss::Index::idx_t> labels(kK);
  int q = 0;
  for (auto _ : state) {
    s.raw->search(1, s.queries[static_cast<size_t>(q)].data(), kK, distances.data(), labels.data());
    benchmark::DoNotOptimize(labels.data());
    q = (q + 1) % kQueries;
  }
}

void BM_ProviderSearch(benchmark::State& state) {
  Setup& s = setup_for(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  int q = 0;
  for (auto _ : state) {
    auto docs = s.provider->similarity_search("q" + std::to_string(q), {.k = kK});
    benchmark::DoNotOptimize(docs.data());
    q = (q + 1) % kQueries;
  }
}

void configurations(benchmark::internal::Benchmark* b) {
  for (int n : {10'000, 100'000})
    for (int dim : {128, 1536}) b->Args({n, dim});
  // The machine may be shared: five repetitions, and the ratios are taken between medians.
  b->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
}

BENCHMARK(BM_RawIndexFlatIP)->Apply(configurations);
BENCHMARK(BM_ProviderSearch)->Apply(configurations);

// Keeps the median time per iteration of every benchmark (the single run's time when it was not
// repeated), to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> times_us;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      const std::string key = r.run_name.function_name + "/" + r.run_name.args;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      const bool single = r.run_type == Run::RT_Iteration && r.iterations > 0 && !times_us.count(key);
      if (median || single) times_us[key] = r.GetAdjustedRealTime();  // in the run's unit (microseconds)
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  corvantis::core::set_log_level(spdlog::level::warn);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (int n : {10'000, 100'000}) {
    for (int dim : {128, 1536}) {
      const std::string suffix = "/" + std::to_string(n) + "/" + std::to_string(dim);
      auto p = reporter.times_us.find("BM_ProviderSearch" + suffix);
      auto r = reporter.times_us.find("BM_RawIndexFlatIP" + suffix);
      if (p == reporter.times_us.end() || r == reporter.times_us.end() || r->second <= 0) continue;
      std::printf("ratio N=%d dim=%d: provider %.1f us / raw %.1f us = %.3fx\n", n, dim, p->second, r->second,
                  p->second / r->second);
    }
  }
  benchmark::Shutdown();
  return 0;
}
