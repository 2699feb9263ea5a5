#pragma once
// Internal to the DuckDB wrapper's sources (not installed, not included by duck.hpp): what they
// share. The wrapper's parts:
//
//   duck.cpp         connections: opening, statements and their parameters, transactions, the
//                    reopen after a failed write
//   duck_values.cpp  values: reading DuckDB's vectors into Values, binding Values, timestamps, rows
//   duck_files.cpp   files: which file a path names, one database per file of the process, and a
//                    file another process holds
//
// Thread rules: the registry of databases by file, and the set of files throw_in_use has logged,
// each have a lock of their own (duck_files.cpp); the other helpers keep no state.
#include <duckdb.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "corvantis/db/duck.hpp"

namespace corvantis::db {

// What the connections of one database file share: the lock every DuckDB call takes shared and a
// reopen takes exclusive, whether the database must be reopened, and the open connections.
struct Connection::Shared {
  std::shared_mutex use;
  std::mutex members_mu;
  std::set<Connection*> members;
  std::atomic<bool> broken{false};        // the next statement reopens the database first
  std::atomic<std::uint64_t> generation{0};  // counts the reopens
  // The path text DuckDB knows the file by (the first spelling opened, made canonical), and the
  // instance cache holding its database.
  std::string duck_path;
  duckdb_instance_cache cache = nullptr;
  // The file's own identity key once it exists (guarded by the registry's lock).
  std::string file_key;
};

namespace detail {

struct LogicalType {
  duckdb_logical_type t = nullptr;
  explicit LogicalType(duckdb_logical_type x) : t(x) {}
  ~LogicalType() {
    if (t) duckdb_destroy_logical_type(&t);
  }
  LogicalType(const LogicalType&) = delete;
  LogicalType& operator=(const LogicalType&) = delete;
};
inline std::string take_c_string(char* s) {
  std::string out = s ? s : "";
  if (s) duckdb_free(s);
  return out;
}

// A cell of a vector as a Value (NULL, scalar, or nested as JSON); DuckDBError for a type it does
// not read.
Value read_value(duckdb_vector vec, duckdb_logical_type type, idx_t row);

// Binds one parameter (1-based); DuckDBError when DuckDB refuses it.
void bind_value(duckdb_prepared_statement stmt, idx_t index, const Value& v);

// DuckDB's text when another process holds the file's lock:
//   IO Error: Could not set lock on file "<path>": Conflicting lock is held in <program> (PID <n>) ...
inline constexpr std::string_view kLockFailure = "Could not set lock on file";

// Throws DatabaseInUseError for the file at `path` from DuckDB's text (logged once per file).
[[noreturn]] void throw_in_use(const std::string& path, const std::string& text);

// The Shared of the file at `path`, made when the process has none open; and, once the database
// is open, the file's own identity recorded with it.
std::shared_ptr<Connection::Shared> shared_state(const std::string& path);
void register_identity(const std::shared_ptr<Connection::Shared>& state, const std::string& path);

}  // namespace detail
}  // namespace corvantis::db
