#include "corvantis/common/redaction.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "corvantis/common/secret_matcher.hpp"
#include "corvantis/common/textform.hpp"

namespace corvantis::core {
namespace {

constexpr std::string_view kMask = "***";

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

// Start of the authority ("//" after the scheme), or npos when the text does not begin with
// "scheme://" (a letter, then letters, digits, "+", "-", "."). A "://" after anything else (a
// password holding it: "root:pa://ss@host") starts no authority.
std::size_t authority_begin(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0 || std::isalpha(static_cast<unsigned char>(url[0])) == 0) {
    return std::string_view::npos;
  }
  for (std::size_t i = 1; i < sep; ++i) {
    if (!is_scheme_char(url[i])) return std::string_view::npos;
  }
  return sep + 3;
}

// Start of the user information of a URL that may lack its scheme ("user:pw@host:port"): after
// "scheme://", or the start of the text when it does not begin with "scheme://" but holds an "@".
std::size_t userinfo_begin(std::string_view url) {
  const std::size_t begin = authority_begin(url);
  if (begin != std::string_view::npos) return begin;
  if (url.find('@') != std::string_view::npos) return 0;
  return std::string_view::npos;
}

bool ends_url(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0 || c == '"' || c == '\'' || c == '<' || c == '>' ||
         c == '`';
}

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool url_userinfo_ambiguous(std::string_view url) {
  const std::size_t begin = authority_begin(url);
  if (begin == std::string_view::npos) return false;
  const std::size_t end = url.find_first_of("/?#", begin);
  return end != std::string_view::npos && url.find('@', end) != std::string_view::npos;
}

std::string mask_url_userinfo(std::string_view url_in) {
  // Secret query parameters first ("?token=a@b/c"): an "@" inside one is no end of user information.
  const std::string unmasked = redact_secret_parameters(url_in);
  const std::string_view url(unmasked);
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
    // "user:pa://ss@host": the "://" is inside a password; the URL is the whole run.
    if (start > copied && text[start - 1] == ':') {
      while (start > copied && !ends_url(text[start - 1])) --start;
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

std::string redact_secrets(std::string_view text, const std::vector<std::string>& secrets) {
  return SecretMatcher(secrets).redact(text);
}

namespace {

// The end of a setting's value that starts at `v` (its name at `name_begin`), as the value's own
// syntax reads it: a quoted value ('...' or "...") to its closing quote, past backslash escapes and
// doubled quotes ("a""b"); a parameter of a URL's query to the next "&", "#" or white space (a
// password there is percent-encoded); a libpq setting to white space that no backslash escapes
// ("password=Tr0ub\ 4dor"); a setting of a "name=value;" connection string (a ";" before its name,
// or one after the value on its line) to the ";" or the end of the line, spaces and all
// ("Password=Tr0ub 4dor&3x;"). Where the two readings differ, the longer one is masked.
// `next_stop` remembers the next ";" or line break found, so that a text of many settings is read once.
std::size_t setting_value_end(std::string_view text, std::size_t name_begin, std::size_t v, bool query,
                              std::size_t& next_stop) {
  std::size_t end = v;
  if (end < text.size() && (text[end] == '\'' || text[end] == '"')) {
    const char quote = text[end++];
    while (end < text.size()) {
      if (text[end] == '\\' && end + 1 < text.size()) {
        end += 2;
      } else if (text[end] == quote && end + 1 < text.size() && text[end + 1] == quote) {
        end += 2;
      } else if (text[end] == quote) {
        break;
      } else {
        ++end;
      }
    }
    return end < text.size() ? end + 1 : end;
  }
  if (query) {
    while (end < text.size() && std::isspace(static_cast<unsigned char>(text[end])) == 0 && text[end] != '&' &&
           text[end] != '#') {
      ++end;
    }
    return end;
  }
  while (end < text.size() && std::isspace(static_cast<unsigned char>(text[end])) == 0) {
    end += text[end] == '\\' && end + 1 < text.size() && text[end + 1] != '\n' ? 2 : 1;
  }
  std::size_t before = name_begin;
  while (before > 0 && (text[before - 1] == ' ' || text[before - 1] == '\t')) --before;
  if (next_stop < v) {
    next_stop = v;
    while (next_stop < text.size() && text[next_stop] != ';' && text[next_stop] != '\n' && text[next_stop] != '\r') {
      ++next_stop;
    }
  }
  const bool after = next_stop < text.size() && text[next_stop] == ';';
  if ((before > 0 && text[before - 1] == ';') || after) {
    std::size_t e = next_stop;
    while (e > v && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
    end = std::max(end, e);
  }
  return end;
}

}  // namespace

std::string redact_password_settings(std::string_view text) {
  static constexpr std::string_view kKey = "password";
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0, next_stop = 0;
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
    // The value as its own syntax reads it (see setting_value_end); an unterminated quote runs to the end.
    const std::size_t v = setting_value_end(text, i, j, false, next_stop);
    out.append(text.substr(i, j - i));
    if (v > j) out.append(kMask);
    i = v;
  }
  return out;
}

namespace {

bool is_parameter_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.';
}

bool is_secret_parameter(std::string_view name) {
  std::string lower_name(name);
  for (char& c : lower_name) c = lower(c);
  static constexpr std::string_view kWhole[] = {"pass", "pwd", "sig", "auth", "key"};
  static constexpr std::string_view kEnding[] = {"password", "passwd", "token", "secret", "apikey", "_key", "-key",
                                                 ".key", "credential", "credentials", "signature", "_pwd", "_auth",
                                                 "authorization", "accountkey", "accesskey", "secretkey", "privatekey",
                                                 "masterkey", "sharedkey"};
  for (std::string_view w : kWhole) {
    if (lower_name == w) return true;
  }
  for (std::string_view e : kEnding) {
    if (lower_name.ends_with(e)) return true;
  }
  // A name in camel case ending in "Key" ("AccountKey=", "SharedAccessKey=").
  return name.size() > 3 && name.ends_with("Key") && std::islower(static_cast<unsigned char>(name[name.size() - 4])) != 0;
}

bool is_token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_' || c == '~' ||
         c == '+' || c == '/';
}

// The end of the credential of "Basic x" / "Bearer x" whose scheme word ends at `word_end`, or
// `word_end` when no credential follows: a token of 8 or more characters that is not a plain
// lower-case word ("Basic authentication" stays).
std::size_t scheme_credential_end(std::string_view text, std::size_t word_end, std::size_t& token_begin) {
  std::size_t t = word_end;
  while (t < text.size() && (text[t] == ' ' || text[t] == '\t')) ++t;
  if (t == word_end) return word_end;
  std::size_t e = t;
  bool plain_word = true;
  while (e < text.size() && is_token_char(text[e])) {
    plain_word = plain_word && std::islower(static_cast<unsigned char>(text[e])) != 0;
    ++e;
  }
  while (e < text.size() && text[e] == '=') ++e, plain_word = false;
  if (e - t < 8 || plain_word) return word_end;
  token_begin = t;
  return e;
}

}  // namespace

std::string redact_credential_fields(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  auto mask = [&](std::size_t from, std::size_t to) {
    out.append(text.substr(copied, from - copied));
    out.append(kMask);
    copied = to;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    // "Basic x" and "Bearer x", wherever they stand.
    if ((i == 0 || !is_parameter_name_char(text[i - 1])) && i >= copied) {
      for (std::string_view word : {std::string_view("basic"), std::string_view("bearer")}) {
        bool match = i + word.size() <= text.size();
        for (std::size_t k = 0; match && k < word.size(); ++k) match = lower(text[i + k]) == word[k];
        if (!match) continue;
        std::size_t token = 0;
        const std::size_t e = scheme_credential_end(text, i + word.size(), token);
        if (e > i + word.size()) {
          mask(token, e);
          i = e;
        }
        break;
      }
      if (i < copied) i = copied;
    }
    if (i >= text.size()) break;
    if (text[i] != ':') {
      ++i;
      continue;
    }
    // "name: value", "\"name\": \"value\"", "'name': 'value'" with a secret name.
    std::size_t name_end = i;
    while (name_end > copied && (text[name_end - 1] == ' ' || text[name_end - 1] == '\t')) --name_end;
    char quote = 0;
    if (name_end > copied && (text[name_end - 1] == '"' || text[name_end - 1] == '\'')) quote = text[--name_end];
    std::size_t name_begin = name_end;
    while (name_begin > copied && is_parameter_name_char(text[name_begin - 1])) --name_begin;
    const bool quoted_name = quote != 0 && name_begin > copied && text[name_begin - 1] == quote;
    if (name_begin == name_end || (quote != 0 && !quoted_name) ||
        !is_secret_parameter(text.substr(name_begin, name_end - name_begin)) || text.substr(i + 1).starts_with("//")) {
      ++i;
      continue;
    }
    std::size_t v = i + 1;
    while (v < text.size() && (text[v] == ' ' || text[v] == '\t')) ++v;
    if (v < text.size() && (text[v] == '"' || text[v] == '\'')) {
      const char q = text[v];
      std::size_t e = v + 1;
      while (e < text.size() && text[e] != q) e += (text[e] == '\\' && e + 1 < text.size()) ? 2 : 1;
      if (e > v + 1) mask(v + 1, std::min(e, text.size()));
      i = std::min(e + 1, text.size());
      continue;
    }
    // A scheme word stays readable ("Authorization: Bearer ***").
    for (std::string_view word : {std::string_view("basic"), std::string_view("bearer"), std::string_view("token")}) {
      bool match = v + word.size() < text.size() && text[v + word.size()] == ' ';
      for (std::size_t k = 0; match && k < word.size(); ++k) match = lower(text[v + k]) == word[k];
      if (match) {
        v += word.size();
        while (v < text.size() && text[v] == ' ') ++v;
        break;
      }
    }
    // Unquoted: to the end of the line, or, after a quoted name (JSON), to "," or "}".
    std::size_t e = v;
    while (e < text.size() && text[e] != '\n' && text[e] != '\r' &&
           !(quoted_name && (text[e] == ',' || text[e] == '}' || text[e] == ']'))) {
      ++e;
    }
    while (e > v && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
    if (e > v) mask(v, e);
    i = std::max(e, i + 1);
  }
  out.append(text.substr(std::min(copied, text.size())));
  return out;
}

std::string redact_secret_parameters(std::string_view text) {
  std::string out;
  std::size_t copied = 0, next_stop = 0;
  for (std::size_t eq = text.find('='); eq != std::string_view::npos; eq = text.find('=', eq + 1)) {
    if (eq < copied) continue;
    // The name before "=" (white space allowed between them).
    std::size_t name_end = eq;
    while (name_end > copied && (text[name_end - 1] == ' ' || text[name_end - 1] == '\t')) --name_end;
    std::size_t name_begin = name_end;
    while (name_begin > copied && is_parameter_name_char(text[name_begin - 1])) --name_begin;
    if (name_begin == name_end || !is_secret_parameter(text.substr(name_begin, name_end - name_begin))) continue;
    std::size_t v = eq + 1;
    while (v < text.size() && (text[v] == ' ' || text[v] == '\t')) ++v;
    const bool query = name_begin > 0 && (text[name_begin - 1] == '?' || text[name_begin - 1] == '&');
    const std::size_t end = setting_value_end(text, name_begin, v, query, next_stop);
    if (end == v) continue;
    out.append(text.substr(copied, v - copied));
    out.append(kMask);
    copied = end;
    eq = end - 1;
  }
  out.append(text.substr(copied));
  return out;
}

std::string mask_setting_value(std::string_view value) {
  const std::string v = redact_credential_fields(redact_secret_parameters(value));
  // URLs in a text are masked each by the URL rule; a value without one that still holds user
  // information is masked up to its last "@" below.
  if (std::string masked = mask_urls_in_text(v); masked != v) return masked;
  const std::size_t at = v.rfind('@');
  if (at != std::string::npos && v.substr(0, at).find(':') != std::string::npos) {
    // User information up to the last "@", whatever the password holds.
    std::string out;
    std::size_t begin = 0;
    if (const std::size_t authority = authority_begin(v); authority != std::string::npos && authority <= at) {
      out = v.substr(0, authority);
      begin = authority;
    }
    const std::string_view userinfo = std::string_view(v).substr(begin, at - begin);
    const std::size_t colon = userinfo.find(':');
    const std::string_view user = userinfo.substr(0, colon);
    if (colon != std::string_view::npos && user.find_first_of("@/?#:\"' \t") == std::string_view::npos) {
      out.append(user);
      out += ':';
    }
    out.append(kMask);
    out.append(mask_urls_in_text(std::string_view(v).substr(at)));
    return out;
  }
  return mask_urls_in_text(v);
}

std::string redacted_excerpt(std::string_view text, std::size_t max_chars, const std::vector<std::string>& secrets,
                             const std::function<void()>& check) {
  // Only the part that can be shown is redacted: the excerpt's characters and a margin after them,
  // so that a secret the cut runs through is still seen whole (or by a piece of it) and removed.
  constexpr std::size_t kMarginBytes = 4096;
  const std::size_t shown_bytes = utf8_prefix(text, max_chars).size();
  std::size_t window = std::min(text.size(), shown_bytes + kMarginBytes);
  while (window < text.size() && (static_cast<unsigned char>(text[window]) & 0xC0) == 0x80) ++window;
  const std::string clean = SecretMatcher(secrets).redact(text.substr(0, window), check);
  std::string cut = utf8_prefix(clean, max_chars);
  if (cut.size() == clean.size() && window == text.size()) return cut;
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
