#pragma once
// Unicode character names for "\N{...}" escapes.
#include <optional>
#include <string_view>

namespace corvantis::code_gen::pyast::detail {

// The code point named `name` (case-insensitive), including CJK unified ideographs and Hangul
// syllables, whose names are computed; nullopt for an unknown name.
std::optional<char32_t> unicode_lookup(std::string_view name);

}  // namespace corvantis::code_gen::pyast::detail
