#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "corvantis/common/export.hpp"

namespace corvantis::core {
// SHA-256 of the bytes of `data`.
CORVANTIS_API std::array<std::uint8_t, 32> sha256(std::string_view data);
// Lower-case hexadecimal SHA-256 digest (64 characters).
CORVANTIS_API std::string sha256_hex(std::string_view data);
// Appends `field` as its length in bytes (decimal), ":" and its bytes: fields written one after
// another this way read back unambiguously, whatever bytes they hold (for ids hashed from several
// texts).
CORVANTIS_API void append_length_prefixed(std::string& out, std::string_view field);
}  // namespace corvantis::core
