#include "corvantis/utils/linkwell.hpp"

#include <mutex>
#include <unordered_map>
#include <vector>

#include "corvantis/common/exit_hooks.hpp"
#include "corvantis/common/logging.hpp"
#include "corvantis/common/exceptions.hpp"

namespace corvantis::utils {
namespace {

const core::Logger& logger() {
  static const core::Logger* log = new core::Logger(core::get_logger("corvantis.utils.linkwell"));
  return *log;
}

struct Held {
  std::string path;  // the key: the caller's text
  DuckConnection conn;
};

// The factory's class-level state. Never destroyed: the exit hook runs after static destructors
// of this library may have started.
struct State {
  std::mutex lock;
  std::vector<Held> held;                           // in order of first opening
  std::unordered_map<std::string, size_t> by_path;  // key -> index into held
};

State& state() {
  static State* s = new State();
  return *s;
}

// Registered once, when the library is loaded.
const core::ExitHookId exit_hook = core::register_exit_hook("DuckLinkwellFactory.close_all",
                                                            [] { DuckLinkwellFactory::close_all(); });

}  // namespace

DuckConnection DuckLinkwellFactory::get_connection(const std::string& db_path, bool read_only) {
  (void)exit_hook;
  State& s = state();
  std::lock_guard lock(s.lock);
  if (auto it = s.by_path.find(db_path); it != s.by_path.end()) {
    const Held& h = s.held[it->second];
    if (read_only && !h.conn->read_only())
      throw ValueError("DuckDB database " + db_path +
                       " is held read-write; a read-only connection to it cannot be handed out");
    return h.conn;
  }
  if (read_only) {
    // Any name of the file counts: a hard link, another mount of its directory, another spelling.
    for (const Held& h : s.held) {
      if (!h.conn->read_only() && db::same_file(h.path, db_path))
        throw ValueError("DuckDB database " + db_path + " is held read-write (as " + h.path +
                         "); a read-only connection to it cannot be handed out");
    }
  }
  logger()->info("Opening new DuckDB connection to {}", db_path);
  try {
    DuckConnection conn = db::Connection::open(db_path, {.read_only = read_only});
    s.held.push_back(Held{db_path, conn});
    s.by_path.emplace(db_path, s.held.size() - 1);
    return conn;
  } catch (const std::exception& e) {
    logger()->error("Failed to connect to DuckDB at {}: {}", db_path, e.what());
    throw;
  }
}

void DuckLinkwellFactory::close_all() {
  State& s = state();
  std::lock_guard lock(s.lock);
  for (Held& h : s.held) {
    try {
      h.conn->close();
      logger()->info("Closed DuckDB connection to {}", h.path);
    } catch (const std::exception& e) {
      logger()->warn("Error closing connection to {}: {}", h.path, e.what());
    }
  }
  s.held.clear();
  s.by_path.clear();
}

}  // namespace corvantis::utils
