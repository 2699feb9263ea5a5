#pragma once
// Text rules of the PostgreSQL-backed graph store shared with the health probes: table names in
// SQL text, and credentials kept out of error texts.
//
// Table names in SQL text. A name comes from settings, so it
// never goes into a statement as it stands: it must be a plain identifier, optionally qualified by
// a schema ("kg_triples", "graph.kg_triples"), and each part is written as a quoted identifier in
// lower case, which is exactly how PostgreSQL reads the unquoted name.
#include <cctype>
#include <regex>
#include <string>
#include <vector>

#include "corvantis/utils/exceptions.hpp"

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

// `text` with every occurrence of each non-empty secret, every `password=...` value of a
// connection string and the user information of every URL ("scheme://...@") replaced by "***".
inline std::string redact_credentials(std::string text, const std::vector<std::string>& secrets = {}) {
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
    }
  }
  // password=value / password = 'quoted value' in connection strings.
  static const std::regex kPassword(R"((password\s*=\s*)('(?:[^'\\]|\\.)*'|[^\s'][^\s]*))", std::regex::icase);
  text = std::regex_replace(text, kPassword, "$1***");
  // User information of URLs, up to the last "@" of the address.
  static const std::regex kUserinfo(R"(([A-Za-z][A-Za-z0-9+.\-]*://)[^\s]*@)");
  text = std::regex_replace(text, kUserinfo, "$1***@");
  return text;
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

// The password of a libpq connection string (key=value form or postgres:// URI, also as a query
// parameter), with its percent-decoded or unescaped form; empty when there is none.
inline std::vector<std::string> dsn_passwords(const std::string& dsn) {
  std::vector<std::string> out;
  auto scheme_end = dsn.find("://");
  if (scheme_end != std::string::npos && (dsn.rfind("postgresql", 0) == 0 || dsn.rfind("postgres", 0) == 0)) {
    std::string rest = dsn.substr(scheme_end + 3);
    auto at = rest.rfind('@');
    if (at != std::string::npos) {
      std::string userinfo = rest.substr(0, at);
      auto colon = userinfo.find(':');
      if (colon != std::string::npos) {
        std::string pw = userinfo.substr(colon + 1);
        if (!pw.empty()) {
          out.push_back(pw);
          std::string decoded = detail::percent_decode(pw);
          if (decoded != pw) out.push_back(decoded);
        }
      }
    }
    // A password may also come as a query parameter.
    static const std::regex kQueryPassword(R"([?&]password=([^&#]*))", std::regex::icase);
    for (std::sregex_iterator it(dsn.begin(), dsn.end(), kQueryPassword), end; it != end; ++it) {
      std::string pw = (*it)[1].str();
      if (!pw.empty()) {
        out.push_back(pw);
        std::string decoded = detail::percent_decode(pw);
        if (decoded != pw) out.push_back(decoded);
      }
    }
    return out;
  }
  // key=value form: password=value or password='quoted \' value'.
  static const std::regex kKeyValue(R"((?:^|\s)password\s*=\s*('((?:[^'\\]|\\.)*)'|([^\s']\S*)))", std::regex::icase);
  for (std::sregex_iterator it(dsn.begin(), dsn.end(), kKeyValue), end; it != end; ++it) {
    if ((*it)[2].matched) {
      std::string raw = (*it)[2].str();
      std::string unescaped;
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
        unescaped.push_back(raw[i]);
      }
      if (!unescaped.empty()) out.push_back(unescaped);
      if (!raw.empty() && raw != unescaped) out.push_back(raw);
    } else if ((*it)[3].matched && (*it)[3].length() > 0) {
      out.push_back((*it)[3].str());
    }
  }
  return out;
}

}  // namespace corvantis::kgraph
