#include "corvantis/common/textform.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "corvantis/common/exceptions.hpp"

namespace corvantis::core {
namespace {

// Decodes one code point at s[i]; advances i. Invalid sequences give U+FFFD and advance by one.
char32_t decode_one(std::string_view s, size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int n = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    n = 1;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 2;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 3;
    cp = b0 & 0x07;
  } else {
    ++i;
    return 0xFFFD;
  }
  if (i + n >= s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k <= n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // overlong forms, surrogates and out-of-range values are invalid
  if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += n + 1;
  return cp;
}

bool is_printable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp <= 0xA0) return false;
  if (cp == 0xAD) return false;
  if (cp == 0x2028 || cp == 0x2029) return false;
  if (cp >= 0xD800 && cp <= 0xDFFF) return false;
  if (cp == 0xFEFF) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  return true;
}

void append_hex(std::string& out, const char* prefix, unsigned v, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*x", prefix, width, v);
  out += buf;
}

std::string repr_int(const Json& v) {
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  return std::to_string(v.get<std::int64_t>());
}

void json_string(std::string& out, std::string_view s, bool ensure_ascii) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // A run of printable ASCII other than '"' and '\\' is written as it is, in one piece.
    size_t run = i;
    while (run < s.size()) {
      const auto b = static_cast<unsigned char>(s[run]);
      if (b < 0x20 || b >= 0x7F || b == '"' || b == '\\') break;
      ++run;
    }
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    char32_t cp = decode_one(s, i);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (cp < 0x20 || (ensure_ascii && cp >= 0x7F)) {
      if (cp >= 0x10000) {
        char32_t v = cp - 0x10000;
        append_hex(out, "\\u", 0xD800 + (v >> 10), 4);
        append_hex(out, "\\u", 0xDC00 + (v & 0x3FF), 4);
      } else {
        append_hex(out, "\\u", static_cast<unsigned>(cp), 4);
      }
    } else {
      utf8_append(out, cp);
    }
  }
  out += '"';
}

void dump(std::string& out, const Json& v, const DumpOptions& o, int level) {
  const std::string item_sep = o.indent >= 0 ? "," : (o.compact ? "," : ", ");
  const std::string key_sep = o.compact ? ":" : ": ";
  auto newline = [&](int lvl) {
    if (o.indent >= 0) {
      out += '\n';
      out.append(static_cast<size_t>(o.indent) * lvl, ' ');
    }
  };
  switch (v.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: out += repr_int(v); return;
    case Json::value_t::number_float: {
      double d = v.get<double>();
      if (std::isnan(d) || std::isinf(d)) {
        if (!o.allow_nan) throw utils::ValueError("Out of range float values are not JSON compliant");
        out += std::isnan(d) ? "NaN" : (d > 0 ? "Infinity" : "-Infinity");
      } else {
        out += repr_float(d);
      }
      return;
    }
    case Json::value_t::string: json_string(out, v.get_ref<const std::string&>(), o.ensure_ascii); return;
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += item_sep;
        first = false;
        newline(level + 1);
        dump(out, e, o, level + 1);
      }
      newline(level);
      out += ']';
      return;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      std::vector<std::pair<const std::string*, const Json*>> items;
      items.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(&it.key(), &it.value());
      if (o.sort_keys) {
        // Code-point order of UTF-8 equals byte order.
        std::stable_sort(items.begin(), items.end(), [](auto& a, auto& b) { return *a.first < *b.first; });
      }
      out += '{';
      bool first = true;
      for (auto& [k, e] : items) {
        if (!first) out += item_sep;
        first = false;
        newline(level + 1);
        json_string(out, *k, o.ensure_ascii);
        out += key_sep;
        dump(out, *e, o, level + 1);
      }
      newline(level);
      out += '}';
      return;
    }
    case Json::value_t::binary: throw utils::TypeError("Object of type bytes is not JSON serializable");
    case Json::value_t::discarded: out += "null"; return;
  }
}

// int() and float() of a text ignore the white space around it, Unicode's included.
std::string_view strip(std::string_view t) { return strip_space(t); }

// Removes single underscores that stand between two digits; nullopt if any other underscore.
std::optional<std::string> drop_underscores(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '_') {
      if (i == 0 || i + 1 >= t.size() || !std::isdigit(static_cast<unsigned char>(t[i - 1])) ||
          !std::isdigit(static_cast<unsigned char>(t[i + 1])))
        return std::nullopt;
      continue;
    }
    out += t[i];
  }
  return out;
}

}  // namespace

void utf8_append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::u32string utf8_decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) out += decode_one(s, i);
  return out;
}

std::string utf8_encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) utf8_append(out, c);
  return out;
}

size_t utf8_length(std::string_view s) {
  size_t n = 0, i = 0;
  while (i < s.size()) {
    decode_one(s, i);
    ++n;
  }
  return n;
}

std::string utf8_prefix(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    decode_one(s, i);
    ++count;
  }
  return std::string(s.substr(0, i));
}

bool utf8_valid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t before = i;
    char32_t cp = decode_one(s, i);
    if (cp == 0xFFFD && !(i - before == 3 && s.substr(before, 3) == "\xEF\xBF\xBD")) return false;
  }
  return true;
}

std::string repr_string(std::string_view s) {
  bool has_single = s.find('\'') != std::string_view::npos;
  bool has_double = s.find('"') != std::string_view::npos;
  char q = (has_single && !has_double) ? '"' : '\'';
  std::string out;
  out.reserve(s.size() + 2);
  out += q;
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp = decode_one(s, i);
    if (cp == static_cast<char32_t>(q) || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (!is_printable(cp)) {
      if (cp < 0x100) append_hex(out, "\\x", static_cast<unsigned>(cp), 2);
      else if (cp < 0x10000) append_hex(out, "\\u", static_cast<unsigned>(cp), 4);
      else append_hex(out, "\\U", static_cast<unsigned>(cp), 8);
    } else {
      utf8_append(out, cp);
    }
  }
  out += q;
  return out;
}

std::string repr_float(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  if (d == 0.0) return std::signbit(d) ? "-0.0" : "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci: [-]d[.ddd]e[+-]XX
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  auto epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  int exp = std::stoi(sci.substr(epos + 1));
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  std::string out = neg ? "-" : "";
  // Python's repr switches to exponent form below 1e-4 and from 1e16.
  if (exp >= -4 && exp < 16) {
    if (exp < 0) {
      out += "0.";
      out.append(static_cast<size_t>(-exp - 1), '0');
      out += digits;
    } else {
      size_t int_len = static_cast<size_t>(exp) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, int_len);
        out += '.';
        out += digits.substr(int_len);
      }
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  char ebuf[16];
  std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
  out += ebuf;
  return out;
}

std::string py_repr(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "None";
    case Json::value_t::boolean: return v.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return repr_int(v);
    case Json::value_t::number_float: return repr_float(v.get<double>());
    case Json::value_t::string: return repr_string(v.get_ref<const std::string&>());
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        out += py_repr(e);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        out += repr_string(it.key());
        out += ": ";
        out += py_repr(it.value());
      }
      return out + "}";
    }
    case Json::value_t::binary: return "b''";
    case Json::value_t::discarded: return "None";
  }
  return "None";
}

std::string py_str(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return py_repr(v);
}

std::string repr_tuple(const std::vector<Json>& items) {
  std::string out = "(";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += py_repr(items[i]);
  }
  if (items.size() == 1) out += ",";
  return out + ")";
}

std::string repr_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += repr_string(items[i]);
  }
  return out + "]";
}

std::string json_dumps(const Json& v, const DumpOptions& opts) {
  std::string out;
  dump(out, v, opts, 0);
  return out;
}

bool truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return v.get<double>() != 0.0;
    case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !v.empty();
    case Json::value_t::binary: return !v.get_binary().empty();
    case Json::value_t::discarded: return false;
  }
  return false;
}

std::optional<long long> parse_int(std::string_view text) {
  auto t = strip(text);
  if (t.empty()) return std::nullopt;
  bool neg = false;
  if (t[0] == '+' || t[0] == '-') {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty() || !std::isdigit(static_cast<unsigned char>(t[0]))) return std::nullopt;
  auto digits = drop_underscores(t);
  if (!digits || digits->empty()) return std::nullopt;
  unsigned long long value = 0;
  auto [p, ec] = std::from_chars(digits->data(), digits->data() + digits->size(), value);
  if (ec != std::errc() || p != digits->data() + digits->size()) return std::nullopt;
  if (neg) {
    if (value > static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + 1ULL) return std::nullopt;
    return static_cast<long long>(0ULL - value);
  }
  if (value > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return std::nullopt;
  return static_cast<long long>(value);
}

std::optional<double> parse_float(std::string_view text) {
  auto t = strip(text);
  if (t.empty()) return std::nullopt;
  std::string s(t);
  std::string lower = s;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view body = lower;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == "inf" || body == "infinity") return neg ? -HUGE_VAL : HUGE_VAL;
  if (body == "nan") return neg ? -std::nan("") : std::nan("");
  // digits [. digits] [e [sign] digits], with at least one digit in the mantissa
  auto cleaned = drop_underscores(body);
  if (!cleaned) return std::nullopt;
  const std::string& c = *cleaned;
  size_t i = 0, mant_digits = 0;
  while (i < c.size() && std::isdigit(static_cast<unsigned char>(c[i]))) ++i, ++mant_digits;
  if (i < c.size() && c[i] == '.') {
    ++i;
    while (i < c.size() && std::isdigit(static_cast<unsigned char>(c[i]))) ++i, ++mant_digits;
  }
  if (mant_digits == 0) return std::nullopt;
  if (i < c.size() && c[i] == 'e') {
    ++i;
    if (i < c.size() && (c[i] == '+' || c[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < c.size() && std::isdigit(static_cast<unsigned char>(c[i]))) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != c.size()) return std::nullopt;
  double value = std::strtod(c.c_str(), nullptr);
  return neg ? -value : value;
}

// ---- white space and upper case ------------------------------------------------------------

namespace {
struct UpperMapping {
  char32_t from;
  char32_t to[3];
};
#include "corvantis/common/unicode_case.inc"
}  // namespace

bool is_space(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

namespace {
// Length in bytes of the white-space code point that starts at s[i] (0 when there is none). The
// white space beyond ASCII is two or three bytes long.
size_t space_at(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  const unsigned c = byte(0);
  if (c < 0x80) return is_space(c) ? 1 : 0;
  if (c >= 0xC2 && c <= 0xDF && (byte(1) & 0xC0) == 0x80)
    return is_space(static_cast<char32_t>(((c & 0x1F) << 6) | (byte(1) & 0x3F))) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF && (byte(1) & 0xC0) == 0x80 && (byte(2) & 0xC0) == 0x80)
    return is_space(static_cast<char32_t>(((c & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F))) ? 3 : 0;
  return 0;
}
}  // namespace

std::string_view strip_space(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    const size_t n = space_at(s.substr(0, e), b);
    if (n == 0) break;
    b += n;
  }
  while (e > b) {
    size_t n = 1;  // the code point ending at e starts at its lead byte, at most three bytes back
    while (n < 3 && n < e - b && (static_cast<unsigned char>(s[e - n]) & 0xC0) == 0x80) ++n;
    if (space_at(s.substr(0, e), e - n) != n) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

bool is_blank(std::string_view s) {
  for (char32_t c : utf8_decode(s))
    if (!is_space(c)) return false;
  return true;
}

std::string to_upper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : utf8_decode(s)) {
    const auto* end = std::end(kUpper);
    const auto* it = std::lower_bound(std::begin(kUpper), end, c,
                                      [](const UpperMapping& m, char32_t v) { return m.from < v; });
    if (it == end || it->from != c) {
      utf8_append(out, c);
      continue;
    }
    for (char32_t u : it->to)
      if (u) utf8_append(out, u);
  }
  return out;
}

}  // namespace corvantis::core
