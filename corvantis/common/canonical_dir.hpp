#pragma once
// The canonical path of a directory the memory tiers open again and again (each tier object is
// built per request or per tool call, and keys its shared state by that path).
#include <optional>
#include <string>

#include "corvantis/common/export.hpp"

namespace corvantis::core {

// std::filesystem::canonical(dir) of an existing directory, or nullopt when `dir` is not one.
// Resolving a path costs a system call per component; the answer is remembered per path text and
// given again while both `dir` and the remembered answer still name that same directory (device
// and inode, one stat each). A path whose directory was replaced, moved or reached through a
// changed link is resolved again.
CORVANTIS_API std::optional<std::string> canonical_directory(const std::string& dir);

}  // namespace corvantis::core
