// Fact graph benchmarks on real DuckDB files.
//
// - BM_UpsertFact: DuckSqliteGraph::upsert_fact (one row per call, mirrored into an in-memory
//   store) against BM_RawDuckDBInsert, a bare single-row insert of the same row into a table of
//   the same shape through DuckDB's C API with a statement prepared once. The program prints the
//   ratio of the two rates at the end ("upsert_fact / raw insert").
// - BM_RawDuckDBUpsertStatement: the graph's own insert-or-update statement through the C API,
//   prepared once, to separate the cost of the conflict clause from the cost of our layers.
// - BM_WrapperInsert: the bare insert through the project's DuckDB wrapper, to show what the
//   wrapper itself costs.
// - BM_GetNeighbours/<depth>: the neighbour walk on a graph of 10,000 facts (5,000 entities, two
//   outgoing facts each) from a random entity, depths 2 to 4, against BM_RawNeighbours/<depth>,
//   the same statement on the same facts through the C API, prepared once.
// Rates are per wall-clock second (the inserts wait for DuckDB's log writes).
#include <benchmark/benchmark.h>
#include <duckdb.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "corvantis/common/logging.hpp"
#include "corvantis/db/duck.hpp"
#include "testing/memory_store_double.hpp"
#include "corvantis/kgraph/providers/duckdb_sqlite/triplefold.hpp"

namespace {

namespace fs = std::filesystem;
using corvantis::Json;
using corvantis::kgraph::providers::duckdb_sqlite::DuckSqliteGraph;
using corvantis::kgraph::testing_double::install_default_store;
using corvantis::kgraph::testing_double::MemoryBackingStore;

// Eight columns in a fixed order. The inserts below name no columns, so their VALUES lists depend
// on that order: six values, the timestamp, then metadata. IF NOT EXISTS lets the same script run
// again on a file that a previous run of the benchmark left behind.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS facts (id TEXT PRIMARY KEY, subject TEXT, predicate TEXT, obj TEXT, user_id TEXT, "
    "org_id TEXT, created_at TIMESTAMP DEFAULT current_timestamp, metadata JSON);"
    "CREATE INDEX IF NOT EXISTS idx_user ON facts(user_id, org_id);"
    "CREATE INDEX IF NOT EXISTS idx_org_created ON facts(org_id, created_at);";

// State shared by the benchmarks: one temporary directory holding the database files, the mirror
// store and the graph. DuckSqliteGraph::create receives only a path, so the store is installed as
// the default before the graph is made.
struct Env {
  fs::path dir;
  std::shared_ptr<MemoryBackingStore> store;
  std::shared_ptr<DuckSqliteGraph> graph;

  Env() {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array, not a
    // pointer to a literal.
    char tmpl[] = "/tmp/triplefold_bench_XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    store = std::make_shared<MemoryBackingStore>();
    install_default_store("bench_memory", store);
    graph = DuckSqliteGraph::create((dir / "graph").string());
  }
  ~Env() {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec, so it doesn't throw out of the
    // destructor.
    fs::remove_all(dir, ec);
  }
};

// Built on the first call and destroyed at program exit, so a run that stops at bad arguments
// creates no directory.
Env& env() {
  static Env e;
  return e;
}

// Metadata derived from i alone, so the same index gives the same row on each side. For i = 20 the
// user is user-3 (20 mod 17) and the slice is slice-0 (20 mod 5).
Json fact_metadata(long i) {
  Json m = Json::object();
  m["user_id"] = "user-" + std::to_string(i % 17);
  m["org_id"] = "org-1";
  m["graph_slice_id"] = "slice-" + std::to_string(i % 5);
  m["source"] = "benchmark";
  return m;
}

void BM_UpsertFact(benchmark::State& state) {
  auto& e = env();
  // The library calls this function several times with different iteration counts. A static
  // counter carries on from the previous call, so each iteration writes a fact not seen before
  // instead of updating an old one.
  static long n = 0;
  for (auto _ : state) {
    ++n;
    benchmark::DoNotOptimize(
        e.graph->upsert_fact("entity-" + std::to_string(n), "relates_to", "entity-" + std::to_string(n + 1),
                             fact_metadata(n)));
  }
  state.SetItemsProcessed(state.iterations());
}
// UseRealTime bases the rate on wall time and also appends "/real_time" to the reported name,
// which RatioReporter::Finalize uses in its lookups.
BENCHMARK(BM_UpsertFact)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Turns a C API error state into an exception that names the failed step; DuckDB's own message is
// not included.
void check(duckdb_state s, const char* what) {
  if (s == DuckDBError) throw std::runtime_error(std::string("duckdb: ") + what);
}

// A database file of its own opened through the C API (never one the wrapper has open).
struct RawDb {
  duckdb_database db = nullptr;
  duckdb_connection con = nullptr;
  explicit RawDb(const fs::path& file) {
    check(duckdb_open(file.c_str(), &db), "open");
    check(duckdb_connect(db, &con), "connect");
    duckdb_result r;
    check(duckdb_query(con, kSchema, &r), "schema");
    duckdb_destroy_result(&r);
  }
  // The connection is closed before its database. Statements from prepare() are not tracked here,
  // so callers destroy them while this object is still alive.
  ~RawDb() {
    duckdb_disconnect(&con);
    duckdb_close(&db);
  }
  // The caller owns the returned statement and must release it with duckdb_destroy_prepare.
  duckdb_prepared_statement prepare(const std::string& sql) {
    duckdb_prepared_statement st;
    check(duckdb_prepare(con, sql.c_str(), &st), "prepare");
    return st;
  }
};

// Times one prepared statement with seven parameters against its own file. Opening, schema and
// preparation stay outside the timed loop, while building the strings and the JSON stays inside
// it, since the graph and wrapper benchmarks also build their arguments per iteration. Both
// callers share the counter n, which leaves gaps in the ids but never a repeat.
void raw_insert_loop(benchmark::State& state, const char* file, const std::string& sql) {
  auto& e = env();
  RawDb raw(e.dir / file);
  duckdb_prepared_statement st = raw.prepare(sql);
  static long n = 0;  // ids stay unique over the repeated runs of a benchmark
  for (auto _ : state) {
    ++n;
    const std::string id = "raw-" + std::to_string(n);
    const std::string subject = "entity-" + std::to_string(n);
    const std::string obj = "entity-" + std::to_string(n + 1);
    const Json m = fact_metadata(n);
    const std::string meta = corvantis::core::json_dumps(m, {.compact = true});
    // Parameters count from 1. The seventh is metadata although that is the eighth column, because
    // the SQL text fills created_at itself.
    duckdb_bind_varchar(st, 1, id.c_str());
    duckdb_bind_varchar(st, 2, subject.c_str());
    duckdb_bind_varchar(st, 3, "relates_to");
    duckdb_bind_varchar(st, 4, obj.c_str());
    duckdb_bind_varchar(st, 5, m["user_id"].get_ref<const std::string&>().c_str());
    duckdb_bind_varchar(st, 6, "org-1");
    duckdb_bind_varchar(st, 7, meta.c_str());
    duckdb_result res;
    check(duckdb_execute_prepared(st, &res), "insert");
    // Each execution yields a result that must be freed, even for an insert.
    duckdb_destroy_result(&res);
  }
  state.SetItemsProcessed(state.iterations());
  duckdb_destroy_prepare(&st);
}

void BM_RawDuckDBInsert(benchmark::State& state) {
  raw_insert_loop(state, "raw_insert.duckdb", "INSERT INTO facts VALUES (?, ?, ?, ?, ?, ?, current_timestamp, ?)");
}
BENCHMARK(BM_RawDuckDBInsert)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The ids are always new, so the update branch never runs: this measures what carrying the
// conflict clause costs on plain inserts.
void BM_RawDuckDBUpsertStatement(benchmark::State& state) {
  raw_insert_loop(state, "raw_upsert.duckdb",
                  "INSERT INTO facts VALUES (?, ?, ?, ?, ?, ?, current_timestamp AT TIME ZONE 'UTC', ?) "
                  "ON CONFLICT (id) DO UPDATE SET subject = excluded.subject, predicate = excluded.predicate, "
                  "obj = excluded.obj, user_id = excluded.user_id, org_id = excluded.org_id, "
                  "created_at = excluded.created_at, metadata = excluded.metadata");
}
BENCHMARK(BM_RawDuckDBUpsertStatement)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_WrapperInsert(benchmark::State& state) {
  auto& e = env();
  auto conn = corvantis::db::Connection::open((e.dir / "wrapped.duckdb").string());
  conn->execute_script(kSchema);
  // Separate from the counter in raw_insert_loop; the file persists between calls, so restarting
  // at 1 would violate the primary key.
  static long n = 0;
  for (auto _ : state) {
    ++n;
    const Json m = fact_metadata(n);
    conn->execute("INSERT INTO facts VALUES (?, ?, ?, ?, ?, ?, current_timestamp, ?)",
                  {"wrapped-" + std::to_string(n), "entity-" + std::to_string(n), "relates_to",
                   "entity-" + std::to_string(n + 1), m["user_id"].get<std::string>(), "org-1",
                   corvantis::core::json_dumps(m, {.compact = true})});
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WrapperInsert)->Unit(benchmark::kMicrosecond)->UseRealTime();

constexpr int kEntities = 5000;
constexpr int kFacts = 10000;

// The same 10,000 facts every time: fact i links n(i mod 5000) to a random entity.
template <class Fn>
void for_each_fact(Fn&& fn) {
  // The fixed seed makes each pass produce the same links, so the graph and the raw database hold
  // the same edges. Facts 3 and 5003 both start at n3, which gives every entity two outgoing
  // facts.
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> pick(0, kEntities - 1);
  for (int i = 0; i < kFacts; ++i) fn(i, "n" + std::to_string(i % kEntities), "n" + std::to_string(pick(rng)));
}

// Fills the shared graph once for all depths.
void load_neighbour_graph() {
  static bool loaded = false;
  if (loaded) return;
  auto& e = env();
  // Removes facts left by BM_UpsertFact, which uses the same graph, so that only the 10,000 links
  // remain.
  e.graph->conn()->execute("DELETE FROM facts");
  for_each_fact([&](int i, const std::string& from, const std::string& to) {
    e.graph->upsert_fact(from, "links_to", to, fact_metadata(i));
  });
  // Set last, so a load that throws is started over on the next call.
  loaded = true;
}

void BM_GetNeighbours(benchmark::State& state) {
  load_neighbour_graph();
  auto& e = env();
  const int depth = static_cast<int>(state.range(0));
  // Same seed as in BM_RawNeighbours, so both walk from the same sequence of entities.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pick(0, kEntities - 1);
  size_t rows = 0;
  for (auto _ : state) {
    auto r = e.graph->get_neighbours("n" + std::to_string(pick(rng)), {.depth = depth});
    rows += r.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["rows_per_call"] = static_cast<double>(rows) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetNeighbours)->DenseRange(2, 4)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RawNeighbours(benchmark::State& state) {
  auto& e = env();
  // Kept across depths so the load happens once. env() is called first, so this static is
  // destroyed before Env and the database closes before its directory is removed.
  static std::unique_ptr<RawDb> raw;
  if (!raw) {
    raw = std::make_unique<RawDb>(e.dir / "raw_neighbours.duckdb");
    duckdb_prepared_statement ins = raw->prepare("INSERT INTO facts VALUES (?, ?, 'links_to', ?, 'u', 'o', current_timestamp, '{}')");
    duckdb_result r;
    // One transaction around the load means one commit instead of 10,000.
    check(duckdb_query(raw->con, "BEGIN", &r), "begin");
    duckdb_destroy_result(&r);
    for_each_fact([&](int i, const std::string& from, const std::string& to) {
      const std::string id = "f" + std::to_string(i);
      duckdb_bind_varchar(ins, 1, id.c_str());
      duckdb_bind_varchar(ins, 2, from.c_str());
      duckdb_bind_varchar(ins, 3, to.c_str());
      duckdb_result res;
      check(duckdb_execute_prepared(ins, &res), "insert");
      duckdb_destroy_result(&res);
    });
    check(duckdb_query(raw->con, "COMMIT", &r), "commit");
    duckdb_destroy_result(&r);
    duckdb_destroy_prepare(&ins);
  }
  // The statement takes the start entity twice and then the depth, as bound below.
  duckdb_prepared_statement st = raw->prepare(DuckSqliteGraph::neighbour_sql(false, false));
  const int depth = static_cast<int>(state.range(0));
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pick(0, kEntities - 1);
  size_t rows = 0;
  for (auto _ : state) {
    const std::string entity = "n" + std::to_string(pick(rng));
    duckdb_bind_varchar(st, 1, entity.c_str());
    duckdb_bind_varchar(st, 2, entity.c_str());
    duckdb_bind_int64(st, 3, depth);
    duckdb_result res;
    check(duckdb_execute_prepared(st, &res), "neighbours");
    rows += duckdb_row_count(&res);
    duckdb_destroy_result(&res);
  }
  duckdb_destroy_prepare(&st);
  // Should match the figure from BM_GetNeighbours at the same depth; a difference means the two
  // sides did different work.
  state.counters["rows_per_call"] = static_cast<double>(rows) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawNeighbours)->DenseRange(2, 4)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Console output plus the ratio of the upsert rate to the raw insert rate.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Collects rates by benchmark name as results arrive; a later run with the same name replaces
  // the earlier value. Runs without an items_per_second counter are skipped.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Prints the ratios once all runs are in. A pair is left out when a filter excluded either side
  // or the raw rate is zero. With 5,000 upserts/s against 20,000 raw rows/s, the ratio is 0.250.
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto up = rates_.find("BM_UpsertFact/real_time"), raw = rates_.find("BM_RawDuckDBInsert/real_time"),
         wrapped = rates_.find("BM_WrapperInsert/real_time");
    if (up != rates_.end() && raw != rates_.end() && raw->second > 0) {
      std::printf("upsert_fact with mirror: %.0f facts/s; raw DuckDB insert: %.0f rows/s; ratio upsert/raw = %.3f\n",
                  up->second, raw->second, up->second / raw->second);
    }
    if (wrapped != rates_.end() && raw != rates_.end() && raw->second > 0) {
      std::printf("wrapper insert: %.0f rows/s; ratio wrapper/raw = %.3f\n", wrapped->second,
                  wrapped->second / raw->second);
    }
    // These bounds must follow the DenseRange(2, 4) of both neighbour benchmarks, or added depths
    // get no ratio line.
    for (int depth = 2; depth <= 4; ++depth) {
      auto g = rates_.find("BM_GetNeighbours/" + std::to_string(depth) + "/real_time");
      auto r = rates_.find("BM_RawNeighbours/" + std::to_string(depth) + "/real_time");
      if (g != rates_.end() && r != rates_.end() && r->second > 0) {
        std::printf("get_neighbours depth %d: %.0f calls/s; raw statement: %.0f calls/s; ratio = %.3f\n", depth,
                    g->second, r->second, g->second / r->second);
      }
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

// Written out instead of using BENCHMARK_MAIN so that RatioReporter can be passed in. The log
// level is raised first to keep messages below warning out of the results.
int main(int argc, char** argv) {
  corvantis::core::set_log_level(spdlog::level::warn);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
