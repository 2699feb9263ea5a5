/*
 * Gives tests scoped directories and environment variables, and runs child programs through
 * posix_spawn. run_process makes three pipes, hands the child's ends to spawn_process, then feeds
 * input and drains both outputs in one poll loop until they close or the deadline passes, and
 * finally reaps the child. spawn_process builds the child's environment from this process's own at
 * the time of the call, so variables set by a live EnvGuard reach the child too.
 */
#include "testing/support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace corvantis::testing {

TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  // create_directory returns false when the name is already taken, so only a directory made by
  // this call is adopted, and later removed. A collision or an error draws another random number,
  // up to 100 times.
  for (int i = 0; i < 100; ++i) {
    auto p = base / ("corvantis-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::error_code ec;
    if (std::filesystem::create_directory(p, ec)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing a filesystem error, which must not
  // leave a destructor.
  std::filesystem::remove_all(path_, ec);
}

EnvGuard::EnvGuard(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied, because setenv may invalidate the pointer getenv returned. old_ stays empty when the
  // variable was not set, which the destructor tells apart from a variable set to an empty string.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value) ::setenv(name_.c_str(), value->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

EnvGuard::~EnvGuard() {
  // Guards of the same name must be destroyed in reverse order of creation, as scopes do, or an
  // inner guard's value comes back.
  if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

std::filesystem::path source_dir() {
  // A variable that is set but empty still wins over the compiled-in path.
  if (const char* v = std::getenv("CORVANTIS_SOURCE_DIR")) return v;
  return CORVANTIS_TESTING_SOURCE_DIR;
}

std::filesystem::path binary_dir() {
  if (const char* v = std::getenv("CORVANTIS_BINARY_DIR")) return v;
  return CORVANTIS_TESTING_BINARY_DIR;
}

std::filesystem::path program_path(const std::string& name) { return binary_dir() / "bin" / name; }

namespace {

// Without '=' find gives npos, and the whole entry is the name.
std::string env_name(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// This environment with `unset` names removed and `extra` entries added or replacing.
std::vector<std::string> child_environment(const std::vector<std::string>& extra,
                                           const std::vector<std::string>& unset) {
  // Filters the inherited entries only: a name in both `unset` and `extra` is still added below.
  // Names in `extra` are dropped here so that the child does not get two entries for one name.
  auto dropped = [&](const std::string& name) {
    for (const auto& u : unset)
      if (u == name) return true;
    for (const auto& e : extra)
      if (env_name(e) == name) return true;
    return false;
  };
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    if (!dropped(env_name(entry))) out.push_back(std::move(entry));
  }
  // A name given twice takes its last value.
  for (std::size_t i = 0; i < extra.size(); ++i) {
    if (extra[i].find('=') == std::string::npos) continue;
    bool later = false;
    // With {"A=1", "B=2", "A=3"}, the first entry is skipped for the third and the child gets B=2
    // and A=3.
    for (std::size_t j = i + 1; j < extra.size() && !later; ++j) later = env_name(extra[j]) == env_name(extra[i]);
    if (!later) out.push_back(extra[i]);
  }
  return out;
}

// The pointers refer into `items`, which must outlive them and stay unchanged. The closing null
// ends the array, as posix_spawn requires.
std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The posix_spawn functions return the error number instead of setting errno, so `rc` is itself
// the code.
void check(int rc, const char* what) {
  if (rc != 0) throw std::system_error(rc, std::generic_category(), what);
}

// posix_spawn's file actions and attributes, released on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    check(::posix_spawn_file_actions_init(&actions), "posix_spawn_file_actions_init");
    // A constructor that throws does not get its destructor run, so the actions already
    // initialised are released here.
    if (int rc = ::posix_spawnattr_init(&attr)) {
      ::posix_spawn_file_actions_destroy(&actions);
      check(rc, "posix_spawnattr_init");
    }
  }
  ~SpawnSetup() {
    ::posix_spawnattr_destroy(&attr);
    ::posix_spawn_file_actions_destroy(&actions);
  }
  // A copy would destroy the same actions and attributes twice.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

pid_t spawn_process(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty()) throw std::invalid_argument("spawn_process: no program");
  SpawnSetup setup;
  const int fds[3] = {options.stdin_fd, options.stdout_fd, options.stderr_fd};
  for (int target = 0; target < 3; ++target)
    if (fds[target] >= 0)
      check(::posix_spawn_file_actions_adddup2(&setup.actions, fds[target], target), "posix_spawn: dup2");
  if (!options.cwd.empty())
    check(::posix_spawn_file_actions_addchdir_np(&setup.actions, options.cwd.c_str()), "posix_spawn: chdir");
  // The child starts with no blocked signals and SIGPIPE at its default, whatever this process's
  // threads block or ignore.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_session) flags |= POSIX_SPAWN_SETSID;
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  check(::posix_spawnattr_setsigmask(&setup.attr, &none), "posix_spawn: signal mask");
  check(::posix_spawnattr_setsigdefault(&setup.attr, &defaults), "posix_spawn: signal defaults");
  // The mask and the default set take effect only through these flags.
  check(::posix_spawnattr_setflags(&setup.attr, flags), "posix_spawn: flags");
  std::vector<std::string> args = argv;
  std::vector<std::string> env = child_environment(options.env, options.unset_env);
  std::vector<char*> c_args = c_strings(args);
  std::vector<char*> c_env = c_strings(env);
  pid_t pid = -1;
  // posix_spawn, unlike posix_spawnp, does not search PATH, so argv[0] has to be a path.
  if (int rc = ::posix_spawn(&pid, c_args[0], &setup.actions, &setup.attr, c_args.data(), c_env.data()))
    throw std::system_error(rc, std::generic_category(), "cannot start " + argv[0]);
  return pid;
}

ProcessResult run_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const std::string& cwd, const std::string& stdin_text,
                          const std::vector<std::string>& unset_env, std::chrono::milliseconds timeout) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the parent's ends out of the child. A child holding the write end of its
  // own input pipe would never read end of file.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    const int err = errno;
    for (int fd : in_pipe) ::close(fd);
    throw std::system_error(err, std::generic_category(), "pipe");
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int err = errno;
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) ::close(fd);
    throw std::system_error(err, std::generic_category(), "pipe");
  }
  pid_t pid = -1;
  try {
    pid = spawn_process(argv, {.env = env,
                               .unset_env = unset_env,
                               .cwd = cwd,
                               .stdin_fd = in_pipe[0],
                               .stdout_fd = out_pipe[1],
                               .stderr_fd = err_pipe[1]});
  } catch (...) {
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
    throw;
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // Standard input is written as the child reads it, beside reading its output, so that neither
  // side waits on a full pipe.
  int stdin_fd = in_pipe[1];
  size_t stdin_off = 0;
  if (stdin_text.empty()) {
    ::close(stdin_fd);
    // poll skips negative descriptors, so -1 marks a finished stream here and in the loop below.
    stdin_fd = -1;
  } else {
    // A child that exits without reading all of its input makes the write fail (EPIPE), not end
    // this process.
    static const bool sigpipe_ignored = (::signal(SIGPIPE, SIG_IGN), true);
    (void)sigpipe_ignored;
    ::fcntl(stdin_fd, F_SETFL, ::fcntl(stdin_fd, F_GETFL) | O_NONBLOCK);
  }
  ProcessResult r;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {stdin_fd, POLLOUT, 0}};
  bool killed = false;
  char buf[4096];
  // Ends when both outputs reach end of file, not when the child exits: a grandchild that
  // inherited them keeps the loop going until the deadline. Unwritten input does not hold it.
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    // Waits at most a second a round: 1000 ms with 200 s left, 300 ms with 300 ms left.
    const int ready = ::poll(fds, 3, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A hang-up can arrive with data still in the pipe, so it leads to a read too, and only a
      // read of 0 or an error closes the stream.
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        auto n = ::read(fds[i].fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
        } else {
          (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
        }
      }
    }
    if (fds[2].fd >= 0 && fds[2].revents) {
      auto n = (fds[2].revents & POLLOUT) ? ::write(fds[2].fd, stdin_text.data() + stdin_off, stdin_text.size() - stdin_off)
                                          : -1;
      // A write may take only part of the text; the next round continues from the offset.
      if (n > 0) stdin_off += static_cast<size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || stdin_off >= stdin_text.size()) {
        ::close(fds[2].fd);  // done, or the child closed its end
        fds[2].fd = -1;
      }
    }
  }
  // Descriptors remain open after a timeout or a failed poll, or when the child closed its outputs
  // before taking all its input.
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // An exit with 3 gives 3; death by SIGKILL, signal 9, gives 137.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (killed)
    r.err += "\n[run_process: " + argv[0] + " still running after " + std::to_string(timeout.count()) +
             " ms; killed]\n";
  return r;
}

}  // namespace corvantis::testing
