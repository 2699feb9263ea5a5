#pragma once
// Small test helpers: temporary directories, scoped environment variables, project paths.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvantis::testing {

// A fresh directory under the system temp dir, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Sets (or unsets, with nullopt) an environment variable; restores the old value on destruction.
// Use before any thread starts.
class EnvGuard {
 public:
  EnvGuard(std::string name, std::optional<std::string> value);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The source and build trees (from CORVANTIS_SOURCE_DIR / CORVANTIS_BINARY_DIR set by ctest,
// falling back to the compile-time paths).
std::filesystem::path source_dir();
std::filesystem::path binary_dir();
// A program of the build: binary_dir()/bin/<name>.
std::filesystem::path program_path(const std::string& name);

struct ProcessResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};
// Runs a program with arguments (no shell), optional extra environment "K=V" entries, optional
// working directory and standard input text; captures standard output and error.
ProcessResult run_process(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                          const std::string& cwd = "", const std::string& stdin_text = "",
                          const std::vector<std::string>& unset_env = {});

}  // namespace corvantis::testing
