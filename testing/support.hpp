#pragma once
// Small test helpers: temporary directories, scoped environment variables, project paths.
#include <sys/types.h>

#include <chrono>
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

// How spawn_process starts a program.
struct SpawnOptions {
  std::vector<std::string> env;        // "K=V" entries added to (or replacing in) this environment
  std::vector<std::string> unset_env;  // names left out of the child's environment
  std::string cwd;                     // the child's working directory; empty: this one
  int stdin_fd = -1;                   // made the child's descriptor 0, 1, 2 when not -1
  int stdout_fd = -1;
  int stderr_fd = -1;
  bool new_session = false;            // the child leads a session of its own (setsid)
};
// Starts argv[0] (a path; no shell) with posix_spawn and returns its pid. Nothing of this process
// runs in the child, so it is safe while other threads hold locks (a forked child that allocates
// can hang for good on an allocator lock another thread held, as sanitizer allocators do).
// Descriptors this process opens should be close-on-exec; the three given ones are inherited.
// Throws std::system_error when the program cannot be started.
pid_t spawn_process(const std::vector<std::string>& argv, const SpawnOptions& options = {});

struct ProcessResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};
// Runs a program with arguments (no shell), optional extra environment "K=V" entries, optional
// working directory and standard input text; captures standard output and error. A program still
// running after `timeout` is killed: exit_code is then 128 + SIGKILL and err ends with a line saying
// so, so that a hang fails its test with the output so far instead of running into ctest's limit.
inline constexpr std::chrono::seconds kProcessTimeout{200};
ProcessResult run_process(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                          const std::string& cwd = "", const std::string& stdin_text = "",
                          const std::vector<std::string>& unset_env = {},
                          std::chrono::milliseconds timeout = kProcessTimeout);

}  // namespace corvantis::testing
