// Test helper: holds a DuckDB file open, as a second host on the same data directory would.
//   duck_lock_child <path>
// Opens the file read-write, writes one row, prints "ready" and keeps the file open until its
// standard input reaches end of file.
#include <cstdio>
#include <exception>

#include "corvantis/db/duck.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s path\n", argv[0]);
    return 2;
  }
  try {
    auto conn = corvantis::db::Connection::open(argv[1]);
    conn->execute("CREATE TABLE IF NOT EXISTS held (v VARCHAR)");
    conn->execute("INSERT INTO held VALUES ('by the child')");
    std::puts("ready");
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    conn->close();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
