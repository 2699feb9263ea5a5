#pragma once
// Shared memory types: the metadata mapping of a Document and the vector-search filter language.
//
// MemoryMetadata: text keys to plain values; keys written and read: user_id, org_id, thread_id,
// role_level (integer, missing counts as 0), scope, created_at (UTC ISO 8601 with offset),
// __doc_id__; facts also carry graph_slice_id, code_content and docstring.
//
// SearchFilter: "$and"/"$or" take lists of filters, "$not" one filter; every other key is a
// metadata field mapped to a plain value (equality) or an operator mapping with "$eq", "$ne",
// "$gt", "$gte", "$lt", "$lte", "$in" (and "$nin", "$contains" here). Each evaluator of the system
// has its own exact rules; filter_matches() below is the plain reference form used by the stores
// of the platform layer.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvantis/common/export.hpp"
#include "corvantis/common/json.hpp"

namespace corvantis::agents::memory {

using MemoryMetadata = Json;
using SearchFilter = Json;

inline constexpr std::string_view kUserIdKey = "user_id";
inline constexpr std::string_view kOrgIdKey = "org_id";
inline constexpr std::string_view kThreadIdKey = "thread_id";
inline constexpr std::string_view kRoleLevelKey = "role_level";
inline constexpr std::string_view kScopeKey = "scope";
inline constexpr std::string_view kCreatedAtKey = "created_at";
inline constexpr std::string_view kDocIdKey = "__doc_id__";
// The mark of a fact's mirror in the vector store: kKindKey = kFactKind. Only the fact graph sets
// it; the graph's search selects by it (and checks every hit against its own table).
inline constexpr std::string_view kKindKey = "__kind__";
inline constexpr std::string_view kFactKind = "fact";

// Refuses SYSTEM_USER_ID ("__org_system__") as the id of a user: organisation-wide items and
// facts carry it, so a user under that id would read and write what the organisation's searches
// return as the organisation's own. ValueError "user_id '__org_system__' is reserved for
// organisation-wide memory and cannot name a user". The memory tiers and the request's fact tools
// check every user id they act for with it.
CORVANTIS_API void check_not_system_user(std::string_view user_id);

// The metadata keys that place a record or decide who reads it: identity (user_id, org_id,
// thread_id), scope, role_level and security_level, created_at, __doc_id__ and __kind__. Metadata
// written by a model (tool arguments) never sets any of them.
CORVANTIS_API const std::vector<std::string>& access_metadata_keys();
// A copy of a mapping without access_metadata_keys(); anything but a mapping gives an empty one.
CORVANTIS_API MemoryMetadata without_access_keys(const Json& metadata);

// role_level of the metadata: an integer (a real is truncated, an integer text is parsed);
// 0 when missing, null or unreadable.
CORVANTIS_API std::int64_t role_level_of(const MemoryMetadata& metadata);

// The current UTC time as ISO 8601 text with offset, e.g. "2026-01-31T12:00:00.123456+00:00".
CORVANTIS_API std::string utc_now_iso8601();

// The `created_at` form of a wall-clock time: UTC ISO 8601 with offset, the microseconds after a
// point left out when they are zero ("2026-01-31T12:00:00+00:00", "2026-01-31T12:00:00.000250+00:00").
CORVANTIS_API std::string created_at_text(std::chrono::system_clock::time_point t);
// The current time in that form.
CORVANTIS_API std::string utc_now_created_at();
// Reads a `created_at` text: ISO 8601 "YYYY-MM-DDTHH:MM:SS[.fraction]" (a space may stand for
// the "T"; up to 9 fraction digits) followed by an offset ("Z", "+HH:MM", "-HH:MM" or "+HHMM").
// Nothing for anything else, a time without an offset or an impossible date or time included.
CORVANTIS_API std::optional<std::chrono::system_clock::time_point> parse_created_at(std::string_view text);

// {"$and": [f1, f2, ...]} of the non-empty filters; the single filter when only one is left; an
// empty object when none.
CORVANTIS_API SearchFilter and_filters(const std::vector<SearchFilter>& filters);

// Whether metadata marks a fact's mirror (kKindKey = kFactKind).
CORVANTIS_API bool is_fact_mirror(const MemoryMetadata& metadata);
// The filter of a memory-tier search: `filter` and no fact mirror (the mirrors share the stores
// with the items; facts are read through the fact graph).
CORVANTIS_API SearchFilter memory_items_only(const std::optional<SearchFilter>& filter);

// Whether `metadata` passes `filter` (null or empty: everything passes). Rules: equality
// compares JSON values (1 == 1.0); a missing field fails every condition except "$ne" and
// "$nin"; "$gt"/"$gte"/"$lt"/"$lte" compare numbers with numbers and texts with texts, anything
// else fails; "$in"/"$nin" take a list; "$contains" holds when a text field contains the text or
// a list field holds the value. An unknown operator or a malformed filter is a ValueError.
CORVANTIS_API bool filter_matches(const SearchFilter& filter, const MemoryMetadata& metadata);

}  // namespace corvantis::agents::memory
