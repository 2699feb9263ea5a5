#pragma once
// Internals of the parse steps (not installed for hosts): pyast.cpp runs a parse and chooses the
// error Python raises first; pyast_recovery.cpp keeps the grammar's error recovery, which costs
// hundreds of bytes and microseconds per byte of text it cannot parse, within bounds (nesting
// chains and operator runs shown shortened, long texts with errors judged by their prefixes).
//
// Threads: each parse uses its own thread's parser.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvantis/code_gen/pyast_internal.hpp"

namespace corvantis::code_gen::pyast::detail {

struct Options {
  bool check_whole_tree = false;  // the checking walk enters every expression
  bool shorten_chains = true;     // long chains and operator runs are shown shortened
  bool prefixes = true;           // a long text with errors is judged by its prefixes
  bool build = true;              // the statements are built (not for a prefix)
  // Set when the error thrown is only the start of a region the grammar could not parse.
  bool* region_error = nullptr;
};

// Parses a text (a whole text, or a prefix of one) as the options say; throws the error Python
// raises first.
Module parse_text(std::string_view source, const Options& opt);

// The grammar recovers from every error it meets, and on a text with an error on each of many
// lines (or many errors in one long line) that recovery costs hundreds of bytes and
// microseconds per byte, where Python stops at the first error. So a text longer than
// kWatchedFrom is first shown to the grammar whole with this thread's recovery flag as the
// parse's cancellation flag: a text without errors (every valid text) parses once, and a text
// with one stops within a few tokens of the grammar's first error. The first error of such a
// text is then looked for in prefixes of it, from the first one reaching kPrefixMargin cuts past
// that point, each next one twice as long, until one shows an error it settles; the work stays
// within a small multiple of one parse of the text up to its first error. A prefix ends at a
// cut (see prefix_cuts) and is closed there (see prefix_closers): it holds the same statements
// as the text up to the cut, each complete, so its first error, found before the cut, is the
// text's. The grammar's recovery can read a few statements past an error and place it
// differently, so a prefix settles only an error that comes before the cut kPrefixMargin cuts
// before its end. When none settles, the whole text is parsed as before.
constexpr size_t kWatchedFrom = size_t{2} << 10;
constexpr size_t kPrefixGrowth = 2;
constexpr size_t kPrefixMargin = 32;

// Throws the first error of a text whose grammar failed before source position `failed_by`, when
// a prefix settles it; returns when none does (the whole text must then be parsed). `unclosed`
// is the innermost bracket the text leaves open: Python reports it instead of a parser error on a
// later line.
void settle_in_prefixes(const std::string& src, const std::vector<Token>& ts, uint32_t failed_by,
                        const std::optional<ErrorInfo>& unclosed);

// Blanks out, in the shown text, the links of a nesting chain past the first few and the tokens
// of an operator run past its first few (see pyast_recovery.cpp). `shifts` maps source positions
// into the shown text; `stray` is where a character no token starts with stands, if anywhere.
void shorten_nesting_chains(const std::vector<Token>& ts, std::string_view src,
                            const std::vector<std::pair<uint32_t, uint32_t>>& shifts, std::string& shown,
                            std::optional<uint32_t> stray);

// Where Python's parser fails in the first run of three or more of one operator that valid
// Python never repeats (see pyast_recovery.cpp).
struct RunFailure {
  size_t at;         // the token Python's parser fails on
  size_t statement;  // the first token of the logical line holding it
  size_t end;        // the token after the run
};
std::optional<RunFailure> first_operator_run(const std::vector<Token>& ts, std::string_view src);

}  // namespace corvantis::code_gen::pyast::detail
