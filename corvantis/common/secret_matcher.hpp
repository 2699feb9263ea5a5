#pragma once
// Finding secrets in texts that come from outside (service answers, error texts, log lines).
//
// A service may echo a key in any spelling: escaped (JSON "\u20ac", HTML entities, percent
// escapes, also one inside another), in another case, trimmed, cut short, as its head and tail
// around a mask of any kind, read as Latin-1 by a server ("\u00e2\u0082\u00ac" for "€"), or as the
// base64 or hex of its bytes. Rather than listing spellings, both the text and the secret are
// brought into one comparable form: escapes read back (two layers), every character up to U+00FF
// as one byte and every other one as its UTF-8 bytes (so that a Latin-1 reading of UTF-8 compares
// equal to it), ASCII letters in lower case, "+" as a space. Then every run of the text that shares
// a piece of `kPiece` units with a form of a secret (its own, its Latin-1 reading; for its hex,
// `kHexPiece` digits, the same 4 bytes; for its base64 at each of the three alignments,
// `kBase64Piece` characters compared in their own case) is replaced by "***" together with the
// text it was spelled in. A secret shorter than a piece is matched whole.
// Linear in the text: the pieces of all secrets sit in one table per piece length.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "corvantis/common/export.hpp"

namespace corvantis::core {

class CORVANTIS_API SecretMatcher {
 public:
  static constexpr std::size_t kPiece = 4;
  static constexpr std::size_t kHexPiece = 8;
  static constexpr std::size_t kBase64Piece = 6;

  SecretMatcher() = default;
  explicit SecretMatcher(const std::vector<std::string>& secrets);

  // Adds a secret (an empty one is ignored).
  void add(std::string_view secret);
  bool empty() const noexcept { return tables_.empty(); }

  // The text with every piece of every secret (see above) replaced by "***"; a replaced run that
  // begins or ends inside a UTF-8 character takes the whole character. `check`, when given, is
  // called before each block of the text is read and may throw to stop (a cancelled request).
  std::string redact(std::string_view text, const std::function<void()>& check = {}) const;

  // The text in the comparable form described above (for tests and benchmarks).
  static std::string normalized(std::string_view text);

 private:
  struct Table {
    std::size_t length = 0;            // units per piece, 1..8
    bool exact = false;                 // compared before case and "+" are folded (base64)
    std::vector<std::uint64_t> pieces;  // sorted, each piece packed big-endian into the low bytes
    std::vector<std::uint64_t> filter;  // a bit per hash slot, for a quick "no"
  };
  void add_form(std::string_view normalized_form, std::size_t piece, bool exact);
  Table& table(std::size_t length, bool exact);
  struct Buffers;
  void find(std::string_view text, std::size_t offset, Buffers& buffers,
            std::vector<std::pair<std::size_t, std::size_t>>& hits) const;

  std::vector<Table> tables_;
};

// The process-wide set of known secrets: every key, password and credential the process sends
// (the HTTP client registers what it sends, the Basic authorisation value built from a URL's
// user information among them). The log sinks and the programs' error printing consult it, so that
// a text no client redacted still loses them. Secrets shorter than a piece (4 bytes) are not kept
// here (they would take a common word out of every line); their clients remove them exactly.
CORVANTIS_API void register_secret(std::string_view secret);
// For tests that run several cases in one process: forgets every known secret.
CORVANTIS_API void _forget_known_secrets();
// The text with every known secret replaced by "***" (see SecretMatcher).
CORVANTIS_API std::string redact_known_secrets(std::string_view text);
// A text for a program's final error line or another print to a terminal: URL passwords masked,
// known secrets replaced, control characters escaped (one line, no terminal escapes).
CORVANTIS_API std::string printable_error(std::string_view text);

// The base64 of the bytes (standard alphabet, padded).
CORVANTIS_API std::string base64_encode(std::string_view bytes);

}  // namespace corvantis::core
