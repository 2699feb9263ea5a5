// URL user information: one masking rule for every URL of the project (see redaction.hpp), the
// secrets a URL carries, and the URLs in a text.
#include "corvantis/common/redaction.hpp"

#include <cctype>

#include "corvantis/common/redaction_internal.hpp"

namespace corvantis::core {
using namespace redaction_detail;

namespace {

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

}  // namespace

// Start of the authority ("//" after the scheme), or npos when the text does not begin with
// "scheme://" (a letter, then letters, digits, "+", "-", "."). A "://" after anything else (a
// password holding it: "root:pa://ss@host") starts no authority.
std::size_t redaction_detail::authority_begin(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0 || std::isalpha(static_cast<unsigned char>(url[0])) == 0) {
    return std::string_view::npos;
  }
  for (std::size_t i = 1; i < sep; ++i) {
    if (!is_scheme_char(url[i])) return std::string_view::npos;
  }
  return sep + 3;
}

namespace {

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

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int hi = text[i] == '%' && i + 2 < text.size() ? hex_digit(text[i + 1]) : -1;
    const int lo = hi < 0 ? -1 : hex_digit(text[i + 2]);
    if (lo >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace corvantis::core
