// Tests of the DuckDB fact graph's upserts: one fact, a batch, the checks they share, and
// upserts from several threads.
#include "corvantis/kgraph/providers/duckdb_sqlite/triplefold.hpp"

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvantis/common/json_parse.hpp"
#include "corvantis/kgraph/providers/duckdb_sqlite/triplefold_test_support.hpp"

namespace corvantis::kgraph::providers::duckdb_sqlite {
namespace {

using namespace triplefold_testing;

// ==================================================================== upsert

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

}  // namespace
}  // namespace corvantis::kgraph::providers::duckdb_sqlite
