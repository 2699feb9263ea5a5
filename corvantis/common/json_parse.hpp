#pragma once
// Reading JSON that comes from outside the process: model answers, tool-call arguments, plans,
// service answers, requests to the test servers, stored metadata.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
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

// About how many bytes of memory the value of `text` takes once built, found by a scan that
// builds nothing: each array or object counts 64 bytes, each further element or member 24, each
// string 48, on top of the text's own length. Text full of tiny values ("[],[],..." or
// "1,1,...") costs many times its size; an answer is refused on this before it is parsed.
CORVANTIS_API std::size_t json_text_cost(std::string_view text);

// Whether text read as JSON inside an answer (tool-call arguments given as text) would take more
// memory than its share (json_text_cost beyond 8 times the text's length plus 1 MiB) or hold an
// object of more than kMaxJsonObjectMembers members. The answer around it was bounded as text,
// not for what this text builds once parsed.
CORVANTIS_API bool json_text_too_costly(std::string_view text);

// The most members any one object of `text` holds, found by the same kind of scan. Each member
// an object receives looks its key up among those before it, so an object of a million members
// costs a million times a million steps to build; answers are refused on this before parsing.
CORVANTIS_API std::size_t json_text_widest_object(std::string_view text);

// The most members one object of an answer may hold.
inline constexpr std::size_t kMaxJsonObjectMembers = 10'000;

// json_text_cost, json_text_widest_object and the deepest nesting of `text` (what
// json_text_deeper_than compares with its limit), read in one scan: what an answer is checked on
// before it is parsed.
struct JsonTextShape {
  std::size_t cost = 0;
  std::size_t widest_object = 0;
  std::size_t depth = 0;
};
CORVANTIS_API JsonTextShape json_text_shape(std::string_view text);

// Json::parse, in time linear in the text: each object member is appended as it comes, where the
// object's own insertion looks its key up among the members before it (a cost quadratic in the
// members of one object). A key given twice keeps its first place and takes its last value, as
// with Json::parse. Unlike Json::parse, and as Python's json.loads of a text, only white space
// may follow the value (the library's parser takes a NUL byte for the end of the text) and a
// leading UTF-8 byte-order mark is refused: a parse_error whose message ends with Python's
// ("Extra data: line 1 column 8 (char 7)", "Unexpected UTF-8 BOM (decode using utf-8-sig): ...")
// and whose byte is the offending byte's position plus one. Throws Json::parse_error when `text` is not JSON, or answers a discarded
// value when `allow_exceptions` is false. Builds as deep as the text nests: text from outside
// goes through parse_json_bounded or try_parse_json, which check that first.
CORVANTIS_API Json parse_json(std::string_view text, bool allow_exceptions = true);

// The JSON text of a document received as bytes (an HTTP answer): the bytes without a leading
// UTF-8 byte-order mark, which there names the encoding (Python's json.loads of bytes, and the
// HTTP clients of Python's peers, read it so). Text received as text keeps it, and the readers
// below refuse it there, as Python's json.loads of a text does.
CORVANTIS_API std::string_view json_text_of_bytes(std::string_view bytes);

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

// Reading an answer of a service (a model, an embeddings or vector service) whose shape is not
// trusted: a member of the wrong type is the project's own error naming it, never a type error
// of the JSON library.
enum class JsonKind { object, array, string, number, boolean };

// Throws utils::Error "<service> answer is malformed: <field> is <a number>, expected <an object>".
[[noreturn]] CORVANTIS_API void throw_malformed_answer(std::string_view service, std::string_view field,
                                                       const Json& got, JsonKind expected);

// `parent[key]` when `parent` is an object holding `key` with a value other than null; nullptr
// when it holds none (or `parent` is no object). A value of another kind than `expected` throws
// throw_malformed_answer naming `field` (its path in the answer, "candidates[0].content").
CORVANTIS_API const Json* answer_member(const Json& parent, std::string_view key, JsonKind expected,
                                        std::string_view service, std::string_view field);

// The text at `parent[key]`, `fallback` when absent or null; another kind throws as above.
CORVANTIS_API std::string answer_text(const Json& parent, std::string_view key, std::string_view service,
                                      std::string_view field, std::string_view fallback = "");

}  // namespace corvantis::core
