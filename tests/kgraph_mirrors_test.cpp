// The fact graph's start over real vector stores: the fake Milvus server, counting what each start
// asks of it, and FAISS indexes on disk. A start looks up the mirrors of the rows it does not know
// to be durable in the store, and a sample of the others; every mirror the store lacks is written
// again, whatever lost it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "corvantis/kgraph/providers/duckdb_sqlite/triplefold.hpp"
#include "corvantis/utils/memory_tools.hpp"
#include "corvantis/stores/vectorstores/factory.hpp"
#include "corvantis/vectorstores/providers/faiss_store.hpp"
#include "corvantis/vectorstores/providers/flatindexer.hpp"
#include "corvantis/vectorstores/providers/hash_embeddings.hpp"
#include "corvantis/vectorstores/providers/vellumark.hpp"
#include "testing/fake_milvus.hpp"
#include "testing/log_capture.hpp"
#include "testing/support.hpp"

namespace corvantis {
namespace {

namespace fs = std::filesystem;
using Graph = kgraph::providers::duckdb_sqlite::DuckSqliteGraph;
using vectorstores::providers::FaissStore;
using vectorstores::providers::FAISSVectorStoreProvider;
using vectorstores::providers::HashEmbeddings;
using vectorstores::providers::MilvusVectorStoreProvider;

// n facts of one user, numbered from `from`, written in batches as a write-behind replay writes them.
void write_facts(Graph& graph, int from, int n) {
  std::vector<kgraph::FactRecord> batch;
  for (int i = from; i < from + n; ++i) {
    batch.push_back({"entity " + std::to_string(i), "relates_to", "thing " + std::to_string(i),
                     Json{{"user_id", "u1"}, {"org_id", "o1"}}});
    if (batch.size() == 500 || i + 1 == from + n) {
      graph.upsert_facts(batch);
      batch.clear();
    }
  }
}

std::vector<std::string> fact_ids(Graph& graph) {
  std::vector<std::string> ids;
  for (const auto& row : graph.conn()->query("SELECT id FROM facts ORDER BY id")) ids.push_back(row[0].as_text());
  return ids;
}

// How many of the ids the store holds.
std::size_t held(Graph& graph, const std::vector<std::string>& ids) {
  std::size_t n = 0;
  for (std::size_t from = 0; from < ids.size(); from += 500) {
    std::vector<std::string> chunk(ids.begin() + from, ids.begin() + std::min(ids.size(), from + 500));
    n += graph.vector_store()->get_by_ids(chunk).size();
  }
  return n;
}

// The Milvus provider over a fake server, registered under `name` and made the default store.
void use_milvus(const std::string& name, testing::FakeMilvusServer& server) {
  vectorstores::VectorStoreFactory::register_provider(
      name, [&server](const utils::AgentConfig& base) -> std::shared_ptr<vectorstores::VectorStore> {
        utils::AgentConfig c = base;
        c.vector_store.milvus.uri = server.uri();
        c.vector_store.milvus.fallback_dim = 16;
        c.vector_store.milvus.timeout = 10.0;
        c.api_keys_from_env = false;
        return std::make_shared<MilvusVectorStoreProvider>(c);
      });
  utils::AgentConfig config;
  config.vector_store.provider = name;
  agents::tools::set_module_config(config);
}

class MilvusStart : public ::testing::Test {
 protected:
  void SetUp() override {
    server.start();
    use_milvus("milvus_counted", server);
    Graph::_forget_instance();
  }

  // A start of the graph (a new process would build it so): the graph and how many lookups of
  // mirrors it sent to the server.
  std::shared_ptr<Graph> start(std::size_t* lookups) {
    Graph::_forget_instance();
    server.clear_requests();
    auto graph = Graph::create(dir.str());
    *lookups = 0;
    for (const auto& path : server.request_paths())
      if (path == "/v2/vectordb/entities/get" || path == "/v2/vectordb/entities/query") ++*lookups;
    return graph;
  }

  testing::FakeMilvusServer server;
  testing::TempDir dir;
};

// A start asks the store a bounded number of questions, however many facts the graph holds: the
// rows whose mirrors the store acknowledged are marked and only sampled. Rows written by a process
// that ended before marking them are looked up once, then marked.
TEST_F(MilvusStart, AStartLooksUpOnlyTheMirrorsItDoesNotKnowToBeStored) {
  std::size_t lookups = 0;
  auto graph = start(&lookups);
  write_facts(*graph, 0, 3000);
  graph->save_mirrors();  // what normal exit does
  graph = start(&lookups);
  EXPECT_LE(lookups, 1u) << "3000 facts, every mirror acknowledged";
  EXPECT_EQ(graph->conn()->query_value("SELECT count(*) FROM facts WHERE mirror_gen IS NULL")->as_int(), 0);

  // A process killed before it marked its rows: they are looked up once (the sample and 1500 rows
  // in chunks of 512), then marked.
  write_facts(*graph, 3000, 1500);
  graph = start(&lookups);
  EXPECT_EQ(lookups, 1u + 3u);
  graph = start(&lookups);
  EXPECT_LE(lookups, 1u);
  EXPECT_EQ(held(*graph, fact_ids(*graph)), 4500u);
}

// A store that lost mirrors the graph had marked (here: emptied behind its back) is found out by
// the sample, and every mirror is written again; so is a store the marks were not made for.
TEST_F(MilvusStart, MirrorsLostByTheStoreAreWrittenAgain) {
  std::size_t lookups = 0;
  auto graph = start(&lookups);
  write_facts(*graph, 0, 1200);
  graph->save_mirrors();
  const std::vector<std::string> ids = fact_ids(*graph);
  for (std::size_t from = 0; from < ids.size(); from += 400)
    graph->vector_store()->delete_(std::vector<std::string>(ids.begin() + from, ids.begin() + std::min(ids.size(), from + 400)));
  ASSERT_EQ(held(*graph, ids), 0u);
  testing::LogCapture logs;
  graph = start(&lookups);
  EXPECT_TRUE(logs.contains("DuckSqliteGraph: the vector store lacks mirrors of facts it had stored; checking every fact"));
  EXPECT_TRUE(logs.contains("DuckSqliteGraph: wrote the missing mirrors of 1200 facts"));
  EXPECT_EQ(held(*graph, ids), 1200u);
  EXPECT_EQ(graph->search("entity 7 relates_to thing 7", {.user_id = "u1", .org_id = "o1", .k = 50}).size() > 0, true);
  graph = start(&lookups);
  EXPECT_LE(lookups, 1u);

  // A new server (another store): the marks say nothing of it.
  testing::FakeMilvusServer other;
  other.start();
  use_milvus("milvus_other", other);
  logs.clear();
  graph = start(&lookups);
  EXPECT_TRUE(logs.contains("DuckSqliteGraph: wrote the missing mirrors of 1200 facts"));
  EXPECT_EQ(held(*graph, ids), 1200u);
}

// A file written before marks: its rows start unknown, are looked up by the first start and marked.
TEST_F(MilvusStart, AFileWrittenBeforeMarksIsCheckedOnceThenMarked) {
  std::size_t lookups = 0;
  auto graph = start(&lookups);
  write_facts(*graph, 0, 1100);
  graph->save_mirrors();
  // The file as an earlier version left it: no column, no table of marks.
  graph->conn()->execute("DROP INDEX idx_user");
  graph->conn()->execute("DROP INDEX idx_org_created");
  graph->conn()->execute("ALTER TABLE facts DROP COLUMN mirror_gen");
  graph->conn()->execute("DROP TABLE mirror_marks");
  graph->conn()->execute("CHECKPOINT");
  graph = start(&lookups);
  EXPECT_EQ(lookups, 3u) << "1100 rows in chunks of 512, nothing marked to sample";
  graph = start(&lookups);
  EXPECT_LE(lookups, 1u);
}

// FAISS keeps what a save wrote: rows are marked by the graph's save, and a directory put back to
// an older copy, or a process killed before its save, loses no mirror for good.
class FaissStart : public ::testing::Test {
 protected:
  void SetUp() override {
    index = (dir.path() / "faiss_index").string();
    FaissStore::from_documents({core::Document{.page_content = "an item", .metadata = {{"user_id", "u9"}}}}, embedding)
        ->save_local(index);
    vectorstores::VectorStoreFactory::register_provider(
        "faiss_hash", [this](const utils::AgentConfig& base) -> std::shared_ptr<vectorstores::VectorStore> {
          utils::AgentConfig c = base;
          c.vector_store.index_path = index;
          return std::make_shared<FAISSVectorStoreProvider>(c, embedding);
        });
    utils::AgentConfig config;
    config.vector_store.provider = "faiss_hash";
    agents::tools::set_module_config(config);
  }

  // A start in a new process: the index is loaded again from its directory.
  std::shared_ptr<Graph> start() {
    Graph::_forget_instance();
    vectorstores::VectorStoreFactory::reset();
    return Graph::create((dir.path() / "kg").string());
  }

  testing::TempDir dir;
  std::string index;
  std::shared_ptr<HashEmbeddings> embedding = std::make_shared<HashEmbeddings>(HashEmbeddings::Options{.dim = 16});
};

TEST_F(FaissStart, MirrorsAreMarkedBySavesAndNoneIsLostForGood) {
  auto graph = start();
  write_facts(*graph, 0, 600);
  // Not saved yet: nothing is marked.
  EXPECT_EQ(graph->conn()->query_value("SELECT count(*) FROM facts WHERE mirror_gen IS NOT NULL")->as_int(), 0);
  graph->save_mirrors();
  EXPECT_EQ(graph->conn()->query_value("SELECT count(*) FROM facts WHERE mirror_gen IS NULL")->as_int(), 0);
  const fs::path backup = dir.path() / "backup";
  fs::copy(index, backup, fs::copy_options::recursive);

  write_facts(*graph, 600, 600);
  graph->save_mirrors();
  // The directory put back to the copy made before the second save.
  fs::remove_all(index);
  fs::copy(backup, index, fs::copy_options::recursive);
  testing::LogCapture logs;
  graph = start();
  EXPECT_TRUE(logs.contains("DuckSqliteGraph: the vector store lacks mirrors of facts it had stored; checking every fact"));
  EXPECT_TRUE(logs.contains("DuckSqliteGraph: wrote the missing mirrors of 600 facts"));
  EXPECT_EQ(held(*graph, fact_ids(*graph)), 1200u);

  // A process killed after writing facts and before saving the index: the next start writes them.
  write_facts(*graph, 1200, 300);
  logs.clear();
  graph = start();
  EXPECT_TRUE(logs.contains("DuckSqliteGraph: wrote the missing mirrors of 300 facts"));
  EXPECT_FALSE(logs.contains("checking every fact"));
  graph = start();
  EXPECT_EQ(held(*graph, fact_ids(*graph)), 1500u);
  EXPECT_EQ(graph->conn()->query_value("SELECT count(*) FROM facts WHERE mirror_gen IS NULL")->as_int(), 0);
}

}  // namespace
}  // namespace corvantis
