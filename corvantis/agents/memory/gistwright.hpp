#pragma once
// The memory digest: the long-term memory that matches a filter, condensed by the chat model into
// one short text within a token budget, and kept for a while in a process-wide cache.
//
//   using corvantis::agents::memory::summarize_memory;
//   std::string text = summarize_memory(Json{{"user_id", "u1"}}, {.org_id = "acme", .max_tokens = 8000});
//   std::string all  = summarize_memory();                      // no filter, no organisation
//
// One call: look in the cache (key: organisation id and filter; fresh while younger than
// CV_SUMMARY_TTL_SECONDS), obtain the chat model (Mindmint::get_llm_model()), search the vector
// store of VectorStoreFactory::get_provider() with the query "*" in the organisation's scope and
// then in the global scope, cap the documents (CV_SUMMARY_MAX_DOCS, CV_SUMMARY_MAX_DOC_CHARS,
// CV_SUMMARY_MAX_TOTAL_CHARS), summarise them in one model call when short (under 4000 estimated
// tokens) or by map-reduce when long (CV_SUMMARY_REDUCE_CHUNK partial summaries per reduce call,
// at most 10 rounds), cut the result to max_tokens estimated tokens (4 characters each) and cache
// it. Settings are read from the environment on every call.
//
// Errors that reach the caller: CV_SUMMARY_TTL_SECONDS set to something that is not an integer
// (ValueError); the chat model cannot be obtained (the factory's error); a retrieval error whose
// text contains "Embedding function is missing required methods"; RequestCancelled from anywhere.
// Every other failure is logged on "corvantis.agents.memory.gistwright" and absorbed: a failed
// search gives fewer documents, a failed map or reduce call drops its part, a failed summarising
// step returns the collected texts joined with "\n".
//
// Thread-safety: any number of threads may call at once. The cache is the only shared state; each
// lookup and each store holds its lock only for that operation. Storing an entry also drops every
// entry that is no longer fresh under the TTL of the storing call, so the cache holds at most the
// keys stored within one TTL.
#include <cstddef>
#include <cstdint>
#include <concepts>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "corvantis/stores/memory/types.hpp"
#include "corvantis/common/export.hpp"
#include "corvantis/common/json.hpp"

namespace corvantis::agents::memory {

struct SummarizeMemoryOptions {
  // The organisation whose scope is searched first; absent or "" searches the store's default
  // ("global") scope once and runs no global pass.
  std::optional<std::string> org_id = std::nullopt;
  // Budget of the returned text in estimated tokens (characters / 4 + 1).
  std::int64_t max_tokens = 32000;
};

// The condensed text of the stored documents that match `store_filter` (a SearchFilter mapping;
// absent, null and {} are the same: no filter); the empty text when none are found.
CORVANTIS_API std::string summarize_memory(const std::optional<SearchFilter>& store_filter = std::nullopt,
                                           const SummarizeMemoryOptions& options = {});
// The security level of an identity mapping ("security_level"): an integer, a real (rounded
// down) or integer text; any other value counts as 0; nullopt when it is missing, null or "".
CORVANTIS_API std::optional<long long> security_level_of(const Json& identity);

// The store filter of the memory digest for one identity: the user's own items of that
// organisation, or the organisation-wide items (user id SYSTEM_USER_ID) of the organisation; with
// a security level, only items whose role_level is at or below it (a missing level counts as 0).
// A user id is only unique within its organisation, so the user clause always names the
// organisation: an empty organisation (with or without a user) is refused with ValueError, since a
// user's items without it would span every organisation the user id appears in. Fact mirrors
// carry their fact's level, so the level clause applies to facts alike. Used by both orchestrators.
CORVANTIS_API std::optional<SearchFilter> memory_digest_filter(const std::string& user_id, const std::string& org_id,
                                                               std::optional<long long> security_level);

namespace gistwright {
// summarize_memory with a filter that is present (may be null or {}); used in place, not copied.
CORVANTIS_API std::string summarize_filter(const SearchFilter& store_filter, const SummarizeMemoryOptions& options);
}  // namespace gistwright

// A filter passed as a plain value goes straight to the digest without a copy into an optional.
// (A template, so that {} and nullptr still choose the overload above.) Write a filter as
// Json{{"user_id", "u1"}}: a bare brace list would be read as something else by the optional.
template <class F>
  requires std::same_as<std::remove_cvref_t<F>, SearchFilter>
std::string summarize_memory(F&& store_filter, const SummarizeMemoryOptions& options = {}) {
  return gistwright::summarize_filter(store_filter, options);
}

namespace gistwright {

// The two prompts, each the template of one system message with the variable {documents}.
inline constexpr const char* kMapPrompt = "Summarize the following document concisely:\n\n{documents}";
inline constexpr const char* kReducePrompt = "Combine these summaries into a single, concise summary:\n\n{documents}";

inline constexpr const char* kLoggerName = "corvantis.agents.memory.gistwright";
inline constexpr std::int64_t kStuffThresholdTokens = 4000;  // one model call strictly below this
inline constexpr int kMaxReduceRounds = 10;
inline constexpr std::int64_t kMinReduceChunk = 2;
inline constexpr std::int64_t kCharsPerToken = 4;

// Estimated tokens of a text: its characters (code points) / 4, rounded down, plus 1.
CORVANTIS_API std::int64_t estimate_tokens(std::string_view text);

// "org=<org id or nothing>|flt=<filter as JSON: keys sorted, "," and ":", non-ASCII escaped>";
// an absent or empty filter is written as {}.
CORVANTIS_API std::string cache_key(const std::optional<SearchFilter>& store_filter,
                                    const std::optional<std::string>& org_id);

// Number of entries in the summary cache (fresh or not yet dropped).
CORVANTIS_API std::size_t summary_cache_size();
// Forgets every cached summary (tests running several cases in one process).
CORVANTIS_API void clear_summary_cache();

// The monotonic clock (seconds) used for cache ages. Tests install their own; nullptr restores
// the steady clock. Install it before any call runs.
using Clock = std::function<double()>;
CORVANTIS_API void set_clock(Clock clock);

}  // namespace gistwright
}  // namespace corvantis::agents::memory
