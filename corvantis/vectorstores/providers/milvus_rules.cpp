#include "corvantis/vectorstores/providers/milvus_rules.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <vector>

#include "corvantis/common/hashing.hpp"
#include "corvantis/common/redaction.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/net/http.hpp"
#include "corvantis/common/exceptions.hpp"

namespace corvantis::vectorstores::providers::milvus {

namespace {

bool is_set(const std::optional<std::string>& v) { return v.has_value() && !v->empty(); }

bool is_word_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Byte-wise replacement keeps multi-byte characters as several "_" would; replace per code point
// instead, so that one character becomes one "_".
std::string replace_each(std::string_view s, bool (*keep)(char)) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += keep(static_cast<char>(c)) ? static_cast<char>(c) : '_';
      ++i;
      continue;
    }
    // Skip one UTF-8 sequence (invalid bytes count as one character each).
    size_t len = (c >= 0xF0) ? 4 : (c >= 0xE0) ? 3 : (c >= 0xC0) ? 2 : 1;
    size_t j = 1;
    while (j < len && i + j < s.size() && (static_cast<unsigned char>(s[i + j]) & 0xC0) == 0x80) ++j;
    i += j;
    out += '_';
  }
  return out;
}

bool is_secret_param(std::string_view name) {
  std::string lower;
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::array<std::string_view, 12> secret = {"token",  "password", "passwd",       "pwd",
                                                          "secret", "api_key",  "apikey",       "key",
                                                          "auth",   "access_token", "client_secret", "credential"};
  return std::find(secret.begin(), secret.end(), lower) != secret.end();
}

}  // namespace

std::string mask_uri(std::string_view uri) {
  std::string out = core::mask_url_userinfo(uri);
  // Secret query parameters.
  size_t q = out.find('?');
  if (q == std::string::npos) return out;
  size_t frag = out.find('#', q);
  std::string query = out.substr(q + 1, frag == std::string::npos ? std::string::npos : frag - q - 1);
  std::string rebuilt;
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    std::string part = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    size_t eq = part.find('=');
    if (eq != std::string::npos && is_secret_param(part.substr(0, eq)) && eq + 1 < part.size()) {
      part = part.substr(0, eq + 1) + "***";
    }
    rebuilt += part;
    if (amp == std::string::npos) break;
    rebuilt += '&';
    pos = amp + 1;
  }
  out = out.substr(0, q + 1) + rebuilt + (frag == std::string::npos ? "" : out.substr(frag));
  return out;
}

std::string mask_uris_in_text(std::string_view text) { return core::mask_urls_in_text(text, &mask_uri); }

Json build_connection_args(const ConnectionSettings& s, const core::Logger& log) {
  Json args = Json::object();
  if (is_set(s.uri)) {
    args["uri"] = *s.uri;
    log->info("connection info: {}", mask_uri(*s.uri));
    // A URI carries its own credentials; those set beside it are not sent. Named, never shown.
    std::string unsent;
    for (const auto& [name, value] : {std::pair{"MILVUS.TOKEN", &s.token}, std::pair{"MILVUS.USER", &s.user},
                                      std::pair{"MILVUS.PASSWORD", &s.password}}) {
      if (is_set(*value)) unsent += (unsent.empty() ? "" : ", ") + std::string(name);
    }
    if (!unsent.empty()) {
      log->warn("Milvus URI is set, so the configured credentials {} are not sent; put them in the URI "
                "(http://user:password@host:19530, the password percent-encoded, or ?token=...)",
                unsent);
    }
    return args;
  }
  if (!is_set(s.host)) {
    log->error("Milvus host not configured");
    throw utils::ConfigurationError("Milvus host not configured");
  }
  args["host"] = *s.host;
  if (s.port.has_value() && *s.port != 0)
    args["port"] = *s.port;
  else
    args["port"] = 19530;
  if (s.secure) args["secure"] = true;
  std::string user = s.user.value_or("");
  std::string password = s.password.value_or("");
  std::string token = s.token.value_or("");
  if (!user.empty()) {
    args["user"] = user;
    args["password"] = password;
  }
  if (!token.empty()) args["token"] = token;
  log->info("connection info: {}", core::py_repr(sanitise_connection_args(args)));
  return args;
}

Json sanitise_connection_args(const Json& conn) {
  Json copy = conn;
  for (const char* key : {"password", "token"}) {
    auto it = copy.find(key);
    if (it != copy.end() && core::truthy(*it)) *it = "***";
  }
  for (const char* key : {"uri", "host"}) {
    auto it = copy.find(key);
    if (it != copy.end() && it->is_string()) *it = mask_uri(it->get<std::string>());
  }
  return copy;
}

std::string resolve_collection_prefix(const std::optional<std::string>& collection_prefix,
                                      const std::optional<std::string>& org_id) {
  std::string raw = is_set(collection_prefix) ? *collection_prefix : is_set(org_id) ? *org_id : "corvantis";
  // The service takes letters, digits and underscores only, and no digit first.
  std::string prefix = replace_each(raw, is_word_char);
  if (prefix.front() >= '0' && prefix.front() <= '9') prefix.insert(0, "_");
  return prefix;
}

std::string normalise_tag(const std::optional<std::string>& tag) {
  std::string raw = is_set(tag) ? *tag : "hash";
  // A run of characters outside the class becomes one "_"; genuine underscores are kept as they are.
  std::string out;
  size_t i = 0;
  bool in_run = false;
  while (i < raw.size()) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    size_t len = 1;
    if (c >= 0x80) {
      len = (c >= 0xF0) ? 4 : (c >= 0xE0) ? 3 : (c >= 0xC0) ? 2 : 1;
      size_t j = 1;
      while (j < len && i + j < raw.size() && (static_cast<unsigned char>(raw[i + j]) & 0xC0) == 0x80) ++j;
      len = j;
    }
    bool keep = c < 0x80 && is_word_char(static_cast<char>(c));
    if (keep) {
      out += static_cast<char>(c);
      in_run = false;
    } else if (!in_run) {
      out += '_';
      in_run = true;
    }
    i += len;
  }
  return out;
}

namespace {

constexpr std::size_t kMaxNameLength = 255;
constexpr std::size_t kDigestLength = 16;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Whether a key ends the way a name's digest part does: 16 lower-case hex digits, the whole key or
// after an underscore.
bool looks_digested(const std::string& key) {
  if (key.size() < kDigestLength) return false;
  const std::size_t start = key.size() - kDigestLength;
  for (std::size_t i = start; i < key.size(); ++i)
    if (!is_lower_hex(key[i])) return false;
  return start == 0 || key[start - 1] == '_';
}

}  // namespace

std::string build_collection_name(const std::string& prefix, const std::string& org_key,
                                  const std::string& model_tag) {
  // Names are prefix "_" readable part "_" tag, all ASCII after sanitising (bytes are characters).
  // Without an organisation the readable part is "global"; an organisation's is its key with every
  // character outside [A-Za-z0-9_] replaced by "_". That form is the name only when it says the
  // key whole: the key was already clean, is not "global" (kept for no organisation), does not end
  // like a digest, and the name fits. Otherwise the first 16 hex digits of the SHA-256 of the
  // exact key follow the readable part, which is cut so that the name fits; no organisation
  // counts as the empty key there. Every key thus has a name of its own, and none shares the
  // name of no organisation.
  const bool none = org_key.empty();
  const std::string readable = none ? std::string("global") : replace_each(org_key, is_word_char);
  std::string name = prefix + "_" + readable + "_" + model_tag;
  const bool whole = none || (readable == org_key && org_key != "global" && !looks_digested(org_key));
  if (whole && name.size() <= kMaxNameLength) return name;
  const std::string digest = core::sha256_hex(org_key).substr(0, kDigestLength);
  const std::string tail = "_" + digest + "_" + model_tag;
  const std::string head = prefix + "_" + readable;
  if (tail.size() < kMaxNameLength) return head.substr(0, std::min(head.size(), kMaxNameLength - tail.size())) + tail;
  // A tag too long for any name (never configured in practice): the digest ends the name.
  return name.substr(0, kMaxNameLength - kDigestLength - 1) + "_" + digest;
}

std::optional<double> checked_timeout(std::optional<double> seconds) {
  if (!seconds) return seconds;
  if (!std::isfinite(*seconds) || *seconds > kMaxTimeoutSeconds) {
    throw utils::ConfigurationError("Milvus timeout must be a finite number of seconds, at most " +
                                    std::to_string(static_cast<long long>(kMaxTimeoutSeconds)) + ", got " +
                                    core::repr_float(*seconds));
  }
  return seconds;
}

std::string org_key(const std::optional<std::string>& org_id) { return is_set(org_id) ? *org_id : std::string(); }

std::string org_condition(const std::string& org_id) {
  return "metadata[\"org_id\"] == " + literal(Json(org_id));
}

std::string with_org(const std::string& expr, const std::string& org_id) {
  if (org_id.empty()) return expr;
  const std::string cond = org_condition(org_id);
  return expr.empty() ? cond : expr + " and " + cond;
}

bool is_safe_key(std::string_view key) {
  if (key.empty()) return false;
  return std::all_of(key.begin(), key.end(), is_word_char);
}

std::string literal(const Json& value) { return core::json_dumps(value); }

std::optional<Json> merge_filters(const Json& primary, const Json& extras) {
  Json merged = Json::object();
  // A value copy: the caller's mapping is never changed.
  if (primary.is_object() && !primary.empty()) merged = primary;
  if (extras.is_object()) {
    for (auto it = extras.begin(); it != extras.end(); ++it) merged[it.key()] = it.value();
  }
  if (merged.empty()) return std::nullopt;
  return merged;
}

namespace {

std::string target_of(const std::string& key) {
  if (key == "id" || key == "pk" || key == "text") return key;
  return "metadata[\"" + key + "\"]";
}

const char* operator_symbol(const std::string& op) {
  if (op == "$eq") return " == ";
  if (op == "$ne") return " != ";
  if (op == "$gt") return " > ";
  if (op == "$gte") return " >= ";
  if (op == "$lt") return " < ";
  if (op == "$lte") return " <= ";
  if (op == "$in") return " in ";
  return nullptr;
}

std::string join(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

void translate_group(const std::string& op, const Json& value, const core::Logger& log,
                     std::vector<std::string>& clauses) {
  if (!value.is_array()) {
    // An empty mapping or empty text adds nothing; anything else (absent included) is malformed.
    if ((value.is_object() && value.empty()) || (value.is_string() && value.get_ref<const std::string&>().empty()))
      return;
    throw utils::TypeError("Milvus filter: the value of '" + op + "' must be a list of filters");
  }
  std::vector<std::string> members;
  for (const auto& sub : value) {
    if (!core::truthy(sub)) continue;
    if (!sub.is_object()) throw utils::TypeError("Milvus filter: every member of '" + op + "' must be a mapping");
    std::string t = to_milvus_expr(sub, log);
    if (!t.empty()) members.push_back(std::move(t));
  }
  if (members.empty()) return;
  clauses.push_back("(" + join(members, op == "$and" ? " and " : " or ") + ")");
}

}  // namespace

std::string to_milvus_expr(const Json& filt, const core::Logger& log) {
  if (filt.is_null()) return "";
  if (!filt.is_object()) throw utils::TypeError("Milvus filter must be a mapping");
  std::vector<std::string> clauses;
  for (auto it = filt.begin(); it != filt.end(); ++it) {
    const std::string& key = it.key();
    const Json& value = it.value();
    if (key == "$and" || key == "$or") {
      translate_group(key, value, log, clauses);
      continue;
    }
    if (key == "$not") {
      if (!value.is_null() && !value.is_object())
        throw utils::TypeError("Milvus filter: the value of '$not' must be a mapping");
      std::string t = to_milvus_expr(value, log);
      if (!t.empty()) clauses.push_back("not (" + t + ")");
      continue;
    }
    if (!is_safe_key(key)) {
      log->warn("Milvus filter key rejected (unsafe characters): {}", core::repr_string(key));
      continue;
    }
    std::string target = target_of(key);
    if (value.is_object()) {
      for (auto op = value.begin(); op != value.end(); ++op) {
        std::string lit = literal(op.value());
        if (const char* sym = operator_symbol(op.key())) clauses.push_back(target + sym + lit);
      }
    } else {
      clauses.push_back(target + " == " + literal(value));
    }
  }
  return join(clauses, " and ");
}

std::string role_level_condition(long long caller_level) {
  // In the store's language an ordering comparison of a JSON key that is missing, or holds a text,
  // a boolean or anything else that is not a number, is false. "<=" therefore admits only numeric
  // levels at most the caller's: a document without a numeric level is hidden (fail closed). The
  // provider writes every level as an integer (missing counting as 0), so its own documents are
  // never hidden this way.
  return "metadata[\"role_level\"] <= " + std::to_string(caller_level);
}

std::string with_role_level(const std::string& expr, std::optional<long long> caller_level) {
  if (!caller_level) return expr;
  std::string cond = role_level_condition(*caller_level);
  return expr.empty() ? cond : expr + " and " + cond;
}

std::optional<long long> read_role_level(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_boolean()) throw utils::TypeError("caller_role_level must be an integer");
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<long long>();
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (!std::isfinite(d)) throw utils::TypeError("caller_role_level must be an integer");
    return static_cast<long long>(d);
  }
  if (value.is_string()) {
    if (auto v = core::parse_int(value.get<std::string>())) return *v;
  }
  throw utils::TypeError("caller_role_level must be an integer");
}

}  // namespace corvantis::vectorstores::providers::milvus
