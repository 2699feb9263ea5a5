/*
 * Specialises the caching layer into one process-wide tier whose items belong to nobody in
 * particular. A double-checked atomic pointer and a class mutex decide who builds the object, and
 * the pointer is published only once construction has succeeded. Writes pass to the base class
 * after the caller's ownership keys are removed, and the base metadata stamps the global scope on
 * them. The item searches defined here first go through global_scope, which joins the scope
 * condition to the caller's filter, so a new search path has to do the same or it would return
 * other tiers' items. Fact searches replace the caller's identity with empty ids.
 */
#include "corvantis/agents/memory/commonvault.hpp"

#include <filesystem>

#include "corvantis/stores/memory/constants.hpp"
#include "corvantis/stores/memory/storage_paths.hpp"
#include "corvantis/stores/memory/types.hpp"
#include "corvantis/common/logging.hpp"

namespace corvantis::agents::memory {

namespace {

const core::Logger& logger() {
  static const core::Logger* l = new core::Logger(core::get_logger(kCommonvaultLoggerName));
  return *l;
}
// Calls logger() during static initialisation, so the named logger is obtained before the first
// instance(); the comma expression merely gives the bool a value.
[[maybe_unused]] const bool g_logger_created = (logger(), true);

}  // namespace

std::mutex Commonvault::mu_;
std::atomic<Commonvault*> Commonvault::instance_{nullptr};

Commonvault& Commonvault::instance(const CommonvaultOptions& options) {
  // The acquire load pairs with the release store below: a thread that sees the pointer also sees
  // the finished object, without taking the mutex.
  if (Commonvault* built = instance_.load(std::memory_order_acquire)) return *built;
  std::lock_guard lock(mu_);
  // Checked again because another thread may have built the object while this one waited for the
  // lock; relaxed is enough, since the mutex already orders the two.
  if (Commonvault* built = instance_.load(std::memory_order_relaxed)) return *built;
  const std::string data_dir = tier_data_dir(options.data_dir);
  const std::string root = path_normal_form((std::filesystem::path(data_dir) / "commonvault").string());
  // Kept for the life of the process (never deleted, so no exit hook meets a destroyed tier).
  auto* built = new Commonvault(root, data_dir);
  // Reached only when the constructor has returned. If it throws, the pointer stays null and the
  // lock is released, so the next call starts over.
  instance_.store(built, std::memory_order_release);
  logger()->info("Commonvault initialised at {}", built->root());
  return *built;
}

void Commonvault::_forget_instance() {
  // Instances forgotten so far, never deleted (like the shared one) and kept reachable.
  static std::vector<Commonvault*>* retired = new std::vector<Commonvault*>();
  // The mutex of instance() also guards the retired list and keeps a forget from running in the
  // middle of a construction.
  std::lock_guard lock(mu_);
  if (Commonvault* old = instance_.exchange(nullptr, std::memory_order_acq_rel)) retired->push_back(old);
}

Commonvault::Commonvault(const std::string& root, const std::string& data_dir)
    : Recallcore(root, {.hash_prefix = std::nullopt, .data_dir = data_dir}) {}

Commonvault::~Commonvault() = default;

std::string Commonvault::class_name() const { return "Commonvault"; }

std::string Commonvault::_det_id(const std::string& text) const { return Recallcore::_det_id(text); }

Json Commonvault::_get_base_metadata() const {
  Json meta = Recallcore::_get_base_metadata();
  // Set after the base class has filled its keys, so the global scope replaces any scope found
  // there.
  meta["scope"] = std::string(SCOPE_GLOBAL);
  return meta;
}

std::string Commonvault::add_semantic_item(const std::string& text, const Json& metadata, const ItemOptions& options) {
  // A global item names no user or organisation: a caller's identity keys would make it one of
  // theirs to the other tiers' searches sharing the store.
  return Recallcore::add_semantic_item(text, without_tier_owned_keys(metadata, _get_base_metadata()), options);
}

void Commonvault::_add_to_vectorstore(const std::vector<core::Document>& docs, const std::vector<std::string>& ids,
                                      const ItemOptions& options) {
  Recallcore::_add_to_vectorstore(docs, ids, options);
}

std::string Commonvault::add_document(const std::string& text, const Json& metadata) {
  return add_semantic_item(text, metadata, ItemOptions{});
}

// Works on a copy, so the other options pass through unchanged. A missing k becomes 10; a filter
// {"topic": "hr"} is joined by {"scope": "global"} under $and, and without a caller's filter the
// scope condition stands alone.
RecallSearchOptions Commonvault::global_scope(const RecallSearchOptions& options) {
  RecallSearchOptions scoped = options;
  scoped.k = options.k.value_or(kDefaultK);
  const Json scope_filter = Json{{"scope", std::string(SCOPE_GLOBAL)}};
  scoped.filter = options.filter ? and_filters({*options.filter, scope_filter}) : scope_filter;
  return scoped;
}

std::vector<std::string> Commonvault::search(const std::string& query, int k) {
  return semantic_search(query, RecallSearchOptions{.k = k});
}

std::vector<std::string> Commonvault::semantic_search(const std::string& query, const RecallSearchOptions& options) {
  return Recallcore::semantic_search(query, global_scope(options));
}

std::vector<ScoredDocument> Commonvault::scored_search(const std::string& query, const RecallSearchOptions& options) {
  return scored_from_provider(query, to_search_options(global_scope(options), kDefaultK));
}

std::string Commonvault::upsert_fact(const std::string& subject, const std::string& predicate,
                                     const std::string& obj) {
  return Recallcore::upsert_fact(subject, predicate, obj);
}

std::vector<Json> Commonvault::fact_search(const std::string& query, const FactSearchOptions& options) {
  // Builds fresh options instead of copying the caller's: only k and the role level survive, and a
  // user or organisation id passed in is dropped.
  return Recallcore::fact_search(
      query, FactSearchOptions{.k = options.k.value_or(kDefaultK),
                               .user_id = std::string(),
                               .org_id = std::string(),
                               .caller_role_level = options.caller_role_level});
}

Json Commonvault::summary(const SummaryOptions& options) { return Recallcore::summary(options); }

Json Commonvault::_item_scope() const { return Json{{"scope", std::string(SCOPE_GLOBAL)}}; }

std::optional<std::string> Commonvault::_item_org() const { return std::nullopt; }

CORVANTIS_MEMORY_TIER_DEFINE_DEFAULT_FORMS(Commonvault)

}  // namespace corvantis::agents::memory
