// Files of the DuckDB wrapper: which file a path names (every spelling, link and mount of one
// file is one file), one database per file of the process, and the error for a file another
// process holds.
#include <duckdb.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "corvantis/common/logging.hpp"
#include "corvantis/db/duck.hpp"
#include "corvantis/db/duck_internal.hpp"

namespace corvantis::db {

using namespace detail;

namespace {

std::string in_use_message(const std::string& path, const std::optional<long>& pid, const std::string& program,
                           const std::string& duckdb_text) {
  std::string holder = "another process";
  if (pid || !program.empty()) {
    holder += " (";
    if (pid) holder += "PID " + std::to_string(*pid);
    if (pid && !program.empty()) holder += ", ";
    holder += program;
    holder += ")";
  }
  const std::string dir = std::filesystem::path(path).parent_path().string();
  return "The data directory " + (dir.empty() ? std::string(".") : dir) + " is in use by " + holder +
         ": it holds the DuckDB file " + path +
         ", and DuckDB lets only one process use a file. Give each process a data directory of its own "
         "(DATA_DIR and the cache directory), or stop the other process; to run several workers on shared data, "
         "use the PostgreSQL graph store and Milvus. (" + duckdb_text + ")";
}

}  // namespace

DatabaseInUseError::DatabaseInUseError(std::string path, std::optional<long> holder_pid, std::string holder_program,
                                       const std::string& duckdb_text)
    : DuckDBError(in_use_message(path, holder_pid, holder_program, duckdb_text), "IO"),
      path_(std::move(path)),
      holder_pid_(holder_pid),
      holder_program_(std::move(holder_program)) {}
DatabaseInUseError::~DatabaseInUseError() = default;

std::string DatabaseInUseError::directory() const {
  const std::string dir = std::filesystem::path(path_).parent_path().string();
  return dir.empty() ? "." : dir;
}

namespace {

// ---------------------------------------------------------------- the instance cache

// One cache for the process, never destroyed: databases handed out by it may be closed during
// exit hooks, after static destructors of this library would have run.
duckdb_instance_cache instance_cache() {
  static duckdb_instance_cache cache = duckdb_create_instance_cache();
  return cache;
}

}  // namespace

// The text handed to DuckDB for a file path: absolute, with "." and ".." and symbolic links
// resolved, so that every spelling of one file reaches the same cached database. DuckDB's own
// cache key is only made absolute, which lets "dir/../x.duckdb" and "x.duckdb" become two
// independent databases over one file.
std::string database_key(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.rfind(":memory:", 0) == 0) return path;
  std::error_code ec;
  std::filesystem::path canon = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
  if (ec || canon.empty()) return path;
  return canon.string();
}

namespace {

bool is_memory_path(const std::string& path) {
  return path.empty() || path == ":memory:" || path.rfind(":memory:", 0) == 0;
}

// "<device>:<inode>" of what `path` names (symbolic links followed), or nullopt.
std::optional<std::string> inode_key(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}

// The identities a database file is known by in this process: the file's own device and inode
// once it exists, and its directory's device and inode with its name (what a file not created yet
// is known by, so that two spellings of its directory, such as two mounts of it, name one file).
std::vector<std::string> identity_keys(const std::string& path) {
  std::vector<std::string> keys;
  if (auto file = inode_key(path)) keys.push_back("f" + *file);
  const std::filesystem::path abs = std::filesystem::path(database_key(path));
  if (auto dir = inode_key(abs.parent_path().empty() ? "." : abs.parent_path().string()))
    keys.push_back("d" + *dir + "/" + abs.filename().string());
  if (keys.empty()) keys.push_back("p" + database_key(path));
  return keys;
}

}  // namespace

std::optional<std::string> file_identity(const std::string& path) {
  if (is_memory_path(path) || path.find('\0') != std::string::npos) return std::nullopt;
  return inode_key(path);
}

bool same_file(const std::string& a, const std::string& b) {
  if (is_memory_path(a) || is_memory_path(b)) return false;
  if (a == b) return true;
  const std::vector<std::string> ka = identity_keys(a), kb = identity_keys(b);
  // Two existing files are the same when their inodes are; otherwise the directory and name decide.
  if (ka.front()[0] == 'f' && kb.front()[0] == 'f') return ka.front() == kb.front();
  return ka.back() == kb.back();
}

// ---------------------------------------------------------------- another process's file

namespace {


std::optional<long> pid_in(const std::string& text) {
  const auto at = text.find("(PID ");
  if (at == std::string::npos) return std::nullopt;
  long pid = 0;
  std::size_t i = at + 5;
  const std::size_t start = i;
  while (i < text.size() && i - start < 10 && text[i] >= '0' && text[i] <= '9') pid = pid * 10 + (text[i++] - '0');
  if (i == start || pid <= 0) return std::nullopt;
  return pid;
}

std::string program_in(const std::string& text) {
  constexpr std::string_view kHeldIn = "Conflicting lock is held in ";
  const auto at = text.find(kHeldIn);
  if (at == std::string::npos) return {};
  const auto from = at + kHeldIn.size();
  const auto end = text.find(" (PID ", from);
  return text.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// The process holding a lock on the file, asked of the kernel. Only called after this process
// failed to take the lock, so it holds none that closing the descriptor could release.
std::optional<long> lock_holder(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  std::optional<long> pid;
  if (::fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK && lock.l_pid > 0) pid = lock.l_pid;
  ::close(fd);
  return pid;
}

}  // namespace

namespace detail {

[[noreturn]] void throw_in_use(const std::string& path, const std::string& text) {
  std::optional<long> pid = pid_in(text);
  if (!pid) pid = lock_holder(path);
  DatabaseInUseError error(path, pid, program_in(text), text);
  // Every store of the process may meet the same file again: it is explained once in the log.
  static std::mutex mu;
  static auto* reported = new std::set<std::string>();
  bool first = false;
  {
    std::lock_guard lock(mu);
    first = reported->insert(database_key(path)).second;
  }
  if (first) {
    static const core::Logger* logger = new core::Logger(core::get_logger("corvantis.db.duck"));
    (*logger)->error("{}", error.what());
  }
  throw error;
}

}  // namespace detail

namespace {

// One Shared per database file of the process, found by the file's identities (identity_keys), so
// that every name of one file (hard links, mounts of its directory at two places, any spelling)
// reaches one database. Never destroyed, as connections may outlive static destruction.
//
// DuckDB refuses, within one instance cache, a second file whose path equals an open one's but for
// letter case ("Unique file handle conflict"); such a file, a distinct one on this file system,
// gets its database from another instance cache. Each cache remembers the case-folded paths it
// holds open.
struct SharedStates {
  std::mutex mu;
  std::map<std::string, std::weak_ptr<Connection::Shared>> states;
  struct Cache {
    duckdb_instance_cache cache;
    std::map<std::string, std::weak_ptr<Connection::Shared>> folded;
  };
  std::vector<Cache> caches;
};
SharedStates& shared_states() {
  static auto* all = new SharedStates();
  return *all;
}

std::string case_folded(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The alive Shared of the file the keys name (all.mu held), or nullptr. An existing file is found
// by its own identity, or by its directory and name while the database that created it is still
// being opened (its identity not recorded yet); never by a name that held another file before.
std::shared_ptr<Connection::Shared> find_shared(SharedStates& all, const std::vector<std::string>& keys) {
  const std::string& own = keys.front()[0] == 'f' ? keys.front() : std::string();
  for (const std::string& key : keys) {
    auto it = all.states.find(key);
    if (it == all.states.end()) continue;
    auto state = it->second.lock();
    if (!state) {
      all.states.erase(it);
      continue;
    }
    if (key[0] != 'd' || state->file_key.empty() || state->file_key == own) return state;
  }
  return nullptr;
}

}  // namespace

namespace detail {

// The Shared of the file at `path`, made (with the DuckDB path and cache its database will have)
// when the process has none open.
std::shared_ptr<Connection::Shared> shared_state(const std::string& path) {
  SharedStates& all = shared_states();
  std::lock_guard lock(all.mu);
  if (all.caches.empty()) all.caches.push_back({instance_cache(), {}});
  if (is_memory_path(path)) {
    auto& slot = all.states["m" + path];
    auto state = slot.lock();
    if (!state) {
      state = std::make_shared<Connection::Shared>();
      state->duck_path = path;
      state->cache = all.caches.front().cache;
      slot = state;
    }
    return state;
  }
  const std::vector<std::string> keys = identity_keys(path);
  auto state = find_shared(all, keys);
  if (!state) {
    state = std::make_shared<Connection::Shared>();
    state->duck_path = database_key(path);
    const std::string folded = case_folded(state->duck_path);
    SharedStates::Cache* chosen = nullptr;
    for (auto& c : all.caches) {
      auto it = c.folded.find(folded);
      if (it == c.folded.end() || it->second.expired()) {
        chosen = &c;
        break;
      }
    }
    if (!chosen) chosen = &all.caches.emplace_back(SharedStates::Cache{duckdb_create_instance_cache(), {}});
    std::erase_if(chosen->folded, [](const auto& entry) { return entry.second.expired(); });
    chosen->folded[folded] = state;
    state->cache = chosen->cache;
  }
  for (const std::string& key : keys) {
    auto& slot = all.states[key];
    if (key[0] != 'f' || slot.expired()) slot = state;
  }
  return state;
}

// After the database was opened: the file exists, and is known by its own identity too.
void register_identity(const std::shared_ptr<Connection::Shared>& state, const std::string& path) {
  if (is_memory_path(path)) return;
  SharedStates& all = shared_states();
  std::lock_guard lock(all.mu);
  const std::vector<std::string> keys = identity_keys(path);
  if (keys.front()[0] != 'f') return;
  if (state->file_key.empty()) state->file_key = keys.front();
  for (const std::string& key : keys) {
    auto& slot = all.states[key];
    if (slot.expired() || key[0] == 'd') slot = state;
  }
}

}  // namespace detail

bool open_in_process(const std::string& path) {
  if (is_memory_path(path)) return false;
  SharedStates& all = shared_states();
  const std::vector<std::string> keys = identity_keys(path);
  std::shared_ptr<Connection::Shared> state;
  {
    std::lock_guard lock(all.mu);
    state = find_shared(all, keys);
  }
  if (!state) return false;
  // Connections closed but not yet destroyed hold the file no longer.
  std::lock_guard members(state->members_mu);
  return !state->members.empty();
}

}  // namespace corvantis::db
