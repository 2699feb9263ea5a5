// Tests of the DuckDB fact graph on real DuckDB files. The graph is one instance per process, so
// every test that builds it runs in a process of its own (ctest runs each test separately); run
// directly, the binary skips such tests after the first one.
//
// This file: the pure helpers, construction and the degraded mode; the other parts of the graph
// are tested beside it (triplefold_<part>_test.cpp), with shared helpers in
// triplefold_test_support.hpp.
#include "corvantis/kgraph/providers/duckdb_sqlite/triplefold.hpp"

#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "corvantis/common/hashing.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/stores/kgraph/factory.hpp"
#include "corvantis/kgraph/providers/duckdb_sqlite/triplefold_test_support.hpp"
#include "testing/duck_lock_holder.hpp"

namespace corvantis::kgraph::providers::duckdb_sqlite {
namespace {

using namespace triplefold_testing;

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

}  // namespace
}  // namespace corvantis::kgraph::providers::duckdb_sqlite
