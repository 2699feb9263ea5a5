// Tests of the DuckDB fact graph's reads: search, neighbour walks and fetches by metadata.
#include "corvantis/kgraph/providers/duckdb_sqlite/triplefold.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "corvantis/common/textform.hpp"
#include "corvantis/kgraph/providers/duckdb_sqlite/triplefold_test_support.hpp"

namespace corvantis::kgraph::providers::duckdb_sqlite {
namespace {

using namespace triplefold_testing;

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

// ==================================================================== metadata queries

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

}  // namespace
}  // namespace corvantis::kgraph::providers::duckdb_sqlite
