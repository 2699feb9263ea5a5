// The PostgreSQL-backed graph store against a real PostgreSQL server started by the test.
#include "corvantis/kgraph/aurora.hpp"
#include "corvantis/common/json_parse.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <functional>
#include <memory>
#include <string>
#include <stdexcept>
#include <vector>

#include "corvantis/kgraph/aurora_text.hpp"
#include "testing/postgres_server.hpp"

namespace corvantis::kgraph {
namespace {

class AuroraStore : public ::testing::Test {
 protected:
  void SetUp() override { store_.ensure_schema(); }

  // The rows of one query, every cell as text ("<null>" for NULL), read straight from the server.
  std::vector<std::vector<std::string>> rows(const std::string& sql, const std::vector<std::string>& params = {}) {
    std::unique_ptr<PGconn, void (*)(PGconn*)> conn(PQconnectdb(pg_.dsn().c_str()), PQfinish);
    if (PQstatus(conn.get()) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn.get()));
    std::vector<const char*> values;
    for (const std::string& p : params) values.push_back(p.c_str());
    std::unique_ptr<PGresult, void (*)(PGresult*)> res(
        PQexecParams(conn.get(), sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                     nullptr, 0),
        PQclear);
    if (PQresultStatus(res.get()) != PGRES_TUPLES_OK) throw std::runtime_error(PQresultErrorMessage(res.get()));
    std::vector<std::vector<std::string>> out;
    for (int r = 0; r < PQntuples(res.get()); ++r) {
      auto& row = out.emplace_back();
      for (int c = 0; c < PQnfields(res.get()); ++c) {
        row.push_back(PQgetisnull(res.get(), r, c) ? "<null>" : PQgetvalue(res.get(), r, c));
      }
    }
    return out;
  }
  corvantis::testing::PostgresServer pg_;
  AuroraGraphStore store_{pg_.dsn()};
};

Json meta(const std::string& user, const std::string& org, Json extra = Json::object()) {
  Json m = {{"user_id", user}, {"org_id", org}};
  m.update(extra);
  return m;
}

TEST_F(AuroraStore, UpsertIsIdempotentPerFactAndScope) {
  std::string id = store_.upsert_fact("alice", "works_at", "acme", meta("u1", "o1"));
  EXPECT_EQ(id, AuroraGraphStore::fact_id("alice", "works_at", "acme", "u1", "o1"));
  EXPECT_EQ(store_.upsert_fact("alice", "works_at", "acme", meta("u1", "o1", {{"v", 2}})), id);
  store_.upsert_fact("alice", "works_at", "acme", meta("u2", "o1"));
  EXPECT_EQ(store_.count(), 2);
  auto rows = store_.fetch_by_metadata({.org_id = "o1", .filters = {{"user_id", "u1"}}});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["metadata"]["v"], 2);  // the later upsert's metadata
  EXPECT_THROW(store_.upsert_fact("a", "b", "c", Json::array()), utils::TypeError);
  EXPECT_THROW(store_.upsert_fact("a", "b", "c", {{"user_id", 5}}), utils::TypeError);
}

// A batch goes over one connection in one transaction: all its facts or none; check_fact refuses
// what upsert_fact refuses, writing nothing.
TEST_F(AuroraStore, BatchUpsertIsAllOrNothingAndCheckFactRefusesWhatUpsertRefuses) {
  const auto ids = store_.upsert_facts({{"a", "p", "b", meta("u1", "o1", {{"v", 1}})},
                                        {"b", "p", "c", meta("u1", "o1")},
                                        {"a", "p", "b", meta("u1", "o1", {{"v", 2}})}});
  EXPECT_EQ(ids, (std::vector<std::string>{AuroraGraphStore::fact_id("a", "p", "b", "u1", "o1"),
                                           AuroraGraphStore::fact_id("b", "p", "c", "u1", "o1"),
                                           AuroraGraphStore::fact_id("a", "p", "b", "u1", "o1")}));
  EXPECT_EQ(store_.count(), 2);
  EXPECT_EQ(rows("SELECT metadata->>'v' FROM kg_triples WHERE subject = 'a'"), (std::vector<std::vector<std::string>>{{"2"}}));
  store_.upsert_fact("s", "p", "o", meta("u1", "acme"));
  EXPECT_THROW(store_.upsert_facts({{"x", "p", "y", meta("u1", "o1")}, {"s", "p", "o", meta("u1a", "cme")}}),
               FactIdCollision);
  EXPECT_EQ(store_.count(), 3);
  EXPECT_TRUE(rows("SELECT id FROM kg_triples WHERE subject = 'x'").empty());

  Json deep = Json::object();
  for (std::size_t i = 0; i < core::kMaxStoredValueDepth; ++i) deep = Json{{"a", deep}};
  EXPECT_THROW(store_.check_fact("s", "p", "o", meta("u1a", "cme")), FactIdCollision);
  EXPECT_THROW(store_.check_fact("s", "p", "o", {{"user_id", 5}}), utils::TypeError);
  EXPECT_THROW(store_.check_fact("s", "p", "o", Json::array()), utils::TypeError);
  EXPECT_THROW(store_.check_fact("s", "p", "o", meta("u1", "o1", {{"deep", deep}})), utils::ValueError);
  EXPECT_THROW(store_.upsert_fact("s", "p", "o", meta("u1", "o1", {{"deep", deep}})), utils::ValueError);
  EXPECT_NO_THROW(store_.check_fact("s", "p", "o", meta("u1", "acme")));
  EXPECT_NO_THROW(store_.check_fact("new", "p", "o", Json()));
  EXPECT_EQ(store_.count(), 3);
  // A server that cannot be reached is not a refusal.
  AuroraGraphStore gone("host=127.0.0.1 port=1 dbname=x connect_timeout=2");
  try {
    gone.check_fact("s", "p", "o", meta("u1", "o1"));
    ADD_FAILURE() << "expected a connection error";
  } catch (const utils::TypeError&) {
    ADD_FAILURE() << "a connection failure taken for a refusal";
  } catch (const utils::ValueError&) {
    ADD_FAILURE() << "a connection failure taken for a refusal";
  } catch (const utils::Error&) {
  }
}

TEST_F(AuroraStore, AnIdHeldByAnotherScopeIsNeverTakenOver) {
  // The id joins triple, user and organisation without separators: ("u1", "acme") and
  // ("u1a", "cme") give the same id for the same triple, and so do ("u", "1acme").
  ASSERT_EQ(AuroraGraphStore::fact_id("s", "p", "o", "u1", "acme"), AuroraGraphStore::fact_id("s", "p", "o", "u1a", "cme"));
  const std::string id = store_.upsert_fact("s", "p", "o", meta("u1", "acme", {{"v", 1}}));
  // An old creation time, so that any rewrite of the row shows.
  pg_.execute("UPDATE kg_triples SET created_at = '2001-02-03 04:05:06+00'");
  const std::string row_sql = "SELECT user_id, org_id, subject, predicate, object, metadata::text, created_at::text"
                              " FROM kg_triples WHERE id = $1";
  const auto before = rows(row_sql, {id});
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(before[0][0], "u1");
  ASSERT_EQ(before[0][1], "acme");

  for (const Json& other : {meta("u1a", "cme", {{"v", 2}}), meta("u", "1acme", {{"v", 3}})}) {
    SCOPED_TRACE(other.dump());
    try {
      store_.upsert_fact("s", "p", "o", other);
      ADD_FAILURE() << "expected FactIdCollision";
    } catch (const FactIdCollision& e) {
      const std::string msg = e.what();
      EXPECT_NE(msg.find("fact id " + id + " already exists under another user or organisation"), std::string::npos)
          << msg;
      EXPECT_NE(msg.find("'" + other["user_id"].get<std::string>() + "'"), std::string::npos) << msg;
      EXPECT_NE(msg.find("'" + other["org_id"].get<std::string>() + "'"), std::string::npos) << msg;
      EXPECT_EQ(msg.find("'acme'"), std::string::npos) << "the other tenant is not named: " << msg;
    }
    EXPECT_EQ(rows(row_sql, {id}), before);
    EXPECT_EQ(store_.count(), 1);
    EXPECT_TRUE(store_.fetch_by_metadata({.org_id = other["org_id"].get<std::string>()}).empty());
  }
  // A collision is a ValueError for callers that catch those.
  EXPECT_THROW(store_.upsert_fact("s", "p", "o", meta("u1a", "cme")), utils::ValueError);
  // The owner's re-upsert still replaces the fact.
  EXPECT_EQ(store_.upsert_fact("s", "p", "o", meta("u1", "acme", {{"v", 9}})), id);
  const auto after = rows(row_sql, {id});
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0][0], "u1");
  EXPECT_EQ(after[0][1], "acme");
  EXPECT_EQ(Json::parse(after[0][5])["v"], 9);
  EXPECT_NE(after[0][6], before[0][6]);

  // A fact stored without a user or organisation is a scope of its own: the same id under an
  // empty user and organisation does not take it over either, and its own re-upsert updates it.
  const std::string bare = store_.upsert_fact("x", "y", "z", {{"v", 1}});
  EXPECT_EQ(bare, AuroraGraphStore::fact_id("x", "y", "z", "", ""));
  EXPECT_THROW(store_.upsert_fact("x", "y", "z", meta("", "", {{"v", 2}})), FactIdCollision);
  EXPECT_EQ(store_.upsert_fact("x", "y", "z", {{"v", 3}}), bare);
  const auto bare_row = rows(row_sql, {bare});
  ASSERT_EQ(bare_row.size(), 1u);
  EXPECT_EQ(bare_row[0][0], "<null>");
  EXPECT_EQ(bare_row[0][1], "<null>");
  EXPECT_EQ(Json::parse(bare_row[0][5])["v"], 3);

  // The same holds for a table in another schema.
  pg_.execute("CREATE SCHEMA graph");
  AuroraGraphStore qualified(pg_.dsn(), "graph.Facts2");
  qualified.ensure_schema();
  EXPECT_EQ(qualified.upsert_fact("s", "p", "o", meta("u1", "acme")), id);
  EXPECT_EQ(qualified.upsert_fact("s", "p", "o", meta("u1", "acme", {{"v", 2}})), id);
  EXPECT_THROW(qualified.upsert_fact("s", "p", "o", meta("u1a", "cme")), FactIdCollision);
  EXPECT_EQ(rows("SELECT user_id, org_id, metadata->>'v' FROM graph.facts2"),
            (std::vector<std::vector<std::string>>{{"u1", "acme", "2"}}));
}

TEST_F(AuroraStore, SearchIsScopedAndTreatsPatternCharactersLiterally) {
  store_.upsert_fact("alice", "works_at", "acme", meta("u1", "o1"));
  store_.upsert_fact("alice", "likes", "tea", meta("u2", "o1"));
  store_.upsert_fact("100%_pure", "is", "juice", meta("u1", "o1"));
  auto hits = store_.search("ALICE", {.user_id = "u1", .org_id = "o1", .k = 5});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["object"], "acme");
  EXPECT_NEAR(hits[0]["score"].get<double>(), 1.0 / 3.0, 1e-9);
  EXPECT_EQ(store_.search("alice", {.org_id = "o1", .k = 5}).size(), 2u);
  EXPECT_EQ(store_.search("alice", {.org_id = "o1", .k = 1}).size(), 1u);
  EXPECT_EQ(store_.search("%", {.org_id = "o1", .k = 5}).size(), 1u);
  EXPECT_EQ(store_.search("0%_p", {.org_id = "o1", .k = 5}).size(), 1u);
  EXPECT_TRUE(store_.search("' OR 1=1 --", {.k = 5}).empty());
}

TEST_F(AuroraStore, NeighboursFollowTheChainUpToTheDepth) {
  store_.upsert_fact("a", "to", "b", meta("u1", "o1"));
  store_.upsert_fact("b", "to", "c", meta("u1", "o1"));
  store_.upsert_fact("c", "to", "a", meta("u1", "o1"));  // a cycle
  store_.upsert_fact("b", "to", "x", meta("u2", "o2"));
  EXPECT_EQ(store_.get_neighbours("a", {.depth = 1}).size(), 1u);
  EXPECT_EQ(store_.get_neighbours("a", {.depth = 2}).size(), 3u);
  EXPECT_EQ(store_.get_neighbours("a", {.depth = 5}).size(), 4u);
  EXPECT_EQ(store_.get_neighbours("a", {.depth = 5, .org_id = "o1"}).size(), 3u);
  EXPECT_TRUE(store_.get_neighbours("a", {.depth = 0}).empty());
  EXPECT_TRUE(store_.get_neighbours("nobody", {}).empty());
}

TEST_F(AuroraStore, DeleteContextFetchAndPurge) {
  store_.upsert_fact("a", "b", "c", meta("u1", "o1", {{"graph_slice_id", "s1"}, {"kind", "x"}}));
  store_.upsert_fact("d", "e", "f", meta("u1", "o1", {{"graph_slice_id", "s2"}}));
  store_.upsert_fact("g", "h", "i", meta("u1", "o2", {{"graph_slice_id", "s1"}}));
  auto kind = store_.fetch_by_metadata({.org_id = "o1", .filters = {{"kind", "x"}}});
  ASSERT_EQ(kind.size(), 1u);
  EXPECT_EQ(kind[0]["subject"], "a");
  // A filter key is bound, never part of the statement.
  EXPECT_TRUE(store_.fetch_by_metadata({.org_id = "o1", .filters = {{"kind' OR '1'='1", "x"}}}).empty());
  EXPECT_THROW(store_.fetch_by_metadata({.org_id = "o1", .filters = {{"kind", 1}}}), utils::TypeError);
  EXPECT_EQ(store_.delete_context({.org_id = "o1", .graph_slice_id = "s1"}), 1);
  EXPECT_EQ(store_.count(), 2);
  pg_.execute("UPDATE kg_triples SET created_at = now() - interval '200 days' WHERE subject = 'd'");
  store_.purge_expired({.days = 90});
  EXPECT_EQ(store_.count(), 1);
  EXPECT_THROW(store_.purge_expired({.days = -1}), utils::ValueError);
  EXPECT_EQ(store_.count(), 1);
}

// libpq would cut a text at its first NUL while the fact id is made from the whole text: a text
// holding NUL is refused on every path before any statement, so no tenant reaches another's facts.
TEST_F(AuroraStore, TextsHoldingNulAreRefusedOnEveryPath) {
  using namespace std::string_literals;
  store_.upsert_fact("sec", "p", "o", meta("u1", "victim", {{"graph_slice_id", "s1"}}));
  const std::string org = "victim\0attacker"s, user = "u1\0x"s;
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  const std::vector<Case> cases{
      {"subject", [&] { store_.upsert_fact("sec\0ret"s, "p", "o", meta("u1", "victim")); }},
      {"predicate", [&] { store_.upsert_fact("s", "p\0"s, "o", meta("u1", "victim")); }},
      {"object", [&] { store_.upsert_fact("s", "p", "\0o"s, meta("u1", "victim")); }},
      {"upsert user", [&] { store_.upsert_fact("sec", "p", "o", meta(user, "victim")); }},
      {"upsert org", [&] { store_.upsert_fact("sec", "p", "o", meta("u1", org)); }},
      {"metadata value", [&] { store_.upsert_fact("s", "p", "o", meta("u1", "victim", {{"k", "v\0w"s}})); }},
      {"metadata key", [&] { store_.upsert_fact("s", "p", "o", meta("u1", "victim", {{"k\0"s, "v"}})); }},
      {"search query", [&] { store_.search("se\0zzz"s, {.user_id = "u1", .org_id = "victim"}); }},
      {"search user", [&] { store_.search("sec", {.user_id = user, .org_id = "victim"}); }},
      {"search org", [&] { store_.search("sec", {.user_id = "u1", .org_id = org}); }},
      {"neighbours entity", [&] { store_.get_neighbours("sec\0x"s, {.org_id = "victim"}); }},
      {"neighbours org", [&] { store_.get_neighbours("sec", {.org_id = org}); }},
      {"neighbours user", [&] { store_.get_neighbours("sec", {.org_id = "victim", .user_id = user}); }},
      {"delete org", [&] { store_.delete_context({.org_id = org, .graph_slice_id = "s1"}); }},
      {"delete slice", [&] { store_.delete_context({.org_id = "victim", .graph_slice_id = "s1\0x"s}); }},
      {"fetch org", [&] { store_.fetch_by_metadata({.org_id = org}); }},
      {"fetch filter key", [&] { store_.fetch_by_metadata({.org_id = "victim", .filters = {{"user_id\0"s, "u1"}}}); }},
      {"fetch filter value", [&] { store_.fetch_by_metadata({.org_id = "victim", .filters = {{"user_id", user}}}); }},
      {"connection string", [&] { AuroraGraphStore(pg_.dsn() + "\0 password=x"s).count(); }},
  };
  for (const Case& c : cases) EXPECT_THROW(c.call(), utils::ValueError) << c.name;
  // Nothing was written or deleted: victim's one fact is as it was.
  EXPECT_EQ(rows("SELECT subject, user_id, org_id FROM kg_triples"),
            (std::vector<std::vector<std::string>>{{"sec", "u1", "victim"}}));
}

TEST_F(AuroraStore, ErrorsNeverCarryThePassword) {
  std::string dsn = pg_.dsn();
  dsn.replace(dsn.find("password=") + 9, pg_.password().size(), "Bad-Pw-4242");
  AuroraGraphStore wrong(dsn);
  try {
    wrong.count();
    FAIL() << "expected an error";
  } catch (const utils::Error& e) {
    std::string text = e.what();
    EXPECT_NE(text.find("password authentication failed"), std::string::npos) << text;
    EXPECT_EQ(text.find("Bad-Pw-4242"), std::string::npos) << text;
  }
}

TEST(AuroraTableName, OnlyPlainIdentifiers) {
  EXPECT_EQ(quoted_table_name("kg_triples"), "\"kg_triples\"");
  EXPECT_EQ(quoted_table_name("Graph.KG_Triples"), "\"graph\".\"kg_triples\"");
  for (const std::string& bad : std::vector<std::string>{"", "kg triples", "kg;drop", "a.b.c", "\"kg\"", "1kg", ".kg", "kg.", "kg_triplés",
                          std::string(64, 'a')}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(quoted_table_name(bad), utils::ValueError);
    EXPECT_THROW(AuroraGraphStore("host=x", bad), utils::ValueError);
  }
  AuroraGraphStore store("host=db password=p", "facts_v2");
  EXPECT_EQ(store.table_name(), "facts_v2");
  EXPECT_EQ(store.dsn(), "host=db password=p");
  EXPECT_EQ(store.class_name(), "AuroraGraphStore");
  EXPECT_EQ(AuroraGraphStore("host=db").table_name(), "kg_triples");
}

}  // namespace
}  // namespace corvantis::kgraph
