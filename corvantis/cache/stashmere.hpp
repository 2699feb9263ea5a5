#pragma once
// corvantis.cache.stashmere: the write-behind caching layer between the memory tiers and their
// vector store and fact graph.
//
//   auto kg = cache::CachingKGraph::create(graph, {.cache_dir = dir});   // one wrapper per graph
//   std::string id = kg->upsert_fact("alice", "works_at", "acme", {{"user_id", "u1"}, {"org_id", "o1"}});
//   // returns at once: the fact sits in <dir>/kg/outbox.duckdb until "KGFlush" replays it
//
// Loading the library does nothing: settings are read, directories created, files opened and
// threads started only when a wrapper is first initialised.
//
// Settings (environment, read at each wrapper's initialisation):
//   CV_CACHE_FLUSH_S      "0.75"  flush interval in seconds; a positive finite real
//   CV_CACHE_BATCH        "64" (vector wrapper) / "128" (graph wrapper): pending items that
//                                 trigger a flush before the interval is over
//   CV_CACHE_EXIT_WAIT_S  "5"     at process exit, how long in total the flush threads' final
//                                 flushes are waited for (one deadline for all threads)
//   CV_CACHE_VS_LOCAL_DISABLE, CV_CACHE_VS_LOCAL_CAP, CV_CACHE_VS_LOCAL_MAX_CHARS,
//   CV_CACHE_VS_LOCAL_INDEX, CV_CACHE_Q_CAP, CV_CACHE_Q_TTL: the vector wrapper's shadow index
//                                 and query cache
// A value that does not parse makes the construction fail with ValueError (except
// CV_CACHE_VS_LOCAL_MAX_CHARS, which then counts as 0).
//
// Cache root: the `cache_dir` option when non-empty, else the module configuration's
// `cache_dir` (agents/tools/memory_tools.hpp), else "./data/cache". The vector wrapper uses
// "<root>/vs", the graph wrapper "<root>/kg".
//
// The layer's units, each with its own header (all included here; hosts include this one):
//   stashmere_settings.hpp  logger, settings, cache root, clocks, text forms
//   stashmere_lru.hpp       detail::Lru, the query cache
//   stashmere_flush.hpp     detail::FlushThread and the exit handling of the flush threads
//   stashmere_kgraph.hpp    CachingKGraph, the graph outbox
//   stashmere_vector.hpp    CachingVectorProvider, the vector wrapper and its shadow index
// This header itself declares the caching layer's hash embedding and the local filter (defined
// in stashmere.cpp); both are pure and safe from any thread.
#include <cstdint>

#include "corvantis/cache/stashmere_flush.hpp"
#include "corvantis/cache/stashmere_kgraph.hpp"
#include "corvantis/cache/stashmere_lru.hpp"
#include "corvantis/cache/stashmere_settings.hpp"
#include "corvantis/cache/stashmere_vector.hpp"
#include "corvantis/common/export.hpp"
#include "corvantis/common/json.hpp"
#include "corvantis/vectorstores/providers/hash_embeddings.hpp"

namespace corvantis::cache {

namespace detail {

// ---------------------------------------------------------------- hash embedding

// The caching layer's hash embedding: 128 single-precision components by default, each byte b of
// the text's SHA-256 digest (taken cyclically) giving b/255 - 0.5.
class CORVANTIS_API HashEmbeddings : public vectorstores::providers::HashEmbeddings {
 public:
  static constexpr std::int64_t kDefaultDim = 128;
  explicit HashEmbeddings(std::int64_t dim = kDefaultDim);
  ~HashEmbeddings() override;
};

// ---------------------------------------------------------------- local filter

// Whether a document's metadata (a mapping; TypeError otherwise) passes a SearchFilter (null or
// an empty mapping: always). A top-level "$and" decides alone, else "$or", else "$not"; other keys
// are field conditions: a plain value (equal text forms) or an operator mapping with "$in", "$eq",
// "$ne", "$contains" (text forms) and "$lt", "$lte", "$gt", "$gte" (reals; a missing field counts
// as +infinity, a value without a real value fails). Any other operator fails. A "$and"/"$or"
// value that is not a list, or a non-empty sub-filter that is not a mapping, is a TypeError.
CORVANTIS_API bool filter_matches(const Json& meta, const Json& filt);

}  // namespace detail

}  // namespace corvantis::cache
