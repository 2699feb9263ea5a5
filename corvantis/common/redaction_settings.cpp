// Secret settings and credential fields: the value of a setting whose name says it holds a secret,
// masked as its own syntax reads it, and credentials in the shapes of headers and JSON.
#include "corvantis/common/redaction.hpp"

#include <algorithm>
#include <cctype>

#include "corvantis/common/redaction_internal.hpp"

namespace corvantis::core {
using namespace redaction_detail;

namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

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

}  // namespace corvantis::core
