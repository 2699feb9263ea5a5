// Caching knowledge graph against the fact graph it wraps, on real DuckDB files.
//
// Upsert: acknowledged CachingKGraph::upsert_fact (one outbox row, queued for "KGFlush") against
// direct DuckSqliteGraph::upsert_fact (the fact row and its mirror in an in-memory store). Both
// sides write the same list of facts into the same graph and mirror store: before each side's
// run the graph's facts, the mirror store and the outbox are emptied, so each side starts from
// the same state. The two sides alternate for several rounds in one run (the side that goes
// first alternates too); the best round of each side is compared. While the rounds run the
// flush thread is held back (long interval, huge batch), so the replay does not compete with the
// direct side; the replay is then timed on its own: every round's facts queued again, then one
// flush of all queued rows into the emptied graph and store. Target: upsert rate at least 2x the
// direct rate.
//
//   bench_stashmere [--rounds=5] [--facts=200]      (--facts: facts per round and side; Google
//                                                   Benchmark's --benchmark_* flags are ignored)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_rounds.hpp"
#include "corvantis/cache/stashmere.hpp"
#include "corvantis/common/exit_hooks.hpp"
#include "corvantis/db/duck.hpp"
#include "testing/memory_store_double.hpp"
#include "corvantis/kgraph/providers/duckdb_sqlite/triplefold.hpp"

namespace {

namespace fs = std::filesystem;
using corvantis::Json;
using corvantis::cache::CachingKGraph;
using corvantis::kgraph::providers::duckdb_sqlite::DuckSqliteGraph;
using Clock = std::chrono::steady_clock;

Json fact_metadata(long i) {
  Json m = Json::object();
  m["user_id"] = "user-" + std::to_string(i % 17);
  m["org_id"] = "org-1";
  m["graph_slice_id"] = "slice-" + std::to_string(i % 5);
  m["source"] = "benchmark";
  return m;
}

struct Fact {
  std::string subject;
  std::string object;
  Json meta;
};

// The facts of a round: the same list for both sides.
std::vector<Fact> round_facts(int round, int n) {
  std::vector<Fact> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const long id = static_cast<long>(round) * n + i;
    out.push_back({"entity-" + std::to_string(id), "entity-" + std::to_string(id + 1), fact_metadata(id)});
  }
  return out;
}

template <class Upsert>
double run_side(const std::vector<Fact>& facts, Upsert&& upsert) {
  const auto t0 = Clock::now();
  for (const auto& f : facts) upsert(f.subject, "relates_to", f.object, f.meta);
  return static_cast<double>(facts.size()) / std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  int per_round = 200;
  if (!corvantis_bench::take_count_options(argc, argv, {{"rounds", &rounds}, {"facts", &per_round}})) return 2;
  setenv("CV_CACHE_FLUSH_S", "3600", 1);
  setenv("CV_CACHE_BATCH", "100000000", 1);
  setenv("CV_CACHE_EXIT_WAIT_S", "600", 1);

  char tmpl[] = "/tmp/stashmere_bench_XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  auto store = std::make_shared<corvantis::kgraph::testing_double::MemoryBackingStore>();
  corvantis::kgraph::testing_double::install_default_store("bench_memory", store);
  auto graph = DuckSqliteGraph::create((dir / "graph").string());
  auto cached = CachingKGraph::create(graph, {.cache_dir = (dir / "cache").string()});

  // Warm-up: both paths once (the wrapper's first item is flushed at once).
  graph->upsert_fact("warm", "p", "o", fact_metadata(0));
  cached->upsert_fact("warm-c", "p", "o", fact_metadata(0));
  while (cached->outbox()->query_value("SELECT count(*) FROM outbox")->as_int() != 0) {
  }

  // The state every side starts from: no facts in the graph, its mirror store and the outbox.
  // Ids the held-back flush thread still has queued then name no row; its final flush skips them.
  auto reset = [&] {
    graph->conn()->execute("DELETE FROM facts");
    store->clear();
    cached->outbox()->execute("DELETE FROM outbox");
  };
  auto direct = [&](const std::string& s, const char* p, const std::string& o, const Json& m) {
    graph->upsert_fact(s, p, o, m);
  };
  auto acked = [&](const std::string& s, const char* p, const std::string& o, const Json& m) {
    cached->upsert_fact(s, p, o, m);
  };
  double best_direct = 0, best_cached = 0;
  std::vector<std::vector<Fact>> all_facts;
  for (int r = 0; r < rounds; ++r) {
    all_facts.push_back(round_facts(r, per_round));
    const auto& facts = all_facts.back();
    const auto [d, c] = corvantis_bench::in_turn(
        r,
        [&] {
          reset();
          return run_side(facts, direct);
        },
        [&] {
          reset();
          return run_side(facts, acked);
        });
    std::printf("round %d: direct %.0f facts/s, cached %.0f facts/s\n", r, d, c);
    best_direct = std::max(best_direct, d);
    best_cached = std::max(best_cached, c);
  }

  // Replay of every round's facts into the emptied graph and store, timed on its own.
  reset();
  for (const auto& facts : all_facts)
    for (const auto& f : facts) cached->upsert_fact(f.subject, "relates_to", f.object, f.meta);
  std::vector<std::int64_t> ids;
  for (const auto& row : cached->outbox()->query("SELECT id FROM outbox ORDER BY id")) ids.push_back(row[0].as_int());
  const auto t0 = Clock::now();
  cached->flush_ids(ids);
  const double replay_s = std::chrono::duration<double>(Clock::now() - t0).count();
  const auto left = cached->outbox()->query_value("SELECT count(*) FROM outbox")->as_int();
  const auto in_graph = graph->conn()->query_value("SELECT count(*) FROM facts")->as_int();

  std::printf("best direct DuckSqliteGraph::upsert_fact: %.0f facts/s\n", best_direct);
  std::printf("best acknowledged CachingKGraph::upsert_fact: %.0f facts/s\n", best_cached);
  std::printf("ratio cached/direct: %.2fx (target >= 2x)\n", best_cached / best_direct);
  std::printf("replay: %zu rows in %.3f s = %.0f rows/s (%lld left in the outbox)\n", ids.size(), replay_s,
              ids.size() / replay_s, static_cast<long long>(left));
  if (in_graph != static_cast<std::int64_t>(ids.size()) || store->size() != ids.size())
    std::fprintf(stderr, "replay incomplete: %lld facts in the graph, %zu mirrored, %zu rows replayed\n",
                 static_cast<long long>(in_graph), store->size(), ids.size());
  corvantis::core::run_exit_hooks();  // stop "KGFlush" before its files go
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
