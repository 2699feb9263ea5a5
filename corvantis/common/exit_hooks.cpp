#include "corvantis/common/exit_hooks.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <mutex>
#include <vector>

#include "corvantis/common/logging.hpp"

namespace corvantis::core {
namespace {

struct Hook {
  ExitHookId id;
  std::string name;
  std::function<void()> fn;
};

struct Hooks {
  std::mutex mu;
  std::vector<Hook> hooks;
  ExitHookId next = 1;
  bool installed = false;
};

// Never destroyed, so the atexit handler always finds it alive.
Hooks& hooks() {
  static Hooks* h = new Hooks();
  return *h;
}

std::atomic<int> g_interrupt_status{0};

void at_exit_handler() {
  run_exit_hooks();
  if (const int status = g_interrupt_status.load(); status != 0) {
    // Asked to stop during the final flushes: the status says so. What the hooks did not finish
    // has been counted in their log lines.
    std::fflush(nullptr);
    std::_Exit(status);
  }
}

}  // namespace

ExitHookId register_exit_hook(std::string name, std::function<void()> hook) {
  auto& h = hooks();
  std::lock_guard lock(h.mu);
  if (!h.installed) {
    h.installed = true;
    std::atexit(&at_exit_handler);
  }
  ExitHookId id = h.next++;
  h.hooks.push_back(Hook{id, std::move(name), std::move(hook)});
  return id;
}

bool unregister_exit_hook(ExitHookId id) {
  auto& h = hooks();
  std::lock_guard lock(h.mu);
  for (auto it = h.hooks.begin(); it != h.hooks.end(); ++it) {
    if (it->id == id) {
      h.hooks.erase(it);
      return true;
    }
  }
  return false;
}

std::size_t pending_exit_hooks() {
  auto& h = hooks();
  std::lock_guard lock(h.mu);
  return h.hooks.size();
}

void run_exit_hooks() {
  auto& h = hooks();
  for (;;) {
    Hook hook;
    {
      // Take one hook at a time without holding the lock while it runs: a hook may register or
      // unregister others without deadlocking.
      std::lock_guard lock(h.mu);
      if (h.hooks.empty()) return;
      hook = std::move(h.hooks.back());
      h.hooks.pop_back();
    }
    try {
      hook.fn();
    } catch (const std::exception& e) {
      log_exception(get_logger("corvantis.exit"), spdlog::level::err, "Exit hook failed: " + hook.name, e);
    }
  }
}

void interrupt_exit_wait(int status) {
  int expected = 0;
  g_interrupt_status.compare_exchange_strong(expected, status == 0 ? 1 : status);
}

bool exit_wait_interrupted() { return g_interrupt_status.load() != 0; }

bool wait_for_exit_work(std::chrono::steady_clock::time_point deadline,
                        const std::function<bool(std::chrono::steady_clock::time_point)>& wait_step) {
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (wait_step(std::min(deadline, now + kExitWaitStep))) return true;
    if (exit_wait_interrupted() || std::chrono::steady_clock::now() >= deadline) return false;
  }
}

}  // namespace corvantis::core
