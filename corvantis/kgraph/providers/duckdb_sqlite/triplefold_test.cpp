// Tests of the DuckDB fact graph on real DuckDB files. The graph is one instance per process, so
// every test that builds it runs in a process of its own (ctest runs each test separately); run
// directly, the binary skips such tests after the first one.
#include "corvantis/kgraph/providers/duckdb_sqlite/triplefold.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "corvantis/common/hashing.hpp"
#include "corvantis/common/json_parse.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/stores/kgraph/factory.hpp"
#include "testing/memory_store_double.hpp"
#include "corvantis/common/exceptions.hpp"
#include "corvantis/db/duck.hpp"
#include "testing/duck_lock_holder.hpp"
#include "testing/log_capture.hpp"
#include "testing/support.hpp"

namespace corvantis::kgraph::providers::duckdb_sqlite {
namespace {

namespace fs = std::filesystem;
using core::Document;
using testing_double::install_default_store;
using testing_double::install_failing_provider;
using testing_double::MemoryBackingStore;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;
using Graph = DuckSqliteGraph;

constexpr const char* kLogger = DuckSqliteGraph::kLoggerName;
constexpr int kDebug = spdlog::level::debug;
constexpr int kInfo = spdlog::level::info;
constexpr int kWarn = spdlog::level::warn;
constexpr int kErr = spdlog::level::err;

// The graph can be built once per process.
bool claim_process() {
  static std::atomic<bool> used{false};
  return !used.exchange(true);
}
#define REQUIRE_FRESH_PROCESS()                                                       \
  do {                                                                                \
    if (!claim_process()) GTEST_SKIP() << "needs a process of its own (run via ctest)"; \
  } while (0)

Json md(std::initializer_list<std::pair<const char*, Json>> items) {
  Json j = Json::object();
  for (const auto& [k, v] : items) j[k] = v;
  return j;
}

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

int64_t row_count(Graph& g) { return g.conn()->query_value("SELECT count(*) FROM facts")->as_int(); }

int64_t created_at_micros(Graph& g, const std::string& id) {
  return g.conn()->query("SELECT created_at FROM facts WHERE id = ?", {id})[0][0].as_timestamp().micros;
}

void set_created_at(Graph& g, const std::string& id, int64_t micros) {
  g.conn()->execute("UPDATE facts SET created_at = ? WHERE id = ?", {db::Timestamp{micros, false}, id});
}

constexpr int64_t kHour = 3'600'000'000LL;
constexpr int64_t kDay = 24 * kHour;

// ==================================================================== pure helpers

// Level 0 keeps the id facts had before levels; every other level has ids of its own.
TEST(DetId, EachLevelIsAFactOfItsOwnAndLevelZeroKeepsTheEarlierId) {
  const std::string zero = Graph::det_id("s", "p", "o", "u1", "o1");
  EXPECT_EQ(Graph::det_id("s", "p", "o", "u1", "o1", 0), zero);
  EXPECT_EQ(zero, kgraph::fact_id("s", "p", "o", std::string("u1"), std::string("o1")));
  std::set<std::string> ids{zero};
  for (std::int64_t level : std::initializer_list<std::int64_t>{1, 5, -1, 10, 51, std::numeric_limits<std::int64_t>::max(),
                             std::numeric_limits<std::int64_t>::min()})
    EXPECT_TRUE(ids.insert(Graph::det_id("s", "p", "o", "u1", "o1", level)).second) << level;
  // A level never stands in for a scope or a text: "o1" at level 5 is not "o15" nor "o1" + a field.
  EXPECT_NE(Graph::det_id("s", "p", "o", "u1", "o1", 5), Graph::det_id("s", "p", "o", "u1", "o15"));
  EXPECT_NE(Graph::det_id("s", "p", "o", "u1", "o1", 5),
            Graph::det_id("s", "p", "o", "u1", "o1" + std::string("12:role_level=5")));
  // The level read from metadata as memory items read theirs.
  EXPECT_EQ(kgraph::fact_level(md({{"role_level", 5}})), 5);
  EXPECT_EQ(kgraph::fact_level(md({{"role_level", "5"}})), 5);
  EXPECT_EQ(kgraph::fact_level(md({{"role_level", 5.9}})), 5);
  EXPECT_EQ(kgraph::fact_level(md({{"role_level", "five"}})), 0);
  EXPECT_EQ(kgraph::fact_level(md({})), 0);
}

TEST(DetId, LengthPrefixedFieldsKeepEveryFactAndScopeApart) {
  EXPECT_EQ(Graph::det_id("a", "b", "c", "u1", "o1"), core::sha256_hex("kg-fact/2\n1:a1:b1:c2:u12:o1"));
  EXPECT_EQ(Graph::det_id("a", "b", "c", "u1", "o1"), kgraph::fact_id("a", "b", "c", "u1", "o1"));
  // Fields that join to the same text under the earlier id form get ids of their own now.
  struct Pair {
    std::vector<std::string> a, b;
  };
  const std::vector<Pair> pairs{
      {{"s", "p", "o", "5", "12"}, {"s", "p", "o", "51", "2"}},
      {{"s", "p", "112", "", ""}, {"s", "p", "1", "12", ""}},
      {{"s", "p", "o", "u1", "acme"}, {"s", "p", "o", "u1a", "cme"}},
      {{"a|b", "c", "d", "", ""}, {"a", "b|c", "d", "", ""}},
      {{"a", "b", "c|d", "", ""}, {"a", "b|c", "d", "", ""}},
  };
  for (const auto& [a, b] : pairs) {
    ASSERT_EQ(Graph::legacy_det_id(Graph::triple_text(a[0], a[1], a[2]), a[3], a[4]),
              Graph::legacy_det_id(Graph::triple_text(b[0], b[1], b[2]), b[3], b[4]))
        << "the earlier form confused them";
    EXPECT_NE(Graph::det_id(a[0], a[1], a[2], a[3], a[4]), Graph::det_id(b[0], b[1], b[2], b[3], b[4])) << a[0];
  }
  // The earlier form, still computed to find facts stored under it.
  EXPECT_EQ(Graph::legacy_det_id("alice|works_at|acme", "u1", "o1"),
            "0038a7ab2427ecb2e2da1b31c991608f77f37ff6ecc8d2bd089268beaff6bb18");
  EXPECT_EQ(Graph::legacy_det_id("\xc3\xa9|p|o", "", ""),
            "3b14286930228f4bdd3f0bc7c1a0ef2c807c0b55ed719447d37b0610eb634ea4");
  EXPECT_EQ(Graph::legacy_det_id("a|b|c", "u1", "o1"), kgraph::legacy_fact_id("a", "b", "c", "u1", "o1"));
  EXPECT_NE(Graph::det_id("a", "b", "c", "u1", "o1"), Graph::legacy_det_id("a|b|c", "u1", "o1"));
  EXPECT_EQ(Graph::triple_text("a", "b|x", "c"), "a|b|x|c");
  // A missing scope is apart from the empty one in the shared form (the PostgreSQL store keeps both).
  EXPECT_NE(kgraph::fact_id("a", "b", "c", std::nullopt, std::nullopt), kgraph::fact_id("a", "b", "c", "", ""));
}

TEST(CompactJson, KeepsOrderAndEscapesNonAscii) {
  Json j = Json::object();
  j["b"] = 1;
  j["a"] = "\xc3\xa9\xf0\x9f\x98\x80";
  j["c"] = Json::array({1, 2.0, nullptr, true});
  EXPECT_EQ(Graph::compact_json(j), R"({"b":1,"a":"\u00e9\ud83d\ude00","c":[1,2.0,null,true]})");
}

TEST(Clamp, MetadataWithinLimitIsAnUnchangedCopy) {
  Json m = md({{"user_id", "u1"}, {"code_content", repeat("x", 1000)}, {"n", 3}});
  Json c = Graph::clamp_metadata_for_vs(m, Graph::VS_META_MAX);
  EXPECT_EQ(c, m);
  // Exactly at the limit still fits.
  Json exact = md({{"k", repeat("y", 100)}});
  EXPECT_EQ(Graph::clamp_metadata_for_vs(exact, Graph::compact_json(exact).size()), exact);
}

TEST(Clamp, LongTextIsHalvedUntilItFits) {
  Json m = md({{"code_content", repeat("a", 100000)}});
  Json c = Graph::clamp_metadata_for_vs(m, Graph::VS_META_MAX);
  EXPECT_EQ(c["code_content"].get<std::string>(), repeat("a", 50000) + "\u2026");
  EXPECT_LE(Graph::compact_json(c).size(), Graph::VS_META_MAX);
  // The caller's mapping is untouched.
  EXPECT_EQ(m["code_content"].get<std::string>().size(), 100000u);
}

TEST(Clamp, EarlierOfEquallyLongTextsIsHalvedFirst) {
  Json m = md({{"x", repeat("a", 40000)}, {"y", repeat("b", 40000)}});
  Json c = Graph::clamp_metadata_for_vs(m, 61000);
  EXPECT_EQ(c["x"].get<std::string>(), repeat("a", 20000) + "\u2026");
  EXPECT_EQ(c["y"].get<std::string>(), repeat("b", 40000));
  // With a tighter limit both are halved, the earlier one first and then the other.
  Json d = Graph::clamp_metadata_for_vs(m, 60000);
  EXPECT_EQ(d["x"].get<std::string>(), repeat("a", 20000) + "\u2026");
  EXPECT_EQ(d["y"].get<std::string>(), repeat("b", 20000) + "\u2026");
}

TEST(Clamp, NonAsciiCountsSixBytesButIsCutByCharacters) {
  // 20000 x "é": 120000 bytes in the measure; two halvings give 5000 characters.
  Json m = md({{"t", repeat("\xc3\xa9", 20000)}});
  Json c = Graph::clamp_metadata_for_vs(m, Graph::VS_META_MAX);
  const std::string& t = c["t"].get_ref<const std::string&>();
  EXPECT_TRUE(core::utf8_valid(t));
  EXPECT_EQ(core::utf8_length(t), 5001u);
  EXPECT_EQ(t, repeat("\xc3\xa9", 5000) + "\u2026");
  // Characters above U+FFFF count 12 bytes: 6000 of them (72000 bytes) need one halving.
  Json e = md({{"t", repeat("\xf0\x9f\x98\x80", 6000)}});
  Json ce = Graph::clamp_metadata_for_vs(e, Graph::VS_META_MAX);
  EXPECT_EQ(ce["t"].get<std::string>(), repeat("\xf0\x9f\x98\x80", 3000) + "\u2026");
}

TEST(Clamp, OverLimitWithoutLongTextsDropsCodeAndDocstringOnly) {
  Json nums = Json::array();
  for (int i = 0; i < 20000; ++i) nums.push_back(123456);
  struct Case {
    const char* name;
    Json input;
    Json expected;
  };
  std::vector<Case> cases{
      {"numbers and short texts",
       md({{"code_content", "def f(): pass"}, {"docstring", "doc"}, {"nums", nums}, {"note", repeat("n", 64)}}),
       md({{"nums", nums}, {"note", repeat("n", 64)}})},
      {"no text at all", md({{"nums", nums}, {"flag", true}}), md({{"nums", nums}, {"flag", true}})},
      {"long text only inside a list", md({{"docstring", "d"}, {"nested", Json::array({repeat("z", 70000)})}}),
       md({{"nested", Json::array({repeat("z", 70000)})}})},
  };
  for (const auto& c : cases) {
    Json out = Graph::clamp_metadata_for_vs(c.input, Graph::VS_META_MAX);
    EXPECT_EQ(out, c.expected) << c.name;
    EXPECT_GT(Graph::compact_json(out).size(), Graph::VS_META_MAX) << c.name << ": still over, returned as it is";
  }
  EXPECT_THROW(Graph::clamp_metadata_for_vs(Json::array(), 10), utils::TypeError);
}

TEST(SafeKey, AcceptsOnlyLettersDigitsAndUnderscores) {
  for (const char* k : {"graph_slice_id", "A1", "_", "123"}) EXPECT_TRUE(Graph::is_safe_key(k)) << k;
  for (const char* k : {"", "a.b", "a-b", "a b", "a'b", "$.a", "\xc3\xa9", "a\n"}) EXPECT_FALSE(Graph::is_safe_key(k)) << k;
}

TEST(NeighbourSql, UnscopedStatementIsTheWalkAsDocumented) {
  EXPECT_EQ(Graph::neighbour_sql(false, false),
            "WITH RECURSIVE hop(n, id, s, p, o) AS (\n"
            "SELECT 1, id, subject, predicate, obj FROM facts\n"
            "WHERE subject = ? OR obj = ?\n"
            "UNION\n"
            "SELECT n + 1, f.id, f.subject, f.predicate, f.obj\n"
            "FROM facts f\n"
            "JOIN hop h ON f.subject = h.o\n"
            "WHERE n < ?\n"
            ")\n"
            "SELECT s, p, o, n FROM hop;");
  const std::string both = Graph::neighbour_sql(true, true);
  EXPECT_NE(both.find("WHERE (subject = ? OR obj = ?) AND org_id = ? AND user_id = ?\n"), std::string::npos);
  EXPECT_NE(both.find("WHERE n < ? AND f.org_id = ? AND f.user_id = ?\n"), std::string::npos);
  EXPECT_EQ(std::count(both.begin(), both.end(), '?'), 7);
  const std::string levelled = Graph::neighbour_sql(true, true, true);
  EXPECT_NE(levelled.find("AND org_id = ? AND user_id = ? AND role_level <= ?\n"), std::string::npos);
  EXPECT_NE(levelled.find("WHERE n < ? AND f.org_id = ? AND f.user_id = ? AND f.role_level <= ?\n"), std::string::npos);
  EXPECT_EQ(std::count(levelled.begin(), levelled.end(), '?'), 9);
}

// ==================================================================== fixture

class GraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_FRESH_PROCESS();
    store = std::make_shared<MemoryBackingStore>();
    install_default_store("kg_memory_test", store);
    graph = Graph::create(dir.str());
  }
  corvantis::testing::TempDir dir;
  std::shared_ptr<MemoryBackingStore> store;
  std::shared_ptr<Graph> graph;
};

// ==================================================================== construction

TEST_F(GraphTest, CreatesDatabaseTableAndIndexes) {
  EXPECT_EQ(*graph->db_path(), (dir.path() / "kgraph.duckdb").string());
  EXPECT_TRUE(fs::exists(dir.path() / "kgraph.duckdb"));
  EXPECT_FALSE(graph->degraded());
  EXPECT_EQ(graph->vector_store(), store);
  auto cols = graph->conn()->query(
      "SELECT column_name, data_type FROM information_schema.columns WHERE table_name = 'facts' ORDER BY ordinal_position");
  std::vector<std::string> names;
  for (const auto& r : cols) names.push_back(r[0].as_text() + " " + r[1].as_text());
  EXPECT_THAT(names, ElementsAre("id VARCHAR", "subject VARCHAR", "predicate VARCHAR", "obj VARCHAR", "user_id VARCHAR",
                                 "org_id VARCHAR", "created_at TIMESTAMP", "metadata JSON", "role_level BIGINT",
                                 "mirror_gen BIGINT"));
  auto idx = graph->conn()->query("SELECT index_name FROM duckdb_indexes() WHERE table_name = 'facts' ORDER BY 1");
  ASSERT_EQ(idx.size(), 2u);
  EXPECT_EQ(idx[0][0].as_text(), "idx_org_created");
  EXPECT_EQ(idx[1][0].as_text(), "idx_user");
  EXPECT_EQ(graph->conn_fetchone("SELECT count(*), 'x' FROM facts"), Json::array({0, "x"}));
  EXPECT_EQ(graph->class_name(), "DuckSqliteGraph");
  // Running the schema step again changes nothing.
  EXPECT_NO_THROW(graph->ensure_schema());
}

// Each file keeps a random id of its own, written once (a file made before ids existed gets one
// when it is opened); it travels with the file, so it must differ between two files.
TEST_F(GraphTest, EachGraphFileKeepsARandomIdOfItsOwn) {
  const std::string uid = graph->graph_uid();
  EXPECT_EQ(uid.size(), 36u);
  EXPECT_EQ(graph->conn()->query_value("SELECT string_agg(uid) FROM graph_uid")->as_text(), uid);
  graph->ensure_schema();
  EXPECT_EQ(graph->graph_uid(), uid);
  EXPECT_EQ(graph->conn()->query_value("SELECT count(*) FROM graph_uid")->as_int(), 1);

  corvantis::testing::TempDir other_dir;
  auto other = Graph::create(other_dir.str());
  EXPECT_NE(other->graph_uid(), uid);
  EXPECT_EQ(other->graph_uid().size(), 36u);

  // An older file: no table, then one at the next open.
  other->conn()->execute("DROP TABLE graph_uid");
  other->ensure_schema();
  EXPECT_EQ(other->graph_uid().size(), 36u);
  EXPECT_NE(other->graph_uid(), uid);
  EXPECT_EQ(other->conn()->query_value("SELECT count(*) FROM graph_uid")->as_int(), 1);
}

TEST(GraphInit, RetriesAfterFailureAndIgnoresLaterPaths) {
  REQUIRE_FRESH_PROCESS();
  corvantis::testing::TempDir tmp;
  auto store = std::make_shared<MemoryBackingStore>();
  install_default_store("kg_memory_test", store);
  corvantis::testing::LogCapture logs;

  // 1. The directory cannot be created (a file stands in the way): the file system's error.
  { std::ofstream(tmp.path() / "blocker") << "x"; }
  EXPECT_THROW(Graph::create((tmp.path() / "blocker" / "kg").string()), fs::filesystem_error);

  // 2. The database cannot be opened (its file name is taken by a directory).
  const fs::path bad = tmp.path() / "bad";
  fs::create_directories(bad / "kgraph.duckdb");
  try {
    Graph::create(bad.string());
    ADD_FAILURE() << "expected InitializationError";
  } catch (const utils::InitializationError& e) {
    EXPECT_EQ(e.component(), "DuckSqliteGraph");
    const std::string prefix = "Failed to initialize DuckDB at " + (bad / "kgraph.duckdb").string() + ": ";
    EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
    EXPECT_GT(std::string(e.what()).size(), prefix.size());
    EXPECT_TRUE(e.cause() != nullptr);
  }
  EXPECT_FALSE(logs.contains("DuckSqliteGraph initialized at"));

  // 2b. Another process holds the database: its own error, which names the process and what to
  // do, reaches the caller unwrapped.
  const fs::path shared = tmp.path() / "shared";
  fs::create_directories(shared);
  {
    corvantis::testing::DuckLockHolder other((shared / "kgraph.duckdb").string());
    try {
      Graph::create(shared.string());
      ADD_FAILURE() << "expected DatabaseInUseError";
    } catch (const db::DatabaseInUseError& e) {
      EXPECT_EQ(e.holder_pid(), std::optional<long>(other.pid()));
      EXPECT_EQ(e.directory(), shared.string());
    }
  }
  EXPECT_FALSE(logs.contains("DuckSqliteGraph initialized at"));

  // 3. The next construction runs the whole initialisation again, with its own path.
  const fs::path good = tmp.path() / "good" / "nested";
  auto g = Graph::create(good.string());
  EXPECT_EQ(*g->db_path(), (good / "kgraph.duckdb").string());
  EXPECT_EQ(logs.count("DuckSqliteGraph initialized at " + (good / "kgraph.duckdb").string()), 1u);
  EXPECT_EQ(logs.messages(kLogger, kInfo).size(), 1u);

  // 4. Later constructions of the same file, however spelled, return the same graph.
  logs.clear();
  fs::create_symlink(tmp.path() / "good", tmp.path() / "link");
  for (const fs::path& spelling : {good, good / ".", tmp.path() / "link" / "nested", good / ".." / "nested"}) {
    auto again = Graph::create(spelling.string());
    EXPECT_EQ(again.get(), g.get()) << spelling;
  }
  EXPECT_TRUE(logs.messages(kLogger).empty());
}

// One graph file under two names (a hard link) is one graph: facts written through either name
// land in the one database, checkpoints included. Data directories whose names differ only in
// letter case are two files and two graphs, side by side.
TEST(GraphInit, OneFileUnderTwoNamesIsOneGraphAndNamesDifferingInCaseAreTwo) {
  REQUIRE_FRESH_PROCESS();
  corvantis::testing::TempDir tmp;
  install_default_store("kg_memory_test", std::make_shared<MemoryBackingStore>());
  const fs::path first = tmp.path() / "first", second = tmp.path() / "second";
  auto g1 = Graph::create(first.string());
  fs::create_directories(second);
  fs::create_hard_link(first / "kgraph.duckdb", second / "kgraph.duckdb");
  auto g2 = Graph::create(second.string());
  EXPECT_EQ(g2.get(), g1.get());
  for (int i = 0; i < 40; ++i) {
    Graph& g = i % 2 ? *g1 : *g2;
    g.upsert_fact("s" + std::to_string(i), "p", "o", md({{"user_id", "u1"}, {"org_id", "o1"}}));
    if (i % 10 == 9) g.conn()->execute("CHECKPOINT");
  }
  EXPECT_EQ(row_count(*g1), 40);
  EXPECT_EQ(row_count(*g2), 40);
  g1.reset();
  g2.reset();
  Graph::_forget_instance();
  auto again = Graph::create(second.string());
  EXPECT_EQ(row_count(*again), 40) << "every fact is in the file";

  auto upper = Graph::create((tmp.path() / "TenantA").string());
  auto lower = Graph::create((tmp.path() / "tenanta").string());
  ASSERT_NE(upper.get(), lower.get());
  EXPECT_NE(upper->graph_uid(), lower->graph_uid());
  upper->upsert_fact("a", "is", "upper", md({{"user_id", "u1"}, {"org_id", "o1"}}));
  lower->upsert_fact("a", "is", "lower", md({{"user_id", "u1"}, {"org_id", "o1"}}));
  EXPECT_EQ(upper->conn()->query_value("SELECT string_agg(obj) FROM facts")->as_text(), "upper");
  EXPECT_EQ(lower->conn()->query_value("SELECT string_agg(obj) FROM facts")->as_text(), "lower");
}

// A data directory mounted at a second place is one graph under both paths, the file made through
// either (needs a private mount namespace, which root in most containers may make; skipped
// elsewhere).
TEST(GraphInit, ADirectoryMountedTwiceIsOneGraph) {
  REQUIRE_FRESH_PROCESS();
  // Before anything starts a thread: the namespace is the process's own, so the mount goes with it.
  if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "mounts cannot be made private: " << std::strerror(errno);
  corvantis::testing::TempDir tmp;
  const fs::path real = tmp.path() / "real", other = tmp.path() / "other";
  fs::create_directories(real);
  fs::create_directories(other);
  if (::mount(real.c_str(), other.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "bind mounts not allowed: " << std::strerror(errno);
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{other};
  install_default_store("kg_memory_test", std::make_shared<MemoryBackingStore>());
  // A graph made through the second path, then asked for through the first, and one the other way.
  for (const auto& [made, asked] : {std::pair{other / "a", real / "a"}, std::pair{real / "b", other / "b"}}) {
    auto g = Graph::create(made.string());
    auto same = Graph::create(asked.string());
    EXPECT_EQ(same.get(), g.get()) << made;
    g->upsert_fact("x", "p", "y", md({{"user_id", "u1"}, {"org_id", "o1"}}));
    same->upsert_fact("x", "p", "z", md({{"user_id", "u1"}, {"org_id", "o1"}}));
    same->conn()->execute("CHECKPOINT");
    EXPECT_EQ(row_count(*g), 2) << made;
  }
}

// A process that uses several data directories has a graph of its own for each: a fact lives in
// the file of the graph it was upserted into, and removing one directory leaves the others whole.
TEST(GraphInit, EachDirectoryHasAGraphOfItsOwn) {
  REQUIRE_FRESH_PROCESS();
  corvantis::testing::TempDir tmp;
  install_default_store("kg_memory_test", std::make_shared<MemoryBackingStore>());
  corvantis::testing::LogCapture logs;
  const fs::path x = tmp.path() / "x" / "kgraph", y = tmp.path() / "y" / "kgraph";
  auto gx = Graph::create(x.string());
  auto gy = Graph::create(y.string());
  ASSERT_NE(gx.get(), gy.get());
  EXPECT_EQ(*gy->db_path(), (y / "kgraph.duckdb").string());
  EXPECT_EQ(logs.count("DuckSqliteGraph initialized at " + (y / "kgraph.duckdb").string()), 1u);
  gx->upsert_fact("orgx", "secret_project", "aurora", md({{"user_id", "u1"}, {"org_id", "orgx"}}));
  gy->upsert_fact("orgy", "secret_project", "bluebird", md({{"user_id", "u1"}, {"org_id", "orgy"}}));
  const auto subjects = [](Graph& g) {
    std::vector<std::string> out;
    for (const auto& row : g.conn()->query("SELECT subject FROM facts ORDER BY subject")) out.push_back(row[0].as_text());
    return out;
  };
  EXPECT_THAT(subjects(*gx), ElementsAre("orgx"));
  EXPECT_THAT(subjects(*gy), ElementsAre("orgy"));
  EXPECT_TRUE(gx->search("secret_project", {.user_id = "u1", .org_id = "orgy", .k = 5}).empty())
      << "a graph finds only the facts of its own table";
  EXPECT_EQ(gy->search("secret_project", {.user_id = "u1", .org_id = "orgy", .k = 5}).size(), 1u);
  // Through the factory: one graph per directory too, whatever configuration names it.
  Json config = Json::object();
  config["DATA_DIR"] = (tmp.path() / "y").string();
  EXPECT_EQ(KGraphFactory::get_instance().get_kgraph(config).get(), gy.get());
  config["DATA_DIR"] = (tmp.path() / "z").string();
  auto gz = KGraphFactory::get_instance().get_kgraph(config);
  EXPECT_NE(gz.get(), gx.get());
  EXPECT_NE(gz.get(), gy.get());
  EXPECT_TRUE(fs::exists(tmp.path() / "z" / "kgraph" / "kgraph.duckdb"));
}

TEST(GraphInit, EmptyPathIsTheWorkingDirectory) {
  REQUIRE_FRESH_PROCESS();
  corvantis::testing::TempDir tmp;
  install_default_store("kg_memory_test", std::make_shared<MemoryBackingStore>());
  const fs::path old = fs::current_path();
  fs::current_path(tmp.path());
  auto g = Graph::create("");
  fs::current_path(old);
  EXPECT_EQ(*g->db_path(), "kgraph.duckdb");
  EXPECT_TRUE(fs::exists(tmp.path() / "kgraph.duckdb"));
}

TEST(GraphInit, FactoryBuildsTheGraphFromItsRegistration) {
  REQUIRE_FRESH_PROCESS();
  corvantis::testing::TempDir tmp;
  install_default_store("kg_memory_test", std::make_shared<MemoryBackingStore>());
  Json config = Json::object();
  config["DATA_DIR"] = tmp.str();
  config["PERSIST_DIR"] = (tmp.path() / "graph").string();
  auto g = KGraphFactory::get_instance().get_kgraph(config);
  ASSERT_TRUE(g != nullptr);
  EXPECT_EQ(g->class_name(), "DuckSqliteGraph");
  EXPECT_EQ(*g->db_path(), (tmp.path() / "graph" / "kgraph.duckdb").string());
  EXPECT_EQ(g.get(), Graph::create((tmp.path() / "graph" / ".").string()).get());
}

TEST(GraphInit, FactoryLoadsTheLibraryOnDemand) {
  // A program that links only the factory gets the graph: the factory loads this library, whose
  // registration makes the backend known.
  corvantis::testing::TempDir tmp;
  auto r = corvantis::testing::run_process({corvantis::testing::program_path("triplefold_factory_probe").string(), tmp.str()},
                                           {"CV_VECTOR_STORE=not_a_provider", "CV_LOG_LEVEL=error"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string db = (tmp.path() / "kgraph" / "kgraph.duckdb").string();
  EXPECT_EQ(r.out, "DuckSqliteGraph " + db + "\n" + Graph::det_id("a", "b", "c", "u1", "") + " 1\n");
  EXPECT_TRUE(fs::exists(db));
}

// ==================================================================== degraded mode

TEST(GraphDegraded, StoreFailureMeansFactsWithoutMirrorsAndEmptySearches) {
  REQUIRE_FRESH_PROCESS();
  corvantis::testing::TempDir tmp;
  install_failing_provider("kg_broken_test", "milvus unreachable");
  corvantis::testing::LogCapture logs;
  auto g = Graph::create(tmp.str());
  EXPECT_TRUE(g->degraded());
  EXPECT_EQ(logs.messages(kLogger, kWarn),
            std::vector<std::string>{"DuckSqliteGraph: VectorStore init failed (degraded mode): milvus unreachable"});
  EXPECT_EQ(logs.count("DuckSqliteGraph initialized at " + (tmp.path() / "kgraph.duckdb").string()), 1u);

  logs.clear();
  const std::string id = g->upsert_fact("a", "b", "c", md({{"user_id", "u1"}, {"org_id", "o1"}}));
  EXPECT_EQ(id, Graph::det_id("a", "b", "c", "u1", "o1"));
  EXPECT_EQ(row_count(*g), 1);
  auto msgs = logs.messages(kLogger);
  ASSERT_EQ(msgs.size(), 1u);  // only the upsert's own debug line
  EXPECT_EQ(msgs[0].rfind("upsert_fact: id=", 0), 0u);

  logs.clear();
  EXPECT_TRUE(g->search("a", {.user_id = "u1", .org_id = "o1", .k = 3}).empty());
  EXPECT_THAT(logs.messages(kLogger), ElementsAre("KG search: query=a user=u1 org=o1 k=3",
                                                  "KG search skipped: vector store not available"));
  EXPECT_EQ(logs.messages(kLogger, kWarn).size(), 1u);
}

// ==================================================================== upsert

TEST_F(GraphTest, UpsertStoresRowAndMirrorsTheFact) {
  corvantis::testing::LogCapture logs;
  Json meta = md({{"user_id", "u1"}, {"org_id", "o1"}, {"graph_slice_id", "s\xc3\xa9"}, {"n", 2}});
  const std::string subject = repeat("S", 50);
  const std::string id = graph->upsert_fact(subject, "works_at", "acm\xc3\xa9", meta);
  EXPECT_EQ(id, Graph::det_id(subject, "works_at", "acm\xc3\xa9", "u1", "o1"));
  EXPECT_EQ(logs.messages(kLogger, kDebug),
            std::vector<std::string>{"upsert_fact: id=" + id.substr(0, 12) + " user=u1 org=o1 subj=" + repeat("S", 40) +
                                     " pred=works_at obj_len=4"});

  auto rows = graph->conn()->query("SELECT id, subject, predicate, obj, user_id, org_id, metadata FROM facts");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0].as_text(), id);
  EXPECT_EQ(rows[0][3].as_text(), "acm\xc3\xa9");
  EXPECT_EQ(rows[0][4].as_text(), "u1");
  EXPECT_EQ(rows[0][5].as_text(), "o1");
  EXPECT_EQ(rows[0][6].as_text(), R"({"user_id":"u1","org_id":"o1","graph_slice_id":"s\u00e9","n":2})");
  const int64_t now = db::Timestamp::now().micros;
  EXPECT_LT(std::llabs(created_at_micros(*graph, id) - now), 5 * 60 * 1'000'000LL);

  auto docs = store->documents();
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].page_content, subject + "|works_at|acm\xc3\xa9");
  EXPECT_EQ(docs[0].id, id);
  // The caller's metadata, with the fact's level and the mark of a fact's mirror.
  Json mirrored = meta;
  mirrored["role_level"] = 0;
  mirrored["__kind__"] = "fact";
  EXPECT_EQ(docs[0].metadata, mirrored);
}

TEST_F(GraphTest, ReupsertKeepsOneRowWithNewMetadataAndRenewsCreatedAt) {
  const Json scope = md({{"user_id", "u1"}, {"org_id", "o1"}});
  const std::string id = graph->upsert_fact("a", "b", "c", md({{"user_id", "u1"}, {"org_id", "o1"}, {"v", 1}}));
  const int64_t old = db::Timestamp::now().micros - 200 * kDay;
  set_created_at(*graph, id, old);
  ASSERT_EQ(created_at_micros(*graph, id), old);

  corvantis::testing::LogCapture logs;
  const std::string id2 = graph->upsert_fact("a", "b", "c", md({{"user_id", "u1"}, {"org_id", "o1"}, {"v", 2}}));
  EXPECT_EQ(id2, id);
  EXPECT_EQ(row_count(*graph), 1);
  EXPECT_EQ(graph->conn()->query_value("SELECT metadata FROM facts")->as_text(), R"({"user_id":"u1","org_id":"o1","v":2})");
  EXPECT_GT(created_at_micros(*graph, id), db::Timestamp::now().micros - 5 * 60 * 1'000'000LL);
  // The re-upserted fact survives a purge that would have removed the old one.
  graph->purge_expired({.days = 90});
  EXPECT_EQ(row_count(*graph), 1);

  // The store refused the repeated id: logged at debug, the id still returned.
  EXPECT_EQ(store->add_calls(), 2);
  EXPECT_EQ(store->size(), 1u);
  EXPECT_TRUE(logs.contains("upsert_fact: duplicate id " + id + " in vector store (expected): Document ids already exist: ['" +
                                id + "']",
                            kDebug));
  EXPECT_TRUE(logs.messages(kLogger, kWarn).empty());
  EXPECT_TRUE(logs.messages(kLogger, kErr).empty());
}

TEST_F(GraphTest, ScopeDecidesTheIdAndMissingScopeIsEmpty) {
  const std::string a = graph->upsert_fact("s", "p", "o", md({{"user_id", "u1"}, {"org_id", "o1"}}));
  const std::string b = graph->upsert_fact("s", "p", "o", md({{"user_id", "u2"}, {"org_id", "o1"}}));
  EXPECT_NE(a, b);
  const std::string c = graph->upsert_fact("s", "p", "o", md({{"kind", "x"}}));
  EXPECT_EQ(c, Graph::det_id("s", "p", "o", "", ""));
  EXPECT_EQ(row_count(*graph), 3);
  auto r = graph->conn()->query("SELECT user_id, org_id FROM facts WHERE id = ?", {c});
  EXPECT_EQ(r[0][0].as_text(), "");
  EXPECT_EQ(r[0][1].as_text(), "");
  auto docs = store->get_by_ids({c});
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].metadata, md({{"kind", "x"}, {"user_id", ""}, {"org_id", ""}, {"role_level", 0}, {"__kind__", "fact"}}));
}

TEST_F(GraphTest, ScopesWhoseTextsJoinAlikeGetFactsOfTheirOwn) {
  // Under the earlier id form ("u1", "acme") and ("u1a", "cme"), or user "5" of "12" and user "51"
  // of "2", shared one id: the first writer blocked the second. Each now has its own fact.
  const std::vector<Json> scopes{md({{"user_id", "u1"}, {"org_id", "acme"}}), md({{"user_id", "u1a"}, {"org_id", "cme"}}),
                                 md({{"user_id", "u"}, {"org_id", "1acme"}}), md({{"user_id", "5"}, {"org_id", "12"}}),
                                 md({{"user_id", "51"}, {"org_id", "2"}})};
  std::set<std::string> ids;
  for (const Json& scope : scopes) ids.insert(graph->upsert_fact("s", "p", "o", scope));
  EXPECT_EQ(ids.size(), scopes.size());
  EXPECT_EQ(row_count(*graph), static_cast<int64_t>(scopes.size()));
  for (const Json& scope : scopes) {
    const auto hits = graph->search("s p o", {.user_id = scope["user_id"].get<std::string>(),
                                              .org_id = scope["org_id"].get<std::string>(), .k = 10});
    ASSERT_EQ(hits.size(), 1u) << scope.dump();
  }
  // The object "112" of one fact and "1" + user "12" of another, likewise.
  const std::string a = graph->upsert_fact("s", "p", "112", md({{"org_id", "x"}}));
  const std::string b = graph->upsert_fact("s", "p", "1", md({{"user_id", "12"}, {"org_id", "x"}}));
  EXPECT_NE(a, b);
}

TEST_F(GraphTest, AnIdHeldByAnotherScopeIsNeverTakenOverNorNamed) {
  // Only a SHA-256 collision gets here; a row put under the id by hand stands for one.
  const Json mine = md({{"user_id", "u1"}, {"org_id", "beta"}, {"v", 2}});
  const std::string id = Graph::det_id("s", "p", "o", "u1", "beta");
  graph->conn()->execute("INSERT INTO facts (id, subject, predicate, obj, user_id, org_id, created_at, metadata, role_level) VALUES (?, 's', 'p', 'o', 'u9', 'acme', current_timestamp, '{}', 0)", {id});
  const auto before = graph->conn()->query("SELECT user_id, org_id, metadata, created_at FROM facts WHERE id = ?", {id});
  try {
    graph->upsert_fact("s", "p", "o", mine);
    ADD_FAILURE() << "expected FactIdCollision";
  } catch (const FactIdCollision& e) {
    const std::string msg = e.what();
    EXPECT_EQ(msg, "upsert_fact: the fact of user 'u1' in organisation 'beta' was not stored (fact id " + id + ")");
    for (const char* word : {"exist", "another", "acme", "u9", "held"})
      EXPECT_EQ(msg.find(word), std::string::npos) << word << " in " << msg;
  }
  const auto after = graph->conn()->query("SELECT user_id, org_id, metadata, created_at FROM facts WHERE id = ?", {id});
  ASSERT_EQ(after.size(), 1u);
  for (size_t c = 0; c < 4; ++c) EXPECT_EQ(after[0][c].as_json(), before[0][c].as_json()) << "column " << c;
  EXPECT_EQ(store->add_calls(), 0);
  EXPECT_THROW(graph->upsert_fact("s", "p", "o", mine), utils::ValueError);
}

TEST_F(GraphTest, UpsertRefusesBadScopeAndMetadataBeforeAnything) {
  corvantis::testing::LogCapture logs;
  EXPECT_THROW(graph->upsert_fact("s", "p", "o", md({{"user_id", 5}})), utils::TypeError);
  EXPECT_THROW(graph->upsert_fact("s", "p", "o", md({{"org_id", nullptr}})), utils::TypeError);
  EXPECT_THROW(graph->upsert_fact("s", "p", "o", Json::array({1})), utils::TypeError);
  EXPECT_THROW(graph->upsert_fact("s", "p", "o", Json::binary({1, 2})), utils::TypeError);
  Json unserialisable = md({{"user_id", "u1"}, {"blob", Json::binary({1, 2})}});
  EXPECT_THROW(graph->upsert_fact("s", "p", "o", unserialisable), utils::TypeError);
  EXPECT_EQ(row_count(*graph), 0);
  EXPECT_EQ(store->add_calls(), 0);
  // Every check comes before the debug line: nothing was stored or logged.
  EXPECT_TRUE(logs.messages(kLogger).empty());
}

// What upsert_fact refuses, check_fact refuses the same way without writing anything, and
// upsert_facts refuses before writing any of its facts. Metadata nesting deeper than a stored
// record may is among them: it would be stored and never read back.
TEST_F(GraphTest, CheckFactAndBatchUpsertRefuseWhatUpsertRefuses) {
  graph->upsert_fact("s", "p", "o", md({{"user_id", "u1"}, {"org_id", "acme"}}));
  // A row of another scope under the id of ("s", "p", "o", u1, beta), as only a SHA-256 collision
  // would give.
  graph->conn()->execute("INSERT INTO facts (id, subject, predicate, obj, user_id, org_id, metadata) "
                         "VALUES (?, 's', 'p', 'o', 'u9', 'acme', '{}')",
                         {Graph::det_id("s", "p", "o", "u1", "beta")});
  Json deep = Json::object();
  for (std::size_t i = 0; i < core::kMaxStoredValueDepth; ++i) deep = Json{{"a", deep}};
  struct Case {
    const char* name;
    Json meta;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"user id a number", md({{"user_id", 5}}), "user_id must be a str, not number"},
      {"org id a list", md({{"org_id", Json::array({"o1"})}}), "org_id must be a str, not array"},
      {"not a mapping", Json::array({1}), "metadata must be a mapping"},
      {"too deep", md({{"user_id", "u1"}, {"nested", deep}}), "fact metadata nests deeper than 256 levels"},
      {"id held elsewhere", md({{"user_id", "u1"}, {"org_id", "beta"}}), "was not stored"},
  };
  auto message = [](const std::function<void()>& call) -> std::string {
    try {
      call();
    } catch (const utils::TypeError& e) {
      return e.what();
    } catch (const utils::ValueError& e) {
      return e.what();
    }
    return "(accepted)";
  };
  for (const auto& c : cases) {
    EXPECT_THAT(message([&] { graph->check_fact("s", "p", "o", c.meta); }), ::testing::HasSubstr(c.error)) << c.name;
    EXPECT_THAT(message([&] { graph->upsert_fact("s", "p", "o", c.meta); }), ::testing::HasSubstr(c.error)) << c.name;
    EXPECT_THAT(message([&] {
                  graph->upsert_facts({{"new", "p", "o", md({{"user_id", "u1"}})}, {"s", "p", "o", c.meta}});
                }),
                ::testing::HasSubstr(c.error))
        << c.name;
  }
  EXPECT_EQ(row_count(*graph), 2);
  EXPECT_EQ(store->add_calls(), 1);
  // Just within the limit is taken; a fact of the holding scope passes the check.
  Json at_limit = Json::object();
  for (std::size_t i = 2; i < core::kMaxStoredValueDepth; ++i) at_limit = Json{{"a", at_limit}};
  ASSERT_EQ(core::json_depth(md({{"n", at_limit}})), core::kMaxStoredValueDepth);
  EXPECT_NO_THROW(graph->check_fact("s", "p", "o", md({{"user_id", "u1"}, {"org_id", "acme"}, {"n", at_limit}})));
  EXPECT_NO_THROW(graph->check_fact("t", "p", "o", md({})));
  EXPECT_EQ(row_count(*graph), 2);
}

// A batch is one statement: its facts land together with one mirror addition, ids as upsert_fact
// gives them, a later version of a fact replacing an earlier one; a clash with a stored fact of
// another scope, or between two scopes inside the batch, stores none of them.
// A version replayed with its acknowledgement is stored with it as created_at, and only where the
// graph holds no newer version and no delete acknowledged at or after it covers it; an id held by
// another scope still refuses the batch; a delete removes only versions no newer than itself.
TEST_F(GraphTest, ReplayedVersionsLandOnlyWhereNothingNewerIsStoredOrDeleted) {
  auto meta = [](const char* slice, int value) {
    return md({{"user_id", "u1"}, {"org_id", "o1"}, {"graph_slice_id", slice}, {"value", value}});
  };
  auto value_of = [&](const char* subject) -> Json {
    const auto rows = graph->conn()->query("SELECT metadata, epoch_us(created_at) FROM facts WHERE subject = ?", {subject});
    return rows.empty() ? Json() : Json::array({Json::parse(rows[0][0].as_text())["value"], rows[0][1].as_int()});
  };
  const std::int64_t t = 1'700'000'000'000'000;
  struct Step {
    const char* what;
    std::vector<FactRecord> facts;
    Json expected;  // [value, created_at] of "k", or null
  };
  const Step steps[] = {
      {"first version", {{"k", "p", "o", meta("s1", 1), t + 10}}, Json::array({1, t + 10})},
      {"older one is not stored", {{"k", "p", "o", meta("s1", 0), t + 5}}, Json::array({1, t + 10})},
      {"newer one replaces it", {{"k", "p", "o", meta("s2", 2), t + 20}}, Json::array({2, t + 20})},
      {"the same again changes nothing", {{"k", "p", "o", meta("s2", 2), t + 20}}, Json::array({2, t + 20})},
  };
  for (const Step& step : steps) {
    graph->upsert_facts(step.facts);
    EXPECT_EQ(value_of("k"), step.expected) << step.what;
  }
  // A delete acknowledged before the stored version leaves it; one after it removes it, and then
  // no version acknowledged before the delete lands, in that slice or (older than a deleted
  // version: the stored one, or one replayed into the slice after the delete) in another one.
  EXPECT_EQ(graph->delete_context({.org_id = "o1", .graph_slice_id = "s2", .acked_at = t + 15}), 0);
  EXPECT_EQ(value_of("k"), Json::array({2, t + 20}));
  EXPECT_EQ(graph->delete_context({.org_id = "o1", .graph_slice_id = "s2", .acked_at = t + 30}), 1);
  graph->upsert_facts({{"k", "p", "o", meta("s2", 3), t + 25}});
  graph->upsert_facts({{"k", "p", "o", meta("s1", 4), t + 19}});
  EXPECT_TRUE(value_of("k").is_null());
  graph->upsert_facts({{"k", "p", "o", meta("s1", 5), t + 21}});  // older than the version of s2 at t + 25
  EXPECT_TRUE(value_of("k").is_null());
  graph->upsert_facts({{"k", "p", "o", meta("s1", 5), t + 26}});  // newer than every deleted version
  EXPECT_EQ(value_of("k"), Json::array({5, t + 26}));
  // A fact named by a delete goes in whatever slice the graph holds it, unless it is newer.
  EXPECT_EQ(graph->delete_context({.org_id = "o1",
                                   .graph_slice_id = "s3",
                                   .acked_at = t + 40,
                                   .facts = {{"k", "p", "o", meta("s3", 6), t + 20}}}),
            0);
  EXPECT_EQ(value_of("k"), Json::array({5, t + 26}));
  EXPECT_EQ(graph->delete_context({.org_id = "o1",
                                   .graph_slice_id = "s3",
                                   .acked_at = t + 40,
                                   .facts = {{"k", "p", "o", meta("s3", 6), t + 35}}}),
            1);
  EXPECT_TRUE(value_of("k").is_null());
  // An id held by another scope refuses the batch, replayed or not.
  const std::string id = Graph::det_id("c", "p", "o", "u1", "o1");
  graph->conn()->execute("INSERT INTO facts (id, subject, predicate, obj, user_id, org_id, created_at, metadata, role_level) VALUES (?, 'c', 'p', 'o', 'u9', 'acme', current_timestamp, '{}', 0)", {id});
  EXPECT_THROW(graph->upsert_facts({{"n", "p", "o", meta("s1", 7), t + 50}, {"c", "p", "o", meta("s1", 7), t + 50}}),
               FactIdCollision);
  EXPECT_TRUE(value_of("n").is_null());
}

// A replayed version that a remembered delete of its slice, acknowledged after it, covers: the
// fact moved into that slice while the version was queued, so the graph's older version of it in
// another slice goes too (the delete was the last operation on the fact). A stored version newer
// than the replayed one stays, a version acknowledged after the replayed one still lands, and the
// same triple of another user, organisation or level is left alone.
TEST_F(GraphTest, AReplayedVersionInASliceDeletedAfterItTakesTheFactsOlderVersionWithIt) {
  auto meta = [](const char* user, const char* org, const char* slice, int value, int level = 0) {
    Json m = md({{"user_id", user}, {"org_id", org}, {"graph_slice_id", slice}, {"value", value}});
    if (level != 0) m["role_level"] = level;
    return m;
  };
  auto facts = [&] {
    std::multiset<std::string> out;
    for (const auto& row : graph->conn()->query(
             "SELECT subject, user_id, org_id, role_level, CAST(metadata AS TEXT), epoch_us(created_at) FROM facts")) {
      const Json m = Json::parse(row[4].as_text());
      out.insert(row[0].as_text() + "|" + row[1].as_text() + "|" + row[2].as_text() + "|" +
                 std::to_string(row[3].as_int()) + "|" + m["graph_slice_id"].get<std::string>() + "|" +
                 std::to_string(m["value"].get<int>()) + "@" + std::to_string(row[5].as_int() % 1000));
    }
    return out;
  };
  const std::int64_t t = 1'700'000'000'000'000;
  graph->upsert_facts({{"k", "p", "o", meta("u1", "o1", "keep", 1), t + 10},
                       {"k", "p", "o", meta("u2", "o1", "keep", 1), t + 10},
                       {"k", "p", "o", meta("u1", "o1", "keep", 1, 5), t + 10},
                       {"k", "p", "o", meta("u1", "o2", "doomed", 1), t + 10},
                       {"n", "p", "o", meta("u1", "o1", "keep", 1), t + 22}});
  EXPECT_EQ(graph->delete_context({.org_id = "o1", .graph_slice_id = "doomed", .acked_at = t + 30}), 0);
  // k moved to "doomed" at t + 20 and n at t + 20 (n landed again in "keep" at t + 22).
  graph->upsert_facts({{"k", "p", "o", meta("u1", "o1", "doomed", 2), t + 20},
                       {"n", "p", "o", meta("u1", "o1", "doomed", 2), t + 20}});
  const std::multiset<std::string> others{"k|u2|o1|0|keep|1@10", "k|u1|o1|5|keep|1@10", "k|u1|o2|0|doomed|1@10"};
  auto with = [&](std::initializer_list<std::string> more) {
    auto out = others;
    out.insert(more.begin(), more.end());
    return out;
  };
  EXPECT_EQ(facts(), with({"n|u1|o1|0|keep|1@22"}));
  // An older version stays out; a newer one lands.
  graph->upsert_facts({{"k", "p", "o", meta("u1", "o1", "keep", 0), t + 15}});
  EXPECT_EQ(facts(), with({"n|u1|o1|0|keep|1@22"}));
  graph->upsert_facts({{"k", "p", "o", meta("u1", "o1", "other", 3), t + 25}});
  EXPECT_EQ(facts(), with({"n|u1|o1|0|keep|1@22", "k|u1|o1|0|other|3@25"}));
}

TEST_F(GraphTest, UpsertFactsStoresABatchAtOnceOrNotAtAll) {
  const Json u1 = md({{"user_id", "u1"}, {"org_id", "o1"}, {"v", 1}});
  const Json u1v2 = md({{"user_id", "u1"}, {"org_id", "o1"}, {"v", 2}});
  const auto ids = graph->upsert_facts({{"a", "p", "b", u1}, {"b", "p", "c", u1}, {"a", "p", "b", u1v2}});
  EXPECT_EQ(ids, (std::vector<std::string>{Graph::det_id("a", "p", "b", "u1", "o1"),
                                           Graph::det_id("b", "p", "c", "u1", "o1"),
                                           Graph::det_id("a", "p", "b", "u1", "o1")}));
  EXPECT_EQ(row_count(*graph), 2);
  EXPECT_EQ(graph->conn()->query_value("SELECT metadata FROM facts WHERE subject='a'")->as_text(),
            R"({"user_id":"u1","org_id":"o1","v":2})");
  EXPECT_EQ(store->add_calls(), 1);
  EXPECT_EQ(store->size(), 2u);
  // The neighbours see the batch as they would see the facts one by one.
  EXPECT_EQ(graph->get_neighbours("a", {.depth = 2}).size(), 2u);
  EXPECT_TRUE(graph->upsert_facts({}).empty());

  // A row of another scope under the id of ("s", "p", "o", u1, beta), as only a SHA-256 collision
  // would give.
  graph->conn()->execute("INSERT INTO facts (id, subject, predicate, obj, user_id, org_id, metadata) "
                         "VALUES (?, 's', 'p', 'o', 'u9', 'acme', '{}')",
                         {Graph::det_id("s", "p", "o", "u1", "beta")});
  const int64_t before = row_count(*graph);
  EXPECT_THROW(graph->upsert_facts({{"x", "p", "y", u1}, {"s", "p", "o", md({{"user_id", "u1"}, {"org_id", "beta"}})}}),
               FactIdCollision);
  EXPECT_EQ(row_count(*graph), before);
  EXPECT_EQ(graph->conn()->query_value("SELECT count(*) FROM facts WHERE subject='x'")->as_int(), 0);
  // A batch holding a fact the store mirrors already is mirrored fact by fact.
  const auto more = graph->upsert_facts({{"a", "p", "b", u1}, {"new", "p", "o", u1}});
  EXPECT_EQ(store->size(), 3u);
  EXPECT_EQ(store->get_by_ids({more[1]}).size(), 1u);
}

// Another graph file's facts (under the ids earlier versions gave them) are merged once under their
// current ids: what this graph lacks is added, a newer version of the same scope replaces the
// stored one, an older one does not, and a row of another scope under a stored fact's id is left
// alone; merged facts get marked mirrors; the other file is not changed, and later merges of it do
// nothing.
TEST_F(GraphTest, MergeGraphFileTakesOverAnotherGraphsFactsOnce) {
  graph->upsert_fact("kept", "p", "o", md({{"user_id", "u1"}, {"org_id", "o1"}, {"v", "graph"}}));
  graph->upsert_fact("replaced", "p", "o", md({{"user_id", "u1"}, {"org_id", "o1"}, {"v", "graph"}}));
  graph->upsert_fact("s", "p", "o", md({{"user_id", "u1"}, {"org_id", "acme"}, {"v", "graph"}}));
  const fs::path other = dir.path() / "personvault" / "alice" / "kgraph";
  fs::create_directories(other);
  const std::string file = (other / "kgraph.duckdb").string();
  {
    auto conn = db::Connection::open(file);
    conn->execute(
        "CREATE TABLE facts (id TEXT PRIMARY KEY, subject TEXT, predicate TEXT, obj TEXT, user_id TEXT, org_id TEXT, "
        "created_at TIMESTAMP DEFAULT current_timestamp, metadata JSON)");
    auto add = [&](const std::string& s, const std::string& user, const std::string& org, const char* at) {
      const std::string id = s == "s" ? Graph::det_id("s", "p", "o", "u1", "acme") : Graph::legacy_det_id(s + "|p|o", user, org);
      conn->execute("INSERT INTO facts VALUES (?, ?, 'p', 'o', ?, ?, CAST(? AS TIMESTAMP), ?)",
                    {id, s, user, org, at,
                     "{\"user_id\":\"" + user + "\",\"org_id\":\"" + org + "\",\"v\":\"file\"}"});
    };
    add("added", "u1", "o1", "2020-01-01 00:00:00");
    add("kept", "u1", "o1", "2000-01-01 00:00:00");      // older than the graph's
    add("replaced", "u1", "o1", "2999-01-01 00:00:00");  // newer
    add("s", "u1a", "cme", "2999-01-01 00:00:00");       // the id of acme's fact, another scope
    conn->close();
  }
  corvantis::testing::LogCapture logs;
  EXPECT_EQ(graph->merge_graph_file((dir.path() / "personvault" / "alice" / "." / "kgraph" / "kgraph.duckdb").string()),
            2);
  EXPECT_TRUE(logs.contains("DuckSqliteGraph: merged 2 facts from " + fs::canonical(file).string(), kInfo));
  auto version = [&](const char* subject) {
    return Json::parse(graph->conn()->query_value("SELECT metadata FROM facts WHERE subject=?", {subject})->as_text())["v"];
  };
  EXPECT_EQ(version("added"), "file");
  EXPECT_EQ(version("kept"), "graph");
  EXPECT_EQ(version("replaced"), "file");
  EXPECT_EQ(version("s"), "graph");
  EXPECT_EQ(graph->conn()->query_value("SELECT org_id FROM facts WHERE subject='s'")->as_text(), "acme");
  EXPECT_EQ(graph->conn()->query_value("SELECT count(*) FROM facts WHERE id = ?", {Graph::det_id("added", "p", "o", "u1", "o1")})->as_int(), 1);
  const auto found = graph->search("added p o", {.user_id = "u1", .org_id = "o1", .k = 10});
  EXPECT_TRUE(std::any_of(found.begin(), found.end(), [](const Json& f) { return f.value("subject", "") == "added"; }))
      << "a merged fact is found";
  EXPECT_EQ(graph->adopted_db_paths(), std::vector<std::string>{fs::canonical(file).string()});
  logs.clear();
  EXPECT_EQ(graph->merge_graph_file(file), 0);
  EXPECT_FALSE(logs.contains("merged"));
  EXPECT_EQ(graph->merge_graph_file(*graph->db_path()), 0);
  EXPECT_EQ(graph->merge_graph_file((dir.path() / "missing" / "kgraph.duckdb").string()), 0);
  EXPECT_TRUE(graph->adopted_db_paths().size() == 1u);
  auto conn = db::Connection::open(file, {.read_only = true});
  EXPECT_EQ(conn->query_value("SELECT count(*) FROM facts")->as_int(), 4);
  conn->close();

  // The facts merged, then deleted here, never come back from the file: not from a copy of it,
  // nor from the file moved with its directory, nor once it is back in its place.
  graph->conn()->execute("DELETE FROM facts WHERE subject IN ('added', 'replaced')");
  const fs::path copied = dir.path() / "copy" / "personvault" / "alice" / "kgraph";
  fs::create_directories(copied);
  fs::copy_file(file, copied / "kgraph.duckdb");
  const fs::path moved = dir.path() / "moved" / "kgraph";
  fs::create_directories(moved.parent_path());
  fs::rename(other, moved);
  for (const fs::path& place : {copied, moved, other}) {
    if (place == other) fs::rename(moved, other);
    logs.clear();
    EXPECT_EQ(graph->merge_graph_file((place / "kgraph.duckdb").string()), 0) << place;
    EXPECT_FALSE(logs.contains("merged 2 facts")) << place;
    EXPECT_EQ(graph->conn()->query_value("SELECT count(*) FROM facts WHERE subject IN ('added', 'replaced')")->as_int(),
              0)
        << place;
  }
  EXPECT_EQ(graph->conn()->query_value("SELECT count(*) FROM graph_merges")->as_int(), 3)
      << "the copy and the moved file are recorded under their own paths";

  // A record written before digests were kept gets one when its file is offered again, after which
  // a copy of that file is known too.
  graph->conn()->execute("UPDATE graph_merges SET digest = NULL");
  graph->conn()->execute("DELETE FROM graph_merges WHERE path <> ?", {fs::canonical(file).string()});
  EXPECT_EQ(graph->merge_graph_file(file), 0);
  EXPECT_FALSE(graph->conn()->query("SELECT digest FROM graph_merges WHERE path = ?", {fs::canonical(file).string()})[0][0].is_null());
  logs.clear();
  EXPECT_EQ(graph->merge_graph_file((copied / "kgraph.duckdb").string()), 0);
  EXPECT_TRUE(logs.contains("DuckSqliteGraph: " + fs::canonical(copied / "kgraph.duckdb").string() +
                                " holds the facts merged from " + fs::canonical(file).string() + " already",
                            kInfo));

  // A file of other facts is merged, whatever its place.
  {
    auto changed = db::Connection::open((copied / "kgraph.duckdb").string());
    changed->execute("UPDATE facts SET metadata = '{\"v\":\"changed\"}' WHERE subject = 'added'");
    changed->close();
  }
  const fs::path fresh = dir.path() / "fresh";
  fs::create_directories(fresh);
  fs::copy_file(copied / "kgraph.duckdb", fresh / "kgraph.duckdb");
  EXPECT_EQ(graph->merge_graph_file((fresh / "kgraph.duckdb").string()), 2);
  // Merged facts of a file written before levels are level 0.
  EXPECT_EQ(graph->conn()->query_value("SELECT max(role_level) FROM facts")->as_int(), 0);
}

// A merged file never brings back what this graph deleted after the file's version: a fact whose
// version a delete removed, or one of a slice deleted since; newer versions are merged.
TEST_F(GraphTest, MergeGraphFileLeavesOutVersionsDeletedHere) {
  const std::int64_t t = 1'700'000'000'000'000;
  auto meta = [](const char* slice) { return md({{"user_id", "u1"}, {"org_id", "o1"}, {"graph_slice_id", slice}}); };
  graph->upsert_facts({{"gone", "p", "o", meta("s1"), t + 20}});
  EXPECT_EQ(graph->delete_context({.org_id = "o1", .graph_slice_id = "s1", .acked_at = t + 30}), 1);
  EXPECT_EQ(graph->delete_context({.org_id = "o1", .graph_slice_id = "s2", .acked_at = t + 30}), 0);
  const fs::path other = dir.path() / "older";
  fs::create_directories(other);
  const std::string file = (other / "kgraph.duckdb").string();
  {
    auto conn = db::Connection::open(file);
    conn->execute(
        "CREATE TABLE facts (id TEXT PRIMARY KEY, subject TEXT, predicate TEXT, obj TEXT, user_id TEXT, org_id TEXT, "
        "created_at TIMESTAMP DEFAULT current_timestamp, metadata JSON, role_level BIGINT DEFAULT 0)");
    for (const auto& [subject, slice, at] : std::vector<std::tuple<std::string, std::string, std::int64_t>>{
             {"gone", "s3", t + 10},      // the version deleted here is newer
             {"in_s2", "s2", t + 25},     // its slice was deleted later
             {"later", "s2", t + 35},     // acknowledged after that delete
             {"elsewhere", "s3", t + 5}}) {
      conn->execute("INSERT INTO facts VALUES (?, ?, 'p', 'o', 'u1', 'o1', make_timestamp(?), ?, 0)",
                    {Graph::det_id(subject, "p", "o", "u1", "o1"), subject, at, meta(slice.c_str()).dump()});
    }
    conn->close();
  }
  EXPECT_EQ(graph->merge_graph_file(file), 2);
  std::set<std::string> subjects;
  for (const auto& row : graph->conn()->query("SELECT subject FROM facts")) subjects.insert(row[0].as_text());
  EXPECT_EQ(subjects, (std::set<std::string>{"later", "elsewhere"}));
}

// A file whose facts have levels keeps them: a merged level-5 fact is not read at level 0.
TEST_F(GraphTest, MergeGraphFileKeepsTheLevelsOfItsFacts) {
  const fs::path other = dir.path() / "older";
  fs::create_directories(other);
  const std::string file = (other / "kgraph.duckdb").string();
  const std::string id = Graph::det_id("zeus", "budget", "5M", "alice", "acme", 5);
  {
    auto conn = db::Connection::open(file);
    conn->execute(
        "CREATE TABLE facts (id TEXT PRIMARY KEY, subject TEXT, predicate TEXT, obj TEXT, user_id TEXT, org_id TEXT, "
        "created_at TIMESTAMP DEFAULT current_timestamp, metadata JSON, role_level BIGINT DEFAULT 0)");
    conn->execute("INSERT INTO facts (id, subject, predicate, obj, user_id, org_id, created_at, metadata, role_level) VALUES (?, 'zeus', 'budget', '5M', 'alice', 'acme', current_timestamp, ?, 5)",
                  {id, R"({"user_id":"alice","org_id":"acme","role_level":5})"});
    conn->close();
  }
  EXPECT_EQ(graph->merge_graph_file(file), 1);
  EXPECT_EQ(graph->conn()->query_value("SELECT role_level FROM facts WHERE id = ?", {id})->as_int(), 5);
  EXPECT_EQ(store->get_by_ids({id}).at(0).metadata["role_level"], 5);
  EXPECT_TRUE(graph->search("zeus budget", {.user_id = "alice", .org_id = "acme", .k = 5}).empty());
  EXPECT_TRUE(graph->get_neighbours("zeus", {.depth = 1}).empty());
  EXPECT_EQ(graph->search("zeus budget", {.user_id = "alice", .org_id = "acme", .k = 5, .max_level = 5}).size(), 1u);
}

// The factory builds the graph where the configuration says and merges the graphs named by its
// "MERGE_FROM" (directories holding a kgraph.duckdb).
TEST(GraphInit, FactoryMergesTheGraphsNamedByMergeFrom) {
  REQUIRE_FRESH_PROCESS();
  corvantis::testing::TempDir tmp;
  install_default_store("kg_memory_test", std::make_shared<MemoryBackingStore>());
  const fs::path old_dir = tmp.path() / "personvault" / "bob" / "kgraph";
  fs::create_directories(old_dir);
  {
    auto conn = db::Connection::open((old_dir / "kgraph.duckdb").string());
    conn->execute(
        "CREATE TABLE facts (id TEXT PRIMARY KEY, subject TEXT, predicate TEXT, obj TEXT, user_id TEXT, org_id TEXT, "
        "created_at TIMESTAMP DEFAULT current_timestamp, metadata JSON)");
    conn->execute("INSERT INTO facts (id, subject, predicate, obj, user_id, org_id, metadata) "
                  "VALUES ('x', 'bob', 'likes', 'tea', 'bob', 'o1', '{}')");
    conn->close();
  }
  Json config = Json::object();
  config["DATA_DIR"] = (tmp.path() / "personvault" / "alice").string();
  config["PERSIST_DIR"] = (tmp.path() / "kgraph").string();
  config["MERGE_FROM"] = Json::array({old_dir.string(), (tmp.path() / "nothing").string()});
  corvantis::testing::LogCapture logs;
  auto g = std::dynamic_pointer_cast<Graph>(KGraphFactory::get_instance().get_kgraph(config));
  ASSERT_TRUE(g != nullptr);
  EXPECT_EQ(*g->db_path(), (tmp.path() / "kgraph" / "kgraph.duckdb").string());
  EXPECT_EQ(g->conn()->query_value("SELECT subject FROM facts")->as_text(), "bob");
  EXPECT_EQ(logs.count("DuckSqliteGraph: merged 1 facts from " + (old_dir / "kgraph.duckdb").string()), 1u);
}

// The table is the truth: each start writes again the mirrors the store lacks, in the scope and
// with the mark of the row, so that the facts are found; a store that fails is logged and the
// graph starts all the same (the next start tries again).
TEST_F(GraphTest, MirrorsTheStoreLacksAreWrittenAgainAtStart) {
  const std::string kept = graph->upsert_fact("alice", "likes", "tea", md({{"user_id", "u1"}, {"org_id", "o1"}, {"v", "1"}}));
  const std::string lost = graph->upsert_fact("alice", "likes", "coffee", md({{"user_id", "u1"}, {"org_id", "o1"}}));
  const std::string other = graph->upsert_fact("bob", "likes", "milk", md({{"user_id", "u2"}, {"org_id", "o2"}}));
  ASSERT_EQ(store->delete_({lost, other}), 2u);
  const auto before = store->get_by_ids({kept});
  ASSERT_EQ(before.size(), 1u);

  struct Case {
    const char* name;
    bool failing;
    std::size_t mirrors;
  } cases[] = {{"the store fails", true, 1}, {"the store works", false, 3}};
  for (const auto& c : cases) {
    if (c.failing) store->set_add_hook([](const std::vector<Document>&) { throw utils::Error("store down"); });
    else store->set_add_hook(nullptr);
    Graph::_forget_instance();
    corvantis::testing::LogCapture logs;
    auto again = Graph::create(dir.str());
    ASSERT_NE(again.get(), graph.get()) << c.name;
    EXPECT_EQ(store->documents().size(), c.mirrors) << c.name;
    EXPECT_EQ(logs.contains("writing the missing mirrors of facts failed", kWarn), c.failing) << c.name;
    EXPECT_EQ(logs.contains("DuckSqliteGraph: wrote the missing mirrors of 2 facts", kInfo), !c.failing) << c.name;
  }
  const auto found = graph->search("bob likes milk", {.user_id = "u2", .org_id = "o2", .k = 5});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["object"], "milk");
  const auto docs = store->get_by_ids({lost, kept});
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0].page_content, "alice|likes|coffee");
  EXPECT_EQ(docs[0].metadata, (md({{"user_id", "u1"}, {"org_id", "o1"}, {"role_level", 0}, {"__kind__", "fact"}})));
  EXPECT_EQ(docs[1].metadata, before[0].metadata) << "a mirror the store holds is left as it is";
  // A start with every mirror in place writes none.
  Graph::_forget_instance();
  corvantis::testing::LogCapture logs;
  Graph::create(dir.str());
  EXPECT_FALSE(logs.contains("missing mirrors"));
  EXPECT_EQ(store->documents().size(), 3u);
}

// A mirror written again names the row's level, whatever the row's metadata says.
TEST_F(GraphTest, AMirrorWrittenAgainAtStartNamesTheRowsLevel) {
  const std::string id =
      graph->upsert_fact("zeus", "budget", "5M", md({{"user_id", "alice"}, {"org_id", "acme"}, {"role_level", 5}}));
  graph->conn()->execute("UPDATE facts SET metadata = '{\"user_id\":\"alice\",\"org_id\":\"acme\"}' WHERE id = ?", {id});
  ASSERT_EQ(store->delete_({id}), 1u);
  Graph::_forget_instance();
  auto again = Graph::create(dir.str());
  const auto docs = store->get_by_ids({id});
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].metadata["role_level"], 5);
  EXPECT_TRUE(again->search("zeus budget", {.user_id = "alice", .org_id = "acme", .k = 5}).empty());
  EXPECT_EQ(again->search("zeus budget", {.user_id = "alice", .org_id = "acme", .k = 5, .max_level = 5}).size(), 1u);
}

TEST_F(GraphTest, LargeMetadataIsStoredWholeButMirroredClamped) {
  Json meta = md({{"user_id", "u1"}, {"org_id", "o1"}, {"code_content", repeat("c", 100000)}});
  const std::string id = graph->upsert_fact("f", "defines", "g", meta);
  auto stored = Json::parse(graph->conn()->query_value("SELECT metadata FROM facts")->as_text());
  EXPECT_EQ(stored["code_content"].get<std::string>().size(), 100000u);
  auto docs = store->get_by_ids({id});
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].metadata["code_content"].get<std::string>(), repeat("c", 50000) + "\u2026");
}

TEST_F(GraphTest, MirrorFailuresAreClassifiedLoggedAndSwallowed) {
  struct Case {
    std::function<void()> raise;
    int level;
    std::string text;  // with {id} for the fact id
    bool traceback;
  };
  const std::vector<Case> cases{
      {[] { throw utils::ValueError("Collection does not exist"); }, kDebug,
       "upsert_fact: duplicate id {id} in vector store (expected): Collection does not exist", false},
      {[] { throw utils::ValueError("Duplicate primary key"); }, kDebug,
       "upsert_fact: duplicate id {id} in vector store (expected): Duplicate primary key", false},
      {[] { throw utils::ValueError("dimension mismatch"); }, kWarn,
       "upsert_fact: unexpected ValueError adding to vector store: dimension mismatch", true},
      {[] { throw std::runtime_error("connection reset"); }, kErr,
       "upsert_fact: failed to add fact {id} to vector store: connection reset", true},
      {[] { throw utils::VectorStoreError("already closed"); }, kErr,
       "upsert_fact: failed to add fact {id} to vector store: already closed", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    store->set_add_hook([&](const std::vector<Document>&) { c.raise(); });
    corvantis::testing::LogCapture logs;
    const std::string subject = "s" + std::to_string(n++);
    std::string id;
    ASSERT_NO_THROW(id = graph->upsert_fact(subject, "p", "o", md({{"user_id", "u1"}, {"org_id", "o1"}})));
    EXPECT_EQ(id, Graph::det_id(subject, "p", "o", "u1", "o1"));
    EXPECT_EQ(graph->conn()->query_value("SELECT count(*) FROM facts WHERE id = ?", {id})->as_int(), 1);
    std::string expected = c.text;
    if (auto pos = expected.find("{id}"); pos != std::string::npos) expected.replace(pos, 4, id);
    auto msgs = logs.messages(kLogger, c.level);
    ASSERT_EQ(msgs.size(), c.level == kDebug ? 2u : 1u) << expected;  // debug also has the upsert line
    const std::string& got = msgs.back();
    if (c.traceback) {
      EXPECT_EQ(got.rfind(expected + "\n", 0), 0u) << got;
    } else {
      EXPECT_EQ(got, expected);
    }
  }
  EXPECT_EQ(store->size(), 0u);
}

TEST_F(GraphTest, ConcurrentUpsertsShareTheConnection) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        try {
          graph->upsert_fact("e" + std::to_string(i), "rel", "t" + std::to_string(t),
                             md({{"user_id", "u" + std::to_string(t)}, {"org_id", "o1"}}));
          if (i % 10 == 0) graph->get_neighbours("e" + std::to_string(i), {.depth = 2});
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(row_count(*graph), 400);
  EXPECT_EQ(store->size(), 400u);
}

// ==================================================================== search

TEST_F(GraphTest, SearchReturnsOnlyMirrorsOfTheTablesFactsInTheStoresOrder) {
  const Json u1 = md({{"user_id", "u1"}, {"org_id", "o1"}});
  const std::string abc = graph->upsert_fact("a", "b", "c", u1);
  const std::string wxyz = graph->upsert_fact("w|x", "y", "z", u1);  // a "|" inside the subject
  auto doc = [](std::string text, std::optional<std::string> id, Json meta = Json::object()) {
    return Document{std::move(text), std::move(meta), std::move(id)};
  };
  store->set_scripted_results(std::vector<vectorstores::ScoredDocument>{
      {doc("a|b|c", abc), 0.9},
      {doc("w|x|y|z", wxyz), 0.5},
      {doc("P3 salary|review|piped", "mem-1", u1), 0.45},  // a memory item of the same scope
      {doc("a|b|c", "mem-2", u1), 0.44},                  // an item with a fact's text
      {doc("x|y|z", abc), 0.43},                          // a fact's id with another text
      {doc("one|bar", std::nullopt), 0.42},
      {doc("a|b|c", abc), 0.3},
  });
  corvantis::testing::LogCapture logs;
  const std::string query = repeat("q", 70);
  auto hits = graph->search(query, {.user_id = "u1", .org_id = "o1", .k = 7});
  Json expected = Json::parse(R"([
    {"subject": "a", "predicate": "b", "object": "c", "score": 0.9},
    {"subject": "w|x", "predicate": "y", "object": "z", "score": 0.5}])");  // a fact returned twice is one hit
  EXPECT_EQ(Json(hits), expected);
  auto calls = store->searches();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].query, query);
  EXPECT_EQ(calls[0].k, 7);
  ASSERT_TRUE(calls[0].filter.has_value());
  EXPECT_EQ(core::json_dumps(*calls[0].filter),
            R"({"user_id": "u1", "org_id": "o1", "__kind__": "fact", "$not": {"role_level": {"$gt": 0}}})");
  EXPECT_EQ(logs.messages(kLogger, kDebug),
            (std::vector<std::string>{"KG search: query=" + repeat("q", 60) + " user=u1 org=o1 k=7",
                                      "KG search: skipping non-fact document id=mem-1",
                                      "KG search: skipping non-fact document id=mem-2",
                                      "KG search: skipping non-fact document id=" + abc,
                                      "KG search: skipping non-fact document id=None",
                                      "KG search returned 2 results for query=" + repeat("q", 40)}));
  // k cuts the facts, not the documents passed over.
  EXPECT_EQ(graph->search(query, {.user_id = "u1", .org_id = "o1", .k = 2}).size(), 2u);
  // Another scope's search finds none of them, even with the ids of u1's facts in the results.
  EXPECT_TRUE(graph->search(query, {.user_id = "u2", .org_id = "o1", .k = 7}).empty());
}

TEST_F(GraphTest, SearchFindsMirroredFactsOfTheCallersScopeOnly) {
  graph->upsert_fact("alice", "works_at", "acme", md({{"user_id", "u1"}, {"org_id", "o1"}}));
  graph->upsert_fact("bob", "works_at", "initech", md({{"user_id", "u2"}, {"org_id", "o1"}}));
  // Memory items of the same user and organisation in the same store, whatever their text.
  store->add_documents({Document{"alice|salary|secret", md({{"user_id", "u1"}, {"org_id", "o1"}, {"role_level", 3}}),
                                 "item-1"},
                        Document{"alice works_at acme", md({{"user_id", "u1"}, {"org_id", "o1"}}), "item-2"}},
                       {});
  auto hits = graph->search("alice", {.user_id = "u1", .org_id = "o1", .k = 5});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["subject"], "alice");
  EXPECT_EQ(hits[0]["object"], "acme");
  EXPECT_TRUE(graph->search("alice", {.user_id = "u1", .org_id = "o2", .k = 5}).empty());
  EXPECT_THROW(graph->search("alice", {.org_id = "o1"}), utils::TypeError);
  EXPECT_THROW(graph->search("alice", {.user_id = "u1"}), utils::TypeError);
  // A deleted fact is no longer found, though its mirror stays in the store.
  graph->purge_expired({.days = 0});
  EXPECT_EQ(row_count(*graph), 0);
  EXPECT_EQ(store->size(), 4u);
  EXPECT_TRUE(graph->search("alice", {.user_id = "u1", .org_id = "o1", .k = 5}).empty());
  // Stored again, it is found again; removed with its context, it is gone again (a search
  // remembers the rows it found only until rows are deleted).
  graph->upsert_fact("alice", "works_at", "acme", md({{"user_id", "u1"}, {"org_id", "o1"}, {"graph_slice_id", "s1"}}));
  EXPECT_EQ(graph->search("alice", {.user_id = "u1", .org_id = "o1", .k = 5}).size(), 1u);
  EXPECT_EQ(graph->search("alice", {.user_id = "u1", .org_id = "o1", .k = 5}).size(), 1u);
  EXPECT_EQ(graph->delete_context({.org_id = "o1", .graph_slice_id = "s1"}), 1);
  EXPECT_TRUE(graph->search("alice", {.user_id = "u1", .org_id = "o1", .k = 5}).empty());
}

// A fact keeps the level of the metadata that wrote it: reads at a level see the facts at or below
// it, mirrors name the level, and the same triple at two levels is two facts, each read once.
TEST_F(GraphTest, FactsKeepTheirLevelAndAreReadAtOrBelowIt) {
  const Json at0 = md({{"user_id", "alice"}, {"org_id", "acme"}});
  const Json at5 = md({{"user_id", "alice"}, {"org_id", "acme"}, {"role_level", 5}});
  const std::string secret = graph->upsert_fact("project zeus", "budget", "LEVEL5-SECRET-5M", at5);
  const std::string open0 = graph->upsert_fact("project zeus", "status", "open", at0);
  const std::string open5 = graph->upsert_fact("project zeus", "status", "open", at5);
  EXPECT_EQ(open0, Graph::det_id("project zeus", "status", "open", "alice", "acme"));
  EXPECT_EQ(open5, Graph::det_id("project zeus", "status", "open", "alice", "acme", 5));
  EXPECT_NE(open0, open5);
  EXPECT_EQ(row_count(*graph), 3);
  EXPECT_EQ(graph->conn()->query_value("SELECT role_level FROM facts WHERE id = ?", {secret})->as_int(), 5);
  EXPECT_EQ(graph->conn()->query_value("SELECT role_level FROM facts WHERE id = ?", {open0})->as_int(), 0);
  // The mirrors name their level as an integer, the form level conditions read.
  EXPECT_EQ(store->get_by_ids({secret}).at(0).metadata["role_level"], 5);
  EXPECT_EQ(store->get_by_ids({open0}).at(0).metadata["role_level"], 0);
  // A level given as text is the same level, the same fact.
  EXPECT_EQ(graph->upsert_fact("project zeus", "status", "open", md({{"user_id", "alice"}, {"org_id", "acme"}, {"role_level", "5"}})),
            open5);

  auto objects = [](const std::vector<Json>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r["object"]);
    std::sort(out.begin(), out.end());
    return out;
  };
  const KGraphSearchOptions level0{.user_id = "alice", .org_id = "acme", .k = 10};  // the default: level 0
  EXPECT_THAT(objects(graph->search("project zeus budget", level0)), ElementsAre("open"));
  EXPECT_THAT(objects(graph->search("project zeus budget", {.user_id = "alice", .org_id = "acme", .k = 10, .max_level = 4})),
              ElementsAre("open"));
  EXPECT_THAT(objects(graph->search("project zeus budget", {.user_id = "alice", .org_id = "acme", .k = 10, .max_level = 5})),
              ElementsAre("LEVEL5-SECRET-5M", "open"));
  EXPECT_THAT(objects(graph->search("project zeus budget", {.user_id = "alice", .org_id = "acme", .k = 10, .max_level = std::nullopt})),
              ElementsAre("LEVEL5-SECRET-5M", "open"));
  EXPECT_THAT(objects(graph->search("project zeus budget", {.user_id = "alice", .org_id = "acme", .k = 10, .max_level = -1})),
              ElementsAre());
  // The row decides, not the mirror: a mirror whose level was lowered does not lower the fact.
  Document forged = store->get_by_ids({secret}).at(0);
  forged.metadata["role_level"] = 0;
  store->delete_({secret});
  store->add_documents({forged}, {});
  EXPECT_THAT(objects(graph->search("project zeus budget", level0)), ElementsAre("open"));

  EXPECT_THAT(objects(graph->get_neighbours("project zeus", {.depth = 2, .org_id = "acme", .user_id = "alice"})),
              ElementsAre("open"));
  EXPECT_THAT(objects(graph->get_neighbours("project zeus", {.depth = 2, .org_id = "acme", .user_id = "alice", .max_level = 5})),
              ElementsAre("LEVEL5-SECRET-5M", "open"));
  EXPECT_THAT(objects(graph->get_neighbours("project zeus", {.depth = 2})), ElementsAre("open"));
  // A walk does not pass through a fact above the level either.
  graph->upsert_fact("LEVEL5-SECRET-5M", "approved_by", "board", at0);
  EXPECT_THAT(objects(graph->get_neighbours("project zeus", {.depth = 3, .org_id = "acme", .user_id = "alice"})),
              ElementsAre("open"));
  EXPECT_THAT(objects(graph->get_neighbours("project zeus", {.depth = 3, .max_level = 5})),
              ElementsAre("LEVEL5-SECRET-5M", "board", "open"));
  // The same triple in one batch at two levels is two facts too.
  const auto ids = graph->upsert_facts({{"x", "p", "y", at0}, {"x", "p", "y", at5}});
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(graph->conn()->query_value("SELECT count(*) FROM facts WHERE subject = 'x'")->as_int(), 2);
  EXPECT_THAT(objects(graph->search("x p y", {.user_id = "alice", .org_id = "acme", .k = 10, .max_level = 5})),
              ::testing::Contains("y"));
}

// ==================================================================== neighbours

using Triple = std::tuple<std::string, std::string, std::string>;

std::vector<Triple> triples(const std::vector<Json>& rows) {
  std::vector<Triple> out;
  for (const auto& r : rows) {
    EXPECT_EQ(r.size(), 3u);
    out.emplace_back(r["subject"], r["predicate"], r["object"]);
  }
  return out;
}

TEST_F(GraphTest, NeighboursOnChainsCyclesAndSelfLoops) {
  const Json u1 = md({{"user_id", "u1"}, {"org_id", "o1"}});
  const Json u2 = md({{"user_id", "u2"}, {"org_id", "o2"}});
  // Chain A -> B -> C -> D (across users and organisations: the plain walk crosses them).
  graph->upsert_fact("A", "r", "B", u1);
  graph->upsert_fact("B", "r", "C", u2);
  graph->upsert_fact("C", "r", "D", u1);
  // X -> E -> F (E reached both directly and through X).
  graph->upsert_fact("X", "r", "E", u1);
  graph->upsert_fact("E", "r", "F", u1);
  // Self-loop L -> L.
  graph->upsert_fact("L", "loop", "L", u1);
  // Cycle P -> Q -> P.
  graph->upsert_fact("P", "r", "Q", u1);
  graph->upsert_fact("Q", "r", "P", u2);

  const Triple ab{"A", "r", "B"}, bc{"B", "r", "C"}, cd{"C", "r", "D"}, xe{"X", "r", "E"}, ef{"E", "r", "F"},
      ll{"L", "loop", "L"}, pq{"P", "r", "Q"}, qp{"Q", "r", "P"};
  struct Case {
    std::string entity;
    int depth;
    std::vector<Triple> expected;
  };
  const std::vector<Case> cases{
      {"A", -1, {ab}},
      {"A", 0, {ab}},
      {"A", 1, {ab}},
      {"A", 2, {ab, bc}},
      {"A", 3, {ab, bc, cd}},
      {"B", 2, {ab, bc, bc, cd}},
      {"E", 2, {xe, ef, ef}},
      {"L", -1, {ll}},
      {"L", 1, {ll}},
      {"L", 2, {ll, ll}},
      {"L", 3, {ll, ll, ll}},
      {"P", 0, {pq, qp}},
      {"P", 3, {pq, qp, qp, pq, pq, qp}},
      {"nobody", 3, {}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(triples(graph->get_neighbours(c.entity, {.depth = c.depth})), UnorderedElementsAreArray(c.expected))
        << c.entity << " depth " << c.depth;
  }
  corvantis::testing::LogCapture logs;
  graph->get_neighbours("nobody", {});
  EXPECT_THAT(logs.messages(kLogger), ElementsAre("get_neighbours: entity=nobody depth=2",
                                                  "get_neighbours: entity=nobody returned 0 triples"));
  // The default depth is 2.
  EXPECT_EQ(graph->get_neighbours("A", {}).size(), 2u);
}

TEST_F(GraphTest, DeepWalksOnCyclicGraphsStayBounded) {
  // Six facts, each node pointing at two others in a cycle: walking every path would give about
  // 2^20 rows per start at depth 20. Each level holds each reachable fact once instead.
  const Json scope = md({{"user_id", "u1"}, {"org_id", "o1"}});
  const std::vector<std::string> nodes{"N0", "N1", "N2"};
  for (int i = 0; i < 3; ++i) {
    graph->upsert_fact(nodes[i], "next", nodes[(i + 1) % 3], scope);
    graph->upsert_fact(nodes[i], "skip", nodes[(i + 2) % 3], scope);
  }
  auto rows = triples(graph->get_neighbours("N0", {.depth = 20}));
  // Level 1: the four facts touching N0; every later level: all six facts (each node is reached).
  EXPECT_EQ(rows.size(), 4u + 19u * 6u);
  std::map<Triple, int> per_fact;
  for (const auto& t : rows) ++per_fact[t];
  ASSERT_EQ(per_fact.size(), 6u);
  EXPECT_EQ(per_fact[(Triple{"N0", "next", "N1"})], 20);  // on every level
  EXPECT_EQ(per_fact[(Triple{"N1", "next", "N2"})], 19);  // from level 2 on
  // The scoped walk is bounded the same way.
  EXPECT_EQ(graph->get_neighbours("N0", {.depth = 20, .org_id = "o1", .user_id = "u1"}).size(), 4u + 19u * 6u);

  // A diamond: D1 is reached from S along two paths on level 2 and is returned once there.
  graph->upsert_fact("S", "r", "M1", scope);
  graph->upsert_fact("S", "r", "M2", scope);
  graph->upsert_fact("M1", "r", "T", scope);
  graph->upsert_fact("M2", "r", "T", scope);
  graph->upsert_fact("T", "r", "D1", scope);
  const Triple sm1{"S", "r", "M1"}, sm2{"S", "r", "M2"}, m1t{"M1", "r", "T"}, m2t{"M2", "r", "T"}, td{"T", "r", "D1"};
  EXPECT_THAT(triples(graph->get_neighbours("S", {.depth = 3})), UnorderedElementsAreArray({sm1, sm2, m1t, m2t, td}));
}

TEST_F(GraphTest, ScopedNeighboursStayInsideOrganisationAndUser) {
  const Json o1u1 = md({{"user_id", "u1"}, {"org_id", "o1"}});
  const Json o1u2 = md({{"user_id", "u2"}, {"org_id", "o1"}});
  const Json o2u1 = md({{"user_id", "u1"}, {"org_id", "o2"}});
  graph->upsert_fact("A", "r", "B", o1u1);
  graph->upsert_fact("B", "r", "C", o1u2);
  graph->upsert_fact("B", "r", "D", o2u1);
  graph->upsert_fact("Z", "r", "A", o2u1);
  const Triple ab{"A", "r", "B"}, bc{"B", "r", "C"}, bd{"B", "r", "D"}, za{"Z", "r", "A"};

  EXPECT_THAT(triples(graph->get_neighbours("A", {.depth = 2})), UnorderedElementsAreArray({ab, za, bc, bd, ab}));
  // Callers reach the scope through the graph interface.
  KGraphBase& base = *graph;
  EXPECT_THAT(triples(base.get_neighbours("A", {.depth = 2, .org_id = "o1"})), UnorderedElementsAreArray({ab, bc}));
  EXPECT_THAT(triples(graph->get_neighbours("A", {.depth = 2, .org_id = "o1"})),
              UnorderedElementsAreArray({ab, bc}));
  EXPECT_THAT(triples(graph->get_neighbours("A", {.depth = 2, .user_id = "u1"})),
              UnorderedElementsAreArray({ab, za, bd, ab}));
  EXPECT_THAT(triples(graph->get_neighbours("A", {.depth = 3, .org_id = "o1", .user_id = "u1"})),
              UnorderedElementsAreArray({ab}));
  EXPECT_THAT(triples(graph->get_neighbours("A", {.depth = 2, .org_id = "o2", .user_id = "u1"})),
              UnorderedElementsAreArray({za}));
  // A hostile scope text is only ever a bound value.
  EXPECT_TRUE(graph->get_neighbours("A", {.depth = 2, .org_id = "o1' OR '1'='1"}).empty());
}

// ==================================================================== deletion and metadata queries

TEST_F(GraphTest, DeleteContextMatchesPlainTextSliceIds) {
  graph->upsert_fact("a", "r", "1", md({{"org_id", "o1"}, {"graph_slice_id", "s1"}}));
  graph->upsert_fact("b", "r", "2", md({{"org_id", "o1"}, {"graph_slice_id", "s1"}, {"user_id", "u9"}}));
  graph->upsert_fact("c", "r", "3", md({{"org_id", "o2"}, {"graph_slice_id", "s1"}}));
  graph->upsert_fact("d", "r", "4", md({{"org_id", "o1"}, {"graph_slice_id", "s2"}}));
  graph->upsert_fact("e", "r", "5", md({{"org_id", "o1"}, {"graph_slice_id", "tranche-\xc3\xa9"}}));
  graph->upsert_fact("f", "r", "6", md({{"org_id", "o1"}}));
  corvantis::testing::LogCapture logs;
  EXPECT_EQ(graph->delete_context({.org_id = "o1", .graph_slice_id = "s1"}), 2);
  EXPECT_THAT(logs.messages(kLogger, kInfo), ElementsAre("delete_context: org=o1 graph_slice_id=s1",
                                                         "delete_context: org=o1 graph_slice_id=s1 deleted=2"));
  EXPECT_EQ(row_count(*graph), 4);
  EXPECT_EQ(graph->delete_context({.org_id = "o1", .graph_slice_id = "tranche-\xc3\xa9"}), 1);
  EXPECT_EQ(graph->delete_context({.org_id = "o1", .graph_slice_id = "none"}), 0);
  EXPECT_EQ(graph->delete_context({.org_id = "o1", .graph_slice_id = "s1' OR '1'='1"}), 0);
  EXPECT_EQ(row_count(*graph), 3);
  EXPECT_EQ(store->size(), 6u);  // mirrors stay
}

TEST_F(GraphTest, FetchByMetadataMatchesPlainTextValues) {
  graph->upsert_fact("alice", "is", "person", md({{"org_id", "o1"}, {"kind", "person"}, {"team", "red"}}));
  graph->upsert_fact("bob", "is", "person", md({{"org_id", "o1"}, {"kind", "person"}, {"team", "blue"}}));
  graph->upsert_fact("acme", "is", "company", md({{"org_id", "o1"}, {"kind", "company"}, {"n", 5}}));
  graph->upsert_fact("carol", "is", "person", md({{"org_id", "o2"}, {"kind", "person"}, {"team", "red"}}));
  graph->upsert_fact("zoe", "is", "person", md({{"org_id", "o1"}, {"kind", "pers\xc3\xb6n"}}));

  auto subjects = [](const std::vector<Json>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r["subject"]);
    std::sort(out.begin(), out.end());
    return out;
  };
  corvantis::testing::LogCapture logs;
  auto people = graph->fetch_by_metadata({.org_id = "o1", .filters = md({{"kind", "person"}})});
  EXPECT_THAT(subjects(people), ElementsAre("alice", "bob"));
  EXPECT_THAT(logs.messages(kLogger, kDebug), ElementsAre("fetch_by_metadata: org=o1 filters=['kind']",
                                                          "fetch_by_metadata: org=o1 returned 2 triples"));
  for (const auto& r : people) {
    EXPECT_THAT(r.size(), 4u);
    EXPECT_EQ(r["object"], "person");
    EXPECT_EQ(r["metadata"]["kind"], "person");
    EXPECT_EQ(r["metadata"]["org_id"], "o1");
  }
  EXPECT_THAT(subjects(graph->fetch_by_metadata({.org_id = "o1", .filters = md({{"kind", "person"}, {"team", "red"}})})),
              ElementsAre("alice"));
  EXPECT_THAT(subjects(graph->fetch_by_metadata({.org_id = "o1", .filters = md({{"kind", "pers\xc3\xb6n"}})})),
              ElementsAre("zoe"));
  EXPECT_THAT(subjects(graph->fetch_by_metadata({.org_id = "o1", .filters = Json::object()})),
              ElementsAre("acme", "alice", "bob", "zoe"));
  EXPECT_TRUE(graph->fetch_by_metadata({.org_id = "o1", .filters = md({{"kind", "person' OR '1'='1"}})}).empty());

  // An unsafe key is refused with its warning: dropping it would return more than was asked for
  // (here every fact of the organisation). Values are never logged.
  for (const char* bad : {"a.b", "a-b", "a b", "", "x.y"}) {
    logs.clear();
    try {
      graph->fetch_by_metadata({.org_id = "o1", .filters = md({{"team", "blue"}, {bad, "secret"}})});
      ADD_FAILURE() << "expected ValueError for key '" << bad << "'";
    } catch (const utils::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "fetch_by_metadata: unsafe filter key: '" + std::string(bad) + "'");
    }
    EXPECT_THAT(logs.messages(kLogger, kWarn),
                ElementsAre("fetch_by_metadata: rejecting unsafe filter key: '" + std::string(bad) + "'"));
    EXPECT_EQ(logs.all_text().find("secret"), std::string::npos);
  }

  // Declared types are checked before anything is logged or queried.
  logs.clear();
  EXPECT_THROW(graph->fetch_by_metadata({.org_id = "o1", .filters = Json::array()}), utils::TypeError);
  EXPECT_THROW(graph->fetch_by_metadata({.org_id = "o1", .filters = md({{"n", 5}})}), utils::TypeError);
  EXPECT_TRUE(logs.messages(kLogger).empty());
}

TEST_F(GraphTest, FetchByMetadataReadsMissingMetadataAsNull) {
  graph->conn()->execute("INSERT INTO facts (id, subject, predicate, obj, user_id, org_id, created_at, metadata, role_level) VALUES ('x', 's', 'p', 'o', '', 'o1', current_timestamp, NULL, 0)");
  auto rows = graph->fetch_by_metadata({.org_id = "o1", .filters = Json::object()});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], Json::parse(R"({"subject": "s", "predicate": "p", "object": "o", "metadata": null})"));
}

TEST(GraphExistingFile, KeepsAnOlderTableAndReadsUnparsableMetadataAsEmpty) {
  REQUIRE_FRESH_PROCESS();
  corvantis::testing::TempDir tmp;
  install_default_store("kg_memory_test", std::make_shared<MemoryBackingStore>());
  {
    // A file written by an older version, whose metadata column is plain text.
    auto old = db::Connection::open((tmp.path() / "kgraph.duckdb").string());
    old->execute(
        "CREATE TABLE facts (id TEXT PRIMARY KEY, subject TEXT, predicate TEXT, obj TEXT, user_id TEXT, org_id TEXT, "
        "created_at TIMESTAMP DEFAULT current_timestamp, metadata TEXT)");
    old->execute("INSERT INTO facts VALUES ('f1', 's', 'p', 'o', '', 'o1', current_timestamp, '{not json')");
    old->execute("INSERT INTO facts VALUES ('f2', 't', 'p', 'o', '', 'o1', current_timestamp, '{\"kind\": \"x\"}')");
  }
  auto g = Graph::create(tmp.str());
  EXPECT_EQ(g->conn()->query_value("SELECT data_type FROM information_schema.columns WHERE table_name = 'facts' "
                                   "AND column_name = 'metadata'")
                ->as_text(),
            "VARCHAR");
  EXPECT_EQ(g->conn()->query_value("SELECT count(*) FROM duckdb_indexes() WHERE table_name = 'facts'")->as_int(), 2);
  auto rows = g->fetch_by_metadata({.org_id = "o1", .filters = Json::object()});
  std::map<std::string, Json> by_subject;
  for (const auto& r : rows) by_subject[r["subject"]] = r["metadata"];
  ASSERT_EQ(by_subject.size(), 2u);
  EXPECT_EQ(by_subject["s"], Json::object());
  EXPECT_EQ(by_subject["t"], md({{"kind", "x"}}));
  // New facts go into the old table as they are.
  g->upsert_fact("u", "p", "o", md({{"org_id", "o1"}, {"kind", "x"}}));
  EXPECT_EQ(g->fetch_by_metadata({.org_id = "o1", .filters = Json::object()}).size(), 3u);
}

// A table made before facts had levels gains the column; its rows are level-0 facts under the ids
// they had, found at level 0 through their mirrors (which name no level), and upserted in place.
TEST(GraphExistingFile, ATableWithoutLevelsGainsThemAtLevelZeroUnderTheSameIds) {
  REQUIRE_FRESH_PROCESS();
  corvantis::testing::TempDir tmp;
  auto store = std::make_shared<MemoryBackingStore>();
  install_default_store("kg_memory_test", store);
  const std::string id = Graph::det_id("alice", "works_at", "acme", "u1", "o1");
  {
    auto old = db::Connection::open((tmp.path() / "kgraph.duckdb").string());
    old->execute(
        "CREATE TABLE facts (id TEXT PRIMARY KEY, subject TEXT, predicate TEXT, obj TEXT, user_id TEXT, org_id TEXT, "
        "created_at TIMESTAMP DEFAULT current_timestamp, metadata JSON)");
    old->execute("CREATE TABLE facts_format (version INTEGER)");
    old->execute("INSERT INTO facts_format VALUES (2)");
    old->execute("INSERT INTO facts VALUES (?, 'alice', 'works_at', 'acme', 'u1', 'o1', current_timestamp, ?)",
                 {id, R"({"user_id":"u1","org_id":"o1"})"});
    store->add_documents({Document{"alice|works_at|acme", md({{"user_id", "u1"}, {"org_id", "o1"}, {"__kind__", "fact"}}), id}},
                         {});
  }
  auto g = Graph::create(tmp.str());
  EXPECT_EQ(g->conn()->query_value("SELECT role_level FROM facts WHERE id = ?", {id})->as_int(), 0);
  EXPECT_EQ(g->search("alice", {.user_id = "u1", .org_id = "o1", .k = 5}).size(), 1u);
  EXPECT_EQ(g->get_neighbours("alice", {.depth = 1, .org_id = "o1", .user_id = "u1"}).size(), 1u);
  EXPECT_EQ(g->upsert_fact("alice", "works_at", "acme", md({{"user_id", "u1"}, {"org_id", "o1"}})), id);
  EXPECT_EQ(row_count(*g), 1);
  g->ensure_schema();  // again: nothing changes
  EXPECT_EQ(row_count(*g), 1);
}

// A file and store written by an earlier version: facts under their earlier ids, their mirrors
// unmarked under those ids, and a memory item of the same scope whose text has two "|".
struct EarlierFacts {
  std::shared_ptr<MemoryBackingStore> store = std::make_shared<MemoryBackingStore>();
  std::string alice_old = Graph::legacy_det_id("alice|works_at|acme", "u1", "o1");
  std::string bob_old = Graph::legacy_det_id("bob|likes|tea", "u2", "o1");
  std::string alice_new = Graph::det_id("alice", "works_at", "acme", "u1", "o1");
  std::string bob_new = Graph::det_id("bob", "likes", "tea", "u2", "o1");

  explicit EarlierFacts(const fs::path& dir) {
    auto old = db::Connection::open((dir / "kgraph.duckdb").string());
    old->execute(
        "CREATE TABLE facts (id TEXT PRIMARY KEY, subject TEXT, predicate TEXT, obj TEXT, user_id TEXT, org_id TEXT, "
        "created_at TIMESTAMP DEFAULT current_timestamp, metadata JSON)");
    old->execute("INSERT INTO facts VALUES (?, 'alice', 'works_at', 'acme', 'u1', 'o1', current_timestamp, ?)",
                 {alice_old, R"({"user_id":"u1","org_id":"o1","note":"n"})"});
    old->execute("INSERT INTO facts VALUES (?, 'bob', 'likes', 'tea', 'u2', 'o1', current_timestamp, ?)",
                 {bob_old, R"({"user_id":"u2","org_id":"o1"})"});
    store->add_documents({Document{"alice|works_at|acme", md({{"user_id", "u1"}, {"org_id", "o1"}, {"note", "n"}}),
                                   alice_old},
                          Document{"bob|likes|tea", md({{"user_id", "u2"}, {"org_id", "o1"}}), bob_old},
                          Document{"P3 salary|review|piped alice",
                                   md({{"user_id", "u1"}, {"org_id", "o1"}, {"role_level", 3}}), "item-1"}},
                         {});
  }
  std::vector<std::string> ids(Graph& g) const {
    std::vector<std::string> out;
    for (const auto& r : g.conn()->query("SELECT id FROM facts ORDER BY subject")) out.push_back(r[0].as_text());
    return out;
  }
};

TEST(GraphExistingFile, FactsUnderEarlierIdsMoveOnceToTheirIdsAndMarkedMirrors) {
  REQUIRE_FRESH_PROCESS();
  corvantis::testing::TempDir tmp;
  EarlierFacts earlier(tmp.path());
  install_default_store("kg_memory_test", earlier.store);
  corvantis::testing::LogCapture logs;
  auto g = Graph::create(tmp.str());
  EXPECT_TRUE(logs.contains("DuckSqliteGraph: 2 facts moved to their current ids", kInfo));
  EXPECT_EQ(earlier.ids(*g), (std::vector<std::string>{earlier.alice_new, earlier.bob_new}));
  EXPECT_EQ(g->conn()->query_value("SELECT max(version) FROM facts_format")->as_int(), 2);
  // The mirrors are under the current ids with the mark; the earlier ones are gone; the item stays.
  EXPECT_TRUE(earlier.store->get_by_ids({earlier.alice_old, earlier.bob_old}).empty());
  const auto mirrors = earlier.store->get_by_ids({earlier.alice_new, earlier.bob_new});
  ASSERT_EQ(mirrors.size(), 2u);
  EXPECT_EQ(mirrors[0].metadata,
            md({{"user_id", "u1"}, {"org_id", "o1"}, {"note", "n"}, {"role_level", 0}, {"__kind__", "fact"}}));
  EXPECT_EQ(earlier.store->get_by_ids({"item-1"}).size(), 1u);
  // Found, updated (one row) and deleted like any fact.
  auto hits = g->search("alice", {.user_id = "u1", .org_id = "o1", .k = 5});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["object"], "acme");
  EXPECT_EQ(g->upsert_fact("alice", "works_at", "acme", md({{"user_id", "u1"}, {"org_id", "o1"}, {"v", 2}})),
            earlier.alice_new);
  EXPECT_EQ(row_count(*g), 2);
  EXPECT_EQ(g->search("alice", {.user_id = "u1", .org_id = "o1", .k = 5}).size(), 1u);
  EXPECT_EQ(g->search("bob", {.user_id = "u2", .org_id = "o1", .k = 5}).size(), 1u);
  g->purge_expired({.days = 0});
  EXPECT_TRUE(g->search("alice", {.user_id = "u1", .org_id = "o1", .k = 5}).empty());
}

TEST(GraphExistingFile, FactsUnderEarlierIdsStayFoundAndUpdatableWhenTheMoveFails) {
  REQUIRE_FRESH_PROCESS();
  corvantis::testing::TempDir tmp;
  EarlierFacts earlier(tmp.path());
  install_default_store("kg_memory_test", earlier.store);
  earlier.store->set_add_hook([](const std::vector<Document>&) { throw std::runtime_error("store stalled"); });
  corvantis::testing::LogCapture logs;
  auto g = Graph::create(tmp.str());
  EXPECT_TRUE(logs.contains("DuckSqliteGraph: 2 facts stay under their earlier ids until the next start: store stalled",
                            kWarn));
  EXPECT_EQ(earlier.ids(*g), (std::vector<std::string>{earlier.alice_old, earlier.bob_old}));
  EXPECT_FALSE(g->conn()->query_value("SELECT 1 FROM facts_format").has_value());
  earlier.store->set_add_hook({});
  // Found through the unmarked mirror; the item of the same scope is not a fact.
  auto hits = g->search("alice", {.user_id = "u1", .org_id = "o1", .k = 5});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["subject"], "alice");
  for (const Json& hit : g->search("bob", {.user_id = "u1", .org_id = "o1", .k = 5})) EXPECT_EQ(hit["subject"], "alice");
  // An upsert of the fact replaces its earlier row and mirror.
  EXPECT_EQ(g->upsert_fact("alice", "works_at", "acme", md({{"user_id", "u1"}, {"org_id", "o1"}})), earlier.alice_new);
  EXPECT_EQ(earlier.ids(*g), (std::vector<std::string>{earlier.alice_new, earlier.bob_old}));
  EXPECT_TRUE(earlier.store->get_by_ids({earlier.alice_old}).empty());
  EXPECT_EQ(g->search("alice", {.user_id = "u1", .org_id = "o1", .k = 5}).size(), 1u);
  // Deleted like any fact.
  EXPECT_EQ(g->conn()->execute("DELETE FROM facts WHERE subject = 'bob'"), 1);
  EXPECT_TRUE(g->search("bob", {.user_id = "u2", .org_id = "o1", .k = 5}).empty());
  // The next start finishes the move.
  EXPECT_EQ(g->migrate_legacy_ids(), 0u);
  EXPECT_EQ(g->conn()->query_value("SELECT max(version) FROM facts_format")->as_int(), 2);
}

// ==================================================================== purge

TEST_F(GraphTest, PurgeRemovesOldFactsOnlyAndRefusesNegativeDays) {
  const Json scope = md({{"user_id", "u1"}, {"org_id", "o1"}});
  const std::string fresh = graph->upsert_fact("fresh", "r", "x", scope);
  const std::string old = graph->upsert_fact("old", "r", "x", scope);
  const std::string edge = graph->upsert_fact("edge", "r", "x", scope);
  const int64_t now = db::Timestamp::now().micros;
  set_created_at(*graph, old, now - 3 * kDay);
  set_created_at(*graph, edge, now - 2 * kDay + kHour);

  corvantis::testing::LogCapture logs;
  EXPECT_THROW(graph->purge_expired({.days = -1}), utils::ValueError);
  EXPECT_EQ(row_count(*graph), 3);
  EXPECT_TRUE(logs.messages(kLogger).empty());

  graph->purge_expired({.days = 2});
  EXPECT_EQ(logs.messages(kLogger, kInfo), std::vector<std::string>{"Purging facts older than 2 days"});
  auto left = graph->conn()->query("SELECT subject FROM facts ORDER BY subject");
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0][0].as_text(), "edge");
  EXPECT_EQ(left[1][0].as_text(), "fresh");
  graph->purge_expired({.days = std::numeric_limits<int>::max()});
  EXPECT_EQ(row_count(*graph), 2);
  graph->purge_expired({});  // 90 days
  EXPECT_EQ(row_count(*graph), 2);
  graph->purge_expired({.days = 0});
  EXPECT_EQ(row_count(*graph), 0);
  EXPECT_EQ(store->size(), 3u);  // mirrors stay
}

// The purge in a given time zone, run as a child process (the zone must be set before DuckDB
// starts). Driven by PurgeTimeZone below through KG_TZ_CHILD_DIR.
TEST(PurgeTimeZoneChild, DISABLED_Run) {
  const char* dir = std::getenv("KG_TZ_CHILD_DIR");
  const char* tz = std::getenv("TZ");
  ASSERT_TRUE(dir != nullptr && tz != nullptr);
  install_default_store("kg_memory_test", std::make_shared<MemoryBackingStore>());
  auto g = Graph::create(dir);
  // DuckDB picked up the process's zone: the test really runs in it.
  EXPECT_EQ(g->conn()->query_value("SELECT current_setting('TimeZone')")->as_text(), tz);
  const Json scope = md({{"user_id", "u1"}, {"org_id", "o1"}});
  const std::string fresh = g->upsert_fact("fresh", "r", "x", scope);
  const std::string old = g->upsert_fact("old", "r", "x", scope);
  const std::string recent = g->upsert_fact("recent", "r", "x", scope);
  const int64_t now = db::Timestamp::now().micros;
  // created_at holds UTC wall time whatever the zone.
  EXPECT_LT(std::llabs(created_at_micros(*g, fresh) - now), 5 * 60 * 1'000'000LL);
  set_created_at(*g, old, now - kDay - kHour);
  set_created_at(*g, recent, now - kDay + 3 * kHour);  // inside the day, even 9 hours off
  g->purge_expired({.days = 1});
  auto left = g->conn()->query("SELECT subject FROM facts ORDER BY subject");
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0][0].as_text(), "fresh");
  EXPECT_EQ(left[1][0].as_text(), "recent");
  g->upsert_fact("again", "r", "x", scope);
  g->purge_expired({.days = 0});  // every fact written before the call
  EXPECT_EQ(row_count(*g), 0);
}

TEST(PurgeTimeZone, SameInstantInEveryZone) {
  for (const std::string tz : {"UTC", "Asia/Tokyo", "America/Los_Angeles"}) {
    corvantis::testing::TempDir tmp;
    auto r = corvantis::testing::run_process(
        {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=PurgeTimeZoneChild.DISABLED_Run",
         "--gtest_also_run_disabled_tests"},
        {"TZ=" + tz, "KG_TZ_CHILD_DIR=" + tmp.str()});
    EXPECT_EQ(r.exit_code, 0) << tz << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << tz << "\n" << r.out;
  }
}

}  // namespace
}  // namespace corvantis::kgraph::providers::duckdb_sqlite
