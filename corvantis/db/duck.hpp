#pragma once
// corvantis/db/: DuckDB for the whole project (platform layer over corvantis/common/).
//
// The project's one home for DuckDB: open database files, run statements with positional
// parameters, read typed rows.
//
//   auto conn = db::Connection::open("/data/kg/kgraph.duckdb");
//   conn->execute("CREATE TABLE IF NOT EXISTS facts (id VARCHAR PRIMARY KEY, n BIGINT, at TIMESTAMP)");
//   int64_t added = conn->execute("INSERT INTO facts VALUES (?, ?, ?)", {"f1", 3, db::Timestamp::now()});
//   db::Result rows = conn->query("SELECT id, n FROM facts WHERE n >= ? ORDER BY id", {1});
//   for (const db::Row& row : rows) use(row[0].as_text(), row["n"].as_int());
//   std::optional<db::Value> n = conn->query_value("SELECT count(*) FROM facts");
//   Json listed = conn->query_json("SELECT * FROM facts");          // [{"id": "f1", "n": 3, ...}]
//   conn->transaction([&] { conn->execute(...); conn->execute(...); });   // all or nothing
//
// Rules this layer keeps for every caller:
// - A process keeps one database per file, found by the file's identity (device and inode; for a
//   file not created yet, its directory's identity and its name), so two opens of one file (under
//   any spelling, a hard link, a second mount of its directory) share one database instead of
//   becoming two independent databases that lose each other's writes; two distinct files are two
//   databases whatever their names (DuckDB's own cache would refuse a second path differing from an
//   open one only in letter case: such a file is opened through another instance cache). Files are
//   opened through DuckDB's instance caches. Opening a file that is already open with a different
//   mode (read-only vs read-write) fails with DuckDB's own error.
// - Extensions are never installed or loaded automatically.
// - Each Connection has one lock, held across prepare, bind, execute and fetch of a statement
//   (DuckDB's prepared statements are not safe on one connection from two threads). The lock is
//   re-entrant so that `transaction` can hold it across its body: statements of other threads
//   wait until the transaction has ended instead of slipping into it.
// - Parameters are positional only (`?` or `$1`); values are never spliced into SQL text.
// - Results are fully read before the lock is released; a Result owns plain C++ values.
// - Every failure is a `DuckDBError` whose what() is DuckDB's error text; a statement text or a
//   database path holding NUL (which the C API would cut there) is refused with a `ValueError`.
//   Text parameters are bound with their length and may hold NUL.
// - A write that failed in a way that can leave DuckDB's memory of the database unsound (a failed
//   commit, as on a full disk; an I/O error; an invalidated database) is never followed by another
//   statement on that database: the next statement of any connection of the file first closes the
//   database for all of them and opens it again from the file (logged at warning), and a
//   transaction that was open on one of them fails at its next statement. While the file cannot
//   be opened, every statement fails with that error and tries again.
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "corvantis/common/export.hpp"
#include "corvantis/common/json.hpp"
#include "corvantis/common/exceptions.hpp"

namespace corvantis::db {

// A failure reported by DuckDB (open, prepare, bind, execute) or by this layer (a closed
// connection, a value of the wrong kind). what() is DuckDB's error text unchanged.
class CORVANTIS_API DuckDBError : public utils::Error {
 public:
  // `kind` is DuckDB's error category name ("Constraint", "IO", "Catalog", ...) when DuckDB
  // reported one, else empty.
  explicit DuckDBError(const std::string& message, std::string kind = "");
  ~DuckDBError() override;
  const std::string& kind() const noexcept { return kind_; }

 private:
  std::string kind_;
};

// Opening a database file that another process holds. DuckDB lets one process at a time write a
// file, so two processes cannot share a data directory: the second one's first open of any of
// its files fails with this error, which names the file, its directory, the process holding it
// (when DuckDB or the file lock tells) and what to do instead. what() is that explanation
// followed by DuckDB's own text; the first refusal of each file is also logged at error level.
class CORVANTIS_API DatabaseInUseError : public DuckDBError {
 public:
  DatabaseInUseError(std::string path, std::optional<long> holder_pid, std::string holder_program,
                     const std::string& duckdb_text);
  ~DatabaseInUseError() override;
  // The file as it was asked for, and the directory holding it.
  const std::string& path() const noexcept { return path_; }
  std::string directory() const;
  // The holding process's id and program, when known.
  std::optional<long> holder_pid() const noexcept { return holder_pid_; }
  const std::string& holder_program() const noexcept { return holder_program_; }

 private:
  std::string path_;
  std::optional<long> holder_pid_;
  std::string holder_program_;
};

// A point in time with microsecond precision, counted from the Unix epoch in UTC.
// `with_time_zone` marks TIMESTAMP WITH TIME ZONE values (and binds as that type).
struct CORVANTIS_API Timestamp {
  int64_t micros = 0;
  bool with_time_zone = false;

  static Timestamp now();
  static Timestamp from(std::chrono::system_clock::time_point tp, bool with_time_zone = false);
  std::chrono::system_clock::time_point time_point() const;
  // ISO 8601: "2024-05-01T12:30:00" or "2024-05-01T12:30:00.250000", followed by "+00:00" when
  // `with_time_zone` or `force_offset` is set.
  std::string iso8601(bool force_offset = false) const;
  bool operator==(const Timestamp&) const = default;
};

// A calendar date (DATE), days from 1970-01-01.
struct CORVANTIS_API Date {
  int32_t days = 0;
  std::string iso8601() const;  // "2024-05-01"
  bool operator==(const Date&) const = default;
};

// Raw bytes of a BLOB column or parameter.
struct Blob {
  std::string bytes;
  bool operator==(const Blob&) const = default;
};

// One value of a parameter or a result cell.
//   NULL                     -> is_null()
//   BOOLEAN                  -> as_bool()
//   integers (up to 64 bits) -> as_int()          (HUGEINT/UBIGINT that do not fit: as_double())
//   FLOAT, DOUBLE, DECIMAL   -> as_double()
//   VARCHAR, JSON, UUID, ENUM, TIME -> as_text()
//   BLOB                     -> as_blob()
//   TIMESTAMP[_S|_MS|_NS|_TZ]-> as_timestamp()
//   DATE                     -> as_date()
//   LIST, ARRAY, STRUCT, MAP -> as_json()          (nested values converted as below)
// as_json() converts any value: texts to strings, timestamps and dates to ISO 8601 text,
// blobs to text with \xNN escapes for non-printable bytes.
class CORVANTIS_API Value {
 public:
  enum class Kind { Null, Bool, Int, Double, Text, Blob, Timestamp, Date, Nested };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                          !std::is_same_v<I, char>, int> = 0>
  Value(I i) : v_(static_cast<int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(float f) : v_(static_cast<double>(f)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Blob b) : v_(std::move(b)) {}
  Value(Timestamp t) : v_(t) {}
  Value(Date d) : v_(d) {}
  template <class T>
  Value(const std::optional<T>& o) {
    if (o) *this = Value(*o);
  }
  // A nested value (list, struct, map) as read from a result.
  static Value nested(Json j);

  Kind kind() const;
  bool is_null() const { return kind() == Kind::Null; }

  // Typed reads; each throws DuckDBError naming the actual kind when the value is of another
  // kind. as_double() also accepts an Int; as_int() does not accept a Double.
  bool as_bool() const;
  int64_t as_int() const;
  double as_double() const;
  const std::string& as_text() const;
  const Blob& as_blob() const;
  Timestamp as_timestamp() const;
  Date as_date() const;
  // Null-tolerant reads: nullopt for NULL, else as above.
  std::optional<std::string> text_or_null() const;
  std::optional<int64_t> int_or_null() const;
  std::optional<double> double_or_null() const;

  Json as_json() const;
  static const char* kind_name(Kind k);

  bool operator==(const Value& other) const;

 private:
  template <class T>
  const T& expect(const char* wanted) const;
  std::variant<std::monostate, bool, int64_t, double, std::string, Blob, Timestamp, Date, std::shared_ptr<Json>> v_;
};

using Params = std::vector<Value>;

// One row of a result. Cells by position, or by column name (first column of that name).
class CORVANTIS_API Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> cells)
      : columns_(std::move(columns)), cells_(std::move(cells)) {}
  size_t size() const { return cells_.size(); }
  const Value& operator[](size_t i) const { return cells_.at(i); }
  // Throws DuckDBError when no column has that name.
  const Value& operator[](std::string_view column) const;
  const std::vector<Value>& cells() const { return cells_; }
  const std::vector<std::string>& columns() const { return *columns_; }
  // {"column": value, ...} in column order.
  Json to_json() const;

 private:
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Value> cells_;
};

// The complete result of one statement.
class CORVANTIS_API Result {
 public:
  Result() : columns_(std::make_shared<std::vector<std::string>>()) {}
  const std::vector<std::string>& columns() const { return *columns_; }
  size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  const Row& operator[](size_t i) const { return rows_.at(i); }
  std::vector<Row>::const_iterator begin() const { return rows_.begin(); }
  std::vector<Row>::const_iterator end() const { return rows_.end(); }
  // Rows inserted, updated or deleted by an INSERT/UPDATE/DELETE (with RETURNING: the number of
  // rows returned); 0 for other statements.
  int64_t rows_changed() const { return rows_changed_; }
  // [{"column": value, ...}, ...]
  Json to_json() const;

 private:
  friend class Connection;
  std::shared_ptr<std::vector<std::string>> columns_;
  std::vector<Row> rows_;
  int64_t rows_changed_ = 0;
};

// The absolute, canonical spelling of `path` ("." / ".." and symbolic links resolved), the text
// DuckDB is given for a file first opened under it. ":memory:" and "" stay as they are.
CORVANTIS_API std::string database_key(const std::string& path);

// The identity of the existing file at `path` ("<device>:<inode>", symbolic links followed): equal
// for every name of one file (hard links, two mounts of its directory), distinct for distinct files
// whatever their names (two names differing only in letter case). nullopt for a file that does
// not exist and for in-memory databases.
CORVANTIS_API std::optional<std::string> file_identity(const std::string& path);
// Whether two paths name one database file: the same inode, or, for a file not created yet, the
// same name in the same directory (by the directory's identity).
CORVANTIS_API bool same_file(const std::string& a, const std::string& b);

struct OpenOptions {
  bool read_only = false;
};

// One DuckDB connection to one database. Shared by reference (std::shared_ptr); safe to use from
// several threads at once (statements are serialised by the connection's lock).
class CORVANTIS_API Connection {
 public:
  // Opens `path` (":memory:" for a private in-memory database) through the instance cache.
  // Throws DatabaseInUseError when another process holds the file, else DuckDBError with
  // DuckDB's text when DuckDB refuses the path, the file or the mode.
  static std::shared_ptr<Connection> open(const std::string& path, const OpenOptions& options = {});

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::string& path() const noexcept { return path_; }
  bool read_only() const noexcept { return read_only_; }
  bool is_open() const;

  // Runs one statement; returns the number of rows it changed (0 for DDL and queries).
  int64_t execute(std::string_view sql, const Params& params = {});
  // Runs one statement and returns all its rows.
  Result query(std::string_view sql, const Params& params = {});
  // The first column of the first row, or nullopt when there is no row.
  std::optional<Value> query_value(std::string_view sql, const Params& params = {});
  // The rows as a JSON array of objects keyed by column name.
  Json query_json(std::string_view sql, const Params& params = {});
  // Prepares one statement once and runs it for each parameter row, all under the lock; returns
  // the total of rows changed. Not a transaction by itself: wrap it in `transaction` for
  // all-or-nothing.
  int64_t execute_many(std::string_view sql, const std::vector<Params>& rows);
  // Runs SQL text that may hold several statements separated by ';', without parameters
  // (schema scripts).
  void execute_script(std::string_view sql);

  // BEGIN, run `body`, COMMIT; on any exception ROLLBACK and rethrow it unchanged. The lock is
  // held throughout, so statements of other threads wait. Nested calls join the outer
  // transaction.
  void transaction(const std::function<void()>& body);

  // Closes the connection and releases its database (the file is closed when no other
  // connection of the process uses it). Idempotent; later statements throw DuckDBError
  // "Connection already closed".
  void close();

  struct Shared;

 private:
  Connection(std::string path, bool read_only);
  struct Handles;
  static void open_handles(Handles& h, const Shared& shared, const std::string& path, bool read_only);
  static void close_handles(Handles& h);
  void ensure_open_locked() const;
  // Reopens the database for every connection of its file when a write has failed.
  void reopen_all();
  // Before a statement: reopens the database when it must be. Then, under the shared lock:
  // refuses a statement when the database could not be reopened or the open transaction was lost.
  void prepare_use_locked();
  void check_usable_locked(std::string_view sql) const;
  Result run_locked(std::string_view sql, const Params& params, bool want_rows);
  Result run_prepared_locked(std::string_view sql, const Params& params, bool want_rows);

  std::string path_;
  bool read_only_;
  mutable std::recursive_mutex mu_;
  std::unique_ptr<Handles> h_;
  std::shared_ptr<Shared> shared_;
  int tx_depth_ = 0;
  std::uint64_t tx_generation_ = 0;  // the reopen count when the open transaction began
  bool closed_ = false;
};

// For tests of full disks: the next n commits on any read-write connection (a COMMIT, or a
// statement outside a transaction other than SELECT) fail as a commit on a full disk does
// ("Failed to commit ... No space left on device"), leaving their database to be reopened before
// its next statement.
CORVANTIS_API void inject_write_failures(int n);

// Whether a connection of this process has the file at `path` open, under this name or any other
// (an ATTACH of it from another database would be refused or would read a second copy;
// Connection::open reaches the open one).
CORVANTIS_API bool open_in_process(const std::string& path);

// A text as an SQL string literal ('...' with each ' doubled), for the few places DuckDB takes no
// parameter (ATTACH of a file).
CORVANTIS_API std::string sql_literal(std::string_view text);

}  // namespace corvantis::db
