#include "corvantis/common/secret_matcher.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "corvantis/common/redaction.hpp"

namespace corvantis::core {
namespace {

constexpr std::string_view kMask = "***";
// The text is read in blocks (bounded memory, a cancellation check between them); each block is
// read with this margin on both sides, more than the longest spelling of a piece (a character
// escaped twice takes at most a few dozen bytes).
constexpr std::size_t kBlock = std::size_t{64} << 10;
constexpr std::size_t kMargin = 4096;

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
constexpr ByteSet kEscapeStarts("\\%&");
constexpr ByteSet kQuotes("\"'");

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

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of "\uXXXX" at t[p], or -1.
long json_u(std::string_view t, std::size_t p) {
  if (p + 6 > t.size() || t[p] != '\\' || (t[p + 1] != 'u' && t[p + 1] != 'U')) return -1;
  long v = 0;
  for (std::size_t k = 2; k < 6; ++k) {
    const int h = hex_digit(t[p + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

bool starts_nocase(std::string_view t, std::size_t p, std::string_view word) {
  if (p + word.size() > t.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    char c = t[p + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[k]) return false;
  }
  return true;
}

// The character an HTML entity at t[p] stands for and the entity's length; 0 when none starts there.
std::size_t html_entity(std::string_view t, std::size_t p, char32_t& cp) {
  static constexpr std::pair<std::string_view, char32_t> kNamed[] = {
      {"&quot;", U'"'}, {"&amp;", U'&'}, {"&lt;", U'<'}, {"&gt;", U'>'}, {"&apos;", U'\''}, {"&nbsp;", 0xA0},
      {"&hellip;", 0x2026}, {"&bull;", 0x2022}, {"&middot;", 0xB7}};
  for (const auto& [name, c] : kNamed) {
    if (starts_nocase(t, p, name)) {
      cp = c;
      return name.size();
    }
  }
  if (p + 1 >= t.size() || t[p + 1] != '#') return 0;
  std::size_t q = p + 2;
  const bool hexadecimal = q < t.size() && (t[q] == 'x' || t[q] == 'X');
  if (hexadecimal) ++q;
  const std::size_t digits = q;
  unsigned long v = 0;
  while (q < t.size() && q - digits < 8) {
    const int d = hexadecimal ? hex_digit(t[q]) : (t[q] >= '0' && t[q] <= '9' ? t[q] - '0' : -1);
    if (d < 0) break;
    v = v * (hexadecimal ? 16 : 10) + static_cast<unsigned long>(d);
    ++q;
  }
  if (q == digits || q >= t.size() || t[q] != ';' || v > 0x10FFFF) return 0;
  cp = static_cast<char32_t>(v);
  return q + 1 - p;
}

void push_code_point(Stream& out, char32_t cp, std::uint32_t s, std::uint32_t e) {
  auto b = [&](unsigned v) { out.push(static_cast<char>(v), s, e); };
  if (cp < 0x80) {
    b(cp);
  } else if (cp < 0x800) {
    b(0xC0 | (cp >> 6)), b(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    b(0xE0 | (cp >> 12)), b(0x80 | ((cp >> 6) & 0x3F)), b(0x80 | (cp & 0x3F));
  } else {
    b(0xF0 | (cp >> 18)), b(0x80 | ((cp >> 12) & 0x3F)), b(0x80 | ((cp >> 6) & 0x3F)), b(0x80 | (cp & 0x3F));
  }
}

// One layer of escapes read back: JSON ("\uXXXX" with surrogate pairs, "\n", "\""...), percent
// escapes and HTML entities. Returns how many were read.
std::size_t read_escapes(const Stream& in, Stream& out) {
  out.clear(in.bytes.size());
  std::size_t read = 0;
  const std::string_view t(in.bytes);
  std::size_t p = 0;
  while (p < t.size()) {
    // A run without escapes is copied as it is.
    std::size_t plain = kEscapeStarts.find(t, p);
    if (plain == std::string_view::npos) plain = t.size();
    if (plain > p) {
      out.copy(in, p, plain);
      p = plain;
      continue;
    }
    const char c = t[p];
    std::size_t used = 0;
    char32_t cp = 0;
    int byte = -1;
    if (c == '\\' && p + 1 < t.size()) {
      if (const long v = json_u(t, p); v >= 0) {
        used = 6;
        cp = static_cast<char32_t>(v);
        if (v >= 0xD800 && v <= 0xDBFF) {
          const long w = json_u(t, p + 6);
          if (w >= 0xDC00 && w <= 0xDFFF) {
            cp = static_cast<char32_t>(0x10000 + ((v - 0xD800) << 10) + (w - 0xDC00));
            used = 12;
          }
        }
      } else {
        const char e = t[p + 1];
        byte = e == '"' || e == '\\' || e == '/' || e == '\'' ? e : e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t'
             : e == 'b' ? '\b' : e == 'f' ? '\f' : -1;
        if (byte >= 0) used = 2;
      }
    } else if (c == '%' && p + 2 < t.size() && hex_digit(t[p + 1]) >= 0 && hex_digit(t[p + 2]) >= 0) {
      byte = hex_digit(t[p + 1]) * 16 + hex_digit(t[p + 2]);
      used = 3;
    } else if (c == '&') {
      used = html_entity(t, p, cp);
    }
    if (used == 0) {
      out.push(c, in.begin[p], in.end[p]);
      ++p;
      continue;
    }
    const std::uint32_t s = in.begin[p], e = in.end[p + used - 1];
    if (byte >= 0) out.push(static_cast<char>(byte), s, e);
    else push_code_point(out, cp, s, e);
    p += used;
    ++read;
  }
  return read;
}

// Case folding and canonical decomposition beyond ASCII (generated from the Unicode database).
struct FoldMapping {
  char32_t from;
  std::uint32_t at;  // into kFoldData
  std::uint8_t len;
};
struct CombiningRange {
  char32_t first, last;
  std::uint8_t ccc;
};
#include "corvantis/common/unicode_fold.inc"

int combining_class(char32_t cp) {
  if (cp < 0x300) return 0;
  const auto* end = std::end(kCombining);
  const auto* it = std::upper_bound(std::begin(kCombining), end, cp,
                                    [](char32_t v, const CombiningRange& r) { return v < r.first; });
  if (it == std::begin(kCombining)) return 0;
  --it;
  return cp <= it->last ? it->ccc : 0;
}

// Appends the caseless, canonically decomposed form of `cp` (one to four code points).
void fold_code_point(char32_t cp, std::vector<char32_t>& out) {
  if (cp >= 0xAC00 && cp <= 0xD7A3) {  // a Hangul syllable: leading consonant, vowel, trailing consonant
    const char32_t s = cp - 0xAC00;
    out.push_back(0x1100 + s / 588);
    out.push_back(0x1161 + (s % 588) / 28);
    if (s % 28 != 0) out.push_back(0x11A7 + s % 28);
    return;
  }
  const auto* end = std::end(kFold);
  const auto* it = std::lower_bound(std::begin(kFold), end, cp, [](const FoldMapping& m, char32_t v) { return m.from < v; });
  if (it == end || it->from != cp) {
    out.push_back(cp);
    return;
  }
  out.insert(out.end(), kFoldData + it->at, kFoldData + it->at + it->len);
}

// The last step of the comparable form: every character case-folded (full folding) and
// canonically decomposed, combining marks in canonical order, so that a text upper-cased or in
// another normal form reads the same; then a character up to U+00FF as one byte, any other as its
// UTF-8 bytes, a byte that is no UTF-8 as it is; "+" as a space.
void fold(const Stream& in, Stream& out) {
  out.clear(in.bytes.size());
  const std::string_view t(in.bytes);
  auto folded = [](unsigned char b) -> char {
    if (b >= 'A' && b <= 'Z') return static_cast<char>(b - 'A' + 'a');
    if (b == '+') return ' ';
    return static_cast<char>(b);
  };
  // A code point of the comparable form, with the span of the character it came from.
  auto put = [&](char32_t cp, std::uint32_t s, std::uint32_t e) {
    const std::size_t at = out.bytes.size();
    if (cp < 0x100) out.push(folded(static_cast<unsigned char>(cp)), s, e);
    else push_code_point(out, cp, s, e);
    out.exact.append(out.bytes, at, std::string::npos);
  };
  // Combining marks wait here until the next starter, to be put in canonical order.
  struct Mark {
    char32_t cp;
    int ccc;
    std::uint32_t s, e;
  };
  std::vector<Mark> marks;
  std::vector<char32_t> cps;
  auto flush_marks = [&] {
    std::stable_sort(marks.begin(), marks.end(), [](const Mark& a, const Mark& b) { return a.ccc < b.ccc; });
    for (const Mark& m : marks) put(m.cp, m.s, m.e);
    marks.clear();
  };
  std::size_t p = 0;
  while (p < t.size()) {
    // A run of ASCII: copied, then folded in place.
    std::size_t ascii = p;
    while (ascii < t.size() && static_cast<unsigned char>(t[ascii]) < 0x80) ++ascii;
    if (ascii > p) {
      if (!marks.empty()) flush_marks();
      const std::size_t at = out.bytes.size();
      out.copy(in, p, ascii);
      const std::size_t exact_at = out.exact.size();
      out.exact.append(t.substr(p, ascii - p));
      // Base64's URL-safe alphabet read as the standard one ("-" as "+", "_" as "/").
      for (std::size_t k = exact_at; k < out.exact.size(); ++k) {
        if (out.exact[k] == '-') out.exact[k] = '+';
        else if (out.exact[k] == '_') out.exact[k] = '/';
      }
      for (std::size_t k = at; k < out.bytes.size(); ++k) out.bytes[k] = folded(static_cast<unsigned char>(out.bytes[k]));
      p = ascii;
      continue;
    }
    const auto c = static_cast<unsigned char>(t[p]);
    const std::size_t len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 1 && p + len <= t.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(t[p + k]) & 0xC0) == 0x80;
    if (!ok) {
      if (!marks.empty()) flush_marks();
      out.push(static_cast<char>(c), in.begin[p], in.end[p]);
      out.exact.push_back(static_cast<char>(c));
      ++p;
      continue;
    }
    char32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(t[p + k]) & 0x3F);
    const std::uint32_t s = in.begin[p], e = in.end[p + len - 1];
    cps.clear();
    fold_code_point(cp, cps);
    for (char32_t f : cps) {
      const int ccc = combining_class(f);
      if (ccc == 0) {
        if (!marks.empty()) flush_marks();
        put(f, s, e);
      } else {
        marks.push_back(Mark{f, ccc, s, e});
      }
    }
    p += len;
  }
  if (!marks.empty()) flush_marks();
}

// `text` as a stream, each byte spelled by itself.
void identity(std::string_view text, Stream& out) {
  out.clear(text.size());
  out.bytes.assign(text);
  for (std::size_t i = 0; i < text.size(); ++i) {
    out.begin.push_back(static_cast<std::uint32_t>(i));
    out.end.push_back(static_cast<std::uint32_t>(i + 1));
  }
}

// `s` brought into the comparable form in place (`scratch` reused between calls): escapes read
// back until none is left (four layers at most: a key escaped for JSON inside a JSON text inside
// an HTML page), then folded.
void normalize(Stream& s, Stream& scratch) {
  for (int layer = 0; layer < 4; ++layer) {
    if (kEscapeStarts.find(s.bytes) == std::string_view::npos) break;
    if (read_escapes(s, scratch) == 0) break;
    std::swap(s, scratch);
  }
  fold(s, scratch);
  std::swap(s, scratch);
}

// The rolling hash of a piece: sum of its bytes times powers of an odd base, modulo 2^64; mixed
// before it picks a bucket.
constexpr std::uint64_t kBase = 0x100000001B3ull;
std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 29);
}
std::uint64_t unit(char c) { return static_cast<unsigned char>(c) + 1; }

// A piece's place in a table: 32 bits of its mixed hash (the low ones pick its bucket), and its
// bit in the table's filter of 8 bits per slot (`slots` a power of two): one of the 8 bits of its
// bucket, picked by the tag's top bits. The filter is laid out as the slots are, so a table that
// grows writes both in order.
std::uint32_t tag_of(std::uint64_t mixed) { return static_cast<std::uint32_t>(mixed >> 24); }
std::size_t filter_bit(std::uint32_t tag, std::size_t slots) {
  return (static_cast<std::size_t>(tag & (slots - 1)) << 3) | (tag >> 29);
}

// The bucket of a 4-unit piece among the heads and tails (the low bits).
std::size_t head_slot(std::uint32_t piece) { return static_cast<std::size_t>((piece * 0x9E3779B97F4A7C15ull) >> 32); }

// The bit of a 4-unit piece in the filter of heads and tails (65536 bits).
std::size_t head_bit(std::uint32_t piece) { return (piece * 0x9E3779B1u) >> 16; }

std::uint32_t packed4(std::string_view t, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < 4; ++k) v = (v << 8) | static_cast<unsigned char>(t[at + k]);
  return v;
}

// The leading part of a key that names its kind and is shown openly ("sk-", "sk-proj-", "xai-",
// "AIza"): up to its last "-" or "_" within the first 8 characters; the user name of "user:password".
// Never a secret by itself.
std::size_t public_prefix(std::string_view secret) {
  if (secret.starts_with("AIza")) return 4;
  // "user:password" (a URL's user information, a Basic credential): the user name is no secret.
  if (const std::size_t colon = secret.find(':'); colon != std::string_view::npos && colon > 0 && colon <= 64 &&
                                                   secret.substr(0, colon).find_first_of(" \t@/") == std::string_view::npos) {
    return colon + 1;
  }
  const std::size_t cut = secret.substr(0, 8).find_last_of("-_");
  if (cut == std::string_view::npos) return 0;
  for (std::size_t k = 0; k < cut; ++k) {
    const char c = secret[k];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return 0;
  }
  return cut + 1;
}

// A mask a service writes in place of the middle of a key: the class of the unit at t[p] and its
// length in bytes (0 when none starts there).
enum MaskClass : int { kNoMask, kStar, kEllipsis, kHash, kDot, kCross, kWord };
std::pair<int, std::size_t> mask_unit(std::string_view t, std::size_t p) {
  const auto c = static_cast<unsigned char>(t[p]);
  switch (c) {
    case '*': return {kStar, 1};
    case 0xB7: return {kStar, 1};  // "\u00b7", one byte in the comparable form
    case '#': return {kHash, 1};
    case '.': return {kDot, 1};
    case 'x': return {kCross, 1};
    default: break;
  }
  const std::string_view rest = t.substr(p);
  if (rest.starts_with("\xe2\x80\xa6") || rest.starts_with("\xe2\x80\xa2")) return {kEllipsis, 3};  // "…", "•"
  if (rest.starts_with("\xe2\x88\x97") || rest.starts_with("\xef\xbc\x8a")) return {kStar, 3};      // "∗", "＊"
  if (rest.starts_with("redacted")) return {kWord, 8};
  return {kNoMask, 0};
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::string lower_hex(std::string_view bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += hex[c >> 4];
    out += hex[c & 0xF];
  }
  return out;
}

// A unit of a token: a letter, a digit or "_" ("admin" stays in "admin_user" and "MILVUS_URI").
bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether a secret, beyond its public prefix, reads as a random key rather than words and numbers
// a person chose: `kPiece` characters or more, changing between lower case, upper case, digits and
// other characters at least once every four characters (a capital starting a word is no change).
bool looks_random(std::string_view secret, std::size_t prefix, std::size_t min_length) {
  const std::string_view s = secret.substr(std::min(prefix, secret.size()));
  if (s.size() < min_length) return false;
  auto kind = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || c >= 0x80 ? 0 : (c >= 'A' && c <= 'Z') ? 1 : (c >= '0' && c <= '9') ? 2 : 3;
  };
  std::size_t changes = 0;
  for (std::size_t k = 1; k < s.size(); ++k) {
    const int a = kind(static_cast<unsigned char>(s[k - 1])), b = kind(static_cast<unsigned char>(s[k]));
    if (a != b && !(a == 1 && b == 0)) ++changes;
  }
  return changes * 4 >= s.size();
}

// The key of a short form's first `n` units (1 to 4) and its bit in the filter (65536 bits).
std::uint64_t short_key(std::string_view t, std::size_t at, std::size_t n) {
  std::uint64_t v = n;
  for (std::size_t k = 0; k < n; ++k) v = (v << 8) | static_cast<unsigned char>(t[at + k]);
  return v;
}
std::size_t short_bit(std::uint64_t key) { return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 48); }

}  // namespace

std::string base64_encode(std::string_view bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(v >> shift) & 0x3F];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += alphabet[(v >> 18) & 0x3F];
    out += alphabet[(v >> 12) & 0x3F];
    out += rest == 2 ? alphabet[(v >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

std::string SecretMatcher::normalized(std::string_view text) {
  Stream out, scratch;
  identity(text, out);
  normalize(out, scratch);
  return std::move(out.bytes);
}

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Arrays from this size on are mapped in whole huge pages.
constexpr std::size_t kMapped = std::size_t{1} << 20;
std::size_t mapped_size(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }
}  // namespace

void* SecretMatcher::zeroed_alloc(std::size_t bytes) {
  if (bytes == 0) return nullptr;
  if (bytes < kMapped) {
    void* p = std::calloc(bytes, 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
  }
  // Mapped with a huge page's room to spare, then cut to a huge page's alignment.
  const std::size_t size = mapped_size(bytes);
  void* raw = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  auto* base = static_cast<char*>(raw);
  const std::size_t lead = (kHugePage - reinterpret_cast<std::uintptr_t>(base) % kHugePage) % kHugePage;
  if (lead != 0) ::munmap(base, lead);
  if (kHugePage - lead != 0) ::munmap(base + lead + size, kHugePage - lead);
  ::madvise(base + lead, size, MADV_HUGEPAGE);  // a hint: without huge pages the array works the same
  return base + lead;
}

void SecretMatcher::zeroed_free(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  if (bytes < kMapped) std::free(p);
  else ::munmap(p, mapped_size(bytes));
}

SecretMatcher::SecretMatcher(const std::vector<std::string>& secrets) {
  for (const std::string& s : secrets) add(s);
}

SecretMatcher::Table& SecretMatcher::table(std::size_t length, View view) {
  for (Table& t : tables_) {
    if (t.length == length && t.view == view) return t;
  }
  Table t;
  t.length = length;
  t.view = view;
  t.need = view == View::Folded ? kPiece : view == View::Exact ? kBase64Piece : kHexPiece;
  for (std::size_t k = 0; k < length; ++k) t.power *= kBase;
  tables_.push_back(std::move(t));
  return tables_.back();
}

void SecretMatcher::reserve(Table& t, std::size_t more) {
  if (piece_count_ + more > pieces_.size()) {
    std::size_t n = std::max<std::size_t>(64, pieces_.size());
    while (piece_count_ + more > n) n *= 2;
    pieces_ = pieces_.grown(n, pieces_.size() == 0 ? 0 : piece_count_);
  }
  if ((t.used + more) * 2 <= t.slots.size()) return;
  std::size_t n = std::max<std::size_t>(64, t.slots.size());
  while ((t.used + more) * 2 > n) n *= 2;
  Zeroed<Slot> old = std::move(t.slots);
  t.slots = Zeroed<Slot>(n);
  t.filter = Zeroed<std::uint64_t>(n * 8 / 64);
  for (std::size_t k = 0; k < old.size(); ++k) {
    const Slot& o = old[k];
    if (o.piece == kEmpty) continue;
    std::size_t at = o.tag & (n - 1);
    while (t.slots[at].piece != kEmpty) at = (at + 1) & (n - 1);
    t.slots[at] = o;
    const std::size_t bit = filter_bit(o.tag, n);
    t.filter[bit >> 6] |= std::uint64_t{1} << (bit & 63);
  }
}

void SecretMatcher::insert(Table& t, std::uint32_t tag, std::uint32_t form, std::uint32_t offset) {
  const std::size_t n = t.slots.size();
  std::size_t at = tag & (n - 1);
  for (; t.slots[at].piece != kEmpty; at = (at + 1) & (n - 1)) {
    const Slot& o = t.slots[at];
    if (o.tag != tag) continue;
    const Piece& p = pieces_[o.piece];
    if (forms_[p.form].compare(p.offset, t.length, forms_[form], offset, t.length) == 0) return;  // known already
  }
  t.slots[at] = Slot{tag, static_cast<std::uint32_t>(piece_count_)};
  pieces_[piece_count_++] = Piece{form, offset};
  ++t.used;
  const std::size_t bit = filter_bit(tag, n);
  t.filter[bit >> 6] |= std::uint64_t{1} << (bit & 63);
}

void SecretMatcher::add_form(std::string form, View view, std::size_t piece, std::size_t prefix, bool random) {
  if (form.empty()) return;  // a form two secrets share keeps one copy of each piece (see insert)
  const auto index = static_cast<std::uint32_t>(forms_.size());
  forms_.push_back(std::move(form));
  prefix_.push_back(static_cast<std::uint32_t>(prefix));
  random_.push_back(random);
  const std::string& f = forms_.back();
  // Every `stride`-th piece of `piece - stride + 1` units: any run of `piece` units holds one (the
  // rest of the run is found by following the form both ways from it). A form no longer than that
  // is one piece. Hex and base64 pieces are long enough to be kept at every eighth place.
  const std::size_t stride = view == View::Folded ? kStride : 2 * kStride;
  const std::size_t length = std::min(piece - stride + 1, f.size());
  Table& t = table(length, view);
  // The tags of all its pieces first, so that the table grows at most once for the form and the
  // slots they land in are fetched together (once the tables outgrow the cache, waiting for each
  // slot in turn costs more than everything else a registration does).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> tags;  // tag, offset
  tags.reserve(f.size() / stride + 1);
  std::uint64_t h = 0;
  for (std::size_t i = 0; i < f.size(); ++i) {
    h = h * kBase + unit(f[i]);
    if (i >= length) h -= unit(f[i - length]) * t.power;
    if (i + 1 >= length && (i + 1 - length) % stride == 0) {
      tags.emplace_back(tag_of(mix(h)), static_cast<std::uint32_t>(i + 1 - length));
    }
  }
  reserve(t, tags.size());
  const std::size_t n = t.slots.size();
  for (const auto& [tag, offset] : tags) {
    __builtin_prefetch(&t.slots[tag & (n - 1)], 1);
    __builtin_prefetch(&t.filter[filter_bit(tag, n) >> 6], 1);
  }
  for (const auto& [tag, offset] : tags) insert(t, tag, index, offset);
  if (view == View::Folded && f.size() >= kMaskPiece) {
    for (std::size_t i = 0; i + 4 <= f.size(); ++i) {
      // A piece inside the public prefix is neither a head nor a tail beyond it; a head (counted
      // from the form's start) or a tail of a piece's length or more is found as a piece.
      const bool head = i + 4 > prefix && i + 4 < kPiece, tail = i >= prefix && f.size() - i < kPiece;
      if (!head && !tail) continue;
      const std::uint32_t piece4 = packed4(f, i);
      add_head(Head{piece4, index, static_cast<std::uint32_t>(i)});
      const std::size_t bit = head_bit(piece4);
      head_filter_[bit >> 6] |= std::uint64_t{1} << (bit & 63);
    }
  }
}

void SecretMatcher::add_head(const Head& head) {
  if ((head_count_ + 1) * 2 > heads_.size()) {
    Zeroed<Head> old = std::move(heads_);
    const std::size_t n = std::max<std::size_t>(64, old.size() * 2);
    heads_ = Zeroed<Head>(n);
    for (std::size_t k = 0; k < old.size(); ++k) {
      const Head& h = old[k];
      if (h.form == kEmpty) continue;
      std::size_t at = head_slot(h.piece) & (n - 1);
      while (heads_[at].form != kEmpty) at = (at + 1) & (n - 1);
      heads_[at] = h;
    }
  }
  std::size_t at = head_slot(head.piece) & (heads_.size() - 1);
  while (heads_[at].form != kEmpty) at = (at + 1) & (heads_.size() - 1);
  heads_[at] = head;
  ++head_count_;
}

void SecretMatcher::add_short(std::string form, bool hex, bool base64) {
  if (form.empty() || !form_set_.insert("s" + form).second) return;
  const auto index = static_cast<std::uint32_t>(shorts_.size());
  const std::size_t n = std::min<std::size_t>(4, form.size());
  const std::uint64_t key = short_key(form, 0, n);
  short_index_[key].push_back(index);
  const std::size_t bit = short_bit(key);
  short_filter_[bit >> 6] |= std::uint64_t{1} << (bit & 63);
  short_lengths_ |= 1u << n;
  if (!is_alnum(form.front())) short_open_start_ = true;
  if (hex) short_hex_ = true;
  shorts_.push_back(Short{std::move(form), hex, base64});
}

void SecretMatcher::add(std::string_view secret) {
  if (secret.empty() || !seen_.emplace(secret).second) return;
  const std::string folded = normalized(secret);
  // Its bytes read as Latin-1 by a server, and shown as UTF-8 or "\u00e2"-escaped again.
  std::string latin1;
  if (std::any_of(secret.begin(), secret.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    for (unsigned char c : secret) {
      if (c < 0x80) {
        latin1 += static_cast<char>(c);
      } else {
        latin1 += static_cast<char>(0xC0 | (c >> 6));
        latin1 += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
  }
  if (folded.size() < kPiece) {
    // A short secret (a password a person chose) counts only whole, as a token: its own form, its
    // Latin-1 reading, its hex and its base64 (either alphabet, without padding).
    add_short(folded, false, false);
    if (!latin1.empty()) add_short(normalized(latin1), false, false);
    if (std::string hex = lower_hex(secret); hex.size() >= 8) add_short(std::move(hex), true, false);
    std::string b64 = base64_encode(secret);
    while (!b64.empty() && b64.back() == '=') b64.pop_back();
    if (b64.size() >= 6) {
      add_short(normalized(b64), false, true);
      for (char& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
      add_short(normalized(b64), false, true);
    }
    return;
  }
  // The public prefix as it reads in the comparable form (a prefix is plain ASCII).
  std::size_t prefix = public_prefix(secret);
  if (prefix > folded.size() || normalized(secret.substr(0, prefix)) != folded.substr(0, prefix)) prefix = 0;
  const bool random = looks_random(secret, prefix, kPiece);
  add_form(folded, View::Folded, kPiece, prefix, random);
  if (!latin1.empty()) add_form(normalized(latin1), View::Folded, kPiece, prefix, random);
  // Its base64 at each alignment within the encoded bytes (only the characters its bytes alone
  // decide), compared in its own case (base64 has no other; the text's URL-safe alphabet is read as
  // the standard one); and its hex.
  for (std::size_t shift = 0; shift < 3 && shift < secret.size(); ++shift) {
    const std::string_view bytes = secret.substr(shift);
    std::string b64 = base64_encode(bytes);
    b64.resize(bytes.size() * 8 / 6);
    if (b64.size() >= 8) add_form(std::move(b64), View::Exact, kBase64Piece, 0, false);
  }
  std::string hex = lower_hex(secret);
  if (hex.size() >= kHexPiece) add_form(std::move(hex), View::Hex, kHexPiece, 0, false);
  else if (hex.size() >= 8) add_form(std::move(hex), View::Folded, hex.size(), 0, false);
}

struct SecretMatcher::Buffers {
  Stream norm, scratch, hex, layer;
};

namespace {

// Pushes the original span of units [a, b] of a view as one hit, or (`per_unit`, for a view whose
// units come from separate places, such as joined strings) as one hit per contiguous stretch.
void emit(const std::vector<std::uint32_t>& begin, const std::vector<std::uint32_t>& end, std::size_t a,
          std::size_t b, std::size_t offset, bool per_unit, std::vector<std::pair<std::size_t, std::size_t>>& hits) {
  if (!per_unit) {
    hits.emplace_back(offset + begin[a], offset + end[b]);
    return;
  }
  std::size_t s = begin[a], e = end[a];
  for (std::size_t k = a + 1; k <= b; ++k) {
    if (begin[k] <= e) {
      e = std::max<std::size_t>(e, end[k]);
      continue;
    }
    hits.emplace_back(offset + s, offset + e);
    s = begin[k];
    e = end[k];
  }
  hits.emplace_back(offset + s, offset + e);
}

// The hex digits of a comparable text, with whatever separates them left out ("73:6b:2d",
// "\x73\x6b", "0x73 0x6b").
void hex_digits(const Stream& in, Stream& out) {
  out.clear(in.bytes.size());
  const std::string_view t(in.bytes);
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) continue;
    if (c == '0' && i + 1 < t.size() && t[i + 1] == 'x') continue;
    // A digit after "\x" or "0x" takes that prefix with it.
    const bool prefixed = i >= 2 && t[i - 1] == 'x' && (t[i - 2] == '\\' || t[i - 2] == '0');
    out.push(c, prefixed ? in.begin[i - 2] : in.begin[i], in.end[i]);
  }
}

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether a head or tail of the text is a plain word or number (letters only, or digits only).
bool plain_word(std::string_view t) {
  const auto letter = [](unsigned char c) { return (c >= 'a' && c <= 'z') || c >= 0x80; };
  const auto digit = [](unsigned char c) { return c >= '0' && c <= '9'; };
  return std::all_of(t.begin(), t.end(), [&](char c) { return letter(static_cast<unsigned char>(c)); }) ||
         std::all_of(t.begin(), t.end(), [&](char c) { return digit(static_cast<unsigned char>(c)); });
}

// Strings of a text (or of one value of it, one quoting level down), with the span of the
// original text each byte came from (none: each byte spelled by itself, at its own position).
struct Source {
  std::string_view bytes;
  const std::vector<std::uint32_t>* begin = nullptr;
  const std::vector<std::uint32_t>* end = nullptr;
  std::uint32_t b(std::size_t k) const { return begin ? (*begin)[k] : static_cast<std::uint32_t>(k); }
  std::uint32_t e(std::size_t k) const { return end ? (*end)[k] : static_cast<std::uint32_t>(k + 1); }
};

// Quoting levels read below the text's own strings, and how many bytes of joined values a key
// gathers before they are read (the last `kMargin` of them kept for a secret that goes on).
constexpr int kJoinDepth = 4;
constexpr std::size_t kJoinPart = std::size_t{256} << 10;

// Whether a value holds strings of its own: quotes, or quotes escaped one level ("\"", "&quot;",
// "&#34;", "&#x22;", "&apos;", "&#39;", "&#x27;", "%22", "%27").
bool holds_strings(std::string_view t) {
  for (std::size_t p = 0; p < t.size(); ++p) {
    const char c = t[p];
    if (c == '"' || c == '\'') return true;
    if (c == '%' && p + 2 < t.size() && t[p + 1] == '2' && (t[p + 2] == '2' || t[p + 2] == '7')) return true;
    if (c == '&') {
      char32_t cp = 0;
      if (html_entity(t, p, cp) > 0 && (cp == U'"' || cp == U'\'')) return true;
    }
  }
  return false;
}

struct JoinGroup {
  Stream stream;
  std::size_t values = 0;
  bool open = false;  // its first units were read in an earlier part (no token edge known there)
};

// Reads the strings of `src`: the values that follow one key (or none) are joined, and each
// group's joined text is handed to `scan` (in parts of `kJoinPart` for long ones); a value that
// holds strings of its own is read again one escape layer down (`depth` levels at most).
void read_strings(const Source& src, int depth, const std::function<void(Stream&, bool)>& scan,
                  const std::function<void()>& check) {
  const std::string_view t = src.bytes;
  const std::size_t n = t.size();
  std::vector<JoinGroup> groups;
  std::vector<std::pair<std::string, std::size_t>> index;  // key, group
  auto group_of = [&](std::string_view key) {
    for (const auto& [k, g] : index) {
      if (k == key) return g;
    }
    groups.emplace_back();
    index.emplace_back(std::string(key), groups.size() - 1);
    return groups.size() - 1;
  };
  auto read_part = [&](JoinGroup& g) {
    Stream part = g.stream;
    scan(part, g.open);
    const std::size_t keep = std::min(kMargin, g.stream.bytes.size());
    const std::size_t drop = g.stream.bytes.size() - keep;
    g.stream.bytes.erase(0, drop);
    g.stream.begin.erase(g.stream.begin.begin(), g.stream.begin.begin() + static_cast<std::ptrdiff_t>(drop));
    g.stream.end.erase(g.stream.end.begin(), g.stream.end.begin() + static_cast<std::ptrdiff_t>(drop));
    g.open = true;
  };
  std::size_t group = group_of({});
  std::size_t next_check = kBlock;
  for (std::size_t p = kQuotes.find(t); p < n; p = kQuotes.find(t, p)) {
    if (check && p >= next_check) {
      check();
      next_check = p + kBlock;
    }
    const char quote = t[p];
    if (quote == '\'' && p > 0 && is_word_char(t[p - 1])) {  // an apostrophe ("don't")
      ++p;
      continue;
    }
    std::size_t q = p + 1;
    while (q < n && t[q] != quote && t[q] != '\n') q += t[q] == '\\' ? 2 : 1;
    if (q >= n || t[q] != quote) {
      p = q;
      continue;
    }
    std::size_t r = q + 1;
    while (r < n && (t[r] == ' ' || t[r] == '\t')) ++r;
    const std::string_view content = t.substr(p + 1, q - p - 1);
    if (r < n && t[r] == ':') {
      group = index.size() > 64 ? group_of({}) : group_of(content);
    } else {
      JoinGroup& g = groups[group];
      for (std::size_t k = p + 1; k < q; ++k) g.stream.push(t[k], src.b(k), src.e(k));
      ++g.values;
      if (g.stream.bytes.size() >= kJoinPart) read_part(g);
      // One quoting level down: a JSON text inside a string, a Python repr's other quotes.
      if (depth < kJoinDepth && holds_strings(content)) {
        Stream inner, layer;
        inner.clear(content.size());
        for (std::size_t k = p + 1; k < q; ++k) inner.push(t[k], src.b(k), src.e(k));
        if (kEscapeStarts.find(inner.bytes) != std::string_view::npos && read_escapes(inner, layer) > 0) {
          std::swap(inner, layer);
        }
        read_strings(Source{inner.bytes, &inner.begin, &inner.end}, depth + 1, scan, check);
      }
    }
    p = q + 1;
  }
  for (JoinGroup& g : groups) {
    if ((g.values >= 2 || g.open) && g.stream.bytes.size() >= 2) scan(g.stream, g.open);
  }
}

// Whether a text holds quotes escaped for another level ("\"", "&quot;", "%22", ...) where the
// strings they delimit are not themselves inside quotes of the text's own level.
bool holds_escaped_quotes(std::string_view t) {
  for (std::size_t p = kEscapeStarts.find(t); p != std::string_view::npos; p = kEscapeStarts.find(t, p + 1)) {
    if (t[p] == '\\' && p + 1 < t.size() && (t[p + 1] == '"' || t[p + 1] == '\'')) return true;
    if (t[p] == '%' && p + 2 < t.size() && t[p + 1] == '2' && (t[p + 2] == '2' || t[p + 2] == '7')) return true;
    if (t[p] == '&') {
      char32_t cp = 0;
      if (html_entity(t, p, cp) > 0 && (cp == U'"' || cp == U'\'')) return true;
    }
  }
  return false;
}

}  // namespace

void SecretMatcher::scan(const Table& t, std::string_view view, const std::vector<std::uint32_t>& begin,
                         const std::vector<std::uint32_t>& end, bool per_unit, Hits& hits) const {
  const std::size_t length = t.length, n = view.size();
  if (n < length || t.used == 0) return;
  const std::size_t slots = t.slots.size();
  std::uint64_t h = 0;
  for (std::size_t k = 0; k < length; ++k) h = h * kBase + unit(view[k]);
  std::size_t next = 0;  // windows ending before this were covered by a piece followed already
  for (std::size_t i = length - 1;;) {
    const std::uint32_t tag = i >= next ? tag_of(mix(h)) : 0;
    const std::size_t bit = i >= next ? filter_bit(tag, slots) : 0;
    if (i >= next && (t.filter[bit >> 6] >> (bit & 63) & 1) != 0) {
      for (std::size_t at = tag & (slots - 1); t.slots[at].piece != kEmpty; at = (at + 1) & (slots - 1)) {
        const Slot& slot = t.slots[at];
        if (slot.tag != tag) continue;
        const Piece& piece = pieces_[slot.piece];
        const std::string& form = forms_[piece.form];
        if (view.compare(i + 1 - length, length, std::string_view(form).substr(piece.offset, length)) != 0) continue;
        // Followed along the form both ways as far as the text goes with it; a run shorter than a
        // piece (or than the whole form) is no match.
        std::size_t a = i + 1 - length, b = piece.offset;
        while (a > 0 && b > 0 && view[a - 1] == form[b - 1]) --a, --b;
        std::size_t j = i, o = piece.offset + length;
        while (j + 1 < n && o < form.size() && view[j + 1] == form[o]) ++j, ++o;
        if (j + 1 - a < std::min(t.need, form.size())) continue;
        emit(begin, end, a, j, 0, per_unit, hits);
        next = j + 1;
        break;
      }
    }
    if (++i >= n) break;
    h = h * kBase + unit(view[i]) - unit(view[i - length]) * t.power;
  }
}

void SecretMatcher::scan_short(const Units& u, bool open_start, bool open_end, bool per_unit, Hits& hits) const {
  if (shorts_.empty()) return;
  const std::string_view v = u.bytes;
  const std::size_t n = v.size();
  // Units of a token (1) and hex digits of the comparable form (2).
  static const auto kKind = [] {
    std::array<std::uint8_t, 256> k{};
    for (int c = 0; c < 256; ++c) {
      if (is_alnum(static_cast<char>(c))) k[c] |= 1;
      if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) k[c] |= 2;
    }
    return k;
  }();
  auto kind = [&](std::size_t k) { return kKind[static_cast<unsigned char>(v[k])]; };
  // Where joined values meet (only a view of joined strings has units from separate places).
  auto gap = [&](std::size_t j) { return per_unit && u.begin[j] > u.end[j - 1]; };
  // A token edge just before unit j: no letter or digit of the same stretch of text beside it (the
  // values of joined strings meet at edges too).
  auto edge = [&](std::size_t j, bool before) {
    if (j == 0) return !open_start;
    if (j == n) return !open_end;
    return (kind(before ? j - 1 : j) & 1) == 0 || gap(j);
  };
  // A hex form also counts inside a longer run of hex digits where the bytes the run spells have
  // the password as a token: at an even place of the run, with no letter or digit spelled beside it.
  auto hex_digit_at = [&](std::size_t k) { return k < n && (kind(k) & 2) != 0; };
  auto spelled = [&](std::size_t k) {  // the byte the two hex digits at k spell
    return static_cast<char>(hex_digit(v[k]) * 16 + hex_digit(v[k + 1]));
  };
  std::size_t run = 0;  // where the run of hex digits holding i starts
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t here = kind(i), before = i > 0 ? kind(i - 1) : 0;
    if ((before & 2) == 0 || (i > 0 && gap(i))) run = i;
    const bool starts = i == 0 ? !open_start : (before & 1) == 0 || gap(i);
    // Hex after "0x" or "\x".
    const bool hex_starts = !starts && i >= 2 && v[i - 1] == 'x' && (v[i - 2] == '0' || v[i - 2] == '\\') &&
                            (i == 2 ? !open_start : (kind(i - 3) & 1) == 0);
    const bool hex_inside = short_hex_ && (here & 2) != 0 && i > run && (i - run) % 2 == 0 &&
                            (kind(i - 2) & 2) != 0 && !is_alnum(spelled(i - 2));
    if (!starts && !hex_starts && !hex_inside && !(short_open_start_ && (here & 1) == 0)) continue;
    for (std::size_t len = 1; len <= 4; ++len) {
      if ((short_lengths_ >> len & 1) == 0 || i + len > n) continue;
      const std::uint64_t key = short_key(v, i, len);
      const std::size_t bit = short_bit(key);
      if ((short_filter_[bit >> 6] >> (bit & 63) & 1) == 0) continue;
      const auto it = short_index_.find(key);
      if (it == short_index_.end()) continue;
      for (std::uint32_t k : it->second) {
        const Short& s = shorts_[k];
        const std::size_t j = i + s.form.size();
        if (j > n || v.compare(i, s.form.size(), s.form) != 0) continue;
        if (s.hex) {
          if (!(starts || hex_starts || hex_inside)) continue;
          // Ends the run, or the run goes on with a byte that is no letter or digit.
          const bool ends = !hex_digit_at(j) || gap(j);
          if (!(ends ? edge(j, false) : (hex_digit_at(j + 1) && !is_alnum(spelled(j))))) continue;
        } else {
          if (is_alnum(s.form.front()) && !starts) continue;
          if (is_alnum(s.form.back()) && !edge(j, false)) continue;
        }
        std::size_t last = j - 1;
        while (s.base64 && last + 1 < n && v[last + 1] == '=' && last + 1 < j + 2) ++last;
        emit(u.begin, u.end, i, last, 0, per_unit, hits);
      }
    }
  }
}

void SecretMatcher::beside_masks(std::string_view t, const std::vector<std::uint32_t>& begin,
                                 const std::vector<std::uint32_t>& end, Hits& hits) const {
  if (head_count_ == 0) return;
  static constexpr std::string_view kBefore = " [(<{\"'", kAfter = " ])>}\"'";
  static const auto starts = [] {
    std::array<bool, 256> s{};
    for (unsigned char c : std::string_view("*#.xr\xb7\xe2\xef")) s[c] = true;
    return s;
  }();
  auto known_piece = [&](std::uint32_t piece) {
    const std::size_t bit = head_bit(piece);
    return (head_filter_[bit >> 6] >> (bit & 63) & 1) != 0;
  };
  const std::size_t n = t.size();
  for (std::size_t p = 0; p < n;) {
    if (!starts[static_cast<unsigned char>(t[p])]) {
      ++p;
      continue;
    }
    const auto [cls, first] = mask_unit(t, p);
    if (cls == kNoMask || (cls == kWord && p > 0 && is_word_char(t[p - 1]))) {
      ++p;
      continue;
    }
    // The run of units of one class ("****" with "…" among them counts as one).
    std::size_t q = p + first, units = 1;
    bool ellipsis = cls == kEllipsis;
    const bool starry = cls == kStar || cls == kEllipsis;
    while (q < n) {
      const auto [c, len] = mask_unit(t, q);
      if (c == kNoMask || !(c == cls || (starry && (c == kStar || c == kEllipsis)))) break;
      ellipsis = ellipsis || c == kEllipsis;
      q += len;
      ++units;
    }
    const bool mask = cls == kWord ? (q >= n || !is_word_char(t[q]))
                    : starry       ? (units >= 2 || ellipsis)
                    : cls == kHash ? units >= 2
                                   : units >= 3;
    if (!mask) {
      p = q;
      continue;
    }
    // The head before it: the key's first characters up to the run (beyond its public prefix); of a
    // key that is not random, only a head that is no plain word or number.
    std::size_t e = p;
    for (int k = 0; k < 2 && e > 0 && kBefore.find(t[e - 1]) != std::string_view::npos; ++k) --e;
    if (e >= 4 && known_piece(packed4(t, e - 4))) {
      {
        const std::uint32_t piece = packed4(t, e - 4);
        std::size_t best = 0, from = 0;
        for (std::size_t at = head_slot(piece) & (heads_.size() - 1); heads_[at].form != kEmpty;
             at = (at + 1) & (heads_.size() - 1)) {
          const Head& h = heads_[at];
          if (h.piece != piece) continue;
          const std::size_t k = h.offset + 4;
          const std::size_t prefix = prefix_[h.form];
          if (k <= e && k > prefix && k > best && t.compare(e - k, k, std::string_view(forms_[h.form]).substr(0, k)) == 0 &&
              (random_[h.form] || !plain_word(t.substr(e - k + prefix, k - prefix)))) {
            best = k;
            from = e - k + prefix;
          }
        }
        if (best > 0) emit(begin, end, from, e - 1, 0, false, hits);
      }
    }
    // The tail after it: the key's last characters from the run on.
    std::size_t s = q;
    for (int k = 0; k < 2 && s < n && kAfter.find(t[s]) != std::string_view::npos; ++k) ++s;
    if (s + 4 <= n && known_piece(packed4(t, s))) {
      {
        const std::uint32_t piece = packed4(t, s);
        std::size_t best = 0;
        for (std::size_t at = head_slot(piece) & (heads_.size() - 1); heads_[at].form != kEmpty;
             at = (at + 1) & (heads_.size() - 1)) {
          const Head& h = heads_[at];
          if (h.piece != piece) continue;
          const std::string_view form(forms_[h.form]);
          const std::size_t k = form.size() - h.offset;
          if (s + k <= n && k > best && h.offset >= prefix_[h.form] && t.compare(s, k, form.substr(h.offset)) == 0 &&
              (random_[h.form] || !plain_word(t.substr(s, k)))) {
            best = k;
          }
        }
        if (best > 0) emit(begin, end, s, s + best - 1, 0, false, hits);
      }
    }
    p = q;
  }
}

void SecretMatcher::scan_joined(const Units& u, bool open_start, Hits& hits) const {
  for (const Table& t : tables_) {
    if (t.view == View::Folded) scan(t, u.bytes, u.begin, u.end, true, hits);
  }
  scan_short(u, open_start, false, true, hits);
}

void SecretMatcher::join_strings(std::string_view text, std::size_t offset, Buffers& buffers, Hits& hits,
                                 const std::function<void()>& check) const {
  const std::size_t first = hits.size();
  const auto scan_group = [&](Stream& joined, bool open) {
    normalize(joined, buffers.scratch);
    scan_joined(Units{joined.bytes, joined.begin, joined.end}, open, hits);
  };
  if (kQuotes.find(text) != std::string_view::npos) read_strings(Source{text}, 0, scan_group, check);
  for (std::size_t h = first; h < hits.size(); ++h) hits[h].first += offset, hits[h].second += offset;
}

void SecretMatcher::find(std::string_view text, std::size_t offset, bool open_start, bool open_end, Buffers& buffers,
                         Hits& hits) const {
  const std::size_t first = hits.size();
  Stream& norm = buffers.norm;
  identity(text, norm);
  normalize(norm, buffers.scratch);
  bool hex_built = false;
  for (const Table& t : tables_) {
    if (t.view == View::Hex && !hex_built) {
      hex_digits(norm, buffers.hex);
      hex_built = true;
    }
    const Stream& s = t.view == View::Hex ? buffers.hex : norm;
    scan(t, t.view == View::Exact ? std::string_view(norm.exact) : std::string_view(s.bytes), s.begin, s.end, false, hits);
  }
  scan_short(Units{norm.bytes, norm.begin, norm.end}, open_start, open_end, false, hits);
  beside_masks(norm.bytes, norm.begin, norm.end, hits);
  // Strings whose quotes are escaped for a level the text itself does not quote ("&quot;sk-&quot;,
  // &quot;pro&quot;" in an HTML page, "[\"sk-\", \"pro\"]" printed bare): read one layer down.
  if (holds_escaped_quotes(text)) {
    Stream& layer = buffers.layer;
    identity(text, layer);
    if (read_escapes(layer, buffers.scratch) > 0) {
      std::swap(layer, buffers.scratch);
      const auto scan_group = [&](Stream& joined, bool open) {
        Stream scratch;
        normalize(joined, scratch);
        scan_joined(Units{joined.bytes, joined.begin, joined.end}, open, hits);
      };
      read_strings(Source{layer.bytes, &layer.begin, &layer.end}, 1, scan_group, {});
    }
  }
  for (std::size_t h = first; h < hits.size(); ++h) hits[h].first += offset, hits[h].second += offset;
}

std::string SecretMatcher::redact(std::string_view text, const std::function<void()>& check) const {
  if (empty() || text.empty()) return std::string(text);
  Hits hits;
  Buffers buffers;  // reused from block to block
  // The strings of the whole text are read once, so that a key cut into strings far apart (one
  // character per streamed event of a long answer) is joined across the blocks; a text too long
  // for the spans of one reading has them read block by block.
  const bool whole = text.size() < 0xFFFFFFFFu - kBlock;
  for (std::size_t at = 0; at < text.size(); at += kBlock) {
    if (check) check();
    const std::size_t from = at > kMargin ? at - kMargin : 0;
    const std::size_t to = std::min(text.size(), at + kBlock + kMargin);
    find(text.substr(from, to - from), from, from > 0, to < text.size(), buffers, hits);
    if (!whole) join_strings(text.substr(from, to - from), from, buffers, hits, {});
  }
  if (whole) join_strings(text, 0, buffers, hits, check);
  if (hits.empty()) return std::string(text);
  std::sort(hits.begin(), hits.end());
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t h = 0; h < hits.size();) {
    std::size_t begin = hits[h].first, end = hits[h].second;
    // Whole characters, and every run that overlaps or touches this one.
    while (begin > 0 && begin < text.size() && is_continuation(text[begin])) --begin;
    for (;;) {
      while (end < text.size() && is_continuation(text[end])) ++end;
      if (h < hits.size() && hits[h].first <= end) {
        end = std::max(end, hits[h].second);
        ++h;
        continue;
      }
      break;
    }
    begin = std::max(begin, copied);
    out.append(text.substr(copied, begin - copied));
    if (begin < end) out.append(kMask);
    copied = std::max(copied, end);
  }
  out.append(text.substr(copied));
  return out;
}

namespace {

// The process-wide matcher. Readers take a reference to the current matcher under `mu` (briefly)
// and read it outside. A registration, one at a time under `write_mu`, adds to the current
// matcher in place when no reader holds it (no copy: registering N secrets costs about N times
// one), and otherwise to a copy made outside `mu` that then replaces it.
struct Known {
  std::mutex write_mu;
  std::mutex mu;
  std::unordered_set<std::string> secrets;
  std::shared_ptr<SecretMatcher> matcher;
};

// Never destroyed: log lines written from exit hooks still consult it.
Known& known() {
  static Known* k = new Known();
  return *k;
}

}  // namespace

void register_secret(std::string_view secret) {
  // A secret shorter than 4 bytes would take every occurrence of a common word or digit out of
  // every log line; the client that sent it still removes it from its own texts.
  if (secret.size() < SecretMatcher::kMaskPiece) return;
  Known& k = known();
  std::lock_guard write(k.write_mu);
  if (!k.secrets.emplace(secret).second) return;
  std::shared_ptr<SecretMatcher> current;
  {
    std::lock_guard lock(k.mu);
    if (k.matcher && k.matcher.use_count() == 1) {
      // No reader holds it, and none can take it while `mu` is held. The fence orders the last
      // reader's release of its reference before these writes.
      std::atomic_thread_fence(std::memory_order_acquire);
      k.matcher->add(secret);
      return;
    }
    current = k.matcher;
  }
  auto next = current ? std::make_shared<SecretMatcher>(*current) : std::make_shared<SecretMatcher>();
  current.reset();
  next->add(secret);
  std::lock_guard lock(k.mu);
  k.matcher = std::move(next);
}

void _forget_known_secrets() {
  Known& k = known();
  std::lock_guard write(k.write_mu);
  std::lock_guard lock(k.mu);
  k.secrets.clear();
  k.matcher.reset();
}

std::string redact_known_secrets(std::string_view text) {
  std::shared_ptr<const SecretMatcher> matcher;
  {
    Known& k = known();
    std::lock_guard lock(k.mu);
    matcher = k.matcher;
  }
  return matcher ? matcher->redact(text) : std::string(text);
}

std::string printable_error(std::string_view text) {
  return escape_control(redact_known_secrets(mask_urls_in_text(text)));
}

}  // namespace corvantis::core
