#include "corvantis/stores/memory/storage_paths.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "corvantis/common/logging.hpp"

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
  static std::mutex* mu = new std::mutex();
  return *mu;
}
std::optional<std::string>& startup_org() {
  static auto* org = new std::optional<std::string>();
  return *org;
}
}  // namespace

std::string startup_org_id() {
  std::lock_guard lock(startup_org_mu());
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

namespace {
bool is_plain_component(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}
}  // namespace

bool is_path_component(std::string_view id) {
  return is_plain_component(id) && path_name_of(id).size() <= kMaxIdNameBytes;
}

void check_path_component(std::string_view id, std::string_view what) {
  if (!is_plain_component(id))
    throw utils::ValueError(std::string(what) + " " + core::repr_string(id) +
                            " cannot be used as a directory name: it must not be empty, '.' or '..', nor "
                            "contain '/', '\\' or NUL");
  if (const std::size_t bytes = path_name_of(id).size(); bytes > kMaxIdNameBytes) {
    // The id itself may be huge: the text shows its start.
    constexpr std::size_t kShown = 40;
    const std::string_view shown = id.substr(0, kShown);
    throw utils::ValueError(std::string(what) + " " + core::repr_string(shown) + (id.size() > kShown ? "..." : "") +
                            " is too long to name a directory: its name on disk takes " + std::to_string(bytes) +
                            " bytes, at most " + std::to_string(kMaxIdNameBytes) +
                            " are allowed (an ASCII capital letter or '^' takes two)");
  }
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
    if (c >= 'A' && c <= 'Z') return std::nullopt;
    if (c != '^') {
      out += c;
      continue;
    }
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

namespace {

const core::Logger& logger() {
  static const core::Logger* l = new core::Logger(core::get_logger("corvantis.agents.memory.storage_paths"));
  return *l;
}

constexpr const char* kMarkerName = ".id-names";
constexpr const char* kLockName = ".id-names.lock";

std::string joined(const std::string& parent, const std::string& name) {
  // parent / name as std::filesystem joins them, without building a path of components.
  if (parent.empty()) return name;
  return parent.back() == '/' ? parent + name : parent + '/' + name;
}

// The names of the directories in `dir` (symbolic links to directories count); none when it
// cannot be listed. Listed rather than tested by path: on a case-insensitive file system a test of
// a path would also find the directory of a name differing only in case.
std::set<std::string> directory_names(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec)) names.insert(it->path().filename().string());
  }
  return names;
}

// One level of the preparing pass: the directories in `parent` whose names start with `prefix`
// get the names of the ids they hold (see prepare_id_directories). Returns the directories that
// hold an id afterwards, for the next level. A rename that fails is logged and counted in
// `failed`.
std::vector<fs::path> prepare_level(const fs::path& parent, const std::string& prefix, int& failed) {
  const std::set<std::string> names = directory_names(parent);
  std::vector<fs::path> out;
  for (const std::string& name : names) {
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string spelled = name.substr(prefix.size());
    const fs::path here = parent / name;
    if (path_name_of(spelled) == spelled) {  // the same name under either naming
      out.push_back(here);
      continue;
    }
    if (const std::optional<std::string> id = id_of_path_name(spelled)) {
      // The name of *id now; the earlier naming gave it to the id it spells.
      if (names.count(prefix + *id) != 0)
        logger()->warn("Directory {} could belong to id {} or to id {} (named by an earlier version); left in "
                       "place as the directory of {}",
                       here.string(), core::repr_string(*id), core::repr_string(spelled), core::repr_string(*id));
      else
        logger()->info("Directory {} kept as the directory of id {}", here.string(), core::repr_string(*id));
      out.push_back(here);
      continue;
    }
    // No id's name now: the directory of the id it spells, named by an earlier version.
    const fs::path target = parent / (prefix + path_name_of(spelled));
    if (names.count(target.filename().string()) != 0) {
      logger()->warn("Directory {} of id {} (named by an earlier version) was not moved to {}: that name could "
                     "belong to another id; both left in place",
                     here.string(), core::repr_string(spelled), target.string());
      continue;
    }
    std::error_code ec;
    fs::rename(here, target, ec);
    if (ec) {
      logger()->error("Directory {} of id {} could not be moved to {}: {}", here.string(),
                      core::repr_string(spelled), target.string(), ec.message());
      ++failed;
      continue;
    }
    logger()->info("Directory {} of id {} moved to {}", here.string(), core::repr_string(spelled), target.string());
    out.push_back(target);
  }
  return out;
}

// Throws when a directory could not be moved: its id would otherwise be served a new, empty
// directory beside its own, and the pass is not recorded, so the next call tries again.
void prepare_all_levels(const fs::path& data_dir) {
  int failed = 0;
  for (const fs::path& org : prepare_level(data_dir / "memory_cache" / "threads", "org_", failed))
    for (const fs::path& user : prepare_level(org, "", failed)) prepare_level(user, "", failed);
  for (const fs::path& user : prepare_level(data_dir / "personvault", "", failed)) prepare_level(user, "org_", failed);
  prepare_level(data_dir / "guildvault", "", failed);
  if (failed != 0)
    throw fs::filesystem_error(std::to_string(failed) + " directories of ids could not be given their names (see the "
                               "log); the data directory is not served until they can",
                               data_dir, std::make_error_code(std::errc::io_error));
}

// An exclusive flock on a file, held for the object's life.
class FileLock {
 public:
  explicit FileLock(const fs::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (fd_ < 0)
      throw fs::filesystem_error("cannot open the lock file", path, std::error_code(errno, std::generic_category()));
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd_);
      throw fs::filesystem_error("cannot lock", path, std::error_code(err, std::generic_category()));
    }
  }
  ~FileLock() { ::close(fd_); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

void write_marker(const fs::path& data_dir) {
  const fs::path marker = data_dir / kMarkerName;
  const fs::path temporary = data_dir / (std::string(kMarkerName) + ".tmp");
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << "Directories of ids below this directory are named by their names on disk (capitals as '^' and "
           "the small letter, '^' as '^^').\n";
    out.flush();
    if (!out)
      throw fs::filesystem_error("cannot write", temporary, std::make_error_code(std::errc::io_error));
  }
  fs::rename(temporary, marker);
}

struct Prepared {
  std::mutex mu;
  std::set<std::string> dirs;  // normal forms of the data directories known to be prepared
};
Prepared& prepared() {
  static Prepared* p = new Prepared();  // never destroyed: memories may be built during exit
  return *p;
}

bool marker_exists(const fs::path& data_dir) {
  std::error_code ec;
  return fs::exists(data_dir / kMarkerName, ec);
}

}  // namespace

std::string id_directory(const std::string& parent, std::string_view id, std::string_view prefix) {
  return joined(parent, std::string(prefix) + path_name_of(id));
}

void prepare_id_directories(const std::string& data_dir) {
  const std::string key = path_normal_form(data_dir);
  Prepared& p = prepared();
  std::lock_guard lock(p.mu);
  if (p.dirs.count(key) != 0) return;
  const fs::path dir(key);
  if (!marker_exists(dir)) {
    fs::create_directories(dir);
    FileLock file_lock(dir / kLockName);
    if (!marker_exists(dir)) {
      prepare_all_levels(dir);
      write_marker(dir);
    }
  }
  p.dirs.insert(key);
}

bool id_directories_prepared(const std::string& data_dir) {
  const std::string key = path_normal_form(data_dir);
  Prepared& p = prepared();
  std::lock_guard lock(p.mu);
  if (p.dirs.count(key) != 0) return true;
  if (!marker_exists(fs::path(key))) return false;
  p.dirs.insert(key);
  return true;
}

std::string stored_id_directory(const std::string& parent, std::string_view id, std::string_view prefix,
                                bool prepared) {
  const std::string current = id_directory(parent, id, prefix);
  if (prepared) return current;
  const std::string name = std::string(prefix) + path_name_of(id);
  const std::string earlier = std::string(prefix) + std::string(id);
  if (name == earlier) return current;
  const std::set<std::string> names = directory_names(parent);
  // The earlier name is the id's only while no id has it as its name now.
  if (names.count(name) == 0 && names.count(earlier) != 0 && !id_of_path_name(id)) return joined(parent, earlier);
  return current;
}

std::string stored_thread_directory(const std::string& data_dir, std::string_view org_id, std::string_view user_id,
                                    std::optional<std::string_view> thread_id) {
  const bool prepared = id_directories_prepared(data_dir);
  std::string dir = path_normal_form(data_dir + "/memory_cache/threads");
  dir = stored_id_directory(dir, org_id, "org_", prepared);
  dir = stored_id_directory(dir, user_id, "", prepared);
  return thread_id ? stored_id_directory(dir, *thread_id, "", prepared) : dir;
}

void _forget_prepared_id_directories() {
  Prepared& p = prepared();
  std::lock_guard lock(p.mu);
  p.dirs.clear();
}

}  // namespace corvantis::agents::memory
