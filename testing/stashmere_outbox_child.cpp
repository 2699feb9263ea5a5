// Queues facts through the caching graph, then ends.
//   stashmere_outbox_child <graph_dir> <cache_dir> <n> <ids_file> [return <prefix>]
// Writes one fact id per line to ids_file (complete before the end). Without "return" it kills
// itself with SIGKILL, leaving the outbox behind (run it with a long CV_CACHE_FLUSH_S so that all
// but the first fact are still queued at the kill); the facts are ("s<i>", "p", "o<i>"). With
// "return" the facts are ("<prefix><i>", "p", "o<i>") and main returns: the exit hooks get
// CV_CACHE_EXIT_WAIT_S for the final replay, as in a short-lived host.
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
  const bool returns = argc == 7 && std::string(argv[5]) == "return";
  if (argc != 5 && !returns) {
    std::fprintf(stderr, "usage: %s graph_dir cache_dir n ids_file [return prefix]\n", argv[0]);
    return 2;
  }
  using namespace corvantis;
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
