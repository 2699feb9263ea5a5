#include "corvantis/common/exit_hooks.hpp"

#include <cstdlib>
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

void at_exit_handler() { run_exit_hooks(); }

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

}  // namespace corvantis::core
