/*
 * Runs the connection keeper against real DuckDB files in a temporary directory and uses its log
 * lines as evidence of when a connection was opened, reused or closed. The held connections belong
 * to the whole process, so the fixture closes them after each test and the next one starts with
 * none. Closing at exit is tested twice, by running the hooks in this process and by letting a
 * separate probe program end normally. The last test calls the keeper from several threads at
 * once.
 */
#include "corvantis/utils/linkwell.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "corvantis/common/exit_hooks.hpp"
#include "testing/log_capture.hpp"
#include "testing/support.hpp"

namespace corvantis::utils {
namespace {

using corvantis::testing::LogCapture;
using corvantis::testing::TempDir;

class LinkwellTest : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so the connections are closed while the directory
  // object still exists.
  void TearDown() override { DuckLinkwellFactory::close_all(); }
  std::string file(const std::string& name) const { return (dir.path() / name).string(); }
  // Takes only the messages of the keeper's own logger, so that tests can compare the whole list
  // without lines from other loggers.
  std::vector<std::string> lines() const { return cap.messages("corvantis.utils.linkwell"); }
  TempDir dir;
  LogCapture cap;
};

TEST_F(LinkwellTest, SamePathGivesTheSameConnectionOpenedOnce) {
  auto a = DuckLinkwellFactory::get_connection(file("ctx.duckdb"));
  auto b = DuckLinkwellFactory::get_connection(file("ctx.duckdb"));
  // Compares the pointers, so this means the very same connection object and not just the same
  // database.
  EXPECT_EQ(a, b);
  EXPECT_EQ(lines(), (std::vector<std::string>{"Opening new DuckDB connection to " + file("ctx.duckdb")}));
  EXPECT_EQ(cap.records().at(0).level, spdlog::level::info);
}

TEST_F(LinkwellTest, TwoSpellingsOfOneFileAreTwoEntriesOverOneDatabase) {
  std::filesystem::create_directories(dir.path() / "sub");
  const std::string plain = file("one.duckdb");
  // Joining paths does not normalise them, so the text keeps "sub/.." and differs from the plain
  // one. The directory sub must exist for the system to resolve it.
  const std::string other = (dir.path() / "sub" / ".." / "one.duckdb").string();
  auto a = DuckLinkwellFactory::get_connection(plain);
  auto b = DuckLinkwellFactory::get_connection(other);
  // The keeper looks paths up by their text, so the second spelling gets an entry and a connection
  // of its own.
  EXPECT_NE(a, b);
  EXPECT_EQ(cap.count("Opening new DuckDB connection to " + plain), 1u);
  EXPECT_EQ(cap.count("Opening new DuckDB connection to " + other), 1u);
  // Not two independent databases: a write through one is seen through the other.
  a->execute("CREATE TABLE t (v BIGINT)");
  a->execute("INSERT INTO t VALUES (7)");
  EXPECT_EQ(b->query_value("SELECT sum(v) FROM t")->as_int(), 7);
  // A hard link of the file is a name of it too.
  a->execute("CHECKPOINT");
  // The link adds a second directory entry for the same file, so comparing path texts, even
  // resolved ones, would not reveal that the two are one.
  std::filesystem::create_hard_link(plain, dir.path() / "sub" / "linked.duckdb");
  auto c = DuckLinkwellFactory::get_connection(file("sub/linked.duckdb"));
  c->execute("INSERT INTO t VALUES (5)");
  // 7 from the first connection plus 5 written through the link.
  EXPECT_EQ(a->query_value("SELECT sum(v) FROM t")->as_int(), 12);
}

// Data directories that differ only in letter case hold distinct files, used side by side.
TEST_F(LinkwellTest, PathsDifferingInLetterCaseAreDistinctDatabases) {
  // Needs a file system that distinguishes letter case; elsewhere both names would be one
  // directory.
  std::filesystem::create_directories(dir.path() / "TenantA");
  std::filesystem::create_directories(dir.path() / "tenanta");
  auto upper = DuckLinkwellFactory::get_connection(file("TenantA/context.duckdb"));
  auto lower = DuckLinkwellFactory::get_connection(file("tenanta/context.duckdb"));
  upper->execute("CREATE TABLE t (v TEXT)");
  // Were the two files taken for one database, this second CREATE TABLE would already fail.
  lower->execute("CREATE TABLE t (v TEXT)");
  upper->execute("INSERT INTO t VALUES ('A')");
  lower->execute("INSERT INTO t VALUES ('a')");
  EXPECT_EQ(upper->query_value("SELECT string_agg(v) FROM t")->as_text(), "A");
  EXPECT_EQ(lower->query_value("SELECT string_agg(v) FROM t")->as_text(), "a");
}

TEST_F(LinkwellTest, ReadOnlyRequestForReadWritePathIsRefused) {
  const std::string path = file("rw.duckdb");
  auto rw = DuckLinkwellFactory::get_connection(path);
  // Drops the line of the opening above, so that the check for no lines below covers the refused
  // requests alone.
  cap.clear();
  // The same text is found directly in the path index and refused there.
  EXPECT_THROW(DuckLinkwellFactory::get_connection(path, true), ValueError);
  std::filesystem::create_directories(dir.path() / "x");
  // This text is not in the index, so the refusal comes from comparing the file with each one held
  // read-write.
  EXPECT_THROW(DuckLinkwellFactory::get_connection((dir.path() / "x" / ".." / "rw.duckdb").string(), true), ValueError);
  // Nor under a hard link of the file.
  std::filesystem::create_hard_link(path, dir.path() / "x" / "linked.duckdb");
  EXPECT_THROW(DuckLinkwellFactory::get_connection(file("x/linked.duckdb"), true), ValueError);
  // A refusal happens before the opening is announced, so it leaves no log line.
  EXPECT_TRUE(lines().empty());
  // The read-write holder is untouched.
  EXPECT_EQ(DuckLinkwellFactory::get_connection(path), rw);
  EXPECT_FALSE(rw->read_only());
}

TEST_F(LinkwellTest, ReadOnlyPathStaysReadOnlyForReadWriteRequest) {
  const std::string path = file("ro.duckdb");
  {
    // Opened directly, not through the keeper, because a read-only opening cannot create the file.
    // The block drops this connection before the path is requested read-only.
    auto init = db::Connection::open(path);
    init->execute("CREATE TABLE t (v INT)");
  }
  auto ro = DuckLinkwellFactory::get_connection(path, true);
  // Asking for write access does not reopen or upgrade the connection; the caller gets the held
  // one and has to check read_only() itself.
  auto again = DuckLinkwellFactory::get_connection(path, false);
  EXPECT_EQ(ro, again);
  EXPECT_TRUE(again->read_only());
  EXPECT_THROW(again->execute("INSERT INTO t VALUES (1)"), db::DuckDBError);
  EXPECT_EQ(cap.count("Opening new DuckDB connection to " + path), 1u);
}

TEST_F(LinkwellTest, FailedOpeningLogsRethrowsAndRetries) {
  const std::string path = file("missing-dir/x.duckdb");
  std::string first_error;
  try {
    DuckLinkwellFactory::get_connection(path);
    FAIL() << "opening in a missing directory succeeded";
  } catch (const db::DuckDBError& e) {
    // Kept because the error line in the log must carry exactly the text of the exception the
    // caller gets.
    first_error = e.what();
  }
  ASSERT_FALSE(first_error.empty());
  EXPECT_EQ(lines(), (std::vector<std::string>{"Opening new DuckDB connection to " + path,
                                               "Failed to connect to DuckDB at " + path + ": " + first_error}));
  EXPECT_EQ(cap.records().at(1).level, spdlog::level::err);
  // Nothing is held: the next call tries again and, once the directory exists, succeeds.
  std::filesystem::create_directories(dir.path() / "missing-dir");
  auto conn = DuckLinkwellFactory::get_connection(path);
  EXPECT_TRUE(conn->is_open());
  // The capture was not cleared, so the failed attempt and the successful one both count.
  EXPECT_EQ(cap.count("Opening new DuckDB connection to " + path), 2u);
}

TEST_F(LinkwellTest, CloseAllWithNothingHeldIsQuiet) {
  DuckLinkwellFactory::close_all();
  DuckLinkwellFactory::close_all();
  // Closing logs one line per held connection, so without any there is nothing to log, also on a
  // repeated call.
  EXPECT_TRUE(lines().empty());
}

TEST_F(LinkwellTest, CloseAllClosesInOrderOfFirstOpening) {
  auto a = DuckLinkwellFactory::get_connection(file("a.duckdb"));
  auto b = DuckLinkwellFactory::get_connection(file("b.duckdb"));
  auto c = DuckLinkwellFactory::get_connection(file("c.duckdb"));
  DuckLinkwellFactory::get_connection(file("a.duckdb"));  // a reuse does not change the order
  cap.clear();
  DuckLinkwellFactory::close_all();
  EXPECT_EQ(lines(), (std::vector<std::string>{"Closed DuckDB connection to " + file("a.duckdb"),
                                               "Closed DuckDB connection to " + file("b.duckdb"),
                                               "Closed DuckDB connection to " + file("c.duckdb")}));
  // Handed-out connections are closed; their use fails in the database layer.
  EXPECT_FALSE(b->is_open());
  // The caller's pointer stays valid after the closing; only the connection behind it is shut, so
  // its use gives an error.
  EXPECT_THROW(b->execute("SELECT 1"), db::DuckDBError);
  // A later request opens a new connection.
  cap.clear();
  auto a2 = DuckLinkwellFactory::get_connection(file("a.duckdb"));
  // The test still owns the old object, so the new one cannot have been placed at the same address
  // and the comparison is reliable.
  EXPECT_NE(a2, a);
  EXPECT_TRUE(a2->is_open());
  EXPECT_EQ(cap.count("Opening new DuckDB connection to " + file("a.duckdb")), 1u);
  DuckLinkwellFactory::close_all();
  DuckLinkwellFactory::close_all();  // the second pass has nothing to do
  // The lines of the first round were cleared, so this one closing is that of the reopened
  // connection.
  EXPECT_EQ(cap.count("Closed DuckDB connection to " + file("a.duckdb")), 1u);
}

TEST_F(LinkwellTest, DataWrittenBeforeCloseAllIsOnDisk) {
  auto conn = DuckLinkwellFactory::get_connection(file("p.duckdb"));
  conn->execute("CREATE TABLE t (v VARCHAR)");
  conn->execute("INSERT INTO t VALUES ('kept')");
  DuckLinkwellFactory::close_all();
  // The keeper has forgotten the path, so this is a new connection and the row has to come from
  // the file.
  auto fresh = DuckLinkwellFactory::get_connection(file("p.duckdb"));
  EXPECT_EQ(fresh->query_value("SELECT v FROM t")->as_text(), "kept");
}

TEST_F(LinkwellTest, ExitHookClosesHeldConnections) {
  auto conn = DuckLinkwellFactory::get_connection(file("exit.duckdb"));
  // The hook that calls close_all was registered when the library was loaded; the test does not
  // call close_all itself before the checks.
  core::run_exit_hooks();  // what normal process exit runs
  EXPECT_FALSE(conn->is_open());
  EXPECT_EQ(cap.count("Closed DuckDB connection to " + file("exit.duckdb")), 1u);
}

TEST_F(LinkwellTest, NormalProcessExitClosesHeldConnections) {
  const std::string path = file("exit-probe.duckdb");
  // Exit handling needs a process that really ends, so a separate program does the opening. The
  // log level is set to info because the opening and closing lines, looked for in its error
  // output, are logged at that level.
  auto r = corvantis::testing::run_process({corvantis::testing::program_path("linkwell_probe").string(), path},
                                           {"CV_LOG_LEVEL=info"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "done\n");
  EXPECT_NE(r.err.find("Opening new DuckDB connection to " + path), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Closed DuckDB connection to " + path), std::string::npos) << r.err;
  // The file was closed cleanly: it opens again here with the row in it.
  auto conn = DuckLinkwellFactory::get_connection(path);
  EXPECT_EQ(conn->query_value("SELECT v FROM t")->as_text(), "written before exit");
}

TEST_F(LinkwellTest, EightThreadsAskingForOneNewPathCauseOneOpening) {
  constexpr int kThreads = 8;
  const std::string shared = file("shared.duckdb");
  // Sized before the threads start: each thread writes only its own slot, so the vectors need no
  // lock.
  std::vector<DuckConnection> got(kThreads);
  std::vector<DuckConnection> own(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      got[t] = DuckLinkwellFactory::get_connection(shared);
      // Eight threads share four names, two to each: threads 1 and 5 both ask for own-1. This
      // mixes openings of different files with requests for the same one.
      own[t] = DuckLinkwellFactory::get_connection(file("own-" + std::to_string(t % 4) + ".duckdb"));
      // Use the shared connection concurrently too.
      got[t]->execute("CREATE TABLE IF NOT EXISTS t (v INT)");
      got[t]->execute("INSERT INTO t VALUES (?)", {t});
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(got[t], got[0]);
  EXPECT_EQ(cap.count("Opening new DuckDB connection to " + shared), 1u);
  std::set<db::Connection*> distinct;
  for (auto& c : own) distinct.insert(c.get());
  // Four names give four connections, whichever thread of each pair came first.
  EXPECT_EQ(distinct.size(), 4u);
  // Each thread inserted one row through the shared connection, so a lost insert would show here.
  EXPECT_EQ(got[0]->query_value("SELECT count(*) FROM t")->as_int(), kThreads);
  std::vector<std::thread> closers;
  for (int t = 0; t < kThreads; ++t)
    closers.emplace_back([&, t] {
      // Odd threads close everything while even ones ask for the path again. The order is open, so
      // no result is compared; an exception that left a thread would end the whole program.
      if (t % 2)
        DuckLinkwellFactory::close_all();
      else
        DuckLinkwellFactory::get_connection(shared);
    });
  // A connection may still be held after this, depending on which call came last; TearDown closes
  // it.
  for (auto& th : closers) th.join();
}

}  // namespace
}  // namespace corvantis::utils
