#pragma once
// A DuckDB file held open by another process, as a second host on the same data directory holds
// it: the program duck_lock_child of the build opens the file, and keeps it until release() (or
// destruction) closes its standard input.
//
//   corvantis::testing::DuckLockHolder other(dir / "outbox.duckdb");
//   ... opening the file here fails while other.pid() holds it ...
//   other.release();
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

#include "testing/support.hpp"

namespace corvantis::testing {

class DuckLockHolder {
 public:
  explicit DuckLockHolder(const std::string& path) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      throw std::system_error(errno, std::generic_category(), "pipe");
    }
    try {
      pid_ = spawn_process({program_path("duck_lock_child").string(), path}, {.stdin_fd = in[0], .stdout_fd = out[1]});
    } catch (...) {
      for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
      throw;
    }
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    // The child prints "ready" once the file is open and written; anything else is a failure.
    std::string said;
    char c;
    while (said.size() < 64 && ::read(out[0], &c, 1) == 1 && c != '\n') said.push_back(c);
    ::close(out[0]);
    if (said != "ready") {
      release();
      throw std::runtime_error("duck_lock_child did not take the file " + path + " (it said '" + said + "')");
    }
  }
  ~DuckLockHolder() { release(); }
  DuckLockHolder(const DuckLockHolder&) = delete;
  DuckLockHolder& operator=(const DuckLockHolder&) = delete;

  pid_t pid() const { return pid_; }

  // Lets the child close the file and exit; returns its exit status (as waitpid reports it).
  int release() {
    if (input_ >= 0) {
      ::close(input_);
      input_ = -1;
    }
    if (pid_ > 0) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
      status_ = status;
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int status_ = 0;
};

}  // namespace corvantis::testing
