#pragma once
// Inside the redaction unit, whose one public entry point is corvantis/common/redaction.hpp: the
// matcher that finds secrets in texts, and what the unit's sources share. Not installed; the
// unit's sources, its tests and its benchmark include it, every other file redaction.hpp.
//
// The sources, by seam: redaction_normalize.cpp (the comparable form), redaction_matcher.cpp
// (building the matcher: its tables, heads and tails, short secrets), redaction_scan.cpp (finding
// secrets in a text: pieces, short secrets as tokens, heads and tails beside masks, joined strings).
//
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

// What the unit's sources share: the text being read back with the spans it came from, the
// comparable form's steps, the hashes of pieces and the shape of a token.
namespace redaction_detail {

inline constexpr std::string_view kMask = "***";
// The text is read in blocks (bounded memory, a cancellation check between them); each block is
// read with this margin on both sides, more than the longest spelling of a piece (a character
// escaped twice takes at most a few dozen bytes).
inline constexpr std::size_t kBlock = std::size_t{64} << 10;
inline constexpr std::size_t kMargin = 4096;

// The first position at or after `from` whose byte is one of `set` (a few bytes), or npos. A table
// lookup per byte: std::string_view::find_first_of calls memchr on the set for every byte.
class ByteSet {
 public:
  constexpr explicit ByteSet(std::string_view set) {
    for (char c : set) has_[static_cast<unsigned char>(c)] = true;
  }
  std::size_t find(std::string_view t, std::size_t from = 0) const {
    for (std::size_t i = from; i < t.size(); ++i) {
      if (has_[static_cast<unsigned char>(t[i])]) return i;
    }
    return std::string_view::npos;
  }

 private:
  bool has_[256] = {};
};
inline constexpr ByteSet kEscapeStarts("\\%&");
inline constexpr ByteSet kQuotes("\"'");

// A text being read back, each byte with the span of the original text it was spelled in.
struct Stream {
  std::string bytes;
  std::string exact;  // after `fold`: the bytes before case and "+" were folded (URL-safe base64 read as standard)
  std::vector<std::uint32_t> begin, end;
  // Emptied, with room for `n` bytes (no reading makes a text longer).
  void clear(std::size_t n = 0) {
    bytes.clear();
    exact.clear();
    begin.clear();
    end.clear();
    bytes.reserve(n);
    begin.reserve(n);
    end.reserve(n);
  }
  void push(char b, std::uint32_t s, std::uint32_t e) {
    bytes.push_back(b);
    begin.push_back(s);
    end.push_back(e);
  }
  // Bytes [from, to) of `in` as they are, with their spans.
  void copy(const Stream& in, std::size_t from, std::size_t to) {
    bytes.append(in.bytes, from, to - from);
    begin.insert(begin.end(), in.begin.begin() + static_cast<std::ptrdiff_t>(from),
                 in.begin.begin() + static_cast<std::ptrdiff_t>(to));
    end.insert(end.end(), in.end.begin() + static_cast<std::ptrdiff_t>(from), in.end.begin() + static_cast<std::ptrdiff_t>(to));
  }
};

inline int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The character an HTML entity at t[p] stands for and the entity's length; 0 when none starts there.
std::size_t html_entity(std::string_view t, std::size_t p, char32_t& cp);

// One layer of escapes read back: JSON ("\uXXXX" with surrogate pairs, "\n", "\""...), percent
// escapes and HTML entities. Returns how many were read.
std::size_t read_escapes(const Stream& in, Stream& out);

// `text` as a stream, each byte spelled by itself.
void identity(std::string_view text, Stream& out);

// `s` brought into the comparable form in place (`scratch` reused between calls): escapes read
// back until none is left (four layers at most: a key escaped for JSON inside a JSON text inside
// an HTML page), then folded.
void normalize(Stream& s, Stream& scratch);

// The rolling hash of a piece: sum of its bytes times powers of an odd base, modulo 2^64; mixed
// before it picks a bucket.
inline constexpr std::uint64_t kBase = 0x100000001B3ull;
inline std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 29);
}
inline std::uint64_t unit(char c) { return static_cast<unsigned char>(c) + 1; }

// A piece's place in a table: 32 bits of its mixed hash (the low ones pick its bucket), and its
// bit in the table's filter of 8 bits per slot (`slots` a power of two): one of the 8 bits of its
// bucket, picked by the tag's top bits. The filter is laid out as the slots are, so a table that
// grows writes both in order.
inline std::uint32_t tag_of(std::uint64_t mixed) { return static_cast<std::uint32_t>(mixed >> 24); }
inline std::size_t filter_bit(std::uint32_t tag, std::size_t slots) {
  return (static_cast<std::size_t>(tag & (slots - 1)) << 3) | (tag >> 29);
}

// The bucket of a 4-unit piece among the heads and tails (the low bits).
inline std::size_t head_slot(std::uint32_t piece) { return static_cast<std::size_t>((piece * 0x9E3779B97F4A7C15ull) >> 32); }

// The bit of a 4-unit piece in the filter of heads and tails (65536 bits).
inline std::size_t head_bit(std::uint32_t piece) { return (piece * 0x9E3779B1u) >> 16; }

inline std::uint32_t packed4(std::string_view t, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < 4; ++k) v = (v << 8) | static_cast<unsigned char>(t[at + k]);
  return v;
}

// A unit of a token: a letter, a digit or "_" ("admin" stays in "admin_user" and "MILVUS_URI").
inline bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The key of a short form's first `n` units (1 to 4) and its bit in the filter (65536 bits).
inline std::uint64_t short_key(std::string_view t, std::size_t at, std::size_t n) {
  std::uint64_t v = n;
  for (std::size_t k = 0; k < n; ++k) v = (v << 8) | static_cast<unsigned char>(t[at + k]);
  return v;
}
inline std::size_t short_bit(std::uint64_t key) { return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 48); }

// Start of the authority ("//" after the scheme), or npos when the text does not begin with
// "scheme://" (a letter, then letters, digits, "+", "-", "."). A "://" after anything else (a
// password holding it: "root:pa://ss@host") starts no authority.
std::size_t authority_begin(std::string_view url);

}  // namespace redaction_detail
}  // namespace corvantis::core
