#pragma once
// Personvault: the long-term memory of one user within one organisation, in three layers:
//   - semantic items (the user's documents and utterances) in the vector store, written to the
//     wrapped provider at once and staged in the caching wrapper so they are searchable locally
//     right away;
//   - facts (subject-predicate-object) through the caching graph;
//   - a profile of typed key/value fields in a DuckDB file of the user's own in each organisation,
//     <data>/personvault/<user_id>/org_<org_id>/profile.duckdb, table `profile` (key TEXT PRIMARY
//     KEY, value TEXT holding JSON). A profile kept by earlier versions without an organisation,
//     <data>/personvault/<user_id>/profile.duckdb, belongs to the organisation configured for the
//     process at start (startup_org_id: ORG_ID of the settings file or environment, else
//     "default"; a module configuration does not change it): the first construction for that
//     organisation copies the fields over (fields already set there win) and marks the old file,
//     which is not read again. A construction for another organisation leaves it and logs once per
//     file, at warning, its path and how to adopt it.
//
//   Personvault memory("u1", "acme", {.data_dir = "/srv/mem"});
//   memory.add_semantic_item("I prefer tea", Json{{"topic", "drinks"}}, {.role_level = 0});
//   auto texts = memory.semantic_search("drinks", {.caller_role_level = 2, .k = 5});
//   memory.set_profile_field("theme", "dark");
//   Json theme = memory.get_profile_field("theme");
//   memory.upsert_fact("u1", "likes", "tea");
//   Json s = memory.summary();          // {"profile": {...}, "facts": [...]}
//
// Construction: the user id must be one path component (not empty, ".", "..", no "/", "\\" or
// NUL) and not SYSTEM_USER_ID, the id of organisation-wide items (ValueError before anything is
// created). The organisation: the argument, else the configured one (_get_org_id); none or "" is
// the ValueError "Personvault initialization requires org_id (either parameter or config
// ORG_ID)"; one that is not a path component is a ValueError too. The data directory: the `data_dir` option when non-empty, else _get_data_dir(); paths
// are used in their normal form ("./data" gives data/personvault/u1, which is also the profile
// connection's key in DuckLinkwellFactory).
//
// Items: id Recallcore::_item_id (the user and organisation, the item's level and the text; items
// of earlier versions keep theirs, SHA-256 of "<user_id>|<text>"); metadata the caller's without the keys that place an
// item (tier_owned_metadata_keys(): user_id, org_id, thread_id, scope, created_at, __doc_id__,
// __kind__),
// with user_id, org_id, role_level and created_at set. An item is written to the organisation's collection of the wrapped
// provider, a file-based store is saved at once (as the wrapper's flush saves it), and the item is
// staged in the wrapper (local_only). A text the store already holds for this user is reported at
// debug and its id returned; any other failure is logged at error and rethrown.
//
// Searches: the user's items in the organisation at or below the caller's role level (default 0),
// k default 5; when that finds nothing, the user's items without the role condition in the
// filter, filtered by role level here (missing level: 0; not a number: dropped).
//
// Every construction makes a new object; objects of one user share the profile connection and
// the caching layer. No lock of its own.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvantis/agents/memory/recallcore.hpp"
#include "corvantis/common/export.hpp"

namespace corvantis::db {
class Connection;
}

namespace corvantis::agents::memory {

inline constexpr const char* kPersonvaultLoggerName = "corvantis.agents.memory.personvault";

struct PersonvaultOptions {
  // Nothing or "": _get_data_dir() (module configuration, else "DATA_DIR", else "./data").
  std::optional<std::string> data_dir = std::nullopt;
};

class CORVANTIS_API Personvault : public Recallcore {
 public:
  static constexpr int kDefaultK = 5;
  static constexpr int kDefaultFactK = 5;
  static constexpr int kSummaryFactK = 10;

  explicit Personvault(const std::string& user_id, const std::optional<std::string>& org_id = std::nullopt,
                       const PersonvaultOptions& options = {});
  ~Personvault() override;

  const std::string& user_id() const noexcept { return user_id_; }
  const std::string& org_id() const noexcept { return org_id_; }
  const std::string& db_path() const noexcept { return db_path_; }
  const std::shared_ptr<db::Connection>& conn() const noexcept { return conn_; }
  std::string class_name() const override;

  // ---- Items. The item's level is item_role_level(metadata, options); options.org_id and extra
  // are not used (the item goes to this memory's organisation).
  std::string add_semantic_item(const std::string& text, const Json& metadata, const ItemOptions& options) override;
  // caller_role_level (default 0) and k (default 5) are the caller's; the scope (filter,
  // org_id, user_id) is this user's, whatever else the options hold. When the first search finds
  // nothing, a second one without the role condition keeps the items at or below the caller's
  // level; an error of that second search gives the empty result (a cancellation passes through).
  std::vector<std::string> semantic_search(const std::string& query, const RecallSearchOptions& options) override;
  // The same scope and fallback, asked of the wrapped provider: (Document, score) pairs, higher
  // score nearer, each with the item's created_at in its metadata.
  std::vector<ScoredDocument> scored_search(const std::string& query, const RecallSearchOptions& options = {});

  // ---- Facts: metadata {"user_id", "org_id"}; fact_search k default 5.
  std::string upsert_fact(const std::string& subject, const std::string& predicate, const std::string& obj) override;
  std::vector<Json> fact_search(const std::string& query, const FactSearchOptions& options) override;

  // ---- Profile.
  void _ensure_profile_schema();
  // Stores the value's JSON text (ASCII escapes, ", " and ": " separators); NaN or infinity is a
  // TypeError, a value nesting deeper than core::kMaxStoredValueDepth a ValueError, and nothing is
  // written.
  void set_profile_field(const std::string& key, const Json& value);
  // The decoded value, or `default_value` when the field does not exist (a stored null is null).
  // A stored text that is not JSON is a ValueError.
  Json get_profile_field(const std::string& key, const Json& default_value = Json());
  Json profile_dict();
  // Copies an organisation-less profile of earlier versions into this memory's organisation, once
  // (see above); a host calls it to adopt that profile into an organisation other than the one
  // configured at start. Nothing happens when there is none or it was adopted already.
  void adopt_unscoped_profile();

  // {"profile": profile_dict(), "facts": fact_search("*", k)}; nothing: k 10. No items, so the
  // caller's level is not used.
  Json summary(const SummaryOptions& options) override;
  // {"user_id": the user, "org_id": the organisation} and the organisation.
  Json _item_scope() const override;
  std::optional<std::string> _item_org() const override;

  // Inherited unchanged (defined here so that callers reach them through this library).
  std::string _det_id(const std::string& text) const override;
  Json _get_base_metadata() const override;
  void _add_to_vectorstore(const std::vector<core::Document>& docs, const std::vector<std::string>& ids,
                           const ItemOptions& options) override;

  CORVANTIS_MEMORY_TIER_DEFAULT_FORMS

 private:
  struct Prepared {
    std::string user_id;
    std::string org_id;
    std::string root;
    std::string data_dir;
  };
  static Prepared prepare(const std::string& user_id, const std::optional<std::string>& org_id,
                          const PersonvaultOptions& options);
  explicit Personvault(Prepared prepared);
  // Logs, once per file and process, an organisation-less profile that this construction leaves.
  void report_unadopted_profile() const;
  vectorstores::SearchOptions primary_scope(std::int64_t caller_level, int k) const;
  template <class Hit, class Search>
  std::vector<Hit> search_with_fallback(std::int64_t caller_level, int k, Search search);

  std::string user_id_;
  std::string org_id_;
  std::string db_path_;
  std::shared_ptr<db::Connection> conn_;
};

}  // namespace corvantis::agents::memory
