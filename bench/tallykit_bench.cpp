// count_tokens throughput: cold (every call misses the memo), the encoding alone, and memo hits.
// bench/tallykit_vs_js.sh runs this next to js-tiktoken on the same texts and prints the ratios.
#include <benchmark/benchmark.h>

#include <fstream>

#include "bench/tallykit_texts.hpp"
#include "corvantis/context/tallykit.hpp"
#include "corvantis/common/json.hpp"

#ifndef CORVANTIS_SOURCE_DIR
#error "CORVANTIS_SOURCE_DIR must be defined"
#endif

namespace corvantis::bench {

std::vector<std::string> tallykit_texts() {
  std::ifstream in(std::string(CORVANTIS_SOURCE_DIR) + "/tests/golden/tokens_corpus.json");
  const Json corpus = Json::parse(in);
  std::vector<std::string> out;
  for (int k = 0; k < kCopies; ++k)
    for (const auto& e : corpus)
      if (e.at("kind") != "long-run") out.push_back("[" + std::to_string(k) + "] " + e.at("text").get<std::string>());
  return out;
}

namespace {

const std::vector<std::string>& texts() {
  static const std::vector<std::string> t = tallykit_texts();
  return t;
}

int64_t total_bytes(const std::vector<std::string>& v, size_t n) {
  int64_t b = 0;
  for (size_t i = 0; i < n; ++i) b += static_cast<int64_t>(v[i].size());
  return b;
}

// More distinct texts than the memo holds, visited in a cycle: least-recently-used order makes
// every call a miss.
void BM_CountTokensCold(benchmark::State& state) {
  const auto& t = texts();
  if (t.size() <= context::kTokenMemoCapacity) state.SkipWithError("too few texts for a cold run");
  int64_t sink = 0;
  for (auto _ : state)
    for (const auto& s : t) sink += context::count_tokens(s);
  benchmark::DoNotOptimize(sink);
  state.SetBytesProcessed(state.iterations() * total_bytes(t, t.size()));
  state.counters["texts"] = static_cast<double>(t.size());
}
BENCHMARK(BM_CountTokensCold)->Unit(benchmark::kMillisecond);

void BM_EncodingCount(benchmark::State& state) {
  const auto& t = texts();
  const auto e = context::enc();
  if (!e) {
    state.SkipWithError("no tokenizer data file");
    return;
  }
  size_t sink = 0;
  for (auto _ : state)
    for (const auto& s : t) sink += e->count(s);
  benchmark::DoNotOptimize(sink);
  state.SetBytesProcessed(state.iterations() * total_bytes(t, t.size()));
}
BENCHMARK(BM_EncodingCount)->Unit(benchmark::kMillisecond);

// The first 1000 texts, all held by the memo after one warm-up pass.
void BM_CountTokensMemoHit(benchmark::State& state) {
  const auto& t = texts();
  const size_t n = std::min<size_t>(1000, t.size());
  for (size_t i = 0; i < n; ++i) context::count_tokens(t[i]);
  int64_t sink = 0;
  for (auto _ : state)
    for (size_t i = 0; i < n; ++i) sink += context::count_tokens(t[i]);
  benchmark::DoNotOptimize(sink);
  state.SetBytesProcessed(state.iterations() * total_bytes(t, n));
}
BENCHMARK(BM_CountTokensMemoHit)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvantis::bench

BENCHMARK_MAIN();
