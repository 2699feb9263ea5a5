#include "corvantis/utils/config.hpp"

#include <cstdlib>
#include <sstream>
#include <system_error>

#include <toml++/toml.h>

#include "corvantis/common/textform.hpp"
#include "corvantis/common/exceptions.hpp"

namespace corvantis::utils {
namespace {

Json node_to_json(const toml::node& node);

Json table_to_json(const toml::table& table) {
  Json out = Json::object();
  for (const auto& [key, value] : table) out[std::string(key.str())] = node_to_json(value);
  return out;
}

template <typename T>
std::string streamed(const T& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

Json node_to_json(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table:
      return table_to_json(*node.as_table());
    case toml::node_type::array: {
      Json arr = Json::array();
      for (const auto& item : *node.as_array()) arr.push_back(node_to_json(item));
      return arr;
    }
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

Json parse_settings_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    throw ConfigurationError("Settings file not found: " + path.string());
  }
  try {
    toml::table table = toml::parse_file(path.string());
    return table_to_json(table);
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
