#include "corvantis/utils/config.hpp"

#include <cstdlib>
#include <fstream>
#include <vector>
#include <sstream>
#include <system_error>

#include <toml++/toml.h>

#include "corvantis/common/textform.hpp"
#include "corvantis/common/exceptions.hpp"

namespace corvantis::utils {
namespace {

template <typename T>
std::string streamed(const T& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

// A scalar node as JSON; tables and arrays are built by table_to_json.
Json scalar_to_json(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return Json(node.as_string()->get());
    case toml::node_type::integer:
      return Json(node.as_integer()->get());
    case toml::node_type::floating_point:
      return Json(node.as_floating_point()->get());
    case toml::node_type::boolean:
      return Json(node.as_boolean()->get());
    case toml::node_type::date:
      return Json(streamed(node.as_date()->get()));
    case toml::node_type::time:
      return Json(streamed(node.as_time()->get()));
    case toml::node_type::date_time:
      return Json(streamed(node.as_date_time()->get()));
    default:
      return Json();
  }
}

// The settings tree as JSON, built without recursion. Each container gets all its children as
// placeholders first, so the addresses of those children stay put while they are filled in.
Json table_to_json(const toml::table& root, const std::string& path) {
  Json out = Json::object();
  struct Todo {
    const toml::node* node;
    Json* target;
    std::size_t depth;
  };
  std::vector<Todo> todo{{&root, &out, 1}};
  while (!todo.empty()) {
    const Todo t = todo.back();
    todo.pop_back();
    if (t.depth > kMaxSettingsDepth) {
      throw ConfigurationError("Cannot parse settings file " + path + ": keys and values nest deeper than " +
                               std::to_string(kMaxSettingsDepth) + " levels");
    }
    if (const toml::table* table = t.node->as_table()) {
      *t.target = Json::object();
      // The keys of a table are distinct (it is a map), so each member is appended as it comes:
      // the object's own insertion looks the key up among those before it, which made loading
      // quadratic in the number of keys of one table.
      auto& members = t.target->get_ref<Json::object_t&>();
      members.reserve(table->size());
      for (const auto& [key, value] : *table) {
        members.Container::emplace_back(std::string(key.str()), value.is_table()   ? Json::object()
                                                                : value.is_array() ? Json::array()
                                                                                   : scalar_to_json(value));
      }
      auto child = t.target->begin();  // members in the order they were inserted
      for (const auto& entry : *table) {
        const toml::node& value = entry.second;
        if (value.is_table() || value.is_array()) todo.push_back({&value, &*child, t.depth + 1});
        ++child;
      }
    } else if (const toml::array* array = t.node->as_array()) {
      *t.target = Json::array();
      for (const auto& item : *array) {
        t.target->push_back(item.is_table() ? Json::object() : item.is_array() ? Json::array() : scalar_to_json(item));
      }
      for (std::size_t i = 0; i < array->size(); ++i) {
        const toml::node& item = (*array)[i];
        if (item.is_table() || item.is_array()) todo.push_back({&item, &(*t.target)[i], t.depth + 1});
      }
    }
  }
  return out;
}

// Where the scan of a settings text found nesting beyond the limit (1-based line and column).
struct TooDeep {
  std::size_t line = 0, column = 0;
};

// How deeply the keys, table headers, arrays and inline tables of a TOML text would nest,
// checked on the text before the parser sees it (the parser and its tree recurse once per
// level, so a dotted key of 50,000 parts would exhaust the stack). An upper bound: each dotted
// key part, header part, array and inline table counts one level on top of the table it sits
// in. Strings (basic, literal, multi-line) and comments are skipped; dots count only in keys and
// headers, never in values (floats, times). Answers the place of the first excess, if any.
std::optional<TooDeep> settings_too_deep(std::string_view text, std::size_t limit) {
  enum class Mode { kLineStart, kKey, kValue };
  struct Frame {
    bool inline_table;
    std::size_t depth;
  };
  std::vector<Frame> frames;
  Mode mode = Mode::kLineStart;
  std::size_t header_depth = 0;  // the table the top-level keys go into
  std::size_t parts = 1;         // parts of the key being read
  std::size_t value_depth = 0;   // the level a value being read sits at
  std::size_t line = 1, line_start = 0;
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto here = [&](std::size_t at) { return TooDeep{line, at - line_start + 1}; };
  // Skips the string opening at i (quote q); leaves i past its end. Multi-line strings may hold
  // newlines, which are counted.
  auto skip_string = [&](char q) {
    const bool multi = i + 2 < n && text[i + 1] == q && text[i + 2] == q;
    i += multi ? 3 : 1;
    while (i < n) {
      const char c = text[i];
      if (c == '\\' && q == '"') {
        if (i + 1 < n && text[i + 1] == '\n') {
          ++line;
          line_start = i + 2;
        }
        i += 2;
        continue;
      }
      if (c == '\n') {
        if (!multi) return;  // unterminated: the parser reports it
        ++line;
        line_start = i + 1;
      }
      if (c == q) {
        if (!multi) {
          ++i;
          return;
        }
        if (i + 2 < n && text[i + 1] == q && text[i + 2] == q) {
          i += 3;
          for (int extra = 0; extra < 2 && i < n && text[i] == q; ++extra) ++i;  // """a"""" holds a"
          return;
        }
      }
      ++i;
    }
  };
  auto table_depth = [&] { return frames.empty() ? header_depth : frames.back().depth; };
  while (i < n) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      skip_string(c);
      if (mode == Mode::kLineStart) mode = Mode::kKey;
      continue;
    }
    if (c == '#') {
      while (i < n && text[i] != '\n') ++i;
      continue;
    }
    if (c == '\n') {
      ++line;
      line_start = ++i;
      if (frames.empty()) {
        mode = Mode::kLineStart;
        parts = 1;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    if (mode == Mode::kLineStart && c == '[') {
      // A table header: [a.b] or [[a.b]] (an array of tables adds its array's level).
      const std::size_t at = i;
      const std::size_t array_level = i + 1 < n && text[i + 1] == '[' ? 1 : 0;
      i += 1 + array_level;
      std::size_t header_parts = 1;
      while (i < n && text[i] != ']' && text[i] != '\n') {
        if (text[i] == '"' || text[i] == '\'') {
          skip_string(text[i]);
          continue;
        }
        if (text[i] == '.' && ++header_parts + array_level > limit) return here(at);
        ++i;
      }
      header_depth = header_parts + array_level;
      while (i < n && text[i] == ']') ++i;
      mode = Mode::kValue;  // the rest of the line holds no key
      value_depth = header_depth;
      continue;
    }
    if (mode == Mode::kLineStart) mode = Mode::kKey;
    if (mode == Mode::kKey) {
      if (c == '.') {
        if (table_depth() + ++parts > limit) return here(i);
      } else if (c == '=') {
        value_depth = table_depth() + parts;
        if (value_depth > limit) return here(i);
        mode = Mode::kValue;
        parts = 1;
      } else if (c == '}' && !frames.empty()) {  // {} or a trailing comma
        frames.pop_back();
        mode = Mode::kValue;
        value_depth = table_depth();
      }
      ++i;
      continue;
    }
    // A value.
    if (c == '{' || c == '[') {
      frames.push_back({c == '{', value_depth + 1});
      if (frames.back().depth > limit) return here(i);
      value_depth = frames.back().depth;
      if (c == '{') {
        mode = Mode::kKey;
        parts = 1;
      }
    } else if ((c == '}' || c == ']') && !frames.empty()) {
      frames.pop_back();
      value_depth = table_depth();
    } else if (c == ',' && !frames.empty()) {
      if (frames.back().inline_table) {
        mode = Mode::kKey;
        parts = 1;
      } else {
        value_depth = frames.back().depth;
      }
    }
    ++i;
  }
  return std::nullopt;
}

std::string read_settings_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ConfigurationError("Cannot read settings file " + path.string());
  std::string text;
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxSettingsFileBytes) {
      throw ConfigurationError("Settings file " + path.string() + " is larger than " +
                               std::to_string(kMaxSettingsFileBytes) + " bytes");
    }
  }
  if (in.bad()) throw ConfigurationError("Cannot read settings file " + path.string());
  return text;
}

Json parse_settings_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    throw ConfigurationError("Settings file not found: " + path.string());
  }
  const std::string text = read_settings_text(path);
  if (auto deep = settings_too_deep(text, kMaxSettingsDepth)) {
    throw ConfigurationError("Cannot parse settings file " + path.string() + " (line " + std::to_string(deep->line) +
                             ", column " + std::to_string(deep->column) + "): keys and values nest deeper than " +
                             std::to_string(kMaxSettingsDepth) + " levels");
  }
  try {
    toml::table table = toml::parse(text, path.string());
    return table_to_json(table, path.string());
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    throw ConfigurationError("Cannot parse settings file " + path.string() + " (line " +
                             std::to_string(where.line) + ", column " + std::to_string(where.column) +
                             "): " + std::string(e.description()));
  }
}

// Finds `key` in `table`: the key written literally, else a split at one of its dots into a
// table name and the rest (tried from the leftmost dot on).
const Json* find_key(const Json& table, std::string_view key) {
  if (!table.is_object()) return nullptr;
  auto it = table.find(std::string(key));
  if (it != table.end()) return &*it;
  for (std::size_t dot = key.find('.'); dot != std::string_view::npos; dot = key.find('.', dot + 1)) {
    auto sub = table.find(std::string(key.substr(0, dot)));
    if (sub == table.end() || !sub->is_object()) continue;
    if (const Json* found = find_key(*sub, key.substr(dot + 1))) return found;
  }
  return nullptr;
}

}  // namespace

std::optional<std::filesystem::path> default_config_path() {
  if (const char* env = std::getenv(kConfigFileEnv); env != nullptr && *env != '\0') {
    return std::filesystem::path(env);
  }
  std::error_code ec;
  std::filesystem::path local(kDefaultConfigFileName);
  if (std::filesystem::exists(local, ec)) return local;
  return std::nullopt;
}

Config::Config(Json raw, std::string source) : raw_(std::move(raw)), source_(std::move(source)) {
  if (!raw_.is_object()) throw TypeError("settings must be a mapping");
}

Config::Config() {
  if (auto path = default_config_path()) {
    raw_ = parse_settings_file(*path);
    source_ = path->string();
  }
}

Config::Config(const std::filesystem::path& path) : raw_(parse_settings_file(path)), source_(path.string()) {}

Config Config::from_mapping(Json raw) { return Config(std::move(raw), std::string()); }

std::optional<Json> Config::get(std::string_view key) const {
  if (const Json* found = find_key(raw_, key)) return *found;
  return std::nullopt;
}

Json Config::get(std::string_view key, const Json& default_value) const {
  if (const Json* found = find_key(raw_, key)) return *found;
  return default_value;
}

std::optional<std::string> Config::get_string(std::string_view key) const {
  const Json* found = find_key(raw_, key);
  if (found == nullptr || found->is_null() || found->is_object() || found->is_array()) return std::nullopt;
  if (found->is_string()) return found->get<std::string>();
  if (found->is_boolean()) return found->get<bool>() ? std::string("true") : std::string("false");
  if (found->is_number_float()) return core::repr_float(found->get<double>());
  return found->dump();
}

Config load_config(const std::optional<std::string>& path) {
  if (path.has_value() && !path->empty()) return Config(std::filesystem::path(*path));
  return Config();
}

}  // namespace corvantis::utils
