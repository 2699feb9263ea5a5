#pragma once
// corvantis.cache.stashmere, its vector wrapper: the helpers its sources share. CachingVectorProvider
// is defined in parts: stashmere_vector.cpp (construction, initialisation, ids and scopes),
// stashmere_vector_staging.cpp (the shadow index and additions), stashmere_vector_flush.cpp (the
// batch flush of "VSFlush" and saves), stashmere_vector_search.cpp (searches) and
// stashmere_vector_delete.cpp (deletes). Internal to those sources (not installed, not included by
// stashmere.hpp); the thread rules are in stashmere_vector.hpp.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvantis/cache/stashmere_vector.hpp"

namespace corvantis::cache::detail {

// A role level read as an integer: integers, booleans, finite reals (cut toward zero) and texts
// holding a whole number; nullopt for anything else.
std::optional<std::int64_t> role_int(const Json& v);

// The display form of a scope triple, as the debug lines write it.
std::string scope_repr(const std::vector<std::string>& scope);

// A document's metadata, or an empty mapping where it has none (or not a mapping).
const Json& meta_or_empty(const core::Document& d);

}  // namespace corvantis::cache::detail
