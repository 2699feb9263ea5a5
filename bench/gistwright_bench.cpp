// The memory digest.
//  - BM_CacheHit: summarize_memory answered from the summary cache, on 1 and 8 threads, next to
//    BM_CacheHitBaseline, the bare work any hit needs (the key written from the filter, the TTL
//    read from the environment, one map lookup under a shared lock and a copy of the text).
//  - BM_MapReduce200Docs: one digest of 200 stored documents too long for a single call, against
//    the fake OpenAI service (chat and embeddings) and a real FAISS index. Counters: the model
//    calls it made (map, reduce) and the number the map-reduce arithmetic predicts.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "corvantis/agents/memory/gistwright.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/llm/mindmint.hpp"
#include "corvantis/stores/vectorstores/factory.hpp"
#include "corvantis/vectorstores/providers/embedding_clients.hpp"
#include "corvantis/vectorstores/providers/faiss_store.hpp"
#include "testing/fake_openai.hpp"

namespace {

namespace fs = std::filesystem;
using corvantis::Json;
using corvantis::agents::memory::summarize_memory;

constexpr int kDocs = 200;
const Json kHitFilter = Json{{"user_id", "u1"}, {"org_id", "acme"}, {"scope", {{"$ne", "global"}}}};

corvantis::testing::FakeOpenAI* g_fake = nullptr;
fs::path g_dir;

void write_settings(const std::string& provider) {
  std::ofstream out(g_dir / "corvantis.toml", std::ios::trunc);
  out << "LLM_PROVIDER = \"openai\"\nOPENAI_MODEL = \"fake-gpt\"\nDATA_DIR = \"" << g_dir.string() << "\"\n"
      << "[VECTOR_STORE]\nPROVIDER = \"" << provider << "\"\n";
}

// 200 documents of 120 characters: 24000 characters, above the single-call threshold.
void write_index() {
  std::vector<corvantis::core::Document> docs;
  for (int i = 0; i < kDocs; ++i) {
    std::string text = "note " + std::to_string(i) + " ";
    text += std::string(120 - text.size(), static_cast<char>('a' + i % 26));
    docs.push_back({text, Json{{"user_id", "u1"}, {"org_id", "acme"}}, "doc-" + std::to_string(i)});
  }
  corvantis::vectorstores::providers::FaissStore::from_documents(
      docs, corvantis::vectorstores::providers::make_openai_embeddings(std::nullopt))
      ->save_local((g_dir / "faiss_index").string());
}

size_t calls_with_head(const std::string& head) {
  size_t n = 0;
  for (const Json& body : g_fake->chat_requests()) {
    const Json& m = body.at("messages");
    if (m.size() == 1 && m[0].value("content", "").rfind(head, 0) == 0) ++n;
  }
  return n;
}

// The calls the map-reduce path makes for n partial summaries: n map calls, then rounds of
// ceil(partials / chunk) reduce calls with the chunk shrinking by one per round down to 2.
long long predicted_calls(long long n, long long chunk) {
  long long calls = n;
  for (int round = 0; n > 1 && round < 10; ++round) {
    n = (n + chunk - 1) / chunk;
    calls += n;
    chunk = std::max(chunk - 1, 2LL);
  }
  return calls;
}

void BM_CacheHit(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    out = summarize_memory(kHitFilter, {.org_id = "acme", .max_tokens = 8000});
    benchmark::DoNotOptimize(out);
  }
  if (out.empty()) state.SkipWithError("the cache did not hold the summary");
}
BENCHMARK(BM_CacheHit)->Threads(1)->Threads(8)->UseRealTime();

std::shared_mutex g_base_mu;
std::unordered_map<std::string, std::pair<double, std::string>> g_base_map;

void BM_CacheHitBaseline(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    std::string key = "org=acme|flt=" + corvantis::core::json_dumps(kHitFilter, {.sort_keys = true, .compact = true});
    const char* ttl = std::getenv("CV_SUMMARY_TTL_SECONDS");
    benchmark::DoNotOptimize(corvantis::core::parse_int(ttl ? ttl : "90"));
    std::shared_lock<std::shared_mutex> guard(g_base_mu);
    auto it = g_base_map.find(key);
    if (it != g_base_map.end()) out = it->second.second;
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_CacheHitBaseline)->Threads(1)->Threads(8)->UseRealTime();

void BM_MapReduce200Docs(benchmark::State& state) {
  setenv("CV_SUMMARY_TTL_SECONDS", "0", 1);  // every iteration summarises afresh
  size_t map_calls = 0, reduce_calls = 0, runs = 0;
  for (auto _ : state) {
    g_fake->clear_requests();
    std::string out = summarize_memory(Json{{"user_id", "u1"}});
    benchmark::DoNotOptimize(out);
    state.PauseTiming();
    map_calls += calls_with_head("Summarize the following document");
    reduce_calls += calls_with_head("Combine these summaries");
    ++runs;
    state.ResumeTiming();
  }
  setenv("CV_SUMMARY_TTL_SECONDS", "90", 1);
  state.counters["map_calls"] = static_cast<double>(map_calls) / static_cast<double>(runs);
  state.counters["reduce_calls"] = static_cast<double>(reduce_calls) / static_cast<double>(runs);
  state.counters["model_calls"] = static_cast<double>(map_calls + reduce_calls) / static_cast<double>(runs);
  state.counters["predicted_calls"] = static_cast<double>(predicted_calls(kDocs, 5));
}
BENCHMARK(BM_MapReduce200Docs)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/gistwright_bench_XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  g_dir = tmpl;
  corvantis::testing::FakeOpenAI fake;
  fake.load_script(Json{{"embeddings", {{"dim", 32}}}, {"default", {{"content", "a short summary"}}}});
  fake.start();
  g_fake = &fake;
  // Settings before any thread starts.
  setenv("OPENAI_API_KEY", "sk-bench", 1);
  setenv("OPENAI_BASE_URL", fake.base_url().c_str(), 1);
  setenv("CV_CONFIG_FILE", (g_dir / "corvantis.toml").c_str(), 1);
  setenv("CV_SUMMARY_TTL_SECONDS", "90", 1);
  unsetenv("CV_SUMMARY_MAX_DOCS");
  unsetenv("CV_SUMMARY_REDUCE_CHUNK");
  write_settings("faiss");
  write_index();
  // One digest fills the cache entry the hit benchmark reads.
  if (summarize_memory(kHitFilter, {.org_id = "acme", .max_tokens = 8000}).empty()) {
    std::cerr << "warm-up digest came back empty\n";
  }
  g_base_map.emplace("org=acme|flt=" + corvantis::core::json_dumps(kHitFilter, {.sort_keys = true, .compact = true}),
                     std::make_pair(0.0, std::string("a short summary")));

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fake.stop();
  std::error_code ec;
  fs::remove_all(g_dir, ec);
  return 0;
}
