#include "testing/postgres_server.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>

namespace corvantis::testing {
namespace {

TEST(PostgresServer, StartsQueriesAndStops) {
  PostgresServer pg;
  pg.execute("CREATE TABLE t (x int); INSERT INTO t VALUES (1), (2);");
  PGconn* c = PQconnectdb(pg.dsn().c_str());
  ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
  PGresult* r = PQexec(c, "SELECT COUNT(*) FROM t");
  ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK);
  EXPECT_STREQ(PQgetvalue(r, 0, 0), "2");
  PQclear(r);
  PQfinish(c);

  // password authentication is enforced on TCP
  std::string wrong = "host=127.0.0.1 port=" + std::to_string(pg.port()) + " user=" + pg.user() +
                      " password=not-it dbname=postgres connect_timeout=5";
  PGconn* bad = PQconnectdb(wrong.c_str());
  EXPECT_NE(PQstatus(bad), CONNECTION_OK);
  PQfinish(bad);

  pg.stop();
  PGconn* gone = PQconnectdb(pg.dsn().c_str());
  EXPECT_NE(PQstatus(gone), CONNECTION_OK);
  PQfinish(gone);
}

}  // namespace
}  // namespace corvantis::testing
