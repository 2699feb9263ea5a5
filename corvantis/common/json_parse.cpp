#include "corvantis/common/json_parse.hpp"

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

std::size_t json_text_cost(std::string_view text) {
  std::size_t cost = 16 + text.size();
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char c = *p++;
    switch (c) {
      case '"':
        cost += 48;
        skip_json_string(p, end);
        break;
      case '[':
      case '{':
        cost += 64;
        break;
      case ',':
        cost += 24;
        break;
      default:
        break;
    }
  }
  return cost;
}

bool json_text_too_costly(std::string_view text) {
  return json_text_cost(text) > 8 * text.size() + (std::size_t{1} << 20) ||
         json_text_widest_object(text) > kMaxJsonObjectMembers;
}

std::size_t json_text_widest_object(std::string_view text) {
  // One entry per open container: the members an object has so far, or npos for an array.
  constexpr std::size_t kArray = static_cast<std::size_t>(-1);
  std::vector<std::size_t> open;
  std::size_t widest = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char c = *p++;
    switch (c) {
      case '"':
        skip_json_string(p, end);
        break;
      case '[':
        open.push_back(kArray);
        break;
      case '{':
        open.push_back(0);
        break;
      case ':':
        if (!open.empty() && open.back() != kArray && ++open.back() > widest) widest = open.back();
        break;
      case ']':
      case '}':
        if (!open.empty()) open.pop_back();
        break;
      default:
        break;
    }
  }
  return widest;
}

Json parse_json_bounded(std::string_view text, std::size_t max_depth) {
  if (json_text_deeper_than(text, max_depth)) {
    throw utils::ValueError("JSON text nests deeper than " + std::to_string(max_depth) + " levels");
  }
  return Json::parse(text);
}

std::optional<Json> try_parse_json(std::string_view text, std::size_t max_depth) {
  if (json_text_deeper_than(text, max_depth)) return std::nullopt;
  Json v = Json::parse(text, nullptr, /*allow_exceptions=*/false);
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
