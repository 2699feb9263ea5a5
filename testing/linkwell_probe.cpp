// Test helper: opens the DuckDB file named by argv[1] through the factory, writes one row and
// returns from main without closing anything; the factory's exit hook must close it.
#include <cstdio>

#include "corvantis/utils/linkwell.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  auto conn = corvantis::utils::DuckLinkwellFactory::get_connection(argv[1]);
  conn->execute("CREATE TABLE IF NOT EXISTS t (v VARCHAR)");
  conn->execute("INSERT INTO t VALUES ('written before exit')");
  std::puts("done");
  return 0;
}
