// Queues facts through the caching graph and then ends with SIGKILL, leaving the outbox behind.
//   stashmere_outbox_child <graph_dir> <cache_dir> <n> <ids_file>
// Writes one fact id per line to ids_file (complete before the kill) and kills itself. Run with a
// long CV_CACHE_FLUSH_S so that all but the first fact are still queued at the kill.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "corvantis/cache/stashmere.hpp"
#include "testing/memory_store_double.hpp"
#include "corvantis/kgraph/providers/duckdb_sqlite/triplefold.hpp"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s graph_dir cache_dir n ids_file\n", argv[0]);
    return 2;
  }
  using namespace corvantis;
  kgraph::testing_double::install_default_store("child_store",
                                                std::make_shared<kgraph::testing_double::MemoryBackingStore>());
  auto graph = kgraph::providers::duckdb_sqlite::DuckSqliteGraph::create(argv[1]);
  auto cached = cache::CachingKGraph::create(graph, {.cache_dir = std::string(argv[2])});
  const int n = std::stoi(argv[3]);
  {
    std::ofstream out(argv[4]);
    for (int i = 0; i < n; ++i) {
      Json meta = {{"user_id", "u1"}, {"org_id", "o1"}, {"n", i}};
      out << cached->upsert_fact("s" + std::to_string(i), "p", "o" + std::to_string(i), meta) << "\n";
    }
  }
  kill(getpid(), SIGKILL);
  pause();
  return 1;
}
