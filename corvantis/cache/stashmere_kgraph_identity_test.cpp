// Tests of the caching knowledge graph: which graph an outbox row belongs to. Graph files moved,
// swapped or copied, wrappers sharing a cache directory, the one name of a graph however it is
// spelt, adopted graph files and outbox files of an earlier version.
// The fact graph and the wrapper registries are per process: ctest runs every test in a process
// of its own.
#include "corvantis/cache/stashmere.hpp"
#include "testing/stashmere_kgraph_fixture.hpp"
#include "testing/stashmere_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvantis/db/duck.hpp"
#include "corvantis/kgraph/providers/duckdb_sqlite/triplefold.hpp"
#include "testing/log_capture.hpp"
#include "testing/memory_store_double.hpp"
#include "testing/support.hpp"

namespace corvantis::cache {
namespace {

using namespace test_support;

// Facts acknowledged for a graph file follow the file when its data directory is moved (the
// outbox stays in the cache directory), and never reach another graph: not a file created anew at
// the old path, not a copy of the data directory (the rows go to the original), not an unrelated
// graph sharing the cache directory.
class MovedGraphOutboxTest : public CachingKGraphTest {
 protected:
  static constexpr int kFacts = 40;
  fs::path data() const { return tmp_.path() / "data"; }
  // A child acknowledges kFacts facts for <data>/kgraph and is killed before its flush.
  void killed_child() {
    auto r = testing::run_process({testing::program_path("stashmere_outbox_child").string(),
                                   (data() / "kgraph").string(), cache_root(), std::to_string(kFacts),
                                   (tmp_.path() / "ids.txt").string()},
                                  {"CV_CACHE_FLUSH_S=3600", "CV_CACHE_BATCH=100000", "CV_LOG_LEVEL=error"});
    ASSERT_EQ(r.exit_code, 128 + 9) << r.err;
    // How many facts the child left queued: its flush thread lands the first at once, and under
    // load one or two more before the kill.
    queued_ = db::Connection::open((fs::path(cache_root()) / "kg" / CachingKGraph::kOutboxFile).string())
                  ->query_value("SELECT count(*) FROM outbox")
                  ->as_int();
    ASSERT_GT(queued_, 0);
  }
  std::int64_t queued_ = 0;
  // The graph of a data directory and its wrapper on the shared cache directory.
  std::pair<std::shared_ptr<DuckSqliteGraph>, std::shared_ptr<CachingKGraph>> open(const fs::path& dir) {
    auto graph = DuckSqliteGraph::create((dir / "kgraph").string());
    return {graph, CachingKGraph::create(graph, {.cache_dir = cache_root()})};
  }
  // The facts the child acknowledged ("s<i>") that the graph holds.
  static std::int64_t acked_in(DuckSqliteGraph& g) {
    return g.conn()->query_value("SELECT count(DISTINCT subject) FROM facts WHERE subject LIKE 's%'")->as_int();
  }
  // Lets the flush threads run a few passes; nothing of the waiting rows may land meanwhile.
  static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }
};

TEST_F(MovedGraphOutboxTest, RowsFollowTheMovedFileAndAFileCreatedAtTheOldPathTakesNone) {
  ASSERT_NO_FATAL_FAILURE(killed_child());
  const std::string uid = [&] {
    auto conn = db::Connection::open((data() / "kgraph" / "kgraph.duckdb").string());
    return conn->query_value("SELECT uid FROM graph_uid")->as_text();
  }();
  EXPECT_FALSE(uid.empty());
  DuckSqliteGraph::_forget_instance();
  fs::rename(data(), tmp_.path() / "data2");
  store_ = std::make_shared<MemoryBackingStore>();
  install_default_store("cache_test_store", store_);
  EnvGuard flush("CV_CACHE_FLUSH_S", "0.02");
  LogCapture logs;

  // A fresh deployment at the old path: its own file, its own id; the rows are not its own.
  auto [fresh, fresh_cached] = open(data());
  EXPECT_NE(fresh->graph_uid(), uid);
  settle();
  EXPECT_EQ(acked_in(*fresh), 0);
  EXPECT_EQ(outbox_count(*fresh_cached), queued_);  // none of them taken
  EXPECT_TRUE(logs.contains("belong to graphs this process has not opened", kWarn));

  // The moved file takes its rows, whichever path its data directory has now.
  auto [moved, moved_cached] = open(tmp_.path() / "data2");
  EXPECT_EQ(moved->graph_uid(), uid);
  ASSERT_TRUE(eventually([&, &moved = moved, &moved_cached = moved_cached] {
    return acked_in(*moved) == kFacts && outbox_count(*moved_cached) == 0;
  }));
  settle();
  EXPECT_EQ(acked_in(*fresh), 0);
  // The fresh file's own facts still go to it.
  fresh_cached->upsert_fact("fresh", "p", "o", md({{"user_id", "u1"}, {"org_id", "o1"}}));
  ASSERT_TRUE(eventually([&, &fresh = fresh] {
    return fresh->conn()->query_value("SELECT count(*) FROM facts WHERE subject='fresh'")->as_int() == 1;
  }));
  EXPECT_EQ(moved->conn()->query_value("SELECT count(*) FROM facts WHERE subject='fresh'")->as_int(), 0);
}

// Two graphs' data directories swap names: each path now holds the other graph; the rows follow
// their file, not the path.
TEST_F(MovedGraphOutboxTest, DataDirectoriesThatSwapNamesKeepTheirOwnRows) {
  {
    store_ = std::make_shared<MemoryBackingStore>();
    install_default_store("cache_test_store", store_);
    DuckSqliteGraph::create((tmp_.path() / "b" / "kgraph").string());
    DuckSqliteGraph::_forget_instance();
  }
  ASSERT_NO_FATAL_FAILURE(killed_child());
  fs::rename(data(), tmp_.path() / "swap");
  fs::rename(tmp_.path() / "b", data());
  fs::rename(tmp_.path() / "swap", tmp_.path() / "b");
  store_ = std::make_shared<MemoryBackingStore>();
  install_default_store("cache_test_store", store_);
  EnvGuard flush("CV_CACHE_FLUSH_S", "0.02");

  auto [b_now_at_data, b_cached] = open(data());
  settle();
  EXPECT_EQ(acked_in(*b_now_at_data), 0);
  auto [a_now_at_b, a_cached] = open(tmp_.path() / "b");
  ASSERT_TRUE(eventually([&, &a = a_now_at_b, &c = a_cached] { return acked_in(*a) == kFacts && outbox_count(*c) == 0; }));
  EXPECT_EQ(acked_in(*b_now_at_data), 0);
}

// When the old path holds a file that cannot be read (held by another process, damaged), the
// file's rows cannot be known to be moved: they wait, and the reason is logged.
TEST_F(MovedGraphOutboxTest, RowsWaitWhileTheOldPathCannotBeRead) {
  ASSERT_NO_FATAL_FAILURE(killed_child());
  DuckSqliteGraph::_forget_instance();
  fs::rename(data(), tmp_.path() / "data2");
  fs::create_directories(data() / "kgraph");
  { std::ofstream(data() / "kgraph" / "kgraph.duckdb") << "not a database"; }
  store_ = std::make_shared<MemoryBackingStore>();
  install_default_store("cache_test_store", store_);
  EnvGuard flush("CV_CACHE_FLUSH_S", "0.02");
  LogCapture logs;
  auto [moved, moved_cached] = open(tmp_.path() / "data2");
  settle();
  EXPECT_EQ(outbox_count(*moved_cached), queued_);  // none of them taken
  EXPECT_EQ(acked_in(*moved) + outbox_count(*moved_cached), kFacts);
  EXPECT_FALSE(logs.contains("reopened after a failed write"));
  EXPECT_TRUE(logs.contains("cannot be read to tell whether that file was moved; they wait", kWarn));
}

TEST_F(MovedGraphOutboxTest, RowsGoToTheOriginalNotToACopyNorToAnUnrelatedGraph) {
  ASSERT_NO_FATAL_FAILURE(killed_child());
  DuckSqliteGraph::_forget_instance();
  fs::copy(data(), tmp_.path() / "data_copy", fs::copy_options::recursive);
  store_ = std::make_shared<MemoryBackingStore>();
  install_default_store("cache_test_store", store_);
  EnvGuard flush("CV_CACHE_FLUSH_S", "0.02");

  // The copy and an unrelated graph open first: the original is still there, so the rows wait.
  auto [copy, copy_cached] = open(tmp_.path() / "data_copy");
  auto [other, other_cached] = open(tmp_.path() / "other");
  const std::int64_t copied = acked_in(*copy);  // what the child had landed before the kill
  EXPECT_EQ(copied + queued_, kFacts);
  settle();
  EXPECT_EQ(acked_in(*copy), copied);
  EXPECT_EQ(acked_in(*other), 0);
  EXPECT_EQ(outbox_count(*copy_cached), queued_);  // none of them taken

  auto [original, original_cached] = open(data());
  ASSERT_TRUE(eventually([&, &original = original, &original_cached = original_cached] {
    return acked_in(*original) == kFacts && outbox_count(*original_cached) == 0;
  }));
  settle();
  EXPECT_EQ(acked_in(*copy), copied);
  EXPECT_EQ(acked_in(*other), 0);
}

// Two graph wrappers on one cache directory share the outbox file: their row ids never collide
// (both start after a row far in the future), and each wrapper replays its own new rows into its
// own graph; rows that name no graph are given to neither.
TEST_F(CachingKGraphTest, TwoWrappersSharingACacheDirectoryNeitherCollideNorReplayEachOthersRows) {
  EnvGuard flush("CV_CACHE_FLUSH_S", "0.02");
  const fs::path kg = fs::path(cache_root()) / "kg";
  const std::int64_t future = 4102444800000000;  // 2100-01-01
  {
    // A file written before rows named their graph.
    auto conn = old_outbox(false);
    conn->execute("INSERT INTO outbox (id, subject, predicate, object, meta) VALUES (1, 'left1', 'p', 'o', '{}')");
    conn->execute("INSERT INTO outbox (id, subject, predicate, object, meta) VALUES (?, 'left2', 'p', 'o', '{}')",
                  {future});
  }
  auto g1 = std::make_shared<ControlledGraph>(nullptr);
  auto g2 = std::make_shared<ControlledGraph>(nullptr);
  g1->block = true;
  g2->block = true;
  auto a = CachingKGraph::create(g1, {.cache_dir = cache_root()});
  auto b = CachingKGraph::create(g2, {.cache_dir = cache_root()});
  ASSERT_NE(a, b);
  std::vector<std::string> ids;
  EXPECT_NO_THROW(a->upsert_fact("from a", "p", "o", md({})));
  EXPECT_NO_THROW(b->upsert_fact("from b", "p", "o", md({})));
  EXPECT_NO_THROW(a->upsert_fact("from a again", "p", "o", md({})));
  g1->block = false;
  g2->block = false;
  ASSERT_TRUE(eventually([&] { return outbox_count(*a) == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // any second replay would come now
  EXPECT_EQ(g1->seen(), (std::vector<std::string>{"from a", "from a again"}));
  EXPECT_EQ(g2->seen(), std::vector<std::string>{"from b"});
  // The rows that name no graph went to neither (they are reported at every start).
  EXPECT_EQ(outbox_count(*a), 2);
}

// ======================================================================= graph identity and claims

class DsnGraph : public ControlledGraph {
 public:
  DsnGraph(std::string dsn, std::string table) : ControlledGraph(nullptr), dsn_(std::move(dsn)), table_(std::move(table)) {}
  std::optional<std::string> dsn() const override { return dsn_; }
  std::string table_name() const override { return table_; }

 private:
  std::string dsn_, table_;
};

// Rows name their graph canonically: one graph file however its path is spelt, a PostgreSQL
// graph by its server, database and table (never its password), and distinct graphs apart.
TEST(CachingKGraphIdentity, OneNamePerGraphWhateverTheSpellingAndNoSecrets) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "data" / "kgraph");
  const std::string canonical = "duckdb:" + fs::canonical(tmp.path() / "data" / "kgraph").string() + "/kgraph.duckdb";
  auto file_graph = [](const std::string& p) {
    auto g = std::make_shared<ControlledGraph>(nullptr);
    g->path = p;
    return CachingKGraph::graph_identity(*g);
  };
  const fs::path old = fs::current_path();
  fs::current_path(tmp.path());
  EXPECT_EQ(file_graph("./data/kgraph/kgraph.duckdb"), canonical);
  EXPECT_EQ(file_graph("data/kgraph/kgraph.duckdb"), canonical);
  EXPECT_EQ(file_graph("data//kgraph/./kgraph.duckdb"), canonical);
  EXPECT_EQ(file_graph("data/other/../kgraph/kgraph.duckdb"), canonical);
  fs::current_path(old);
  EXPECT_EQ(file_graph(tmp.str() + "//data/kgraph//kgraph.duckdb"), canonical);
  fs::create_directory_symlink(tmp.path() / "data", tmp.path() / "link");
  EXPECT_EQ(file_graph((tmp.path() / "link" / "kgraph" / "kgraph.duckdb").string()), canonical);
  EXPECT_NE(file_graph((tmp.path() / "data" / "kgraph" / "other.duckdb").string()), canonical);

  auto server = [](const std::string& dsn, const std::string& table = "kg_triples") {
    return CachingKGraph::graph_identity(DsnGraph(dsn, table));
  };
  EXPECT_EQ(server("host=db port=5432 user=kg password=s3cret dbname=kg"),
            "postgresql:host=db port=5432 user=kg password=*** dbname=kg#kg_triples");
  EXPECT_EQ(server("host=db port=5432 user=kg password=other dbname=kg"),
            server("host=db port=5432 user=kg password=s3cret dbname=kg"));
  EXPECT_EQ(server("postgresql://kg:s3cret@db:5432/kg?sslmode=disable&password=x"),
            "postgresql:postgresql://kg:***@db:5432/kg?sslmode=disable&password=***#kg_triples");
  for (const std::string dsn : {"host=db password = 's3cret part2' dbname=kg", "host=db password='s3\\'cret' dbname=kg",
                                "postgresql://kg:s3cret@db/kg", "postgres://kg:s3%63ret@db/kg",
                                "host=db dbname=kg password=s3cret"}) {
    const std::string id = server(dsn);
    EXPECT_EQ(id.find("s3"), std::string::npos) << dsn << " -> " << id;
    EXPECT_EQ(id.find("cret"), std::string::npos) << dsn << " -> " << id;
  }
  EXPECT_NE(server("host=db dbname=kg"), server("host=db dbname=kg2"));
  EXPECT_NE(server("host=db dbname=kg"), server("host=db dbname=kg", "other_facts"));
  EXPECT_NE(server("host=db dbname=kg"), "");
  EXPECT_EQ(CachingKGraph::graph_identity(ControlledGraph(nullptr)), "");
}

// A next process that spells the graph's path another way (relative to another working
// directory, with "./" and "//") replays every row the killed one left.
TEST_F(CachingKGraphTest, RowsAreReplayedByAProcessThatSpellsTheGraphPathAnotherWay) {
  constexpr int kFacts = 39;
  const std::string ids_file = (tmp_.path() / "ids.txt").string();
  auto r = testing::run_process({testing::program_path("stashmere_outbox_child").string(), "./graph//", "./cache",
                                 std::to_string(kFacts), ids_file},
                                {"CV_CACHE_FLUSH_S=3600", "CV_CACHE_BATCH=100000", "CV_LOG_LEVEL=error"}, tmp_.str());
  ASSERT_EQ(r.exit_code, 128 + 9) << r.err;
  auto graph = real_graph();  // <tmp>/graph, spelt absolutely
  ASSERT_LT(fact_count(*graph), kFacts);
  EnvGuard flush("CV_CACHE_FLUSH_S", "0.02");
  LogCapture logs;
  auto cached = CachingKGraph::create(graph, {.cache_dir = cache_root()});
  EXPECT_TRUE(logs.contains("CachingKGraph: queued"));
  ASSERT_TRUE(eventually([&] { return fact_count(*graph) == kFacts && outbox_count(*cached) == 0; }));
  EXPECT_FALSE(logs.contains("belong to graphs this process has not opened"));
}

// Rows meant for a graph file that this graph took over (merged into its own) are its own; rows
// of an earlier version name the file by its path as written.
TEST_F(CachingKGraphTest, RowsForAnAdoptedGraphFileAreReplayedIntoTheGraphThatTookItOver) {
  EnvGuard flush("CV_CACHE_FLUSH_S", "0.02");
  const fs::path kg = fs::path(cache_root()) / "kg";
  const std::string legacy = (tmp_.path() / "data" / "personvault" / "alice" / "kgraph" / "kgraph.duckdb").string();
  {
    auto conn = old_outbox(true);
    conn->execute("INSERT INTO outbox (id, subject, predicate, object, meta, graph) VALUES (1, 'a', 'p', 'o', '{}', ?)",
                  {legacy});
    conn->execute("INSERT INTO outbox (id, subject, predicate, object, meta, graph) VALUES (2, 'b', 'p', 'o', '{}', ?)",
                  {"/elsewhere/kgraph.duckdb"});
    conn->close();
  }
  auto graph = std::make_shared<ControlledGraph>(nullptr);
  graph->path = (tmp_.path() / "data" / "kgraph" / "kgraph.duckdb").string();
  graph->adopted = {legacy};
  LogCapture logs;
  auto cached = CachingKGraph::create(graph, {.cache_dir = cache_root()});
  ASSERT_TRUE(eventually([&] { return graph->upserts == 1; }));
  EXPECT_EQ(graph->seen(), std::vector<std::string>{"a"});
  EXPECT_TRUE(logs.contains("CachingKGraph: 1 outbox rows in " + (kg / "outbox.duckdb").string() +
                                " belong to graphs this process has not opened (duckdb:/elsewhere/kgraph.duckdb: 1)",
                            kWarn));
}

// An outbox file of an earlier version gets its new columns from a process that then ends without
// closing it; the next process opens it (a column added to it must not be left to the
// write-ahead log, whose replay fails) and replays everything.
TEST_F(CachingKGraphTest, AnOlderOutboxFileUpgradedByOneProcessOpensInTheNext) {
  const fs::path kg = fs::path(cache_root()) / "kg";
  {
    auto conn = old_outbox(false);
    conn->execute("CHECKPOINT");
    conn->close();
  }
  const std::string graph_dir = (tmp_.path() / "graph").string();
  const std::string ids_file = (tmp_.path() / "ids.txt").string();
  auto r = testing::run_process({testing::program_path("stashmere_outbox_child").string(), graph_dir, cache_root(), "3",
                                 ids_file, "return", "x"},
                                {"CV_CACHE_FLUSH_S=3600", "CV_CACHE_BATCH=100000", "CV_CACHE_EXIT_WAIT_S=0",
                                 "CV_LOG_LEVEL=error"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto graph = real_graph();
  EnvGuard flush("CV_CACHE_FLUSH_S", "0.02");
  std::shared_ptr<CachingKGraph> cached;
  ASSERT_NO_THROW(cached = CachingKGraph::create(graph, {.cache_dir = cache_root()}));
  ASSERT_TRUE(eventually([&] { return fact_count(*graph) == 3 && outbox_count(*cached) == 0; }));
}

}  // namespace
}  // namespace corvantis::cache
