#pragma once
// Guildvault: the long-term memory shared by all users of one organisation: documents in the
// vector store, facts in the fact graph, both through the caching layer (Recallcore).
//
//   Guildvault org("acme", {.data_dir = "/srv/mem"});     // root /srv/mem/guildvault/acme
//   org.add_semantic_item("Expenses above 500 need approval", Json{{"role_level", 2}});
//   auto texts = org.semantic_search("expenses");           // k 8, caller level 10
//   auto mine = org.semantic_search("expenses", {.caller_role_level = 1});
//   auto hits = org.scored_search("expenses", {.caller_role_level = 1});   // (Document, score)
//
// Data directory: the `data_dir` option when non-empty, else the module configuration's
// `data_dir`, else "./data". The organisation id must be one path component (not empty, ".",
// "..", no "/", "\\" or NUL): anything else is a ValueError before anything is created.
//
// Every item and fact carries created_at, user_id = SYSTEM_USER_ID and org_id = the
// organisation. The caller's metadata loses the keys that place an item (user_id, org_id,
// thread_id, scope, created_at, __doc_id__, __kind__: tier_owned_metadata_keys()); other keys,
// such as role_level, stay. Every write goes to the organisation's collection whatever org_id the
// caller passes. Item ids: Recallcore::_item_id (the organisation, the item's level and the text;
// items of earlier versions keep theirs, SHA-256 of "<org_id>|<text>").
//
// Searches ask for the organisation's own items (user_id SYSTEM_USER_ID, org_id the
// organisation) at the caller's role level: 10 unless the caller gives one. System callers keep
// the default; callers acting for a request pass the request's level.
//
// Every construction makes a new object; objects of one organisation share the stored items and
// the caching layer. No lock of its own.
#include <optional>
#include <string>
#include <vector>

#include "corvantis/agents/memory/recallcore.hpp"
#include "corvantis/common/export.hpp"

namespace corvantis::agents::memory {

inline constexpr const char* kGuildvaultLoggerName = "corvantis.agents.memory.guildvault";

struct GuildvaultOptions {
  // Nothing or "": the module configuration's data_dir, else "./data".
  std::optional<std::string> data_dir = std::nullopt;
};

class CORVANTIS_API Guildvault : public Recallcore {
 public:
  static constexpr int kDefaultK = 8;
  static constexpr int kDefaultFactK = 10;
  static constexpr std::int64_t kSystemRoleLevel = 10;

  explicit Guildvault(const std::string& org_id, const GuildvaultOptions& options = {});
  ~Guildvault() override;

  const std::string& org_id() const noexcept { return org_id_; }
  std::string class_name() const override;

  std::string _det_id(const std::string& text) const override;
  Json _get_base_metadata() const override;
  std::string add_semantic_item(const std::string& text, const Json& metadata, const ItemOptions& options) override;
  void _add_to_vectorstore(const std::vector<core::Document>& docs, const std::vector<std::string>& ids,
                           const ItemOptions& options) override;
  // k (default 8), caller_role_level (default 10) and filter are the caller's; org_id and user_id
  // are the organisation's.
  std::vector<std::string> semantic_search(const std::string& query, const RecallSearchOptions& options) override;
  std::string upsert_fact(const std::string& subject, const std::string& predicate, const std::string& obj) override;
  // k default 10; user_id SYSTEM_USER_ID and org_id the organisation.
  std::vector<Json> fact_search(const std::string& query, const FactSearchOptions& options) override;
  // The organisation's items at the caller's level (default 10, as the searches) and facts.
  Json summary(const SummaryOptions& options) override;
  // {"user_id": SYSTEM_USER_ID, "org_id": the organisation} and the organisation.
  Json _item_scope() const override;
  std::optional<std::string> _item_org() const override;
  CORVANTIS_MEMORY_TIER_DEFAULT_FORMS

  // The scope of semantic_search, asked of the wrapped provider: (Document, score) pairs, higher
  // score nearer. Items queued in the caching layer and not yet flushed are not among them.
  std::vector<ScoredDocument> scored_search(const std::string& query, const RecallSearchOptions& options = {});

 private:
  // The options of both searches: the caller's k and level (or the defaults), the organisation's scope.
  RecallSearchOptions search_scope(const RecallSearchOptions& options) const;

  std::string org_id_;
};

}  // namespace corvantis::agents::memory
