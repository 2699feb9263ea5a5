#pragma once
// The text forms of values that log lines, ids and cache keys are built from. Never hand-roll
// these elsewhere: ids hashed from them must match byte for byte.
//
//   display forms  py_repr(Json("u1")) == "'u1'", py_repr(nullptr) == "None",
//                  repr_float(1e-05) == "1e-05", repr_tuple({"u1","t1"}) == "('u1', 't1')"
//   JSON writer    json_dumps(v, {.sort_keys = true, .compact = true})
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvantis/common/export.hpp"
#include "corvantis/common/json.hpp"

namespace corvantis::core {

// Display form of a text: quoted with single quotes (double quotes when the text holds a single
// quote and no double quote), backslash escapes for \\, \n, \r, \t and control characters.
CORVANTIS_API std::string repr_string(std::string_view s);
// Shortest round-trip form that keeps ".0": 1.0, 0.1, 1e-05, 1e+16, inf, -inf, nan.
CORVANTIS_API std::string repr_float(double d);
// Display form of any plain value: None, True, False, ints, floats, 'texts', [lists], {'k': v}.
CORVANTIS_API std::string py_repr(const Json& v);
// str() of a plain value: texts bare, everything else as py_repr.
CORVANTIS_API std::string py_str(const Json& v);
// Tuple form: ('a', 'b'), ('a',), ().
CORVANTIS_API std::string repr_tuple(const std::vector<Json>& items);
// List of texts: ['a', 'b'].
CORVANTIS_API std::string repr_list(const std::vector<std::string>& items);

struct DumpOptions {
  bool sort_keys = false;     // keys of every mapping in code-point order
  bool compact = false;       // "," and ":" instead of ", " and ": "
  bool ensure_ascii = true;   // non-ASCII as \uXXXX (surrogate pairs above U+FFFF)
  int indent = -1;            // >= 0: pretty-print with that many spaces (item separator ",")
  bool allow_nan = true;      // NaN, Infinity, -Infinity tokens; false: ValueError
};

// JSON text as the system writes it (floats in repr form, ASCII escaping, both separator styles).
CORVANTIS_API std::string json_dumps(const Json& v, const DumpOptions& opts = {});

// Truthiness of a plain value: null, false, 0, 0.0, "", [] and {} are false.
CORVANTIS_API bool truthy(const Json& v);

// Integer parsing of settings text: surrounding whitespace, a sign, digits with single
// underscores between them. nullopt when the text is not an integer.
CORVANTIS_API std::optional<long long> parse_int(std::string_view text);
// Float parsing of settings text: decimals, exponents, "inf"/"infinity"/"nan" in any case,
// with a sign and surrounding whitespace. nullopt when the text is not a number.
CORVANTIS_API std::optional<double> parse_float(std::string_view text);

// UTF-8 helpers: code points of a text (invalid bytes decode as U+FFFD), the number of code
// points, a cut to at most n code points, and a check for valid UTF-8.
CORVANTIS_API std::u32string utf8_decode(std::string_view s);
CORVANTIS_API std::string utf8_encode(std::u32string_view s);
CORVANTIS_API void utf8_append(std::string& out, char32_t cp);
CORVANTIS_API size_t utf8_length(std::string_view s);
CORVANTIS_API std::string utf8_prefix(std::string_view s, size_t n);
CORVANTIS_API bool utf8_valid(std::string_view s);

// White space and upper case by the Unicode rules of the language's text type: is_space is
// str.isspace for one character (U+0085, U+00A0, U+2000..U+200A, U+3000 and the rest count);
// is_blank is true for the empty text and for white space only; to_upper is str.upper, with the
// full mappings ("stra\u00dfe" gives "STRASSE").
CORVANTIS_API bool is_space(char32_t c);
CORVANTIS_API bool is_blank(std::string_view s);
// str.strip() without arguments: the text without the white space (is_space) at either end, as a
// view into `s`. Bytes that are not UTF-8 are no white space and stay.
CORVANTIS_API std::string_view strip_space(std::string_view s);
CORVANTIS_API std::string to_upper(std::string_view s);

}  // namespace corvantis::core
