// Knowledge-graph probe: the DuckDB fact graph on a real file, the PostgreSQL-backed store on a
// real PostgreSQL server started by the test, and small graph doubles for the failure table.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "corvantis/health/probes.hpp"
#include "corvantis/kgraph/aurora.hpp"
#include "testing/memory_store_double.hpp"
#include "corvantis/kgraph/providers/duckdb_sqlite/triplefold.hpp"
#include "testing/postgres_server.hpp"
#include "testing/support.hpp"

namespace corvantis::health {
namespace {

using kgraph::AuroraGraphStore;
using kgraph::providers::duckdb_sqlite::DuckSqliteGraph;

std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  return keys;
}

// A graph whose introspection answers are scripted (no storage of its own).
class GraphDouble : public kgraph::KGraphBase {
 public:
  bool conn = true;
  std::function<std::optional<Json>(const std::string&)> fetch = [](const std::string&) {
    return std::optional<Json>(Json::array({0}));
  };
  std::optional<std::string> path = std::nullopt;
  std::optional<std::string> dsn_value = std::nullopt;
  std::string table = "kg_triples";
  std::vector<std::string> statements;

  std::string upsert_fact(const std::string&, const std::string&, const std::string&, const Json&) override { return ""; }
  std::vector<Json> search(const std::string&, const kgraph::KGraphSearchOptions&) override { return {}; }
  std::vector<Json> get_neighbours(const std::string&, const kgraph::NeighbourOptions&) override { return {}; }
  void purge_expired(const kgraph::PurgeOptions&) override {}
  std::int64_t delete_context(const kgraph::DeleteContextOptions&) override { return 0; }
  std::vector<Json> fetch_by_metadata(const kgraph::FetchByMetadataOptions&) override { return {}; }
  bool has_conn() const override { return conn; }
  std::optional<Json> conn_fetchone(const std::string& sql) override {
    statements.push_back(sql);
    return fetch(sql);
  }
  std::optional<std::string> db_path() const override { return path; }
  std::optional<std::string> dsn() const override { return dsn_value; }
  std::string table_name() const override { return table; }
};

TEST(KGraphProbe, NamesAndNoneGraph) {
  EXPECT_EQ(KGraphHealthProbe(nullptr).health_component_name(), "kgraph.duckdb_sqlite");
  EXPECT_EQ(KGraphHealthProbe(nullptr, "aurora").health_component_name(), "kgraph.aurora");
  ComponentHealth h = KGraphHealthProbe(nullptr, "aurora").check_health();
  EXPECT_EQ(h.status, ComponentStatus::UNHEALTHY);
  EXPECT_EQ(h.error, "KGraph instance is None");
  EXPECT_EQ(h.metadata, (Json{{"backend", "aurora"}}));
}

TEST(KGraphProbe, DuckDbDoubleTable) {
  struct Case {
    const char* label;
    std::function<void(GraphDouble&)> setup;
    ComponentStatus status;
    std::optional<std::string> error;
    Json metadata;
  };
  std::vector<Case> cases = {
      {"no rows counts 0", [](GraphDouble& g) { g.fetch = [](const std::string&) { return std::nullopt; }; },
       ComponentStatus::HEALTHY, std::nullopt,
       Json{{"backend", "duckdb_sqlite"}, {"kgraph_class", "GraphDouble"}, {"fact_count", 0}}},
      {"empty db_path left out", [](GraphDouble& g) { g.path = ""; }, ComponentStatus::HEALTHY, std::nullopt,
       Json{{"backend", "duckdb_sqlite"}, {"kgraph_class", "GraphDouble"}, {"fact_count", 0}}},
      {"db_path reported", [](GraphDouble& g) {
         g.path = "/data/kgraph/kgraph.duckdb";
         g.fetch = [](const std::string&) { return std::optional<Json>(Json::array({12})); };
       },
       ComponentStatus::HEALTHY, std::nullopt,
       Json{{"backend", "duckdb_sqlite"}, {"kgraph_class", "GraphDouble"}, {"db_path", "/data/kgraph/kgraph.duckdb"}, {"fact_count", 12}}},
      {"no connection", [](GraphDouble& g) { g.conn = false; }, ComponentStatus::UNHEALTHY,
       "KGraph has no database connection", Json{{"backend", "duckdb_sqlite"}, {"kgraph_class", "GraphDouble"}}},
      {"count fails", [](GraphDouble& g) {
         g.fetch = [](const std::string&) -> std::optional<Json> { throw utils::Error("Catalog Error: Table with name facts does not exist!"); };
       },
       ComponentStatus::UNHEALTHY, "Catalog Error: Table with name facts does not exist!",
       Json{{"backend", "duckdb_sqlite"}, {"kgraph_class", "GraphDouble"}}},
      {"dsn present but empty", [](GraphDouble& g) { g.dsn_value = ""; }, ComponentStatus::UNHEALTHY,
       "AuroraGraphStore has no DSN configured", Json{{"backend", "duckdb_sqlite"}, {"kgraph_class", "GraphDouble"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto g = std::make_shared<GraphDouble>();
    c.setup(*g);
    ComponentHealth h = KGraphHealthProbe(g).check_health({.timeout = 0.001});
    EXPECT_EQ(h.status, c.status);
    EXPECT_EQ(h.error, c.error);
    EXPECT_EQ(h.metadata, c.metadata);
    if (!g->dsn_value && g->conn) {
      EXPECT_EQ(g->statements, (std::vector<std::string>{"SELECT COUNT(*) FROM facts"}));
    }
  }
}

class DuckGraphProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_shared<kgraph::testing_double::MemoryBackingStore>();
    kgraph::testing_double::install_default_store("kg_probe_memory", store_);
    graph_ = DuckSqliteGraph::create((dir_.path() / "kgraph").string());
  }
  corvantis::testing::TempDir dir_;
  std::shared_ptr<kgraph::testing_double::MemoryBackingStore> store_;
  std::shared_ptr<DuckSqliteGraph> graph_;
};

TEST_F(DuckGraphProbe, CountsTheFactsOfTheRealGraph) {
  KGraphHealthProbe probe(graph_);
  ComponentHealth empty = probe.check_health();
  EXPECT_EQ(empty.status, ComponentStatus::HEALTHY);
  EXPECT_FALSE(empty.error.has_value());
  EXPECT_EQ(empty.metadata["fact_count"], 0);

  graph_->upsert_fact("alice", "works_at", "acme", {{"user_id", "u1"}, {"org_id", "o1"}});
  graph_->upsert_fact("acme", "located_in", "paris", {{"user_id", "u1"}, {"org_id", "o1"}});
  ComponentHealth h = probe.check_health({.timeout = 0.001});
  EXPECT_EQ(h.status, ComponentStatus::HEALTHY);
  EXPECT_EQ(keys_of(h.metadata), (std::vector<std::string>{"backend", "kgraph_class", "db_path", "fact_count"}));
  EXPECT_EQ(h.metadata["kgraph_class"], "DuckSqliteGraph");
  EXPECT_EQ(h.metadata["db_path"], *graph_->db_path());
  EXPECT_EQ(h.metadata["fact_count"], 2);
}

// The probe's statement runs under the graph connection's own lock: checks racing with writes
// on the same connection all succeed and see a consistent count.
TEST_F(DuckGraphProbe, ChecksRacingWithWritesOnTheSameConnection) {
  KGraphHealthProbe probe(graph_);
  const std::int64_t base = probe.check_health().metadata["fact_count"].get<std::int64_t>();
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 60; ++i) {
      graph_->upsert_fact("s" + std::to_string(i), "p", "o", {{"user_id", "u1"}, {"org_id", "o1"}});
    }
    done = true;
  });
  std::vector<std::thread> checkers;
  std::atomic<int> bad{0};
  std::atomic<int> checks{0};
  for (int t = 0; t < 3; ++t) {
    checkers.emplace_back([&] {
      std::int64_t last = base;
      while (!done) {
        ComponentHealth h = probe.check_health();
        ++checks;
        if (h.status != ComponentStatus::HEALTHY) {
          ++bad;
          continue;
        }
        std::int64_t n = h.metadata["fact_count"].get<std::int64_t>();
        if (n < last || n > base + 60) ++bad;
        last = n;
      }
    });
  }
  writer.join();
  for (auto& t : checkers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(checks.load(), 0);
  EXPECT_EQ(probe.check_health().metadata["fact_count"], base + 60);
}

// ------------------------------------------------------------------ PostgreSQL

class AuroraProbe : public ::testing::Test {
 protected:
  corvantis::testing::PostgresServer pg_;
};

TEST_F(AuroraProbe, HealthyStoreCountsItsTable) {
  auto store = std::make_shared<AuroraGraphStore>(pg_.dsn());
  store->ensure_schema();
  store->upsert_fact("alice", "works_at", "acme", {{"user_id", "u1"}, {"org_id", "o1"}});
  store->upsert_fact("bob", "works_at", "acme", {{"user_id", "u2"}, {"org_id", "o1"}});
  store->upsert_fact("carol", "knows", "bob", {{"user_id", "u2"}, {"org_id", "o1"}});
  // The backend name is reported as given, whatever kind of graph is found.
  KGraphHealthProbe probe(store);
  ComponentHealth h = probe.check_health({.timeout = 0.001});
  EXPECT_EQ(h.status, ComponentStatus::HEALTHY) << h.error.value_or("");
  EXPECT_FALSE(h.error.has_value());
  EXPECT_EQ(h.name, "kgraph.duckdb_sqlite");
  EXPECT_EQ(h.metadata, (Json{{"backend", "duckdb_sqlite"}, {"kgraph_class", "AuroraGraphStore"}, {"table", "kg_triples"}, {"fact_count", 3}}));

  // The URI form of the connection string works the same.
  auto by_uri = std::make_shared<AuroraGraphStore>(pg_.uri());
  EXPECT_EQ(KGraphHealthProbe(by_uri, "aurora").check_health().metadata["fact_count"], 3);
}

TEST_F(AuroraProbe, OtherTableAndSchemaQualifiedName) {
  pg_.execute("CREATE SCHEMA graph");
  auto store = std::make_shared<AuroraGraphStore>(pg_.dsn(), "graph.Facts2");
  store->ensure_schema();
  store->upsert_fact("a", "b", "c", {});
  ComponentHealth h = KGraphHealthProbe(store, "aurora").check_health();
  EXPECT_EQ(h.status, ComponentStatus::HEALTHY) << h.error.value_or("");
  EXPECT_EQ(h.metadata["table"], "graph.Facts2");
  EXPECT_EQ(h.metadata["fact_count"], 1);
}

TEST_F(AuroraProbe, MissingTable) {
  auto store = std::make_shared<AuroraGraphStore>(pg_.dsn());
  ComponentHealth h = KGraphHealthProbe(store, "aurora").check_health();
  EXPECT_EQ(h.status, ComponentStatus::UNHEALTHY);
  ASSERT_TRUE(h.error.has_value());
  EXPECT_NE(h.error->find("relation \"kg_triples\" does not exist"), std::string::npos) << *h.error;
  EXPECT_EQ(h.metadata, (Json{{"backend", "aurora"}, {"kgraph_class", "AuroraGraphStore"}}));
}

// A table setting can never change the statement: a name that is not a plain identifier is
// refused and nothing runs.
TEST_F(AuroraProbe, TableSettingCannotChangeTheStatement) {
  AuroraGraphStore real(pg_.dsn());
  real.ensure_schema();
  real.upsert_fact("a", "b", "c", {});
  auto g = std::make_shared<GraphDouble>();
  g->dsn_value = pg_.dsn();
  for (std::string table : {"kg_triples; DROP TABLE kg_triples", "kg_triples\" ; DROP TABLE kg_triples; --",
                            "kg_triples WHERE 1=0 UNION SELECT 7", "", "a.b.c"}) {
    SCOPED_TRACE(table);
    g->table = table;
    ComponentHealth h = KGraphHealthProbe(g).check_health();
    EXPECT_EQ(h.status, ComponentStatus::UNHEALTHY);
    ASSERT_TRUE(h.error.has_value());
    EXPECT_NE(h.error->find("Table name is not a plain identifier"), std::string::npos) << *h.error;
  }
  EXPECT_EQ(real.count(), 1);
  EXPECT_THROW(AuroraGraphStore(pg_.dsn(), "kg; DROP TABLE x"), utils::ValueError);
}

TEST_F(AuroraProbe, WrongPasswordNeverShowsThePassword) {
  AuroraGraphStore(pg_.dsn()).ensure_schema();
  const std::string wrong = "Wr0ng/p@ss?word#1";
  std::string kv = pg_.dsn();
  kv.replace(kv.find("password=") + 9, pg_.password().size(), "'" + wrong + "'");
  std::string escaped;  // percent-encoded for the URI form
  for (char c : wrong) {
    if (std::isalnum(static_cast<unsigned char>(c))) escaped.push_back(c);
    else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
      escaped += buf;
    }
  }
  const std::string uri = "postgresql://" + pg_.user() + ":" + escaped + "@127.0.0.1:" + std::to_string(pg_.port()) + "/postgres";
  for (const std::string& dsn : {kv, uri}) {
    SCOPED_TRACE(dsn.substr(0, 10));
    ComponentHealth h = KGraphHealthProbe(std::make_shared<AuroraGraphStore>(dsn), "aurora").check_health();
    EXPECT_EQ(h.status, ComponentStatus::UNHEALTHY);
    ASSERT_TRUE(h.error.has_value());
    // ("pass***": "word" is a piece of the password, never shown even inside a word.)
    EXPECT_NE(h.error->find("authentication failed"), std::string::npos) << *h.error;
    const std::string report = h.to_dict().dump();
    EXPECT_EQ(report.find(wrong), std::string::npos) << report;
    EXPECT_EQ(report.find(escaped), std::string::npos) << report;
    EXPECT_EQ(report.find(pg_.password()), std::string::npos) << report;
    EXPECT_EQ(h.metadata, (Json{{"backend", "aurora"}, {"kgraph_class", "AuroraGraphStore"}}));
  }
}

// A connection string whose own error message would quote it: the password is masked. An
// unknown option after the password may be a piece of it (libpq stops reading there).
TEST_F(AuroraProbe, MalformedConnectionStringErrorIsRedacted) {
  auto g = std::make_shared<GraphDouble>();
  g->dsn_value = "host=127.0.0.1 bogus_option=1 password=TopSecret9";
  ComponentHealth h = KGraphHealthProbe(g).check_health();
  EXPECT_EQ(h.status, ComponentStatus::UNHEALTHY);
  ASSERT_TRUE(h.error.has_value());
  EXPECT_NE(h.error->find("invalid connection option \"bogus_option\""), std::string::npos) << *h.error;
  EXPECT_EQ(h.to_dict().dump().find("TopSecret9"), std::string::npos);
  g->dsn_value = "host=127.0.0.1 password=TopSecret9 bogus_option=1";
  h = KGraphHealthProbe(g).check_health();
  ASSERT_TRUE(h.error.has_value());
  // libpq stopped after the password: "TopSecret9 bogus_option=1" may be the password as meant,
  // so the token libpq quotes is masked; libpq's own words stay.
  EXPECT_EQ(*h.error, "invalid connection option \"***\"");
}

TEST_F(AuroraProbe, StoppedServerIsUnhealthy) {
  auto store = std::make_shared<AuroraGraphStore>(pg_.dsn());
  store->ensure_schema();
  pg_.stop();
  const auto t0 = std::chrono::steady_clock::now();
  ComponentHealth h = KGraphHealthProbe(store, "aurora").check_health();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(h.status, ComponentStatus::UNHEALTHY);
  ASSERT_TRUE(h.error.has_value());
  EXPECT_NE(h.error->find("127.0.0.1"), std::string::npos) << *h.error;
  EXPECT_LT(seconds, 6.0);
  EXPECT_EQ(h.to_dict().dump().find(pg_.password()), std::string::npos);
}

// A server that accepts the TCP connection and never answers: the connect time-out of 5 s ends
// the check (the probe's own timeout argument does not shorten it).
TEST(AuroraProbeUnreachable, SilentServerEndsWithinTheConnectTimeout) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);

  auto store = std::make_shared<AuroraGraphStore>("host=127.0.0.1 port=" + std::to_string(port) +
                                                  " user=kg password=Silent123 dbname=kg");
  const auto t0 = std::chrono::steady_clock::now();
  ComponentHealth h = KGraphHealthProbe(store, "aurora").check_health({.timeout = 0.1});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(h.status, ComponentStatus::UNHEALTHY);
  ASSERT_TRUE(h.error.has_value());
  EXPECT_NE(h.error->find("timeout"), std::string::npos) << *h.error;
  EXPECT_GE(seconds, 4.0);
  EXPECT_LT(seconds, 12.0);
  EXPECT_GE(h.latency_ms, 4000.0);
  EXPECT_EQ(h.to_dict().dump().find("Silent123"), std::string::npos);

  // The probe's connect time-out is fixed: a longer one in the connection string does not apply.
  auto patient = std::make_shared<AuroraGraphStore>("host=127.0.0.1 port=" + std::to_string(port) +
                                                    " user=kg password=Silent123 dbname=kg connect_timeout=60");
  const auto t1 = std::chrono::steady_clock::now();
  ComponentHealth bounded = KGraphHealthProbe(patient, "aurora").check_health();
  const double bounded_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
  ::close(listener);
  EXPECT_EQ(bounded.status, ComponentStatus::UNHEALTHY);
  EXPECT_LT(bounded_seconds, 12.0);
}

// Without the PostgreSQL client the check reports the loader's message, before it looks at the
// connection string; DuckDB graphs are not affected.
TEST(AuroraProbeClient, MissingClientLibrary) {
  KGraphHealthProbe::set_postgres_client_library("libpq-not-installed.so.99");
  auto g = std::make_shared<GraphDouble>();
  g->dsn_value = "";
  ComponentHealth h = KGraphHealthProbe(g).check_health();
  EXPECT_EQ(h.status, ComponentStatus::UNHEALTHY);
  ASSERT_TRUE(h.error.has_value());
  EXPECT_NE(h.error->find("libpq-not-installed.so.99"), std::string::npos) << *h.error;
  EXPECT_EQ(keys_of(h.metadata), (std::vector<std::string>{"backend", "kgraph_class"}));

  auto duck = std::make_shared<GraphDouble>();
  EXPECT_EQ(KGraphHealthProbe(duck).check_health().status, ComponentStatus::HEALTHY);
}

}  // namespace
}  // namespace corvantis::health
