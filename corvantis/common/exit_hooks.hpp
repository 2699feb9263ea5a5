#pragma once
// Process-exit hooks: run once at normal exit (std::exit or return from main), in reverse order
// of registration. A hook that throws is logged and the others still run.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "corvantis/common/export.hpp"

namespace corvantis::core {

using ExitHookId = std::uint64_t;

CORVANTIS_API ExitHookId register_exit_hook(std::string name, std::function<void()> hook);
// Removes a hook that has not run yet; returns false if it was unknown or already ran.
CORVANTIS_API bool unregister_exit_hook(ExitHookId id);
// The number of hooks registered that have neither run nor been removed.
CORVANTIS_API std::size_t pending_exit_hooks();
// Runs the pending hooks now (what the atexit handler does); used by tests. Each hook runs once.
CORVANTIS_API void run_exit_hooks();

// Ending the exit wait early. A program's signal handling calls interrupt_exit_wait when it is
// asked to stop while the hooks run (a Ctrl-C or SIGTERM during the final flushes): hooks that
// wait check exit_wait_interrupted at least every `kExitWaitStep` and give up, counting what they
// did not finish; once every hook has run, the process ends with `status` (130 for SIGINT, 143
// for SIGTERM) instead of the status it was exiting with. The first call's status stands.
CORVANTIS_API void interrupt_exit_wait(int status);
CORVANTIS_API bool exit_wait_interrupted();
inline constexpr std::chrono::milliseconds kExitWaitStep{100};
// Waits until `done()` is true (true), `deadline` has passed or the exit wait was interrupted
// (false); `wait_step(until)` waits for `done` at most until `until` and returns `done()`.
CORVANTIS_API bool wait_for_exit_work(std::chrono::steady_clock::time_point deadline,
                                      const std::function<bool(std::chrono::steady_clock::time_point)>& wait_step);

}  // namespace corvantis::core
