#include "corvantis/common/canonical_dir.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <unordered_map>

namespace corvantis::core {

namespace {

struct Known {
  std::string canonical;
  dev_t dev = 0;
  ino_t ino = 0;
};

// Whether `path` names a directory of this device and inode.
bool names(const std::string& path, dev_t dev, ino_t ino) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == dev && st.st_ino == ino;
}

constexpr std::size_t kMaxKnown = 4096;

}  // namespace

std::optional<std::string> canonical_directory(const std::string& dir) {
  if (dir.empty() || dir.find('\0') != std::string::npos) return std::nullopt;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  // Never destroyed: memories are built during exit too.
  static auto* mu = new std::mutex();
  static auto* known = new std::unordered_map<std::string, Known>();
  {
    std::lock_guard lock(*mu);
    auto it = known->find(dir);
    if (it != known->end() && it->second.dev == st.st_dev && it->second.ino == st.st_ino) {
      std::string canonical = it->second.canonical;
      if (names(canonical, st.st_dev, st.st_ino)) return canonical;
    }
  }
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::canonical(dir, ec);
  if (ec) return std::nullopt;
  std::string canonical = resolved.string();
  // Kept only when the resolved path is the directory stat saw (not one put there meanwhile).
  if (!names(canonical, st.st_dev, st.st_ino)) return canonical;
  std::lock_guard lock(*mu);
  if (known->size() >= kMaxKnown) known->clear();
  known->insert_or_assign(dir, Known{canonical, st.st_dev, st.st_ino});
  return canonical;
}

}  // namespace corvantis::core
