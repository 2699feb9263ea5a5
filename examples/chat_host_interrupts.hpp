#pragma once
// Ctrl-C for corvantis-chat-host (both modes): see InterruptWatcher.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "corvantis/cancellation.hpp"

namespace corvantis::examples {

// Ctrl-C, whichever thread the kernel hands it to (libraries start threads of their own, some
// before main, with SIGINT unblocked): a process-wide handler writes one byte to a pipe, and the
// watcher thread, reading the other end, cancels the running request. A request that has not
// begun yet is cancelled as soon as it registers. The host registers its token before start-up
// and carries it into every HTTP call through a CancellationScope, so a Ctrl-C also ends a model
// ping or warm-up in flight. A second Ctrl-C ends the process at once.
class InterruptWatcher {
 public:
  InterruptWatcher() {
    if (::pipe(fds_) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    for (int fd : fds_) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    write_fd_ = fds_[1];
    struct sigaction sa {};
    sa.sa_handler = &InterruptWatcher::on_sigint;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    thread_ = std::thread([this] { watch(); });
  }
  ~InterruptWatcher() {
    char quit = 'q';
    while (::write(fds_[1], &quit, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

  // The request's token: cancelled at once when Ctrl-C came before it.
  void watch_token(std::shared_ptr<corvantis::CancellationToken> token) {
    std::lock_guard lock(mu_);
    token_ = std::move(token);
    if (interrupted_) token_->cancel();
  }
  bool interrupted() const {
    std::lock_guard lock(mu_);
    return interrupted_;
  }

 private:
  static void on_sigint(int) {
    // Async-signal-safe only: one write, and on the second signal the default action.
    static volatile sig_atomic_t seen = 0;
    if (seen) {
      ::signal(SIGINT, SIG_DFL);
      ::raise(SIGINT);
      return;
    }
    seen = 1;
    const int saved = errno;
    char c = 'c';
    [[maybe_unused]] ssize_t n = ::write(write_fd_, &c, 1);
    errno = saved;
  }

  void watch() {
    char c = 0;
    for (;;) {
      ssize_t n = ::read(fds_[0], &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == 'q') return;
      std::lock_guard lock(mu_);
      interrupted_ = true;
      if (token_) token_->cancel();
    }
  }

  static inline int write_fd_ = -1;
  int fds_[2] = {-1, -1};
  mutable std::mutex mu_;
  bool interrupted_ = false;
  std::shared_ptr<corvantis::CancellationToken> token_;
  std::thread thread_;
};

}  // namespace corvantis::examples
