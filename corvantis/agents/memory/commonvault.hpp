#pragma once
// Commonvault: the system-wide memory shared by every organisation and user (reference
// documentation, policies, general knowledge), one per process, through the caching layer
// (Recallcore).
//
//   Commonvault& global = Commonvault::instance();                 // root <data>/commonvault
//   std::string id = global.add_document("Office hours are 9 to 5");
//   std::vector<std::string> texts = global.search("office hours"); // k 10
//   auto hits = global.scored_search("office hours");                // (Document, score)
//
// The first successful instance() builds the shared object with its data directory (the
// `data_dir` option when non-empty, else the module configuration's `data_dir`, else "./data")
// and logs "Commonvault initialised at <root>"; later calls return it unchanged and ignore their
// options. Construction runs under a class mutex, so threads calling instance() first at the same
// moment build it once; a failed construction records nothing, and the next call tries again with
// that call's data directory. The object lives until the process ends.
//
// Every item carries scope = SCOPE_GLOBAL and created_at laid over the caller's metadata, from
// which the keys that place an item (tier_owned_metadata_keys(): user_id, org_id, ...) are
// dropped (other keys stay); writes name no organisation (the store's default collection). Item
// ids: Recallcore::_item_id (the global scope, the item's level and the text; items of earlier
// versions keep theirs, SHA-256 of the text alone). Every item search of this tier (search,
// semantic_search, summary's "docs", scored_search) keeps only items whose scope is SCOPE_GLOBAL, so other tiers' items sharing the
// store never show. Facts carry created_at and scope and are searched with empty user and
// organisation ids.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvantis/agents/memory/recallcore.hpp"
#include "corvantis/common/export.hpp"

namespace corvantis::agents::memory {

inline constexpr const char* kCommonvaultLoggerName = "corvantis.agents.memory.commonvault";

struct CommonvaultOptions {
  // Used by the construction that builds the instance; nothing or "": the module configuration's
  // data_dir, else "./data".
  std::optional<std::string> data_dir = std::nullopt;
};

class CORVANTIS_API Commonvault : public Recallcore {
 public:
  static constexpr int kDefaultK = 10;

  // The shared instance, built by the first successful call.
  static Commonvault& instance(const CommonvaultOptions& options = {});
  // Forgets the shared instance: the next instance() builds a new one with that call's options.
  // The old one stays alive (holders and exit hooks may still reach it). For test programs that
  // run many cases in one process.
  static void _forget_instance();
  ~Commonvault() override;

  std::string class_name() const override;

  // The global items' texts for the query (k default 10).
  std::vector<std::string> search(const std::string& query, int k = kDefaultK);
  // Adds a global item; returns its id.
  std::string add_document(const std::string& text, const Json& metadata = Json());

  std::string _det_id(const std::string& text) const override;
  Json _get_base_metadata() const override;
  std::string add_semantic_item(const std::string& text, const Json& metadata, const ItemOptions& options) override;
  void _add_to_vectorstore(const std::vector<core::Document>& docs, const std::vector<std::string>& ids,
                           const ItemOptions& options) override;
  // The caller's options with the scope filter added to the caller's filter (k default 10).
  std::vector<std::string> semantic_search(const std::string& query, const RecallSearchOptions& options) override;
  std::string upsert_fact(const std::string& subject, const std::string& predicate, const std::string& obj) override;
  // k default 10; user_id and org_id empty texts.
  std::vector<Json> fact_search(const std::string& query, const FactSearchOptions& options) override;
  // The global items at the caller's level (none by default, as the searches) and facts.
  Json summary(const SummaryOptions& options) override;
  // {"scope": SCOPE_GLOBAL}; the store's default collection.
  Json _item_scope() const override;
  std::optional<std::string> _item_org() const override;
  CORVANTIS_MEMORY_TIER_DEFAULT_FORMS

  // The scope of search, asked of the wrapped provider: (Document, score) pairs, higher score
  // nearer (k default 10). Items queued in the caching layer and not yet flushed are not among them.
  std::vector<ScoredDocument> scored_search(const std::string& query, const RecallSearchOptions& options = {});

 private:
  Commonvault(const std::string& root, const std::string& data_dir);
  static RecallSearchOptions global_scope(const RecallSearchOptions& options);

  static std::mutex mu_;
  static std::atomic<Commonvault*> instance_;
};

}  // namespace corvantis::agents::memory
