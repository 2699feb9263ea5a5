// Tests of the DuckDB fact graph over files of earlier versions: older tables, facts under
// earlier ids, and graph files merged into this one.
#include "corvantis/kgraph/providers/duckdb_sqlite/triplefold.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "corvantis/stores/kgraph/factory.hpp"
#include "corvantis/kgraph/providers/duckdb_sqlite/triplefold_test_support.hpp"

namespace corvantis::kgraph::providers::duckdb_sqlite {
namespace {

using namespace triplefold_testing;

// ==================================================================== existing files

TEST(GraphExistingFile, KeepsAnOlderTableAndReadsUnparsableMetadataAsEmpty) {
  REQUIRE_FRESH_PROCESS();
  corvantis::testing::TempDir tmp;
  install_default_store("kg_memory_test", std::make_shared<MemoryBackingStore>());
  {
    // A file written by an older version, whose metadata column is plain text.
    auto old = db::Connection::open((tmp.path() / "kgraph.duckdb").string());
    old->execute(
        "CREATE TABLE facts (id TEXT PRIMARY KEY, subject TEXT, predicate TEXT, obj TEXT, user_id TEXT, org_id TEXT, "
        "created_at TIMESTAMP DEFAULT current_timestamp, metadata TEXT)");
    old->execute("INSERT INTO facts VALUES ('f1', 's', 'p', 'o', '', 'o1', current_timestamp, '{not json')");
    old->execute("INSERT INTO facts VALUES ('f2', 't', 'p', 'o', '', 'o1', current_timestamp, '{\"kind\": \"x\"}')");
  }
  auto g = Graph::create(tmp.str());
  EXPECT_EQ(g->conn()->query_value("SELECT data_type FROM information_schema.columns WHERE table_name = 'facts' "
                                   "AND column_name = 'metadata'")
                ->as_text(),
            "VARCHAR");
  EXPECT_EQ(g->conn()->query_value("SELECT count(*) FROM duckdb_indexes() WHERE table_name = 'facts'")->as_int(), 2);
  auto rows = g->fetch_by_metadata({.org_id = "o1", .filters = Json::object()});
  std::map<std::string, Json> by_subject;
  for (const auto& r : rows) by_subject[r["subject"]] = r["metadata"];
  ASSERT_EQ(by_subject.size(), 2u);
  EXPECT_EQ(by_subject["s"], Json::object());
  EXPECT_EQ(by_subject["t"], md({{"kind", "x"}}));
  // New facts go into the old table as they are.
  g->upsert_fact("u", "p", "o", md({{"org_id", "o1"}, {"kind", "x"}}));
  EXPECT_EQ(g->fetch_by_metadata({.org_id = "o1", .filters = Json::object()}).size(), 3u);
}

// A table made before facts had levels gains the column; its rows are level-0 facts under the ids
// they had, found at level 0 through their mirrors (which name no level), and upserted in place.
TEST(GraphExistingFile, ATableWithoutLevelsGainsThemAtLevelZeroUnderTheSameIds) {
  REQUIRE_FRESH_PROCESS();
  corvantis::testing::TempDir tmp;
  auto store = std::make_shared<MemoryBackingStore>();
  install_default_store("kg_memory_test", store);
  const std::string id = Graph::det_id("alice", "works_at", "acme", "u1", "o1");
  {
    auto old = db::Connection::open((tmp.path() / "kgraph.duckdb").string());
    old->execute(
        "CREATE TABLE facts (id TEXT PRIMARY KEY, subject TEXT, predicate TEXT, obj TEXT, user_id TEXT, org_id TEXT, "
        "created_at TIMESTAMP DEFAULT current_timestamp, metadata JSON)");
    old->execute("CREATE TABLE facts_format (version INTEGER)");
    old->execute("INSERT INTO facts_format VALUES (2)");
    old->execute("INSERT INTO facts VALUES (?, 'alice', 'works_at', 'acme', 'u1', 'o1', current_timestamp, ?)",
                 {id, R"({"user_id":"u1","org_id":"o1"})"});
    store->add_documents({Document{"alice|works_at|acme", md({{"user_id", "u1"}, {"org_id", "o1"}, {"__kind__", "fact"}}), id}},
                         {});
  }
  auto g = Graph::create(tmp.str());
  EXPECT_EQ(g->conn()->query_value("SELECT role_level FROM facts WHERE id = ?", {id})->as_int(), 0);
  EXPECT_EQ(g->search("alice", {.user_id = "u1", .org_id = "o1", .k = 5}).size(), 1u);
  EXPECT_EQ(g->get_neighbours("alice", {.depth = 1, .org_id = "o1", .user_id = "u1"}).size(), 1u);
  EXPECT_EQ(g->upsert_fact("alice", "works_at", "acme", md({{"user_id", "u1"}, {"org_id", "o1"}})), id);
  EXPECT_EQ(row_count(*g), 1);
  g->ensure_schema();  // again: nothing changes
  EXPECT_EQ(row_count(*g), 1);
}

// A file and store written by an earlier version: facts under their earlier ids, their mirrors
// unmarked under those ids, and a memory item of the same scope whose text has two "|".
struct EarlierFacts {
  std::shared_ptr<MemoryBackingStore> store = std::make_shared<MemoryBackingStore>();
  std::string alice_old = Graph::legacy_det_id("alice|works_at|acme", "u1", "o1");
  std::string bob_old = Graph::legacy_det_id("bob|likes|tea", "u2", "o1");
  std::string alice_new = Graph::det_id("alice", "works_at", "acme", "u1", "o1");
  std::string bob_new = Graph::det_id("bob", "likes", "tea", "u2", "o1");

  explicit EarlierFacts(const fs::path& dir) {
    auto old = db::Connection::open((dir / "kgraph.duckdb").string());
    old->execute(
        "CREATE TABLE facts (id TEXT PRIMARY KEY, subject TEXT, predicate TEXT, obj TEXT, user_id TEXT, org_id TEXT, "
        "created_at TIMESTAMP DEFAULT current_timestamp, metadata JSON)");
    old->execute("INSERT INTO facts VALUES (?, 'alice', 'works_at', 'acme', 'u1', 'o1', current_timestamp, ?)",
                 {alice_old, R"({"user_id":"u1","org_id":"o1","note":"n"})"});
    old->execute("INSERT INTO facts VALUES (?, 'bob', 'likes', 'tea', 'u2', 'o1', current_timestamp, ?)",
                 {bob_old, R"({"user_id":"u2","org_id":"o1"})"});
    store->add_documents({Document{"alice|works_at|acme", md({{"user_id", "u1"}, {"org_id", "o1"}, {"note", "n"}}),
                                   alice_old},
                          Document{"bob|likes|tea", md({{"user_id", "u2"}, {"org_id", "o1"}}), bob_old},
                          Document{"P3 salary|review|piped alice",
                                   md({{"user_id", "u1"}, {"org_id", "o1"}, {"role_level", 3}}), "item-1"}},
                         {});
  }
  std::vector<std::string> ids(Graph& g) const {
    std::vector<std::string> out;
    for (const auto& r : g.conn()->query("SELECT id FROM facts ORDER BY subject")) out.push_back(r[0].as_text());
    return out;
  }
};

TEST(GraphExistingFile, FactsUnderEarlierIdsMoveOnceToTheirIdsAndMarkedMirrors) {
  REQUIRE_FRESH_PROCESS();
  corvantis::testing::TempDir tmp;
  EarlierFacts earlier(tmp.path());
  install_default_store("kg_memory_test", earlier.store);
  corvantis::testing::LogCapture logs;
  auto g = Graph::create(tmp.str());
  EXPECT_TRUE(logs.contains("DuckSqliteGraph: 2 facts moved to their current ids", kInfo));
  EXPECT_EQ(earlier.ids(*g), (std::vector<std::string>{earlier.alice_new, earlier.bob_new}));
  EXPECT_EQ(g->conn()->query_value("SELECT max(version) FROM facts_format")->as_int(), 2);
  // The mirrors are under the current ids with the mark; the earlier ones are gone; the item stays.
  EXPECT_TRUE(earlier.store->get_by_ids({earlier.alice_old, earlier.bob_old}).empty());
  const auto mirrors = earlier.store->get_by_ids({earlier.alice_new, earlier.bob_new});
  ASSERT_EQ(mirrors.size(), 2u);
  EXPECT_EQ(mirrors[0].metadata,
            md({{"user_id", "u1"}, {"org_id", "o1"}, {"note", "n"}, {"role_level", 0}, {"__kind__", "fact"}}));
  EXPECT_EQ(earlier.store->get_by_ids({"item-1"}).size(), 1u);
  // Found, updated (one row) and deleted like any fact.
  auto hits = g->search("alice", {.user_id = "u1", .org_id = "o1", .k = 5});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["object"], "acme");
  EXPECT_EQ(g->upsert_fact("alice", "works_at", "acme", md({{"user_id", "u1"}, {"org_id", "o1"}, {"v", 2}})),
            earlier.alice_new);
  EXPECT_EQ(row_count(*g), 2);
  EXPECT_EQ(g->search("alice", {.user_id = "u1", .org_id = "o1", .k = 5}).size(), 1u);
  EXPECT_EQ(g->search("bob", {.user_id = "u2", .org_id = "o1", .k = 5}).size(), 1u);
  g->purge_expired({.days = 0});
  EXPECT_TRUE(g->search("alice", {.user_id = "u1", .org_id = "o1", .k = 5}).empty());
}

TEST(GraphExistingFile, FactsUnderEarlierIdsStayFoundAndUpdatableWhenTheMoveFails) {
  REQUIRE_FRESH_PROCESS();
  corvantis::testing::TempDir tmp;
  EarlierFacts earlier(tmp.path());
  install_default_store("kg_memory_test", earlier.store);
  earlier.store->set_add_hook([](const std::vector<Document>&) { throw std::runtime_error("store stalled"); });
  corvantis::testing::LogCapture logs;
  auto g = Graph::create(tmp.str());
  EXPECT_TRUE(logs.contains("DuckSqliteGraph: 2 facts stay under their earlier ids until the next start: store stalled",
                            kWarn));
  EXPECT_EQ(earlier.ids(*g), (std::vector<std::string>{earlier.alice_old, earlier.bob_old}));
  EXPECT_FALSE(g->conn()->query_value("SELECT 1 FROM facts_format").has_value());
  earlier.store->set_add_hook({});
  // Found through the unmarked mirror; the item of the same scope is not a fact.
  auto hits = g->search("alice", {.user_id = "u1", .org_id = "o1", .k = 5});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["subject"], "alice");
  for (const Json& hit : g->search("bob", {.user_id = "u1", .org_id = "o1", .k = 5})) EXPECT_EQ(hit["subject"], "alice");
  // An upsert of the fact replaces its earlier row and mirror.
  EXPECT_EQ(g->upsert_fact("alice", "works_at", "acme", md({{"user_id", "u1"}, {"org_id", "o1"}})), earlier.alice_new);
  EXPECT_EQ(earlier.ids(*g), (std::vector<std::string>{earlier.alice_new, earlier.bob_old}));
  EXPECT_TRUE(earlier.store->get_by_ids({earlier.alice_old}).empty());
  EXPECT_EQ(g->search("alice", {.user_id = "u1", .org_id = "o1", .k = 5}).size(), 1u);
  // Deleted like any fact.
  EXPECT_EQ(g->conn()->execute("DELETE FROM facts WHERE subject = 'bob'"), 1);
  EXPECT_TRUE(g->search("bob", {.user_id = "u2", .org_id = "o1", .k = 5}).empty());
  // The next start finishes the move.
  EXPECT_EQ(g->migrate_legacy_ids(), 0u);
  EXPECT_EQ(g->conn()->query_value("SELECT max(version) FROM facts_format")->as_int(), 2);
}

// ==================================================================== merges

// Another graph file's facts (under the ids earlier versions gave them) are merged once under their
// current ids: what this graph lacks is added, a newer version of the same scope replaces the
// stored one, an older one does not, and a row of another scope under a stored fact's id is left
// alone; merged facts get marked mirrors; the other file is not changed, and later merges of it do
// nothing.
TEST_F(GraphTest, MergeGraphFileTakesOverAnotherGraphsFactsOnce) {
  graph->upsert_fact("kept", "p", "o", md({{"user_id", "u1"}, {"org_id", "o1"}, {"v", "graph"}}));
  graph->upsert_fact("replaced", "p", "o", md({{"user_id", "u1"}, {"org_id", "o1"}, {"v", "graph"}}));
  graph->upsert_fact("s", "p", "o", md({{"user_id", "u1"}, {"org_id", "acme"}, {"v", "graph"}}));
  const fs::path other = dir.path() / "personvault" / "alice" / "kgraph";
  fs::create_directories(other);
  const std::string file = (other / "kgraph.duckdb").string();
  {
    auto conn = db::Connection::open(file);
    conn->execute(
        "CREATE TABLE facts (id TEXT PRIMARY KEY, subject TEXT, predicate TEXT, obj TEXT, user_id TEXT, org_id TEXT, "
        "created_at TIMESTAMP DEFAULT current_timestamp, metadata JSON)");
    auto add = [&](const std::string& s, const std::string& user, const std::string& org, const char* at) {
      const std::string id = s == "s" ? Graph::det_id("s", "p", "o", "u1", "acme") : Graph::legacy_det_id(s + "|p|o", user, org);
      conn->execute("INSERT INTO facts VALUES (?, ?, 'p', 'o', ?, ?, CAST(? AS TIMESTAMP), ?)",
                    {id, s, user, org, at,
                     "{\"user_id\":\"" + user + "\",\"org_id\":\"" + org + "\",\"v\":\"file\"}"});
    };
    add("added", "u1", "o1", "2020-01-01 00:00:00");
    add("kept", "u1", "o1", "2000-01-01 00:00:00");      // older than the graph's
    add("replaced", "u1", "o1", "2999-01-01 00:00:00");  // newer
    add("s", "u1a", "cme", "2999-01-01 00:00:00");       // the id of acme's fact, another scope
    conn->close();
  }
  corvantis::testing::LogCapture logs;
  EXPECT_EQ(graph->merge_graph_file((dir.path() / "personvault" / "alice" / "." / "kgraph" / "kgraph.duckdb").string()),
            2);
  EXPECT_TRUE(logs.contains("DuckSqliteGraph: merged 2 facts from " + fs::canonical(file).string(), kInfo));
  auto version = [&](const char* subject) {
    return Json::parse(graph->conn()->query_value("SELECT metadata FROM facts WHERE subject=?", {subject})->as_text())["v"];
  };
  EXPECT_EQ(version("added"), "file");
  EXPECT_EQ(version("kept"), "graph");
  EXPECT_EQ(version("replaced"), "file");
  EXPECT_EQ(version("s"), "graph");
  EXPECT_EQ(graph->conn()->query_value("SELECT org_id FROM facts WHERE subject='s'")->as_text(), "acme");
  EXPECT_EQ(graph->conn()->query_value("SELECT count(*) FROM facts WHERE id = ?", {Graph::det_id("added", "p", "o", "u1", "o1")})->as_int(), 1);
  const auto found = graph->search("added p o", {.user_id = "u1", .org_id = "o1", .k = 10});
  EXPECT_TRUE(std::any_of(found.begin(), found.end(), [](const Json& f) { return f.value("subject", "") == "added"; }))
      << "a merged fact is found";
  EXPECT_EQ(graph->adopted_db_paths(), std::vector<std::string>{fs::canonical(file).string()});
  logs.clear();
  EXPECT_EQ(graph->merge_graph_file(file), 0);
  EXPECT_FALSE(logs.contains("merged"));
  EXPECT_EQ(graph->merge_graph_file(*graph->db_path()), 0);
  EXPECT_EQ(graph->merge_graph_file((dir.path() / "missing" / "kgraph.duckdb").string()), 0);
  EXPECT_TRUE(graph->adopted_db_paths().size() == 1u);
  auto conn = db::Connection::open(file, {.read_only = true});
  EXPECT_EQ(conn->query_value("SELECT count(*) FROM facts")->as_int(), 4);
  conn->close();

  // The facts merged, then deleted here, never come back from the file: not from a copy of it,
  // nor from the file moved with its directory, nor once it is back in its place.
  graph->conn()->execute("DELETE FROM facts WHERE subject IN ('added', 'replaced')");
  const fs::path copied = dir.path() / "copy" / "personvault" / "alice" / "kgraph";
  fs::create_directories(copied);
  fs::copy_file(file, copied / "kgraph.duckdb");
  const fs::path moved = dir.path() / "moved" / "kgraph";
  fs::create_directories(moved.parent_path());
  fs::rename(other, moved);
  for (const fs::path& place : {copied, moved, other}) {
    if (place == other) fs::rename(moved, other);
    logs.clear();
    EXPECT_EQ(graph->merge_graph_file((place / "kgraph.duckdb").string()), 0) << place;
    EXPECT_FALSE(logs.contains("merged 2 facts")) << place;
    EXPECT_EQ(graph->conn()->query_value("SELECT count(*) FROM facts WHERE subject IN ('added', 'replaced')")->as_int(),
              0)
        << place;
  }
  EXPECT_EQ(graph->conn()->query_value("SELECT count(*) FROM graph_merges")->as_int(), 3)
      << "the copy and the moved file are recorded under their own paths";

  // A record written before digests were kept gets one when its file is offered again, after which
  // a copy of that file is known too.
  graph->conn()->execute("UPDATE graph_merges SET digest = NULL");
  graph->conn()->execute("DELETE FROM graph_merges WHERE path <> ?", {fs::canonical(file).string()});
  EXPECT_EQ(graph->merge_graph_file(file), 0);
  EXPECT_FALSE(graph->conn()->query("SELECT digest FROM graph_merges WHERE path = ?", {fs::canonical(file).string()})[0][0].is_null());
  logs.clear();
  EXPECT_EQ(graph->merge_graph_file((copied / "kgraph.duckdb").string()), 0);
  EXPECT_TRUE(logs.contains("DuckSqliteGraph: " + fs::canonical(copied / "kgraph.duckdb").string() +
                                " holds the facts merged from " + fs::canonical(file).string() + " already",
                            kInfo));

  // A file of other facts is merged, whatever its place.
  {
    auto changed = db::Connection::open((copied / "kgraph.duckdb").string());
    changed->execute("UPDATE facts SET metadata = '{\"v\":\"changed\"}' WHERE subject = 'added'");
    changed->close();
  }
  const fs::path fresh = dir.path() / "fresh";
  fs::create_directories(fresh);
  fs::copy_file(copied / "kgraph.duckdb", fresh / "kgraph.duckdb");
  EXPECT_EQ(graph->merge_graph_file((fresh / "kgraph.duckdb").string()), 2);
  // Merged facts of a file written before levels are level 0.
  EXPECT_EQ(graph->conn()->query_value("SELECT max(role_level) FROM facts")->as_int(), 0);
}

// A merged file never brings back what this graph deleted after the file's version: a fact whose
// version a delete removed, or one of a slice deleted since; newer versions are merged.
TEST_F(GraphTest, MergeGraphFileLeavesOutVersionsDeletedHere) {
  const std::int64_t t = 1'700'000'000'000'000;
  auto meta = [](const char* slice) { return md({{"user_id", "u1"}, {"org_id", "o1"}, {"graph_slice_id", slice}}); };
  graph->upsert_facts({{"gone", "p", "o", meta("s1"), t + 20}});
  EXPECT_EQ(graph->delete_context({.org_id = "o1", .graph_slice_id = "s1", .acked_at = t + 30}), 1);
  EXPECT_EQ(graph->delete_context({.org_id = "o1", .graph_slice_id = "s2", .acked_at = t + 30}), 0);
  const fs::path other = dir.path() / "older";
  fs::create_directories(other);
  const std::string file = (other / "kgraph.duckdb").string();
  {
    auto conn = db::Connection::open(file);
    conn->execute(
        "CREATE TABLE facts (id TEXT PRIMARY KEY, subject TEXT, predicate TEXT, obj TEXT, user_id TEXT, org_id TEXT, "
        "created_at TIMESTAMP DEFAULT current_timestamp, metadata JSON, role_level BIGINT DEFAULT 0)");
    for (const auto& [subject, slice, at] : std::vector<std::tuple<std::string, std::string, std::int64_t>>{
             {"gone", "s3", t + 10},      // the version deleted here is newer
             {"in_s2", "s2", t + 25},     // its slice was deleted later
             {"later", "s2", t + 35},     // acknowledged after that delete
             {"elsewhere", "s3", t + 5}}) {
      conn->execute("INSERT INTO facts VALUES (?, ?, 'p', 'o', 'u1', 'o1', make_timestamp(?), ?, 0)",
                    {Graph::det_id(subject, "p", "o", "u1", "o1"), subject, at, meta(slice.c_str()).dump()});
    }
    conn->close();
  }
  EXPECT_EQ(graph->merge_graph_file(file), 2);
  std::set<std::string> subjects;
  for (const auto& row : graph->conn()->query("SELECT subject FROM facts")) subjects.insert(row[0].as_text());
  EXPECT_EQ(subjects, (std::set<std::string>{"later", "elsewhere"}));
}

// A file whose facts have levels keeps them: a merged level-5 fact is not read at level 0.
TEST_F(GraphTest, MergeGraphFileKeepsTheLevelsOfItsFacts) {
  const fs::path other = dir.path() / "older";
  fs::create_directories(other);
  const std::string file = (other / "kgraph.duckdb").string();
  const std::string id = Graph::det_id("zeus", "budget", "5M", "alice", "acme", 5);
  {
    auto conn = db::Connection::open(file);
    conn->execute(
        "CREATE TABLE facts (id TEXT PRIMARY KEY, subject TEXT, predicate TEXT, obj TEXT, user_id TEXT, org_id TEXT, "
        "created_at TIMESTAMP DEFAULT current_timestamp, metadata JSON, role_level BIGINT DEFAULT 0)");
    conn->execute("INSERT INTO facts (id, subject, predicate, obj, user_id, org_id, created_at, metadata, role_level) VALUES (?, 'zeus', 'budget', '5M', 'alice', 'acme', current_timestamp, ?, 5)",
                  {id, R"({"user_id":"alice","org_id":"acme","role_level":5})"});
    conn->close();
  }
  EXPECT_EQ(graph->merge_graph_file(file), 1);
  EXPECT_EQ(graph->conn()->query_value("SELECT role_level FROM facts WHERE id = ?", {id})->as_int(), 5);
  EXPECT_EQ(store->get_by_ids({id}).at(0).metadata["role_level"], 5);
  EXPECT_TRUE(graph->search("zeus budget", {.user_id = "alice", .org_id = "acme", .k = 5}).empty());
  EXPECT_TRUE(graph->get_neighbours("zeus", {.depth = 1}).empty());
  EXPECT_EQ(graph->search("zeus budget", {.user_id = "alice", .org_id = "acme", .k = 5, .max_level = 5}).size(), 1u);
}

// The factory builds the graph where the configuration says and merges the graphs named by its
// "MERGE_FROM" (directories holding a kgraph.duckdb).
TEST(GraphInit, FactoryMergesTheGraphsNamedByMergeFrom) {
  REQUIRE_FRESH_PROCESS();
  corvantis::testing::TempDir tmp;
  install_default_store("kg_memory_test", std::make_shared<MemoryBackingStore>());
  const fs::path old_dir = tmp.path() / "personvault" / "bob" / "kgraph";
  fs::create_directories(old_dir);
  {
    auto conn = db::Connection::open((old_dir / "kgraph.duckdb").string());
    conn->execute(
        "CREATE TABLE facts (id TEXT PRIMARY KEY, subject TEXT, predicate TEXT, obj TEXT, user_id TEXT, org_id TEXT, "
        "created_at TIMESTAMP DEFAULT current_timestamp, metadata JSON)");
    conn->execute("INSERT INTO facts (id, subject, predicate, obj, user_id, org_id, metadata) "
                  "VALUES ('x', 'bob', 'likes', 'tea', 'bob', 'o1', '{}')");
    conn->close();
  }
  Json config = Json::object();
  config["DATA_DIR"] = (tmp.path() / "personvault" / "alice").string();
  config["PERSIST_DIR"] = (tmp.path() / "kgraph").string();
  config["MERGE_FROM"] = Json::array({old_dir.string(), (tmp.path() / "nothing").string()});
  corvantis::testing::LogCapture logs;
  auto g = std::dynamic_pointer_cast<Graph>(KGraphFactory::get_instance().get_kgraph(config));
  ASSERT_TRUE(g != nullptr);
  EXPECT_EQ(*g->db_path(), (tmp.path() / "kgraph" / "kgraph.duckdb").string());
  EXPECT_EQ(g->conn()->query_value("SELECT subject FROM facts")->as_text(), "bob");
  EXPECT_EQ(logs.count("DuckSqliteGraph: merged 1 facts from " + (old_dir / "kgraph.duckdb").string()), 1u);
}

}  // namespace
}  // namespace corvantis::kgraph::providers::duckdb_sqlite
