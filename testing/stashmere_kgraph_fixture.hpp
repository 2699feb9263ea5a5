#pragma once
// Fixtures of the caching knowledge graph's test files: a graph that forwards to another and fails
// or blocks on demand, and each test's directories with the process's real fact graph.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvantis/cache/stashmere.hpp"
#include "corvantis/common/exit_hooks.hpp"
#include "corvantis/db/duck.hpp"
#include "corvantis/kgraph/providers/duckdb_sqlite/triplefold.hpp"
#include "corvantis/utils/memory_tools.hpp"
#include "testing/memory_store_double.hpp"
#include "testing/stashmere_test_support.hpp"
#include "testing/support.hpp"

namespace corvantis::cache::test_support {

using kgraph::providers::duckdb_sqlite::DuckSqliteGraph;
using kgraph::testing_double::install_default_store;
using kgraph::testing_double::MemoryBackingStore;

// A graph that forwards to another and can fail or block on demand, counting calls.
class ControlledGraph : public kgraph::KGraphBase {
 public:
  explicit ControlledGraph(std::shared_ptr<kgraph::KGraphBase> inner) : inner_(std::move(inner)) {}
  std::atomic<int> probe_failures{0};
  std::atomic<int> upsert_failures{0};
  std::atomic<int> delete_failures{0};
  std::atomic<int> check_failures{0};  // check_fact cannot answer (an outage)
  std::optional<std::string> path;     // db_path()
  std::vector<std::string> adopted;    // adopted_db_paths()
  std::atomic<bool> block{false};
  std::atomic<int> upserts{0};
  std::mutex mu;
  std::vector<std::string> subjects;
  kgraph::NeighbourOptions last_neighbour_options;
  std::string last_entity;
  kgraph::KGraphSearchOptions last_search;
  std::vector<int> purge_days;  // one entry per purge_expired call
  kgraph::DeleteContextOptions last_delete_context;
  kgraph::FetchByMetadataOptions last_fetch;
  std::vector<std::size_t> batches;  // sizes of the upsert_facts calls
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return subjects;
  }
  std::vector<std::size_t> batch_sizes() {
    std::lock_guard lock(mu);
    return batches;
  }

  std::vector<std::string> upsert_facts(const std::vector<kgraph::FactRecord>& facts) override {
    {
      std::lock_guard lock(mu);
      batches.push_back(facts.size());
    }
    // Fact by fact, each with its acknowledgement.
    std::vector<std::string> ids;
    for (const auto& f : facts) ids.push_back(upsert_one(f));
    return ids;
  }
  std::string upsert_fact(const std::string& s, const std::string& p, const std::string& o,
                          const Json& m) override {
    return upsert_one({s, p, o, m});
  }
  std::string upsert_one(const kgraph::FactRecord& f) {
    while (block) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ++upserts;
    if (upsert_failures > 0) {
      --upsert_failures;
      throw utils::ValueError("graph down");
    }
    {
      std::lock_guard lock(mu);
      subjects.push_back(f.subject);
    }
    return inner_ ? inner_->upsert_facts({f}).at(0) : "id";
  }
  std::vector<Json> search(const std::string& q, const kgraph::KGraphSearchOptions& o) override {
    last_search = o;
    return inner_ ? inner_->search(q, o) : std::vector<Json>{};
  }
  std::vector<Json> get_neighbours(const std::string& e, const kgraph::NeighbourOptions& o) override {
    last_entity = e;
    last_neighbour_options = o;
    return {Json{{"subject", e}}};
  }
  void purge_expired(const kgraph::PurgeOptions& o) override { purge_days.push_back(o.days); }
  std::int64_t delete_context(const kgraph::DeleteContextOptions& o) override {
    if (delete_failures > 0) {
      --delete_failures;
      throw utils::Error("graph down");
    }
    {
      std::lock_guard lock(mu);
      subjects.push_back("delete " + o.org_id + "/" + o.graph_slice_id);
    }
    last_delete_context = o;
    return inner_ ? inner_->delete_context(o) : 7;
  }
  std::vector<Json> fetch_by_metadata(const kgraph::FetchByMetadataOptions& o) override {
    last_fetch = o;
    return {Json{{"org_id", o.org_id}}};
  }
  void check_fact(const std::string& s, const std::string& p, const std::string& o, const Json& m) override {
    if (check_failures > 0) {
      --check_failures;
      throw utils::Error("graph down");
    }
    if (inner_) inner_->check_fact(s, p, o, m);
    else KGraphBase::check_fact(s, p, o, m);
  }
  std::optional<std::string> db_path() const override { return inner_ ? inner_->db_path() : path; }
  std::vector<std::string> adopted_db_paths() const override { return adopted; }
  bool has_conn() const override { return true; }
  std::optional<Json> conn_fetchone(const std::string& sql) override {
    if (probe_failures > 0) {
      --probe_failures;
      throw utils::Error("connection refused");
    }
    EXPECT_EQ(sql, "SELECT 1");
    return Json::array({1});
  }
  std::string class_name() const override { return "ControlledGraph"; }

 private:
  std::shared_ptr<kgraph::KGraphBase> inner_;
};

// Each test's directories; the flush threads are stopped (exit hooks) before they are removed.
class CachingKGraphTest : public ::testing::Test {
 protected:
  // The process's graph (and so its one wrapper, whose thread the exit hooks end) is built anew
  // for each case, as it is when the case runs alone.
  void SetUp() override {
    agents::tools::clear_module_config();
    DuckSqliteGraph::_forget_instance();
  }
  void TearDown() override { core::run_exit_hooks(); }

  // The process's real fact graph, mirroring into an in-memory store.
  std::shared_ptr<DuckSqliteGraph> real_graph() {
    store_ = std::make_shared<MemoryBackingStore>();
    install_default_store("cache_test_store", store_);
    return DuckSqliteGraph::create((tmp_.path() / "graph").string());
  }
  static std::int64_t fact_count(DuckSqliteGraph& g) {
    return g.conn()->query_value("SELECT count(*) FROM facts")->as_int();
  }
  static std::int64_t outbox_count(CachingKGraph& c) {
    return c.outbox()->query_value("SELECT count(*) FROM outbox")->as_int();
  }
  std::string cache_root() const { return (tmp_.path() / "cache").string(); }
  // The real graph behind a ControlledGraph and its wrapper, whose flush thread is held back: it
  // flushes the first fact at once, then only after an hour or 100000 facts.
  struct Held {
    std::shared_ptr<DuckSqliteGraph> real;
    std::shared_ptr<ControlledGraph> graph;
    std::shared_ptr<CachingKGraph> cached;
  };
  Held held_wrapper() {
    EnvGuard flush("CV_CACHE_FLUSH_S", "3600");
    EnvGuard batch("CV_CACHE_BATCH", "100000");
    Held h;
    h.real = real_graph();
    h.graph = std::make_shared<ControlledGraph>(h.real);
    h.cached = CachingKGraph::create(h.graph, {.cache_dir = cache_root()});
    return h;
  }
  // An outbox file as an earlier version wrote it (no op column; without graph_column no graph
  // column either), open for the test to fill; closed before a wrapper opens it.
  std::shared_ptr<db::Connection> old_outbox(bool graph_column) const {
    const fs::path kg = fs::path(cache_root()) / "kg";
    fs::create_directories(kg);
    auto conn = db::Connection::open((kg / "outbox.duckdb").string());
    conn->execute(std::string("CREATE TABLE outbox (id BIGINT PRIMARY KEY, subject TEXT, predicate TEXT, object TEXT, "
                              "meta TEXT, tries INT DEFAULT 0, created_at TIMESTAMP DEFAULT now()") +
                  (graph_column ? ", graph TEXT)" : ")"));
    return conn;
  }

  TempDir tmp_;
  std::shared_ptr<MemoryBackingStore> store_;
};

}  // namespace corvantis::cache::test_support
