#include "corvantis/common/json_parse.hpp"

#include <charconv>
#include <functional>
#include <unordered_map>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "corvantis/common/exceptions.hpp"

namespace corvantis::core {
namespace {

// Moves `p` past the string whose opening quote was just read: a backslash escapes the next byte,
// so \" does not end it.
void skip_json_string(const char*& p, const char* end) {
  while (p < end) {
    const char s = *p++;
    if (s == '\\') {
      if (p < end) ++p;
    } else if (s == '"') {
      break;
    }
  }
}

}  // namespace

bool json_text_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char c = *p++;
    switch (c) {
      case '"':
        skip_json_string(p, end);
        break;
      case '[':
      case '{':
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        // An unmatched close ends the parse there; counting from zero keeps the answer an upper
        // bound of what the parser builds before it stops.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

JsonTextShape json_text_shape(std::string_view text) {
  // One entry per open container: the members an object has so far, or npos for an array.
  constexpr std::size_t kArray = static_cast<std::size_t>(-1);
  std::vector<std::size_t> open;
  JsonTextShape shape;
  shape.cost = 16 + text.size();
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char c = *p++;
    switch (c) {
      case '"':
        shape.cost += 48;
        skip_json_string(p, end);
        break;
      case '[':
      case '{':
        shape.cost += 64;
        open.push_back(c == '[' ? kArray : 0);
        if (open.size() > shape.depth) shape.depth = open.size();
        break;
      case ',':
        shape.cost += 24;
        break;
      case ':':
        if (!open.empty() && open.back() != kArray && ++open.back() > shape.widest_object)
          shape.widest_object = open.back();
        break;
      case ']':
      case '}':
        // An unmatched close ends the parse there; counting from zero keeps the depth an upper
        // bound of what the parser builds before it stops.
        if (!open.empty()) open.pop_back();
        break;
      default:
        break;
    }
  }
  return shape;
}

std::size_t json_text_cost(std::string_view text) { return json_text_shape(text).cost; }

bool json_text_too_costly(std::string_view text) {
  const JsonTextShape shape = json_text_shape(text);
  return shape.cost > 8 * text.size() + (std::size_t{1} << 20) || shape.widest_object > kMaxJsonObjectMembers;
}

std::size_t json_text_widest_object(std::string_view text) { return json_text_shape(text).widest_object; }

namespace {

// Builds a value from the parser's events as nlohmann's own builder does, except that an object
// member is appended without a search: duplicates are found by a scan while an object is small
// and through a hash index of its keys once it has kIndexFrom members. `on_null` sees each null
// value as it is placed and may replace it.
class LinearBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  LinearBuilder(Json& root, bool allow_exceptions, const std::function<void(Json&)>* on_null)
      : root_(root), allow_exceptions_(allow_exceptions), on_null_(on_null) {}

  bool null() {
    Json& v = place(nullptr);
    if (on_null_ != nullptr) (*on_null_)(v);
    return true;
  }
  bool boolean(bool b) { return place(b), true; }
  bool number_integer(number_integer_t v) { return place(v), true; }
  bool number_unsigned(number_unsigned_t v) { return place(v), true; }
  bool number_float(number_float_t v, const string_t&) { return place(v), true; }
  bool string(string_t& s) { return place(std::move(s)), true; }
  bool binary(binary_t& b) { return place(Json::binary(std::move(b))), true; }
  bool start_object(std::size_t) {
    open_.push_back({&place(Json::value_t::object), {}});
    return true;
  }
  bool key(string_t& k) {
    Open& o = open_.back();
    auto& members = o.value->get_ref<Json::object_t&>();
    if (members.size() < kIndexFrom) {
      for (auto& m : members) {
        if (m.first == k) return member_ = &m.second, true;
      }
    } else {
      if (o.index.empty()) {
        o.index.reserve(members.size() * 2);
        for (std::size_t i = 0; i < members.size(); ++i) o.index.emplace(members.Container::operator[](i).first, i);
      }
      const auto [it, added] = o.index.try_emplace(k, members.size());
      if (!added) return member_ = &members.Container::operator[](it->second).second, true;
    }
    members.Container::emplace_back(std::move(k), nullptr);
    member_ = &members.back().second;
    return true;
  }
  bool end_object() { return open_.pop_back(), true; }
  bool start_array(std::size_t) {
    open_.push_back({&place(Json::value_t::array), {}});
    return true;
  }
  bool end_array() { return open_.pop_back(), true; }
  bool parse_error(std::size_t, const std::string&, const Json::exception& ex) {
    if (allow_exceptions_) {
      if (ex.id / 100 == 4) throw *static_cast<const Json::out_of_range*>(&ex);
      throw *static_cast<const Json::parse_error*>(&ex);  // the parser reports nothing else
    }
    return false;
  }

 private:
  static constexpr std::size_t kIndexFrom = 16;
  struct Open {
    Json* value;
    std::unordered_map<std::string, std::size_t> index;  // key -> member, once the object is large
  };

  template <class V>
  Json& place(V&& v) {
    if (open_.empty()) {
      root_ = Json(std::forward<V>(v));
      return root_;
    }
    Json& container = *open_.back().value;
    if (container.is_array()) {
      auto& items = container.get_ref<Json::array_t&>();
      items.emplace_back(std::forward<V>(v));
      return items.back();
    }
    *member_ = Json(std::forward<V>(v));
    return *member_;
  }

  Json& root_;
  bool allow_exceptions_;
  const std::function<void(Json&)>* on_null_;
  std::vector<Open> open_;
  Json* member_ = nullptr;
};

// Refuses `text` at byte `at` with Python's message for it ("Extra data: line 1 column 8 (char 7)",
// the position in code points): a parse_error whose byte is at + 1 (the offending byte read last,
// as the parser counts), or a discarded value.
Json refuse_at(std::string_view text, std::size_t at, const std::string& what, bool allow_exceptions) {
  if (!allow_exceptions) return Json(Json::value_t::discarded);
  std::size_t chars = 0, line = 1, line_start = 0;
  for (std::size_t i = 0; i < at && i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // inside one code point
    ++chars;
    if (text[i] == '\n') {
      ++line;
      line_start = chars;
    }
  }
  throw Json::parse_error::create(101, at + 1,
                                  what + ": line " + std::to_string(line) + " column " +
                                      std::to_string(chars - line_start + 1) + " (char " + std::to_string(chars) + ")",
                                  nullptr);
}

Json parse_linear(std::string_view text, bool allow_exceptions, const std::function<void(Json&)>* on_null) {
  // The parser skips a leading byte-order mark; Python refuses it in text.
  if (text.substr(0, 3) == "\xEF\xBB\xBF")
    return refuse_at(text, 0, "Unexpected UTF-8 BOM (decode using utf-8-sig)", allow_exceptions);
  Json out;
  LinearBuilder builder(out, allow_exceptions, on_null);
  if (!Json::sax_parse(text, &builder)) return Json(Json::value_t::discarded);
  // The parser reads a NUL byte outside a string as the end of the input (inside one it is an
  // error), so after a value it would drop the rest: `{"a":1}\0{"b":2}` is not `{"a":1}`. Only
  // white space may follow the value; everything before the first NUL was that.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos)
    return refuse_at(text, nul, "Extra data", allow_exceptions);
  return out;
}

}  // namespace

std::string_view json_text_of_bytes(std::string_view bytes) {
  return bytes.substr(0, 3) == "\xEF\xBB\xBF" ? bytes.substr(3) : bytes;
}

Json parse_json(std::string_view text, bool allow_exceptions) { return parse_linear(text, allow_exceptions, nullptr); }

Json parse_json_bounded(std::string_view text, std::size_t max_depth) {
  if (json_text_deeper_than(text, max_depth)) {
    throw utils::ValueError("JSON text nests deeper than " + std::to_string(max_depth) + " levels");
  }
  return parse_json(text);
}

std::optional<Json> try_parse_json(std::string_view text, std::size_t max_depth) {
  if (json_text_deeper_than(text, max_depth)) return std::nullopt;
  Json v = parse_json(text, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether `t` is a JSON number with a fraction or an exponent (a real) whose value lies beyond
// the range of a double; `negative` tells its sign. Out-of-range texts that are too small
// (1e-400) are no overflow: they read as zero.
bool real_overflows(std::string_view t, bool* negative) {
  size_t i = 0;
  *negative = !t.empty() && t[0] == '-';
  if (*negative) ++i;
  const size_t int_start = i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (i < t.size() && t[i] >= '1' && t[i] <= '9') {
    while (i < t.size() && is_digit(t[i])) ++i;
  } else {
    return false;
  }
  const size_t int_len = i - int_start;
  std::string digits(t.substr(int_start, int_len));
  bool real = false;
  if (i < t.size() && t[i] == '.') {
    ++i;
    const size_t f = i;
    while (i < t.size() && is_digit(t[i])) ++i;
    if (i == f) return false;
    digits.append(t.substr(f, i - f));
    real = true;
  }
  long long exponent = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    const size_t e = i;
    while (i < t.size() && is_digit(t[i])) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (t[i] - '0');
      ++i;
    }
    if (i == e) return false;
    if (neg) exponent = -exponent;
    real = true;
  }
  if (!real || i != t.size()) return false;
  double value = 0;
  const auto [end, ec] = std::from_chars(t.data() + int_start, t.data() + t.size(), value);
  (void)end;
  if (ec != std::errc::result_out_of_range) return false;
  // Out of range: too large when the first significant digit stands at a positive power of ten.
  const size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return false;
  return exponent + static_cast<long long>(int_len) - 1 - static_cast<long long>(first) > 0;
}

int hex4(std::string_view t, size_t at) {
  if (at + 4 > t.size()) return -1;
  int v = 0;
  for (size_t k = at; k < at + 4; ++k) {
    const char c = t[k];
    const int d = is_digit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

}  // namespace

std::optional<Json> try_parse_json_as_python(std::string_view text, std::size_t max_depth) {
  if (json_text_deeper_than(text, max_depth)) return std::nullopt;
  // One pass over the text: the values standard JSON lacks are written as null, and every null
  // token of the result (the text's own among them) gets an entry, in order, telling what it
  // stands for; lone surrogate escapes are written as \ufffd.
  std::string out;
  out.reserve(text.size());
  std::vector<std::optional<double>> nulls;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  auto token_at = [&](size_t i, std::string_view word) { return text.substr(i, word.size()) == word; };
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      out += c;
      ++i;
      while (i < text.size()) {
        const char s = text[i];
        if (s == '"') {
          out += s;
          ++i;
          break;
        }
        if (s != '\\' || i + 1 >= text.size()) {
          out += s;
          ++i;
          continue;
        }
        if (text[i + 1] != 'u') {
          out.append(text.substr(i, 2));
          i += 2;
          continue;
        }
        const int u = hex4(text, i + 2);
        if (u >= 0xD800 && u <= 0xDBFF) {
          const int low = text.substr(i + 6, 2) == "\\u" ? hex4(text, i + 8) : -1;
          if (low >= 0xDC00 && low <= 0xDFFF) {
            out.append(text.substr(i, 12));
            i += 12;
          } else {
            out += "\\ufffd";
            i += 6;
          }
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
          out += "\\ufffd";
          i += 6;
        } else {
          out.append(text.substr(i, 2));
          i += 2;
        }
      }
      continue;
    }
    if (token_at(i, "NaN")) {
      out += "null";
      nulls.emplace_back(std::numeric_limits<double>::quiet_NaN());
      i += 3;
    } else if (token_at(i, "Infinity") || token_at(i, "-Infinity")) {
      const bool negative = c == '-';
      out += "null";
      nulls.emplace_back(negative ? -kInf : kInf);
      i += negative ? 9 : 8;
    } else if (token_at(i, "null")) {
      out += "null";
      nulls.emplace_back(std::nullopt);
      i += 4;
    } else if (c == '-' || is_digit(c)) {
      size_t j = i;
      while (j < text.size() && (is_digit(text[j]) || text[j] == '-' || text[j] == '+' || text[j] == '.' ||
                                 text[j] == 'e' || text[j] == 'E'))
        ++j;
      const std::string_view number = text.substr(i, j - i);
      bool negative = false;
      if (real_overflows(number, &negative)) {
        out += "null";
        nulls.emplace_back(negative ? -kInf : kInf);
      } else {
        out.append(number);
      }
      i = j;
    } else {
      out += c;
      ++i;
    }
  }
  size_t next = 0;
  const std::function<void(Json&)> restore = [&](Json& parsed) {
    if (next < nulls.size()) {
      if (nulls[next]) parsed = *nulls[next];
      ++next;
    }
  };
  Json v = parse_linear(out, /*allow_exceptions=*/false, &restore);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

std::size_t json_depth(const Json& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const Json*, std::size_t>> todo{{&value, 0}};
  while (!todo.empty()) {
    auto [v, depth] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    ++depth;
    if (depth > deepest) deepest = depth;
    for (const auto& child : *v) {
      if (child.is_structured()) todo.emplace_back(&child, depth);
    }
  }
  return deepest;
}

void check_storable_depth(const Json& value, std::string_view what) {
  if (json_depth(value) > kMaxStoredValueDepth) {
    throw utils::ValueError(std::string(what) + " nests deeper than " +
                            std::to_string(kMaxStoredValueDepth) + " levels");
  }
}

std::optional<std::int64_t> json_int64(const Json& value) {
  if (value.is_number_unsigned()) {
    const std::uint64_t u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // -2^63 is the lowest value; 2^63 is the first one past the highest.
    if (!(d >= -0x1p63 && d < 0x1p63)) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

namespace {

bool is_kind(const Json& v, JsonKind kind) {
  switch (kind) {
    case JsonKind::object:
      return v.is_object();
    case JsonKind::array:
      return v.is_array();
    case JsonKind::string:
      return v.is_string();
    case JsonKind::number:
      return v.is_number();
    case JsonKind::boolean:
      return v.is_boolean();
  }
  return false;
}

const char* kind_with_article(JsonKind kind) {
  switch (kind) {
    case JsonKind::object:
      return "an object";
    case JsonKind::array:
      return "an array";
    case JsonKind::string:
      return "a text";
    case JsonKind::number:
      return "a number";
    case JsonKind::boolean:
      return "a boolean";
  }
  return "a value";
}

const char* value_with_article(const Json& v) {
  if (v.is_object()) return "an object";
  if (v.is_array()) return "an array";
  if (v.is_string()) return "a text";
  if (v.is_number()) return "a number";
  if (v.is_boolean()) return "a boolean";
  return "null";
}

}  // namespace

void throw_malformed_answer(std::string_view service, std::string_view field, const Json& got, JsonKind expected) {
  throw utils::Error(std::string(service) + " answer is malformed: " + std::string(field) + " is " +
                     value_with_article(got) + ", expected " + kind_with_article(expected));
}

const Json* answer_member(const Json& parent, std::string_view key, JsonKind expected, std::string_view service,
                          std::string_view field) {
  if (!parent.is_object()) return nullptr;
  const auto it = parent.find(key);
  if (it == parent.end() || it->is_null()) return nullptr;
  if (!is_kind(*it, expected)) throw_malformed_answer(service, field, *it, expected);
  return &*it;
}

std::string answer_text(const Json& parent, std::string_view key, std::string_view service, std::string_view field,
                        std::string_view fallback) {
  const Json* v = answer_member(parent, key, JsonKind::string, service, field);
  return v ? v->get<std::string>() : std::string(fallback);
}

}  // namespace corvantis::core
