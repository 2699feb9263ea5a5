#pragma once
// JSON text nested far deeper than any reader may go, for tests of what reads outside JSON.
#include <cstddef>
#include <string>

namespace corvantis::testing {

// A million levels: far deeper than any recursion survives.
inline constexpr std::size_t kMillionLevels = 1000000;

// "[[[...]]]": `levels` arrays inside one another.
inline std::string nested_json_arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// {"a":{"a":...{}}}: `levels` objects inside one another ("0" for none).
inline std::string nested_json_objects(std::size_t levels) {
  if (levels == 0) return "0";
  std::string s;
  s.reserve(levels * 6);
  for (std::size_t i = 1; i < levels; ++i) s += "{\"a\":";
  s += "{}";
  s.append(levels - 1, '}');
  return s;
}

}  // namespace corvantis::testing
