#pragma once
// Text rules of the PostgreSQL-backed graph store shared with the health probes: table names in
// SQL text, and credentials kept out of error texts.
//
// Table names in SQL text. A name comes from settings, so it
// never goes into a statement as it stands: it must be a plain identifier, optionally qualified by
// a schema ("kg_triples", "graph.kg_triples"), and each part is written as a quoted identifier in
// lower case, which is exactly how PostgreSQL reads the unquoted name.
#include <algorithm>
#include <cctype>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "corvantis/common/redaction.hpp"
#include "corvantis/common/exceptions.hpp"

namespace corvantis::kgraph {

// Whether `part` is a plain identifier: a letter or "_", then letters, digits or "_" (ASCII).
inline bool is_plain_identifier(const std::string& part) {
  if (part.empty() || part.size() > 63) return false;
  auto c0 = static_cast<unsigned char>(part[0]);
  if (!(std::isalpha(c0) || c0 == '_')) return false;
  for (char ch : part) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || !(std::isalnum(c) || c == '_')) return false;
  }
  return true;
}

// `name` for SQL text ("kg_triples" -> "\"kg_triples\""); ValueError for any other form.
inline std::string quoted_table_name(const std::string& name) {
  std::string out;
  std::size_t start = 0;
  int parts = 0;
  while (true) {
    std::size_t dot = name.find('.', start);
    std::string part = name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!is_plain_identifier(part) || ++parts > 2) {
      throw utils::ValueError("Table name is not a plain identifier: '" + name + "'");
    }
    std::string lower;
    for (char ch : part) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    if (!out.empty()) out += '.';
    out += '"' + lower + '"';
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return out;
}

// `text` with every occurrence of each non-empty secret (also JSON- or percent-encoded), every
// `password=...` value of a connection string and the password of every URL replaced by "***".
// Linear in the length of the text.
inline std::string redact_credentials(std::string text, const std::vector<std::string>& secrets = {}) {
  std::vector<std::string> forms;
  for (const std::string& secret : secrets) {
    for (std::string& f : core::secret_forms(secret)) forms.push_back(std::move(f));
  }
  text = core::redact_secrets(text, forms);
  text = core::redact_password_settings(text);
  return core::mask_urls_in_text(text);
}

namespace detail {

inline std::string percent_decode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace detail

namespace detail {

// `value` and its percent-decoded form.
inline void add_password_candidates(std::vector<std::string>& out, const std::string& value) {
  for (const std::string& v : {value, percent_decode(value)}) {
    if (!v.empty() && std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  }
}

// Whether `dsn` at `i` starts " keyword=" (a key of the key=value form after white space).
inline bool next_setting_at(const std::string& dsn, std::size_t i) {
  if (i >= dsn.size() || !std::isspace(static_cast<unsigned char>(dsn[i]))) return false;
  while (i < dsn.size() && std::isspace(static_cast<unsigned char>(dsn[i]))) ++i;
  std::size_t k = i;
  while (k < dsn.size() && (std::isalnum(static_cast<unsigned char>(dsn[k])) || dsn[k] == '_')) ++k;
  if (k == i) return false;
  while (k < dsn.size() && std::isspace(static_cast<unsigned char>(dsn[k]))) ++k;
  return k < dsn.size() && dsn[k] == '=';
}

}  // namespace detail

// What may be the password of a libpq connection string (key=value form or postgres:// URI, also as
// a query parameter): the password as libpq reads it, the reading of a password that holds white
// space, "@", "/", "?" or "#" unencoded, and percent-decoded and unescaped forms. Empty when there
// is no password.
inline std::vector<std::string> dsn_passwords(const std::string& dsn) {
  std::vector<std::string> out;
  auto scheme_end = dsn.find("://");
  if (scheme_end != std::string::npos && (dsn.rfind("postgresql", 0) == 0 || dsn.rfind("postgres", 0) == 0)) {
    // User information up to the last "@" (the masking rule): a password may hold "@", "/", "?".
    const std::size_t begin = scheme_end + 3;
    const std::size_t at = dsn.rfind('@');
    if (at != std::string::npos && at >= begin) {
      const std::string userinfo = dsn.substr(begin, at - begin);
      const std::size_t colon = userinfo.find(':');
      if (colon != std::string::npos) {
        detail::add_password_candidates(out, userinfo.substr(colon + 1));
      } else if (userinfo.find_first_of("/?#") != std::string::npos) {
        detail::add_password_candidates(out, userinfo);  // no exact user part: all of it may be secret
      }
    }
    // A password may also come as a query parameter.
    for (std::size_t q = dsn.find_first_of("?&", begin); q != std::string::npos; q = dsn.find_first_of("?&", q + 1)) {
      static constexpr std::string_view kKey = "password=";
      if (dsn.size() - q - 1 < kKey.size()) break;
      bool match = true;
      for (std::size_t k = 0; match && k < kKey.size(); ++k) {
        match = std::tolower(static_cast<unsigned char>(dsn[q + 1 + k])) == kKey[k];
      }
      if (!match) continue;
      const std::size_t v = q + 1 + kKey.size();
      const std::size_t e = dsn.find_first_of("&#", v);
      detail::add_password_candidates(out, dsn.substr(v, e == std::string::npos ? std::string::npos : e - v));
    }
    return out;
  }
  // key=value form: password=value or password='quoted \' value'.
  static const std::regex kKeyValue(R"((?:^|\s)password\s*=\s*)", std::regex::icase);
  for (std::sregex_iterator it(dsn.begin(), dsn.end(), kKeyValue), end; it != end; ++it) {
    const std::size_t v = static_cast<std::size_t>(it->position(0) + it->length(0));
    if (v >= dsn.size()) continue;
    if (dsn[v] == '\'') {
      std::string raw, unescaped;
      std::size_t i = v + 1;
      for (; i < dsn.size() && dsn[i] != '\''; ++i) {
        raw.push_back(dsn[i]);
        if (dsn[i] == '\\' && i + 1 < dsn.size()) raw.push_back(dsn[++i]);
        unescaped.push_back(dsn[i]);
      }
      detail::add_password_candidates(out, unescaped);
      if (raw != unescaped) detail::add_password_candidates(out, raw);
      if (i >= dsn.size()) detail::add_password_candidates(out, dsn.substr(v));  // never closed
      continue;
    }
    // As libpq reads it: up to white space.
    std::size_t e = v;
    while (e < dsn.size() && !std::isspace(static_cast<unsigned char>(dsn[e]))) ++e;
    if (e > v) detail::add_password_candidates(out, dsn.substr(v, e - v));
    // As meant when it holds white space: up to the next "keyword=" or the end.
    std::size_t g = e;
    while (g < dsn.size() && !detail::next_setting_at(dsn, g)) ++g;
    std::string greedy = dsn.substr(v, g - v);
    while (!greedy.empty() && std::isspace(static_cast<unsigned char>(greedy.back()))) greedy.pop_back();
    if (greedy.size() > e - v) detail::add_password_candidates(out, greedy);
  }
  return out;
}

// An error text of libpq for a connection made from `dsn`, with no password and no piece of one.
// Every password form is replaced everywhere (redact_credentials). libpq also quotes the tokens it
// could not read, and a password holding white space, quotes, "@", "/" or "?" is cut into such
// tokens (`missing "=" after "cretPART2"`, `could not translate host name "ssSECRET@127.0.0.1"`):
// every run of at least 4 characters that is a piece of a password and starts a word of the text
// (not inside a longer word, so "password authentication failed" stays) is replaced as well.
inline std::string redact_libpq_error(std::string text, const std::string& dsn) {
  const std::vector<std::string> passwords = dsn_passwords(dsn);
  text = redact_credentials(std::move(text), passwords);
  if (passwords.empty()) return text;
  // The longest run at `i` that is a piece of one of the passwords.
  auto run_at = [&](std::size_t i) {
    std::size_t best = 0;
    for (const std::string& p : passwords) {
      for (std::size_t j = p.find(text[i]); j != std::string::npos; j = p.find(text[i], j + 1)) {
        std::size_t n = 0;
        while (i + n < text.size() && j + n < p.size() && text[i + n] == p[j + n]) ++n;
        best = std::max(best, n);
      }
    }
    return best;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const bool word_start = i == 0 || !std::isalnum(static_cast<unsigned char>(text[i - 1]));
    const std::size_t n = word_start ? run_at(i) : 0;
    if (n >= 4) {
      out += "***";
      i += n;
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace corvantis::kgraph
