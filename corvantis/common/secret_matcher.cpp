#include "corvantis/common/secret_matcher.hpp"

#include <algorithm>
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

// A text being read back, each byte with the span of the original text it was spelled in.
struct Stream {
  std::string bytes;
  std::string exact;  // after `fold`: the bytes before case and "+" were folded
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
      {"&quot;", U'"'}, {"&amp;", U'&'}, {"&lt;", U'<'}, {"&gt;", U'>'}, {"&apos;", U'\''}, {"&nbsp;", 0xA0}};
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
// escapes and HTML entities.
void read_escapes(const Stream& in, Stream& out) {
  out.clear(in.bytes.size());
  const std::string_view t(in.bytes);
  std::size_t p = 0;
  while (p < t.size()) {
    // A run without escapes is copied as it is.
    std::size_t plain = t.find_first_of("\\%&", p);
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
  }
}

// The last step of the comparable form: a character up to U+00FF as one byte, any other as its
// UTF-8 bytes, a byte that is no UTF-8 as it is; ASCII letters in lower case; "+" as a space.
void fold(const Stream& in, Stream& out) {
  out.clear(in.bytes.size());
  const std::string_view t(in.bytes);
  auto folded = [](unsigned char b) -> char {
    if (b >= 'A' && b <= 'Z') return static_cast<char>(b - 'A' + 'a');
    if (b == '+') return ' ';
    return static_cast<char>(b);
  };
  std::size_t p = 0;
  while (p < t.size()) {
    // A run of ASCII: copied, then folded in place.
    std::size_t ascii = p;
    while (ascii < t.size() && static_cast<unsigned char>(t[ascii]) < 0x80) ++ascii;
    if (ascii > p) {
      const std::size_t at = out.bytes.size();
      out.copy(in, p, ascii);
      out.exact.append(t.substr(p, ascii - p));
      for (std::size_t k = at; k < out.bytes.size(); ++k) out.bytes[k] = folded(static_cast<unsigned char>(out.bytes[k]));
      p = ascii;
      continue;
    }
    const auto c = static_cast<unsigned char>(t[p]);
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 1 && p + len <= t.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(t[p + k]) & 0xC0) == 0x80;
    if (!ok) {
      out.push(folded(c), in.begin[p], in.end[p]);
      out.exact.push_back(static_cast<char>(c));
      ++p;
      continue;
    }
    const std::uint32_t s = in.begin[p], e = in.end[p + len - 1];
    if (len == 2) {
      const unsigned cp = ((c & 0x1F) << 6) | (static_cast<unsigned char>(t[p + 1]) & 0x3F);
      if (cp < 0x100) {
        out.push(folded(static_cast<unsigned char>(cp)), s, e);
        out.exact.push_back(static_cast<char>(cp));
        p += 2;
        continue;
      }
    }
    for (std::size_t k = 0; k < len; ++k) out.push(t[p + k], s, e);
    out.exact.append(t.substr(p, len));
    p += len;
  }
}

// The comparable form of `text` into `out` (`scratch` reused between calls).
void normalize(std::string_view text, Stream& out, Stream& scratch) {
  scratch.clear(text.size());
  scratch.bytes.assign(text);
  for (std::size_t i = 0; i < text.size(); ++i) {
    scratch.begin.push_back(static_cast<std::uint32_t>(i));
    scratch.end.push_back(static_cast<std::uint32_t>(i + 1));
  }
  read_escapes(scratch, out);
  if (out.bytes.find_first_of("\\%&") == std::string::npos) {
    fold(out, scratch);  // nothing left to read back
    std::swap(out, scratch);
    return;
  }
  read_escapes(out, scratch);
  fold(scratch, out);
}

std::uint64_t piece_mask(std::size_t length) {
  return length >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * length)) - 1;
}

std::size_t filter_slot(std::uint64_t piece) { return static_cast<std::size_t>((piece * 0x9E3779B97F4A7C15ull) >> 48); }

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
  normalize(text, out, scratch);
  return std::move(out.bytes);
}

SecretMatcher::SecretMatcher(const std::vector<std::string>& secrets) {
  for (const std::string& s : secrets) add(s);
}

SecretMatcher::Table& SecretMatcher::table(std::size_t length, bool exact) {
  for (Table& t : tables_) {
    if (t.length == length && t.exact == exact) return t;
  }
  tables_.push_back(Table{length, exact, {}, std::vector<std::uint64_t>((std::size_t{1} << 16) / 64, 0)});
  return tables_.back();
}

void SecretMatcher::add_form(std::string_view form, std::size_t piece, bool exact) {
  if (form.empty()) return;
  const std::size_t length = std::min(piece, form.size());
  Table& t = table(length, exact);
  std::uint64_t reg = 0;
  const std::size_t before = t.pieces.size();
  for (std::size_t i = 0; i < form.size(); ++i) {
    reg = (reg << 8) | static_cast<unsigned char>(form[i]);
    if (i + 1 < length) continue;
    const std::uint64_t p = reg & piece_mask(length);
    t.pieces.push_back(p);
    const std::size_t slot = filter_slot(p);
    t.filter[slot / 64] |= std::uint64_t{1} << (slot % 64);
  }
  std::sort(t.pieces.begin() + static_cast<std::ptrdiff_t>(before), t.pieces.end());
  std::inplace_merge(t.pieces.begin(), t.pieces.begin() + static_cast<std::ptrdiff_t>(before), t.pieces.end());
  t.pieces.erase(std::unique(t.pieces.begin(), t.pieces.end()), t.pieces.end());
}

void SecretMatcher::add(std::string_view secret) {
  if (secret.empty()) return;
  add_form(normalized(secret), kPiece, false);
  // Its bytes read as Latin-1 by a server, and shown as UTF-8 or "\u00e2"-escaped again.
  if (std::any_of(secret.begin(), secret.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    std::string latin1;
    for (unsigned char c : secret) {
      if (c < 0x80) {
        latin1 += static_cast<char>(c);
      } else {
        latin1 += static_cast<char>(0xC0 | (c >> 6));
        latin1 += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    add_form(normalized(latin1), kPiece, false);
  }
  // Its base64 at each alignment within the encoded bytes (only the characters its bytes alone
  // decide), standard and URL-safe, compared in its own case (base64 has no other), by runs of
  // kBase64Piece characters (enough for 4 bytes at any alignment); and its hex. Forms shorter than
  // a piece would match too much.
  for (std::size_t shift = 0; shift < 3 && shift < secret.size(); ++shift) {
    const std::string_view bytes = secret.substr(shift);
    std::string b64 = base64_encode(bytes);
    if (shift > 0) b64.resize(bytes.size() * 8 / 6);
    for (int alphabet = 0; alphabet < 2; ++alphabet) {
      if (alphabet == 1) {
        std::replace(b64.begin(), b64.end(), '+', '-');
        std::replace(b64.begin(), b64.end(), '/', '_');
      }
      if (b64.size() >= kBase64Piece) add_form(b64, kBase64Piece, /*exact=*/true);
    }
  }
  const std::string hex = lower_hex(secret);
  if (hex.size() >= kHexPiece) add_form(hex, kHexPiece, false);
}

struct SecretMatcher::Buffers {
  Stream norm, scratch;
};

void SecretMatcher::find(std::string_view text, std::size_t offset, Buffers& buffers,
                         std::vector<std::pair<std::size_t, std::size_t>>& hits) const {
  Stream& norm = buffers.norm;
  normalize(text, norm, buffers.scratch);
  const std::string_view n(norm.bytes), exact(norm.exact);
  std::uint64_t reg = 0, reg_exact = 0;
  for (std::size_t i = 0; i < n.size(); ++i) {
    reg = (reg << 8) | static_cast<unsigned char>(n[i]);
    reg_exact = (reg_exact << 8) | static_cast<unsigned char>(exact[i]);
    for (const Table& t : tables_) {
      if (i + 1 < t.length) continue;
      const std::uint64_t p = (t.exact ? reg_exact : reg) & piece_mask(t.length);
      const std::size_t slot = filter_slot(p);
      if ((t.filter[slot / 64] >> (slot % 64) & 1) == 0) continue;
      if (!std::binary_search(t.pieces.begin(), t.pieces.end(), p)) continue;
      hits.emplace_back(offset + norm.begin[i + 1 - t.length], offset + norm.end[i]);
    }
  }
}

std::string SecretMatcher::redact(std::string_view text, const std::function<void()>& check) const {
  if (tables_.empty() || text.empty()) return std::string(text);
  std::vector<std::pair<std::size_t, std::size_t>> hits;
  Buffers buffers;  // reused from block to block
  for (std::size_t at = 0; at < text.size(); at += kBlock) {
    if (check) check();
    const std::size_t from = at > kMargin ? at - kMargin : 0;
    const std::size_t to = std::min(text.size(), at + kBlock + kMargin);
    find(text.substr(from, to - from), from, buffers, hits);
  }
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

struct Known {
  std::mutex mu;
  std::vector<std::string> secrets;
  std::shared_ptr<const SecretMatcher> matcher;
};

// Never destroyed: log lines written from exit hooks still consult it.
Known& known() {
  static Known* k = new Known();
  return *k;
}

}  // namespace

void register_secret(std::string_view secret) {
  // A secret shorter than a piece would take every occurrence of a common word or digit out of
  // every log line; the client that sent it still removes it from its own texts.
  if (secret.size() < SecretMatcher::kPiece) return;
  Known& k = known();
  std::lock_guard lock(k.mu);
  if (std::find(k.secrets.begin(), k.secrets.end(), secret) != k.secrets.end()) return;
  k.secrets.emplace_back(secret);
  auto next = k.matcher ? std::make_shared<SecretMatcher>(*k.matcher) : std::make_shared<SecretMatcher>();
  next->add(secret);
  k.matcher = std::move(next);
}

void _forget_known_secrets() {
  Known& k = known();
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
