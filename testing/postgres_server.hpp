#pragma once
// A real PostgreSQL server for tests: a fresh cluster in a temporary directory, listening on
// 127.0.0.1 and a free port, with password authentication for TCP connections. Started by the
// test that needs it and stopped (and removed) when the object goes.
//
//   testing::PostgresServer pg;            // initdb + postgres; throws when it cannot start
//   std::string dsn = pg.dsn();             // "host=127.0.0.1 port=N user=postgres password=... dbname=postgres connect_timeout=5"
//   pg.execute("CREATE TABLE kg_triples (...)");
//
// The PostgreSQL 15 binaries come from Debian's postgresql package (scripts/deps.sh). When the
// tests run as root, the server runs as the `postgres` system user (PostgreSQL refuses root).
#include <string>
#include <sys/types.h>

namespace corvantis::testing {

class PostgresServer {
 public:
  PostgresServer();
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  int port() const { return port_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  // A libpq connection string for the superuser on the given database.
  std::string dsn(const std::string& dbname = "postgres") const;
  // The same as a URI: postgresql://user:password@127.0.0.1:port/dbname
  std::string uri(const std::string& dbname = "postgres") const;
  // Runs SQL through libpq; throws std::runtime_error with the server's message on failure.
  void execute(const std::string& sql, const std::string& dbname = "postgres") const;
  // Stops the server now (fast shutdown); idempotent.
  void stop();

  // The directory holding the PostgreSQL programs (initdb, postgres).
  static std::string bin_dir();

 private:
  std::string dir_;
  std::string user_ = "postgres";
  std::string password_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace corvantis::testing
