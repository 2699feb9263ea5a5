// Tests of the user memory's facts and summary: the data directory's DuckDB fact graph, graphs of
// earlier versions merged once, and second processes reading what the first wrote.
#include "corvantis/agents/memory/personvault_test_support.hpp"

namespace corvantis::agents::memory {
namespace {

using namespace personvault_test_support;

// ======================================================================= facts and summary

// The user memories of one data directory keep their facts in one graph, "<data_dir>/kgraph",
// whichever user a process builds first: the facts a killed process left queued for alice are
// replayed by a next process that builds bob first, and alice's new facts land there too.
TEST_F(PersonvaultTest, FactsLiveInTheDataDirectoryGraphWhicheverUserIsBuiltFirst) {
  use_faiss();
  const std::string probe = testing::program_path("personvault_probe").string();
  const std::string cache = tmp_.str() + "/probe-cache";
  auto killed = testing::run_process({probe, "facts", data_dir(), index_dir(), cache, "alice", "acme", "19", "kill"},
                                     {"CV_CACHE_FLUSH_S=3600", "CV_CACHE_BATCH=100000", "CV_LOG_LEVEL=error"});
  ASSERT_EQ(killed.exit_code, 128 + 9) << killed.err;
  auto next = testing::run_process({probe, "facts", data_dir(), index_dir(), cache, "bob,alice", "acme", "1"},
                                   {"CV_CACHE_FLUSH_S=0.05", "CV_CACHE_EXIT_WAIT_S=120", "CV_LOG_LEVEL=error"});
  ASSERT_EQ(next.exit_code, 0) << next.err;
  const fs::path graph = fs::path(data_dir()) / "kgraph" / "kgraph.duckdb";
  EXPECT_EQ(next.out, graph.string() + "\n");
  for (const char* user : {"alice", "bob"}) EXPECT_FALSE(fs::exists(fs::path(data_dir()) / "personvault" / user / "kgraph"));
  auto facts = db::Connection::open(graph.string(), {.read_only = true});
  std::set<std::string> subjects;
  for (const auto& row : facts->query("SELECT subject FROM facts")) subjects.insert(row[0].as_text());
  std::set<std::string> expected{"bob-s0"};
  for (int i = 0; i < 19; ++i) expected.insert("alice-s" + std::to_string(i));
  EXPECT_EQ(subjects, expected);
  auto outbox = db::Connection::open(cache + "/kg/outbox.duckdb", {.read_only = true});
  EXPECT_EQ(outbox->query_value("SELECT count(*) FROM outbox")->as_int(), 0);
}

// Facts an earlier version kept in a user's own directory stay found: the data directory's graph
// merges that file once (and says so), and the outbox rows that name it are replayed into the
// data directory's graph.
TEST_F(PersonvaultTest, FactsOfTheOlderPerUserGraphsAreMergedOnceAndTheirQueuedRowsReplayed) {
  use_faiss();
  const fs::path old_graph = fs::path(data_dir()) / "personvault" / "alice" / "kgraph" / "kgraph.duckdb";
  fs::create_directories(old_graph.parent_path());
  {
    auto conn = db::Connection::open(old_graph.string());
    conn->execute(
        "CREATE TABLE facts (id TEXT PRIMARY KEY, subject TEXT, predicate TEXT, obj TEXT, user_id TEXT, org_id TEXT, "
        "created_at TIMESTAMP DEFAULT current_timestamp, metadata JSON)");
    conn->execute("INSERT INTO facts (id, subject, predicate, obj, user_id, org_id, metadata) "
                  "VALUES ('x', 'alice-stored', 'p', 'o', 'alice', 'acme', '{}')");
    conn->execute("CHECKPOINT");
    conn->close();
  }
  const std::string cache = tmp_.str() + "/probe-cache";
  fs::create_directories(cache + "/kg");
  {
    auto conn = db::Connection::open(cache + "/kg/outbox.duckdb");
    conn->execute(
        "CREATE TABLE outbox (id BIGINT PRIMARY KEY, subject TEXT, predicate TEXT, object TEXT, meta TEXT, "
        "tries INT DEFAULT 0, created_at TIMESTAMP DEFAULT now(), graph TEXT)");
    conn->execute("INSERT INTO outbox (id, subject, predicate, object, meta, graph) VALUES (1, 'alice-queued', 'p', "
                  "'o', '{\"user_id\": \"alice\", \"org_id\": \"acme\"}', ?)",
                  {old_graph.string()});
    conn->execute("CHECKPOINT");
    conn->close();
  }
  const std::string probe = testing::program_path("personvault_probe").string();
  auto run = [&] {
    return testing::run_process({probe, "facts", data_dir(), index_dir(), cache, "bob", "acme", "1"},
                                {"CV_CACHE_FLUSH_S=0.05", "CV_CACHE_EXIT_WAIT_S=120", "CV_LOG_LEVEL=info"});
  };
  auto first = run();
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_THAT(first.err, ::testing::HasSubstr("DuckSqliteGraph: merged 1 facts from " + old_graph.string()));
  auto second = run();
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_THAT(second.err, ::testing::Not(::testing::HasSubstr("DuckSqliteGraph: merged")));
  auto facts = db::Connection::open((fs::path(data_dir()) / "kgraph" / "kgraph.duckdb").string(), {.read_only = true});
  std::set<std::string> subjects;
  for (const auto& row : facts->query("SELECT subject FROM facts")) subjects.insert(row[0].as_text());
  EXPECT_EQ(subjects, (std::set<std::string>{"alice-stored", "alice-queued", "bob-s0"}));
}

// The process-level cases below run personvault_probe over directories of their own under the
// case's temporary directory: a data directory, a saved empty FAISS index and a cache directory.
struct ProbeDirs {
  std::string data, index, cache;
};

class PersonvaultProcessTest : public PersonvaultTest {
 protected:
  ProbeDirs dirs(const std::string& name) const {
    const fs::path root = tmp_.path() / name;
    ProbeDirs d{(root / "data").string(), (root / "faiss_index").string(), (root / "cache").string()};
    if (!fs::exists(d.index)) vectorstores::providers::FaissStore(tiers_test::hash_embedding()).save_local(d.index);
    return d;
  }
  // Runs the probe's `mode` over the directories with the further arguments.
  static testing::ProcessResult probe(const std::string& mode, const ProbeDirs& d, std::vector<std::string> args,
                                      std::vector<std::string> env) {
    std::vector<std::string> argv = {testing::program_path("personvault_probe").string(), mode, d.data, d.index, d.cache};
    argv.insert(argv.end(), args.begin(), args.end());
    env.push_back("CV_LOG_LEVEL=info");
    return testing::run_process(argv, env);
  }
  // The lines "<user> <subject>" of the facts fact_search finds for each user, sorted.
  static std::vector<std::string> found(const testing::ProcessResult& r) {
    std::vector<std::string> lines;
    std::stringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  static std::vector<std::string> subjects(const std::string& graph_file) {
    std::vector<std::string> out;
    if (!fs::exists(graph_file)) return out;
    auto conn = db::Connection::open(graph_file, {.read_only = true});
    for (const auto& row : conn->query("SELECT subject FROM facts ORDER BY subject")) out.push_back(row[0].as_text());
    conn->close();
    return out;
  }
};

std::vector<std::string> fact_lines(const std::string& user, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(user + " " + user + "-s" + std::to_string(i));
  std::sort(out.begin(), out.end());
  return out;
}

// Every fact the graph holds is found by fact_search in every later process, however the writing
// process ended: at normal exit (the mirrors are saved then), killed after its facts landed in the
// graph (the mirrors were only in memory), or killed with the facts queued and then replayed by a
// next process killed in its turn. A start that finds mirrors missing writes them again and saves
// them, so the process after it needs no repair.
TEST_F(PersonvaultProcessTest, EveryFactTheGraphHoldsIsFoundByEveryLaterProcess) {
  use_faiss();
  const std::vector<std::string> quick = {"CV_CACHE_FLUSH_S=0.05", "CV_CACHE_EXIT_WAIT_S=120"};
  const std::vector<std::string> held = {"CV_CACHE_FLUSH_S=3600", "CV_CACHE_BATCH=100000"};
  struct Step {
    std::string end;  // "" (normal exit), "kill", "landed-kill"
    std::vector<std::string> env;
  };
  struct Case {
    std::string name;
    std::vector<Step> writers;
    bool repaired;  // whether the first reader finds mirrors missing (some may have been saved by a flush)
  } cases[] = {
      {"normal-exit", {{"", quick}}, false},
      {"killed-after-landing", {{"landed-kill", quick}}, true},
      {"killed-queued-then-killed-after-replay", {{"kill", held}, {"landed-kill", quick}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProbeDirs d = dirs(c.name);
    for (const auto& w : c.writers) {
      auto wrote = probe("facts", d, {"alice", "orgx", "10", w.end}, w.env);
      ASSERT_EQ(wrote.exit_code, w.end.empty() ? 0 : 128 + 9) << wrote.err;
    }
    ASSERT_EQ(subjects(d.data + "/kgraph/kgraph.duckdb").size(), 10u) << "the graph holds every fact";
    for (int reader = 0; reader < 2; ++reader) {
      auto r = probe("fact-search", d, {"alice", "orgx", "alice p o", "50"}, quick);
      ASSERT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(found(r), fact_lines("alice", 10)) << "reader " << reader;
      EXPECT_EQ(r.err.find("DuckSqliteGraph: wrote the missing mirrors of ") != std::string::npos,
                c.repaired && reader == 0)
          << "reader " << reader << ": " << r.err;
    }
  }
}

// A process that serves two data directories keeps each one's facts in that directory's graph; a
// later process serving only the second finds its facts (writing their mirrors into its own vector
// store), and removing the second directory leaves nothing of it in the first one's graph.
TEST_F(PersonvaultProcessTest, EachDataDirectoryKeepsItsOwnFacts) {
  use_faiss();
  const std::vector<std::string> quick = {"CV_CACHE_FLUSH_S=0.05", "CV_CACHE_EXIT_WAIT_S=120"};
  const ProbeDirs x = dirs("x"), y = dirs("y");
  auto wrote = probe("facts", x, {"alice," + std::string("bob@") + y.data, "orgx", "3"}, quick);
  ASSERT_EQ(wrote.exit_code, 0) << wrote.err;
  EXPECT_EQ(wrote.out, x.data + "/kgraph/kgraph.duckdb\n");
  EXPECT_THAT(subjects(x.data + "/kgraph/kgraph.duckdb"), ElementsAre("alice-s0", "alice-s1", "alice-s2"));
  EXPECT_THAT(subjects(y.data + "/kgraph/kgraph.duckdb"), ElementsAre("bob-s0", "bob-s1", "bob-s2"));
  auto only_y = probe("fact-search", y, {"bob", "orgx", "bob p o", "50"}, quick);
  ASSERT_EQ(only_y.exit_code, 0) << only_y.err;
  EXPECT_EQ(found(only_y), fact_lines("bob", 3));
  auto both = probe("fact-search", x, {"alice,bob@" + y.data, "orgx", "p o", "50"}, quick);
  ASSERT_EQ(both.exit_code, 0) << both.err;
  std::vector<std::string> expected = fact_lines("alice", 3);
  for (const auto& line : fact_lines("bob", 3)) expected.push_back(line);
  EXPECT_EQ(found(both), expected);
  fs::remove_all(fs::path(y.data).parent_path());
  EXPECT_THAT(subjects(x.data + "/kgraph/kgraph.duckdb"), ElementsAre("alice-s0", "alice-s1", "alice-s2"));
  auto x_again = probe("fact-search", x, {"alice,bob", "orgx", "p o", "50"}, quick);
  ASSERT_EQ(x_again.exit_code, 0) << x_again.err;
  EXPECT_EQ(found(x_again), fact_lines("alice", 3)) << "nothing of bob's facts is left in x";
}

// A graph file merged once is never merged again, wherever the data directory is moved or copied:
// the facts deleted after the merge stay deleted. Also when the merge was recorded by an earlier
// version (by path alone, the table graph_merges without its digest) and the tree moved before
// the next start.
TEST_F(PersonvaultProcessTest, AMergedTierGraphIsNeverMergedAgainAfterTheTreeMovesOrIsCopied) {
  use_faiss();
  const std::vector<std::string> quick = {"CV_CACHE_FLUSH_S=0.05", "CV_CACHE_EXIT_WAIT_S=120"};
  for (const bool earlier_version : {false, true}) {
    const std::string name = earlier_version ? "recorded-by-path" : "recorded";
    SCOPED_TRACE(name);
    const ProbeDirs d = dirs(name);
    const fs::path old_graph = fs::path(d.data) / "personvault" / "alice" / "kgraph" / "kgraph.duckdb";
    fs::create_directories(old_graph.parent_path());
    {
      auto conn = db::Connection::open(old_graph.string());
      conn->execute(
          "CREATE TABLE facts (id TEXT PRIMARY KEY, subject TEXT, predicate TEXT, obj TEXT, user_id TEXT, org_id TEXT, "
          "created_at TIMESTAMP DEFAULT current_timestamp, metadata JSON)");
      for (int i = 0; i < 3; ++i)
        conn->execute("INSERT INTO facts (id, subject, predicate, obj, user_id, org_id, metadata) VALUES (?, ?, 'p', "
                      "'o', 'alice', 'orgx', '{\"user_id\": \"alice\", \"org_id\": \"orgx\"}')",
                      {"old" + std::to_string(i), "alice-old" + std::to_string(i)});
      conn->execute("CHECKPOINT");
      conn->close();
    }
    auto first = probe("facts", d, {"bob", "orgx", "1"}, quick);
    ASSERT_EQ(first.exit_code, 0) << first.err;
    ASSERT_THAT(first.err, ::testing::HasSubstr("DuckSqliteGraph: merged 3 facts from " + old_graph.string()));
    {
      auto graph = db::Connection::open(d.data + "/kgraph/kgraph.duckdb");
      graph->execute("DELETE FROM facts WHERE subject LIKE 'alice-old%'");
      if (earlier_version) graph->execute("ALTER TABLE graph_merges DROP COLUMN digest");
      graph->execute("CHECKPOINT");
      graph->close();
    }
    const fs::path first_root = fs::path(d.data).parent_path();
    fs::copy(first_root, tmp_.path() / (name + "-copied"), fs::copy_options::recursive);
    fs::rename(first_root, tmp_.path() / (name + "-moved"));
    for (const std::string& place : {name + "-moved", name + "-copied"}) {
      SCOPED_TRACE(place);
      const ProbeDirs p = dirs(place);
      auto later = probe("facts", p, {"bob", "orgx", "1"}, quick);
      ASSERT_EQ(later.exit_code, 0) << later.err;
      EXPECT_THAT(later.err, ::testing::Not(::testing::HasSubstr("DuckSqliteGraph: merged")));
      EXPECT_THAT(later.err, ::testing::HasSubstr(" holds the facts merged from " + old_graph.string() + " already"));
      EXPECT_THAT(subjects(p.data + "/kgraph/kgraph.duckdb"), ElementsAre("bob-s0"));
      auto again = probe("fact-search", p, {"alice", "orgx", "alice old p o", "50"}, quick);
      ASSERT_EQ(again.exit_code, 0) << again.err;
      EXPECT_TRUE(found(again).empty()) << again.out;
    }
  }
}

TEST_F(PersonvaultTest, ASecondProcessOnTheDataDirectoryIsToldWhyAtFirstUse) {
  // Another host runs on the same directories: it holds the fact outbox of the caching layer.
  use_faiss();
  const fs::path kg_cache = fs::path(cache_dir()) / "kg";
  fs::create_directories(kg_cache);
  corvantis::testing::DuckLockHolder other((kg_cache / "outbox.duckdb").string());
  for (const char* org : {"acme", "beta"}) {
    try {
      Personvault memory("u1", std::string(org));
      ADD_FAILURE() << "built a user memory on a data directory another process holds";
    } catch (const db::DatabaseInUseError& e) {
      EXPECT_EQ(e.directory(), kg_cache.string());
      EXPECT_EQ(e.holder_pid(), std::optional<long>(other.pid()));
      EXPECT_THAT(e.what(), ::testing::HasSubstr("Give each process a data directory of its own"));
    }
  }
  // Once it has stopped, the same process works on without a restart.
  ASSERT_EQ(other.release(), 0);
  Personvault memory("u1", std::string("acme"));
  memory.set_profile_field("theme", "dark");
  EXPECT_FALSE(memory.upsert_fact("u1", "likes", "tea").empty());
}

TEST_F(PersonvaultTest, FactsOptionsAndSummary) {
  use_recording();
  graph_->hits = {Json{{"subject", "u1"}, {"predicate", "likes"}, {"object", "tea"}, {"score", 0.5}}};
  Personvault memory("u1", std::string("acme"));
  LogCapture logs;
  const std::string id = memory.upsert_fact("u1", "likes", "tea");
  EXPECT_EQ(memory.upsert_fact("u1", "likes", "tea"), id);
  Personvault other("u2", std::string("acme"));
  EXPECT_NE(other.upsert_fact("u1", "likes", "tea"), id);
  EXPECT_EQ(logs.count("Fact upserted id=" + id), 2u);
  ASSERT_TRUE(eventually([&] { return graph_->calls("upsert_fact").size() == 3; }));
  EXPECT_EQ(graph_->calls("upsert_fact")[0].options["metadata"], (Json{{"user_id", "u1"}, {"org_id", "acme"}}));

  EXPECT_EQ(memory.fact_search("tea"), graph_->hits);
  memory.fact_search("tea", 2);
  memory.set_profile_field("theme", "dark");
  const Json s = memory.summary();
  EXPECT_EQ(s, (Json{{"profile", {{"theme", "dark"}}}, {"facts", graph_->hits}}));
  EXPECT_EQ(logs.count("Summary Personvault(user_id='u1', org_id='acme')"), 1u);
  const auto searches = graph_->calls("search");
  ASSERT_EQ(searches.size(), 3u);
  EXPECT_EQ(searches[0].options, (Json{{"user_id", "u1"}, {"org_id", "acme"}, {"k", 5}}));
  EXPECT_EQ(searches[1].options["k"], 2);
  EXPECT_EQ(searches[2].query, "*");
  EXPECT_EQ(searches[2].options, (Json{{"user_id", "u1"}, {"org_id", "acme"}, {"k", 10}}));

  graph_->hits.clear();
  EXPECT_EQ(other.summary(), (Json{{"profile", Json::object()}, {"facts", Json::array()}}));
}

TEST_F(PersonvaultTest, AFactIsFoundAfterTheFlushInItsOrganisationOnly) {
  use_faiss();
  Personvault acme("u1", std::string("acme")), beta("u1", std::string("beta"));
  acme.upsert_fact("u1", "drinks", "darjeeling");
  beta.upsert_fact("u1", "drinks", "espresso");
  auto objects = [](const std::vector<Json>& facts) {
    std::vector<std::string> out;
    for (const auto& f : facts) out.push_back(f.value("object", ""));
    return out;
  };
  ASSERT_TRUE(eventually([&] { return !acme.fact_search("drinks").empty() && !beta.fact_search("drinks").empty(); }));
  EXPECT_EQ(objects(acme.fact_search("drinks")), (std::vector<std::string>{"darjeeling"}));
  EXPECT_EQ(objects(beta.fact_search("drinks")), (std::vector<std::string>{"espresso"}));
  EXPECT_EQ(objects(acme.summary()["facts"].get<std::vector<Json>>()), (std::vector<std::string>{"darjeeling"}));
}

}  // namespace
}  // namespace corvantis::agents::memory
