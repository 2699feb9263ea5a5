/*
 * Runs SQL for connections that share one database per file, and rebuilds that database once a
 * failed write has marked it broken. Single statements pass through run_locked, which checks the
 * state, prepares, binds, executes and reads the rows before the locks are released. Locks are
 * taken in one order, the connection's mu_, then the file's use lock, then members_mu; another
 * order can deadlock. Statements hold use shared and reopen_all holds it exclusively, so it can
 * replace the handles of every member while no statement runs. A generation count raised by each
 * reopen tells an open transaction that it was lost.
 */
#include "corvantis/db/duck.hpp"

// Connections of the DuckDB wrapper: opening, statements and their parameters, transactions, and
// the reopen after a failed write. Values and files live beside this file (duck_internal.hpp).
#include <duckdb.h>

#include <atomic>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "corvantis/common/logging.hpp"
#include "corvantis/db/duck_internal.hpp"

namespace corvantis::db {

using namespace detail;

DuckDBError::DuckDBError(const std::string& message, std::string kind) : utils::Error(message), kind_(std::move(kind)) {}
DuckDBError::~DuckDBError() = default;

namespace {

// The names become DuckDBError::kind(), which breaks_database compares as text.
// DUCKDB_ERROR_INVALID gives an empty kind, while a code this switch does not know gives "Error".
const char* error_type_name(duckdb_error_type t) {
  switch (t) {
    case DUCKDB_ERROR_OUT_OF_RANGE: return "Out of Range";
    case DUCKDB_ERROR_CONVERSION: return "Conversion";
    case DUCKDB_ERROR_MISMATCH_TYPE: return "Mismatch Type";
    case DUCKDB_ERROR_DIVIDE_BY_ZERO: return "Divide by Zero";
    case DUCKDB_ERROR_INVALID_TYPE: return "Invalid Type";
    case DUCKDB_ERROR_SERIALIZATION: return "Serialization";
    case DUCKDB_ERROR_TRANSACTION: return "TransactionContext";
    case DUCKDB_ERROR_NOT_IMPLEMENTED: return "Not implemented";
    case DUCKDB_ERROR_CATALOG: return "Catalog";
    case DUCKDB_ERROR_PARSER: return "Parser";
    case DUCKDB_ERROR_BINDER: return "Binder";
    case DUCKDB_ERROR_CONSTRAINT: return "Constraint";
    case DUCKDB_ERROR_CONNECTION: return "Connection";
    case DUCKDB_ERROR_SYNTAX: return "Syntax";
    case DUCKDB_ERROR_IO: return "IO";
    case DUCKDB_ERROR_INTERRUPT: return "INTERRUPT";
    case DUCKDB_ERROR_FATAL: return "FATAL";
    case DUCKDB_ERROR_INTERNAL: return "INTERNAL";
    case DUCKDB_ERROR_INVALID_INPUT: return "Invalid Input";
    case DUCKDB_ERROR_OUT_OF_MEMORY: return "Out of Memory";
    case DUCKDB_ERROR_PERMISSION: return "Permission";
    case DUCKDB_ERROR_DEPENDENCY: return "Dependency";
    case DUCKDB_ERROR_MISSING_EXTENSION: return "Missing Extension";
    case DUCKDB_ERROR_SEQUENCE: return "Sequence";
    case DUCKDB_INVALID_CONFIGURATION: return "Invalid Configuration";
    case DUCKDB_ERROR_INVALID: return "";
    default: return "Error";
  }
}

// RAII holders for the C handles of one statement.
struct Prepared {
  duckdb_prepared_statement stmt = nullptr;
  // Needed after a failed prepare too: the statement handed back then holds the error text.
  ~Prepared() {
    if (stmt) duckdb_destroy_prepare(&stmt);
  }
};
struct ResultHolder {
  duckdb_result res{};
  bool live = false;
  ~ResultHolder() {
    if (live) duckdb_destroy_result(&res);
  }
};
struct Chunk {
  duckdb_data_chunk c = nullptr;
  ~Chunk() {
    if (c) duckdb_destroy_data_chunk(&c);
  }
};

void throw_result_error(duckdb_result* res) {
  // The message is copied into the exception before unwinding reaches the ResultHolder that frees
  // the result owning it.
  const char* err = duckdb_result_error(res);
  throw DuckDBError(err ? err : "Statement failed", error_type_name(duckdb_result_error_type(res)));
}

// The C API reads statement texts and paths as C strings: one holding NUL would be cut there.
void refuse_nul(std::string_view text, const char* what) {
  if (text.find('\0') != std::string_view::npos) throw utils::ValueError(std::string(what) + " must not hold a NUL character");
}

void prepare_statement(duckdb_connection conn, std::string_view sql, Prepared& prep) {
  refuse_nul(sql, "A statement");
  // A string_view need not end in NUL, so the C call gets a terminated copy.
  const std::string sql_text(sql);
  if (duckdb_prepare(conn, sql_text.c_str(), &prep.stmt) != DuckDBSuccess) {
    const char* err = prep.stmt ? duckdb_prepare_error(prep.stmt) : nullptr;
    throw DuckDBError(err ? err : "Could not prepare statement");
  }
}

// Binds `params` (their count checked against the statement's) and executes into `rh`.
void execute_statement(duckdb_prepared_statement stmt, const Params& params, ResultHolder& rh) {
  // Compared before anything is bound: three placeholders with two values stop here, with both
  // numbers in the message.
  const idx_t expected = duckdb_nparams(stmt);
  if (expected != params.size())
    throw DuckDBError("Statement expects " + std::to_string(expected) + " parameter(s), " +
                          std::to_string(params.size()) + " given",
                      "Invalid Input");
  // DuckDB numbers parameters from 1, so params[0] goes to index 1.
  for (size_t i = 0; i < params.size(); ++i) bind_value(stmt, i + 1, params[i]);
  const duckdb_state st = duckdb_execute_prepared(stmt, &rh.res);
  // Set before the state is looked at, so that a failed result is destroyed as well once its error
  // has been read.
  rh.live = true;
  if (st != DuckDBSuccess) throw_result_error(&rh.res);
}

// An error after which the database must not be used again before it is reopened: a commit that
// failed (a full disk, a failing device) can leave DuckDB's in-memory state (indexes, the write-
// ahead log's position) holding what was never stored, and an invalidated database refuses
// everything.
bool breaks_database(const DuckDBError& e) {
  // The text is searched because a failed commit can arrive as a TransactionContext error, a kind
  // that does not by itself mean a failed write. The injected failure is recognised this way; a
  // Parser error without such wording returns false and the database stays in use.
  const std::string what = e.what();
  return e.kind() == "IO" || e.kind() == "Fatal" || e.kind() == "Internal" ||
         what.find("Failed to commit") != std::string::npos || what.find("invalidated") != std::string::npos;
}

std::atomic<int> injected_failures{0};

}  // namespace

// ---------------------------------------------------------------- Connection

struct Connection::Handles {
  // Outside open_handles and close_handles both are set or both are null, so testing conn is
  // enough to know whether the database is open here.
  duckdb_database db = nullptr;
  duckdb_connection conn = nullptr;
};

// Replaces the remaining count instead of adding to it, so 0 switches injection off. The count is
// shared by all connections of the process.
void inject_write_failures(int n) { injected_failures.store(n); }

Connection::Connection(std::string path, bool read_only)
    : path_(std::move(path)), read_only_(read_only), h_(std::make_unique<Handles>()) {}

Connection::~Connection() { close(); }

// Expects both handles to be null and leaves them null on every throw, so close_handles can follow
// without freeing anything twice.
void Connection::open_handles(Handles& h, const Shared& shared, const std::string& path, bool read_only) {
  duckdb_config config = nullptr;
  if (duckdb_create_config(&config) != DuckDBSuccess) throw DuckDBError("Could not create a DuckDB configuration");
  struct ConfigGuard {
    duckdb_config& c;
    ~ConfigGuard() { duckdb_destroy_config(&c); }
  } config_guard{config};
  duckdb_set_config(config, "autoinstall_known_extensions", "false");
  duckdb_set_config(config, "autoload_known_extensions", "false");
  duckdb_set_config(config, "access_mode", read_only ? "READ_ONLY" : "READ_WRITE");
#if defined(__SANITIZE_THREAD__)
  // Under ThreadSanitizer, queries run on the calling thread only: DuckDB's worker threads
  // synchronise inside the uninstrumented library, and every hand-over between them would be
  // reported as a race.
  duckdb_set_config(config, "threads", "1");
#endif

  char* error = nullptr;
  // The cache hands back a database already open for this path, so connections hold separate
  // handles to one shared database.
  if (duckdb_get_or_create_from_cache(shared.cache, shared.duck_path.c_str(), &h.db, config, &error) !=
      DuckDBSuccess) {
    h.db = nullptr;
    std::string text = take_c_string(error);
    if (text.find(kLockFailure) != std::string::npos) throw_in_use(path, text);
    throw DuckDBError(text.empty() ? "Could not open DuckDB database at " + path : text);
  }
  if (duckdb_connect(h.db, &h.conn) != DuckDBSuccess) {
    // The database was already obtained, so it is given back here; a leaked handle would keep it
    // alive in the cache.
    duckdb_close(&h.db);
    h.db = nullptr;
    h.conn = nullptr;
    throw DuckDBError("Could not connect to DuckDB database at " + path);
  }
}

void Connection::close_handles(Handles& h) {
  if (h.conn) duckdb_disconnect(&h.conn);
  if (h.db) duckdb_close(&h.db);
  h.conn = nullptr;
  h.db = nullptr;
}

std::shared_ptr<Connection> Connection::open(const std::string& path, const OpenOptions& options) {
  refuse_nul(path, "A database path");
  std::shared_ptr<Connection> conn(new Connection(path, options.read_only));
  conn->shared_ = shared_state(path);
  // Declared after conn, so that on a throw it is released before conn's destructor calls close,
  // which takes the same lock. It also keeps reopen_all from running before this connection has
  // joined members: the reopen would miss it, and its handle would keep the old database alive.
  std::shared_lock use(conn->shared_->use);
  open_handles(*conn->h_, *conn->shared_, path, options.read_only);
  register_identity(conn->shared_, path);
  std::lock_guard members(conn->shared_->members_mu);
  conn->shared_->members.insert(conn.get());
  return conn;
}

bool Connection::is_open() const {
  std::lock_guard lock(mu_);
  // Tells only whether close was called; it stays true while a broken database cannot be reopened.
  return !closed_;
}

void Connection::close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  // Still null when shared_state threw during open; there are no handles to release then.
  if (!shared_) return;
  // Held over both steps: if a reopen came after the erase but before the handles were closed,
  // this connection would keep the old database in the cache.
  std::shared_lock use(shared_->use);
  {
    std::lock_guard members(shared_->members_mu);
    shared_->members.erase(this);
  }
  close_handles(*h_);
}

void Connection::reopen_all() {
  // Every connection of the file lets go of the database, so that the next open builds it anew
  // from the file (DuckDB's cache keeps a database only while a connection holds it); a
  // transaction open on any of them is lost, and says so at its next statement.
  std::unique_lock use(shared_->use);
  // A caller that waited for the lock while another one reopened the database finds the flag
  // cleared and has nothing left to do.
  if (!shared_->broken) return;
  // Raised before the attempt, because open transactions end with the closed handles even if
  // opening then fails.
  ++shared_->generation;
  std::lock_guard members(shared_->members_mu);
  // Closing and opening must stay two separate loops: with members A and B, opening A while B
  // still held its handle would return the old database.
  for (Connection* c : shared_->members) close_handles(*c->h_);
  try {
    for (Connection* c : shared_->members) open_handles(*c->h_, *shared_, c->path_, c->read_only_);
  } catch (const std::exception&) {
    // Either all members are open or none is. After a failure broken stays true, so the next
    // statement tries again.
    for (Connection* c : shared_->members) close_handles(*c->h_);
    throw;
  }
  shared_->broken = false;
  static const core::Logger* logger = new core::Logger(core::get_logger("corvantis.db.duck"));
  (*logger)->warn("DuckDB database {} reopened after a failed write", path_);
}

void Connection::prepare_use_locked() {
  // A database that failed to write is reopened before anything else runs on it.
  bool reopen = shared_->broken;
  if (!reopen) {
    // Guards h_->conn against a reopen by another connection. It must be released before
    // reopen_all, which wants the same lock exclusively and would wait for its own thread forever.
    std::shared_lock use(shared_->use);
    reopen = !h_->conn;
  }
  if (reopen) {
    // Matters when only the handle was missing: reopen_all returns at once while the flag is
    // false.
    shared_->broken = true;
    reopen_all();
  }
}

void Connection::check_usable_locked(std::string_view sql) const {
  // Another connection may have tried a reopen and failed after prepare_use_locked returned, which
  // leaves this handle null.
  if (!h_->conn) throw DuckDBError("The database could not be reopened after a failed write", "IO");
  // A transaction begun at generation 4 is refused its next INSERT once a reopen has made it 5; on
  // the new handle that INSERT would be committed alone.
  if (tx_depth_ > 0 && tx_generation_ != shared_->generation && sql != "ROLLBACK")
    throw DuckDBError("The transaction was lost when the database was reopened after a failed write", "Transaction");
}

void Connection::ensure_open_locked() const {
  if (closed_) throw DuckDBError("Connection already closed", "Connection");
}

Result Connection::run_locked(std::string_view sql, const Params& params, bool want_rows) {
  ensure_open_locked();
  prepare_use_locked();
  std::shared_lock use(shared_->use);
  check_usable_locked(sql);
  try {
    // Outside a transaction DuckDB commits each statement by itself, so an INSERT counts at depth
    // 0; at depth 1 only the COMMIT does.
    const bool commits = sql == "COMMIT" || (tx_depth_ == 0 && sql != "BEGIN TRANSACTION" && sql != "ROLLBACK" &&
                                             sql.rfind("SELECT", 0) != 0);
    // The load alone cannot decide: with 1 left, two threads may both read 1, but fetch_sub
    // returns 1 to one and 0 to the other, so a single failure is injected.
    if (!read_only_ && commits && injected_failures.load() > 0 && injected_failures.fetch_sub(1) > 0)
      throw DuckDBError("TransactionContext Error: Failed to commit: Could not write file: No space left on device "
                        "(injected)",
                        "TransactionContext");
    return run_prepared_locked(sql, params, want_rows);
  } catch (const DuckDBError& e) {
    // Only marks the database. Reopening has to wait for a later statement, since this thread
    // still holds the use lock shared.
    if (breaks_database(e)) shared_->broken = true;
    throw;
  }
}

Result Connection::run_prepared_locked(std::string_view sql, const Params& params, bool want_rows) {
  Prepared prep;
  prepare_statement(h_->conn, sql, prep);
  ResultHolder rh;
  execute_statement(prep.stmt, params, rh);
  Result out;
  const duckdb_result_type rt = duckdb_result_return_type(rh.res);
  if (rt == DUCKDB_RESULT_TYPE_CHANGED_ROWS) {
    out.rows_changed_ = static_cast<int64_t>(duckdb_rows_changed(&rh.res));
    // A DELETE of 3 rows ends here for execute; for query it goes on to return one row holding 3,
    // with rows_changed() also 3.
    if (!want_rows) return out;
  }
  if (rt != DUCKDB_RESULT_TYPE_QUERY_RESULT && rt != DUCKDB_RESULT_TYPE_CHANGED_ROWS) return out;

  const idx_t ncols = duckdb_column_count(&rh.res);
  std::vector<std::unique_ptr<LogicalType>> types;
  for (idx_t c = 0; c < ncols; ++c) {
    const char* name = duckdb_column_name(&rh.res, c);
    out.columns_->push_back(name ? name : "");
    types.push_back(std::make_unique<LogicalType>(duckdb_column_logical_type(&rh.res, c)));
  }
  if (rt == DUCKDB_RESULT_TYPE_CHANGED_ROWS) {
    // The single "Count" row DuckDB returns for INSERT/UPDATE/DELETE.
    out.rows_.emplace_back(out.columns_, std::vector<Value>{Value(out.rows_changed_)});
    return out;
  }
  for (;;) {
    Chunk chunk;
    chunk.c = duckdb_fetch_chunk(rh.res);
    if (!chunk.c) break;
    const idx_t n = duckdb_data_chunk_get_size(chunk.c);
    if (n == 0) break;
    std::vector<duckdb_vector> vecs(ncols);
    for (idx_t c = 0; c < ncols; ++c) vecs[c] = duckdb_data_chunk_get_vector(chunk.c, c);
    for (idx_t r = 0; r < n; ++r) {
      std::vector<Value> cells;
      cells.reserve(ncols);
      for (idx_t c = 0; c < ncols; ++c) cells.push_back(read_value(vecs[c], types[c]->t, r));
      out.rows_.emplace_back(out.columns_, std::move(cells));
    }
  }
  // With RETURNING, DuckDB reports a query result instead of a change count, so the rows are
  // counted: an INSERT returning 2 ids gives 2. This is why rows are read even when want_rows is
  // false.
  const duckdb_statement_type stype = duckdb_result_statement_type(rh.res);
  if (stype == DUCKDB_STATEMENT_TYPE_INSERT || stype == DUCKDB_STATEMENT_TYPE_UPDATE ||
      stype == DUCKDB_STATEMENT_TYPE_DELETE)
    out.rows_changed_ = static_cast<int64_t>(out.rows_.size());
  return out;
}

int64_t Connection::execute(std::string_view sql, const Params& params) {
  std::lock_guard lock(mu_);
  return run_locked(sql, params, false).rows_changed();
}

Result Connection::query(std::string_view sql, const Params& params) {
  std::lock_guard lock(mu_);
  return run_locked(sql, params, true);
}

std::optional<Value> Connection::query_value(std::string_view sql, const Params& params) {
  Result r = query(sql, params);
  // A first cell that is SQL NULL comes back as a Value with is_null(), not as nullopt.
  if (r.empty() || r[0].size() == 0) return std::nullopt;
  return r[0][0];
}

Json Connection::query_json(std::string_view sql, const Params& params) { return query(sql, params).to_json(); }

int64_t Connection::execute_many(std::string_view sql, const std::vector<Params>& rows) {
  std::lock_guard lock(mu_);
  ensure_open_locked();
  prepare_use_locked();
  std::shared_lock use(shared_->use);
  check_usable_locked(sql);
  Prepared prep;
  prepare_statement(h_->conn, sql, prep);
  int64_t total = 0;
  for (const Params& params : rows) {
    // Drops the previous row's values, so that no parameter carries over into this run.
    duckdb_clear_bindings(prep.stmt);
    ResultHolder rh;
    execute_statement(prep.stmt, params, rh);
    if (duckdb_result_return_type(rh.res) == DUCKDB_RESULT_TYPE_CHANGED_ROWS)
      total += static_cast<int64_t>(duckdb_rows_changed(&rh.res));
  }
  return total;
}

void Connection::execute_script(std::string_view sql) {
  std::lock_guard lock(mu_);
  ensure_open_locked();
  prepare_use_locked();
  std::shared_lock use(shared_->use);
  check_usable_locked(sql);
  ResultHolder rh;
  refuse_nul(sql, "A statement");
  const std::string sql_text(sql);
  // duckdb_prepare takes a single statement, so a script goes through duckdb_query, which is also
  // why it has no parameters.
  const duckdb_state st = duckdb_query(h_->conn, sql_text.c_str(), &rh.res);
  rh.live = true;
  if (st != DuckDBSuccess) throw_result_error(&rh.res);
}

void Connection::transaction(const std::function<void()>& body) {
  std::lock_guard lock(mu_);
  if (tx_depth_ > 0) {
    // Already inside a transaction of this thread: join it.
    ++tx_depth_;
    // Lowers the depth on return and on throw. A joined body rolls nothing back itself: if the
    // outer body catches its exception, the work done so far is still committed.
    struct Depth {
      int& d;
      ~Depth() { --d; }
    } depth{tx_depth_};
    body();
    return;
  }
  run_locked("BEGIN TRANSACTION", {}, false);
  // Read after BEGIN, because BEGIN may itself reopen the database and raise the count.
  tx_generation_ = shared_->generation;
  tx_depth_ = 1;
  // A transaction lost to a reopen has nothing left to roll back or commit.
  auto lost = [this] { return tx_generation_ != shared_->generation; };
  try {
    body();
  } catch (...) {
    tx_depth_ = 0;
    if (!lost()) {
      try {
        run_locked("ROLLBACK", {}, false);
      } catch (const std::exception&) {
        // The transaction may already be aborted by DuckDB; the body's error is what matters.
      }
    }
    throw;
  }
  tx_depth_ = 0;
  // Also catches a reopen after the body's last statement, caused by another connection; otherwise
  // the caller would take lost work for stored.
  if (lost())
    throw DuckDBError("The transaction was lost when the database was reopened after a failed write", "Transaction");
  try {
    run_locked("COMMIT", {}, false);
  } catch (const DuckDBError&) {
    // A commit that failed leaves the database to be reopened before its next statement.
    shared_->broken = true;
    try {
      // As broken was just set, this call first reopens the database. An error from it is dropped
      // in favour of the commit's.
      if (!lost()) run_locked("ROLLBACK", {}, false);
    } catch (const std::exception&) {
      // Nothing left to roll back.
    }
    throw;
  }
}

std::string sql_literal(std::string_view text) {
  // The text it's becomes 'it''s'; other characters are copied unchanged.
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

}  // namespace corvantis::db
