#pragma once
// Text rules of the PostgreSQL-backed graph store shared with the health probes: table names in
// SQL text, and the passwords of a connection string, which its error texts must not show (the
// redaction itself is corvantis/common/redaction.hpp's).
//
// Table names in SQL text. A name comes from settings, so it
// never goes into a statement as it stands: it must be a plain identifier, optionally qualified by
// a schema ("kg_triples", "graph.kg_triples"), and each part is written as a quoted identifier in
// lower case, which is exactly how PostgreSQL reads the unquoted name.
#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvantis/common/hashing.hpp"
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

// The name of a table kept beside the facts table `table` (a name quoted_table_name accepts): the
// suffix appended to its last part, quoted. A name that would pass PostgreSQL's 63 bytes is cut and
// given 16 hex digits of the SHA-256 of the whole last part as PostgreSQL reads it (lower case), so
// two long facts tables never share their side tables and two spellings of one table always do.
inline std::string side_table(const std::string& table, const std::string& suffix) {
  constexpr std::size_t kMaxIdentifierBytes = 63;
  (void)quoted_table_name(table);  // refuses every other form first
  const auto dot = table.rfind('.');
  const std::string schema = dot == std::string::npos ? "" : table.substr(0, dot + 1);
  std::string base = dot == std::string::npos ? table : table.substr(dot + 1);
  std::transform(base.begin(), base.end(), base.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (base.size() + suffix.size() > kMaxIdentifierBytes) {
    const std::string tag = "_" + core::sha256_hex(base).substr(0, 16);
    base = base.substr(0, kMaxIdentifierBytes - suffix.size() - tag.size()) + tag;
  }
  return quoted_table_name(schema + base + suffix);
}

namespace detail {

inline std::string percent_decode(const std::string& s) { return core::percent_decode(s); }

}  // namespace detail

namespace detail {

// `value` and its percent-decoded form.
inline void add_password_candidates(std::vector<std::string>& out, const std::string& value) {
  for (const std::string& v : {value, percent_decode(value)}) {
    if (!v.empty() && std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  }
}

inline bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

inline bool is_password_key(std::string_view key) {
  static constexpr std::string_view kKey = "password";
  if (key.size() != kKey.size()) return false;
  for (std::size_t k = 0; k < kKey.size(); ++k) {
    if (std::tolower(static_cast<unsigned char>(key[k])) != kKey[k]) return false;
  }
  return true;
}

// The connection options libpq knows; any other key ends its reading of a connection string.
inline bool is_libpq_option(std::string_view key) {
  static constexpr std::string_view kOptions[] = {
      "host", "hostaddr", "port", "dbname", "user", "password", "passfile", "channel_binding", "connect_timeout",
      "client_encoding", "options", "application_name", "fallback_application_name", "keepalives",
      "keepalives_idle", "keepalives_interval", "keepalives_count", "tcp_user_timeout", "replication", "sslmode",
      "sslcompression", "sslcert", "sslkey", "sslpassword", "sslrootcert", "sslcrl", "sslcrldir", "sslsni",
      "requirepeer", "ssl_min_protocol_version", "ssl_max_protocol_version", "krbsrvname", "gsslib", "gssencmode",
      "gssdelegation", "target_session_attrs", "load_balance_hosts", "require_auth", "sslcertmode",
      "sslnegotiation", "service", "requiressl", "ssl"};
  return std::find(std::begin(kOptions), std::end(kOptions), key) != std::end(kOptions);
}

// The key=value form read as libpq reads it: a key runs to "=" or white space; a value is either
// quoted ('...', backslash escapes, ending at the first unescaped quote, the next key may follow
// at once) or raw (to white space, backslash escapes). libpq stops at a key without "=", an
// unknown key, or an unterminated quote. Each password value is a candidate as read and as
// written; when libpq stops after a password, everything from that value up to where it stopped
// is one as well (the password as meant, which libpq quotes pieces of).
inline void key_value_passwords(const std::string& dsn, std::vector<std::string>& out) {
  std::optional<std::size_t> pending;  // where the value of the last password began
  std::size_t i = 0;
  auto stop = [&](std::size_t end) {
    if (pending) add_password_candidates(out, dsn.substr(*pending, std::min(end, dsn.size()) - *pending));
  };
  while (i < dsn.size()) {
    if (is_space(dsn[i])) {
      ++i;
      continue;
    }
    const std::size_t key_begin = i;
    while (i < dsn.size() && dsn[i] != '=' && !is_space(dsn[i])) ++i;
    const std::string key = dsn.substr(key_begin, i - key_begin);
    while (i < dsn.size() && is_space(dsn[i])) ++i;
    if (i >= dsn.size() || dsn[i] != '=') return stop(key_begin + key.size());  // missing "=" after the key
    ++i;
    while (i < dsn.size() && is_space(dsn[i])) ++i;
    const std::size_t value_begin = i;
    std::string value;
    bool terminated = true;
    if (i < dsn.size() && dsn[i] == '\'') {
      ++i;
      terminated = false;
      while (i < dsn.size()) {
        if (dsn[i] == '\\') {
          if (++i < dsn.size()) value.push_back(dsn[i++]);
          continue;
        }
        if (dsn[i] == '\'') {
          ++i;
          terminated = true;
          break;
        }
        value.push_back(dsn[i++]);
      }
    } else {
      while (i < dsn.size() && !is_space(dsn[i])) {
        if (dsn[i] == '\\') {
          if (++i < dsn.size()) value.push_back(dsn[i++]);
        } else {
          value.push_back(dsn[i++]);
        }
      }
    }
    if (is_password_key(key)) {
      pending = value_begin < dsn.size() && dsn[value_begin] == '\'' ? value_begin + 1 : value_begin;
      add_password_candidates(out, value);
      std::string written = dsn.substr(value_begin, i - value_begin);
      if (written.size() >= 2 && written.front() == '\'' && terminated) written = written.substr(1, written.size() - 2);
      if (written != value) add_password_candidates(out, written);
    }
    if (!terminated) return stop(dsn.size());  // unterminated quoted string
    if (!is_libpq_option(key)) return stop(i);  // invalid connection option
  }
}

// The query of a postgres:// URI read as libpq reads it: parameters separated by "&", each
// "key=value" percent-decoded. libpq stops at a parameter without "=" or with a second one, or
// with an unknown key; a password value and, when libpq stops after it, everything from that
// value to where it stopped are candidates.
inline void uri_query_passwords(const std::string& dsn, std::size_t query_begin, std::vector<std::string>& out) {
  std::optional<std::size_t> pending;
  std::size_t i = query_begin;
  while (i < dsn.size()) {
    std::size_t end = dsn.find('&', i);
    if (end == std::string::npos) end = dsn.size();
    const std::string param = dsn.substr(i, end - i);
    const std::size_t eq = param.find('=');
    const bool well_formed = eq != std::string::npos && param.find('=', eq + 1) == std::string::npos;
    const std::string key = percent_decode(param.substr(0, eq));
    if (eq != std::string::npos && is_password_key(key)) {
      pending = i + eq + 1;
      add_password_candidates(out, param.substr(eq + 1));
      // A second "=" belongs to the password as meant.
    }
    if (!well_formed || !is_libpq_option(key)) {
      if (pending) add_password_candidates(out, dsn.substr(*pending, end - *pending));
      // libpq stopped here; any later "password=" is still looked at as a plain parameter.
      for (std::size_t q = dsn.find('&', end); q != std::string::npos; q = dsn.find('&', q + 1)) {
        const std::size_t e = dsn.find('&', q + 1);
        const std::string later = dsn.substr(q + 1, e == std::string::npos ? std::string::npos : e - q - 1);
        const std::size_t leq = later.find('=');
        if (leq != std::string::npos && is_password_key(percent_decode(later.substr(0, leq)))) {
          add_password_candidates(out, later.substr(leq + 1));
        }
      }
      return;
    }
    i = end + 1;
  }
}

// The candidates without the stubs libpq cut off a longer password as meant ("se" of
// "se cretPART2"): shorter than a piece, they would only garble every text they are replaced in,
// and libpq never shows the password it read.
inline std::vector<std::string> without_cut_stubs(std::vector<std::string> candidates) {
  std::vector<std::string> out;
  for (const std::string& c : candidates) {
    const bool stub = c.size() < 4 && std::any_of(candidates.begin(), candidates.end(), [&](const std::string& o) {
                        return o.size() > c.size() && o.compare(0, c.size(), c) == 0;
                      });
    if (!stub) out.push_back(c);
  }
  return out;
}

}  // namespace detail

// What may be the password of a libpq connection string (key=value form or postgres:// URI, also as
// a query parameter): the password as libpq reads it, the password as meant where libpq stops
// reading in the middle of it (a password holding white space, quotes, "@", "/", "?", "#" or "&"
// unencoded), and percent-decoded and unescaped forms. Empty when there is no password. Linear.
inline std::vector<std::string> dsn_passwords(const std::string& dsn) {
  std::vector<std::string> out;
  auto scheme_end = dsn.find("://");
  if (scheme_end != std::string::npos && (dsn.rfind("postgresql", 0) == 0 || dsn.rfind("postgres", 0) == 0)) {
    const std::size_t begin = scheme_end + 3;
    // User information up to the last "@" (the masking rule): a password may hold "@", "/", "?".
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
    // As libpq reads it: the user information ends at the first "@" before any "/".
    const std::size_t first_stop = dsn.find_first_of("@/", begin);
    if (first_stop != std::string::npos && dsn[first_stop] == '@') {
      const std::string userinfo = dsn.substr(begin, first_stop - begin);
      const std::size_t colon = userinfo.find(':');
      if (colon != std::string::npos) detail::add_password_candidates(out, userinfo.substr(colon + 1));
    }
    // A password may also come as a query parameter.
    // libpq's query begins at the first "?"; as meant, the query follows the host after the last "@".
    const std::size_t first_q = dsn.find('?', begin);
    if (first_q != std::string::npos) detail::uri_query_passwords(dsn, first_q + 1, out);
    const std::size_t host_q = at != std::string::npos && at >= begin ? dsn.find('?', at) : std::string::npos;
    if (host_q != std::string::npos && host_q != first_q) detail::uri_query_passwords(dsn, host_q + 1, out);
    return detail::without_cut_stubs(std::move(out));
  }
  detail::key_value_passwords(dsn, out);
  // A "password=" that libpq never reached (it stopped before) is a candidate all the same.
  static constexpr std::string_view kKey = "password";
  for (std::size_t p = 0; p + kKey.size() <= dsn.size(); ++p) {
    if ((p > 0 && !detail::is_space(dsn[p - 1])) || !detail::is_password_key(std::string_view(dsn).substr(p, kKey.size()))) continue;
    std::size_t v = p + kKey.size();
    while (v < dsn.size() && detail::is_space(dsn[v])) ++v;
    if (v >= dsn.size() || dsn[v] != '=') continue;
    ++v;
    while (v < dsn.size() && detail::is_space(dsn[v])) ++v;
    std::size_t e = v;
    if (e < dsn.size() && dsn[e] == '\'') {
      for (++e; e < dsn.size() && dsn[e] != '\''; ++e) {
        if (dsn[e] == '\\') ++e;
      }
      e = std::min(e + 1, dsn.size());
      if (e - v >= 2) detail::add_password_candidates(out, dsn.substr(v + 1, e - v - 2));
    } else {
      while (e < dsn.size() && !detail::is_space(dsn[e])) ++e;
      detail::add_password_candidates(out, dsn.substr(v, e - v));
    }
    p = e > p ? e - 1 : p;
  }
  return detail::without_cut_stubs(std::move(out));
}

// An error text of libpq for a connection made from `dsn`, with no password and no piece of one.
// Every password form is replaced everywhere (core::redact_credentials). libpq also quotes the
// tokens it could not read, and a password holding white space, quotes, "@", "/" or "?" is cut
// into such tokens (`missing "=" after "cretPART2"`, `could not translate host name
// "ssSECRET@127.0.0.1"`): those pieces go as well (core::redact_password_pieces).
inline std::string redact_libpq_error(std::string text, const std::string& dsn) {
  const std::vector<std::string> passwords = dsn_passwords(dsn);
  return core::redact_password_pieces(core::redact_credentials(std::move(text), passwords), passwords);
}

}  // namespace corvantis::kgraph
