// Queues facts through the caching graph, then ends.
//   stashmere_outbox_child <graph_dir> <cache_dir> <n> <ids_file> [return <prefix>]
// Writes one fact id per line to ids_file (complete before the end). Without "return" it kills
// itself with SIGKILL, leaving the outbox behind (run it with a long CV_CACHE_FLUSH_S so that all
// but the first fact are still queued at the kill); the facts are ("s<i>", "p", "o<i>"). With
// "return" the facts are ("<prefix><i>", "p", "o<i>") and main returns: the exit hooks get
// CV_CACHE_EXIT_WAIT_S for the final replay, as in a short-lived host.
//   stashmere_outbox_child <graph_dir> <cache_dir> delete-kill
// Lands ("other", "p", "o", slice s2) and ("alice", "p", "o", slice s1, version 1), queues alice's
// version 2, then calls delete_context for slice s1 through a graph that kills the process with
// SIGKILL when the delete reaches it (after the outbox has recorded it).
//   stashmere_outbox_child full-disk <graph_dir> <cache_dir> <fill_dir> <report>
// Operations through the caching graph while the file system of <fill_dir> (a small one, holding
// the graph or the outbox) is full, and after space returns: see full_disk below.
//   stashmere_outbox_child upsert-kill <graph> <cache_dir> <subject> <value> <slice>
// A worker killed before its flush: lands a fact of organisation "ow" (the flush thread's first
// item goes at once), then acknowledges (<subject>, "p", "o") with metadata user u1, organisation
// o1, graph_slice_id <slice> and value <value>, prints "acked" and kills itself with SIGKILL.
// <graph> is a DuckDB graph directory, or "pg:<table>:<connection string>" for the PostgreSQL
// graph (run it with a long CV_CACHE_FLUSH_S).
//   stashmere_outbox_child move-kill <graph> <cache_dir>
// The same for a fact that moves: first lands straight on the graph ("k1", "p", "o") of user u1,
// organisation o1 in slice "keep" with value 1, and beside it the same triple of user u2 (slice
// "keep"), of organisation o2 (slice "doomed") and at level 5 (slice "keep"), each with value 1;
// then acknowledges k1 of u1, o1 in slice "doomed" with value 2 and is killed.
//   stashmere_outbox_child clock-run <graph_dir> <cache_dir> <offset_ms>
// A worker whose wall clock is <offset_ms> ahead of the system's (behind when negative):
// acknowledges ("f", "p", "o") of user u1, organisation o1, slice "s1" with value <offset_ms>,
// waits until the outbox is empty (the fact replayed), prints "drained" and kills itself.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <chrono>
#include <fstream>
#include <iostream>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "corvantis/cache/stashmere.hpp"
#include "testing/memory_store_double.hpp"
#include "corvantis/db/duck.hpp"
#include "corvantis/kgraph/aurora.hpp"
#include "corvantis/kgraph/providers/duckdb_sqlite/triplefold.hpp"

namespace {

using namespace corvantis;

// The DuckDB graph, except that a delete kills the process before it runs.
class KillOnDelete : public kgraph::KGraphBase {
 public:
  explicit KillOnDelete(std::shared_ptr<kgraph::KGraphBase> inner) : inner_(std::move(inner)) {}
  std::string upsert_fact(const std::string& s, const std::string& p, const std::string& o, const Json& m) override {
    return inner_->upsert_fact(s, p, o, m);
  }
  std::vector<std::string> upsert_facts(const std::vector<kgraph::FactRecord>& facts) override {
    return inner_->upsert_facts(facts);
  }
  void check_fact(const std::string& s, const std::string& p, const std::string& o, const Json& m) override {
    inner_->check_fact(s, p, o, m);
  }
  std::vector<Json> search(const std::string& q, const kgraph::KGraphSearchOptions& o) override {
    return inner_->search(q, o);
  }
  std::vector<Json> get_neighbours(const std::string& e, const kgraph::NeighbourOptions& o) override {
    return inner_->get_neighbours(e, o);
  }
  void purge_expired(const kgraph::PurgeOptions& o) override { inner_->purge_expired(o); }
  std::int64_t delete_context(const kgraph::DeleteContextOptions&) override {
    kill(getpid(), SIGKILL);
    pause();
    return 0;
  }
  std::vector<Json> fetch_by_metadata(const kgraph::FetchByMetadataOptions& o) override {
    return inner_->fetch_by_metadata(o);
  }
  std::optional<std::string> db_path() const override { return inner_->db_path(); }

 private:
  std::shared_ptr<kgraph::KGraphBase> inner_;
};

int delete_kill(const char* graph_dir, const char* cache_dir) {
  auto graph = std::make_shared<KillOnDelete>(kgraph::providers::duckdb_sqlite::DuckSqliteGraph::create(graph_dir));
  auto cached = cache::CachingKGraph::create(graph, {.cache_dir = std::string(cache_dir)});
  auto meta = [](const char* slice, int version) {
    return Json{{"user_id", "u1"}, {"org_id", "o1"}, {"graph_slice_id", slice}, {"version", version}};
  };
  cached->upsert_fact("other", "p", "o", meta("s2", 0));
  cached->upsert_fact("alice", "p", "o", meta("s1", 1));
  std::vector<std::int64_t> rids;
  for (const auto& row : cached->outbox()->query("SELECT id FROM outbox ORDER BY id")) rids.push_back(row[0].as_int());
  cached->flush_ids(rids);
  cached->upsert_fact("alice", "p", "o", meta("s1", 2));
  cached->delete_context({.org_id = "o1", .graph_slice_id = "s1"});
  return 1;  // not reached
}

// A DuckDB graph directory, or "pg:<table>:<connection string>" for the PostgreSQL graph.
std::shared_ptr<kgraph::KGraphBase> open_graph(const std::string& graph_spec) {
  if (graph_spec.rfind("pg:", 0) == 0) {
    const auto colon = graph_spec.find(':', 3);
    auto pg = std::make_shared<kgraph::AuroraGraphStore>(graph_spec.substr(colon + 1), graph_spec.substr(3, colon - 3));
    pg->ensure_schema();
    return pg;
  }
  return kgraph::providers::duckdb_sqlite::DuckSqliteGraph::create(graph_spec);
}

int upsert_kill(const std::string& graph_spec, const char* cache_dir, const std::string& subject, int value,
                const std::string& slice, bool land_first = false) {
  std::shared_ptr<kgraph::KGraphBase> graph = open_graph(graph_spec);
  if (land_first) {
    auto meta = [](const char* user, const char* org, const char* slice, int level) {
      Json m{{"user_id", user}, {"org_id", org}, {"graph_slice_id", slice}, {"value", 1}};
      if (level != 0) m["role_level"] = level;
      return m;
    };
    graph->upsert_fact("k1", "p", "o", meta("u1", "o1", "keep", 0));
    graph->upsert_fact("k1", "p", "o", meta("u2", "o1", "keep", 0));
    graph->upsert_fact("k1", "p", "o", meta("u1", "o2", "doomed", 0));
    graph->upsert_fact("k1", "p", "o", meta("u1", "o1", "keep", 5));
  }
  auto cached = cache::CachingKGraph::create(graph, {.cache_dir = std::string(cache_dir)});
  cached->upsert_fact("warmup", "p", "o", Json{{"user_id", "u1"}, {"org_id", "ow"}});
  for (int i = 0; i < 1000 && cached->outbox()->query_value("SELECT count(*) FROM outbox")->as_int() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  cached->upsert_fact(subject, "p", "o",
                      Json{{"user_id", "u1"}, {"org_id", "o1"}, {"graph_slice_id", slice}, {"value", value}});
  std::cout << "acked" << std::endl;
  kill(getpid(), SIGKILL);
  pause();
  return 1;
}

int clock_run(const char* graph_dir, const char* cache_dir, int offset_ms) {
  auto graph = kgraph::providers::duckdb_sqlite::DuckSqliteGraph::create(graph_dir);
  const std::int64_t offset = std::int64_t{offset_ms} * 1000;
  auto cached = cache::CachingKGraph::create(
      graph, {.cache_dir = std::string(cache_dir), .wall_micros = [offset] {
                using namespace std::chrono;
                return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count() + offset;
              }});
  cached->upsert_fact("f", "p", "o", Json{{"user_id", "u1"}, {"org_id", "o1"}, {"graph_slice_id", "s1"}, {"value", offset_ms}});
  for (int i = 0; i < 2000 && cached->outbox()->query_value("SELECT count(*) FROM outbox")->as_int() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::cout << "drained" << std::endl;
  kill(getpid(), SIGKILL);
  pause();
  return 1;
}

// Fills the file system holding `dir` with one file, to the last byte it takes.
void fill_disk(const std::string& file) {
  std::ofstream out(file, std::ios::binary);
  const std::string block(4096, 'x');
  for (std::size_t size = block.size(); size > 0; size /= 2) {
    while (out.write(block.data(), static_cast<std::streamsize>(size)) && out.flush()) {
    }
    out.clear();
  }
}

// 300 operations through the caching graph while the file system of <fill_dir> is full; space
// returns after 200 of them, inside the process. Writes to <report> the operations that were
// acknowledged ("upsert <subject> <slice> <value>", "delete <slice>"), then, once the outbox is
// empty (or after 60 s), "fact <subject>|<slice>|<value>" per fact of organisation o1, "outbox <n>"
// and "refused <n>".
int full_disk(const char* graph_dir, const char* cache_dir, const std::string& fill_dir, const char* report) {
  auto graph = kgraph::providers::duckdb_sqlite::DuckSqliteGraph::create(graph_dir);
  auto cached = cache::CachingKGraph::create(graph, {.cache_dir = std::string(cache_dir)});
  const std::string filler = fill_dir + "/filler";
  fill_disk(filler);
  std::vector<std::string> acked;
  unsigned state = 12345;
  auto next = [&] { return (state = state * 1103515245u + 12345u) >> 16; };
  for (int i = 0; i < 300; ++i) {
    if (i == 200) std::remove(filler.c_str());
    const std::string slice = next() % 2 == 0 ? "s1" : "s2";
    try {
      if (next() % 8 == 0) {
        cached->delete_context({.org_id = "o1", .graph_slice_id = slice});
        acked.push_back("delete " + slice);
      } else {
        const std::string subject = "k" + std::to_string(next() % 7);
        cached->upsert_fact(subject, "p", "o",
                            Json{{"user_id", "u1"}, {"org_id", "o1"}, {"graph_slice_id", slice}, {"value", i}});
        acked.push_back("upsert " + subject + " " + slice + " " + std::to_string(i));
      }
    } catch (const std::exception&) {
      // Not acknowledged.
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  std::int64_t left = -1;
  for (int i = 0; i < 1200; ++i) {
    try {
      left = cached->outbox()->query_value("SELECT count(*) FROM outbox")->as_int();
      if (left == 0) break;
    } catch (const std::exception&) {
      left = -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::ofstream out(report);
  for (const auto& a : acked) out << a << "\n";
  for (const Json& f : graph->fetch_by_metadata({.org_id = "o1"}))
    out << "fact " << f["subject"].get<std::string>() << "|" << f["metadata"]["graph_slice_id"].get<std::string>()
        << "|" << f["metadata"]["value"].get<int>() << "\n";
  out << "outbox " << left << "\n";
  out << "refused " << cached->outbox()->query_value("SELECT count(*) FROM refused")->as_int() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "full-disk") {
    corvantis::kgraph::testing_double::install_default_store(
        "child_store", std::make_shared<corvantis::kgraph::testing_double::MemoryBackingStore>());
    return full_disk(argv[2], argv[3], argv[4], argv[5]);
  }
  if (argc == 7 && std::string(argv[1]) == "upsert-kill") {
    corvantis::kgraph::testing_double::install_default_store(
        "child_store", std::make_shared<corvantis::kgraph::testing_double::MemoryBackingStore>());
    return upsert_kill(argv[2], argv[3], argv[4], std::stoi(argv[5]), argv[6]);
  }
  if (argc == 4 && std::string(argv[1]) == "move-kill") {
    corvantis::kgraph::testing_double::install_default_store(
        "child_store", std::make_shared<corvantis::kgraph::testing_double::MemoryBackingStore>());
    return upsert_kill(argv[2], argv[3], "k1", 2, "doomed", true);
  }
  if (argc == 5 && std::string(argv[1]) == "clock-run") {
    corvantis::kgraph::testing_double::install_default_store(
        "child_store", std::make_shared<corvantis::kgraph::testing_double::MemoryBackingStore>());
    return clock_run(argv[2], argv[3], std::stoi(argv[4]));
  }
  if (argc == 4 && std::string(argv[3]) == "delete-kill") {
    corvantis::kgraph::testing_double::install_default_store(
        "child_store", std::make_shared<corvantis::kgraph::testing_double::MemoryBackingStore>());
    return delete_kill(argv[1], argv[2]);
  }
  const bool returns = argc == 7 && std::string(argv[5]) == "return";
  if (argc != 5 && !returns) {
    std::fprintf(stderr, "usage: %s graph_dir cache_dir n ids_file [return prefix]\n", argv[0]);
    return 2;
  }
  kgraph::testing_double::install_default_store("child_store",
                                                std::make_shared<kgraph::testing_double::MemoryBackingStore>());
  auto graph = kgraph::providers::duckdb_sqlite::DuckSqliteGraph::create(argv[1]);
  auto cached = cache::CachingKGraph::create(graph, {.cache_dir = std::string(argv[2])});
  const int n = std::stoi(argv[3]);
  const std::string prefix = returns ? argv[6] : "s";
  {
    std::ofstream out(argv[4]);
    for (int i = 0; i < n; ++i) {
      Json meta = {{"user_id", "u1"}, {"org_id", "o1"}, {"n", i}};
      out << cached->upsert_fact(prefix + std::to_string(i), "p", "o" + std::to_string(i), meta) << "\n";
    }
  }
  if (returns) return 0;
  kill(getpid(), SIGKILL);
  pause();
  return 1;
}
