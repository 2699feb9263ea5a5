// Caching knowledge graph against the fact graph it wraps, on real DuckDB files.
//
// Upsert: acknowledged CachingKGraph::upsert_fact (one outbox row, queued for "KGFlush") against
// direct DuckSqliteGraph::upsert_fact (the fact row and its mirror in an in-memory store). Both
// sides write the same list of facts into the same graph and mirror store: before each side's
// run the graph's facts, the mirror store and the outbox are emptied, so each side starts from
// the same state. The two sides alternate for several rounds in one run (the side that goes
// first alternates too); the best round of each side is compared. While the rounds run the
// flush thread is held back (long interval, huge batch), so the replay does not compete with the
// direct side. Target: upsert rate at least 2x the direct rate.
//
// Replay: the round's facts queued in the outbox (not timed), then replayed into the emptied graph
// and store, two ways in alternating rounds: row by row as the outbox used to (each row one
// DuckSqliteGraph::upsert_fact with its mirror, the replayed rows deleted 32 at a time), and
// CachingKGraph::flush_ids (chunks of rows in one graph statement and one mirror addition each).
// Targets: the chunked replay at least 5x the row-by-row one, and at least the acknowledged
// upsert rate.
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
#include "corvantis/common/json_parse.hpp"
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

// "?,?,?" for n parameters.
std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

// The outbox's replay as it used to be: one graph upsert (with its mirror) per row, in id order,
// the replayed rows deleted 32 at a time.
void replay_row_by_row(CachingKGraph& cached, DuckSqliteGraph& graph, const std::vector<std::int64_t>& ids) {
  const corvantis::db::Params params(ids.begin(), ids.end());
  const auto rows = cached.outbox()->query(
      "SELECT id, subject, predicate, object, meta, tries FROM outbox WHERE id IN (" + placeholders(ids.size()) +
          ") ORDER BY id",
      params);
  std::vector<std::int64_t> replayed;
  auto delete_replayed = [&] {
    if (replayed.empty()) return;
    cached.outbox()->execute("DELETE FROM outbox WHERE id IN (" + placeholders(replayed.size()) + ")",
                             corvantis::db::Params(replayed.begin(), replayed.end()));
    replayed.clear();
  };
  for (const auto& row : rows) {
    if (replayed.size() >= 32) delete_replayed();
    graph.upsert_fact(row[1].as_text(), row[2].as_text(), row[3].as_text(),
                      corvantis::core::parse_json_bounded(row[4].as_text()));
    replayed.push_back(row[0].as_int());
  }
  delete_replayed();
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

  // Replay, the two ways in alternating rounds, each from the round's facts queued in the outbox
  // of an emptied graph and store.
  auto queue_round = [&](const std::vector<Fact>& facts) {
    reset();
    for (const auto& f : facts) cached->upsert_fact(f.subject, "relates_to", f.object, f.meta);
    std::vector<std::int64_t> ids;
    for (const auto& row : cached->outbox()->query("SELECT id FROM outbox ORDER BY id")) ids.push_back(row[0].as_int());
    return ids;
  };
  bool complete = true;
  auto check_replayed = [&](const char* side, std::size_t n) {
    const auto left = cached->outbox()->query_value("SELECT count(*) FROM outbox")->as_int();
    const auto in_graph = graph->conn()->query_value("SELECT count(*) FROM facts")->as_int();
    if (left != 0 || in_graph != static_cast<std::int64_t>(n) || store->size() != n) {
      std::fprintf(stderr, "%s replay incomplete: %lld facts in the graph, %zu mirrored, %lld left, %zu queued\n", side,
                   static_cast<long long>(in_graph), store->size(), static_cast<long long>(left), n);
      complete = false;
    }
  };
  auto timed_rate = [](std::size_t n, auto&& body) {
    const auto t0 = Clock::now();
    body();
    return static_cast<double>(n) / std::chrono::duration<double>(Clock::now() - t0).count();
  };
  double best_row = 0, best_chunked = 0;
  for (int r = 0; r < rounds; ++r) {
    const auto& facts = all_facts[static_cast<std::size_t>(r)];
    const auto [row, chunked] = corvantis_bench::in_turn(
        r,
        [&] {
          const auto ids = queue_round(facts);
          const double rate = timed_rate(ids.size(), [&] { replay_row_by_row(*cached, *graph, ids); });
          check_replayed("row-by-row", facts.size());
          return rate;
        },
        [&] {
          const auto ids = queue_round(facts);
          const double rate = timed_rate(ids.size(), [&] { cached->flush_ids(ids); });
          check_replayed("chunked", facts.size());
          return rate;
        });
    std::printf("round %d: replay row by row %.0f facts/s, chunked %.0f facts/s\n", r, row, chunked);
    best_row = std::max(best_row, row);
    best_chunked = std::max(best_chunked, chunked);
  }

  std::printf("best direct DuckSqliteGraph::upsert_fact: %.0f facts/s\n", best_direct);
  std::printf("best acknowledged CachingKGraph::upsert_fact: %.0f facts/s\n", best_cached);
  std::printf("ratio cached/direct: %.2fx (target >= 2x)\n", best_cached / best_direct);
  std::printf("best replay row by row: %.0f facts/s\n", best_row);
  std::printf("best replay chunked (chunk %zu): %.0f facts/s\n", cached->replay_chunk(), best_chunked);
  std::printf("ratio chunked/row-by-row replay: %.2fx (target >= 5x)\n", best_chunked / best_row);
  std::printf("ratio chunked replay/acknowledged upsert: %.2fx (target >= 1x)\n", best_chunked / best_cached);
  if (!complete) std::fprintf(stderr, "a replay was incomplete\n");
  const bool met = best_cached >= 2 * best_direct && best_chunked >= 5 * best_row && best_chunked >= best_cached;
  corvantis::core::run_exit_hooks();  // stop "KGFlush" before its files go
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!complete) return 1;
  return met ? 0 : 3;  // 3: measured, but a target was missed
}
