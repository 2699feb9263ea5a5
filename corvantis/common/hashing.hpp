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
}  // namespace corvantis::core
