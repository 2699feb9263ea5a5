#include "corvantis/agents/memory/recallcore.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <unordered_map>

#include "corvantis/agents/memory/storage_paths.hpp"
#include "corvantis/agents/memory/types.hpp"
#include "corvantis/utils/memory_tools.hpp"
#include "corvantis/cache/stashmere.hpp"
#include "corvantis/common/hashing.hpp"
#include "corvantis/common/logging.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/kgraph/factory.hpp"
#include "corvantis/common/exceptions.hpp"
#include "corvantis/vectorstores/factory.hpp"

namespace corvantis::agents::memory {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() {
  static const core::Logger* l = new core::Logger(core::get_logger(kRecallcoreLoggerName));
  return *l;
}
[[maybe_unused]] const bool g_logger_created = (logger(), true);

void debug_line(const std::string& text) {
  if (logger()->should_log(spdlog::level::debug)) logger()->debug(spdlog::string_view_t(text));
}

// A duplicate as the stores report it: a ValueError whose text holds "already exist".
bool is_duplicate_error(const utils::ValueError& e) {
  return std::string_view(e.what()).find("already exist") != std::string_view::npos;
}

// The items of a scope this process handed to a store, by id: the scope's key and the item's role
// level. The caching layer queues additions, and no store lookup sees a queued one; this record
// lets a save of another scope see that the id is taken, and a delete see the item's level.
struct HandedItems {
  std::mutex mu;
  std::unordered_map<std::string, std::vector<std::pair<std::string, std::int64_t>>> by_id;
};

HandedItems& handed_items() {
  static HandedItems* h = new HandedItems();  // never destroyed: flushes may run during exit hooks
  return *h;
}

std::string scope_key(const Json& scope) { return core::json_dumps(scope, {.sort_keys = true, .compact = true}); }

bool has_scope(const Json& scope) { return scope.is_object() && !scope.empty(); }

}  // namespace

Json tier_graph_config(const std::string& root, const std::optional<std::string>& data_dir) {
  Json config = Json::object();
  config["DATA_DIR"] = root;
  if (!data_dir || data_dir->empty()) return config;
  const fs::path base(*data_dir);
  config["PERSIST_DIR"] = path_normal_form((base / "kgraph").string());
  // The tiers' own graphs of earlier versions are looked for once per data directory and process
  // (the graph records what it merged, so a later process skips them too).
  static std::mutex* mu = new std::mutex();
  static auto* looked = new std::set<std::string>();
  {
    std::lock_guard lock(*mu);
    if (!looked->insert(path_normal_form(*data_dir)).second) return config;
  }
  Json from = Json::array();
  auto add_if_graph = [&](const fs::path& tier_dir) {
    std::error_code ec;
    if (fs::is_regular_file(tier_dir / "kgraph" / "kgraph.duckdb", ec))
      from.push_back(path_normal_form((tier_dir / "kgraph").string()));
  };
  for (const char* tier : {"personvault", "guildvault"}) {
    std::error_code ec;
    for (fs::directory_iterator it(base / tier, ec), end; !ec && it != end; it.increment(ec)) add_if_graph(it->path());
  }
  add_if_graph(base / "commonvault");
  if (!from.empty()) config["MERGE_FROM"] = std::move(from);
  return config;
}

std::string tier_data_dir() {
  if (auto config = tools::get_module_config(); config && config->data_dir && !config->data_dir->empty())
    return *config->data_dir;
  return "./data";
}

const std::vector<std::string>& tier_owned_metadata_keys() {
  static const std::vector<std::string> keys{"user_id", "org_id", "thread_id", "scope", "created_at", "__doc_id__"};
  return keys;
}

Json without_tier_owned_keys(const Json& metadata, const Json& stamped) {
  if (!metadata.is_object()) return metadata;
  Json out = metadata;
  for (const auto& key : tier_owned_metadata_keys())
    if (!stamped.is_object() || !stamped.contains(key)) out.erase(key);
  return out;
}

double similarity_from_score(double score, bool is_distance) { return is_distance ? 1.0 / (1.0 + score) : score; }

Recallcore::Recallcore(const std::string& root_path, const RecallcoreOptions& options)
    : root_(root_path), hash_prefix_(options.hash_prefix) {
  fs::create_directories(root_);
  remote_provider_ = vectorstores::VectorStoreFactory::get_provider();
  caching_provider_ = cache::CachingVectorProvider::create(remote_provider_);
  auto graph = kgraph::KGraphFactory::get_instance().get_kgraph(tier_graph_config(root_, options.data_dir));
  caching_graph_ = cache::CachingKGraph::create(graph);
  vs_provider_ = caching_provider_;
  kg_ = caching_graph_;
  debug_line("Recallcore initialized at " + root_ + " with prefix " + hash_prefix_.value_or("None"));
}

Recallcore::~Recallcore() = default;

std::string Recallcore::class_name() const { return "Recallcore"; }

std::shared_ptr<cache::CachingVectorProvider> Recallcore::caching_provider() const { return caching_provider_; }
std::shared_ptr<cache::CachingKGraph> Recallcore::caching_graph() const { return caching_graph_; }

std::string Recallcore::_det_id(const std::string& text) const {
  if (hash_prefix_ && !hash_prefix_->empty()) return core::sha256_hex(*hash_prefix_ + "|" + text);
  return core::sha256_hex(text);
}

Json Recallcore::_get_base_metadata() const { return Json{{"created_at", utc_now_created_at()}}; }

std::string Recallcore::add_semantic_item(const std::string& text, const Json& metadata, const ItemOptions& options) {
  if (!metadata.is_null() && !metadata.is_object())
    throw utils::TypeError("add_semantic_item: metadata must be a mapping or None");
  const Json base = _get_base_metadata();
  if (!base.is_object()) throw utils::TypeError("_get_base_metadata must return a mapping");
  Json merged = metadata.is_object() ? metadata : Json::object();
  for (auto it = base.begin(); it != base.end(); ++it) merged[it.key()] = it.value();
  const std::string item_id = _storage_id(text, role_level_of(merged));

  const std::string cls = class_name();
  try {
    core::Document doc{text, std::move(merged), item_id};
    _add_to_vectorstore({doc}, {item_id}, options);
    debug_line(cls + " semantic item added id=" + item_id);
  } catch (const utils::ValueError& e) {
    if (!is_duplicate_error(e)) {
      core::log_exception(logger(), spdlog::level::err, "Error adding semantic item in " + cls + ": " + e.what(), e);
      throw;
    }
    debug_line(cls + " semantic item duplicate ignored id=" + item_id);
  } catch (const std::exception& e) {
    utils::rethrow_if_cancelled(std::current_exception());
    core::log_exception(logger(), spdlog::level::err, "Error adding semantic item in " + cls + ": " + e.what(), e);
    throw;
  }
  return item_id;
}

void Recallcore::_add_to_vectorstore(const std::vector<core::Document>& docs, const std::vector<std::string>& ids,
                                     const ItemOptions& options) {
  if (!options.extra.is_null() && !options.extra.is_object())
    throw utils::TypeError("_add_to_vectorstore: keyword options must be a mapping");
  for (const char* clash : {"ids", "allow_update"})
    if (options.extra.is_object() && options.extra.contains(clash))
      throw utils::TypeError(std::string("add_documents() got multiple values for keyword argument '") + clash + "'");
  vs_provider_->add_documents(docs, {.ids = ids,
                                     .allow_update = false,
                                     .org_id = options.org_id,
                                     .extra = options.extra.is_object() ? options.extra : Json::object()});
}

vectorstores::SearchOptions Recallcore::to_search_options(const RecallSearchOptions& options, int default_k) {
  return vectorstores::SearchOptions{.k = options.k.value_or(default_k),
                                     .org_id = options.org_id,
                                     .filter = options.filter,
                                     .where = options.where,
                                     .caller_role_level = options.caller_role_level,
                                     .user_id = options.user_id,
                                     .extra = options.extra.is_object() ? options.extra : Json::object()};
}

std::vector<std::string> Recallcore::semantic_search(const std::string& query, const RecallSearchOptions& options) {
  const auto docs = vs_provider_->similarity_search(query, to_search_options(options, 10));
  debug_line(class_name() + " search '" + query + "' hits=" + std::to_string(docs.size()));
  std::vector<std::string> texts;
  texts.reserve(docs.size());
  for (const auto& d : docs) texts.push_back(d.page_content);
  return texts;
}

std::string Recallcore::upsert_fact(const std::string& subject, const std::string& predicate, const std::string& obj) {
  const Json meta = _get_base_metadata();
  std::string fact_id = kg_->upsert_fact(subject, predicate, obj, meta);
  debug_line(class_name() + " fact upsert id=" + fact_id);
  return fact_id;
}

std::vector<Json> Recallcore::fact_search(const std::string& query, const FactSearchOptions& options) {
  return kg_->search(query, {.user_id = options.user_id, .org_id = options.org_id, .k = options.k.value_or(10)});
}

Json Recallcore::summary(const SummaryOptions& options) {
  const int n = options.k.value_or(5);
  Json docs = Json::array();
  for (auto& text : semantic_search("*", RecallSearchOptions{.caller_role_level = options.caller_role_level, .k = n}))
    docs.push_back(std::move(text));
  Json facts = Json::array();
  for (auto& fact : fact_search("*", FactSearchOptions{.k = n})) facts.push_back(std::move(fact));
  return Json{{"docs", std::move(docs)}, {"facts", std::move(facts)}};
}

// ---- item ids and scope

Json Recallcore::_item_scope() const { return Json::object(); }

std::optional<std::string> Recallcore::_item_org() const { return std::nullopt; }

std::string Recallcore::_scoped_id(const std::string& text) const {
  const std::string key = scope_key(_item_scope());
  return core::sha256_hex("scoped-item|" + std::to_string(key.size()) + ":" + key + "|" + text);
}

std::vector<std::string> Recallcore::_item_ids(const std::string& text) const {
  std::vector<std::string> ids{_det_id(text)};
  if (has_scope(_item_scope())) ids.push_back(_scoped_id(text));
  return ids;
}

void Recallcore::_forget_ids(const std::vector<std::string>& ids) const {
  const Json scope = _item_scope();
  if (!has_scope(scope)) return;
  const std::string key = scope_key(scope);
  HandedItems& h = handed_items();
  std::lock_guard lock(h.mu);
  for (const auto& id : ids) {
    auto it = h.by_id.find(id);
    if (it == h.by_id.end()) continue;
    std::erase_if(it->second, [&](const auto& held) { return held.first == key; });
    if (it->second.empty()) h.by_id.erase(it);
  }
}

namespace {

// Adds this process's record of the ids to `own` / `foreign` (the record's lock held).
template <class Holders>
void add_handed_locked(const HandedItems& h, const std::vector<std::string>& ids, const std::string& key, Holders& out) {
  for (const auto& id : ids) {
    auto it = h.by_id.find(id);
    if (it == h.by_id.end()) continue;
    for (const auto& [holder, role] : it->second) {
      if (holder == key) {
        out.own.emplace_back(id, role);
      } else {
        out.foreign.push_back(id);
      }
    }
  }
}

}  // namespace

Recallcore::Holders Recallcore::holders_of(const std::vector<std::string>& ids, bool with_record) const {
  Holders out;
  const Json scope = _item_scope();
  if (!has_scope(scope)) return out;
  const std::string key = scope_key(scope);
  const std::optional<std::string> org = _item_org();
  // The tier's own store; a FAISS organisation view hides the documents of other organisations
  // and of none, which share the one index and its ids, so the whole store is asked as well.
  std::vector<std::shared_ptr<vectorstores::BackingStore>> stores;
  stores.push_back(remote_provider_->get_store({.org_id = org}));
  if (org && !org->empty() && remote_provider_->class_name() == "FAISSVectorStoreProvider")
    stores.push_back(remote_provider_->get_store({}));
  for (std::size_t i = 0; i < stores.size(); ++i) {
    if (!stores[i] || std::find(stores.begin(), stores.begin() + static_cast<std::ptrdiff_t>(i), stores[i]) !=
                          stores.begin() + static_cast<std::ptrdiff_t>(i))
      continue;
    for (const auto& id : ids) {
      for (const auto& doc : stores[i]->get_by_ids({id})) {
        if (doc.id && !doc.id->empty() && *doc.id != id) continue;
        if (filter_matches(scope, doc.metadata)) {
          out.own.emplace_back(id, role_level_of(doc.metadata));
        } else {
          out.foreign.push_back(id);
        }
      }
    }
  }
  if (!with_record) return out;
  HandedItems& h = handed_items();
  std::lock_guard lock(h.mu);
  add_handed_locked(h, ids, key, out);
  return out;
}

std::string Recallcore::_storage_id(const std::string& text, std::int64_t role_level) {
  const std::string plain = _det_id(text);
  const Json scope = _item_scope();
  if (!has_scope(scope)) return plain;
  const std::string key = scope_key(scope);
  const std::string scoped = _scoped_id(text);
  Holders holders;
  bool looked_up = true;
  try {
    holders = holders_of({plain, scoped}, false);
  } catch (const std::exception& e) {
    utils::rethrow_if_cancelled(std::current_exception());
    logger()->warn("{}: could not look up item id {} ({}); storing the item under its scope-qualified id {}",
                   class_name(), plain, e.what(), scoped);
    looked_up = false;
  }
  // The choice and its record are made under the record's lock, so that two saves of colliding
  // texts in one process never both take the plain id.
  HandedItems& h = handed_items();
  std::lock_guard lock(h.mu);
  add_handed_locked(h, {plain, scoped}, key, holders);
  auto own = [&](const std::string& id) {
    return std::any_of(holders.own.begin(), holders.own.end(), [&](const auto& held) { return held.first == id; });
  };
  std::string chosen = plain;
  if (!looked_up || own(scoped)) {
    chosen = scoped;
  } else if (!own(plain) &&
             std::find(holders.foreign.begin(), holders.foreign.end(), plain) != holders.foreign.end()) {
    debug_line(class_name() + " item id " + plain + " is held by another scope; using " + scoped);
    chosen = scoped;
  }
  auto& record = h.by_id[chosen];
  if (std::none_of(record.begin(), record.end(), [&](const auto& held) { return held.first == key; }))
    record.emplace_back(key, role_level);
  return chosen;
}

std::vector<std::string> Recallcore::_findable_ids(const std::string& text, std::int64_t caller_role_level) {
  const std::vector<std::string> ids = _item_ids(text);
  if (!has_scope(_item_scope())) return ids;
  const Holders holders = holders_of(ids, true);
  std::vector<std::string> out;
  for (const auto& id : ids) {
    bool held = false, above = false;
    for (const auto& [holder, role] : holders.own) {
      if (holder != id) continue;
      held = true;
      if (role > caller_role_level) above = true;
    }
    if (held && !above) out.push_back(id);
  }
  return out;
}

bool Recallcore::persist_remote_store(const char* caller) const { return caching_provider_->persist_remote(caller); }

std::vector<ScoredDocument> Recallcore::scored_from_provider(const std::string& query,
                                                             const vectorstores::SearchOptions& options) const {
  auto hits = vs_provider_->similarity_search_with_score(query, options);
  const bool distances = remote_provider_->scores_are_distances();
  for (auto& hit : hits) hit.second = similarity_from_score(hit.second, distances);
  return hits;
}

}  // namespace corvantis::agents::memory
