// Tests of the caching knowledge graph across processes: a backlog drained by short processes,
// outboxes replayed late (on DuckDB and PostgreSQL) never undoing a later operation, wall-clock
// steps across a restart, and full disks.
// The fact graph and the wrapper registries are per process: ctest runs every test in a process
// of its own.
#include "corvantis/cache/stashmere.hpp"
#include "testing/stashmere_kgraph_fixture.hpp"
#include "testing/stashmere_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "corvantis/db/duck.hpp"
#include "corvantis/kgraph/aurora.hpp"
#include "corvantis/kgraph/providers/duckdb_sqlite/triplefold.hpp"
#include "testing/log_capture.hpp"
#include "testing/memory_store_double.hpp"
#include "testing/postgres_server.hpp"
#include "testing/support.hpp"

namespace corvantis::cache {
namespace {

using namespace test_support;

// A backlog drains over short processes (return from main, one second of exit wait each): no run
// leaves more than its own new row behind, and every run's new fact reaches the graph in the end.
TEST_F(CachingKGraphTest, ABacklogDrainsOverSeveralShortProcesses) {
  constexpr int kBacklog = 400;
  const std::string graph_dir = (tmp_.path() / "graph").string();
  const std::string ids_file = (tmp_.path() / "ids.txt").string();
  const std::string child = testing::program_path("stashmere_outbox_child").string();
  auto r = testing::run_process({child, graph_dir, cache_root(), std::to_string(kBacklog), ids_file},
                                {"CV_CACHE_FLUSH_S=3600", "CV_CACHE_BATCH=100000", "CV_LOG_LEVEL=error"});
  ASSERT_EQ(r.exit_code, 128 + 9) << r.err;
  const std::string outbox = (fs::path(cache_root()) / "kg" / "outbox.duckdb").string();
  auto left = [&] {
    auto conn = db::Connection::open(outbox);
    return conn->query_value("SELECT count(*) FROM outbox")->as_int();
  };
  std::int64_t before = left();
  ASSERT_GT(before, kBacklog / 2);
  int runs = 0;
  while (before > 0) {
    ASSERT_LT(runs, 40) << "the backlog does not drain";
    const std::string prefix = "new" + std::to_string(runs) + "-";
    // Each run may end while its flush thread is still inside a statement (the exit wait is one
    // second): the leak checker of a sanitized build would count that statement's memory.
    r = testing::run_process({child, graph_dir, cache_root(), "1", ids_file, "return", prefix},
                             {"CV_CACHE_FLUSH_S=0.05", "CV_CACHE_EXIT_WAIT_S=1", "CV_LOG_LEVEL=error",
                              "ASAN_OPTIONS=detect_leaks=0"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ++runs;
    const std::int64_t after = left();
    // Each run adds one row and never leaves more than that behind (on a busy machine a run's
    // second may pass before its flush thread gets to a batch: the backlog must still drain within
    // the runs allowed above).
    ASSERT_LE(after, before + 1) << "run " << runs << " left rows behind";
    before = after;
  }
  auto graph = real_graph();
  const auto subjects = graph->conn()->query("SELECT DISTINCT subject FROM facts");
  EXPECT_EQ(subjects.size(), static_cast<size_t>(kBacklog + runs));
  for (int i = 0; i < runs; ++i)
    EXPECT_EQ(graph->conn()->query_value("SELECT count(*) FROM facts WHERE subject=?",
                                         {"new" + std::to_string(i) + "-0"})->as_int(), 1) << i;
}

// ======================================================================= last acknowledged operation wins

// The facts of organisation o1 as "subject|slice|value" (fetch_by_metadata of either graph).
std::multiset<std::string> o1_facts(kgraph::KGraphBase& graph) {
  std::multiset<std::string> out;
  for (const Json& f : graph.fetch_by_metadata({.org_id = "o1"}))
    out.insert(f["subject"].get<std::string>() + "|" + f["metadata"].value("graph_slice_id", std::string("-")) + "|" +
               std::to_string(f["metadata"].value("value", -1)));
  return out;
}

// Every row id of the outbox, in order.
std::vector<std::int64_t> outbox_ids(CachingKGraph& cached) {
  std::vector<std::int64_t> rids;
  for (const auto& row : cached.outbox()->query("SELECT id FROM outbox ORDER BY id")) rids.push_back(row[0].as_int());
  return rids;
}

// One random sequence of upserts (three facts moving between two slices) and slice deletes, made
// through the caching layer, whose replays run at random points and meet a graph that fails now
// and then, and made straight on a second graph: both end with the same facts.
void expect_same_as_direct(ControlledGraph& controlled, CachingKGraph& cached, kgraph::KGraphBase& behind,
                           kgraph::KGraphBase& direct, unsigned seed) {
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  std::vector<std::string> trace;
  int value = 0;
  for (int step = 0; step < 60; ++step) {
    const int what = pick(20);
    const std::string slice = pick(2) == 0 ? "s1" : "s2";
    if (what < 11) {
      const std::string subject = "k" + std::to_string(pick(3));
      const Json meta = md({{"user_id", "u1"}, {"org_id", "o1"}, {"graph_slice_id", slice}, {"value", ++value}});
      trace.push_back("upsert " + subject + " " + slice + " " + std::to_string(value));
      cached.upsert_fact(subject, "p", "o", meta);
      direct.upsert_fact(subject, "p", "o", meta);
    } else if (what < 14) {
      trace.push_back("delete " + slice);
      cached.delete_context({.org_id = "o1", .graph_slice_id = slice});
      direct.delete_context({.org_id = "o1", .graph_slice_id = slice});
    } else if (what < 17) {
      trace.push_back("flush");
      try {
        cached.flush_ids(outbox_ids(cached));
      } catch (const utils::Error&) {
        // The graph failed: the rest waits for a later flush.
      }
    } else {
      const int failures = pick(3);
      trace.push_back("graph fails " + std::to_string(failures));
      controlled.upsert_failures = failures;
      controlled.delete_failures = failures;
    }
  }
  controlled.upsert_failures = 0;
  controlled.delete_failures = 0;
  cached.flush_ids(outbox_ids(cached));
  std::string steps;
  for (const auto& t : trace) steps += t + "; ";
  EXPECT_EQ(o1_facts(behind), o1_facts(direct)) << "seed " << seed << ": " << steps;
}

// The caching layer gives the state of the same calls made straight on the DuckDB graph, in
// acknowledgement order, queued or landed: a fact that moved into a deleted slice goes, whichever
// slice its older (queued or landed) versions name.
TEST_F(CachingKGraphTest, DeletesAndUpsertsThroughTheOutboxEndAsTheSameCallsOnTheGraph) {
  EnvGuard flush("CV_CACHE_FLUSH_S", "3600");
  EnvGuard batch("CV_CACHE_BATCH", "100000");
  auto real = real_graph();
  DuckSqliteGraph::_forget_instance();
  auto direct = DuckSqliteGraph::create((tmp_.path() / "direct").string());
  ASSERT_NE(real, direct);
  // The case as it was reported: landed in "old", moved to "new" (queued), "new" deleted.
  auto controlled = std::make_shared<ControlledGraph>(real);
  auto cached = CachingKGraph::create(controlled, {.cache_dir = cache_root()});
  const Json old_slice = md({{"user_id", "u1"}, {"org_id", "o1"}, {"graph_slice_id", "old"}, {"value", 1}});
  const Json new_slice = md({{"user_id", "u1"}, {"org_id", "o1"}, {"graph_slice_id", "new"}, {"value", 2}});
  cached->upsert_fact("k1", "p", "o", old_slice);
  ASSERT_TRUE(eventually([&] { return fact_count(*real) == 1 && outbox_count(*cached) == 0; }));
  cached->upsert_fact("k1", "p", "o", new_slice);
  EXPECT_EQ(cached->delete_context({.org_id = "o1", .graph_slice_id = "new"}), 2);  // the queued row, the landed fact
  cached->flush_ids(outbox_ids(*cached));
  EXPECT_EQ(fact_count(*real), 0);
  // Both versions still queued.
  cached->upsert_fact("k2", "p", "o", old_slice);
  cached->upsert_fact("k2", "p", "o", new_slice);
  EXPECT_EQ(cached->delete_context({.org_id = "o1", .graph_slice_id = "new"}), 2);  // both queued rows
  cached->flush_ids(outbox_ids(*cached));
  EXPECT_EQ(fact_count(*real), 0);
  ASSERT_EQ(outbox_count(*cached), 0);
  // The same triple at two levels is two facts: deleting the slice the level-5 one moved into
  // leaves the queued level-0 one of another slice alone.
  cached->upsert_fact("k3", "p", "o", old_slice);
  Json new_slice_high = new_slice;
  new_slice_high["role_level"] = 5;
  cached->upsert_fact("k3", "p", "o", new_slice_high);
  EXPECT_EQ(cached->delete_context({.org_id = "o1", .graph_slice_id = "new"}), 1);  // the level-5 row only
  cached->flush_ids(outbox_ids(*cached));
  EXPECT_EQ(fact_count(*real), 1);
  real->conn()->execute("DELETE FROM facts");
  ASSERT_EQ(outbox_count(*cached), 0);

  for (unsigned seed = 1; seed <= 6; ++seed) {
    real->conn()->execute("DELETE FROM facts");
    direct->conn()->execute("DELETE FROM facts");
    expect_same_as_direct(*controlled, *cached, *real, *direct, seed);
  }
}

// The same on PostgreSQL: one table behind the caching layer, one written straight.
TEST_F(CachingKGraphTest, DeletesAndUpsertsThroughTheOutboxEndAsTheSameCallsOnPostgres) {
  EnvGuard flush("CV_CACHE_FLUSH_S", "3600");
  EnvGuard batch("CV_CACHE_BATCH", "100000");
  testing::PostgresServer pg;
  for (unsigned seed = 1; seed <= 4; ++seed) {
    const std::string suffix = std::to_string(seed);
    auto behind = std::make_shared<kgraph::AuroraGraphStore>(pg.dsn(), "kg_cached" + suffix);
    auto direct = std::make_shared<kgraph::AuroraGraphStore>(pg.dsn(), "kg_direct" + suffix);
    behind->ensure_schema();
    direct->ensure_schema();
    auto controlled = std::make_shared<ControlledGraph>(behind);
    auto cached = CachingKGraph::create(controlled, {.cache_dir = cache_root()});
    expect_same_as_direct(*controlled, *cached, *behind, *direct, seed);
  }
}

// A worker that acknowledged k1 in slice s1 with value 1 and was killed before its flush, through
// the outbox in `killed_cache` (a child process, killed with SIGKILL).
void ack_and_kill(const std::string& graph_spec, const std::string& killed_cache, const std::string& cwd) {
  auto r = testing::run_process(
      {testing::program_path("stashmere_outbox_child").string(), "upsert-kill", graph_spec, killed_cache, "k1", "1", "s1"},
      {"CV_CACHE_FLUSH_S=3600", "CV_CACHE_BATCH=100000", "CV_LOG_LEVEL=error"}, cwd);
  ASSERT_EQ(r.exit_code, 128 + 9) << r.out << r.err;
  ASSERT_EQ(r.out, "acked\n");
}

// Several workers with their own cache directories on one PostgreSQL graph: worker 1 acknowledges
// k1=1 and is killed before its flush; worker 2 acknowledges k1=2, which lands (and in the second
// run then deletes the slice); when worker 1 restarts and replays its outbox, the table keeps what
// worker 2 acknowledged last.
TEST_F(CachingKGraphTest, AnOutboxReplayedLateNeverUndoesALaterOperationOnPostgres) {
  testing::PostgresServer pg;
  for (const bool then_delete : {false, true}) {
    const std::string table = then_delete ? "kg_deleted" : "kg_updated";
    const std::string worker1 = (tmp_.path() / (table + "_w1")).string();
    ack_and_kill("pg:" + table + ":" + pg.dsn(), worker1, "");
    EnvGuard flush("CV_CACHE_FLUSH_S", "0.02");
    auto graph2 = std::make_shared<kgraph::AuroraGraphStore>(pg.dsn(), table);
    auto worker2 = CachingKGraph::create(graph2, {.cache_dir = (tmp_.path() / (table + "_w2")).string()});
    worker2->upsert_fact("k1", "p", "o", md({{"user_id", "u1"}, {"org_id", "o1"}, {"graph_slice_id", "s1"}, {"value", 2}}));
    ASSERT_TRUE(eventually([&] { return outbox_count(*worker2) == 0; }));
    if (then_delete) {
      EXPECT_EQ(worker2->delete_context({.org_id = "o1", .graph_slice_id = "s1"}), 1);
    }
    EXPECT_EQ(o1_facts(*graph2), then_delete ? std::multiset<std::string>{} : std::multiset<std::string>{"k1|s1|2"});
    // Worker 1 restarts.
    auto graph1 = std::make_shared<kgraph::AuroraGraphStore>(pg.dsn(), table);
    auto worker1_again = CachingKGraph::create(graph1, {.cache_dir = worker1});
    ASSERT_TRUE(eventually([&] { return outbox_count(*worker1_again) == 0; }));
    EXPECT_EQ(o1_facts(*graph1), then_delete ? std::multiset<std::string>{} : std::multiset<std::string>{"k1|s1|2"})
        << table;
  }
}

// The same with one DuckDB graph reached through two cache directories (the default cache
// directory is relative to the working directory): the killed process ran in directory A.
TEST_F(CachingKGraphTest, AnOutboxReplayedLateNeverUndoesALaterOperationOnDuckDB) {
  for (const bool then_delete : {false, true}) {
    const fs::path run = tmp_.path() / (then_delete ? "deleted" : "updated");
    const std::string graph_dir = (run / "graph").string();
    fs::create_directories(run / "a");
    ack_and_kill(graph_dir, "./cache", (run / "a").string());
    EnvGuard flush("CV_CACHE_FLUSH_S", "0.02");
    store_ = std::make_shared<MemoryBackingStore>();
    install_default_store("cache_test_store", store_);
    DuckSqliteGraph::_forget_instance();
    auto real = DuckSqliteGraph::create(graph_dir);
    auto through_b = std::make_shared<ControlledGraph>(real);
    auto worker2 = CachingKGraph::create(through_b, {.cache_dir = (run / "b" / "cache").string()});
    worker2->upsert_fact("k1", "p", "o", md({{"user_id", "u1"}, {"org_id", "o1"}, {"graph_slice_id", "s1"}, {"value", 2}}));
    ASSERT_TRUE(eventually([&] { return outbox_count(*worker2) == 0; }));
    if (then_delete) {
      EXPECT_EQ(worker2->delete_context({.org_id = "o1", .graph_slice_id = "s1"}), 1);
    }
    // The outbox of directory A is replayed.
    auto through_a = std::make_shared<ControlledGraph>(real);
    auto worker1_again = CachingKGraph::create(through_a, {.cache_dir = (run / "a" / "cache").string()});
    ASSERT_TRUE(eventually([&] { return outbox_count(*worker1_again) == 0; }));
    EXPECT_EQ(o1_facts(*real), then_delete ? std::multiset<std::string>{} : std::multiset<std::string>{"k1|s1|2"})
        << run;
  }
}

// Every fact of organisations o1 and o2 as "org|user|level|subject|slice|value".
std::multiset<std::string> scoped_facts(kgraph::KGraphBase& graph) {
  std::multiset<std::string> out;
  for (const char* org : {"o1", "o2"})
    for (const Json& f : graph.fetch_by_metadata({.org_id = org})) {
      const Json& m = f["metadata"];
      out.insert(std::string(org) + "|" + m.value("user_id", std::string("-")) + "|" +
                 std::to_string(m.value("role_level", 0)) + "|" + f["subject"].get<std::string>() + "|" +
                 m.value("graph_slice_id", std::string("-")) + "|" + std::to_string(m.value("value", -1)));
    }
  return out;
}

// What another worker B does while worker A's move of k1 into slice "doomed" waits in A's
// outbox, and where k1 of user u1, organisation o1, level 0 ends ("" for nowhere) once A has
// replayed it. `b` is B's caching graph (its flush thread held back; the case flushes it),
// `b_graph` the graph behind it, `graph` the graph itself.
struct SliceDeleteCase {
  const char* name;
  std::function<void(CachingKGraph& b, ControlledGraph& b_graph, kgraph::KGraphBase& graph)> before_replay;
  std::function<void(CachingKGraph& b, ControlledGraph& b_graph)> after_replay;
  const char* k1_ends;
};

std::vector<SliceDeleteCase> slice_delete_cases() {
  const Json other = md({{"user_id", "u1"}, {"org_id", "o1"}, {"graph_slice_id", "other"}, {"value", 3}});
  const Json keep = md({{"user_id", "u1"}, {"org_id", "o1"}, {"graph_slice_id", "keep"}, {"value", 3}});
  auto flush = [](CachingKGraph& b) { b.flush_ids(outbox_ids(b)); };
  return {
      {"a delete through another outbox",
       [](CachingKGraph& b, ControlledGraph&, kgraph::KGraphBase&) {
         EXPECT_EQ(b.delete_context({.org_id = "o1", .graph_slice_id = "doomed"}), 0);
       },
       {}, ""},
      {"a delete straight on the graph",
       [](CachingKGraph&, ControlledGraph&, kgraph::KGraphBase& graph) {
         EXPECT_EQ(graph.delete_context({.org_id = "o1", .graph_slice_id = "doomed"}), 0);
       },
       {}, ""},
      {"a delete, then the fact written to another slice",
       [=](CachingKGraph& b, ControlledGraph&, kgraph::KGraphBase&) {
         EXPECT_EQ(b.delete_context({.org_id = "o1", .graph_slice_id = "doomed"}), 0);
         b.upsert_fact("k1", "p", "o", other);
         flush(b);
       },
       {}, "other|3"},
      {"the fact written back to its slice, then the delete",
       [=](CachingKGraph& b, ControlledGraph&, kgraph::KGraphBase&) {
         b.upsert_fact("k1", "p", "o", keep);
         flush(b);
         EXPECT_EQ(b.delete_context({.org_id = "o1", .graph_slice_id = "doomed"}), 0);
       },
       {}, "keep|3"},
      {"a delete, then a write to another slice that lands after the replay",
       [=](CachingKGraph& b, ControlledGraph& b_graph, kgraph::KGraphBase&) {
         EXPECT_EQ(b.delete_context({.org_id = "o1", .graph_slice_id = "doomed"}), 0);
         b_graph.upsert_failures = 1000;
         b.upsert_fact("k1", "p", "o", other);
       },
       [=](CachingKGraph& b, ControlledGraph& b_graph) {
         b_graph.upsert_failures = 0;
         flush(b);
       },
       "other|3"},
  };
}

// What the graph holds after a case: k1 of u1, o1, level 0 where the case says, and the same
// triple of another user, organisation or level untouched (landed by the child, value 1; the
// one in slice "doomed" of o2 lies in another organisation's slice).
std::multiset<std::string> slice_delete_expected(const std::string& k1_ends) {
  std::multiset<std::string> out{"o1|u2|0|k1|keep|1", "o1|u1|5|k1|keep|1", "o2|u1|0|k1|doomed|1"};
  if (!k1_ends.empty()) out.insert("o1|u1|0|k1|" + k1_ends);
  return out;
}

// Worker A (a child process) lands k1 in slice "keep", acknowledges it moved to "doomed" and is
// killed before its flush.
void move_and_kill(const std::string& graph_spec, const std::string& a_cache) {
  auto r = testing::run_process(
      {testing::program_path("stashmere_outbox_child").string(), "move-kill", graph_spec, a_cache},
      {"CV_CACHE_FLUSH_S=3600", "CV_CACHE_BATCH=100000", "CV_LOG_LEVEL=error"});
  ASSERT_EQ(r.exit_code, 128 + 9) << r.out << r.err;
  ASSERT_EQ(r.out, "acked\n");
}

// A delete of the slice a fact's latest acknowledged version lies in, acknowledged after that
// version by another worker or made straight on the graph, deletes the fact when the worker
// holding the version replays it late, although the graph then holds an older version in another
// slice; a write of the fact acknowledged after the delete still lands, whenever it arrives, and
// the same triple of other users, organisations and levels is left alone. DuckDB graph files.
TEST_F(CachingKGraphTest, ALateMoveIntoASliceDeletedSinceTakesTheFactsOlderVersionWithItOnDuckDB) {
  EnvGuard batch("CV_CACHE_BATCH", "100000");
  int n = 0;
  for (const SliceDeleteCase& c : slice_delete_cases()) {
    SCOPED_TRACE(c.name);
    const fs::path run = tmp_.path() / ("case" + std::to_string(n++));
    const std::string graph_dir = (run / "graph").string();
    move_and_kill(graph_dir, (run / "a").string());
    store_ = std::make_shared<MemoryBackingStore>();
    install_default_store("cache_test_store", store_);
    DuckSqliteGraph::_forget_instance();
    auto real = DuckSqliteGraph::create(graph_dir);
    ASSERT_EQ(o1_facts(*real), (std::multiset<std::string>{"k1|keep|1", "k1|keep|1", "k1|keep|1"}));
    std::shared_ptr<ControlledGraph> b_graph = std::make_shared<ControlledGraph>(real);
    std::shared_ptr<CachingKGraph> b;
    {
      EnvGuard flush("CV_CACHE_FLUSH_S", "3600");
      b = CachingKGraph::create(b_graph, {.cache_dir = (run / "b").string()});
    }
    c.before_replay(*b, *b_graph, *real);
    // Worker A restarts and replays its outbox.
    EnvGuard flush("CV_CACHE_FLUSH_S", "0.02");
    auto a_again = CachingKGraph::create(std::make_shared<ControlledGraph>(real), {.cache_dir = (run / "a").string()});
    ASSERT_TRUE(eventually([&] { return outbox_count(*a_again) == 0; }));
    if (c.after_replay) c.after_replay(*b, *b_graph);
    EXPECT_EQ(outbox_count(*b), 0);
    EXPECT_EQ(scoped_facts(*real), slice_delete_expected(c.k1_ends));
  }
}

// The same on one PostgreSQL table per case.
TEST_F(CachingKGraphTest, ALateMoveIntoASliceDeletedSinceTakesTheFactsOlderVersionWithItOnPostgres) {
  EnvGuard batch("CV_CACHE_BATCH", "100000");
  testing::PostgresServer pg;
  int n = 0;
  for (const SliceDeleteCase& c : slice_delete_cases()) {
    SCOPED_TRACE(c.name);
    const std::string table = "kg_move" + std::to_string(n++);
    const fs::path run = tmp_.path() / table;
    move_and_kill("pg:" + table + ":" + pg.dsn(), (run / "a").string());
    auto graph = std::make_shared<kgraph::AuroraGraphStore>(pg.dsn(), table);
    ASSERT_EQ(o1_facts(*graph), (std::multiset<std::string>{"k1|keep|1", "k1|keep|1", "k1|keep|1"}));
    auto b_graph = std::make_shared<ControlledGraph>(std::make_shared<kgraph::AuroraGraphStore>(pg.dsn(), table));
    std::shared_ptr<CachingKGraph> b;
    {
      EnvGuard flush("CV_CACHE_FLUSH_S", "3600");
      b = CachingKGraph::create(b_graph, {.cache_dir = (run / "b").string()});
    }
    c.before_replay(*b, *b_graph, *graph);
    EnvGuard flush("CV_CACHE_FLUSH_S", "0.02");
    auto a_graph = std::make_shared<kgraph::AuroraGraphStore>(pg.dsn(), table);
    auto a_again = CachingKGraph::create(a_graph, {.cache_dir = (run / "a").string()});
    ASSERT_TRUE(eventually([&] { return outbox_count(*a_again) == 0; }));
    if (c.after_replay) c.after_replay(*b, *b_graph);
    EXPECT_EQ(outbox_count(*b), 0);
    EXPECT_EQ(scoped_facts(*graph), slice_delete_expected(c.k1_ends));
  }
}

// ======================================================================= clock steps

// Worker runs on one DuckDB graph and one outbox directory, each a child process killed once its
// fact was replayed: the first with its wall clock a minute ahead acknowledges f, the next, its
// clock corrected, acknowledges f again with another value, which must win; a delete through the
// same outbox in this process (the clock still behind the first run's stamp) then removes it, and
// the step back is logged at warning. Within one process a step back of the injected clock is
// logged again, and the later acknowledgement still wins.
TEST_F(CachingKGraphTest, AfterTheWallClockStepsBackAcrossARestartTheLaterOperationStillWins) {
  const fs::path graph_dir = tmp_.path() / "graph";
  const std::string outbox_dir = (tmp_.path() / "worker").string();
  for (const char* offset_ms : {"60000", "0"}) {
    auto r = testing::run_process({testing::program_path("stashmere_outbox_child").string(), "clock-run",
                                   graph_dir.string(), outbox_dir, offset_ms},
                                  {"CV_CACHE_FLUSH_S=0.02", "CV_LOG_LEVEL=error"});
    ASSERT_EQ(r.exit_code, 128 + 9) << r.out << r.err;
    ASSERT_EQ(r.out, "drained\n");
  }
  auto real = real_graph();
  EXPECT_EQ(o1_facts(*real), (std::multiset<std::string>{"f|s1|0"}));

  LogCapture logs;
  std::atomic<std::int64_t> step{0};  // added to the system clock
  auto cached = CachingKGraph::create(
      std::make_shared<ControlledGraph>(real), {.cache_dir = outbox_dir, .wall_micros = [&step] {
                                                  using namespace std::chrono;
                                                  return duration_cast<microseconds>(
                                                             system_clock::now().time_since_epoch())
                                                             .count() +
                                                         step.load();
                                                }});
  EXPECT_EQ(cached->delete_context({.org_id = "o1", .graph_slice_id = "s1"}), 1);
  EXPECT_EQ(o1_facts(*real), std::multiset<std::string>{});
  auto stepped_back = [&] {
    std::size_t n = 0;
    for (const auto& m : logs.messages(kLoggerName, kWarn))
      n += m.find("CachingKGraph: the wall clock stepped back: it is ") == 0 &&
           m.find(" s behind the last acknowledgement in ") != std::string::npos;
    return n;
  };
  EXPECT_EQ(stepped_back(), 1u) << logs.all_text();

  // Inside one process: the clock passes the stamps, then steps back 10 s.
  step = 3'600'000'000;
  cached->upsert_fact("g", "p", "o", md({{"user_id", "u1"}, {"org_id", "o1"}, {"graph_slice_id", "s2"}, {"value", 1}}));
  step = 3'590'000'000;
  cached->upsert_fact("g", "p", "o", md({{"user_id", "u1"}, {"org_id", "o1"}, {"graph_slice_id", "s2"}, {"value", 2}}));
  cached->upsert_fact("g", "p", "o", md({{"user_id", "u1"}, {"org_id", "o1"}, {"graph_slice_id", "s2"}, {"value", 3}}));
  const auto ids = outbox_ids(*cached);
  cached->flush_ids(ids);
  EXPECT_EQ(o1_facts(*real), (std::multiset<std::string>{"g|s2|3"}));
  EXPECT_EQ(stepped_back(), 2u) << logs.all_text();
}

// ======================================================================= full disks

// The graph or the outbox on a full 3 MB file system (a tmpfs mounted in a mount namespace of
// the child's own), 300 operations, space returning inside the process after 200: nothing
// acknowledged is lost or set aside, the flush resumes by itself and the process does not crash.
// The final facts are those of the acknowledged operations applied in order.
TEST_F(CachingKGraphTest, AFullDiskUnderTheGraphOrTheOutboxLosesNothingAcknowledged) {
  std::string unshare;
  for (const char* at : {"/usr/bin/unshare", "/bin/unshare"})
    if (fs::exists(at)) unshare = at;
  if (unshare.empty() || testing::run_process({unshare, "-rm", "/bin/true"}).exit_code != 0)
    GTEST_SKIP() << "this machine does not allow a mount namespace for a small file system";
  for (const bool outbox_full : {false, true}) {
    const fs::path run = tmp_.path() / (outbox_full ? "outbox_full" : "graph_full");
    const fs::path mnt = run / "mnt";
    fs::create_directories(mnt);
    const std::string graph_dir = ((outbox_full ? run : mnt) / "graph").string();
    const std::string cache_dir = ((outbox_full ? mnt : run) / "cache").string();
    const std::string report = (run / "report").string();
    auto r = testing::run_process(
        {unshare, "-rm", "/bin/sh", "-c", "mount -t tmpfs -o size=3m tmpfs \"$0\" && exec \"$@\"", mnt.string(),
         testing::program_path("stashmere_outbox_child").string(), "full-disk", graph_dir, cache_dir, mnt.string(),
         report},
        {"CV_CACHE_FLUSH_S=0.05", "CV_LOG_LEVEL=error"});
    ASSERT_EQ(r.exit_code, 0) << run << r.out << r.err;
    std::map<std::string, std::pair<std::string, int>> model;  // subject -> slice, value
    std::multiset<std::string> facts;
    std::string outbox, refused;
    int acked = 0;
    std::ifstream in(report);
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string kind, a, b, c;
      words >> kind >> a >> b >> c;
      if (kind == "upsert") {
        model[a] = {b, std::stoi(c)};
        ++acked;
      } else if (kind == "delete") {
        std::erase_if(model, [&](const auto& kv) { return kv.second.first == a; });
        ++acked;
      } else if (kind == "fact") {
        facts.insert(a);
      } else if (kind == "outbox") {
        outbox = a;
      } else if (kind == "refused") {
        refused = a;
      }
    }
    std::multiset<std::string> expected;
    for (const auto& [subject, version] : model)
      expected.insert(subject + "|" + version.first + "|" + std::to_string(version.second));
    EXPECT_EQ(outbox, "0") << run;
    EXPECT_EQ(refused, "0") << run;
    EXPECT_EQ(facts, expected) << run;
    // Where the outbox is full, the operations are refused (not acknowledged) until space returns.
    if (outbox_full) {
      EXPECT_LT(acked, 300);
    } else {
      EXPECT_EQ(acked, 300);
    }
  }
}

}  // namespace
}  // namespace corvantis::cache
