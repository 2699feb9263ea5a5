#pragma once
// Finding secrets in texts that come from outside (service answers, error texts, log lines).
//
// A service may echo a key in any spelling: escaped (JSON "\u20ac", HTML entities, percent
// escapes, one inside another up to four deep), in another case, trimmed, cut short, as its head
// and tail around a mask of any kind, read as Latin-1 by a server ("\u00e2\u0082\u00ac" for "€"),
// as the base64 or hex of its bytes (hex also with separators: "73:6b", "\x73\x6b"), or cut into
// consecutive JSON strings ("sk-" "Zq8" "XWv", one per streamed event or array item). Rather than
// listing spellings, both the text and the secret are brought into one comparable form: escapes
// read back (until none is left, four layers at most), every character up to U+00FF as one byte
// and every other one as its UTF-8 bytes (so that a Latin-1 reading of UTF-8 compares equal to
// it), ASCII letters in lower case, "+" as a space.
//
// A text is changed only where it holds a secret. A run of the text counts when it is
//  - a piece of `kPiece` units or more of a form of a secret (its own, its Latin-1 reading), or the
//    whole form when it is shorter; for the secret's hex, `kHexPiece` digits (the text's hex digits
//    read with any separators left out); for its base64 at each of the three alignments,
//    `kBase64Piece` characters compared in their own case; the key itself (not its hex or base64)
//    also read across the values of consecutive JSON strings of one key (their contents joined);
//  - the secret's head or tail directly beside a mask run ("sk-Ab3x****", "****wxyz", "xai-…wxyz";
//    a run of "*", "•", "…", "·", "∗", "＊", of "#", three or more "." or "x", or "[REDACTED]"),
//    at least `kMaskPiece` units, of which the key's public prefix is never masked.
// A key's public prefix ("sk-", "sk-proj-", "xai-", "AIza": its leading part up to its last "-"
// or "_" within the first 8 characters) is never a secret by itself. Shorter pieces are ordinary
// words by chance ("proj" of "sk-proj-..." in "project") and stay as written.
// Linear in the text: the pieces of all secrets sit in one hash table per piece length, read with
// a rolling hash; a piece found is followed along its secret byte by byte.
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
  static constexpr std::size_t kPiece = 12;
  static constexpr std::size_t kHexPiece = 24;
  static constexpr std::size_t kBase64Piece = 16;
  static constexpr std::size_t kMaskPiece = 4;

  SecretMatcher() = default;
  explicit SecretMatcher(const std::vector<std::string>& secrets);

  // Adds a secret (an empty one is ignored).
  void add(std::string_view secret);
  bool empty() const noexcept { return tables_.empty(); }

  // The text with every secret found (see above) replaced by "***"; a replaced run that
  // begins or ends inside a UTF-8 character takes the whole character. `check`, when given, is
  // called before each block of the text is read and may throw to stop (a cancelled request).
  std::string redact(std::string_view text, const std::function<void()>& check = {}) const;

  // The text in the comparable form described above (for tests and benchmarks).
  static std::string normalized(std::string_view text);

 private:
  enum class View : std::uint8_t { Folded, Exact, Hex };
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t form = kEmpty;  // index into forms_
    std::uint32_t offset = 0;     // where the piece starts in the form
  };
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
  struct Table {
    std::size_t length = 0;          // units per piece
    View view = View::Folded;
    std::uint64_t power = 1;         // the rolling hash's base to the power `length`
    std::vector<Slot> slots;         // open addressing, a power of two, at most half full
    std::size_t used = 0;
    std::vector<std::uint64_t> filter;  // a bit per hash bucket, for a quick "no"
  };
  struct Head {                      // a 4-unit piece of a folded form, for heads and tails
    std::uint32_t piece = 0;
    std::uint32_t form = 0;
    std::uint32_t offset = 0;        // where the piece starts in the form
    bool operator<(const Head& o) const { return piece < o.piece; }
  };
  struct Buffers;
  using Hits = std::vector<std::pair<std::size_t, std::size_t>>;

  void add_form(std::string form, View view, std::size_t piece, std::size_t prefix = 0);
  Table& table(std::size_t length, View view);
  static void insert(Table& t, const Slot& slot, const std::vector<std::string>& forms);
  void scan(const Table& t, std::string_view view, const std::vector<std::uint32_t>& begin,
            const std::vector<std::uint32_t>& end, bool per_unit, Hits& hits) const;
  void beside_masks(std::string_view folded, const std::vector<std::uint32_t>& begin,
                    const std::vector<std::uint32_t>& end, Hits& hits) const;
  void find(std::string_view text, std::size_t offset, Buffers& buffers, Hits& hits) const;

  std::vector<std::string> forms_;
  std::vector<std::uint32_t> prefix_;  // per form: bytes of its public prefix (folded forms)
  std::vector<Table> tables_;
  std::vector<Head> heads_;            // sorted by piece
  std::vector<std::uint64_t> head_filter_ = std::vector<std::uint64_t>(1024);  // a bit per piece hash
  std::vector<std::string> seen_;      // secrets added, to add each once
};

// The process-wide set of known secrets: every key, password and credential the process sends
// (the HTTP client registers what it sends, the Basic authorisation value built from a URL's
// user information among them). The log sinks and the programs' error printing consult it, so that
// a text no client redacted still loses them. Secrets shorter than 4 bytes are not kept here (they
// would take a common word out of every line); their clients remove them exactly.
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
