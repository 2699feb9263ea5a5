// The spellings a secret comes back in, and redaction with the secrets a caller names (a client's
// key, a connection string's passwords).
#include "corvantis/common/redaction.hpp"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "corvantis/common/redaction_internal.hpp"
#include "corvantis/common/textform.hpp"

namespace corvantis::core {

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

std::vector<std::string> echoed_forms(const std::vector<std::string>& secrets) {
  std::vector<std::string> out;
  for (const std::string& secret : secrets) {
    for (std::string& form : secret_forms(secret)) out.push_back(std::move(form));
  }
  return out;
}

std::string redact_secrets(std::string_view text, const std::vector<std::string>& secrets) {
  return SecretMatcher(secrets).redact(text);
}

std::string redact_credentials(std::string text, const std::vector<std::string>& secrets) {
  text = redact_secrets(text, echoed_forms(secrets));
  text = redact_password_settings(text);
  return mask_urls_in_text(text);
}

std::string redact_password_pieces(std::string text, const std::vector<std::string>& passwords) {
  if (passwords.empty()) return text;
  // The longest run at `i` that is a piece of one of the passwords beginning where a parser may
  // have cut the password into tokens (its start, or after a character that is neither a letter, a
  // digit nor "_"): "bogus_option" of "pw bogus_option=1" may be shown, "option" not alone.
  auto run_at = [&](std::size_t i) {
    std::size_t best = 0;
    for (const std::string& p : passwords) {
      for (std::size_t j = p.find(text[i]); j != std::string::npos; j = p.find(text[i], j + 1)) {
        if (j > 0 && (std::isalnum(static_cast<unsigned char>(p[j - 1])) != 0 || p[j - 1] == '_')) continue;
        std::size_t n = 0;
        while (i + n < text.size() && j + n < p.size() && text[i + n] == p[j + n]) ++n;
        best = std::max(best, n);
      }
    }
    return best;
  };
  // Whole characters only: a run never begins or ends inside a UTF-8 sequence.
  auto continuation = [&](std::size_t i) { return i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const bool word_start =
        !continuation(i) && (i == 0 || !std::isalnum(static_cast<unsigned char>(text[i - 1])));
    std::size_t n = word_start ? run_at(i) : 0;
    if (n >= 4) {
      while (continuation(i + n)) ++n;
      out += "***";
      i += n;
    } else {
      out += text[i++];
    }
  }
  return out;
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

}  // namespace corvantis::core
