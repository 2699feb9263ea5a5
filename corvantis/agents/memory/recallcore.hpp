#pragma once
// Recallcore: the common base of the long-term memory tiers (user, organisation, global).
//
// A tier keeps short texts (semantic items) as documents in the vector store and
// subject-predicate-object facts in the fact graph, both reached only through the write-behind
// caching layer: the base wraps the factory's vector-store provider in its caching wrapper and
// the fact graph for the tier's directory in the caching graph. The base supplies what every tier
// shares: the tier's directory, the item id, the metadata of every item and fact, the add path
// with its duplicate rule, and plain searches, fact operations and a summary.
//
//   Recallcore base("/srv/mem/x", {.hash_prefix = "acme"});
//   std::string id = base.add_semantic_item("the policy text", Json{{"role_level", 2}});
//   std::vector<std::string> texts = base.semantic_search("policy", {.k = 3});
//
// A tier sets its scope through the hooks _get_base_metadata (the keys every item and fact
// carries) and _add_to_vectorstore (the options of each write), and overrides the searches where
// it needs other search options. Every operation is virtual and the base calls them through the
// object, so a tier's override takes effect inside the base's algorithms.
//
// Item id (_item_id): lower-case hex SHA-256 of "memory-item/2", a newline, then the tier's scope
// (_item_scope(), compact JSON with sorted keys), the id prefix (hash_prefix, "" when absent), the
// item's role level (decimal) and the text, the first three each as its length in bytes, ":" and
// its bytes. It depends only on the saving
// tier's scope, the level and the text: the same text saved by one scope at one level is one item
// in every process, two scopes or two levels never share an id (so a save at one level never
// drops one at another), the id says nothing about what any other scope or level holds, and no
// fact id (kgraph::fact_id, a prefix of its own) equals one. A save asks no store anything.
// created_at: the UTC time of the add (utc_now_created_at()).
//
// Items saved by earlier versions keep their ids (_det_id: SHA-256 of hash_prefix + "|" + text,
// or a scope-qualified form): searches find them as before, and a delete finds them by text like
// any item (_findable_ids); a new save of the same text is a new item under its current id, and
// searches return a text once.
//
// Duplicates: a ValueError raised while an item is handed to the caching layer whose text
// contains "already exist" is a duplicate (logged at debug, the id returned); every other error
// is logged at error with its causes and rethrown.
//
// Libraries built on this one reach the caching layer only through this class and the
// vector-store and fact-graph interfaces: the header names neither wrapper's definition, and
// each tier defines its own destructor and overrides in its own library.
//
// The base takes no lock: concurrent calls rely on the caching layer's locking.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvantis/core/document.hpp"
#include "corvantis/common/export.hpp"
#include "corvantis/common/json.hpp"
#include "corvantis/stores/kgraph/base.hpp"
#include "corvantis/stores/vectorstores/base.hpp"

namespace corvantis::cache {
class CachingVectorProvider;
class CachingKGraph;
}  // namespace corvantis::cache

namespace corvantis::agents::memory {

inline constexpr const char* kRecallcoreLoggerName = "corvantis.agents.memory.recallcore";

using vectorstores::ScoredDocument;

struct RecallcoreOptions {
  // Prefix of the item ids; nothing or "" for ids of the text alone.
  std::optional<std::string> hash_prefix = std::nullopt;
  // The data directory the tier belongs to. Every tier of one data directory keeps its facts in
  // the one fact graph "<data_dir>/kgraph", whichever tier a process builds first; nothing: the
  // graph of the tier's own directory ("<root>/kgraph").
  std::optional<std::string> data_dir = std::nullopt;
};

// The fact-graph configuration of a tier: {"DATA_DIR": root}, and with a data directory its
// graph's place "PERSIST_DIR" = "<data_dir>/kgraph" and, the first time per data directory in the
// process, "MERGE_FROM": the graphs earlier versions kept in the tiers' own directories
// ("<data_dir>/personvault/<user>/kgraph", "<data_dir>/guildvault/<org>/kgraph",
// "<data_dir>/commonvault/kgraph", those holding a kgraph.duckdb), merged once into that graph.
CORVANTIS_API Json tier_graph_config(const std::string& root, const std::optional<std::string>& data_dir);

// Options of add_semantic_item.
struct ItemOptions {
  // The item's role level. Every tier takes it as it takes the metadata's "role_level"; given in
  // both with different values, the call is refused (ValueError) before anything is written.
  // Given in neither: level 0. See item_role_level.
  std::optional<std::int64_t> role_level = std::nullopt;
  // Organisation of the write (the store's collection); the organisation tier always sets its own.
  std::optional<std::string> org_id = std::nullopt;
  // Further keyword options, handed unchanged to the caching wrapper's add_documents
  // (AddDocumentsOptions::extra). "ids" and "allow_update" clash with the values the base sets
  // and are a TypeError.
  Json extra = Json::object();
};

// The level of an item added with this metadata and these options: options.role_level when given,
// else the metadata's "role_level" as role_level_of reads it (missing or null: 0). Both given and
// different (the metadata's read as role_level_of reads it): ValueError naming the two.
CORVANTIS_API std::int64_t item_role_level(const Json& metadata, const ItemOptions& options);

// Options of the item searches (semantic_search and the scored searches).
struct RecallSearchOptions {
  // The caller's role level: items above it are not returned. Nothing: the tier's default
  // (none in the base and the global tier, 10 in the organisation tier, 0 in the user tier).
  std::optional<std::int64_t> caller_role_level = std::nullopt;
  // The most items returned; nothing: the tier's default (10; 8 organisation, 5 user).
  std::optional<int> k = std::nullopt;
  // A SearchFilter.
  std::optional<Json> filter = std::nullopt;
  // Scope options handed to the caching wrapper; the tiers set their own.
  std::optional<std::string> org_id = std::nullopt;
  std::optional<std::string> user_id = std::nullopt;
  std::optional<Json> where = std::nullopt;
  Json extra = Json::object();
};

// Options of summary().
struct SummaryOptions {
  // How many items and facts; nothing: the tier's default (5; 10 facts in the user tier).
  std::optional<int> k = std::nullopt;
  // The caller's role level, applied to the items as the tier's searches apply it; nothing: the
  // tier's search default (none in the base and the global tier, 10 in the organisation tier).
  // Callers acting for a request pass the request's level.
  std::optional<std::int64_t> caller_role_level = std::nullopt;
};

// Options of fact_search.
struct FactSearchOptions {
  std::optional<int> k = std::nullopt;  // nothing: the tier's default (10; 5 in the user tier)
  // The graph wrapper requires both; the tiers set their own.
  std::optional<std::string> user_id = std::nullopt;
  std::optional<std::string> org_id = std::nullopt;
  // The caller's security level: facts above it are not returned; nothing: 0. Callers acting for
  // a request pass the request's level.
  std::optional<std::int64_t> caller_role_level = std::nullopt;
};

// The data directory of the organisation and global tiers: the module configuration's non-empty
// `data_dir`, else "./data" (nothing is cached).
CORVANTIS_API std::string tier_data_dir();
// A tier's own `data_dir` option when given and non-empty, else tier_data_dir().
inline std::string tier_data_dir(const std::optional<std::string>& given) {
  return given && !given->empty() ? *given : tier_data_dir();
}

// Metadata keys that place an item (its scope and identity): user_id, org_id, thread_id, scope,
// created_at, __doc_id__ and __kind__ (the fact mirror's mark). The tiers set the ones they use; a
// caller never sets any of them.
CORVANTIS_API const std::vector<std::string>& tier_owned_metadata_keys();
// A copy of the caller's metadata without the tier-owned keys, except those in `stamped`, the
// mapping the tier lays over the copy next (their values are replaced then and keep the caller's
// place in the key order). Anything but a mapping is returned unchanged (for the add path to
// accept or refuse).
CORVANTIS_API Json without_tier_owned_keys(const Json& metadata, const Json& stamped);

// The score of a hit as higher-is-better: a distance d becomes 1 / (1 + d), a similarity stays.
CORVANTIS_API double similarity_from_score(double score, bool is_distance);

// The forms of a tier's operations with the defaults filled in: declared in the tier's class with
// CORVANTIS_MEMORY_TIER_DEFAULT_FORMS and defined in the tier's own library with
// CORVANTIS_MEMORY_TIER_DEFINE_DEFAULT_FORMS(Tier), so that a host linking only a tier library
// never references the base's symbols (an inherited inline form could be devirtualised into one).
#define CORVANTIS_MEMORY_TIER_DEFAULT_FORMS                                           \
  std::string add_semantic_item(const std::string& text);                             \
  std::string add_semantic_item(const std::string& text, const Json& metadata);       \
  std::vector<std::string> semantic_search(const std::string& query);                 \
  std::vector<Json> fact_search(const std::string& query);                            \
  std::vector<Json> fact_search(const std::string& query, int k);                     \
  Json summary();                                                                     \
  Json summary(std::optional<int> k);

#define CORVANTIS_MEMORY_TIER_DEFINE_DEFAULT_FORMS(Tier)                                          \
  std::string Tier::add_semantic_item(const std::string& text) {                                  \
    return add_semantic_item(text, Json(), ItemOptions{});                                        \
  }                                                                                               \
  std::string Tier::add_semantic_item(const std::string& text, const Json& metadata) {            \
    return add_semantic_item(text, metadata, ItemOptions{});                                      \
  }                                                                                               \
  std::vector<std::string> Tier::semantic_search(const std::string& query) {                      \
    return semantic_search(query, RecallSearchOptions{});                                         \
  }                                                                                               \
  std::vector<Json> Tier::fact_search(const std::string& query) {                                 \
    return fact_search(query, FactSearchOptions{});                                               \
  }                                                                                               \
  std::vector<Json> Tier::fact_search(const std::string& query, int k) {                          \
    return fact_search(query, FactSearchOptions{.k = k});                                         \
  }                                                                                               \
  Json Tier::summary() { return summary(SummaryOptions{}); }                                      \
  Json Tier::summary(std::optional<int> k) { return summary(SummaryOptions{.k = k}); }

class CORVANTIS_API Recallcore {
 public:
  // Creates root_path with its parents, wraps the factory's vector-store provider (asked without
  // configuration) and the fact graph for tier_graph_config(root_path, options.data_dir) in their
  // caching wrappers, and
  // logs "Recallcore initialized at <root> with prefix <prefix|None>" at debug. Nothing is caught.
  explicit Recallcore(const std::string& root_path, const RecallcoreOptions& options = {});
  virtual ~Recallcore();
  Recallcore(const Recallcore&) = delete;
  Recallcore& operator=(const Recallcore&) = delete;

  // Class name of the most derived tier ("Recallcore", "Guildvault", ...), named by log lines.
  virtual std::string class_name() const;

  // ---- The operations, all virtual (no default arguments); the overloads below carry defaults.
  // The id items of this text had in earlier versions (see the class comment); new items are
  // stored under _item_id.
  virtual std::string _det_id(const std::string& text) const;
  virtual Json _get_base_metadata() const;
  // metadata: a mapping or null (TypeError otherwise).
  virtual std::string add_semantic_item(const std::string& text, const Json& metadata, const ItemOptions& options);
  virtual void _add_to_vectorstore(const std::vector<core::Document>& docs, const std::vector<std::string>& ids,
                                   const ItemOptions& options);
  virtual std::vector<std::string> semantic_search(const std::string& query, const RecallSearchOptions& options);
  virtual std::string upsert_fact(const std::string& subject, const std::string& predicate, const std::string& obj);
  virtual std::vector<Json> fact_search(const std::string& query, const FactSearchOptions& options);
  // {"docs": semantic_search("*", {k, caller_role_level}), "facts": fact_search("*", k)};
  // nothing: k 5.
  virtual Json summary(const SummaryOptions& options);

  // ---- Item ids and scope.
  // The metadata condition every item of this tier's scope meets (what its searches select and its
  // deletes require): a SearchFilter; empty in the base, which has no scope of its own.
  virtual Json _item_scope() const;
  // The organisation whose store holds this tier's items; nothing: the store's default.
  virtual std::optional<std::string> _item_org() const;
  // The id of an item of this text saved by this tier at this role level (see the class comment).
  std::string _item_id(const std::string& text, std::int64_t role_level) const;
  // Records a save of this process (the tier's scope, the text and the level), so that a delete
  // finds an addition still queued in the caching layer, which no search may show yet. The record
  // keeps the latest kSaveRecordCapacity texts of all tiers.
  void _note_saved(const std::string& text, std::int64_t role_level) const;
  static constexpr std::size_t kSaveRecordCapacity = 4096;
  // The ids of this text's items of the tier's scope that a caller at `caller_role_level` can find
  // (role_level, missing or unreadable 0, at or below it): those a delete for that caller may
  // remove. Found by the tier's own search for the exact text at that level (the wrapper's shadow
  // copies included) and this process's record of its saves; items of earlier id forms included.
  std::vector<std::string> _findable_ids(const std::string& text, std::int64_t caller_role_level);
  // Forgets this process's record of the scope's saves of this text at or below the level (after
  // a delete).
  void _forget_saved(const std::string& text, std::int64_t caller_role_level) const;

  std::string add_semantic_item(const std::string& text) { return add_semantic_item(text, Json(), ItemOptions{}); }
  std::string add_semantic_item(const std::string& text, const Json& metadata) {
    return add_semantic_item(text, metadata, ItemOptions{});
  }
  std::vector<std::string> semantic_search(const std::string& query) {
    return semantic_search(query, RecallSearchOptions{});
  }
  std::vector<Json> fact_search(const std::string& query) { return fact_search(query, FactSearchOptions{}); }
  std::vector<Json> fact_search(const std::string& query, int k) { return fact_search(query, FactSearchOptions{.k = k}); }
  Json summary() { return summary(SummaryOptions{}); }
  Json summary(std::optional<int> k) { return summary(SummaryOptions{.k = k}); }

  // ---- Fields.
  const std::string& root() const noexcept { return root_; }
  const std::optional<std::string>& hash_prefix() const noexcept { return hash_prefix_; }
  // The caching wrapper and the caching graph, through their interfaces.
  const std::shared_ptr<vectorstores::VectorStore>& vs_provider() const noexcept { return vs_provider_; }
  const std::shared_ptr<kgraph::KGraphBase>& kg() const noexcept { return kg_; }
  // The provider the wrapper wraps (the factory's provider).
  const std::shared_ptr<vectorstores::VectorStore>& remote_provider() const noexcept { return remote_provider_; }
  // The wrappers themselves (for hosts and tests that inspect the caching layer).
  std::shared_ptr<cache::CachingVectorProvider> caching_provider() const;
  std::shared_ptr<cache::CachingKGraph> caching_graph() const;

 protected:
  // Saves the wrapped provider's file-based store as the wrapper's batch flush does (no-op for
  // services); returns whether it saved. Failures are logged by the caching layer, not thrown.
  bool persist_remote_store(const char* caller) const;
  // The wrapped provider's scored hits for these options (through the wrapper, which hands the
  // search to the provider unchanged), scores turned higher-is-better where the provider reports
  // distances.
  std::vector<ScoredDocument> scored_from_provider(const std::string& query,
                                                   const vectorstores::SearchOptions& options) const;
  // The wrapper's search options of a RecallSearchOptions, k resolved with `default_k`.
  static vectorstores::SearchOptions to_search_options(const RecallSearchOptions& options, int default_k);

 private:
  std::string root_;
  std::optional<std::string> hash_prefix_;
  std::shared_ptr<cache::CachingVectorProvider> caching_provider_;
  std::shared_ptr<cache::CachingKGraph> caching_graph_;
  std::shared_ptr<vectorstores::VectorStore> vs_provider_;
  std::shared_ptr<kgraph::KGraphBase> kg_;
  std::shared_ptr<vectorstores::VectorStore> remote_provider_;
};

}  // namespace corvantis::agents::memory
