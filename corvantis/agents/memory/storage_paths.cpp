#include "corvantis/agents/memory/storage_paths.hpp"

#include <vector>

#include "corvantis/utils/memory_tools.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/utils/config.hpp"
#include "corvantis/common/exceptions.hpp"

namespace corvantis::agents::memory {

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
    utils::rethrow_if_cancelled(std::current_exception());
    return kDefaultDataDir;
  }
}

std::string _get_org_id() {
  if (auto config = tools::get_module_config()) return config->org_id.value_or("");
  try {
    utils::Config settings;
    Json value = settings.get("ORG_ID", Json(kDefaultOrgId));
    if (!core::truthy(value)) return kDefaultOrgId;
    return core::py_str(value);
  } catch (const std::exception&) {
    utils::rethrow_if_cancelled(std::current_exception());
    return kDefaultOrgId;
  }
}

std::string path_normal_form(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t start = 0;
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
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

void check_path_component(std::string_view id, std::string_view what) {
  if (is_path_component(id)) return;
  throw utils::ValueError(std::string(what) + " " + core::repr_string(id) +
                          " cannot be used as a directory name: it must not be empty, '.' or '..', nor "
                          "contain '/', '\\' or NUL");
}

}  // namespace corvantis::agents::memory
