// Values of the DuckDB wrapper: DuckDB's vectors read into Values (scalars, timestamps, nested
// values as JSON), Values bound as parameters, and the Value, Timestamp, Date, Row and Result types.
#include <duckdb.h>

#include <chrono>
#include <cmath>
#include <cstdio>

#include "corvantis/db/duck.hpp"
#include "corvantis/db/duck_internal.hpp"

namespace corvantis::db {

using namespace detail;

namespace {

// ---------------------------------------------------------------- time helpers

// Days since 1970-01-01 to a civil date (Howard Hinnant's algorithm).
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // The count is shifted so that day 0 is 0000-03-01; with years starting in March, the leap day
  // comes last. Tracing days = 0: z is 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10,
  // which gives d = 1, m = 1 and, after the last step, y = 1970.
  z += 719468;
  // Integer division truncates toward zero, so a negative z is lowered by 146096 first to get the
  // floor. That keeps doe within 0 to 146096, which the cast to unsigned needs.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The added and subtracted quotients cancel the leap days, so that dividing by 365 gives a year
  // of the era from 0 to 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March (0) to February (11); 153 is the number of days in each five-month
  // run from March.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February end a year that starts in March, so they belong to the next civil year.
  if (m <= 2) ++y;
}

// Rounds toward minus infinity, where plain division rounds toward zero: floor_div(-1, 1000)
// starts with q = 0 and remainder -1, the signs differ, and the result is -1. Times before 1970
// depend on this. b must not be 0.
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

// Expects a count from 0 up to one day; a negative count would print signs inside the fields.
// Timestamp::iso8601 ensures this by flooring to the day first.
std::string format_time_of_day(int64_t micros_of_day) {
  const int64_t secs = micros_of_day / 1000000;
  const int64_t frac = micros_of_day % 1000000;
  char buf[32];
  // The fraction is printed only when there is one, and then with six digits: 45296000000 gives
  // 12:34:56 and 45296000500 gives 12:34:56.000500.
  if (frac)
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld.%06lld", static_cast<long long>(secs / 3600),
                  static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60),
                  static_cast<long long>(frac));
  else
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(secs / 3600),
                  static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
  return buf;
}

// ---------------------------------------------------------------- reading vectors

std::string read_string(duckdb_vector vec, idx_t row) {
  auto* data = static_cast<duckdb_string_t*>(duckdb_vector_get_data(vec));
  // This must point into the vector, not at a copy: short strings are stored inside the struct
  // itself, so the data pointer can refer to it.
  duckdb_string_t* s = &data[row];
  // The explicit length keeps NUL bytes, which BLOB values read through here may hold. The bytes
  // are copied, so the result does not depend on the vector's lifetime.
  return std::string(duckdb_string_t_data(s), duckdb_string_t_length(*s));
}

double hugeint_to_double(uint64_t lower, int64_t upper) {
  return static_cast<double>(upper) * 18446744073709551616.0 + static_cast<double>(lower);
}

Value integer_value_from_hugeint(duckdb_hugeint h) {
  // Fits in int64 when upper is the sign extension of lower.
  const int64_t low = static_cast<int64_t>(h.lower);
  // For -5, upper is -1 and low is -5, so the value stays an integer. For 2^63, upper is 0 but low
  // turns negative, so it falls through to a double.
  if ((h.upper == 0 && low >= 0) || (h.upper == -1 && low < 0)) return Value(low);
  // Beyond the int64 range the value becomes a double, which holds 53 significant bits, so large
  // numbers may be rounded.
  return Value(hugeint_to_double(h.lower, h.upper));
}

// Declared early because read_value and read_json call each other: read_value hands nested types
// over, and read_json sends scalars back.
Json read_json(duckdb_vector vec, duckdb_logical_type type, idx_t row);

}  // namespace

namespace detail {

// Reads one cell, choosing the memory layout from the logical type, so type must be the one that
// belongs to vec. Integers that fit in int64 become Int values; wider ones become Double.
Value read_value(duckdb_vector vec, duckdb_logical_type type, idx_t row) {
  uint64_t* validity = duckdb_vector_get_validity(vec);
  // A null mask means that every row is valid. This test comes before any data access because the
  // data slot of a NULL row has no defined content.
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
      // Above INT64_MAX the cast would turn the number negative, so larger values go to a double
      // instead.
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
      // A DECIMAL is stored as an integer scaled by a power of ten, in a width chosen by its
      // precision. A DECIMAL(9,2) holding 12345 is read as int32 and divided by 100, giving 123.45
      // as the nearest double.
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
    // Timestamp counts microseconds, so each finer or coarser unit is converted here: 2 seconds
    // become 2000000 and 1500 milliseconds become 1500000.
    case DUCKDB_TYPE_TIMESTAMP_S: return Value(Timestamp{static_cast<int64_t*>(data)[row] * 1000000, false});
    case DUCKDB_TYPE_TIMESTAMP_MS: return Value(Timestamp{static_cast<int64_t*>(data)[row] * 1000, false});
    case DUCKDB_TYPE_TIMESTAMP_NS:
      // Flooring keeps the order of times before 1970: -1 ns becomes -1 microsecond, not 0.
      return Value(Timestamp{floor_div(static_cast<int64_t*>(data)[row], 1000), false});
    case DUCKDB_TYPE_DATE: return Value(Date{static_cast<int32_t*>(data)[row]});
    // There is no Value kind for a time of day, so it is returned as text and would be bound again
    // as VARCHAR.
    case DUCKDB_TYPE_TIME: return Value(format_time_of_day(static_cast<int64_t*>(data)[row]));
    case DUCKDB_TYPE_UUID: {
      // Stored as a hugeint whose top bit is flipped so that UUIDs sort as unsigned numbers.
      const duckdb_hugeint h = static_cast<duckdb_hugeint*>(data)[row];
      const uint64_t hi = static_cast<uint64_t>(h.upper) ^ (uint64_t{1} << 63);
      char buf[40];
      // The upper half supplies the 8, 4 and 4 digit groups, and the lower half its top 16 bits
      // and then its remaining 48. The 36 characters and the terminator fit in buf.
      std::snprintf(buf, sizeof buf, "%08llx-%04llx-%04llx-%04llx-%012llx",
                    static_cast<unsigned long long>(hi >> 32), static_cast<unsigned long long>((hi >> 16) & 0xffff),
                    static_cast<unsigned long long>(hi & 0xffff),
                    static_cast<unsigned long long>(h.lower >> 48),
                    static_cast<unsigned long long>(h.lower & 0xffffffffffffULL));
      return Value(std::string(buf));
    }
    case DUCKDB_TYPE_ENUM: {
      uint64_t index = 0;
      // The vector holds dictionary positions, whose width depends on the size of the enum;
      // reading with the wrong width would pick up neighbouring rows.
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

}  // namespace detail

namespace {

// Builds the JSON for one cell by recursion. row is an index into vec itself, so for a child
// vector the caller must translate it: lists use an offset, arrays a multiple, and structs the
// same row.
Json read_json(duckdb_vector vec, duckdb_logical_type type, idx_t row) {
  uint64_t* validity = duckdb_vector_get_validity(vec);
  if (validity && !duckdb_validity_row_is_valid(validity, row)) return Json(nullptr);
  const duckdb_type id = duckdb_get_type_id(type);
  switch (id) {
    case DUCKDB_TYPE_LIST: {
      // All rows share one child vector, and the entry tells which slice is this row's. For the
      // rows [1,2] and [3], the second entry has offset 2 and length 1, so child element 2 is
      // read.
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
      // Fixed-size arrays lie back to back without entries: with n = 3, row 2 covers child
      // elements 6 to 8.
      for (idx_t i = 0; i < n; ++i) arr.push_back(read_json(child, child_type.t, row * n + i));
      return arr;
    }
    case DUCKDB_TYPE_STRUCT: {
      Json obj = Json::object();
      const idx_t n = duckdb_struct_type_child_count(type);
      for (idx_t i = 0; i < n; ++i) {
        std::string name = take_c_string(duckdb_struct_type_child_name(type, i));
        LogicalType child_type(duckdb_struct_type_child_type(type, i));
        // The fields of a struct are parallel vectors, so each is read at the parent's row.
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
      // A map from 'a' to 1 gives {"a":1}; a map from 1 to 'x' gives [[1,"x"]], because JSON
      // object keys must be text.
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
    // The nested types are handled above, so read_value does not come back here for this cell and
    // the recursion ends.
    default: return read_value(vec, type, row).as_json();
  }
}

}  // namespace

namespace detail {

// Binds one parameter; DuckDB counts them from 1. Text and blobs are passed with their length, so
// embedded NUL bytes are kept.
void bind_value(duckdb_prepared_statement stmt, idx_t index, const Value& v) {
  // The leading :: selects DuckDB's state constant, as the plain name is the exception class in
  // this namespace. Starting from the error state makes a kind without a case end in the throw
  // below.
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
    // DuckDB's own message is preferred; without one, the text names the parameter's position and
    // kind.
    throw DuckDBError(err && *err ? err
                                  : "Could not bind parameter " + std::to_string(index) + " (" +
                                        Value::kind_name(v.kind()) + ")");
  }
}

}  // namespace detail

// ---------------------------------------------------------------- Timestamp / Date

Timestamp Timestamp::now() { return from(std::chrono::system_clock::now()); }

Timestamp Timestamp::from(std::chrono::system_clock::time_point tp, bool with_time_zone) {
  // duration_cast truncates toward zero, so any part below a microsecond is dropped.
  return Timestamp{std::chrono::duration_cast<std::chrono::microseconds>(tp.time_since_epoch()).count(),
                   with_time_zone};
}

std::chrono::system_clock::time_point Timestamp::time_point() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::microseconds(micros)));
}

std::string Timestamp::iso8601(bool force_offset) const {
  // Flooring keeps the time of day non-negative. For micros = -1, day is -1 and rest is
  // 86399999999, which prints as 1969-12-31T23:59:59.999999.
  const int64_t day = floor_div(micros, 86400LL * 1000000);
  const int64_t rest = micros - day * 86400LL * 1000000;
  std::string out = format_date(day) + "T" + format_time_of_day(rest);
  // The fields are computed straight from the epoch count with no zone shift, so the offset is
  // fixed at zero.
  if (with_time_zone || force_offset) out += "+00:00";
  return out;
}

std::string Date::iso8601() const { return format_date(days); }

// ---------------------------------------------------------------- Value

Value Value::nested(Json j) {
  Value v;
  // The tree is held through a shared pointer, so copying the variant shares it instead of cloning
  // it.
  v.v_ = std::make_shared<Json>(std::move(j));
  return v;
}

// The enumerators of Kind must keep the order of the variant's alternatives, since the index is
// cast directly.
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
  // Demands the exact alternative and converts nothing. The returned reference points into this
  // Value and lasts only while it lives and keeps its content.
  if (auto* v = std::get_if<T>(&v_)) return *v;
  wrong_kind(wanted, kind());
}

bool Value::as_bool() const { return expect<bool>("BOOLEAN"); }
int64_t Value::as_int() const { return expect<int64_t>("INTEGER"); }
double Value::as_double() const {
  // Integers are accepted too, but as_int does not accept a Double. A wide integer column can
  // yield both kinds, so callers that expect large values should read it with as_double.
  if (auto* i = std::get_if<int64_t>(&v_)) return static_cast<double>(*i);
  return expect<double>("DOUBLE");
}
const std::string& Value::as_text() const { return expect<std::string>("VARCHAR"); }
const Blob& Value::as_blob() const { return expect<Blob>("BLOB"); }
Timestamp Value::as_timestamp() const { return expect<Timestamp>("TIMESTAMP"); }
Date Value::as_date() const { return expect<Date>("DATE"); }
// Only NULL becomes an empty optional; any other kind that is not text still throws.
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
        // A backslash is escaped like the unprintable bytes, so the text stays unambiguous: the
        // bytes 41 00 5C become A\x00\x5C.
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
  // Comparing the variants would compare the shared pointers, not the trees, so the JSON content
  // is compared instead. Kinds must already match: Int 1 and Double 1.0 are not equal.
  if (kind() == Kind::Nested) return as_json() == other.as_json();
  return v_ == other.v_;
}

// ---------------------------------------------------------------- Row / Result

const Value& Row::operator[](std::string_view column) const {
  // Searches from the left, so the first column wins when a name occurs twice.
  for (size_t i = 0; i < columns_->size(); ++i)
    if ((*columns_)[i] == column) return cells_.at(i);
  throw DuckDBError("No column named " + std::string(column) + " in the result");
}

Json Row::to_json() const {
  Json obj = Json::object();
  // Here a repeated column name is overwritten by the later cell, unlike the lookup by name.
  // columns_ must have at least as many entries as cells_.
  for (size_t i = 0; i < cells_.size(); ++i) obj[(*columns_)[i]] = cells_[i].as_json();
  return obj;
}

Json Result::to_json() const {
  Json arr = Json::array();
  for (const Row& r : rows_) arr.push_back(r.to_json());
  return arr;
}

}  // namespace corvantis::db
