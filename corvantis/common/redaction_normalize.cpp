// The comparable form that a secret and a text are both brought into before they are compared
// (see redaction_internal.hpp): escapes read back, every character case-folded and canonically
// decomposed.
#include "corvantis/common/redaction_internal.hpp"

#include <algorithm>
#include <iterator>

namespace corvantis::core {
namespace redaction_detail {
namespace {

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


}  // namespace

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

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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

}  // namespace redaction_detail

std::string SecretMatcher::normalized(std::string_view text) {
  redaction_detail::Stream out, scratch;
  redaction_detail::identity(text, out);
  redaction_detail::normalize(out, scratch);
  return std::move(out.bytes);
}

}  // namespace corvantis::core
