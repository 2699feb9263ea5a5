#pragma once
// Finding secrets in texts that come from outside (service answers, error texts, log lines).
//
// A service may echo a key in any spelling: escaped (JSON "\u20ac", HTML entities, percent
// escapes, one inside another up to four deep), in another case, trimmed, cut short, as its head
// and tail around a mask of any kind, read as Latin-1 by a server ("\u00e2\u0082\u00ac" for "€"),
// as the base64 or hex of its bytes (hex also with separators: "73:6b", "\x73\x6b"), or cut into
// consecutive strings ("sk-" "Zq8" "XWv", one per streamed event or array item, also one quoting
// level down: escaped strings inside a JSON text, the other quote kind inside a Python repr,
// "&quot;" and "%22"). Rather than listing spellings, both the text and the secret are brought
// into one comparable form: escapes read back (until none is left, four layers at most), every
// character case-folded (full Unicode folding: "ß" reads as "ss") and canonically decomposed with
// its marks in canonical order (so that NFC and NFD compare equal), then every character up to
// U+00FF as one byte and every other one as its UTF-8 bytes, "+" as a space.
//
// A text is changed only where it holds a secret. A secret of `kPiece` characters or more counts
// by its pieces; a shorter one (a password a person chose: "admin", "Summer2024") only whole, as
// a token: not inside a longer run of letters, digits and "_" ("admin" stays in "administrator",
// "admins" and "admin_user", "postgres" in "PostgreSQL"); a short common password therefore hides
// that word wherever it stands alone, since that is where a reader can take it for the password. A run of the text counts when it is
//  - for a secret of `kPiece` characters or more, a piece of `kPiece` units or more of a form of it
//    (its own, its Latin-1 reading); for its hex, `kHexPiece` digits (the text's hex digits read
//    with any separators left out); for its base64 at each of the three alignments, `kBase64Piece`
//    characters compared in their own case;
//  - for a shorter secret, its whole form (its own, its Latin-1 reading, its hex, its base64 in
//    either alphabet) as a token;
//  - the secret (not its hex or base64) read across the values of consecutive strings of one key
//    (their contents joined, the value edges counting as token edges), at every quoting level;
//  - the head or tail of a long random key directly beside a mask run ("sk-Ab3x****", "****wxyz",
//    "xai-…wxyz"; a run of "*", "•", "…", "·", "∗", "＊", of "#", three or more "." or "x", or
//    "[REDACTED]"), at least `kMaskPiece` units, of which the key's public prefix is never masked.
//    A key counts as random when, beyond its public prefix, it has `kPiece` characters or more and
//    changes between lower case, upper case, digits and other characters at least once every four
//    characters; a person's password ("Summer2024", "CorrectHorse2024!") does not, so that its
//    head and tail, ordinary words and numbers, stay beside markdown ("**Summer**") and ellipses.
// A key's public prefix ("sk-", "sk-proj-", "xai-", "AIza": its leading part up to its last "-"
// or "_" within the first 8 characters) is never a secret by itself. Shorter pieces are ordinary
// words by chance ("proj" of "sk-proj-..." in "project") and stay as written.
// Linear in the text: the pieces of all long secrets sit in one hash table per piece length, read
// with a rolling hash (every fourth piece is kept, three units shorter, so that a run of a piece's
// length holds one; every eighth of hex and base64); a piece found is followed along its secret
// both ways byte by byte. The short secrets
// sit in one table keyed by their first four units, looked up where a token starts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "corvantis/common/export.hpp"

namespace corvantis::core {

class CORVANTIS_API SecretMatcher {
 public:
  static constexpr std::size_t kPiece = 12;
  static constexpr std::size_t kHexPiece = 24;
  static constexpr std::size_t kBase64Piece = 16;
  static constexpr std::size_t kMaskPiece = 4;
  // Pieces of a form's own spelling are kept at every kStride-th place (and are kStride - 1 units
  // shorter), those of its hex and base64 at every 2 * kStride-th.
  static constexpr std::size_t kStride = 4;

  SecretMatcher() = default;
  SecretMatcher(const SecretMatcher&) = default;
  SecretMatcher& operator=(const SecretMatcher&) = default;
  explicit SecretMatcher(const std::vector<std::string>& secrets);

  // Adds a secret (an empty one is ignored).
  void add(std::string_view secret);
  bool empty() const noexcept { return tables_.empty() && shorts_.empty(); }

  // The text with every secret found (see above) replaced by "***"; a replaced run that
  // begins or ends inside a UTF-8 character takes the whole character. `check`, when given, is
  // called before each block of the text is read and may throw to stop (a cancelled request).
  std::string redact(std::string_view text, const std::function<void()>& check = {}) const;

  // The text in the comparable form described above (for tests and benchmarks).
  static std::string normalized(std::string_view text);

 private:
  enum class View : std::uint8_t { Folded, Exact, Hex };
  // Zeroed memory: small arrays from calloc, large ones mapped on their own in huge pages where the
  // system offers them (a table that grows touches every page of its new array at once while it
  // moves its entries over; taking those pages in one by one cost more than the moving itself).
  // Fresh pages are zero already: no pass writes zeros.
  static void* zeroed_alloc(std::size_t bytes);
  static void zeroed_free(void* p, std::size_t bytes) noexcept;
  // An array of zero bytes (see zeroed_alloc). Its elements are trivially copyable.
  template <class T>
  class Zeroed {
   public:
    Zeroed() = default;
    explicit Zeroed(std::size_t n) : p_(static_cast<T*>(zeroed_alloc(n * sizeof(T)))), n_(n) {}
    Zeroed(const Zeroed& o) : Zeroed(o.n_) {
      if (n_ != 0) std::memcpy(static_cast<void*>(p_), o.p_, n_ * sizeof(T));
    }
    Zeroed(Zeroed&& o) noexcept : p_(std::exchange(o.p_, nullptr)), n_(std::exchange(o.n_, 0)) {}
    Zeroed& operator=(Zeroed o) noexcept {
      std::swap(p_, o.p_);
      std::swap(n_, o.n_);
      return *this;
    }
    ~Zeroed() { zeroed_free(p_, n_ * sizeof(T)); }
    T& operator[](std::size_t i) { return p_[i]; }
    const T& operator[](std::size_t i) const { return p_[i]; }
    std::size_t size() const noexcept { return n_; }
    // A copy with room for `n` elements, the first `used` copied over.
    Zeroed grown(std::size_t n, std::size_t used) const {
      Zeroed next(n);
      if (used != 0) std::memcpy(static_cast<void*>(next.p_), p_, used * sizeof(T));
      return next;
    }

   private:
    T* p_ = nullptr;
    std::size_t n_ = 0;
  };
  struct Slot {
    std::uint32_t tag = 0;        // 32 bits of the piece's mixed hash
    std::uint32_t piece = kEmpty; // index into pieces_
  };
  struct Piece {
    std::uint32_t form = 0;       // index into forms_
    std::uint32_t offset = 0;     // where the piece starts in the form
  };
  // An empty slot is all zero bits (a new table is zeroed memory): index 0 of forms_ and pieces_ is
  // never used.
  static constexpr std::uint32_t kEmpty = 0;
  struct Table {
    std::size_t length = 0;          // units per piece
    View view = View::Folded;
    std::size_t need = 0;            // units of a run that counts (fewer when the whole form is shorter)
    std::uint64_t power = 1;         // the rolling hash's base to the power `length`
    Zeroed<Slot> slots;              // open addressing, a power of two, at most half full
    std::size_t used = 0;
    Zeroed<std::uint64_t> filter;    // a bit per hash bucket, for a quick "no"
  };
  struct Head {                      // where a 4-unit piece sits in a folded form, for heads and tails
    std::uint32_t piece = 0;         // its 4 units
    std::uint32_t form = kEmpty;
    std::uint32_t offset = 0;        // where the piece starts in the form
  };
  struct Short {                     // the whole comparable form of a short secret, matched as a token
    std::string form;
    bool hex = false;                // may follow "0x" or "\x"
    bool base64 = false;             // takes the "=" padding after it along
  };
  struct Buffers;
  using Hits = std::vector<std::pair<std::size_t, std::size_t>>;
  // A view of the comparable form: its bytes and the span of the original text each came from.
  struct Units {
    std::string_view bytes;
    const std::vector<std::uint32_t>& begin;
    const std::vector<std::uint32_t>& end;
  };

  void add_form(std::string form, View view, std::size_t piece, std::size_t prefix, bool random);
  void add_short(std::string form, bool hex, bool base64);
  void add_head(const Head& head);
  Table& table(std::size_t length, View view);
  // Grows the table (moving its entries over) and the pieces so that `more` pieces fit without
  // growing again.
  void reserve(Table& t, std::size_t more);
  // Adds a piece by its tag unless the table holds it already; the table has room (see reserve).
  void insert(Table& t, std::uint32_t tag, std::uint32_t form, std::uint32_t offset);
  void scan(const Table& t, std::string_view view, const std::vector<std::uint32_t>& begin,
            const std::vector<std::uint32_t>& end, bool per_unit, Hits& hits) const;
  // `open_start` / `open_end`: the view is cut out of a longer text there, so a token edge there is unknown.
  void scan_short(const Units& u, bool open_start, bool open_end, bool per_unit, Hits& hits) const;
  void beside_masks(std::string_view folded, const std::vector<std::uint32_t>& begin,
                    const std::vector<std::uint32_t>& end, Hits& hits) const;
  void find(std::string_view text, std::size_t offset, bool open_start, bool open_end, Buffers& buffers,
            Hits& hits) const;
  // Reads the strings of the text (or of a window of it) and scans the joined values of each key.
  void join_strings(std::string_view text, std::size_t offset, Buffers& buffers, Hits& hits,
                    const std::function<void()>& check) const;
  // The joined values (in the comparable form) against the long secrets' own forms and the short ones.
  void scan_joined(const Units& u, bool open_start, Hits& hits) const;

  std::vector<std::string> forms_ = std::vector<std::string>(1);
  Zeroed<Piece> pieces_;              // the pieces the tables' slots point to (room for more)
  std::size_t piece_count_ = 1;        // pieces_ in use, index 0 among them
  std::vector<std::uint32_t> prefix_ = std::vector<std::uint32_t>(1);  // per form: bytes of its public prefix
  std::vector<bool> random_ = std::vector<bool>(1);  // per form: of a random key (any head or tail beside a mask counts)
  std::unordered_set<std::string> form_set_;  // the short forms, to add each once
  std::vector<Table> tables_;
  Zeroed<Head> heads_;                 // open addressing by piece (several per piece), at most half full
  std::size_t head_count_ = 0;
  std::vector<std::uint64_t> head_filter_ = std::vector<std::uint64_t>(1024);  // a bit per piece hash
  std::vector<Short> shorts_;
  // Short forms by the length (1 to 4) and bytes of their first units.
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> short_index_;
  std::vector<std::uint64_t> short_filter_ = std::vector<std::uint64_t>(1024);
  unsigned short_lengths_ = 0;         // bit k: a short form keyed by k units
  bool short_open_start_ = false;      // a short form starts with a unit that is no letter or digit
  bool short_hex_ = false;             // a short form is a hex spelling
  std::unordered_set<std::string> seen_;  // secrets added, to add each once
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
