// Thread memory against the raw engines, on real DuckDB files and FAISS indexes, 128-dimension
// hash vectors, OpenMP on one thread.
//
// - search/<N>: Banterhold::similarity_search (k = 5) on a thread of N turns (1,000 and 10,000)
//   against raw/<N>: faiss::IndexFlatIP::search (k = 5) of the same query vector over the same
//   vectors. Target: at most 1.3x. Measured in CPU time.
// - add: Banterhold::add of new texts (CV_THREAD_PERSIST_EVERY above the run length, so no save)
//   against add_raw: the same steps done raw: the SHA-256 turn id, "SELECT 1" for the repeat test,
//   the hash vector, IndexFlatIP::add and the row INSERT, through corvantis/db/duck.hpp on a table
//   of the same shape. Target: at most 1.3x. Measured in wall-clock time.
// The two sides of each comparison alternate in rounds within one run (round r of one side, then
// round r of the other, the first side changing from round to round), so that a change of machine
// load hits both; the ratio is taken between the medians of the rounds. At the end the program prints the ratios, one save
// (Banterhold::persist_index) at both sizes and the construction of a memory per call on the
// 10,000-turn thread once no other object of it is alive, without target.
#include <benchmark/benchmark.h>
#include <faiss/IndexFlat.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_rounds.hpp"
#include "corvantis/agents/memory/banterhold.hpp"
#include "corvantis/common/hashing.hpp"
#include "corvantis/common/logging.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/db/duck.hpp"
#include "corvantis/vectorstores/providers/faiss_store.hpp"
#include "corvantis/vectorstores/providers/hash_embeddings.hpp"

namespace {

namespace fs = std::filesystem;
using corvantis::Json;
using corvantis::agents::memory::Banterhold;
using corvantis::vectorstores::providers::HashEmbeddings;

constexpr int kSearchRounds = 15;
constexpr int kAddRounds = 15;
constexpr double kSearchRoundSeconds = 0.05;
constexpr double kAddRoundSeconds = 0.2;  // an add waits for DuckDB's log write
constexpr int kK = 5;
constexpr int kQueries = 64;
const std::vector<int> kSizes = {1000, 10000};

fs::path g_dir;

std::vector<float> hash_vector(const std::string& text) {
  static HashEmbeddings hash({.dim = 128});
  return hash.embed_query(text);
}

std::string turn_text(int i) { return "conversation turn number " + std::to_string(i) + " about the quarterly plan"; }
std::string query_text(int q) { return "what did we say about item " + std::to_string(q); }

struct SearchSetup {
  std::unique_ptr<Banterhold> memory;
  std::unique_ptr<faiss::IndexFlatIP> raw;
  std::vector<std::vector<float>> query_vectors;
};

std::map<int, SearchSetup> g_search;

// The turns as add() would store them, written straight into the thread's table; the first
// Banterhold of the thread then indexes them from the table (the reconciliation at load) and saves.
void seed_thread(const fs::path& thread_dir, const std::string& user, const std::string& thread, int n) {
  fs::create_directories(thread_dir);
  auto conn = corvantis::db::Connection::open((thread_dir / "context.duckdb").string());
  conn->execute("CREATE TABLE IF NOT EXISTS turns (id TEXT PRIMARY KEY, text TEXT, meta TEXT)");
  std::vector<corvantis::db::Params> rows;
  for (int i = 0; i < n; ++i) {
    const std::string text = turn_text(i);
    const Json meta{{"user_id", user}, {"thread_id", thread}, {"org_id", "bench"},
                    {"created_at", "2026-01-01T00:00:00.000000+00:00"}, {"role_level", 0}};
    rows.push_back({corvantis::core::sha256_hex(user + "|" + thread + "|" + text), text, corvantis::core::json_dumps(meta)});
  }
  conn->transaction([&] { conn->execute_many("INSERT INTO turns VALUES (?, ?, ?)", rows); });
}

SearchSetup& search_setup(int n) {
  auto& s = g_search[n];
  if (s.memory) return s;
  const std::string thread = "search-" + std::to_string(n);
  seed_thread(g_dir / "memory_cache" / "threads" / "org_bench" / "bench-user" / thread, "bench-user", thread, n);
  s.memory = std::make_unique<Banterhold>(corvantis::agents::memory::BanterholdOptions{
      .user_id = "bench-user", .thread_id = thread, .org_id = "bench", .data_dir = g_dir.string()});
  if (!s.memory->index() || s.memory->index()->size() != static_cast<size_t>(n))
    throw std::runtime_error("the thread was not indexed from its turns");
  s.raw = std::make_unique<faiss::IndexFlatIP>(128);
  for (int i = 0; i < n; ++i) s.raw->add(1, hash_vector(turn_text(i)).data());
  for (int q = 0; q < kQueries; ++q) s.query_vectors.push_back(hash_vector(query_text(q)));
  return s;
}

void BM_Search(benchmark::State& state, int n) {
  SearchSetup& s = search_setup(n);
  int q = 0;
  for (auto _ : state) {
    auto texts = s.memory->similarity_search(query_text(q), kK);
    benchmark::DoNotOptimize(texts.data());
    q = (q + 1) % kQueries;
  }
}

void BM_SearchRaw(benchmark::State& state, int n) {
  SearchSetup& s = search_setup(n);
  std::vector<float> distances(kK);
  std::vector<faiss::Index::idx_t> labels(kK);
  int q = 0;
  for (auto _ : state) {
    s.raw->search(1, s.query_vectors[static_cast<size_t>(q)].data(), kK, distances.data(), labels.data());
    benchmark::DoNotOptimize(labels.data());
    q = (q + 1) % kQueries;
  }
}

struct AddSetup {
  std::unique_ptr<Banterhold> memory;
  std::shared_ptr<corvantis::db::Connection> raw_conn;
  std::unique_ptr<faiss::IndexFlatIP> raw_index;
  std::string meta_json;
  long next_ours = 0;
  long next_raw = 0;
};

AddSetup g_add;

AddSetup& add_setup() {
  AddSetup& s = g_add;
  if (s.memory) return s;
  s.memory = std::make_unique<Banterhold>(corvantis::agents::memory::BanterholdOptions{
      .user_id = "bench-user", .thread_id = "adds", .org_id = "bench", .data_dir = g_dir.string()});
  fs::create_directories(g_dir / "raw");
  s.raw_conn = corvantis::db::Connection::open((g_dir / "raw" / "context.duckdb").string());
  s.raw_conn->execute("CREATE TABLE IF NOT EXISTS turns (id TEXT PRIMARY KEY, text TEXT, meta TEXT)");
  s.raw_index = std::make_unique<faiss::IndexFlatIP>(128);
  // A stored metadata text of the same shape and length as the thread memory's.
  s.meta_json = corvantis::core::json_dumps(Json{{"user_id", "bench-user"},
                                                 {"thread_id", "adds"},
                                                 {"org_id", "bench"},
                                                 {"created_at", "2026-01-01T00:00:00.000000+00:00"},
                                                 {"role_level", 0}});
  return s;
}

void BM_Add(benchmark::State& state) {
  AddSetup& s = add_setup();
  for (auto _ : state) benchmark::DoNotOptimize(s.memory->add("ours " + turn_text(static_cast<int>(++s.next_ours))));
}

void BM_AddRaw(benchmark::State& state) {
  AddSetup& s = add_setup();
  for (auto _ : state) {
    const std::string text = "raw! " + turn_text(static_cast<int>(++s.next_raw));
    const std::string id = corvantis::core::sha256_hex("bench-user|adds|" + text);
    if (s.raw_conn->query_value("SELECT 1 FROM turns WHERE id=?", {id})) continue;
    const auto vector = hash_vector(text);
    s.raw_index->add(1, vector.data());
    s.raw_conn->execute("INSERT INTO turns VALUES (?, ?, ?)", {id, text, s.meta_json});
  }
}

// Searches are measured in CPU time (they compute only; a loaded machine's preemption would
// otherwise dominate), adds in wall-clock time (they wait for DuckDB's log writes).
class RoundReporter : public corvantis_bench::RoundReporter {
 protected:
  double round_time(const Run& r) const override {
    return r.run_name.time_type.empty() ? r.GetAdjustedCPUTime() : r.GetAdjustedRealTime();
  }
};

using corvantis_bench::median;

}  // namespace

int main(int argc, char** argv) {
  ::setenv("OMP_NUM_THREADS", "1", 1);  // before FAISS starts its thread pool
  ::setenv("CV_DISABLE_OPENAI_EMBEDDINGS", "1", 1);
  ::setenv("CV_THREAD_PERSIST_EVERY", "1000000000", 1);
  corvantis::core::set_log_level(spdlog::level::warn);
  char tmpl[] = "/tmp/banterhold_bench_XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  g_dir = tmpl;

  // Every search round first, then the add rounds (the adds leave DuckDB work behind that would
  // slow whatever ran next). Within a round the side that runs first alternates.
  for (int n : kSizes) {
    const std::string cmp = "search_" + std::to_string(n);
    for (int round = 0; round < kSearchRounds; ++round) {
      const std::string suffix = "/round:" + std::to_string(round);
      auto ours = [&] {
        benchmark::RegisterBenchmark((cmp + "/banterhold" + suffix).c_str(), BM_Search, n)
            ->MinTime(kSearchRoundSeconds)->Unit(benchmark::kMicrosecond);
      };
      auto raw = [&] {
        benchmark::RegisterBenchmark((cmp + "/raw" + suffix).c_str(), BM_SearchRaw, n)
            ->MinTime(kSearchRoundSeconds)->Unit(benchmark::kMicrosecond);
      };
      corvantis_bench::in_turn(round, ours, raw);
    }
  }
  for (int round = 0; round < kAddRounds; ++round) {
    const std::string suffix = "/round:" + std::to_string(round);
    auto ours = [&] {
      benchmark::RegisterBenchmark(("add/banterhold" + suffix).c_str(), BM_Add)
          ->MinTime(kAddRoundSeconds)->Unit(benchmark::kMicrosecond)->UseRealTime();
    };
    auto raw = [&] {
      benchmark::RegisterBenchmark(("add/raw" + suffix).c_str(), BM_AddRaw)
          ->MinTime(kAddRoundSeconds)->Unit(benchmark::kMicrosecond)->UseRealTime();
    };
    corvantis_bench::in_turn(round, ours, raw);
  }
  benchmark::Initialize(&argc, argv);
  // The threads are built before the first round, outside the measurements.
  for (int n : kSizes) search_setup(n);
  add_setup();
  RoundReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  for (const auto& [cmp, sides] : reporter.times) {
    auto ours = sides.find("banterhold");
    auto raw = sides.find("raw");
    if (ours == sides.end() || raw == sides.end()) continue;
    const double o = median(ours->second), r = median(raw->second);
    // Also the median of the rounds' own ratios: each round's two sides ran back to back.
    std::vector<double> paired;
    for (size_t i = 0; i < std::min(ours->second.size(), raw->second.size()); ++i)
      paired.push_back(ours->second[i] / raw->second[i]);
    std::printf("ratio %s: banterhold %.2f us / raw %.2f us = %.3fx (medians of %zu rounds; target <= 1.3x); "
                "median of per-round ratios %.3fx\n",
                cmp.c_str(), o, r, o / r, ours->second.size(), median(paired));
  }
  for (int n : kSizes) {
    auto& memory = *search_setup(n).memory;
    const auto start = std::chrono::steady_clock::now();
    memory.persist_index();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("save of %d turns: %.2f ms\n", n, ms);
  }
  {
    // A memory built per call (context assembly) on a thread none of whose objects is alive: each
    // build finds the thread's kept state (the thread was used last) instead of loading the index.
    // The index stays referenced here, so a reload could not come back at the same address.
    auto& loaded = g_search.at(10000).memory;
    const auto kept = loaded->index();
    loaded.reset();  // the thread's last object: its state stays loaded
    constexpr int kBuilds = 200;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBuilds; ++i) {
      Banterhold per_call({.user_id = "bench-user", .thread_id = "search-10000", .org_id = "bench", .data_dir = g_dir.string()});
      if (per_call.index() != kept) throw std::runtime_error("a memory built per call reloaded its thread's index");
    }
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / kBuilds;
    std::printf("construction per call on a loaded thread of 10000 turns: %.1f us\n", us);
  }
  benchmark::Shutdown();
  // The thread memories go (their last save included) before their directory does.
  g_search.clear();
  g_add.memory.reset();
  g_add.raw_conn.reset();
  std::error_code ec;
  fs::remove_all(g_dir, ec);
  return 0;
}
