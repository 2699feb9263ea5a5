/*
 * Binds the shared Recallcore behaviour to one organisation. Construction settles the
 * organisation's directory before the base class is built on it. From then on item writes and
 * searches pass through overrides that replace the caller's scope with org_id_ and the system
 * user, then hand over to Recallcore or, for scored searches, to the provider. Role level and
 * result count stay the caller's choice, with defaults where they are absent.
 */
#include "corvantis/agents/memory/guildvault.hpp"

#include <filesystem>

#include "corvantis/stores/memory/constants.hpp"
#include "corvantis/stores/memory/storage_paths.hpp"
#include "corvantis/common/logging.hpp"

namespace corvantis::agents::memory {

namespace {

// The logger is allocated once and never deleted, so code running during static destruction can
// still log through it.
const core::Logger& logger() {
  static const core::Logger* l = new core::Logger(core::get_logger(kGuildvaultLoggerName));
  return *l;
}
[[maybe_unused]] const bool g_logger_created = (logger(), true);

// The organisation's directory; the id is checked before anything is created.
std::string organisation_root(const std::string& org_id, const GuildvaultOptions& options) {
  check_path_component(org_id, "org_id");
  const std::string data_dir = tier_data_dir(options.data_dir);
  prepare_id_directories(data_dir);
  // Normalising drops redundant parts of the path: "./data" with the id "beta" gives
  // "data/guildvault/beta".
  return path_normal_form(id_directory((std::filesystem::path(data_dir) / "guildvault").string(), org_id));
}

}  // namespace

// The base is initialised before org_id_, so its arguments use the parameter; an id that is
// refused throws before Recallcore's constructor runs.
Guildvault::Guildvault(const std::string& org_id, const GuildvaultOptions& options)
    : Recallcore(organisation_root(org_id, options), {.hash_prefix = org_id, .data_dir = tier_data_dir(options.data_dir)}),
      org_id_(org_id) {
  logger()->info("Guildvault initialized for org={} (path={})", org_id_, root());
}

Guildvault::~Guildvault() = default;

std::string Guildvault::class_name() const { return "Guildvault"; }

std::string Guildvault::_det_id(const std::string& text) const { return Recallcore::_det_id(text); }

Json Guildvault::_get_base_metadata() const {
  Json meta = Recallcore::_get_base_metadata();
  meta["user_id"] = std::string(SYSTEM_USER_ID);
  meta["org_id"] = org_id_;
  return meta;
}

std::string Guildvault::add_semantic_item(const std::string& text, const Json& metadata, const ItemOptions& options) {
  // The organisation places its items: no caller key may move one into another scope.
  return Recallcore::add_semantic_item(text, without_tier_owned_keys(metadata, _get_base_metadata()), options);
}

void Guildvault::_add_to_vectorstore(const std::vector<core::Document>& docs, const std::vector<std::string>& ids,
                                     const ItemOptions& options) {
  ItemOptions scoped = options;
  scoped.org_id = org_id_;
  // A leftover org_id among the free-form extras would contradict the field set above.
  if (scoped.extra.is_object()) scoped.extra.erase("org_id");
  Recallcore::_add_to_vectorstore(docs, ids, scoped);
}

RecallSearchOptions Guildvault::search_scope(const RecallSearchOptions& options) const {
  RecallSearchOptions scoped = options;
  scoped.k = options.k.value_or(kDefaultK);
  scoped.org_id = org_id_;
  scoped.user_id = std::string(SYSTEM_USER_ID);
  // Only an absent level becomes 10; an explicit 0 is kept and stays the most restricted view.
  scoped.caller_role_level = options.caller_role_level.value_or(kSystemRoleLevel);
  if (scoped.extra.is_object())
    for (const char* key : {"org_id", "user_id", "caller_role_level"}) scoped.extra.erase(key);
  return scoped;
}

std::vector<std::string> Guildvault::semantic_search(const std::string& query, const RecallSearchOptions& options) {
  return Recallcore::semantic_search(query, search_scope(options));
}

// Where the provider reports distances, each d comes back as 1/(1+d), so 3.0 becomes 0.25;
// inner-product scores are unchanged.
std::vector<ScoredDocument> Guildvault::scored_search(const std::string& query, const RecallSearchOptions& options) {
  return scored_from_provider(query, to_search_options(search_scope(options), kDefaultK));
}

std::string Guildvault::upsert_fact(const std::string& subject, const std::string& predicate, const std::string& obj) {
  return Recallcore::upsert_fact(subject, predicate, obj);
}

// Unlike search_scope, this passes an absent caller level on as absent instead of filling in 10.
std::vector<Json> Guildvault::fact_search(const std::string& query, const FactSearchOptions& options) {
  return Recallcore::fact_search(query, FactSearchOptions{.k = options.k.value_or(kDefaultFactK),
                                                          .user_id = std::string(SYSTEM_USER_ID),
                                                          .org_id = org_id_,
                                                          .caller_role_level = options.caller_role_level});
}

Json Guildvault::summary(const SummaryOptions& options) { return Recallcore::summary(options); }

Json Guildvault::_item_scope() const { return Json{{"user_id", std::string(SYSTEM_USER_ID)}, {"org_id", org_id_}}; }

std::optional<std::string> Guildvault::_item_org() const { return org_id_; }

CORVANTIS_MEMORY_TIER_DEFINE_DEFAULT_FORMS(Guildvault)

}  // namespace corvantis::agents::memory
