#pragma once
// The pure rules of the Milvus provider: connection arguments and their masked form, collection
// prefixes, model tags and collection names, the merge of search options into a filter, and the
// translation of a SearchFilter into a Milvus boolean expression. None of these touch the network.
#include <optional>
#include <string>
#include <string_view>

#include "corvantis/common/export.hpp"
#include "corvantis/common/json.hpp"
#include "corvantis/common/logging.hpp"

namespace corvantis::vectorstores::providers::milvus {

// The connection settings of the Milvus section, already read from the configuration.
// Absent and empty mean "not set"; a port of 0 means "not set".
struct ConnectionSettings {
  std::optional<std::string> uri{};
  std::optional<std::string> host{};
  std::optional<long long> port{};
  bool secure = false;
  std::optional<std::string> user{};
  std::optional<std::string> password{};  // plain value
  std::optional<std::string> token{};     // plain value
};

// Connection arguments in one of two shapes: {"uri": ...} alone, or "host", "port", then
// "secure", "user"/"password", "token" where set. Throws ConfigurationError "Milvus host not
// configured" (after logging it at error) when neither a URI nor a host is set. Logs the
// "connection info: " line with the masked form only.
CORVANTIS_API Json build_connection_args(const ConnectionSettings& s, const core::Logger& log);

// A copy in which non-empty "password" and "token" entries read "***", and in which the
// userinfo and secret query parameters of a "uri" entry are masked as well.
CORVANTIS_API Json sanitise_connection_args(const Json& conn);

// A URI with its password (userinfo) and secret query parameters (token, password, api_key, ...)
// replaced by "***". A URI without secrets comes back unchanged.
CORVANTIS_API std::string mask_uri(std::string_view uri);

// Any text with every URI inside it masked as mask_uri does (for error texts).
CORVANTIS_API std::string mask_uris_in_text(std::string_view text);

// Collection prefix: the configured prefix, else the organisation id, else "corvantis", with
// every character outside [A-Za-z0-9_] replaced by "_" (one for one), and "_" before a leading
// digit (the service takes letters, digits and underscores, and no digit first).
CORVANTIS_API std::string resolve_collection_prefix(const std::optional<std::string>& collection_prefix,
                                                    const std::optional<std::string>& org_id);

// Model tag: the tag (or "hash" when absent or empty) with every run of characters outside
// [A-Za-z0-9_] replaced by one "_".
CORVANTIS_API std::string normalise_tag(const std::optional<std::string>& tag);

// The collection of an organisation key ("" for no organisation), at most 255 characters, one
// per key: prefix + "_" + key + "_" + tag when the key is made of [A-Za-z0-9_] only, is not
// "global", does not end in "_" and 16 lower-case hex digits, and the name fits; without an
// organisation prefix + "_global_" + tag when it fits. Otherwise prefix + "_" + the key with every
// other character replaced by "_", cut so that the name fits, then "_", the first 16 hex digits of
// the SHA-256 of the exact key ("" for no organisation) and "_" + tag.
CORVANTIS_API std::string build_collection_name(const std::string& prefix, const std::string& org_key,
                                                const std::string& model_tag);

// The largest time-out accepted (one day), in seconds.
inline constexpr double kMaxTimeoutSeconds = 86400.0;
// A configured time-out checked: NaN, the infinities and values above kMaxTimeoutSeconds are
// refused with ConfigurationError; absent, zero and negative values (the defaults) pass unchanged.
CORVANTIS_API std::optional<double> checked_timeout(std::optional<double> seconds);

// The organisation key of a store: the organisation id, or "" (no organisation, the default
// collection) when absent or empty.
CORVANTIS_API std::string org_key(const std::optional<std::string>& org_id);

// The condition that keeps documents whose metadata "org_id" is this organisation's id.
CORVANTIS_API std::string org_condition(const std::string& org_id);
// The expression with the organisation's condition joined to it; unchanged for "" (no
// organisation: the default collection holds documents of several scopes, told apart by the
// callers' own filters).
CORVANTIS_API std::string with_org(const std::string& expr, const std::string& org_id);

// True when the whole key is one or more ASCII letters, digits or underscores.
CORVANTIS_API bool is_safe_key(std::string_view key);

// A value written as a literal of the expression language (JSON text, ", " separators, ASCII only).
CORVANTIS_API std::string literal(const Json& value);

// The caller's filter (ignored unless a mapping) deep-copied, with each extra option set into it in
// order (an existing key keeps its place). nullopt when the result is empty.
CORVANTIS_API std::optional<Json> merge_filters(const Json& primary, const Json& extras);

// The expression of a filter; the empty text for none. Keys that are not safe are skipped with the
// warning "Milvus filter key rejected (unsafe characters): %r". Malformed filters throw TypeError.
CORVANTIS_API std::string to_milvus_expr(const Json& filt, const core::Logger& log);

// The condition that keeps documents whose "role_level" is a number at or below `caller_level`.
// Documents whose level is missing or not a number (a text, a boolean) do not pass: the provider
// writes every level as an integer (role_level_of, missing = 0), so only documents written
// elsewhere without a numeric level are hidden.
CORVANTIS_API std::string role_level_condition(long long caller_level);

// The expression with the role condition joined to it (top-level clauses are joined with " and ").
CORVANTIS_API std::string with_role_level(const std::string& expr, std::optional<long long> caller_level);

// A caller_role_level option read as an integer: absent/null gives nullopt; an integer as is; a
// real truncated toward zero; a text holding an integer parsed. Anything else is a TypeError.
CORVANTIS_API std::optional<long long> read_role_level(const Json& value);

}  // namespace corvantis::vectorstores::providers::milvus
