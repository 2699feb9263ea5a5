#include "corvantis/db/duck.hpp"

#include <duckdb.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "corvantis/common/logging.hpp"

namespace corvantis::db {

DuckDBError::DuckDBError(const std::string& message, std::string kind) : utils::Error(message), kind_(std::move(kind)) {}
DuckDBError::~DuckDBError() = default;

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

// ---------------------------------------------------------------- time helpers

// Days since 1970-01-01 to a civil date (Howard Hinnant's algorithm).
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::string format_date(int64_t days) {
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
  return buf;
}

std::string format_time_of_day(int64_t micros_of_day) {
  const int64_t secs = micros_of_day / 1000000;
  const int64_t frac = micros_of_day % 1000000;
  char buf[32];
  if (frac)
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld.%06lld", static_cast<long long>(secs / 3600),
                  static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60),
                  static_cast<long long>(frac));
  else
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(secs / 3600),
                  static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
  return buf;
}

// ---------------------------------------------------------------- the instance cache

// One cache for the process, never destroyed: databases handed out by it may be closed during
// exit hooks, after static destructors of this library would have run.
duckdb_instance_cache instance_cache() {
  static duckdb_instance_cache cache = duckdb_create_instance_cache();
  return cache;
}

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
struct LogicalType {
  duckdb_logical_type t = nullptr;
  explicit LogicalType(duckdb_logical_type x) : t(x) {}
  ~LogicalType() {
    if (t) duckdb_destroy_logical_type(&t);
  }
  LogicalType(const LogicalType&) = delete;
  LogicalType& operator=(const LogicalType&) = delete;
};
std::string take_c_string(char* s) {
  std::string out = s ? s : "";
  if (s) duckdb_free(s);
  return out;
}

// ---------------------------------------------------------------- reading vectors

std::string read_string(duckdb_vector vec, idx_t row) {
  auto* data = static_cast<duckdb_string_t*>(duckdb_vector_get_data(vec));
  duckdb_string_t* s = &data[row];
  return std::string(duckdb_string_t_data(s), duckdb_string_t_length(*s));
}

double hugeint_to_double(uint64_t lower, int64_t upper) {
  return static_cast<double>(upper) * 18446744073709551616.0 + static_cast<double>(lower);
}

Value integer_value_from_hugeint(duckdb_hugeint h) {
  // Fits in int64 when upper is the sign extension of lower.
  const int64_t low = static_cast<int64_t>(h.lower);
  if ((h.upper == 0 && low >= 0) || (h.upper == -1 && low < 0)) return Value(low);
  return Value(hugeint_to_double(h.lower, h.upper));
}

Json read_json(duckdb_vector vec, duckdb_logical_type type, idx_t row);

Value read_value(duckdb_vector vec, duckdb_logical_type type, idx_t row) {
  uint64_t* validity = duckdb_vector_get_validity(vec);
  if (validity && !duckdb_validity_row_is_valid(validity, row)) return Value();
  const duckdb_type id = duckdb_get_type_id(type);
  void* data = duckdb_vector_get_data(vec);
  switch (id) {
    case DUCKDB_TYPE_SQLNULL: return Value();
    case DUCKDB_TYPE_BOOLEAN: return Value(static_cast<bool*>(data)[row]);
    case DUCKDB_TYPE_TINYINT: return Value(static_cast<int8_t*>(data)[row]);
    case DUCKDB_TYPE_SMALLINT: return Value(static_cast<int16_t*>(data)[row]);
    case DUCKDB_TYPE_INTEGER: return Value(static_cast<int32_t*>(data)[row]);
    case DUCKDB_TYPE_BIGINT: return Value(static_cast<int64_t*>(data)[row]);
    case DUCKDB_TYPE_UTINYINT: return Value(static_cast<uint8_t*>(data)[row]);
    case DUCKDB_TYPE_USMALLINT: return Value(static_cast<uint16_t*>(data)[row]);
    case DUCKDB_TYPE_UINTEGER: return Value(static_cast<uint32_t*>(data)[row]);
    case DUCKDB_TYPE_UBIGINT: {
      const uint64_t u = static_cast<uint64_t*>(data)[row];
      if (u <= static_cast<uint64_t>(INT64_MAX)) return Value(static_cast<int64_t>(u));
      return Value(static_cast<double>(u));
    }
    case DUCKDB_TYPE_HUGEINT: return integer_value_from_hugeint(static_cast<duckdb_hugeint*>(data)[row]);
    case DUCKDB_TYPE_UHUGEINT: {
      const duckdb_uhugeint u = static_cast<duckdb_uhugeint*>(data)[row];
      if (u.upper == 0 && u.lower <= static_cast<uint64_t>(INT64_MAX)) return Value(static_cast<int64_t>(u.lower));
      return Value(static_cast<double>(u.upper) * 18446744073709551616.0 + static_cast<double>(u.lower));
    }
    case DUCKDB_TYPE_FLOAT: return Value(static_cast<double>(static_cast<float*>(data)[row]));
    case DUCKDB_TYPE_DOUBLE: return Value(static_cast<double*>(data)[row]);
    case DUCKDB_TYPE_DECIMAL: {
      const double scale = std::pow(10.0, duckdb_decimal_scale(type));
      switch (duckdb_decimal_internal_type(type)) {
        case DUCKDB_TYPE_SMALLINT: return Value(static_cast<int16_t*>(data)[row] / scale);
        case DUCKDB_TYPE_INTEGER: return Value(static_cast<int32_t*>(data)[row] / scale);
        case DUCKDB_TYPE_BIGINT: return Value(static_cast<double>(static_cast<int64_t*>(data)[row]) / scale);
        default: {
          const duckdb_hugeint h = static_cast<duckdb_hugeint*>(data)[row];
          return Value(hugeint_to_double(h.lower, h.upper) / scale);
        }
      }
    }
    case DUCKDB_TYPE_VARCHAR: return Value(read_string(vec, row));
    case DUCKDB_TYPE_BLOB: return Value(Blob{read_string(vec, row)});
    case DUCKDB_TYPE_TIMESTAMP: return Value(Timestamp{static_cast<int64_t*>(data)[row], false});
    case DUCKDB_TYPE_TIMESTAMP_TZ: return Value(Timestamp{static_cast<int64_t*>(data)[row], true});
    case DUCKDB_TYPE_TIMESTAMP_S: return Value(Timestamp{static_cast<int64_t*>(data)[row] * 1000000, false});
    case DUCKDB_TYPE_TIMESTAMP_MS: return Value(Timestamp{static_cast<int64_t*>(data)[row] * 1000, false});
    case DUCKDB_TYPE_TIMESTAMP_NS:
      return Value(Timestamp{floor_div(static_cast<int64_t*>(data)[row], 1000), false});
    case DUCKDB_TYPE_DATE: return Value(Date{static_cast<int32_t*>(data)[row]});
    case DUCKDB_TYPE_TIME: return Value(format_time_of_day(static_cast<int64_t*>(data)[row]));
    case DUCKDB_TYPE_UUID: {
      // Stored as a hugeint whose top bit is flipped so that UUIDs sort as unsigned numbers.
      const duckdb_hugeint h = static_cast<duckdb_hugeint*>(data)[row];
      const uint64_t hi = static_cast<uint64_t>(h.upper) ^ (uint64_t{1} << 63);
      char buf[40];
      std::snprintf(buf, sizeof buf, "%08llx-%04llx-%04llx-%04llx-%012llx",
                    static_cast<unsigned long long>(hi >> 32), static_cast<unsigned long long>((hi >> 16) & 0xffff),
                    static_cast<unsigned long long>(hi & 0xffff),
                    static_cast<unsigned long long>(h.lower >> 48),
                    static_cast<unsigned long long>(h.lower & 0xffffffffffffULL));
      return Value(std::string(buf));
    }
    case DUCKDB_TYPE_ENUM: {
      uint64_t index = 0;
      switch (duckdb_enum_internal_type(type)) {
        case DUCKDB_TYPE_UTINYINT: index = static_cast<uint8_t*>(data)[row]; break;
        case DUCKDB_TYPE_USMALLINT: index = static_cast<uint16_t*>(data)[row]; break;
        default: index = static_cast<uint32_t*>(data)[row]; break;
      }
      return Value(take_c_string(duckdb_enum_dictionary_value(type, index)));
    }
    case DUCKDB_TYPE_LIST:
    case DUCKDB_TYPE_ARRAY:
    case DUCKDB_TYPE_STRUCT:
    case DUCKDB_TYPE_MAP: return Value::nested(read_json(vec, type, row));
    default: {
      throw DuckDBError("Unsupported DuckDB column type (id " + std::to_string(static_cast<int>(id)) +
                        "); cast the column to VARCHAR in the query");
    }
  }
}

Json read_json(duckdb_vector vec, duckdb_logical_type type, idx_t row) {
  uint64_t* validity = duckdb_vector_get_validity(vec);
  if (validity && !duckdb_validity_row_is_valid(validity, row)) return Json(nullptr);
  const duckdb_type id = duckdb_get_type_id(type);
  switch (id) {
    case DUCKDB_TYPE_LIST: {
      const duckdb_list_entry e = static_cast<duckdb_list_entry*>(duckdb_vector_get_data(vec))[row];
      duckdb_vector child = duckdb_list_vector_get_child(vec);
      LogicalType child_type(duckdb_list_type_child_type(type));
      Json arr = Json::array();
      for (uint64_t i = 0; i < e.length; ++i) arr.push_back(read_json(child, child_type.t, e.offset + i));
      return arr;
    }
    case DUCKDB_TYPE_ARRAY: {
      const idx_t n = duckdb_array_type_array_size(type);
      duckdb_vector child = duckdb_array_vector_get_child(vec);
      LogicalType child_type(duckdb_array_type_child_type(type));
      Json arr = Json::array();
      for (idx_t i = 0; i < n; ++i) arr.push_back(read_json(child, child_type.t, row * n + i));
      return arr;
    }
    case DUCKDB_TYPE_STRUCT: {
      Json obj = Json::object();
      const idx_t n = duckdb_struct_type_child_count(type);
      for (idx_t i = 0; i < n; ++i) {
        std::string name = take_c_string(duckdb_struct_type_child_name(type, i));
        LogicalType child_type(duckdb_struct_type_child_type(type, i));
        obj[name] = read_json(duckdb_struct_vector_get_child(vec, i), child_type.t, row);
      }
      return obj;
    }
    case DUCKDB_TYPE_MAP: {
      // A MAP is a LIST of STRUCT(key, value). Text keys give an object, others a list of pairs.
      const duckdb_list_entry e = static_cast<duckdb_list_entry*>(duckdb_vector_get_data(vec))[row];
      duckdb_vector entries = duckdb_list_vector_get_child(vec);
      LogicalType key_type(duckdb_map_type_key_type(type));
      LogicalType value_type(duckdb_map_type_value_type(type));
      duckdb_vector keys = duckdb_struct_vector_get_child(entries, 0);
      duckdb_vector values = duckdb_struct_vector_get_child(entries, 1);
      const bool text_keys = duckdb_get_type_id(key_type.t) == DUCKDB_TYPE_VARCHAR;
      Json out = text_keys ? Json::object() : Json::array();
      for (uint64_t i = 0; i < e.length; ++i) {
        Json k = read_json(keys, key_type.t, e.offset + i);
        Json v = read_json(values, value_type.t, e.offset + i);
        if (text_keys && k.is_string())
          out[k.get<std::string>()] = std::move(v);
        else
          out.push_back(Json::array({std::move(k), std::move(v)}));
      }
      return out;
    }
    default: return read_value(vec, type, row).as_json();
  }
}

void bind_value(duckdb_prepared_statement stmt, idx_t index, const Value& v) {
  duckdb_state st = ::DuckDBError;
  switch (v.kind()) {
    case Value::Kind::Null: st = duckdb_bind_null(stmt, index); break;
    case Value::Kind::Bool: st = duckdb_bind_boolean(stmt, index, v.as_bool()); break;
    case Value::Kind::Int: st = duckdb_bind_int64(stmt, index, v.as_int()); break;
    case Value::Kind::Double: st = duckdb_bind_double(stmt, index, v.as_double()); break;
    case Value::Kind::Text: {
      const std::string& s = v.as_text();
      st = duckdb_bind_varchar_length(stmt, index, s.data(), s.size());
      break;
    }
    case Value::Kind::Blob: {
      const std::string& b = v.as_blob().bytes;
      st = duckdb_bind_blob(stmt, index, b.data(), b.size());
      break;
    }
    case Value::Kind::Timestamp: {
      const Timestamp t = v.as_timestamp();
      st = t.with_time_zone ? duckdb_bind_timestamp_tz(stmt, index, duckdb_timestamp{t.micros})
                            : duckdb_bind_timestamp(stmt, index, duckdb_timestamp{t.micros});
      break;
    }
    case Value::Kind::Date: st = duckdb_bind_date(stmt, index, duckdb_date{v.as_date().days}); break;
    case Value::Kind::Nested: {
      // Nested values are bound as their JSON text.
      const std::string s = v.as_json().dump();
      st = duckdb_bind_varchar_length(stmt, index, s.data(), s.size());
      break;
    }
  }
  if (st != DuckDBSuccess) {
    const char* err = duckdb_prepare_error(stmt);
    throw DuckDBError(err && *err ? err
                                  : "Could not bind parameter " + std::to_string(index) + " (" +
                                        Value::kind_name(v.kind()) + ")");
  }
}


void throw_result_error(duckdb_result* res) {
  const char* err = duckdb_result_error(res);
  throw DuckDBError(err ? err : "Statement failed", error_type_name(duckdb_result_error_type(res)));
}

// The C API reads statement texts and paths as C strings: one holding NUL would be cut there.
void refuse_nul(std::string_view text, const char* what) {
  if (text.find('\0') != std::string_view::npos) throw utils::ValueError(std::string(what) + " must not hold a NUL character");
}

void prepare_statement(duckdb_connection conn, std::string_view sql, Prepared& prep) {
  refuse_nul(sql, "A statement");
  const std::string sql_text(sql);
  if (duckdb_prepare(conn, sql_text.c_str(), &prep.stmt) != DuckDBSuccess) {
    const char* err = prep.stmt ? duckdb_prepare_error(prep.stmt) : nullptr;
    throw DuckDBError(err ? err : "Could not prepare statement");
  }
}

// Binds `params` (their count checked against the statement's) and executes into `rh`.
void execute_statement(duckdb_prepared_statement stmt, const Params& params, ResultHolder& rh) {
  const idx_t expected = duckdb_nparams(stmt);
  if (expected != params.size())
    throw DuckDBError("Statement expects " + std::to_string(expected) + " parameter(s), " +
                          std::to_string(params.size()) + " given",
                      "Invalid Input");
  for (size_t i = 0; i < params.size(); ++i) bind_value(stmt, i + 1, params[i]);
  const duckdb_state st = duckdb_execute_prepared(stmt, &rh.res);
  rh.live = true;
  if (st != DuckDBSuccess) throw_result_error(&rh.res);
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

// ---------------------------------------------------------------- Timestamp / Date

Timestamp Timestamp::now() { return from(std::chrono::system_clock::now()); }

Timestamp Timestamp::from(std::chrono::system_clock::time_point tp, bool with_time_zone) {
  return Timestamp{std::chrono::duration_cast<std::chrono::microseconds>(tp.time_since_epoch()).count(),
                   with_time_zone};
}

std::chrono::system_clock::time_point Timestamp::time_point() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::microseconds(micros)));
}

std::string Timestamp::iso8601(bool force_offset) const {
  const int64_t day = floor_div(micros, 86400LL * 1000000);
  const int64_t rest = micros - day * 86400LL * 1000000;
  std::string out = format_date(day) + "T" + format_time_of_day(rest);
  if (with_time_zone || force_offset) out += "+00:00";
  return out;
}

std::string Date::iso8601() const { return format_date(days); }

// ---------------------------------------------------------------- Value

Value Value::nested(Json j) {
  Value v;
  v.v_ = std::make_shared<Json>(std::move(j));
  return v;
}

Value::Kind Value::kind() const { return static_cast<Kind>(v_.index()); }

const char* Value::kind_name(Kind k) {
  switch (k) {
    case Kind::Null: return "NULL";
    case Kind::Bool: return "BOOLEAN";
    case Kind::Int: return "INTEGER";
    case Kind::Double: return "DOUBLE";
    case Kind::Text: return "VARCHAR";
    case Kind::Blob: return "BLOB";
    case Kind::Timestamp: return "TIMESTAMP";
    case Kind::Date: return "DATE";
    case Kind::Nested: return "NESTED";
  }
  return "?";
}

namespace {
[[noreturn]] void wrong_kind(const char* wanted, Value::Kind actual) {
  throw DuckDBError(std::string("Value is ") + Value::kind_name(actual) + ", not " + wanted);
}
}  // namespace

template <class T>
const T& Value::expect(const char* wanted) const {
  if (auto* v = std::get_if<T>(&v_)) return *v;
  wrong_kind(wanted, kind());
}

bool Value::as_bool() const { return expect<bool>("BOOLEAN"); }
int64_t Value::as_int() const { return expect<int64_t>("INTEGER"); }
double Value::as_double() const {
  if (auto* i = std::get_if<int64_t>(&v_)) return static_cast<double>(*i);
  return expect<double>("DOUBLE");
}
const std::string& Value::as_text() const { return expect<std::string>("VARCHAR"); }
const Blob& Value::as_blob() const { return expect<Blob>("BLOB"); }
Timestamp Value::as_timestamp() const { return expect<Timestamp>("TIMESTAMP"); }
Date Value::as_date() const { return expect<Date>("DATE"); }
std::optional<std::string> Value::text_or_null() const {
  if (is_null()) return std::nullopt;
  return as_text();
}
std::optional<int64_t> Value::int_or_null() const {
  if (is_null()) return std::nullopt;
  return as_int();
}
std::optional<double> Value::double_or_null() const {
  if (is_null()) return std::nullopt;
  return as_double();
}

Json Value::as_json() const {
  switch (kind()) {
    case Kind::Null: return Json(nullptr);
    case Kind::Bool: return Json(std::get<bool>(v_));
    case Kind::Int: return Json(std::get<int64_t>(v_));
    case Kind::Double: return Json(std::get<double>(v_));
    case Kind::Text: return Json(std::get<std::string>(v_));
    case Kind::Blob: {
      std::string out;
      for (unsigned char c : std::get<Blob>(v_).bytes) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
          out.push_back(static_cast<char>(c));
        } else {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02X", c);
          out += buf;
        }
      }
      return Json(out);
    }
    case Kind::Timestamp: return Json(std::get<Timestamp>(v_).iso8601());
    case Kind::Date: return Json(std::get<Date>(v_).iso8601());
    case Kind::Nested: return *std::get<std::shared_ptr<Json>>(v_);
  }
  return Json(nullptr);
}

bool Value::operator==(const Value& other) const {
  if (kind() != other.kind()) return false;
  if (kind() == Kind::Nested) return as_json() == other.as_json();
  return v_ == other.v_;
}

// ---------------------------------------------------------------- Row / Result

const Value& Row::operator[](std::string_view column) const {
  for (size_t i = 0; i < columns_->size(); ++i)
    if ((*columns_)[i] == column) return cells_.at(i);
  throw DuckDBError("No column named " + std::string(column) + " in the result");
}

Json Row::to_json() const {
  Json obj = Json::object();
  for (size_t i = 0; i < cells_.size(); ++i) obj[(*columns_)[i]] = cells_[i].as_json();
  return obj;
}

Json Result::to_json() const {
  Json arr = Json::array();
  for (const Row& r : rows_) arr.push_back(r.to_json());
  return arr;
}

// ---------------------------------------------------------------- another process's file

namespace {

// DuckDB's text when another process holds the file's lock:
//   IO Error: Could not set lock on file "<path>": Conflicting lock is held in <program> (PID <n>) ...
constexpr std::string_view kLockFailure = "Could not set lock on file";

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

}  // namespace

// ---------------------------------------------------------------- Connection

struct Connection::Handles {
  duckdb_database db = nullptr;
  duckdb_connection conn = nullptr;
};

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

// An error after which the database must not be used again before it is reopened: a commit that
// failed (a full disk, a failing device) can leave DuckDB's in-memory state (indexes, the write-
// ahead log's position) holding what was never stored, and an invalidated database refuses
// everything.
bool breaks_database(const DuckDBError& e) {
  const std::string what = e.what();
  return e.kind() == "IO" || e.kind() == "Fatal" || e.kind() == "Internal" ||
         what.find("Failed to commit") != std::string::npos || what.find("invalidated") != std::string::npos;
}

std::atomic<int> injected_failures{0};

}  // namespace

void inject_write_failures(int n) { injected_failures.store(n); }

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

Connection::Connection(std::string path, bool read_only)
    : path_(std::move(path)), read_only_(read_only), h_(std::make_unique<Handles>()) {}

Connection::~Connection() { close(); }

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
  if (duckdb_get_or_create_from_cache(shared.cache, shared.duck_path.c_str(), &h.db, config, &error) !=
      DuckDBSuccess) {
    h.db = nullptr;
    std::string text = take_c_string(error);
    if (text.find(kLockFailure) != std::string::npos) throw_in_use(path, text);
    throw DuckDBError(text.empty() ? "Could not open DuckDB database at " + path : text);
  }
  if (duckdb_connect(h.db, &h.conn) != DuckDBSuccess) {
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
  std::shared_lock use(conn->shared_->use);
  open_handles(*conn->h_, *conn->shared_, path, options.read_only);
  register_identity(conn->shared_, path);
  std::lock_guard members(conn->shared_->members_mu);
  conn->shared_->members.insert(conn.get());
  return conn;
}

bool Connection::is_open() const {
  std::lock_guard lock(mu_);
  return !closed_;
}

void Connection::close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  if (!shared_) return;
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
  if (!shared_->broken) return;
  ++shared_->generation;
  std::lock_guard members(shared_->members_mu);
  for (Connection* c : shared_->members) close_handles(*c->h_);
  try {
    for (Connection* c : shared_->members) open_handles(*c->h_, *shared_, c->path_, c->read_only_);
  } catch (const std::exception&) {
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
    std::shared_lock use(shared_->use);
    reopen = !h_->conn;
  }
  if (reopen) {
    shared_->broken = true;
    reopen_all();
  }
}

void Connection::check_usable_locked(std::string_view sql) const {
  if (!h_->conn) throw DuckDBError("The database could not be reopened after a failed write", "IO");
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
    const bool commits = sql == "COMMIT" || (tx_depth_ == 0 && sql != "BEGIN TRANSACTION" && sql != "ROLLBACK" &&
                                             sql.rfind("SELECT", 0) != 0);
    if (!read_only_ && commits && injected_failures.load() > 0 && injected_failures.fetch_sub(1) > 0)
      throw DuckDBError("TransactionContext Error: Failed to commit: Could not write file: No space left on device "
                        "(injected)",
                        "TransactionContext");
    return run_prepared_locked(sql, params, want_rows);
  } catch (const DuckDBError& e) {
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
  const duckdb_state st = duckdb_query(h_->conn, sql_text.c_str(), &rh.res);
  rh.live = true;
  if (st != DuckDBSuccess) throw_result_error(&rh.res);
}

void Connection::transaction(const std::function<void()>& body) {
  std::lock_guard lock(mu_);
  if (tx_depth_ > 0) {
    // Already inside a transaction of this thread: join it.
    ++tx_depth_;
    struct Depth {
      int& d;
      ~Depth() { --d; }
    } depth{tx_depth_};
    body();
    return;
  }
  run_locked("BEGIN TRANSACTION", {}, false);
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
  if (lost())
    throw DuckDBError("The transaction was lost when the database was reopened after a failed write", "Transaction");
  try {
    run_locked("COMMIT", {}, false);
  } catch (const DuckDBError&) {
    // A commit that failed leaves the database to be reopened before its next statement.
    shared_->broken = true;
    try {
      if (!lost()) run_locked("ROLLBACK", {}, false);
    } catch (const std::exception&) {
      // Nothing left to roll back.
    }
    throw;
  }
}

std::string sql_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

}  // namespace corvantis::db
