// Tests of the caching knowledge graph: the order in which rows land. Retried rows, deletes of a
// context and the upserts around them, facts the graph refuses, and replay in chunks.
// The fact graph and the wrapper registries are per process: ctest runs every test in a process
// of its own.
#include "corvantis/cache/stashmere.hpp"
#include "testing/stashmere_kgraph_fixture.hpp"
#include "testing/stashmere_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvantis/common/exit_hooks.hpp"
#include "corvantis/common/json_parse.hpp"
#include "corvantis/kgraph/providers/duckdb_sqlite/triplefold.hpp"
#include "testing/log_capture.hpp"
#include "testing/support.hpp"

namespace corvantis::cache {
namespace {

using namespace test_support;

// A row that fails is retried before any newer row lands: versions 1 and 2 acknowledged in that
// order leave version 2 in the graph, whatever fails in between, and nothing overtakes the failed
// row (a chunk that fails is replayed fact by fact up to the failing fact).
TEST_F(CachingKGraphTest, ARetriedOlderRowOfAFactLandsBeforeANewerOne) {
  EnvGuard flush("CV_CACHE_FLUSH_S", "3600");
  EnvGuard batch("CV_CACHE_BATCH", "100000");
  auto real = real_graph();
  auto graph = std::make_shared<ControlledGraph>(real);
  auto cached = CachingKGraph::create(graph, {.cache_dir = cache_root()});
  cached->upsert_fact("first", "p", "o", md({{"user_id", "u"}, {"org_id", "o"}}));
  // The first item goes at once.
  ASSERT_TRUE(eventually([&] { return graph->upserts == 1 && outbox_count(*cached) == 0; }));
  cached->upsert_fact("alice", "likes", "tea", md({{"user_id", "u"}, {"org_id", "o"}, {"version", 1}}));
  cached->upsert_fact("bob", "likes", "tea", md({{"user_id", "u"}, {"org_id", "o"}}));
  cached->upsert_fact("alice", "likes", "tea", md({{"user_id", "u"}, {"org_id", "o"}, {"version", 2}}));
  std::vector<std::int64_t> rids;
  for (const auto& row : cached->outbox()->query("SELECT id FROM outbox ORDER BY id")) rids.push_back(row[0].as_int());
  ASSERT_EQ(rids.size(), 3u);
  auto version = [&] {
    const auto rows = real->conn()->query("SELECT metadata FROM facts WHERE subject='alice'");
    return rows.empty() ? Json() : Json::parse(rows[0][0].as_text()).value("version", Json());
  };
  graph->upsert_failures = 2;  // the chunk fails, then version 1 on its own
  EXPECT_THROW(cached->flush_ids(rids), utils::Error);
  EXPECT_EQ(graph->seen(), (std::vector<std::string>{"first"}));
  EXPECT_TRUE(version().is_null());
  EXPECT_EQ(outbox_count(*cached), 3);
  EXPECT_EQ(cached->outbox()->query_value("SELECT tries FROM outbox WHERE id=?", {rids[0]})->as_int(), 1);
  cached->flush_ids(rids);
  EXPECT_EQ(graph->seen(), (std::vector<std::string>{"first", "alice", "bob", "alice"}));
  EXPECT_EQ(version(), 2);
  EXPECT_EQ(outbox_count(*cached), 0);
}

// A delete of a context through the wrapper also removes the queued facts of that context, so
// none of them lands after the delete; other contexts' queued facts still land.
TEST_F(CachingKGraphTest, DeleteContextRemovesTheQueuedFactsItCovers) {
  EnvGuard flush("CV_CACHE_FLUSH_S", "3600");
  EnvGuard batch("CV_CACHE_BATCH", "100000");
  LogCapture logs;
  auto real = real_graph();
  auto graph = std::make_shared<ControlledGraph>(real);
  auto cached = CachingKGraph::create(graph, {.cache_dir = cache_root()});
  auto meta = [](const char* org, const char* slice) {
    return md({{"user_id", "u"}, {"org_id", org}, {"graph_slice_id", slice}});
  };
  cached->upsert_fact("landed", "in", "s1", meta("o1", "s1"));
  ASSERT_TRUE(eventually([&] { return fact_count(*real) == 1; }));
  cached->upsert_fact("queued", "in", "s1", meta("o1", "s1"));
  cached->upsert_fact("other slice", "in", "s2", meta("o1", "s2"));
  cached->upsert_fact("other org", "in", "s1", meta("o2", "s1"));
  ASSERT_EQ(outbox_count(*cached), 3);
  // The queued row and the landed fact.
  EXPECT_EQ(cached->delete_context({.org_id = "o1", .graph_slice_id = "s1"}), 2);
  EXPECT_TRUE(logs.contains("delete_context: removed 1 queued facts of org=o1 graph_slice_id=s1 from the outbox"));
  EXPECT_EQ(outbox_count(*cached), 2);
  core::run_exit_hooks();
  std::set<std::string> subjects;
  for (const auto& row : real->conn()->query("SELECT subject FROM facts")) subjects.insert(row[0].as_text());
  EXPECT_EQ(subjects, (std::set<std::string>{"other slice", "other org"}));
  EXPECT_EQ(outbox_count(*cached), 0);
}

// A delete that comes while the flush has already selected the rows of a batch still voids them.
TEST_F(CachingKGraphTest, DeleteContextVoidsRowsOfABatchInProgress) {
  EnvGuard flush("CV_CACHE_FLUSH_S", "3600");
  EnvGuard batch("CV_CACHE_BATCH", "100000");
  auto real = real_graph();
  auto graph = std::make_shared<ControlledGraph>(real);
  auto cached = CachingKGraph::create(graph, {.cache_dir = cache_root()});
  const Json meta = md({{"user_id", "u"}, {"org_id", "o1"}, {"graph_slice_id", "s1"}});
  cached->upsert_fact("first", "p", "o", meta);
  ASSERT_TRUE(eventually([&] { return graph->upserts == 1; }));
  graph->block = true;
  cached->upsert_fact("held", "p", "o", meta);  // the flush selects it and blocks in the graph
  cached->upsert_fact("next", "p", "o", meta);
  std::thread flusher([&] {
    std::vector<std::int64_t> rids;
    for (const auto& row : cached->outbox()->query("SELECT id FROM outbox ORDER BY id"))
      rids.push_back(row[0].as_int());
    cached->flush_ids(rids);
  });
  ASSERT_TRUE(eventually([&] { return graph->upserts == 1 && outbox_count(*cached) == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the flush reach the graph
  std::thread deleter([&] { cached->delete_context({.org_id = "o1", .graph_slice_id = "s1"}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  graph->block = false;
  flusher.join();
  deleter.join();
  // "held" was inside the graph's upsert when the delete came: the delete waited for it and
  // removed it; "next" was either voided before its replay or replayed before the delete ran.
  EXPECT_EQ(fact_count(*real), 0);
  EXPECT_EQ(outbox_count(*cached), 0);
}

// ======================================================================= refusals and outages

// What the graph will always refuse is refused before it is acknowledged, with the graph's own
// error, and nothing is queued: scope ids that are not text, an id held by another scope, and
// metadata nesting deeper than any stored record may.
TEST_F(CachingKGraphTest, AFactTheGraphWouldRefuseIsRefusedBeforeItIsAcknowledged) {
  EnvGuard flush("CV_CACHE_FLUSH_S", "3600");
  EnvGuard batch("CV_CACHE_BATCH", "100000");
  auto graph = real_graph();
  graph->upsert_fact("a", "b", "c", md({{"user_id", "u1"}, {"org_id", "acme"}}));
  // A row of another scope under the id of ("a", "b", "c", u1, beta), as only a SHA-256 collision
  // would give.
  graph->conn()->execute("INSERT INTO facts (id, subject, predicate, obj, user_id, org_id, metadata) "
                         "VALUES (?, 'a', 'b', 'c', 'u9', 'acme', '{}')",
                         {DuckSqliteGraph::det_id("a", "b", "c", "u1", "beta")});
  auto cached = CachingKGraph::create(graph, {.cache_dir = cache_root()});
  Json deep = Json::object();
  for (std::size_t i = 0; i < core::kMaxStoredValueDepth + 5; ++i) deep = Json{{"a", deep}};
  struct Case {
    const char* name;
    Json meta;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"user id a number", md({{"user_id", 5}}), "user_id must be a str, not number"},
      {"org id a list", md({{"org_id", Json::array({"o1"})}}), "org_id must be a str, not array"},
      {"id held elsewhere", md({{"user_id", "u1"}, {"org_id", "beta"}}), "was not stored"},
      {"too deep", md({{"user_id", "u1"}, {"nested", deep}}), "nests deeper than 256 levels"},
  };
  for (const auto& c : cases) {
    try {
      cached->upsert_fact("a", "b", "c", c.meta);
      ADD_FAILURE() << c.name << ": acknowledged";
    } catch (const kgraph::FactIdCollision& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error)) << c.name;
    } catch (const utils::TypeError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error)) << c.name;
    } catch (const utils::ValueError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error)) << c.name;
    }
  }
  EXPECT_EQ(outbox_count(*cached), 0);
  // The same fact of the scope that holds the id is taken.
  EXPECT_NO_THROW(cached->upsert_fact("a", "b", "c", md({{"user_id", "u1"}, {"org_id", "acme"}})));
  EXPECT_EQ(outbox_count(*cached), 1);
}

// A graph that cannot answer the check (an outage) does not hold a fact back: that is what the
// outbox is for.
TEST_F(CachingKGraphTest, AFactIsTakenWhileTheGraphCannotBeAsked) {
  EnvGuard flush("CV_CACHE_FLUSH_S", "0.02");
  auto graph = std::make_shared<ControlledGraph>(nullptr);
  auto cached = CachingKGraph::create(graph, {.cache_dir = cache_root()});
  graph->check_failures = 1;
  EXPECT_NO_THROW(cached->upsert_fact("s", "p", "o", md({{"user_id", "u"}})));
  ASSERT_TRUE(eventually([&] { return graph->upserts == 1 && outbox_count(*cached) == 0; }));
}

// A row the graph refuses for good at replay (left by an earlier version, which took such
// facts) is set aside with its error, and the rows after it still land.
TEST_F(CachingKGraphTest, ARowTheGraphRefusesForGoodIsSetAsideAndTheRestLands) {
  EnvGuard flush("CV_CACHE_FLUSH_S", "0.02");
  auto graph = real_graph();
  const std::string identity = CachingKGraph::graph_identity(*graph);
  const fs::path kg = fs::path(cache_root()) / "kg";
  {
    auto conn = old_outbox(true);
    conn->execute("INSERT INTO outbox (id, subject, predicate, object, meta, graph) VALUES (1, 'a', 'p', 'o', ?, ?)",
                  {"{\"user_id\": \"u\", \"org_id\": \"o\"}", identity});
    conn->execute("INSERT INTO outbox (id, subject, predicate, object, meta, graph) VALUES (2, 'bad', 'p', 'o', ?, ?)",
                  {"{\"user_id\": 5}", identity});
    conn->execute("INSERT INTO outbox (id, subject, predicate, object, meta, graph) VALUES (3, 'null', 'p', 'o', 'null', ?)",
                  {identity});
    conn->execute("INSERT INTO outbox (id, subject, predicate, object, meta, graph) VALUES (4, 'c', 'p', 'o', ?, ?)",
                  {"{\"user_id\": \"u\", \"org_id\": \"o\"}", identity});
    conn->close();
  }
  LogCapture logs;
  auto cached = CachingKGraph::create(graph, {.cache_dir = cache_root()});
  ASSERT_TRUE(eventually([&] { return outbox_count(*cached) == 0; }));
  std::set<std::string> subjects;
  for (const auto& row : graph->conn()->query("SELECT subject FROM facts")) subjects.insert(row[0].as_text());
  EXPECT_EQ(subjects, (std::set<std::string>{"a", "c"}));
  const auto refused = cached->outbox()->query("SELECT id, subject, error FROM refused ORDER BY id");
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0][1].as_text(), "bad");
  EXPECT_THAT(refused[0][2].as_text(), HasSubstr("user_id must be a str"));
  EXPECT_EQ(refused[1][1].as_text(), "null");
  EXPECT_TRUE(logs.contains("_flush_ids: rid=2 is refused by the graph for good (user_id must be a str, not number); "
                            "it is kept in the table refused of " + (kg / "outbox.duckdb").string(),
                            kErr));
}

// ======================================================================= deletes in order

// A delete_context while the graph is down is recorded and waits in its place: the fact of the
// context that landed before it goes, and the version acknowledged after it lands after it.
TEST_F(CachingKGraphTest, ADeleteAndTheUpsertsAroundItLandInAcknowledgementOrder) {
  LogCapture logs;
  auto [real, graph, cached] = held_wrapper();
  auto meta = [](int version) {
    return md({{"user_id", "u"}, {"org_id", "o1"}, {"graph_slice_id", "s1"}, {"version", version}});
  };
  cached->upsert_fact("landed", "p", "o", meta(0));
  ASSERT_TRUE(eventually([&] { return fact_count(*real) == 1 && outbox_count(*cached) == 0; }));
  graph->upsert_failures = 1000;
  graph->delete_failures = 1000;
  cached->upsert_fact("alice", "p", "o", meta(1));
  // Only the queued version is counted while the graph is down (the landed fact goes later).
  EXPECT_EQ(cached->delete_context({.org_id = "o1", .graph_slice_id = "s1"}), 1);
  EXPECT_TRUE(logs.contains("delete_context: the graph did not answer; the delete of org=o1 graph_slice_id=s1 is "
                            "queued and replayed in its order",
                            kWarn));
  cached->upsert_fact("alice", "p", "o", meta(2));
  const auto ops = cached->outbox()->query("SELECT op, subject FROM outbox ORDER BY id");
  ASSERT_EQ(ops.size(), 2u);  // version 1 went with the delete
  EXPECT_EQ(ops[0][0].as_text(), "delete");
  EXPECT_EQ(ops[1][1].as_text(), "alice");
  std::vector<std::int64_t> rids;
  for (const auto& row : cached->outbox()->query("SELECT id FROM outbox ORDER BY id")) rids.push_back(row[0].as_int());
  EXPECT_THROW(cached->flush_ids(rids), utils::Error);  // still down: nothing moves
  EXPECT_EQ(outbox_count(*cached), 2);
  graph->upsert_failures = 0;
  graph->delete_failures = 0;
  cached->flush_ids(rids);
  EXPECT_EQ(graph->seen(), (std::vector<std::string>{"landed", "delete o1/s1", "alice"}));
  const auto rows = real->conn()->query("SELECT subject, metadata FROM facts");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0].as_text(), "alice");
  EXPECT_EQ(Json::parse(rows[0][1].as_text())["version"], 2);
  EXPECT_EQ(outbox_count(*cached), 0);
}

// A process killed inside delete_context, after the outbox has recorded the delete and before the
// graph has run it, leaves the state after the delete once the next process has replayed it:
// neither the queued version 2 nor the landed version 1 survives.
TEST_F(CachingKGraphTest, AKillInsideDeleteContextLeavesTheStateAfterIt) {
  const std::string graph_dir = (tmp_.path() / "graph").string();
  auto r = testing::run_process(
      {testing::program_path("stashmere_outbox_child").string(), graph_dir, cache_root(), "delete-kill"},
      {"CV_CACHE_FLUSH_S=3600", "CV_CACHE_BATCH=100000", "CV_LOG_LEVEL=error"});
  ASSERT_EQ(r.exit_code, 128 + 9) << r.out << r.err;
  auto graph = real_graph();
  // Version 1 landed before the kill; the delete did not reach the graph.
  ASSERT_EQ(graph->conn()->query_value("SELECT count(*) FROM facts WHERE subject='alice'")->as_int(), 1);
  EnvGuard flush("CV_CACHE_FLUSH_S", "0.02");
  auto cached = CachingKGraph::create(graph, {.cache_dir = cache_root()});
  ASSERT_TRUE(eventually([&] { return outbox_count(*cached) == 0; }));
  EXPECT_EQ(graph->conn()->query_value("SELECT count(*) FROM facts WHERE subject='alice'")->as_int(), 0);
  EXPECT_EQ(fact_count(*graph), 1);  // the fact of another slice stays
}

// ======================================================================= chunked replay

// The replay hands the graph chunks of facts in id order (one call each), and a fact acknowledged
// twice in one chunk ends as its later version.
TEST_F(CachingKGraphTest, ReplayHandsTheGraphChunksInAcknowledgementOrder) {
  auto [real, graph, cached] = held_wrapper();
  EXPECT_EQ(cached->replay_chunk(), CachingKGraph::kReplayChunk);
  cached->upsert_fact("first", "p", "o", md({{"user_id", "u"}, {"org_id", "o"}}));
  ASSERT_TRUE(eventually([&] { return outbox_count(*cached) == 0; }));
  cached->set_replay_chunk(4);
  std::vector<std::string> expected{"first"};
  for (int i = 0; i < 10; ++i) {
    const std::string subject = i == 2 || i == 3 ? "twice" : "s" + std::to_string(i);
    expected.push_back(subject);
    cached->upsert_fact(subject, "p", "o", md({{"user_id", "u"}, {"org_id", "o"}, {"version", i}}));
  }
  std::vector<std::int64_t> rids;
  for (const auto& row : cached->outbox()->query("SELECT id FROM outbox ORDER BY id")) rids.push_back(row[0].as_int());
  cached->flush_ids(rids);
  EXPECT_EQ(graph->batch_sizes(), (std::vector<std::size_t>{1, 4, 4, 2}));
  EXPECT_EQ(graph->seen(), expected);
  EXPECT_EQ(fact_count(*real), 10);
  const auto twice = real->conn()->query("SELECT metadata FROM facts WHERE subject='twice'");
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_EQ(Json::parse(twice[0][0].as_text())["version"], 3);
  EXPECT_EQ(outbox_count(*cached), 0);
}

}  // namespace
}  // namespace corvantis::cache
