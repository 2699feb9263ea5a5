/*
 * Works out where the memory tiers keep their files and under which organisation. Settings come
 * from the registered module configuration first and the key-value settings after it, with fixed
 * defaults when reading fails; only the startup organisation is cached, behind a mutex. Ids pass
 * through a reversible, case-free encoding before they become directory names, and id_directory
 * also moves a directory still carrying the raw id. It does not check the id itself, so callers
 * run check_path_component first where an id comes from outside.
 */
#include <optional>
#include <mutex>
#include "corvantis/agents/memory/storage_paths.hpp"

#include <filesystem>
#include <vector>

#include "corvantis/utils/memory_tools.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/utils/config.hpp"
#include "corvantis/common/exceptions.hpp"

namespace corvantis::agents::memory {

namespace fs = std::filesystem;

namespace {
constexpr const char* kDefaultDataDir = "./data";
constexpr const char* kDefaultOrgId = "default";
}  // namespace

std::string _get_data_dir() {
  if (auto config = tools::get_module_config(); config && config->data_dir && !config->data_dir->empty())
    return *config->data_dir;
  try {
    utils::Config settings;
    return core::py_str(settings.get("DATA_DIR", Json(kDefaultDataDir)));
  } catch (const std::exception&) {
    // The catch above would also swallow a cancellation; this passes it on, and other errors end
    // in the default.
    utils::rethrow_if_cancelled(std::current_exception());
    return kDefaultDataDir;
  }
}

namespace {

// The key-value setting "ORG_ID"; "default" when it is missing, empty or unreadable.
std::string org_setting() {
  try {
    utils::Config settings;
    Json value = settings.get("ORG_ID", Json(kDefaultOrgId));
    // Covers null and the empty text, which py_str would otherwise turn into an organisation id.
    if (!core::truthy(value)) return kDefaultOrgId;
    return core::py_str(value);
  } catch (const std::exception&) {
    utils::rethrow_if_cancelled(std::current_exception());
    return kDefaultOrgId;
  }
}

}  // namespace

std::string _get_org_id() {
  if (auto config = tools::get_module_config()) return config->org_id.value_or("");
  return org_setting();
}

namespace {
std::mutex& startup_org_mu() {
  // Allocated once and never destroyed, so it stays usable while other static objects are torn
  // down at exit.
  static std::mutex* mu = new std::mutex();
  return *mu;
}
// To be touched only with startup_org_mu() held.
std::optional<std::string>& startup_org() {
  static auto* org = new std::optional<std::string>();
  return *org;
}
}  // namespace

std::string startup_org_id() {
  std::lock_guard lock(startup_org_mu());
  // Read under the lock, so concurrent first callers agree on one value. A failed read is fixed as
  // "default" too.
  if (!startup_org()) startup_org() = org_setting();
  return *startup_org();
}

void _forget_startup_org_id() {
  std::lock_guard lock(startup_org_mu());
  startup_org().reset();
}

std::string path_normal_form(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The bound is inclusive so that the piece after the last "/" is visited. "/a//b/" yields "",
  // "a", "", "b", "", of which "a" and "b" are kept.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  if (out.empty()) out = ".";
  return out;
}

bool is_path_component(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  // The length 3 is given explicitly because the literal contains a NUL, where a plain C string
  // would end.
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

void check_path_component(std::string_view id, std::string_view what) {
  if (is_path_component(id)) return;
  throw utils::ValueError(std::string(what) + " " + core::repr_string(id) +
                          " cannot be used as a directory name: it must not be empty, '.' or '..', nor "
                          "contain '/', '\\' or NUL");
}

std::string path_name_of(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (const char c : id) {
    if (c >= 'A' && c <= 'Z') {
      out += '^';
      out += static_cast<char>(c - 'A' + 'a');
    } else if (c == '^') {
      out += "^^";
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> id_of_path_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // path_name_of never writes a capital, so such a name belongs to no id.
    if (c >= 'A' && c <= 'Z') return std::nullopt;
    if (c != '^') {
      out += c;
      continue;
    }
    // A "^" must be followed by a second character; one at the end is malformed.
    if (++i == name.size()) return std::nullopt;
    if (name[i] == '^') {
      out += '^';
    } else if (name[i] >= 'a' && name[i] <= 'z') {
      out += static_cast<char>(name[i] - 'a' + 'A');
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::string id_directory(const std::string& parent, std::string_view id, std::string_view prefix) {
  const std::string name = std::string(prefix) + path_name_of(id);
  const std::string old_name = std::string(prefix) + std::string(id);
  // Most direct route: an unchanged name needs no rename, so the file system is not touched.
  if (name == old_name) {
    // parent / name as std::filesystem joins them, without building a path of components.
    if (parent.empty()) return name;
    return parent.back() == '/' ? parent + name : parent + '/' + name;
  }
  const fs::path dir = fs::path(parent) / name;
  std::error_code ec;
  // When the check itself fails, nothing is renamed, since the new name may already be taken.
  if (fs::exists(dir, ec) || ec) return dir.string();
  // The old name is looked for by listing: on a case-insensitive file system a test of the path
  // would also find the directory of an id differing only in case.
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string() != old_name) continue;
    fs::rename(it->path(), dir, ec);
    break;
  }
  return dir.string();
}

}  // namespace corvantis::agents::memory
