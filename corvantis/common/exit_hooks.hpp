#pragma once
// Process-exit hooks: run once at normal exit (std::exit or return from main), in reverse order
// of registration. A hook that throws is logged and the others still run.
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

}  // namespace corvantis::core
