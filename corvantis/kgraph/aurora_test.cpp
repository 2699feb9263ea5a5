// The PostgreSQL-backed graph store against a real PostgreSQL server started by the test.
#include "corvantis/kgraph/aurora.hpp"
#include "corvantis/common/json_parse.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

#include "corvantis/kgraph/aurora_text.hpp"
#include "testing/postgres_server.hpp"

namespace corvantis::kgraph {
namespace {

class AuroraStore : public ::testing::Test {
 protected:
  void SetUp() override { store_.ensure_schema(); }

  // The rows of one statement, every cell as text ("<null>" for NULL), run straight on the server.
  std::vector<std::vector<std::string>> rows(const std::string& sql, const std::vector<std::string>& params = {}) {
    std::unique_ptr<PGconn, void (*)(PGconn*)> conn(PQconnectdb(pg_.dsn().c_str()), PQfinish);
    if (PQstatus(conn.get()) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn.get()));
    std::vector<const char*> values;
    for (const std::string& p : params) values.push_back(p.c_str());
    std::unique_ptr<PGresult, void (*)(PGresult*)> res(
        PQexecParams(conn.get(), sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                     nullptr, 0),
        PQclear);
    if (PQresultStatus(res.get()) != PGRES_TUPLES_OK && PQresultStatus(res.get()) != PGRES_COMMAND_OK)
      throw std::runtime_error(PQresultErrorMessage(res.get()));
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

std::multiset<std::string> objects(const std::vector<Json>& rows) {
  std::multiset<std::string> out;
  for (const auto& r : rows) out.insert(r["object"].get<std::string>());
  return out;
}

// A fact keeps the level of the metadata that wrote it: reads see the facts at or below their
// level, and the same triple at two levels is two facts, each read once.
TEST_F(AuroraStore, FactsKeepTheirLevelAndAreReadAtOrBelowIt) {
  const Json at5 = meta("alice", "acme", {{"role_level", 5}});
  const std::string secret = store_.upsert_fact("zeus", "budget", "5M", at5);
  const std::string open0 = store_.upsert_fact("zeus", "status", "open", meta("alice", "acme"));
  const std::string open5 = store_.upsert_fact("zeus", "status", "open", at5);
  EXPECT_EQ(open0, AuroraGraphStore::fact_id("zeus", "status", "open", "alice", "acme"));
  EXPECT_EQ(open5, kgraph::fact_id("zeus", "status", "open", std::string("alice"), std::string("acme"), 5));
  EXPECT_EQ(secret, kgraph::fact_id("zeus", "budget", "5M", std::string("alice"), std::string("acme"), 5));
  EXPECT_EQ(store_.upsert_fact("zeus", "status", "open", meta("alice", "acme", {{"role_level", "5"}})), open5);
  EXPECT_EQ(store_.count(), 3);
  EXPECT_EQ(rows("SELECT role_level FROM kg_triples WHERE id = $1", {secret}), (std::vector<std::vector<std::string>>{{"5"}}));
  using Set = std::multiset<std::string>;
  EXPECT_EQ(objects(store_.search("zeus", {.user_id = "alice", .org_id = "acme", .k = 10})), Set({"open"}));
  EXPECT_EQ(objects(store_.search("zeus", {.user_id = "alice", .org_id = "acme", .k = 10, .max_level = 5})),
            Set({"5M", "open"}));
  EXPECT_EQ(objects(store_.search("zeus", {.user_id = "alice", .org_id = "acme", .k = 10, .max_level = std::nullopt})),
            Set({"5M", "open"}));
  EXPECT_EQ(objects(store_.search("zeus", {.user_id = "alice", .org_id = "acme", .k = 10, .max_level = -1})), Set());
  EXPECT_EQ(objects(store_.get_neighbours("zeus", {.depth = 2, .org_id = "acme", .user_id = "alice"})), Set({"open"}));
  EXPECT_EQ(objects(store_.get_neighbours("zeus", {.depth = 2, .org_id = "acme", .user_id = "alice", .max_level = 5})),
            Set({"5M", "open"}));
  // A walk does not pass through a fact above the level.
  store_.upsert_fact("5M", "approved_by", "board", meta("alice", "acme"));
  EXPECT_EQ(objects(store_.get_neighbours("zeus", {.depth = 3})), Set({"open"}));
  EXPECT_EQ(objects(store_.get_neighbours("zeus", {.depth = 3, .max_level = 5})), Set({"5M", "board", "open"}));
  EXPECT_NO_THROW(store_.check_fact("zeus", "status", "open", at5));
  const auto ids = store_.upsert_facts({{"x", "p", "y", meta("alice", "acme")}, {"x", "p", "y", at5}});
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(objects(store_.search("x", {.user_id = "alice", .org_id = "acme", .k = 10, .max_level = 5})), Set({"y"}));
}

// A table made before facts had levels gains the column at ensure_schema; its rows are level-0
// facts under the ids they had.
TEST_F(AuroraStore, ATableWithoutLevelsGainsThemAtLevelZeroUnderTheSameIds) {
  rows("CREATE TABLE kg_old (id TEXT PRIMARY KEY, subject TEXT NOT NULL, predicate TEXT NOT NULL, object TEXT NOT NULL,"
       " user_id TEXT, org_id TEXT, metadata JSONB NOT NULL DEFAULT '{}'::jsonb, created_at TIMESTAMPTZ NOT NULL DEFAULT now())");
  const std::string id = AuroraGraphStore::fact_id("alice", "works_at", "acme", "u1", "o1");
  rows("INSERT INTO kg_old (id, subject, predicate, object, user_id, org_id) VALUES ($1, 'alice', 'works_at', 'acme', 'u1', 'o1')",
       {id});
  AuroraGraphStore old(pg_.dsn(), "kg_old");
  old.ensure_schema();
  old.ensure_schema();
  EXPECT_EQ(rows("SELECT id, role_level FROM kg_old"), (std::vector<std::vector<std::string>>{{id, "0"}}));
  EXPECT_EQ(old.search("alice", {.user_id = "u1", .org_id = "o1"}).size(), 1u);
  EXPECT_EQ(old.upsert_fact("alice", "works_at", "acme", meta("u1", "o1")), id);
  EXPECT_EQ(old.count(), 1);
}

// Stores started at once on a table no one has made yet (several workers starting together) all
// prepare it: the schema work of one table is done by one connection at a time.
TEST_F(AuroraStore, ConcurrentFirstStartsOnANewTableAllSucceed) {
  constexpr int kWorkers = 8;
  for (int round = 0; round < 6; ++round) {
    const std::string table = "kg_race_" + std::to_string(round);
    std::vector<std::string> failures(kWorkers);
    std::atomic<int> ready{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&, w] {
        AuroraGraphStore store(pg_.dsn(), table);
        ready.fetch_add(1);
        while (ready.load() < kWorkers) std::this_thread::yield();
        try {
          store.ensure_schema();
          store.upsert_fact("s" + std::to_string(w), "p", "o", meta("u1", "o1"));
        } catch (const std::exception& e) {
          failures[w] = e.what();
        }
      });
    }
    for (auto& t : workers) t.join();
    for (int w = 0; w < kWorkers; ++w) EXPECT_EQ(failures[w], "") << table << " worker " << w;
    EXPECT_EQ(rows("SELECT count(*) FROM " + table), (std::vector<std::vector<std::string>>{{std::to_string(kWorkers)}}));
  }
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

TEST_F(AuroraStore, ScopesWhoseTextsJoinAlikeGetFactsOfTheirOwn) {
  // Under the earlier id form these pairs shared one id, and the first writer blocked the second
  // with an error saying that another held the fact. Each is now a fact of its own.
  const std::vector<std::pair<Json, Json>> pairs{
      {meta("5", "12"), meta("51", "2")}, {meta("u1", "acme"), meta("u1a", "cme")}, {meta("u1", "acme"), meta("u", "1acme")}};
  for (const auto& [a, b] : pairs) {
    SCOPED_TRACE(a.dump() + " " + b.dump());
    const std::string ia = store_.upsert_fact("s", "p", "o", a);
    const std::string ib = store_.upsert_fact("s", "p", "o", b);
    EXPECT_NE(ia, ib);
    EXPECT_EQ(store_.search("s", {.user_id = b["user_id"].get<std::string>(), .org_id = b["org_id"].get<std::string>()}).size(), 1u);
  }
  EXPECT_NE(store_.upsert_fact("s", "p", "112", {{"org_id", "x"}}), store_.upsert_fact("s", "p", "1", meta("12", "x")));
  EXPECT_EQ(store_.count(), 7);
  // A fact without a user or organisation (NULL) and one with empty texts are two facts.
  const std::string bare = store_.upsert_fact("x", "y", "z", {{"v", 1}});
  EXPECT_EQ(bare, AuroraGraphStore::fact_id("x", "y", "z", std::nullopt, std::nullopt));
  const std::string empty = store_.upsert_fact("x", "y", "z", meta("", "", {{"v", 2}}));
  EXPECT_NE(bare, empty);
  EXPECT_EQ(store_.upsert_fact("x", "y", "z", {{"v", 3}}), bare);
  EXPECT_EQ(store_.count(), 9);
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
  // A row of another scope under the id of ("s", "p", "o", u1, beta), as only a SHA-256 collision
  // would give.
  pg_.execute("INSERT INTO kg_triples (id, subject, predicate, object, user_id, org_id, metadata) VALUES ('" +
              AuroraGraphStore::fact_id("s", "p", "o", "u1", "beta") + "', 's', 'p', 'o', 'u9', 'acme', '{}')");
  EXPECT_THROW(store_.upsert_facts({{"x", "p", "y", meta("u1", "o1")}, {"s", "p", "o", meta("u1", "beta")}}),
               FactIdCollision);
  EXPECT_EQ(store_.count(), 3);
  EXPECT_TRUE(rows("SELECT id FROM kg_triples WHERE subject = 'x'").empty());

  Json deep = Json::object();
  for (std::size_t i = 0; i < core::kMaxStoredValueDepth; ++i) deep = Json{{"a", deep}};
  EXPECT_THROW(store_.check_fact("s", "p", "o", meta("u1", "beta")), FactIdCollision);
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

TEST_F(AuroraStore, AnIdHeldByAnotherScopeIsNeverTakenOverNorNamed) {
  // Only a SHA-256 collision gets here; a row put under the id by hand stands for one.
  const std::string id = AuroraGraphStore::fact_id("s", "p", "o", "u1", "beta");
  pg_.execute("INSERT INTO kg_triples (id, subject, predicate, object, user_id, org_id, metadata, created_at)"
              " VALUES ('" + id + "', 's', 'p', 'o', 'u9', 'acme', '{}', '2001-02-03 04:05:06+00')");
  const std::string row_sql = "SELECT user_id, org_id, subject, predicate, object, metadata::text, created_at::text"
                              " FROM kg_triples WHERE id = $1";
  const auto before = rows(row_sql, {id});
  try {
    store_.upsert_fact("s", "p", "o", meta("u1", "beta"));
    ADD_FAILURE() << "expected FactIdCollision";
  } catch (const FactIdCollision& e) {
    const std::string msg = e.what();
    EXPECT_EQ(msg, "upsert_fact: the fact of user 'u1' in organisation 'beta' was not stored (fact id " + id + ")");
    for (const char* word : {"exist", "another", "acme", "u9"}) EXPECT_EQ(msg.find(word), std::string::npos) << msg;
  }
  EXPECT_EQ(rows(row_sql, {id}), before);
  EXPECT_EQ(store_.count(), 1);
  EXPECT_THROW(store_.upsert_fact("s", "p", "o", meta("u1", "beta")), utils::ValueError);
}

TEST_F(AuroraStore, FactsUnderEarlierIdsAreFoundUpdatedAndDeleted) {
  // Rows as earlier versions stored them: the id is the SHA-256 of the triple text, the user and
  // the organisation joined without separators.
  const std::string old_a = legacy_fact_id("alice", "works_at", "acme", "u1", "o1");
  const std::string old_b = legacy_fact_id("bob", "likes", "tea", "", "");
  pg_.execute("INSERT INTO kg_triples (id, subject, predicate, object, user_id, org_id, metadata) VALUES ('" + old_a +
              "', 'alice', 'works_at', 'acme', 'u1', 'o1', '{\"graph_slice_id\": \"g1\"}'), ('" + old_b +
              "', 'bob', 'likes', 'tea', NULL, NULL, '{}')");
  ASSERT_EQ(store_.search("alice", {.user_id = "u1", .org_id = "o1"}).size(), 1u);
  // An upsert of the same fact and scope replaces the earlier row: one row, under the current id.
  const std::string id = store_.upsert_fact("alice", "works_at", "acme", meta("u1", "o1", {{"graph_slice_id", "g1"}}));
  EXPECT_EQ(id, AuroraGraphStore::fact_id("alice", "works_at", "acme", "u1", "o1"));
  EXPECT_EQ(rows("SELECT id FROM kg_triples WHERE subject = 'alice'"), (std::vector<std::vector<std::string>>{{id}}));
  EXPECT_EQ(store_.upsert_fact("bob", "likes", "tea", Json::object()),
            AuroraGraphStore::fact_id("bob", "likes", "tea", std::nullopt, std::nullopt));
  EXPECT_EQ(store_.count(), 2);
  // Another scope's upsert of the same triple leaves the earlier row alone.
  pg_.execute("INSERT INTO kg_triples (id, subject, predicate, object, user_id, org_id) VALUES ('" +
              legacy_fact_id("c", "d", "e", "u1", "o1") + "', 'c', 'd', 'e', 'u1', 'o1')");
  store_.upsert_fact("c", "d", "e", meta("u2", "o1"));
  EXPECT_EQ(store_.count(), 4);
  // Deleted by slice like any fact.
  EXPECT_EQ(store_.delete_context({.org_id = "o1", .graph_slice_id = "g1"}), 1);
  EXPECT_TRUE(store_.search("alice", {.user_id = "u1", .org_id = "o1"}).empty());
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
  // The tables of deletes beside a facts table: short names as they are; long ones cut with a
  // digest of the whole name, so tables sharing a long head keep apart and spellings of one meet.
  EXPECT_EQ(side_table("Graph.KG_Triples", "_fact_deletes"), "\"graph\".\"kg_triples_fact_deletes\"");
  const std::string head(50, 'f');
  const std::string a = side_table(head + "_tenant_a", "_slice_deletes");
  const std::string b = side_table(head + "_tenant_b", "_slice_deletes");
  EXPECT_NE(a, b);
  EXPECT_EQ(a, side_table("S." + std::string(50, 'F') + "_TENANT_A", "_slice_deletes").substr(4));
  EXPECT_EQ(a.size(), 63u + 2);  // quoted
  EXPECT_NO_THROW(quoted_table_name(a.substr(1, a.size() - 2)));
  AuroraGraphStore store("host=db password=p", "facts_v2");
  EXPECT_EQ(store.table_name(), "facts_v2");
  EXPECT_EQ(store.dsn(), "host=db password=p");
  EXPECT_EQ(store.class_name(), "AuroraGraphStore");
  EXPECT_EQ(AuroraGraphStore("host=db").table_name(), "kg_triples");
}

}  // namespace
}  // namespace corvantis::kgraph
