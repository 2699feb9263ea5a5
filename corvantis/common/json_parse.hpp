#pragma once
// Reading JSON that comes from outside the process: model answers, tool-call arguments, plans,
// service answers, requests to the test servers, stored metadata.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "corvantis/common/export.hpp"
#include "corvantis/common/json.hpp"

namespace corvantis::core {

// Deepest nesting of arrays and objects accepted in JSON text from outside (a scalar is depth 0,
// [] or {} depth 1). A value's copy, comparison, destruction and writers recurse once per level,
// so nothing deeper is ever built.
inline constexpr std::size_t kMaxJsonDepth = 512;

// Whether `text` opens more than `limit` arrays or objects inside one another, strings and their
// escapes respected. A scan without recursion that builds nothing; text that is not JSON gets an
// answer too (the parser refuses it later), never below the depth the parser would reach.
CORVANTIS_API bool json_text_deeper_than(std::string_view text, std::size_t limit);

// The one way JSON text from outside is read: the value of `text`, checked not to nest deeper
// than `max_depth` before it is parsed. Throws utils::ValueError naming the limit when it is
// deeper, Json::parse_error when it is not JSON.
CORVANTIS_API Json parse_json_bounded(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// The same for paths that treat such text as "not JSON": nullopt when `text` is not JSON or
// nests deeper than `max_depth`.
CORVANTIS_API std::optional<Json> try_parse_json(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// JSON text as Python's json module reads it, for model answers that Python-written peers accept:
// besides standard JSON, the tokens NaN, Infinity and -Infinity, and reals beyond the range of a
// double (1e400 is an infinity). A \u escape of a lone surrogate, which Python keeps but UTF-8
// cannot hold, becomes U+FFFD. nullopt when the text is not JSON even so, or nests deeper than
// `max_depth`. Integers beyond the range of a double stay refused.
CORVANTIS_API std::optional<Json> try_parse_json_as_python(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// How deeply `value` nests arrays and objects (a scalar is 0, [] or {} 1), found without
// recursion, so it is safe on any value whatever built it.
CORVANTIS_API std::size_t json_depth(const Json& value);

// The deepest nesting a value may have when it is written into a stored record (metadata, a
// fact's fields, a profile field). Records wrap such values in a few levels of their own, so
// whatever the library writes stays well inside what `parse_json_bounded` reads back.
inline constexpr std::size_t kMaxStoredValueDepth = 256;

// Refuses, before anything is written, a value nesting deeper than kMaxStoredValueDepth: throws
// utils::ValueError "<what> nests deeper than 256 levels".
CORVANTIS_API void check_storable_depth(const Json& value, std::string_view what);

// A JSON number from outside as a 64-bit integer: an integer within the range, or a finite real
// within it with its fraction dropped; nullopt for anything else (a conversion out of range
// would be undefined).
CORVANTIS_API std::optional<std::int64_t> json_int64(const Json& value);

}  // namespace corvantis::core
