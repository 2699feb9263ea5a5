// Tests of the caching knowledge graph: the outbox and its replay into the real DuckSqliteGraph,
// one wrapper and thread per graph, forwarded reads, exit hooks, and a killed process's rows.
// The fact graph and the wrapper registries are per process: ctest runs every test in a process
// of its own.
#include "corvantis/cache/stashmere.hpp"
#include "testing/stashmere_kgraph_fixture.hpp"
#include "testing/stashmere_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvantis/utils/memory_tools.hpp"
#include "corvantis/common/exit_hooks.hpp"
#include "corvantis/common/hashing.hpp"
#include "corvantis/kgraph/providers/duckdb_sqlite/triplefold.hpp"
#include "testing/log_capture.hpp"
#include "testing/support.hpp"

namespace corvantis::cache {
namespace {

using namespace test_support;

// Follows one fact along the whole path: upsert_fact puts it in the outbox, the flush thread
// replays it into the real graph, its row goes, and a search through the wrapper finds it.
TEST_F(CachingKGraphTest, UpsertGoesThroughTheOutboxIntoTheRealGraph) {
  // Has to be set before create, which reads the interval when it starts the flusher; the init
  // line checked below shows 0.05.
  EnvGuard flush("CV_CACHE_FLUSH_S", "0.05");
  LogCapture logs;
  auto graph = real_graph();
  auto cached = CachingKGraph::create(graph, {.cache_dir = cache_root()});
  EXPECT_EQ(cached->remote(), graph);
  EXPECT_EQ(cached->cache_dir(), (fs::path(cache_root()) / "kg").string());
  EXPECT_TRUE(fs::exists(fs::path(cached->cache_dir()) / "outbox.duckdb"));
  EXPECT_TRUE(logs.contains("CachingKGraph init: cache_dir=" + cached->cache_dir() +
                            ", remote_provider=DuckSqliteGraph"));
  EXPECT_TRUE(logs.contains("CachingKGraph: background flusher started for KG outbox"));
  EXPECT_TRUE(logs.contains("KGFlush: initialized flusher with interval_s=0.05, batch_size=128"));

  // The keys are deliberately not in alphabetical order: the id below is made from sorted keys,
  // while the stored metadata and the log keep the order given here.
  const Json meta = md({{"user_id", "u1"}, {"org_id", "o1"}, {"note", "caf\u00e9"}});
  const std::string id = cached->upsert_fact("alice", "works_at", "acme", meta);
  EXPECT_EQ(id, core::sha256_hex("alice|works_at|acme|{\"note\": \"caf\\u00e9\", \"org_id\": \"o1\", "
                                 "\"user_id\": \"u1\"}"));
  // Key order does not change the id; other metadata does.
  EXPECT_EQ(CachingKGraph::fact_id("alice", "works_at", "acme",
                                   md({{"org_id", "o1"}, {"note", "caf\u00e9"}, {"user_id", "u1"}})),
            id);
  EXPECT_NE(CachingKGraph::fact_id("alice", "works_at", "acme", md({{"user_id", "u1"}})), id);

  // Both conditions are needed: the row leaves the outbox after the graph's call has returned, so
  // for a moment the fact can be in both places.
  ASSERT_TRUE(eventually([&] { return fact_count(*graph) == 1 && outbox_count(*cached) == 0; }));
  const auto row = graph->conn()->query("SELECT subject, predicate, obj, metadata FROM facts");
  EXPECT_EQ(row[0][0].as_text(), "alice");
  EXPECT_EQ(row[0][2].as_text(), "acme");
  EXPECT_EQ(Json::parse(row[0][3].as_text()), meta);
  EXPECT_TRUE(logs.contains("upsert_fact: rid="));
  // The log line gives the length of the object (4 for "acme") rather than its text, the metadata
  // keys in the caller's order, and the first 10 characters of the id.
  EXPECT_TRUE(logs.contains(", subject='alice', predicate='works_at', object_len=4, meta_keys=['user_id', "
                            "'org_id', 'note'], fact_id=" + id.substr(0, 10)));
  // Polled as well, because the flush thread writes this line in its own time; an empty outbox
  // does not prove that it is already out.
  EXPECT_TRUE(eventually([&] { return logs.contains("_flush_ids: flushed rid="); }));
  // The search reaches the graph (and its mirror).
  auto hits = cached->search("alice", {.user_id = "u1", .org_id = "o1"});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["object"], "acme");
}

TEST_F(CachingKGraphTest, OutboxRowsHoldTheMetadataInMappingOrderAndNonMappingsAreRefused) {
  // The long interval alone would not hold the row back, since a new flusher takes its first item
  // at once; the blocked graph below does that.
  EnvGuard flush("CV_CACHE_FLUSH_S", "3600");
  auto graph = std::make_shared<ControlledGraph>(nullptr);
  graph->block = true;  // nothing leaves the outbox
  auto cached = CachingKGraph::create(graph, {.cache_dir = cache_root()});
  cached->upsert_fact("s", "p", "\u00e9t\u00e9", md({{"z", 1}, {"a", "\u00e9"}}));
  const auto rows = cached->outbox()->query("SELECT id, subject, object, meta, tries, created_at FROM outbox");
  ASSERT_EQ(rows.size(), 1u);
  // The column keeps the caller's order, z before a, unlike the text hashed for the id, which
  // sorts its keys. Non-ASCII characters are escaped here, while the object column checked next
  // holds plain UTF-8.
  EXPECT_EQ(rows[0][3].as_text(), "{\"z\": 1, \"a\": \"\\u00e9\"}");
  EXPECT_EQ(rows[0][2].as_text(), "\u00e9t\u00e9");
  EXPECT_EQ(rows[0][4].as_int(), 0);
  EXPECT_FALSE(rows[0][5].is_null());
  // Null, a number, an array and a string are all valid JSON but not mappings, so each is refused
  // with a TypeError.
  for (const Json& bad : {Json(nullptr), Json(5), Json::array({1}), Json("x")})
    EXPECT_THROW(cached->upsert_fact("s", "p", "o", bad), utils::TypeError) << bad.dump();
  // This one is a mapping, so it passes the type check, but JSON has no number for NaN: the error
  // is a ValueError instead.
  EXPECT_THROW(cached->upsert_fact("s", "p", "o", md({{"x", std::nan("")}})), utils::ValueError);
  // The refused calls left nothing behind; the one row is that of the first upsert.
  EXPECT_EQ(outbox_count(*cached), 1);
  // Lets the held replay return, so that the flush thread is not stuck inside the graph when the
  // test ends.
  graph->block = false;
}

TEST_F(CachingKGraphTest, FlushIdsReplaysInIdOrderOnceAndSkipsMissingRows) {
  // With a long interval and a huge batch size the flush thread leaves "b" and "c" alone once it
  // has taken the first item, so the calls of flush_ids below are the ones that replay them.
  EnvGuard flush("CV_CACHE_FLUSH_S", "3600");
  EnvGuard batch("CV_CACHE_BATCH", "100000");
  LogCapture logs;
  auto graph = std::make_shared<ControlledGraph>(nullptr);
  auto cached = CachingKGraph::create(graph, {.cache_dir = cache_root()});
  cached->upsert_fact("first", "p", "o", md({{"user_id", "u"}}));
  // The first item goes at once; its row leaves the outbox after the graph's call returns.
  ASSERT_TRUE(eventually([&] { return graph->upserts == 1 && outbox_count(*cached) == 0; }));
  cached->upsert_fact("b", "p", "o", md({}));
  cached->upsert_fact("c", "p", "o", md({}));
  const auto ids = cached->outbox()->query("SELECT id FROM outbox ORDER BY id");
  ASSERT_EQ(ids.size(), 2u);
  // The query sorts by id, so b is the lower one; that it belongs to fact "b" shows when the graph
  // sees "b" before "c".
  const std::int64_t b = ids[0][0].as_int(), c = ids[1][0].as_int();
  EXPECT_LT(b, c);
  // Drops the lines of the first, automatic flush, so that the counts below cover the call made by
  // hand.
  logs.clear();
  // Four ids but two rows: the second c is a duplicate and 424242 matches nothing. The rows go out
  // by id, b then c, not in the order of the argument.
  cached->flush_ids({c, b, c, 424242});
  EXPECT_EQ(graph->seen(), (std::vector<std::string>{"first", "b", "c"}));
  EXPECT_TRUE(logs.contains("_flush_ids: attempting to flush 2 rows from outbox"));
  EXPECT_EQ(logs.count("_flush_ids: flushed rid=" + std::to_string(b)), 1u);
  EXPECT_EQ(outbox_count(*cached), 0);
  logs.clear();
  // The ids are given but their rows are gone, so the call gets as far as reading the outbox,
  // finds 0 rows and leaves the graph alone. The whole message list is compared, so no other line
  // may appear.
  cached->flush_ids({b, c});
  EXPECT_EQ(logs.messages(kLoggerName),
            std::vector<std::string>{"_flush_ids: attempting to flush 0 rows from outbox"});
  logs.clear();
  // An empty list ends earlier than a list of vanished ids, with a message of its own.
  cached->flush_ids({});
  EXPECT_EQ(logs.messages(kLoggerName), std::vector<std::string>{"_flush_ids: nothing to flush"});
}

// A graph that keeps failing (an outage far longer than five flushes) never makes the wrapper give
// a row up: it is tried again with growing back-off, counted in `tries`, and lands once the graph
// answers again.
TEST_F(CachingKGraphTest, AFailingReplayIsRetriedWithBackOffUntilTheGraphAnswers) {
  EnvGuard flush("CV_CACHE_FLUSH_S", "0.002");
  LogCapture logs;
  auto graph = std::make_shared<ControlledGraph>(nullptr);
  // Calls 1 to 8 fail and the ninth succeeds. This gives 9 in `upserts`, which counts failed calls
  // too, and a single entry in seen(), which records the fact once.
  graph->upsert_failures = 8;
  auto cached = CachingKGraph::create(graph, {.cache_dir = cache_root()});
  cached->upsert_fact("s", "p", "o", md({}));
  // Given 60 s of its own, because nine tries and the growing waits between them come before the
  // row goes.
  ASSERT_TRUE(eventually([&] { return outbox_count(*cached) == 0; }, 60));
  EXPECT_EQ(graph->upserts, 9);
  EXPECT_EQ(graph->seen(), std::vector<std::string>{"s"});
  const auto warnings = logs.messages(kLoggerName, kWarn);
  // rfind with position 0 is a "starts with" test; one warning is expected for each of the eight
  // failed tries.
  EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                          [&](const std::string& m) { return m.rfind("_flush_ids: failure for rid=", 0) == 0; }),
            8);
  EXPECT_EQ(logs.messages(kLoggerName, kErr).size(), 8u);  // the flush thread's "flush error" lines
  EXPECT_TRUE(logs.contains("tried 8 times; tried again with back-off"));
}

TEST_F(CachingKGraphTest, AReplayThatFailsOnceSucceedsOnALaterFlush) {
  EnvGuard flush("CV_CACHE_FLUSH_S", "0.02");
  auto graph = std::make_shared<ControlledGraph>(nullptr);
  // Two failed calls and one that succeeds make the three upserts checked below; the fact still
  // reaches the graph once.
  graph->upsert_failures = 2;
  auto cached = CachingKGraph::create(graph, {.cache_dir = cache_root()});
  cached->upsert_fact("s", "p", "o", md({}));
  ASSERT_TRUE(eventually([&] { return outbox_count(*cached) == 0; }));
  EXPECT_EQ(graph->upserts, 3);
  EXPECT_EQ(graph->seen(), std::vector<std::string>{"s"});
}

// Rows an earlier process left for this graph are all replayed, in id order, whatever their
// count of failed tries; rows that name no graph (a file from before rows named their graph) are
// left, and said so, with their count and the file, at every start.
TEST_F(CachingKGraphTest, RowsOfAnEarlierRunAreReplayedInIdOrderAndIdsContinueAfterThem) {
  EnvGuard flush("CV_CACHE_FLUSH_S", "0.02");
  const fs::path kg = fs::path(cache_root()) / "kg";
  // Doubles as the highest id in the file, which the id of the next new fact has to exceed.
  const std::int64_t future = 4102444800000000;  // 2100-01-01, later than any clock here
  const std::string outbox = (kg / "outbox.duckdb").string();
  {
    // The file is filled before create runs, as if another process had left it. The rows go in as
    // 3, 1, 2, so a replay in the order a, b, c can come from the ids but not from the order of
    // insertion.
    auto conn = old_outbox(true);
    conn->execute("INSERT INTO outbox (id, subject, predicate, object, meta, graph) VALUES (3, 'c', 'p', 'o', '{}', '')");
    conn->execute("INSERT INTO outbox (id, subject, predicate, object, meta, graph) VALUES (1, 'a', 'p', 'o', '{}', '')");
    // Five failed tries on record do not exclude the row: it is replayed between 1 and 3 like the
    // others.
    conn->execute(
        "INSERT INTO outbox (id, subject, predicate, object, meta, tries, graph) VALUES (2, 'b', 'p', 'o', '{}', 5, '')");
    conn->execute("INSERT INTO outbox (id, subject, predicate, object, meta, graph) VALUES (?, 'z', 'p', 'o', '{}', '')",
                  {future});
    // Leaves the graph column out, so this row counts as one without a graph and appears as
    // "(none): 1" in the warning below.
    conn->execute("INSERT INTO outbox (id, subject, predicate, object, meta) VALUES (4, 'unnamed', 'p', 'o', '{}')");
    // Closed before create opens the same file.
    conn->close();
  }
  LogCapture logs;
  auto graph = std::make_shared<ControlledGraph>(nullptr);
  auto cached = CachingKGraph::create(graph, {.cache_dir = cache_root()});
  // The four are 1, 2, 3 and the far-future row; row 4 names no graph and is counted in the
  // warning instead.
  EXPECT_TRUE(logs.contains("CachingKGraph: queued 4 outbox rows left by an earlier run"));
  EXPECT_TRUE(logs.contains("CachingKGraph: 1 outbox rows in " + outbox +
                                " belong to graphs this process has not opened ((none): 1); they wait for a "
                                "process that opens their graph",
                            kWarn));
  ASSERT_TRUE(eventually([&] { return graph->upserts == 4; }));
  EXPECT_EQ(graph->seen(), (std::vector<std::string>{"a", "b", "c", "z"}));
  cached->upsert_fact("new", "p", "o", md({}));
  // The new id is 4102444800000001, one above the highest in the file although that lies ahead of
  // the clock. A lower id would sort the new fact before older rows and break the replay order.
  EXPECT_TRUE(eventually([&] { return logs.contains("_flush_ids: flushed rid=" + std::to_string(future + 1)); }));
  // Four old rows and the new one; row 4 caused no call to the graph.
  EXPECT_EQ(graph->upserts, 5);
  const auto left = cached->outbox()->query("SELECT id FROM outbox");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0][0].as_int(), 4);
}

TEST_F(CachingKGraphTest, OneWrapperAndOneNamedThreadPerGraphObject) {
  EnvGuard flush("CV_CACHE_FLUSH_S", "0.05");
  LogCapture logs;
  auto g1 = std::make_shared<ControlledGraph>(nullptr);
  auto g2 = std::make_shared<ControlledGraph>(nullptr);
  // Taken as a base, so that the checks below measure the threads added by each create.
  const size_t before = threads_named("KGFlush");
  auto a = CachingKGraph::create(g1, {.cache_dir = cache_root()});
  // The graph already has a wrapper, so this call returns it and ignores the different cache_dir:
  // the path stays that of the first call and the "other" directory is not even made.
  auto b = CachingKGraph::create(g1, {.cache_dir = (tmp_.path() / "other").string()});
  EXPECT_EQ(a, b);
  EXPECT_EQ(b->cache_dir(), (fs::path(cache_root()) / "kg").string());
  EXPECT_FALSE(fs::exists(tmp_.path() / "other"));
  EXPECT_EQ(threads_named("KGFlush"), before + 1);
  // Another graph object gets its own wrapper and its own flush thread, hence the count of before
  // + 2.
  auto c = CachingKGraph::create(g2, {.cache_dir = cache_root() + "2"});
  EXPECT_NE(a, c);
  EXPECT_EQ(threads_named("KGFlush"), before + 2);
  const auto infos = logs.messages(kLoggerName, kInfo);
  // Three successful calls of create but two init lines: the one that returned the existing
  // wrapper initialised nothing.
  EXPECT_EQ(std::count_if(infos.begin(), infos.end(),
                          [](const std::string& m) { return m.rfind("CachingKGraph init:", 0) == 0; }),
            2);
  EXPECT_THROW(CachingKGraph::create(nullptr), utils::TypeError);
}

// The same graph object goes through three failed creates and then a good one. A half-built
// wrapper kept in the registry after a failure would be handed out by the last call.
TEST_F(CachingKGraphTest, AFailedInitialisationIsRepeatedInFullByTheNextCreate) {
  auto graph = std::make_shared<ControlledGraph>(nullptr);
  graph->probe_failures = 1;
  // A try block instead of EXPECT_THROW, because the component, the text and the stored cause of
  // the exception are checked too.
  try {
    CachingKGraph::create(graph, {.cache_dir = cache_root()});
    FAIL() << "expected InitializationError";
  } catch (const utils::InitializationError& e) {
    EXPECT_EQ(e.component(), "CachingKGraph");
    EXPECT_STREQ(e.what(), "Remote KGraph unreachable: connection refused");
    EXPECT_TRUE(e.cause());
  }
  // The graph is probed before anything is written to disk, so an unreachable graph leaves no
  // directory behind.
  EXPECT_FALSE(fs::exists(fs::path(cache_root()) / "kg"));
  {
    // The single probe failure is used up, so this call gets past the graph and fails on the
    // interval, which must be above zero. The guard lives in this block so that the bad value is
    // gone before the next create.
    EnvGuard bad("CV_CACHE_FLUSH_S", "0");
    EXPECT_THROW(CachingKGraph::create(graph, {.cache_dir = cache_root()}), utils::ValueError);
  }
  {
    EnvGuard bad("CV_CACHE_BATCH", "");
    EXPECT_THROW(CachingKGraph::create(graph, {.cache_dir = cache_root()}), utils::ValueError);
  }
  EnvGuard batch("CV_CACHE_BATCH", "10");
  LogCapture logs;
  auto cached = CachingKGraph::create(graph, {.cache_dir = cache_root()});
  EXPECT_TRUE(cached->initialized());
  // The setting is read again by this call; nothing from the failed attempts is reused.
  EXPECT_EQ(cached->flusher().batch_size(), 10);
  EXPECT_TRUE(logs.contains("CachingKGraph init:"));
  // One thread in total: the three failed attempts left no flush thread running.
  EXPECT_EQ(threads_named("KGFlush"), 1u);
}

TEST_F(CachingKGraphTest, CacheRootFallsBackToTheModuleConfiguration) {
  utils::AgentConfig config;
  // Differs from the fixture's cache_root(), so the path checked below can come from the module
  // configuration alone.
  config.cache_dir = cache_root() + "-config";
  agents::tools::set_module_config(config);
  auto graph = std::make_shared<ControlledGraph>(nullptr);
  auto cached = CachingKGraph::create(graph, {.cache_dir = ""});
  EXPECT_EQ(cached->cache_dir(), (fs::path(cache_root() + "-config") / "kg").string());
  EXPECT_TRUE(fs::exists(fs::path(cached->cache_dir()) / "outbox.duckdb"));
  // The module configuration belongs to the whole process, so it is cleared here; the checks above
  // are EXPECTs, which let the test run on to this line when they fail.
  agents::tools::clear_module_config();
}

TEST_F(CachingKGraphTest, EightThreadsConstructingAtOnceInitialiseOnce) {
  LogCapture logs;
  auto graph = std::make_shared<ControlledGraph>(nullptr);
  // Sized in advance, and each thread writes its own slot, so the results need no lock; they are
  // read after the joins.
  std::vector<std::shared_ptr<CachingKGraph>> got(8);
  // A starting gate: each thread counts itself in and spins until all eight are there, so that the
  // calls of create overlap as far as possible.
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      ++ready;
      while (ready < 8) std::this_thread::yield();
      got[static_cast<size_t>(i)] = CachingKGraph::create(graph, {.cache_dir = cache_root()});
    });
  for (auto& t : threads) t.join();
  for (const auto& w : got) EXPECT_EQ(w, got[0]);
  // Equal pointers alone would not rule out a second wrapper that was built and thrown away; the
  // single start line and the thread count do.
  EXPECT_EQ(logs.count("CachingKGraph: background flusher started for KG outbox"), 1u);
  EXPECT_EQ(threads_named("KGFlush"), 1u);
}

TEST_F(CachingKGraphTest, ReadsAreForwardedUnchanged) {
  auto graph = std::make_shared<ControlledGraph>(nullptr);
  auto cached = CachingKGraph::create(graph, {.cache_dir = cache_root()});
  // user_id is left out on purpose: it must reach the graph as nullopt, not as some filled-in
  // value.
  auto hits = cached->get_neighbours("alice", {.depth = 3, .org_id = "o1"});
  EXPECT_EQ(graph->last_entity, "alice");
  EXPECT_EQ(graph->last_neighbour_options.depth, 3);
  EXPECT_EQ(graph->last_neighbour_options.org_id, "o1");
  EXPECT_EQ(graph->last_neighbour_options.user_id, std::nullopt);
  ASSERT_EQ(hits.size(), 1u);
  cached->search("q", {.user_id = "u", .org_id = "o"});
  // k was not given, so 5 is the default that arrives at the graph.
  EXPECT_EQ(graph->last_search.k, 5);
  // A search needs both user_id and org_id; leaving out either one is a TypeError.
  EXPECT_THROW(cached->search("q", {.org_id = "o"}), utils::TypeError);
  EXPECT_THROW(cached->search("q", {.user_id = "u"}), utils::TypeError);
  cached->purge_expired({.days = 7});
  cached->purge_expired({});
  // The first call passes its 7 days on; the second gives none and arrives as the default of 90.
  EXPECT_EQ(graph->purge_days, (std::vector<int>{7, 90}));
  EXPECT_EQ(cached->delete_context({.org_id = "o1", .graph_slice_id = "slice"}), 7);
  EXPECT_EQ(graph->last_delete_context.org_id, "o1");
  EXPECT_EQ(graph->last_delete_context.graph_slice_id, "slice");
  const auto fetched = cached->fetch_by_metadata({.org_id = "o2", .filters = Json{{"kind", "note"}}});
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0]["org_id"], "o2");
  EXPECT_EQ(graph->last_fetch.filters, (Json{{"kind", "note"}}));
}

TEST_F(CachingKGraphTest, EightThreadsUpsertingGetDistinctRowIdsAndEveryFactArrives) {
  EnvGuard flush("CV_CACHE_FLUSH_S", "0.02");
  EnvGuard batch("CV_CACHE_BATCH", "16");
  LogCapture logs;
  auto graph = real_graph();
  auto cached = CachingKGraph::create(graph, {.cache_dir = cache_root()});
  constexpr int kThreads = 8, kPer = 12;
  std::vector<std::thread> threads;
  // One list per thread, so the threads can append without a lock.
  std::vector<std::vector<std::string>> ids(kThreads);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPer; ++i) {
        // For example "3-7" for thread 3, fact 7: no two facts share a subject, so the 96 upserts
        // must give 96 different facts.
        const std::string n = std::to_string(t) + "-" + std::to_string(i);
        ids[static_cast<size_t>(t)].push_back(
            cached->upsert_fact("s" + n, "p", "o" + n, md({{"user_id", "u"}, {"org_id", "o"}})));
      }
    });
  for (auto& th : threads) th.join();
  ASSERT_TRUE(eventually([&] { return fact_count(*graph) == kThreads * kPer && outbox_count(*cached) == 0; }));
  std::set<std::string> rids;
  // The prefix "upsert_fact: rid=" is 17 characters long, so the text from there to the first
  // comma is the row id: "upsert_fact: rid=42, subject=..." gives "42".
  for (const auto& m : logs.messages(kLoggerName, kDebug))
    if (m.rfind("upsert_fact: rid=", 0) == 0) rids.insert(m.substr(17, m.find(',') - 17));
  // A set drops duplicates, so a size of 8 * 12 = 96 means that no two threads were given the same
  // row id.
  EXPECT_EQ(rids.size(), static_cast<size_t>(kThreads * kPer));
  std::set<std::string> fact_ids;
  for (const auto& v : ids) fact_ids.insert(v.begin(), v.end());
  EXPECT_EQ(fact_ids.size(), static_cast<size_t>(kThreads * kPer));
}

// The exit hook waits for the final flush (given all the time it needs here): every queued fact
// lands, in the order it was acknowledged, and nothing is reported as left.
TEST_F(CachingKGraphTest, ExitHookWaitsForTheFinalFlush) {
  // Neither the timer nor the batch size brings on a flush during the loop, so what is still
  // queued after it is left to the exit hook.
  EnvGuard flush("CV_CACHE_FLUSH_S", "3600");
  EnvGuard batch("CV_CACHE_BATCH", "100000");
  EnvGuard wait("CV_CACHE_EXIT_WAIT_S", "600");
  auto real = real_graph();
  // The outer graph records the order in which facts arrive and passes them on; the real one shows
  // that they are stored.
  auto graph = std::make_shared<ControlledGraph>(real);
  auto cached = CachingKGraph::create(graph, {.cache_dir = cache_root()});
  // Fifty facts do not fit in one chunk of 7, so the order checked below has to hold across chunk
  // borders as well.
  cached->set_replay_chunk(7);
  std::vector<std::string> expected;
  for (int i = 0; i < 50; ++i) {
    expected.push_back("s" + std::to_string(i));
    cached->upsert_fact(expected.back(), "p", "o", md({{"user_id", "u"}, {"org_id", "o"}}));
  }
  LogCapture logs;
  core::run_exit_hooks();
  EXPECT_TRUE(cached->flusher().ended());
  EXPECT_EQ(graph->seen(), expected);
  EXPECT_EQ(fact_count(*real), 50);
  EXPECT_EQ(outbox_count(*cached), 0);
  EXPECT_TRUE(logs.contains("KGFlush: stop requested"));
  EXPECT_FALSE(logs.contains("pending items not flushed"));
}

TEST_F(CachingKGraphTest, ExitHookGivesUpAtTheDeadlineAndLogsWhatIsPending) {
  EnvGuard flush("CV_CACHE_FLUSH_S", "3600");
  EnvGuard batch("CV_CACHE_BATCH", "100000");
  EnvGuard wait("CV_CACHE_EXIT_WAIT_S", "0.2");
  auto graph = std::make_shared<ControlledGraph>(nullptr);
  auto cached = CachingKGraph::create(graph, {.cache_dir = cache_root()});
  // A new flusher takes its first item at once. Letting that one through before the graph is
  // blocked leaves exactly the next three for the exit hook.
  cached->upsert_fact("first", "p", "o", md({}));
  ASSERT_TRUE(eventually([&] { return graph->upserts == 1; }));
  graph->block = true;
  for (int i = 0; i < 3; ++i) cached->upsert_fact("s" + std::to_string(i), "p", "o", md({}));
  LogCapture logs;
  const auto t0 = std::chrono::steady_clock::now();
  core::run_exit_hooks();
  // Far above the 0.2 s exit wait, to allow for a slow machine, yet it still fails if the hook
  // waits for the blocked graph.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_TRUE(logs.contains("KGFlush: exit wait over; 3 pending items not flushed", kWarn));
  graph->block = false;
  // Giving up the wait does not kill the thread: once the graph answers, it finishes and ends,
  // which is what this waits for before the results are read.
  EXPECT_TRUE(cached->flusher().wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  // The flush finishes the chunk it was replaying (one graph call) and starts no other.
  EXPECT_EQ(graph->seen(), (std::vector<std::string>{"first", "s0", "s1", "s2"}));
  EXPECT_EQ(outbox_count(*cached), 0);
}

// The flush that the exit wait gave up on returns while the hook still waits for it, having left
// rows: the warning counts the rows it left, not the zero of a flush that "returned".
TEST_F(CachingKGraphTest, ExitWarningCountsTheRowsAnAbandonedFlushLeft) {
  EnvGuard flush("CV_CACHE_FLUSH_S", "3600");
  EnvGuard batch("CV_CACHE_BATCH", "100000");
  EnvGuard wait("CV_CACHE_EXIT_WAIT_S", "0.3");
  auto graph = std::make_shared<ControlledGraph>(nullptr);
  auto cached = CachingKGraph::create(graph, {.cache_dir = cache_root()});
  cached->set_replay_chunk(1);  // fact by fact, so the flush can stop between two facts
  cached->upsert_fact("first", "p", "o", md({}));
  // Also waits for the empty outbox, so that the row of "first" cannot be counted among those the
  // abandoned flush leaves.
  ASSERT_TRUE(eventually([&] { return graph->upserts == 1 && outbox_count(*cached) == 0; }));
  graph->block = true;
  for (int i = 0; i < 19; ++i) cached->upsert_fact("s" + std::to_string(i), "p", "o", md({}));
  // The graph answers again once the exit wait is over: the flush finishes "s0" and stops.
  std::thread unblock([&] {
    // Waits until the exit hook has given up on the flush. Unblocking earlier would let the flush
    // carry on through all 19 rows and leave nothing to count.
    eventually([&] { return cached->flusher().abandoned(); });
    graph->block = false;
  });
  LogCapture logs;
  core::run_exit_hooks();
  unblock.join();
  // The flush thread has to end first; until then the number of rows in the outbox could still
  // change.
  ASSERT_TRUE(cached->flusher().wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  const std::int64_t left = outbox_count(*cached);
  EXPECT_GT(left, 0);
  EXPECT_EQ(cached->flusher().pending_count(), static_cast<std::size_t>(left));
  // The warning counts what was left when it was written: at least the rows still in the outbox
  // (all of them once the flush has returned), never the zero of a flush that returned.
  const auto warnings = logs.messages(kLoggerName, kWarn);
  // An ASSERT, since back() on an empty vector is undefined.
  ASSERT_FALSE(warnings.empty());
  const std::string prefix = "KGFlush: exit wait over; ";
  ASSERT_EQ(warnings.back().rfind(prefix, 0), 0u) << warnings.back();
  // The rest of the line starts with the number; stol reads its digits and stops at the space
  // before "pending".
  const long counted = std::stol(warnings.back().substr(prefix.size()));
  EXPECT_GE(counted, left) << warnings.back();
  // 19 facts were queued behind the blocked graph, so a higher count would include rows already
  // delivered.
  EXPECT_LE(counted, 19);
}

// A vector provider whose additions wait until released; the first arrival is announced.
class BlockingProvider : public vectorstores::VectorStore {
 public:
  std::shared_ptr<vectorstores::BackingStore> get_store(const vectorstores::GetStoreOptions&) override {
    return nullptr;
  }
  // Announces its arrival, then blocks until release(). The wait gives up the mutex while it
  // sleeps, which is what lets wait_entered() and release() take it.
  std::vector<std::string> add_documents(const std::vector<core::Document>&,
                                         const vectorstores::AddDocumentsOptions& o) override {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    // The predicate covers spurious wake-ups and also a release that came first: released_ is not
    // reset, so later additions pass straight through.
    cv_.wait(lock, [&] { return released_; });
    return o.ids.value_or(std::vector<std::string>{});
  }
  std::string class_name() const override { return "BlockingProvider"; }
  // True once an addition has arrived, even if that was before this call, because the flag is
  // kept; false after 20 s without one.
  bool wait_entered() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return entered_; });
  }
  // Sets the flag under the mutex, so that a thread between its check and its sleep cannot miss
  // it, and notifies after letting the mutex go.
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  // Shared by both directions, arrival and release, so the notifications go to all waiters.
  std::condition_variable cv_;
  bool entered_ = false;
  bool released_ = false;
};

// Both kinds of flush thread stuck in their final flush: the exit hooks wait once for the
// shared deadline, not once per thread.
TEST_F(CachingKGraphTest, AllFlushThreadsWaitForOneExitDeadline) {
  EnvGuard flush("CV_CACHE_FLUSH_S", "3600");
  EnvGuard batch("CV_CACHE_BATCH", "100000");
  EnvGuard wait("CV_CACHE_EXIT_WAIT_S", "1.5");
  EnvGuard hash("CV_DISABLE_OPENAI_EMBEDDINGS", "1");
  auto graph = std::make_shared<ControlledGraph>(nullptr);
  auto kg = CachingKGraph::create(graph, {.cache_dir = cache_root()});
  kg->upsert_fact("first", "p", "o", md({}));
  // "first" has reached the graph before it is blocked, so "a" and "b" are what the exit hook
  // finds pending.
  ASSERT_TRUE(eventually([&] { return graph->upserts == 1; }));
  graph->block = true;
  kg->upsert_fact("a", "p", "o", md({}));
  kg->upsert_fact("b", "p", "o", md({}));
  auto provider = std::make_shared<BlockingProvider>();
  auto vs = CachingVectorProvider::create(provider, {.cache_dir = cache_root()});
  vs->add_documents({core::Document{"first", Json::object(), std::nullopt}}, {});
  // Unlike the graph, the provider blocks from its very first document. Waiting for that arrival
  // makes sure that "x" and "y" queue up behind a flush already stuck.
  ASSERT_TRUE(provider->wait_entered());
  vs->add_documents({core::Document{"x", Json::object(), std::nullopt}, core::Document{"y", Json::object(), std::nullopt}},
                    {});

  LogCapture logs;
  const auto t0 = std::chrono::steady_clock::now();
  core::run_exit_hooks();
  const auto t1 = std::chrono::steady_clock::now();
  // The deadline is set once per process: the argument 600 has no effect here, since the first
  // hook already chose 1.5 s. The upper bound two lines down fails if this call makes a new
  // deadline.
  const auto deadline = detail::exit_deadline(600);  // the one the first hook fixed
  EXPECT_GE(deadline - t0, std::chrono::milliseconds(1500));
  EXPECT_LT(deadline - t0, std::chrono::milliseconds(2000));
  // Both threads are stuck, so the hooks must use up the whole wait and cannot return before the
  // deadline.
  EXPECT_GE(t1, deadline);
  // One wait per thread, one after the other, would take at least 3 s.
  EXPECT_LT(t1 - t0, std::chrono::milliseconds(2700));
  EXPECT_TRUE(logs.contains("KGFlush: stop requested"));
  EXPECT_TRUE(logs.contains("VSFlush: stop requested"));
  // Two for the graph ("a" and "b"), three for the vectors: "first" is still held by the provider
  // and counts along with "x" and "y".
  EXPECT_TRUE(logs.contains("KGFlush: exit wait over; 2 pending items not flushed", kWarn));
  EXPECT_TRUE(logs.contains("VSFlush: exit wait over; 3 pending items not flushed", kWarn));

  // Both must be let go before the waits below, or neither flush thread could end.
  graph->block = false;
  provider->release();
  EXPECT_TRUE(kg->flusher().wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  EXPECT_TRUE(vs->flusher().wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  EXPECT_EQ(outbox_count(*kg), 0);  // "a" and "b" were one chunk in the graph: it is finished
}

TEST_F(CachingKGraphTest, FactsQueuedByAKilledProcessAreReplayedByTheNextOne) {
  constexpr int kFacts = 60;
  const std::string graph_dir = (tmp_.path() / "graph").string();
  const std::string ids_file = (tmp_.path() / "ids.txt").string();
  // The child gets the same cache root as the wrapper created further down, so that wrapper finds
  // the child's outbox. The long interval and huge batch keep most facts queued there.
  auto r = testing::run_process(
      {testing::program_path("stashmere_outbox_child").string(), graph_dir, cache_root(), std::to_string(kFacts),
       ids_file},
      {"CV_CACHE_FLUSH_S=3600", "CV_CACHE_BATCH=100000", "CV_LOG_LEVEL=error"});
  // 128 + 9 is the usual code for a process ended by signal 9, which cannot be caught, so no exit
  // hook ran in the child.
  ASSERT_EQ(r.exit_code, 128 + 9) << r.err;
  std::vector<std::string> ids;
  {
    std::ifstream in(ids_file);
    for (std::string line; std::getline(in, line);) ids.push_back(line);
  }
  // An ASSERT, because the loop below indexes the list up to kFacts.
  ASSERT_EQ(ids.size(), static_cast<size_t>(kFacts));
  for (int i = 0; i < kFacts; ++i)
    EXPECT_EQ(ids[static_cast<size_t>(i)],
              CachingKGraph::fact_id("s" + std::to_string(i), "p", "o" + std::to_string(i),
                                     md({{"user_id", "u1"}, {"org_id", "o1"}, {"n", i}})));

  auto graph = real_graph();
  EXPECT_LT(fact_count(*graph), kFacts / 2);  // most were still queued at the kill
  // The child had settings of its own; this short interval is for the wrapper in this process.
  EnvGuard flush("CV_CACHE_FLUSH_S", "0.02");
  auto cached = CachingKGraph::create(graph, {.cache_dir = cache_root()});
  // No upsert is made here: opening the wrapper is enough to queue the rows the child left.
  ASSERT_TRUE(eventually([&] { return fact_count(*graph) == kFacts && outbox_count(*cached) == 0; }));
  const auto subjects = graph->conn()->query("SELECT DISTINCT subject FROM facts");
  // 60 facts with 60 different subjects: none was lost and none landed twice, whether the child or
  // this process delivered it.
  EXPECT_EQ(subjects.size(), static_cast<size_t>(kFacts));
}

}  // namespace
}  // namespace corvantis::cache
