#include "corvantis/agents/memory/dialogclerk.hpp"

#include <algorithm>
#include <vector>

#include "corvantis/stores/memory/storage_paths.hpp"
#include "corvantis/common/logging.hpp"

namespace corvantis::agents::memory {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() {
  static const core::Logger* l = new core::Logger(core::get_logger("corvantis.agents.memory.dialogclerk"));
  return *l;
}
[[maybe_unused]] const bool g_logger_created = (logger(), true);

// The names of the directories in `dir` (symbolic links to directories count), in listing order.
std::vector<fs::directory_entry> thread_dirs(const fs::path& dir) {
  std::vector<fs::directory_entry> out;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    if (entry.is_directory()) out.push_back(entry);
  }
  return out;
}

// Decimal text without leading zeros ("0" for zero).
std::string strip_zeros(const std::string& digits) {
  const auto first = digits.find_first_not_of('0');
  return first == std::string::npos ? "0" : digits.substr(first);
}

bool greater(const std::string& a, const std::string& b) {  // both without leading zeros
  if (a.size() != b.size()) return a.size() > b.size();
  return a > b;
}

std::string plus_one(std::string digits) {
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    if (*it != '9') {
      ++*it;
      return digits;
    }
    *it = '0';
  }
  return "1" + digits;
}

}  // namespace

Dialogclerk::Dialogclerk(std::optional<utils::AgentConfig> config)
    : config_(config ? std::move(*config) : utils::AgentConfig::from_legacy_config()) {
  const std::string data_dir = config_.data_dir && !config_.data_dir->empty() ? *config_.data_dir : "./data";
  data_dir_ = data_dir;
  root_ = path_normal_form(data_dir + "/memory_cache/threads");
}

fs::path Dialogclerk::user_dir(const std::string& user_id, const std::string& org_id) const {
  check_path_component(user_id, "user_id");
  check_path_component(org_id, "org_id");
  // Read where the directories stand: preparing the data directory's names would write.
  return stored_thread_directory(data_dir_, org_id, user_id);
}

std::optional<std::string> Dialogclerk::get_latest_thread(const std::string& user_id, const std::string& org_id) const {
  const fs::path dir = user_dir(user_id, org_id);
  if (!fs::exists(dir)) return std::nullopt;
  std::vector<std::pair<fs::file_time_type, std::string>> found;
  // Directory names are the threads' names on disk; a name no id has is taken as written (a
  // directory of an earlier version, named by its id).
  for (const auto& entry : thread_dirs(dir)) {
    const std::string name = entry.path().filename().string();
    found.emplace_back(fs::last_write_time(entry.path()), id_of_path_name(name).value_or(name));
  }
  if (found.empty()) return std::nullopt;
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  const std::string& name = found.front().second;
  logger()->info("Found latest thread for {}: {}", user_id, name);
  return name;
}

std::string Dialogclerk::generate_next_thread_id(const std::string& user_id, const std::string& org_id) const {
  const fs::path dir = user_dir(user_id, org_id);
  if (!fs::exists(dir)) return "1";
  std::string highest = "0";
  for (const auto& entry : thread_dirs(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::string value = strip_zeros(name);
    if (greater(value, highest)) highest = std::move(value);
  }
  return plus_one(highest);
}

}  // namespace corvantis::agents::memory
