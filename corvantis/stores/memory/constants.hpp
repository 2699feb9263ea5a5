#pragma once
// Memory constants shared by the memory tiers and the caching layer.
#include <string_view>

namespace corvantis::agents::memory {

// User id stamped on organisation-wide items and facts, and asked for by the organisation tier's
// searches. A text that no real user id takes (real ids never carry the double underscores).
inline constexpr std::string_view SYSTEM_USER_ID = "__org_system__";

// The `scope` of global items.
inline constexpr std::string_view SCOPE_GLOBAL = "global";

}  // namespace corvantis::agents::memory
