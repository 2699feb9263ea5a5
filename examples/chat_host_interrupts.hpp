#pragma once
// Ctrl-C and SIGTERM for corvantis-chat-host (both modes): see InterruptWatcher.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "corvantis/cancellation.hpp"
#include "corvantis/common/exit_hooks.hpp"

namespace corvantis::examples {

// Ctrl-C (SIGINT) and SIGTERM, whichever thread the kernel hands them to (libraries start threads
// of their own, some before main, with the signals unblocked): a process-wide handler writes one
// byte to a pipe, and the watcher thread, reading the other end, acts on it.
//   - While the request runs (the watcher alive): the request is cancelled. A request that has not
//     begun yet is cancelled as soon as it registers. The host registers its token before start-up
//     and carries it into every HTTP call through a CancellationScope, so a signal also ends a
//     model ping or warm-up in flight. The program then exits with 128 + the signal (130, 143)
//     after the exit hooks have run within the exit wait (CV_CACHE_EXIT_WAIT_S).
//   - Once the watcher is destroyed (main returning; the exit hooks flush the caches): the exit
//     wait ends within core::kExitWaitStep, what was not flushed is counted in the log, and the
//     process exits with 128 + the signal.
// A second signal of the same phase ends the process at once. The watcher thread and its pipe live
// as long as the process, so the handler always has a reader.
class InterruptWatcher {
 public:
  InterruptWatcher() {
    State& s = state();
    std::lock_guard lock(s.mu);
    if (s.started) return;
    if (::pipe(s.fds) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    for (int fd : s.fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    write_fd_ = s.fds[1];
    struct sigaction sa {};
    sa.sa_handler = &InterruptWatcher::on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    std::thread([] { watch(); }).detach();
    s.started = true;
  }
  // From now on a signal ends the exit wait instead of a request.
  ~InterruptWatcher() {
    State& s = state();
    std::lock_guard lock(s.mu);
    s.token.reset();
    s.exiting = true;
    exiting_ = 1;
  }
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

  // The request's token: cancelled at once when a signal came before it.
  void watch_token(std::shared_ptr<corvantis::CancellationToken> token) {
    State& s = state();
    std::lock_guard lock(s.mu);
    s.token = std::move(token);
    if (s.status != 0) s.token->cancel();
  }
  bool interrupted() const {
    State& s = state();
    std::lock_guard lock(s.mu);
    return s.status != 0;
  }
  // 130 after SIGINT, 143 after SIGTERM (the first signal), 130 when none came.
  int cancelled_status() const {
    State& s = state();
    std::lock_guard lock(s.mu);
    return s.status != 0 ? s.status : 130;
  }

 private:
  struct State {
    std::mutex mu;
    bool started = false;
    bool exiting = false;
    int status = 0;  // 128 + the first signal
    int fds[2] = {-1, -1};
    std::shared_ptr<corvantis::CancellationToken> token;
  };
  // Never destroyed: the detached watcher thread and the handler use it until the process ends.
  static State& state() {
    static State* s = new State();
    return *s;
  }

  static void on_signal(int sig) {
    // Async-signal-safe only: one write, and on a second signal of the same phase the default
    // action.
    static volatile sig_atomic_t seen[2] = {0, 0};
    const int phase = exiting_ ? 1 : 0;
    if (seen[phase]) {
      ::signal(sig, SIG_DFL);
      ::raise(sig);
      return;
    }
    seen[phase] = 1;
    const int saved = errno;
    char c = sig == SIGTERM ? 'T' : 'I';
    [[maybe_unused]] ssize_t n = ::write(write_fd_, &c, 1);
    errno = saved;
  }

  static void watch() {
    State& s = state();
    const int read_fd = s.fds[0];
    char c = 0;
    for (;;) {
      const ssize_t n = ::read(read_fd, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::lock_guard lock(s.mu);
      const int status = c == 'T' ? 128 + SIGTERM : 128 + SIGINT;
      if (s.status == 0) s.status = status;
      if (s.exiting) {
        core::interrupt_exit_wait(status);
      } else if (s.token) {
        s.token->cancel();
      }
    }
  }

  static inline int write_fd_ = -1;
  static inline volatile sig_atomic_t exiting_ = 0;
};

}  // namespace corvantis::examples
