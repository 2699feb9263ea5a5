/*
 * Reads and cleans the metadata attached to stored memories, writes and parses their creation
 * times, and builds and evaluates search filters as JSON values. Filter evaluation starts in
 * filter_matches, which walks the keys, recurses through "$and", "$or" and "$not", and hands each
 * field to condition_holds; that in turn relies on values_equal, compare and in_list. Metadata
 * readers tolerate odd types and fall back to a default, while a malformed filter throws
 * ValueError. The functions keep no state between calls apart from one constant key list.
 */
#include "corvantis/stores/memory/types.hpp"

#include <chrono>
#include <cmath>
#include <limits>

#include "corvantis/stores/memory/constants.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/stores/health/models.hpp"
#include "corvantis/common/exceptions.hpp"

namespace corvantis::agents::memory {

void check_not_system_user(std::string_view user_id) {
  if (user_id == SYSTEM_USER_ID)
    throw utils::ValueError("user_id " + core::repr_string(std::string(user_id)) +
                            " is reserved for organisation-wide memory and cannot name a user");
}

// Absent, null, non-finite or unparsable levels, and levels of any other type, count as 0. Floats
// are cut toward zero, so 2.9 gives 2 and -2.9 gives -2.
std::int64_t role_level_of(const MemoryMetadata& metadata) {
  if (!metadata.is_object()) return 0;
  auto it = metadata.find(std::string(kRoleLevelKey));
  if (it == metadata.end() || it->is_null()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) {
    double d = it->get<double>();
    // NaN would pass both range tests below and reach the integer conversion, which is undefined
    // for it. Infinities end here too, as 0 and not as an extreme level.
    if (!std::isfinite(d)) return 0;
    // Beyond the 64-bit range (where the conversion is undefined) a level is the extreme one.
    if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    // The upper literal above rounds to 2^63 as a double, the first value that does not fit. A
    // double that gets past both tests can therefore be converted.
    if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(std::trunc(d));
  }
  // JSON booleans are not numbers to the library, so true would otherwise fall through to 0.
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  if (it->is_string()) {
    if (auto v = core::parse_int(it->get<std::string>())) return *v;
  }
  return 0;
}

// The list is built on the first call and the same object is returned afterwards, so callers may
// hold the reference while the program runs.
const std::vector<std::string>& access_metadata_keys() {
  static const std::vector<std::string> keys{std::string(kUserIdKey),    std::string(kOrgIdKey),
                                             std::string(kThreadIdKey),  std::string(kScopeKey),
                                             std::string(kRoleLevelKey), "security_level",
                                             std::string(kCreatedAtKey), std::string(kDocIdKey),
                                             std::string(kKindKey)};
  return keys;
}

// Works on a copy and removes top-level keys alone; a nested object that uses the same key names
// keeps them. Metadata that is not an object becomes an empty object.
MemoryMetadata without_access_keys(const Json& metadata) {
  if (!metadata.is_object()) return Json::object();
  Json out = metadata;
  for (const auto& key : access_metadata_keys()) out.erase(key);
  return out;
}

std::string utc_now_iso8601() { return health::iso8601_utc(std::chrono::system_clock::now()); }

std::string created_at_text(std::chrono::system_clock::time_point t) {
  std::string text = health::iso8601_utc(t);
  const auto zero = text.find(".000000+");
  // Seven characters are the point and six zeros; the plus sign of the offset stays.
  // "10:00:00.000000+00:00" becomes "10:00:00+00:00", while a non-zero fraction is left whole.
  if (zero != std::string::npos) text.erase(zero, 7);
  return text;
}

std::string utc_now_created_at() { return created_at_text(std::chrono::system_clock::now()); }

// A cursor moves once through the text, and each part must match where the cursor stands. The
// result is nullopt unless the entire text is consumed, the date and time exist, and the clock can
// hold the point.
std::optional<std::chrono::system_clock::time_point> parse_created_at(std::string_view text) {
  using namespace std::chrono;
  std::size_t pos = 0;
  // Reads exactly n digits. On failure neither the cursor nor the output changes.
  auto digits = [&](std::size_t n, int& out) {
    if (pos + n > text.size()) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = text[pos + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    pos += n;
    return true;
  };
  auto expect = [&](char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
  };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!digits(4, y) || !expect('-') || !digits(2, mo) || !expect('-') || !digits(2, d)) return std::nullopt;
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ')) return std::nullopt;
  ++pos;
  if (!digits(2, h) || !expect(':') || !digits(2, mi) || !expect(':') || !digits(2, s)) return std::nullopt;
  std::int64_t nanos = 0;
  if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
    ++pos;
    int n = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // A tenth digit is refused, which keeps the fraction below one second in nanoseconds.
      if (n == 9) return std::nullopt;
      nanos = nanos * 10 + (text[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return std::nullopt;
    // Scales the digits read to nanoseconds: ".25" is read as 25 with n = 2, and seven
    // multiplications give 250000000.
    for (int i = n; i < 9; ++i) nanos *= 10;
  }
  if (pos >= text.size()) return std::nullopt;  // no offset: not a point in time
  int offset_minutes = 0;
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh = 0, om = 0;
    if (!digits(2, oh)) return std::nullopt;
    // The colon is optional, so "+05:30" and "+0530" both give 330 minutes.
    if (pos < text.size() && text[pos] == ':') ++pos;
    if (!digits(2, om)) return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    offset_minutes = sign * (oh * 60 + om);
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // The calendar check refuses days such as 30 February. Second 60 is refused as well, so a leap
  // second is unreadable.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  // The offset says how far local time is ahead of UTC, hence the subtraction: 12:00 at +02:00 is
  // 10:00 UTC.
  const sys_seconds point = sys_days{ymd} + hours{h} + minutes{mi} + seconds{s} - minutes{offset_minutes};
  // The clock holds about 292 years either side of 1970; a time it cannot hold is unreadable.
  using Ticks = system_clock::duration;
  static_assert(Ticks::period::num == 1, "the clock ticks a whole number of times per second");
  constexpr std::int64_t ticks_per_second = Ticks::period::den;
  std::int64_t whole = point.time_since_epoch().count();
  // Digits finer than one clock tick are dropped here.
  std::int64_t fraction = duration_cast<Ticks>(nanoseconds{nanos}).count();
  if (whole < 0 && fraction > 0) {  // keeps the product in range down to the clock's very first tick
    // The sum stays the same: -2 s plus 0.25 s becomes -1 s minus 0.75 s, both -1.75 s.
    whole += 1;
    fraction -= ticks_per_second;
  }
  std::int64_t ticks = 0;
  if (__builtin_mul_overflow(whole, ticks_per_second, &ticks) || __builtin_add_overflow(ticks, fraction, &ticks)) {
    return std::nullopt;
  }
  return system_clock::time_point{Ticks{ticks}};
}

// Null and empty filters are dropped because they restrict nothing. With none left the result is
// an empty object, which matches everything; a single one is returned bare, and two or more are
// wrapped in "$and".
SearchFilter and_filters(const std::vector<SearchFilter>& filters) {
  Json parts = Json::array();
  for (const auto& f : filters) {
    if (f.is_null() || (f.is_object() && f.empty())) continue;
    parts.push_back(f);
  }
  if (parts.empty()) return Json::object();
  if (parts.size() == 1) return parts[0];
  return Json{{"$and", parts}};
}

bool is_fact_mirror(const MemoryMetadata& metadata) {
  if (!metadata.is_object()) return false;
  auto it = metadata.find(std::string(kKindKey));
  // The type test has to come before get_ref, which throws when the value is not a string.
  return it != metadata.end() && it->is_string() && it->get_ref<const std::string&>() == kFactKind;
}

SearchFilter memory_items_only(const std::optional<SearchFilter>& filter) {
  // "$not" of an equality: a document without the mark passes on every store.
  Json items_only = Json{{"$not", Json{{std::string(kKindKey), std::string(kFactKind)}}}};
  // A conjunction takes the condition as one more member.
  if (filter && filter->is_object() && filter->size() == 1 && filter->contains("$and") && (*filter)["$and"].is_array()) {
    Json joined = *filter;
    joined["$and"].push_back(std::move(items_only));
    return joined;
  }
  // Without a filter, the null placeholder is dropped by and_filters and the bare "$not" condition
  // remains.
  return and_filters({filter.value_or(Json()), std::move(items_only)});
}

namespace {

// Integers are not compared through double, which could not tell 2^53 from 2^53 + 1. If either
// side is a float, both are converted, so 1 equals 1.0. A boolean is no number here, so true does
// not equal 1.
bool values_equal(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() || b.is_number_float()) return a.get<double>() == b.get<double>();
    if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    return a.get<std::int64_t>() == b.get<std::int64_t>();
  }
  return a == b;
}

// -1, 0, 1, or nullopt when the two are not comparable.
std::optional<int> compare(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number() && !a.is_boolean() && !b.is_boolean()) {
    double x = a.get<double>(), y = b.get<double>();
    // NaN is neither less nor greater, so without this test it would come out as equal and satisfy
    // "$gte" and "$lte".
    if (std::isnan(x) || std::isnan(y)) return std::nullopt;
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (a.is_string() && b.is_string()) {
    // Strings are ordered byte by byte, so "10" sorts before "9".
    int c = a.get_ref<const std::string&>().compare(b.get_ref<const std::string&>());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return std::nullopt;
}

bool in_list(const Json& value, const Json& list, const std::string& op) {
  if (!list.is_array()) throw utils::ValueError("filter operator " + op + " takes a list");
  for (const auto& item : list) {
    if (values_equal(value, item)) return true;
  }
  return false;
}

// A null pointer stands for a field that is missing or null. Operators in one object must all
// hold: {"$gte": 2, "$lt": 5} accepts 2 and refuses 5.
bool condition_holds(const std::string& field, const Json* value, const Json& cond) {
  if (!cond.is_object()) return value != nullptr && values_equal(*value, cond);
  bool has_operator = false;
  for (auto it = cond.begin(); it != cond.end(); ++it) {
    // One key starting with "$" turns the whole object into operators; a plain key beside it is
    // then refused as unsupported when the loop reaches it.
    if (!it.key().empty() && it.key()[0] == '$') has_operator = true;
  }
  if (!has_operator) return value != nullptr && values_equal(*value, cond);  // mapping equality
  for (auto it = cond.begin(); it != cond.end(); ++it) {
    const std::string& op = it.key();
    const Json& arg = *it;
    bool ok;
    if (op == "$eq") {
      ok = value != nullptr && values_equal(*value, arg);
    } else if (op == "$ne") {
      // A missing field differs from every value, so it passes "$ne", and "$nin" below treats it
      // the same way.
      ok = value == nullptr || !values_equal(*value, arg);
    } else if (op == "$gt" || op == "$gte" || op == "$lt" || op == "$lte") {
      auto c = value != nullptr ? compare(*value, arg) : std::nullopt;
      // A missing field or a pair of different kinds, such as a string and a number, fails all
      // four orderings. "$lt" is therefore not the negation of "$gte".
      if (!c) {
        ok = false;
      } else if (op == "$gt") {
        ok = *c > 0;
      } else if (op == "$gte") {
        ok = *c >= 0;
      } else if (op == "$lt") {
        ok = *c < 0;
      } else {
        ok = *c <= 0;
      }
    } else if (op == "$in") {
      ok = value != nullptr && in_list(*value, arg, op);
    } else if (op == "$nin") {
      ok = value == nullptr || !in_list(*value, arg, op);
    } else if (op == "$contains") {
      if (value == nullptr) {
        ok = false;
      } else if (value->is_string() && arg.is_string()) {
        ok = value->get_ref<const std::string&>().find(arg.get_ref<const std::string&>()) != std::string::npos;
      } else if (value->is_array()) {
        // The roles are swapped: the stored array is the list and the operator's argument is the
        // item looked for.
        ok = in_list(arg, *value, op);
      } else {
        ok = false;
      }
    } else {
      throw utils::ValueError("Unsupported filter operator " + core::repr_string(op) + " for field " +
                              core::repr_string(field));
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// All keys of one filter must hold, so evaluation stops at the first that does not. A null or
// empty filter matches any metadata.
bool filter_matches(const SearchFilter& filter, const MemoryMetadata& metadata) {
  if (filter.is_null()) return true;
  if (!filter.is_object()) throw utils::ValueError("a search filter must be a mapping");
  for (auto it = filter.begin(); it != filter.end(); ++it) {
    const std::string& key = it.key();
    const Json& cond = *it;
    if (key == "$and" || key == "$or") {
      if (!cond.is_array()) throw utils::ValueError("filter operator " + key + " takes a list of filters");
      // The starting value also decides an empty list: an empty "$and" holds, an empty "$or" does
      // not.
      bool result = key == "$and";
      for (const auto& sub : cond) {
        bool m = filter_matches(sub, metadata);
        if (key == "$and" && !m) {
          result = false;
          break;
        }
        if (key == "$or" && m) {
          result = true;
          break;
        }
      }
      if (!result) return false;
    } else if (key == "$not") {
      // The operand is a complete filter of its own, so negating an empty one matches nothing.
      if (filter_matches(cond, metadata)) return false;
    } else if (!key.empty() && key[0] == '$') {
      throw utils::ValueError("Unsupported filter operator " + core::repr_string(key));
    } else {
      const Json* value = nullptr;
      if (metadata.is_object()) {
        auto f = metadata.find(key);
        // A stored null is treated as a missing field, so even an equality with null does not hold
        // for it.
        if (f != metadata.end() && !f->is_null()) value = &*f;
      }
      if (!condition_holds(key, value, cond)) return false;
    }
  }
  return true;
}

}  // namespace corvantis::agents::memory
