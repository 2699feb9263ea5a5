#include "corvantis/common/redaction.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "corvantis/common/textform.hpp"

namespace corvantis::core {
namespace {

constexpr std::string_view kMask = "***";

// Start of the authority ("//" after the scheme), or npos when the text has no "scheme://".
std::size_t authority_begin(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::string_view::npos;
  return sep + 3;
}

// Start of the user information of a URL that may lack its scheme ("user:pw@host:port"): after
// "scheme://", or the start of the text when it has no "://" but an "@".
std::size_t userinfo_begin(std::string_view url) {
  const std::size_t begin = authority_begin(url);
  if (begin != std::string_view::npos) return begin;
  if (url.find("://") == std::string_view::npos && url.find('@') != std::string_view::npos) return 0;
  return std::string_view::npos;
}

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

bool ends_url(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0 || c == '"' || c == '\'' || c == '<' || c == '>' ||
         c == '`';
}

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

}  // namespace

bool url_userinfo_ambiguous(std::string_view url) {
  const std::size_t begin = authority_begin(url);
  if (begin == std::string_view::npos) return false;
  const std::size_t end = url.find_first_of("/?#", begin);
  return end != std::string_view::npos && url.find('@', end) != std::string_view::npos;
}

std::string mask_url_userinfo(std::string_view url) {
  const std::size_t begin = userinfo_begin(url);
  if (begin == std::string_view::npos) return std::string(url);
  // The exact user information ends at the last "@" before the first "/", "?" or "#"; when an "@"
  // follows one of them the password may hold it, so the masked part reaches the last "@".
  const std::size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < begin) return std::string(url);
  const std::string_view userinfo = url.substr(begin, at - begin);
  std::string out(url.substr(0, begin));
  const std::size_t colon = userinfo.find(':');
  if (colon != std::string_view::npos && userinfo.substr(0, colon).find_first_of("@/?#") == std::string_view::npos) {
    out.append(userinfo.substr(0, colon));
    out += ':';
  }
  out.append(kMask);
  out.append(url.substr(at));
  return out;
}

UrlUserinfo split_url_userinfo(std::string_view url) {
  const std::size_t begin = userinfo_begin(url);
  const std::size_t at = begin == std::string_view::npos ? std::string_view::npos : url.rfind('@');
  if (at == std::string_view::npos || at < begin) return {std::string(), std::string(url)};
  return {std::string(url.substr(begin, at - begin)), std::string(url.substr(0, begin)) + std::string(url.substr(at + 1))};
}

std::vector<std::string> url_userinfo_secrets(std::string_view url) {
  std::vector<std::string> out;
  const std::size_t begin = userinfo_begin(url);
  if (begin == std::string_view::npos) return out;
  const std::size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < begin) return out;
  std::string_view userinfo = url.substr(begin, at - begin);
  if (const std::size_t colon = userinfo.find(':'); colon != std::string_view::npos) userinfo.remove_prefix(colon + 1);
  if (userinfo.empty()) return out;
  out.emplace_back(userinfo);
  std::string decoded = percent_decode(userinfo);
  if (decoded != out.front()) out.push_back(std::move(decoded));
  return out;
}

namespace {

// `segment` (text outside any "scheme://" URL) with the password of every bare "user:pw@host" in it
// masked: in each run of characters that `ends_url` does not stop, the part after the first ":"
// up to the last "@" that a host follows.
void append_masking_bare_userinfo(std::string& out, std::string_view segment) {
  std::size_t i = 0;
  while (i < segment.size()) {
    if (ends_url(segment[i])) {
      out += segment[i++];
      continue;
    }
    std::size_t end = i;
    while (end < segment.size() && !ends_url(segment[end])) ++end;
    const std::string_view token = segment.substr(i, end - i);
    std::size_t at = token.rfind('@');
    while (at != std::string_view::npos && at > 0 &&
           !(at + 1 < token.size() && (std::isalnum(static_cast<unsigned char>(token[at + 1])) != 0 || token[at + 1] == '['))) {
      at = token.rfind('@', at - 1);
    }
    const std::size_t colon = token.find(':');
    if (at != std::string_view::npos && at > 0 && colon != std::string_view::npos && colon < at &&
        token.find("://") == std::string_view::npos) {
      out.append(token.substr(0, colon + 1));
      out.append(kMask);
      out.append(token.substr(at));
    } else {
      out.append(token);
    }
    i = end;
  }
}

}  // namespace

std::string mask_urls_in_text(std::string_view text, std::string (*mask)(std::string_view)) {
  std::string out;
  std::size_t copied = 0;  // text[0, copied) is already in `out`
  std::size_t search = 0;
  while (true) {
    const std::size_t sep = text.find("://", search);
    if (sep == std::string_view::npos) break;
    // The scheme: letters, digits, '+', '-', '.' back to a letter that starts it.
    std::size_t start = sep;
    while (start > copied && is_scheme_char(text[start - 1])) --start;
    while (start < sep && std::isalpha(static_cast<unsigned char>(text[start])) == 0) ++start;
    std::size_t end = sep + 3;
    while (end < text.size() && !ends_url(text[end])) ++end;
    if (start == sep) {  // no scheme in front of "://"
      search = sep + 3;
      continue;
    }
    if (text.substr(sep + 3, end - sep - 3).find_first_of(":@") != std::string_view::npos) {
      // A password holding white space or quotes: the user information may go on to an "@"
      // further on the line, before the next URL.
      // Only the part before the next "://" is looked at, so the text is read once overall.
      const std::size_t next_url = text.find("://", end);
      std::string_view rest = next_url == std::string_view::npos ? text.substr(end) : text.substr(end, next_url - end);
      if (const std::size_t nl = rest.find_first_of("\r\n"); nl != std::string_view::npos) rest = rest.substr(0, nl);
      if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
        end += at + 1;
        while (end < text.size() && !ends_url(text[end])) ++end;
      }
    }
    append_masking_bare_userinfo(out, text.substr(copied, start - copied));
    out += mask(text.substr(start, end - start));
    copied = end;
    search = end;
  }
  append_masking_bare_userinfo(out, text.substr(copied));
  return out;
}

std::vector<std::string> secret_forms(std::string_view secret) {
  std::vector<std::string> out;
  if (secret.empty()) return out;
  out.emplace_back(secret);
  // JSON string escaping, as servers echo a key inside a JSON error body.
  std::string json, json_slash;
  static const char* hex = "0123456789abcdef";
  for (unsigned char c : secret) {
    switch (c) {
      case '"': json += "\\\""; break;
      case '\\': json += "\\\\"; break;
      case '\n': json += "\\n"; break;
      case '\r': json += "\\r"; break;
      case '\t': json += "\\t"; break;
      case '\b': json += "\\b"; break;
      case '\f': json += "\\f"; break;
      default:
        if (c < 0x20) {
          json += "\\u00";
          json += hex[c >> 4];
          json += hex[c & 0xF];
        } else {
          json += static_cast<char>(c);
        }
    }
  }
  for (char c : json) {
    if (c == '/') json_slash += "\\/";
    else json_slash += c;
  }
  // Percent-encoding (upper- and lower-case hex) and form encoding (space as "+").
  static const char* HEX = "0123456789ABCDEF";
  std::string pct, pct_lower, form;
  for (unsigned char c : secret) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      pct += static_cast<char>(c);
      pct_lower += static_cast<char>(c);
      form += static_cast<char>(c);
    } else {
      pct += '%';
      pct += HEX[c >> 4];
      pct += HEX[c & 0xF];
      pct_lower += '%';
      pct_lower += hex[c >> 4];
      pct_lower += hex[c & 0xF];
      if (c == ' ') {
        form += '+';
      } else {
        form += '%';
        form += HEX[c >> 4];
        form += HEX[c & 0xF];
      }
    }
  }
  // A secret written percent-encoded (a URL's password) may come back decoded.
  std::string decoded = percent_decode(secret);
  std::string decoded_json;
  if (decoded != secret) decoded_json = nlohmann::json(decoded).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (decoded_json.size() >= 2) decoded_json = decoded_json.substr(1, decoded_json.size() - 2);
  if (decoded == secret) decoded.clear();
  // JSON with every non-ASCII character escaped ("\u20ac", surrogate pairs beyond the BMP), hex
  // digits in either case, as Python's json.dumps writes it; and HTML entities, as error pages
  // escape quotes, ampersands and angle brackets (named, decimal and hexadecimal).
  std::string json_ascii, json_ascii_upper, html_named, html_apos, html_decimal, html_hex;
  {
    static const char* HEXU = "0123456789ABCDEF";
    auto u_escape = [&](std::string& o, unsigned v, const char* digits) {
      o += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) o += digits[(v >> shift) & 0xF];
    };
    for (char32_t cp : utf8_decode(json)) {
      if (cp < 0x80) {
        json_ascii += static_cast<char>(cp);
        json_ascii_upper += static_cast<char>(cp);
      } else if (cp < 0x10000) {
        u_escape(json_ascii, cp, hex);
        u_escape(json_ascii_upper, cp, HEXU);
      } else {
        const unsigned v = cp - 0x10000, hi = 0xD800 + (v >> 10), lo = 0xDC00 + (v & 0x3FF);
        for (unsigned half : {hi, lo}) {
          u_escape(json_ascii, half, hex);
          u_escape(json_ascii_upper, half, HEXU);
        }
      }
    }
    if (!utf8_valid(json)) json_ascii.clear(), json_ascii_upper.clear();
    for (unsigned char c : secret) {
      switch (c) {
        case '&': html_named += "&amp;"; html_apos += "&amp;"; html_decimal += "&#38;"; html_hex += "&#x26;"; break;
        case '<': html_named += "&lt;"; html_apos += "&lt;"; html_decimal += "&#60;"; html_hex += "&#x3c;"; break;
        case '>': html_named += "&gt;"; html_apos += "&gt;"; html_decimal += "&#62;"; html_hex += "&#x3e;"; break;
        case '"': html_named += "&quot;"; html_apos += "&quot;"; html_decimal += "&#34;"; html_hex += "&#x22;"; break;
        case '\'': html_named += "&#x27;"; html_apos += "&apos;"; html_decimal += "&#39;"; html_hex += "&#x27;"; break;
        default:
          for (std::string* h : {&html_named, &html_apos, &html_decimal, &html_hex}) *h += static_cast<char>(c);
      }
    }
  }
  for (std::string* f : {&json, &json_slash, &pct, &pct_lower, &form, &decoded, &decoded_json, &json_ascii,
                         &json_ascii_upper, &html_named, &html_apos, &html_decimal, &html_hex}) {
    if (f->empty()) continue;
    if (std::find(out.begin(), out.end(), *f) == out.end()) out.push_back(std::move(*f));
  }
  return out;
}

namespace {

// One character of a secret: its UTF-8 bytes and its code point (none for a byte that is not
// valid UTF-8, which can only come back as it is or percent-encoded).
struct Unit {
  std::string_view bytes;
  std::optional<char32_t> cp;
};

std::vector<Unit> units_of(std::string_view s) {
  std::vector<Unit> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (!ok) {
      out.push_back({s.substr(i, 1), std::nullopt});
      ++i;
      continue;
    }
    const std::u32string cps = utf8_decode(s.substr(i, len));
    out.push_back({s.substr(i, len), cps.size() == 1 ? std::optional<char32_t>(cps[0]) : std::nullopt});
    i += len;
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of "\uXXXX" at text[p], or -1.
long json_u_at(std::string_view text, std::size_t p) {
  if (p + 6 > text.size() || text[p] != '\\' || text[p + 1] != 'u') return -1;
  long v = 0;
  for (std::size_t k = 2; k < 6; ++k) {
    const int h = hex_value(text[p + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

bool starts_with_nocase(std::string_view text, std::size_t p, std::string_view word) {
  if (p + word.size() > text.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (lower(text[p + k]) != word[k]) return false;
  }
  return true;
}

// Calls `emit(end)` for every way text[p, end) spells the character `u`: as it is,
// percent-encoded (either case, "+" for a space), JSON-escaped ("\"", "\/", "\n", "\uXXXX" in
// either case, a surrogate pair beyond the BMP) or as an HTML entity (named, decimal, hexadecimal).
template <class Emit>
void spellings(std::string_view text, std::size_t p, const Unit& u, Emit&& emit) {
  if (p >= text.size()) return;
  const std::string_view rest = text.substr(p);
  if (rest.starts_with(u.bytes)) emit(p + u.bytes.size());
  if (text[p] == '%' && p + 3 * u.bytes.size() <= text.size()) {
    bool ok = true;
    for (std::size_t k = 0; ok && k < u.bytes.size(); ++k) {
      const std::size_t q = p + 3 * k;
      const int hi = text[q] == '%' ? hex_value(text[q + 1]) : -1, lo = hi < 0 ? -1 : hex_value(text[q + 2]);
      ok = lo >= 0 && static_cast<unsigned char>(u.bytes[k]) == static_cast<unsigned>(hi * 16 + lo);
    }
    if (ok) emit(p + 3 * u.bytes.size());
  }
  if (!u.cp) return;
  const char32_t cp = *u.cp;
  if (cp == ' ' && text[p] == '+') emit(p + 1);
  if (text[p] == '\\' && p + 1 < text.size()) {
    const char e = text[p + 1];
    const char32_t short_form = e == '"' ? U'"' : e == '\\' ? U'\\' : e == '/' ? U'/' : e == 'n' ? U'\n'
                              : e == 'r' ? U'\r' : e == 't' ? U'\t' : e == 'b' ? U'\b' : e == 'f' ? U'\f' : 0;
    if (short_form != 0 && short_form == cp) emit(p + 2);
    const long v = json_u_at(text, p);
    if (v >= 0) {
      if (cp < 0x10000 && static_cast<char32_t>(v) == cp) emit(p + 6);
      if (cp >= 0x10000 && static_cast<char32_t>(v) == 0xD800 + ((cp - 0x10000) >> 10) &&
          json_u_at(text, p + 6) == static_cast<long>(0xDC00 + ((cp - 0x10000) & 0x3FF))) {
        emit(p + 12);
      }
    }
  }
  if (text[p] == '&') {
    static constexpr std::pair<std::string_view, char32_t> kNamed[] = {
        {"&quot;", U'"'}, {"&amp;", U'&'}, {"&lt;", U'<'}, {"&gt;", U'>'}, {"&apos;", U'\''}, {"&nbsp;", 0xA0}};
    for (const auto& [name, c] : kNamed) {
      if (c == cp && starts_with_nocase(text, p, name)) emit(p + name.size());
    }
    if (p + 1 < text.size() && text[p + 1] == '#') {
      std::size_t q = p + 2;
      const bool hexadecimal = q < text.size() && (text[q] == 'x' || text[q] == 'X');
      if (hexadecimal) ++q;
      unsigned long v = 0;
      const std::size_t digits_begin = q;
      while (q < text.size() && q - digits_begin < 10) {
        const int d = hexadecimal ? hex_value(text[q]) : (text[q] >= '0' && text[q] <= '9' ? text[q] - '0' : -1);
        if (d < 0) break;
        v = v * (hexadecimal ? 16 : 10) + static_cast<unsigned long>(d);
        ++q;
      }
      if (q > digits_begin && q < text.size() && text[q] == ';' && v == cp) emit(q + 1);
    }
  }
}

// The positions where a spelling of units[from, to) that starts at text[p] can end (see
// `spellings`); each step keeps the few positions reachable so far, so this is linear.
std::vector<std::size_t> spelled_ends(std::string_view text, std::size_t p, const std::vector<Unit>& units,
                                      std::size_t from, std::size_t to) {
  std::vector<std::size_t> at{p}, next;
  for (std::size_t k = from; k < to && !at.empty(); ++k) {
    next.clear();
    for (std::size_t q : at) {
      spellings(text, q, units[k], [&](std::size_t e) {
        if (std::find(next.begin(), next.end(), e) == next.end()) next.push_back(e);
      });
    }
    at.swap(next);
  }
  return at;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

constexpr std::size_t kMinPiece = 4;  // characters of a secret that count as a piece of it
// How far from a mask a piece from the middle of a secret, as it is, is looked for (bytes). Heads
// and tails in any spelling are looked for as far as the secret reaches.
constexpr std::size_t kRawPieceReach = 64;

struct Secret {
  std::string_view text;
  std::vector<Unit> units;
};

std::vector<Secret> prepared(const std::vector<std::string>& secrets) {
  std::vector<Secret> out;
  for (const std::string& s : secrets) {
    if (s.empty()) continue;
    if (std::any_of(out.begin(), out.end(), [&](const Secret& o) { return o.text == s; })) continue;
    out.push_back({s, units_of(s)});
  }
  return out;
}

// Start of a mask a service writes around what it shows of a key ("***", "•••", "…", "..."), and
// its end; npos when none starts at text[i].
std::size_t mask_end_at(std::string_view text, std::size_t i) {
  auto run = [&](std::string_view piece, std::size_t min_count) {
    std::size_t e = i, n = 0;
    while (text.substr(e).starts_with(piece)) e += piece.size(), ++n;
    return n >= min_count ? e : std::string_view::npos;
  };
  for (const auto& [piece, min_count] : {std::pair<std::string_view, std::size_t>{"*", 3}, {"\u2022", 3},
                                         {"\u25cf", 3}, {"\u2026", 1}, {".", 3}}) {
    const std::size_t e = run(piece, min_count);
    if (e != std::string_view::npos) return e;
  }
  // The ellipsis JSON-escaped or as an HTML entity.
  for (std::string_view spelled : {"\\u2026", "&hellip;", "&#8230;", "&#x2026;"}) {
    if (starts_with_nocase(text, i, spelled)) return i + spelled.size();
  }
  return std::string_view::npos;
}

// Where the longest head of a secret (at least kMinPiece characters, in any spelling) that ends at
// `end` begins; `end` when none does.
std::size_t head_piece_begin(std::string_view text, std::size_t end, const std::vector<Secret>& secrets,
                             std::size_t floor) {
  std::size_t best = end;
  for (const Secret& s : secrets) {
    if (s.units.size() < kMinPiece) continue;
    const std::size_t reach = std::min<std::size_t>(s.text.size(), 256) * 12;
    const std::size_t lowest = end > floor + reach ? end - reach : floor;
    std::vector<std::size_t> at, next;
    for (std::size_t j = lowest; j + kMinPiece <= end && j < best; ++j) {
      at.assign(1, j);
      bool found = false;
      for (std::size_t k = 0; k < s.units.size() && !at.empty() && !found; ++k) {
        next.clear();
        for (std::size_t q : at) {
          spellings(text, q, s.units[k], [&](std::size_t e) {
            if (e <= end && std::find(next.begin(), next.end(), e) == next.end()) next.push_back(e);
          });
        }
        at.swap(next);
        found = k + 1 >= kMinPiece && std::find(at.begin(), at.end(), end) != at.end();
      }
      if (found) {
        best = j;
        break;
      }
    }
  }
  // A piece of the secret as it is (not only its head), read back from `end`.
  for (const Secret& s : secrets) {
    for (std::size_t len = std::min<std::size_t>({s.text.size(), kRawPieceReach, end - floor}); len >= kMinPiece; --len) {
      if (end - len < best && s.text.find(text.substr(end - len, len)) != std::string_view::npos) {
        best = end - len;
        break;
      }
    }
  }
  return best;
}

// Where the longest tail of a secret (at least kMinPiece characters, in any spelling) that begins
// at `begin` ends; `begin` when none does.
std::size_t tail_piece_end(std::string_view text, std::size_t begin, const std::vector<Secret>& secrets) {
  std::size_t best = begin;
  for (const Secret& s : secrets) {
    const std::size_t n = s.units.size();
    for (std::size_t from = 0; from + kMinPiece <= n; ++from) {
      const std::vector<std::size_t> ends = spelled_ends(text, begin, s.units, from, n);
      if (!ends.empty()) {
        best = std::max(best, *std::max_element(ends.begin(), ends.end()));
        break;  // the longest tail of this secret
      }
    }
    // A piece of the secret as it is (not only its tail).
    const std::size_t avail = text.size() - begin;
    for (std::size_t len = std::min<std::size_t>({s.text.size(), kRawPieceReach, avail}); len >= kMinPiece; --len) {
      if (begin + len > best && s.text.find(text.substr(begin, len)) != std::string_view::npos) {
        best = begin + len;
        break;
      }
    }
  }
  return best;
}

// Extends [begin, end) to whole UTF-8 characters of `text`.
void widen_to_characters(std::string_view text, std::size_t& begin, std::size_t& end) {
  while (begin > 0 && begin < text.size() && is_continuation(text[begin])) --begin;
  while (end < text.size() && is_continuation(text[end])) ++end;
}

// The text with every spelling of every secret replaced by "***" (longest first at each
// position), whole characters only.
std::string replace_spellings(std::string_view text, const std::vector<Secret>& secrets) {
  bool first_char[256] = {false};
  for (const Secret& s : secrets) {
    first_char[static_cast<unsigned char>(s.text[0])] = true;
    if (s.units[0].cp == U' ') first_char[static_cast<unsigned char>('+')] = true;
  }
  if (!secrets.empty()) {
    for (char c : {'%', '\\', '&'}) first_char[static_cast<unsigned char>(c)] = true;
  }
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t matched = i;
    if (first_char[static_cast<unsigned char>(text[i])]) {
      for (const Secret& s : secrets) {
        for (std::size_t e : spelled_ends(text, i, s.units, 0, s.units.size())) matched = std::max(matched, e);
      }
    }
    if (matched == i) {
      out += text[i++];
      continue;
    }
    // A secret that begins or ends inside a character takes the whole character with it.
    std::size_t begin = i;
    widen_to_characters(text, begin, matched);
    out.resize(out.size() - (i - begin));
    out.append(kMask);
    i = matched;
  }
  return out;
}

// The text with the pieces of a secret that a service showed around its own mask
// ("Qz7#Kp*****Ym9L") removed, and the mask kept.
std::string drop_pieces_by_masks(std::string_view text, const std::vector<Secret>& secrets) {
  std::string out;
  std::size_t copied = 0;  // text[0, copied) is in `out`
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t mask_end = (text[i] == '*' || text[i] == '.' || text[i] == '\\' || text[i] == '&' ||
                                  static_cast<unsigned char>(text[i]) == 0xE2)
                                     ? mask_end_at(text, i)
                                     : std::string_view::npos;
    if (mask_end == std::string_view::npos) {
      ++i;
      continue;
    }
    std::size_t head = head_piece_begin(text, i, secrets, copied);
    std::size_t tail = tail_piece_end(text, mask_end, secrets);
    std::size_t unused_end = i, unused_begin = mask_end;
    widen_to_characters(text, head, unused_end);
    widen_to_characters(text, unused_begin, tail);
    out.append(text.substr(copied, head - copied));
    out.append(text.substr(i, mask_end - i));
    copied = tail;
    i = std::max(tail, mask_end);
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::string redact_secrets(std::string_view text, const std::vector<std::string>& secrets) {
  const std::vector<Secret> prepared_secrets = prepared(secrets);
  if (prepared_secrets.empty()) return std::string(text);
  const std::string replaced = replace_spellings(text, prepared_secrets);
  return drop_pieces_by_masks(replaced, prepared_secrets);
}

std::string redact_password_settings(std::string_view text) {
  static constexpr std::string_view kKey = "password";
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // Case-insensitive "password" at i.
    bool key = i + kKey.size() <= text.size();
    for (std::size_t k = 0; key && k < kKey.size(); ++k) key = lower(text[i + k]) == kKey[k];
    if (!key) {
      out += text[i++];
      continue;
    }
    std::size_t j = i + kKey.size();
    while (j < text.size() && std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    if (j >= text.size() || text[j] != '=') {
      out.append(text.substr(i, kKey.size()));
      i += kKey.size();
      continue;
    }
    ++j;
    while (j < text.size() && std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    std::size_t v = j;
    if (v < text.size() && text[v] == '\'') {
      // Quoted value with backslash escapes; an unterminated quote runs to the end.
      ++v;
      while (v < text.size() && text[v] != '\'') v += (text[v] == '\\' && v + 1 < text.size()) ? 2 : 1;
      if (v < text.size()) ++v;
    } else {
      while (v < text.size() && !std::isspace(static_cast<unsigned char>(text[v]))) ++v;
    }
    out.append(text.substr(i, j - i));
    if (v > j) out.append(kMask);
    i = v;
  }
  return out;
}

std::string redacted_excerpt(std::string_view text, std::size_t max_chars, const std::vector<std::string>& secrets) {
  const std::string clean = redact_secrets(text, secrets);
  std::string cut = utf8_prefix(clean, max_chars);
  if (cut.size() == clean.size()) return cut;
  // The text goes on after the cut: a tail of the excerpt that begins a secret (in any spelling,
  // the last character perhaps spelled only in part: "\u20", "&am", "%2") could be the first
  // characters of one that the cut separated from its rest.
  const std::string_view shown(cut);
  auto begins_secret_at = [&](std::size_t j, const Secret& s) {
    std::vector<std::size_t> at{j}, next;
    for (std::size_t k = 0; k < s.units.size() && !at.empty(); ++k) {
      next.clear();
      for (std::size_t q : at) {
        if (q == shown.size()) return true;
        const std::string_view partial = shown.substr(q);
        if (partial.size() < 12 && (partial[0] == '\\' || partial[0] == '&' || partial[0] == '%')) return true;
        spellings(shown, q, s.units[k], [&](std::size_t e) {
          if (std::find(next.begin(), next.end(), e) == next.end()) next.push_back(e);
        });
      }
      at.swap(next);
    }
    return false;
  };
  std::size_t keep = cut.size();
  for (const Secret& s : prepared(secrets)) {
    const std::size_t reach = s.text.size() * 12;
    for (std::size_t j = shown.size() > reach ? shown.size() - reach : 0; j < keep; ++j) {
      if (begins_secret_at(j, s)) {
        keep = j;
        break;
      }
    }
  }
  std::size_t unused = keep;
  widen_to_characters(shown, keep, unused);
  cut.resize(keep);
  return cut + "...";
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int hi = text[i] == '%' && i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
    const int lo = hi < 0 ? -1 : hex_value(text[i + 2]);
    if (lo >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string escape_control(std::string_view text) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 0xF];
      }
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // C1 controls (NEL among them).
      const auto d = static_cast<unsigned char>(text[i + 1]);
      out += "\\x";
      out += hex[d >> 4];
      out += hex[d & 0xF];
      ++i;
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      // LINE SEPARATOR and PARAGRAPH SEPARATOR.
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace corvantis::core
