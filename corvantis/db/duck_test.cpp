/*
 * Checks the DuckDB wrapper against real databases: first how values convert and print, then
 * statements, parameters, errors and transactions, and finally how files are shared, refused and
 * recovered. Tests on files build their paths in the fixture's temporary directory, open
 * connections there and read results back as Value, Row or Json. Several open one file twice,
 * because connections of one file must share one database, while distinct files and in-memory
 * opens must stay apart. The last two parts need outside help: a second process that holds a
 * file's lock, and injected write failures. In both, the order of the steps is what makes the
 * expected error appear.
 */
#include "corvantis/db/duck.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "testing/duck_lock_holder.hpp"
#include "testing/log_capture.hpp"
#include "testing/support.hpp"

namespace corvantis::db {
namespace {

using corvantis::testing::TempDir;

// A string literal must become Text even though a pointer converts to bool in C++, and an empty
// optional becomes Null. Reading is strict in one direction shown here: text is not parsed as a
// number, so as_int throws, while an Int may be read as a double.
TEST(DuckValue, ConstructorsPickTheExpectedKind) {
  EXPECT_EQ(Value().kind(), Value::Kind::Null);
  EXPECT_EQ(Value(nullptr).kind(), Value::Kind::Null);
  EXPECT_EQ(Value(true).kind(), Value::Kind::Bool);
  EXPECT_EQ(Value(3).kind(), Value::Kind::Int);
  // 1 << 40 does not fit in 32 bits, so a constructor that narrowed to int would lose it.
  EXPECT_EQ(Value(int64_t{1} << 40).as_int(), int64_t{1} << 40);
  EXPECT_EQ(Value(2.5).kind(), Value::Kind::Double);
  EXPECT_EQ(Value("x").kind(), Value::Kind::Text);
  EXPECT_EQ(Value(std::string("x")).kind(), Value::Kind::Text);
  EXPECT_EQ(Value(std::optional<std::string>()).kind(), Value::Kind::Null);
  EXPECT_EQ(Value(std::optional<int>(4)).as_int(), 4);
  EXPECT_THROW(Value("x").as_int(), DuckDBError);
  EXPECT_DOUBLE_EQ(Value(7).as_double(), 7.0);
}

// Timestamps count microseconds from 1970-01-01 and dates count days. The offset is printed when
// the caller asks for it or when the timestamp carries a time zone, and the fraction appears only
// when it is not zero.
TEST(DuckValue, TimestampIsoForms) {
  Timestamp t{0};
  EXPECT_EQ(t.iso8601(), "1970-01-01T00:00:00");
  EXPECT_EQ(t.iso8601(true), "1970-01-01T00:00:00+00:00");
  Timestamp t2{1714566600250000, true};  // 2024-05-01 12:30:00.25 UTC
  EXPECT_EQ(t2.iso8601(), "2024-05-01T12:30:00.250000+00:00");
  // A time before the epoch must round down to the second: -1 microsecond is second -1 plus 999999
  // microseconds. Plain integer division would give second 0 and a negative fraction.
  Timestamp before_epoch{-1};
  EXPECT_EQ(before_epoch.iso8601(), "1969-12-31T23:59:59.999999");
  // 19844 days are 1714521600 seconds, which is midnight of the day that t2 falls on.
  EXPECT_EQ((Date{19844}).iso8601(), "2024-05-01");
}

// GoogleTest builds a new fixture object for each test, so table and file names can be reused
// between tests. Connections are locals of the test body and are destroyed before this member
// directory is.
class DuckConnectionTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Only joins the path and creates nothing. A name with a directory in it, such as "a/kg.duckdb",
  // needs that directory made first.
  std::string file(const std::string& name) const { return (dir.path() / name).string(); }
};

TEST_F(DuckConnectionTest, RoundTripsEveryBoundKind) {
  auto conn = Connection::open(file("a.duckdb"));
  conn->execute(
      "CREATE TABLE t (s VARCHAR, i BIGINT, d DOUBLE, b BOOLEAN, n VARCHAR, ts TIMESTAMP, tz TIMESTAMPTZ, bl BLOB, dt "
      "DATE)");
  const Timestamp ts{1714566600250000};
  const Timestamp tz{1714566600000000, true};
  // The parameters follow the column order of the table, and the return value is the number of
  // rows inserted. The blob is given its length of 3, because a string built from the bare literal
  // would end at the zero byte.
  EXPECT_EQ(conn->execute("INSERT INTO t VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                          {"héllo 'q'", int64_t{-42}, 0.1, true, nullptr, ts, tz, Blob{std::string("a\0b", 3)},
                           Date{19844}}),
            1);
  Result r = conn->query("SELECT * FROM t");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r.columns(), (std::vector<std::string>{"s", "i", "d", "b", "n", "ts", "tz", "bl", "dt"}));
  const Row& row = r[0];
  EXPECT_EQ(row["s"].as_text(), "héllo 'q'");
  EXPECT_EQ(row["i"].as_int(), -42);
  EXPECT_DOUBLE_EQ(row["d"].as_double(), 0.1);
  EXPECT_TRUE(row["b"].as_bool());
  EXPECT_TRUE(row["n"].is_null());
  EXPECT_EQ(row["ts"].as_timestamp(), ts);
  // The instant and the time zone flag are checked separately: a TIMESTAMPTZ column has to bring
  // back both.
  EXPECT_EQ(row["tz"].as_timestamp().micros, tz.micros);
  EXPECT_TRUE(row["tz"].as_timestamp().with_time_zone);
  EXPECT_EQ(row["bl"].as_blob().bytes, std::string("a\0b", 3));
  EXPECT_EQ(row["dt"].as_date().days, 19844);
  // An unknown column name throws instead of reading as NULL, so a misspelled name cannot pass for
  // missing data.
  EXPECT_THROW(row["missing"], DuckDBError);

  // Keys come in the order of the select list. In the expected raw string the two backslashes are
  // JSON's escape for one, so the blob's zero byte is written as the four characters \x00.
  Json j = conn->query_json("SELECT s, i, n, ts, bl FROM t");
  EXPECT_EQ(j.dump(), R"([{"s":"héllo 'q'","i":-42,"n":null,"ts":"2024-05-01T12:30:00.250000","bl":"a\\x00b"}])");
}

// The C API reads statements and paths as C strings: one holding NUL is refused, never cut.
// Text parameters are bound with their length, so a NUL inside one comes back whole.
TEST_F(DuckConnectionTest, NulIsRefusedInStatementsAndPathsAndKeptInParameters) {
  using namespace std::string_literals;
  auto conn = Connection::open(file("n.duckdb"));
  conn->execute("CREATE TABLE t (s VARCHAR)");
  // The s suffix keeps the whole literal, with the part after the NUL; without it the string would
  // end there and the call would be an ordinary insert. The refusal is a ValueError, not a
  // DuckDBError.
  EXPECT_THROW(conn->execute("INSERT INTO t VALUES ('a')\0; DROP TABLE t"s), utils::ValueError);
  EXPECT_THROW(conn->execute_script("SELECT 1;\0DROP TABLE t"s), utils::ValueError);
  // Cut at the NUL, this path would name n.duckdb, which is already open, and the open would
  // succeed on the wrong file.
  EXPECT_THROW(Connection::open(file("n.duckdb") + "\0.other"s), utils::ValueError);
  conn->execute("INSERT INTO t VALUES (?)", {"org\0attacker"s});
  // A parameter cut at its NUL would be stored as "org" and be counted here, so 0 shows that the
  // whole value was bound.
  EXPECT_EQ(conn->query_value("SELECT count(*) FROM t WHERE s = ?", {"org"})->as_int(), 0);
  EXPECT_EQ(conn->query_value("SELECT s FROM t")->as_text(), "org\0attacker"s);
}

TEST_F(DuckConnectionTest, ReadsNumericAndNestedTypes) {
  auto conn = Connection::open(":memory:");
  Result r = conn->query(
      "SELECT 1::TINYINT a, 2::HUGEINT b, 18446744073709551615::UBIGINT c, 12.34::DECIMAL(6,2) d, 1.5::FLOAT e, "
      "[1, 2, NULL] l, {'k': 'v', 'n': 3} s, MAP {'x': 1} m, '00000000-0000-0000-0000-000000000001'::UUID u, "
      "NULL z, TIME '01:02:03' t");
  ASSERT_EQ(r.size(), 1u);
  const Row& row = r[0];
  EXPECT_EQ(row["a"].as_int(), 1);
  EXPECT_EQ(row["b"].as_int(), 2);
  // This is the largest unsigned 64-bit value, beyond the range of int64_t, so it is read as a
  // double. A double has 53 bits of precision, and both sides round to 2^64.
  EXPECT_DOUBLE_EQ(row["c"].as_double(), 18446744073709551615.0);
  EXPECT_DOUBLE_EQ(row["d"].as_double(), 12.34);
  EXPECT_DOUBLE_EQ(row["e"].as_double(), 1.5);
  // Lists, structs and maps are read as JSON, with a NULL element kept as null in its place. UUID
  // and TIME below are read as text.
  EXPECT_EQ(row["l"].as_json(), Json::parse("[1, 2, null]"));
  EXPECT_EQ(row["s"].as_json(), Json::parse(R"({"k": "v", "n": 3})"));
  EXPECT_EQ(row["m"].as_json(), Json::parse(R"({"x": 1})"));
  EXPECT_EQ(row["u"].as_text(), "00000000-0000-0000-0000-000000000001");
  EXPECT_TRUE(row["z"].is_null());
  EXPECT_EQ(row["t"].as_text(), "01:02:03");
}

TEST_F(DuckConnectionTest, AffectedRowCountsAndQueryValue) {
  auto conn = Connection::open(file("c.duckdb"));
  EXPECT_EQ(conn->execute("CREATE TABLE t (k VARCHAR PRIMARY KEY, v BIGINT)"), 0);
  // The count is the sum over all parameter rows: three inserts of one row each.
  EXPECT_EQ(conn->execute_many("INSERT INTO t VALUES (?, ?)", {{"a", 1}, {"b", 2}, {"c", 3}}), 3);
  // Rows b (2) and c (3) match and become 12 and 13, which the checks below build on.
  EXPECT_EQ(conn->execute("UPDATE t SET v = v + 10 WHERE v >= ?", {2}), 2);
  EXPECT_EQ(conn->execute("DELETE FROM t WHERE k = ?", {"zzz"}), 0);
  Result returning = conn->query("DELETE FROM t WHERE k = ? RETURNING v", {"c"});
  ASSERT_EQ(returning.size(), 1u);
  EXPECT_EQ(returning[0][0].as_int(), 13);
  // A statement with RETURNING yields rows and still reports how many it changed.
  EXPECT_EQ(returning.rows_changed(), 1);
  // a is still 1 and b is 12. The sum of 13 only happens to equal the value of the deleted row c.
  EXPECT_EQ(conn->query_value("SELECT sum(v) FROM t")->as_int(), 13);
  // A query without rows gives an empty optional, so callers must test it before dereferencing.
  EXPECT_FALSE(conn->query_value("SELECT v FROM t WHERE k = ?", {"none"}).has_value());
}

TEST_F(DuckConnectionTest, ParametersAreValuesNeverSql) {
  auto conn = Connection::open(":memory:");
  conn->execute("CREATE TABLE t (s VARCHAR)");
  // Pasted into the statement, this text would close the quoted literal and drop the table. As a
  // parameter it is plain data, which the next two queries confirm by reading it back and by
  // matching it through the numbered placeholder $1.
  const std::string hostile = "x'); DROP TABLE t; --";
  conn->execute("INSERT INTO t VALUES (?)", {hostile});
  EXPECT_EQ(conn->query_value("SELECT s FROM t")->as_text(), hostile);
  EXPECT_EQ(conn->query_value("SELECT count(*) FROM t WHERE s = $1", {hostile})->as_int(), 1);
}

TEST_F(DuckConnectionTest, ErrorsCarryDuckDBText) {
  auto conn = Connection::open(":memory:");
  conn->execute("CREATE TABLE t (k VARCHAR PRIMARY KEY)");
  conn->execute("INSERT INTO t VALUES ('a')");
  try {
    conn->execute("INSERT INTO t VALUES ('a')");
    // Without this FAIL the test would pass when nothing is thrown, as the checks sit in the catch
    // block.
    FAIL() << "duplicate key accepted";
  } catch (const DuckDBError& e) {
    EXPECT_NE(std::string(e.what()).find("Duplicate key"), std::string::npos) << e.what();
    EXPECT_EQ(e.kind(), "Constraint");
  }
  try {
    conn->query("SELECT * FROM missing_table");
    FAIL();
  } catch (const DuckDBError& e) {
    EXPECT_NE(std::string(e.what()).find("missing_table"), std::string::npos) << e.what();
  }
  // The statement has one placeholder: no value and two values are both errors, so a missing
  // parameter is not bound as NULL and an extra one is not dropped.
  EXPECT_THROW(conn->execute("INSERT INTO t VALUES (?)", {}), DuckDBError);
  EXPECT_THROW(conn->execute("INSERT INTO t VALUES (?)", {"a", "b"}), DuckDBError);
  // A DuckDBError is an error of the package.
  EXPECT_THROW(conn->execute("NOT SQL AT ALL"), utils::Error);
}

TEST_F(DuckConnectionTest, TransactionCommitsOrRollsBack) {
  auto conn = Connection::open(file("tx.duckdb"));
  conn->execute("CREATE TABLE t (v BIGINT)");
  conn->transaction([&] {
    conn->execute("INSERT INTO t VALUES (1)");
    // The inner call must not commit on its own or try to begin a second transaction; both rows
    // are stored when the outer body returns.
    conn->transaction([&] { conn->execute("INSERT INTO t VALUES (2)"); });  // joins the outer one
  });
  EXPECT_EQ(conn->query_value("SELECT count(*) FROM t")->as_int(), 2);
  // The body's own exception comes out with its type unchanged, after row 3 has been rolled back.
  EXPECT_THROW(conn->transaction([&] {
    conn->execute("INSERT INTO t VALUES (3)");
    throw std::runtime_error("body failed");
  }),
               std::runtime_error);
  EXPECT_EQ(conn->query_value("SELECT count(*) FROM t")->as_int(), 2);
  // The connection is usable after a rollback.
  conn->execute("INSERT INTO t VALUES (4)");
  // Rows 1, 2 and 4 are stored.
  EXPECT_EQ(conn->query_value("SELECT count(*) FROM t")->as_int(), 3);
}

TEST_F(DuckConnectionTest, TwoOpensOfOneFileShareOneDatabase) {
  // A second open of the same file (here through another spelling of its path) must see the
  // first one's writes at once and not hit a lock conflict.
  std::filesystem::create_directories(dir.path() / "sub");
  auto a = Connection::open(file("shared.duckdb"));
  // identity_keys calls stat on the path as given, so both spellings yield the same device and
  // inode. database_key also removes "sub/..", which leaves one path text for DuckDB.
  auto b = Connection::open((dir.path() / "sub" / ".." / "shared.duckdb").string());
  a->execute("CREATE TABLE t (v BIGINT)");
  a->execute("INSERT INTO t VALUES (1)");
  EXPECT_EQ(b->query_value("SELECT count(*) FROM t")->as_int(), 1);
  b->execute("INSERT INTO t VALUES (2)");
  EXPECT_EQ(a->query_value("SELECT count(*) FROM t")->as_int(), 2);
  // Closing one leaves the other working.
  a->close();
  EXPECT_EQ(b->query_value("SELECT count(*) FROM t")->as_int(), 2);
}

// A file is one database under every name it has (a hard link here), and distinct files are
// distinct databases whatever their names (two that differ only in letter case, which DuckDB's own
// cache refuses side by side), with checkpoints in between.
TEST_F(DuckConnectionTest, OneDatabasePerFileWhateverItsNames) {
  namespace fs = std::filesystem;
  fs::create_directories(dir.path() / "a");
  fs::create_directories(dir.path() / "b");
  auto first = Connection::open(file("a/kg.duckdb"));
  first->execute("CREATE TABLE t (v BIGINT)");
  first->execute("CHECKPOINT");
  // A hard link is a second directory entry for the same inode, and it needs the file to exist
  // already, which opening the first connection ensured.
  fs::create_hard_link(dir.path() / "a" / "kg.duckdb", dir.path() / "b" / "other_name.duckdb");
  const std::string linked = file("b/other_name.duckdb");
  // The linked name has not been opened yet, so its directory-and-name key is unknown to the
  // registry. The file is found by its device and inode, recorded after the first open.
  EXPECT_TRUE(open_in_process(linked));
  EXPECT_TRUE(same_file(file("a/kg.duckdb"), linked));
  EXPECT_EQ(file_identity(file("a/kg.duckdb")), file_identity(linked));
  auto second = Connection::open(linked);
  // Odd numbers go through first and even ones through second, 25 rows each. Two independent
  // databases over this file would each miss the other's rows and overwrite them at the
  // checkpoints below.
  for (int i = 0; i < 50; ++i) (i % 2 ? first : second)->execute("INSERT INTO t VALUES (?)", {i});
  second->execute("CHECKPOINT");
  first->execute("CHECKPOINT");
  EXPECT_EQ(first->query_value("SELECT count(*) FROM t")->as_int(), 50);
  EXPECT_EQ(second->query_value("SELECT count(*) FROM t")->as_int(), 50);
  first->close();
  second->close();
  // Both objects are still alive here, only closed. open_in_process therefore looks at the set of
  // open members and not at whether the Shared still exists.
  EXPECT_FALSE(open_in_process(file("a/kg.duckdb"))) << "closed connections hold the file no longer";
  EXPECT_EQ(Connection::open(linked)->query_value("SELECT count(*) FROM t")->as_int(), 50) << "written to the file";

  // Names differing only in letter case: two files, two databases.
  fs::create_directories(dir.path() / "TenantA");
  // This part needs a file system that tells letter case apart; elsewhere the second directory
  // would be the first one again, and both paths would name one file.
  fs::create_directories(dir.path() / "tenanta");
  auto upper = Connection::open(file("TenantA/context.duckdb"));
  // Case-folded, this path equals the one just opened, so shared_state finds it taken in the first
  // instance cache and picks or creates another cache for this database.
  auto lower = Connection::open(file("tenanta/context.duckdb"));
  EXPECT_FALSE(same_file(file("TenantA/context.duckdb"), file("tenanta/context.duckdb")));
  upper->execute("CREATE TABLE who (name TEXT)");
  // If both connections had reached one database, this second CREATE TABLE of the same name would
  // already fail.
  lower->execute("CREATE TABLE who (name TEXT)");
  upper->execute("INSERT INTO who VALUES ('upper')");
  lower->execute("INSERT INTO who VALUES ('lower')");
  upper->execute("CHECKPOINT");
  lower->execute("CHECKPOINT");
  EXPECT_EQ(upper->query_value("SELECT string_agg(name) FROM who")->as_text(), "upper");
  EXPECT_EQ(lower->query_value("SELECT string_agg(name) FROM who")->as_text(), "lower");
  upper->close();
  lower->close();
  EXPECT_EQ(Connection::open(file("TenantA/context.duckdb"))->query_value("SELECT string_agg(name) FROM who")->as_text(),
            "upper");
}

// shared_state keeps a single slot, "m:memory:", for this path, so a common Shared must not be
// taken for a common database: tables made through one connection are unknown to the other.
TEST_F(DuckConnectionTest, EachInMemoryOpenIsItsOwnDatabase) {
  auto a = Connection::open(":memory:");
  auto b = Connection::open(":memory:");
  a->execute("CREATE TABLE only_in_a (x INT)");
  EXPECT_THROW(b->query("SELECT * FROM only_in_a"), DuckDBError);
}

TEST_F(DuckConnectionTest, DataSurvivesCloseAndReopen) {
  {
    auto conn = Connection::open(file("p.duckdb"));
    conn->execute("CREATE TABLE t (v VARCHAR)");
    conn->execute("INSERT INTO t VALUES ('kept')");
    conn->close();
    EXPECT_FALSE(conn->is_open());
    EXPECT_THROW(conn->execute("SELECT 1"), DuckDBError);
    conn->close();  // idempotent
  }
  // The first connection has to be closed by now, because a file open in one mode cannot be opened
  // in the other, as the next test shows.
  auto again = Connection::open(file("p.duckdb"), {.read_only = true});
  EXPECT_TRUE(again->read_only());
  EXPECT_EQ(again->query_value("SELECT v FROM t")->as_text(), "kept");
  EXPECT_THROW(again->execute("INSERT INTO t VALUES ('no')"), DuckDBError);
}

TEST_F(DuckConnectionTest, OpeningAFileInAnotherModeIsRefused) {
  // The connection must stay in a variable: as a temporary it would be gone before the second
  // open, and there would be no conflict of modes.
  auto rw = Connection::open(file("m.duckdb"));
  EXPECT_THROW(Connection::open(file("m.duckdb"), {.read_only = true}), DuckDBError);
}

// Neither the file nor its directory exists, so identity_keys finds no inode for either and falls
// back to a key made of the path text. The open must then fail with DuckDB's message instead of
// creating the directories.
TEST_F(DuckConnectionTest, BadPathGivesDuckDBText) {
  try {
    Connection::open(file("no/such/dir/x.duckdb"));
    FAIL();
  } catch (const DuckDBError& e) {
    EXPECT_NE(std::string(e.what()), "");
  }
}

TEST_F(DuckConnectionTest, ExtensionsAreNotAutoloaded) {
  auto conn = Connection::open(":memory:");
  auto v = conn->query_value("SELECT current_setting('autoload_known_extensions')");
  ASSERT_TRUE(v.has_value());
  EXPECT_FALSE(v->as_bool());
  v = conn->query_value("SELECT current_setting('autoinstall_known_extensions')");
  EXPECT_FALSE(v->as_bool());
}

TEST_F(DuckConnectionTest, FeaturesTheStoresRelyOnAreAvailable) {
  // JSON functions are built in (no extension is loaded on demand), upserts refresh what they
  // list, and recursive common table expressions run.
  auto conn = Connection::open(":memory:");
  conn->execute("CREATE TABLE facts (id VARCHAR PRIMARY KEY, meta VARCHAR, n BIGINT, created_at TIMESTAMPTZ DEFAULT now())");
  conn->execute("INSERT INTO facts (id, meta, n) VALUES (?, ?, ?)", {"a", R"({"user_id": "u1"})", 1});
  EXPECT_EQ(conn->query_value("SELECT count(*) FROM facts WHERE json_extract_string(meta, '$.user_id') = ?", {"u1"})
                ->as_int(),
            1);
  // The id "a" exists, so the row is updated and counts as one. Only n is in the SET list; the new
  // meta value is not taken over.
  EXPECT_EQ(conn->execute("INSERT INTO facts (id, meta, n) VALUES (?, ?, ?) ON CONFLICT (id) DO UPDATE SET n = excluded.n",
                          {"a", "{}", 5}),
            1);
  EXPECT_EQ(conn->query_value("SELECT n FROM facts WHERE id = 'a'")->as_int(), 5);
  EXPECT_TRUE(conn->query_value("SELECT created_at FROM facts")->as_timestamp().with_time_zone);
  Result r = conn->query(
      "WITH RECURSIVE walk(d) AS (SELECT 1 UNION ALL SELECT d + 1 FROM walk WHERE d < ?) SELECT count(*) FROM walk",
      {4});
  // The walk starts at 1 and adds a row while d is below 4, giving 1, 2, 3 and 4.
  EXPECT_EQ(r[0][0].as_int(), 4);
}

TEST_F(DuckConnectionTest, ScriptRunsSeveralStatements) {
  auto conn = Connection::open(":memory:");
  conn->execute_script("CREATE TABLE a (v INT); CREATE TABLE b (v INT); INSERT INTO a VALUES (1);");
  EXPECT_EQ(conn->query_value("SELECT count(*) FROM a")->as_int(), 1);
  EXPECT_EQ(conn->query_value("SELECT count(*) FROM b")->as_int(), 0);
}

TEST_F(DuckConnectionTest, OneConnectionFromEightThreads) {
  auto conn = Connection::open(file("threads.duckdb"));
  conn->execute("CREATE TABLE t (th BIGINT, i BIGINT)");
  constexpr int kThreads = 8, kEach = 60;
  // Worker threads count failures here instead of throwing, since an exception that leaves a
  // std::thread ends the whole process.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. The references to the other
    // locals stay valid, as every thread is joined before the test ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        try {
          conn->execute("INSERT INTO t VALUES (?, ?)", {t, i});
          auto n = conn->query_value("SELECT count(*) FROM t WHERE th = ?", {t});
          // Each thread counts only rows with its own number, so after insert i the answer is
          // exactly i + 1, whatever the other threads have done.
          if (!n || n->as_int() != i + 1) ++failures;
          // Runs at i = 0, 20 and 40, which mixes transactions with the other threads' statements
          // on the same connection. The update changes no value, so the final count stays 8 * 60 =
          // 480.
          if (i % 20 == 0) conn->transaction([&] { conn->execute("UPDATE t SET i = i WHERE th = ?", {t}); });
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(conn->query_value("SELECT count(*) FROM t")->as_int(), kThreads * kEach);
}

// ---------------------------------------------------------------- a file of another process

TEST(DuckOpen, AFileAnotherProcessHoldsIsRefusedOnceAndClearly) {
  TempDir tmp;
  const std::filesystem::path dir = tmp.path() / "cache" / "kg";
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "outbox.duckdb").string();
  // The holder must be a separate process: file locks taken through fcntl belong to a process and
  // do not conflict within it.
  corvantis::testing::DuckLockHolder other(path);
  // Capturing has to begin before the first open, because throw_in_use logs a path only the first
  // time it meets it.
  corvantis::testing::LogCapture logs;
  // Read-only access is refused as well, and the repeated read-write attempt shows that the same
  // full error is thrown again after it has been logged.
  for (const bool read_only : {false, true, false}) {
    SCOPED_TRACE(read_only ? "read-only" : "read-write");
    try {
      Connection::open(path, {.read_only = read_only});
      ADD_FAILURE() << "opened a file another process holds";
    } catch (const DatabaseInUseError& e) {
      EXPECT_EQ(e.path(), path);
      EXPECT_EQ(e.directory(), dir.string());
      ASSERT_TRUE(e.holder_pid().has_value());
      EXPECT_EQ(*e.holder_pid(), static_cast<long>(other.pid()));
      // Only the file name is compared, since the directory of the helper program depends on the
      // build.
      EXPECT_EQ(std::filesystem::path(e.holder_program()).filename(), "duck_lock_child");
      const std::string what = e.what();
      // rfind with position 0 can match only at the start, so this checks a prefix; DuckDB's own
      // text, which varies, comes after it.
      EXPECT_EQ(what.rfind("The data directory " + dir.string() + " is in use by another process (PID " +
                               std::to_string(other.pid()) + ", " + e.holder_program() + "): it holds the DuckDB file " +
                               path + ", and DuckDB lets only one process use a file. ",
                           0),
                0u)
          << what;
      EXPECT_NE(what.find("Give each process a data directory of its own"), std::string::npos) << what;
      EXPECT_NE(what.find("use the PostgreSQL graph store and Milvus"), std::string::npos) << what;
      EXPECT_NE(what.find("Could not set lock on file"), std::string::npos) << "DuckDB's own text follows";
      EXPECT_EQ(e.kind(), "IO");
    }
  }
  // Callers that handle any DuckDB failure still catch it.
  EXPECT_THROW(Connection::open(path), DuckDBError);
  // Explained once in the log, however often a store of the process meets the file.
  const auto errors = logs.messages("corvantis.db.duck", spdlog::level::err);
  // Four opens have failed by now, three in the loop and one after it, and they left one message.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("The data directory " + dir.string() + " is in use by another process (PID ", 0), 0u);

  // Once the other process has let go, the file opens with what it wrote.
  EXPECT_EQ(other.release(), 0);
  // The earlier refusals must leave nothing behind in the registry that would block this path.
  auto conn = Connection::open(path);
  EXPECT_EQ(conn->query_value("SELECT v FROM held")->as_text(), "by the child");
}

// A commit that fails (a full disk) is never followed by another statement on the same database:
// the next statement of any connection of the file reopens it first, a transaction open on
// another connection of the file fails instead of committing half, and the file keeps only what
// was committed.
TEST_F(DuckConnectionTest, AFailedCommitReopensTheDatabaseBeforeItsNextStatement) {
  testing::LogCapture logs;
  const std::string path = file("full.duckdb");
  auto a = Connection::open(path);
  auto b = Connection::open(path);
  a->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
  a->execute("INSERT INTO t VALUES (1, 'kept')");
  // b's transaction is open across a's failed commit and the reopen: it fails, and its first row
  // is not stored.
  bool reached_second = false;
  EXPECT_THROW(b->transaction([&] {
                 b->execute("INSERT INTO t VALUES (3, 'half')");
                 // Armed after b's insert and just before a's transaction, so that the single
                 // failure falls on a's commit. Moving this line would make a different statement
                 // fail.
                 inject_write_failures(1);
                 EXPECT_THROW(a->transaction([&] { a->execute("INSERT INTO t VALUES (2, 'failed')"); }), DuckDBError);
                 // This is the first statement after the failure, so it triggers the reopen, which
                 // ends b's open transaction.
                 a->execute("INSERT INTO t VALUES (4, 'after')");
                 // EXPECT_THROW would also accept a DuckDBError from an earlier statement of the
                 // body; the flag proves that everything up to here succeeded.
                 reached_second = true;
                 b->execute("INSERT INTO t VALUES (5, 'half')");
               }),
               DuckDBError);
  EXPECT_TRUE(reached_second);
  EXPECT_TRUE(logs.contains("DuckDB database " + path + " reopened after a failed write"));
  auto ids = [&](Connection& c) {
    std::vector<std::int64_t> out;
    for (const auto& row : c.query("SELECT id FROM t ORDER BY id")) out.push_back(row[0].as_int());
    return out;
  };
  // Row 2 was lost with the failed commit, and 3 and 5 with b's transaction. Row 4 was stored
  // after the reopen.
  EXPECT_EQ(ids(*a), (std::vector<std::int64_t>{1, 4}));
  EXPECT_EQ(ids(*b), (std::vector<std::int64_t>{1, 4}));
  // Both go on working, and so does a failed statement outside a transaction.
  inject_write_failures(1);
  // Outside a transaction the insert commits by itself, so the injected failure hits that commit.
  // Row 6 is dropped, and b's next insert runs on the reopened database.
  EXPECT_THROW(b->execute("INSERT INTO t VALUES (6, 'failed')"), DuckDBError);
  b->execute("INSERT INTO t VALUES (7, 'b')");
  EXPECT_EQ(ids(*a), (std::vector<std::int64_t>{1, 4, 7}));
  a->close();
  b->close();
  // Both connections are closed first, so this open reads what is really in the file and not what
  // a shared database still has in memory.
  EXPECT_EQ(ids(*Connection::open(path)), (std::vector<std::int64_t>{1, 4, 7}));
}

}  // namespace
}  // namespace corvantis::db
