/*
 * Puts short texts into the vector store and facts into the graph, both through caching wrappers,
 * and reads them back by scope and role level. add_semantic_item lays the hook's metadata over the
 * caller's, settles the level, derives the id, notes the save and then hands the document to
 * _add_to_vectorstore. _findable_ids joins those notes with a widening search, and _forget_saved
 * clears them. Ids and notes are both keyed by _item_scope(), so an override must return the same
 * scope when saving and when deleting. The notes and the set of directories already scanned belong
 * to the process, each behind its own mutex.
 */
#include "corvantis/agents/memory/recallcore.hpp"

#include <algorithm>
#include <filesystem>
#include <list>
#include <mutex>
#include <set>
#include <unordered_map>

#include "corvantis/stores/memory/storage_paths.hpp"
#include "corvantis/stores/memory/types.hpp"
#include "corvantis/utils/memory_tools.hpp"
#include "corvantis/cache/stashmere.hpp"
#include "corvantis/common/hashing.hpp"
#include "corvantis/common/logging.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/stores/kgraph/factory.hpp"
#include "corvantis/common/exceptions.hpp"
#include "corvantis/stores/vectorstores/factory.hpp"

namespace corvantis::agents::memory {

namespace fs = std::filesystem;

namespace {

// The logger is allocated once and never freed, so code that runs during static destruction can
// still log.
const core::Logger& logger() {
  static const core::Logger* l = new core::Logger(core::get_logger(kRecallcoreLoggerName));
  return *l;
}
// Creates the logger while the library's statics are initialised instead of at the first message.
[[maybe_unused]] const bool g_logger_created = (logger(), true);

// Passing a string view logs the text as it stands, not as a format string, so braces in a user's
// query do no harm.
void debug_line(const std::string& text) {
  if (logger()->should_log(spdlog::level::debug)) logger()->debug(spdlog::string_view_t(text));
}

// A duplicate as the stores report it: a ValueError whose text holds "already exist".
bool is_duplicate_error(const utils::ValueError& e) {
  return std::string_view(e.what()).find("already exist") != std::string_view::npos;
}

// This process's latest saves: (scope, text) -> the levels saved at, the oldest dropped beyond the
// capacity. A delete reads it to find an addition still queued in the caching layer.
class SaveRecord {
 public:
  // Recency is kept by the list and lookup by the map. Saving a known text again moves it to the
  // front, so it is dropped later than texts not saved since.
  void note(const std::string& key, std::int64_t level, std::size_t capacity) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      // The key goes into the list first because the map entry stores the iterator to it.
      order_.push_front(key);
      it = entries_.emplace(key, Entry{order_.begin(), {}}).first;
    } else {
      // splice relinks the node without copying it, so the iterator held in the entry stays valid.
      order_.splice(order_.begin(), order_, it->second.place);
    }
    auto& levels = it->second.levels;
    if (std::find(levels.begin(), levels.end(), level) == levels.end()) levels.push_back(level);
    // The capacity counts texts, not levels: with 4096, the 4097th distinct key pushes out the one
    // at the back together with all its levels.
    while (entries_.size() > capacity) {
      entries_.erase(order_.back());
      order_.pop_back();
    }
  }
  // Returns a copy, so the caller can use the levels after the lock is released; an unknown key
  // gives an empty list.
  std::vector<std::int64_t> levels_at_or_below(const std::string& key, std::int64_t level) const {
    std::lock_guard lock(mu_);
    std::vector<std::int64_t> out;
    if (auto it = entries_.find(key); it != entries_.end())
      for (std::int64_t l : it->second.levels)
        if (l <= level) out.push_back(l);
    return out;
  }
  // Levels above the given one survive: with 0, 2 and 5 recorded, forgetting at 2 leaves 5. The
  // key goes from both list and map once no level is left.
  void forget(const std::string& key, std::int64_t level) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    std::erase_if(it->second.levels, [&](std::int64_t l) { return l <= level; });
    if (it->second.levels.empty()) {
      order_.erase(it->second.place);
      entries_.erase(it);
    }
  }

 private:
  // An entry's place points at its own key in order_, so the two containers must gain and lose
  // keys together under the lock.
  struct Entry {
    std::list<std::string>::iterator place;
    std::vector<std::int64_t> levels;
  };
  mutable std::mutex mu_;
  std::list<std::string> order_;  // most recent first
  std::unordered_map<std::string, Entry> entries_;
};

SaveRecord& save_record() {
  static SaveRecord* r = new SaveRecord();  // never destroyed: saves may run during exit hooks
  return *r;
}

// Sorted keys make equal scopes give the same string whatever order their keys were inserted in;
// ids and record keys rest on this.
std::string scope_key(const Json& scope) { return core::json_dumps(scope, {.sort_keys = true, .compact = true}); }

bool has_scope(const Json& scope) { return scope.is_object() && !scope.empty(); }


// The record's key of a text saved in a scope.
std::string record_key(const Json& scope, const std::string& text) {
  // The level is left out, so all levels of one text share an entry. The length prefix fixes where
  // the scope ends and the text begins.
  std::string key;
  core::append_length_prefixed(key, scope_key(scope));
  key += text;
  return core::sha256_hex(key);
}

// Each text once, in the order given.
std::vector<std::string> unique_texts(std::vector<std::string> texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (auto& t : texts)
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(std::move(t));
  return out;
}

}  // namespace

Json tier_graph_config(const std::string& root, const std::optional<std::string>& data_dir) {
  Json config = Json::object();
  config["DATA_DIR"] = root;
  // Without a data directory the configuration names no shared graph and nothing is scanned for
  // merging.
  if (!data_dir || data_dir->empty()) return config;
  const fs::path base(*data_dir);
  config["PERSIST_DIR"] = path_normal_form((base / "kgraph").string());
  // The tiers' own graphs of earlier versions are looked for once per data directory and process
  // (the graph records what it merged, so a later process skips them too).
  static std::mutex* mu = new std::mutex();
  static auto* looked = new std::set<std::string>();
  {
    std::lock_guard lock(*mu);
    // The directory is marked before the scan and the lock covers just the marking, so a second
    // caller returns at once without MERGE_FROM, even while the first is still scanning.
    if (!looked->insert(path_normal_form(*data_dir)).second) return config;
  }
  Json from = Json::array();
  auto add_if_graph = [&](const fs::path& tier_dir) {
    // With an error code, a missing or unreadable path counts as no graph instead of throwing.
    std::error_code ec;
    if (fs::is_regular_file(tier_dir / "kgraph" / "kgraph.duckdb", ec))
      from.push_back(path_normal_form((tier_dir / "kgraph").string()));
  };
  for (const char* tier : {"personvault", "guildvault"}) {
    // A tier directory that does not exist sets ec and skips the loop; an error while stepping
    // ends it, keeping what was found so far.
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
  static const std::vector<std::string> keys{"user_id",    "org_id",     "thread_id",
                                             "scope",      "created_at", "__doc_id__",
                                             std::string(kKindKey)};
  return keys;
}

// With stamped {user_id}, metadata {user_id, org_id, topic} loses org_id and keeps the other two.
// The caller must then lay stamped over the result, or the user_id passed in would survive.
Json without_tier_owned_keys(const Json& metadata, const Json& stamped) {
  if (!metadata.is_object()) return metadata;
  Json out = metadata;
  for (const auto& key : tier_owned_metadata_keys())
    if (!stamped.is_object() || !stamped.contains(key)) out.erase(key);
  return out;
}

// Distance 0 becomes 1 and distance 3 becomes 0.25, so nearer hits score higher; this supposes
// distances of zero or more.
double similarity_from_score(double score, bool is_distance) { return is_distance ? 1.0 / (1.0 + score) : score; }

// A null role_level in the metadata counts as absent, so it never conflicts with the option.
// Metadata 2 with option 2 gives 2; metadata 2 with option 3 throws.
std::int64_t item_role_level(const Json& metadata, const ItemOptions& options) {
  const bool in_metadata = metadata.is_object() && metadata.contains("role_level") && !metadata["role_level"].is_null();
  if (!options.role_level) return in_metadata ? role_level_of(metadata) : 0;
  if (in_metadata && role_level_of(metadata) != *options.role_level) {
    throw utils::ValueError("add_semantic_item: role_level " + std::to_string(*options.role_level) +
                            " in the options differs from role_level " + core::py_repr(metadata.at("role_level")) +
                            " in the metadata");
  }
  return *options.role_level;
}

Recallcore::Recallcore(const std::string& root_path, const RecallcoreOptions& options)
    : root_(root_path), hash_prefix_(options.hash_prefix) {
  fs::create_directories(root_);
  // The bare provider is kept beside its wrapper because scored_from_provider asks it whether its
  // scores are distances.
  remote_provider_ = vectorstores::VectorStoreFactory::get_provider();
  caching_provider_ = cache::CachingVectorProvider::create(remote_provider_);
  auto graph = kgraph::KGraphFactory::get_instance().get_kgraph(tier_graph_config(root_, options.data_dir));
  caching_graph_ = cache::CachingKGraph::create(graph);
  // These are the same two objects seen through their base interfaces; the searches and writes
  // below go through them.
  vs_provider_ = caching_provider_;
  kg_ = caching_graph_;
  debug_line("Recallcore initialized at " + root_ + " with prefix " + hash_prefix_.value_or("None"));
}

Recallcore::~Recallcore() = default;

std::string Recallcore::class_name() const { return "Recallcore"; }

std::shared_ptr<cache::CachingVectorProvider> Recallcore::caching_provider() const { return caching_provider_; }
std::shared_ptr<cache::CachingKGraph> Recallcore::caching_graph() const { return caching_graph_; }

// With prefix "acme" the text "hi" is hashed as "acme|hi"; an empty prefix counts as none.
// add_semantic_item does not use this id.
std::string Recallcore::_det_id(const std::string& text) const {
  if (hash_prefix_ && !hash_prefix_->empty()) return core::sha256_hex(*hash_prefix_ + "|" + text);
  return core::sha256_hex(text);
}

Json Recallcore::_get_base_metadata() const { return Json{{"created_at", utc_now_created_at()}}; }

std::string Recallcore::add_semantic_item(const std::string& text, const Json& metadata, const ItemOptions& options) {
  if (!metadata.is_null() && !metadata.is_object())
    throw utils::TypeError("add_semantic_item: metadata must be a mapping or None");
  // The hook is virtual, so its result is checked before it is merged.
  const Json base = _get_base_metadata();
  if (!base.is_object()) throw utils::TypeError("_get_base_metadata must return a mapping");
  Json merged = metadata.is_object() ? metadata : Json::object();
  // The hook's keys replace the caller's of the same name, so a caller cannot choose created_at.
  for (auto it = base.begin(); it != base.end(); ++it) merged[it.key()] = it.value();
  // Read after the merge, so a role_level set by the hook counts as the metadata's.
  const std::int64_t role_level = item_role_level(merged, options);
  // A level given just as an option must reach the stored metadata, since searches judge an item
  // by it.
  if (options.role_level) merged["role_level"] = role_level;
  const std::string item_id = _item_id(text, role_level);
  // Noted before the hand-over, so a concurrent delete can already find the item. The note stays
  // if the write throws, so a recorded id need not exist in the store.
  _note_saved(text, role_level);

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
    // The id covers scope, prefix, level and text, so a duplicate is this same item and its id is
    // still a valid answer.
    debug_line(cls + " semantic item duplicate ignored id=" + item_id);
  } catch (const std::exception& e) {
    // A cancellation is rethrown here, before it could be logged as an error.
    utils::rethrow_if_cancelled(std::current_exception());
    core::log_exception(logger(), spdlog::level::err, "Error adding semantic item in " + cls + ": " + e.what(), e);
    throw;
  }
  return item_id;
}

void Recallcore::_add_to_vectorstore(const std::vector<core::Document>& docs, const std::vector<std::string>& ids,
                                     const ItemOptions& options) {
  // Null extra options are accepted and become an empty mapping below; other non-mappings are
  // refused.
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

// An extra that is not a mapping is replaced by an empty one here, where _add_to_vectorstore
// refuses it.
vectorstores::SearchOptions Recallcore::to_search_options(const RecallSearchOptions& options, int default_k) {
  // The tiers' searches return memory items only, never the fact mirrors sharing their stores.
  return vectorstores::SearchOptions{.k = options.k.value_or(default_k),
                                     .org_id = options.org_id,
                                     .filter = memory_items_only(options.filter),
                                     .where = options.where,
                                     .caller_role_level = options.caller_role_level,
                                     .user_id = options.user_id,
                                     .extra = options.extra.is_object() ? options.extra : Json::object()};
}

// Repeats are removed after the search, so fewer than k texts can come back: with k 3, one text
// held at two levels plus another gives two strings. The logged hit count is taken before that.
std::vector<std::string> Recallcore::semantic_search(const std::string& query, const RecallSearchOptions& options) {
  const auto docs = vs_provider_->similarity_search(query, to_search_options(options, 10));
  debug_line(class_name() + " search '" + query + "' hits=" + std::to_string(docs.size()));
  std::vector<std::string> texts;
  texts.reserve(docs.size());
  for (const auto& d : docs)
    if (!is_fact_mirror(d.metadata)) texts.push_back(d.page_content);
  // A text saved at two levels (or under an earlier id and again) is two items, returned once.
  return unique_texts(std::move(texts));
}

std::string Recallcore::upsert_fact(const std::string& subject, const std::string& predicate, const std::string& obj) {
  const Json meta = _get_base_metadata();
  std::string fact_id = kg_->upsert_fact(subject, predicate, obj, meta);
  debug_line(class_name() + " fact upsert id=" + fact_id);
  return fact_id;
}

// A missing caller level means 0 here, whereas semantic_search passes it on as missing.
std::vector<Json> Recallcore::fact_search(const std::string& query, const FactSearchOptions& options) {
  return kg_->search(query, {.user_id = options.user_id,
                             .org_id = options.org_id,
                             .k = options.k.value_or(10),
                             .max_level = options.caller_role_level.value_or(0)});
}

// Both searches are virtual calls, so a tier's overrides supply its scope. The level is passed on
// unresolved, leaving each search to apply its own default.
Json Recallcore::summary(const SummaryOptions& options) {
  const int n = options.k.value_or(5);
  Json docs = Json::array();
  for (auto& text : semantic_search("*", RecallSearchOptions{.caller_role_level = options.caller_role_level, .k = n}))
    docs.push_back(std::move(text));
  Json facts = Json::array();
  for (auto& fact : fact_search("*", FactSearchOptions{.k = n, .caller_role_level = options.caller_role_level}))
    facts.push_back(std::move(fact));
  return Json{{"docs", std::move(docs)}, {"facts", std::move(facts)}};
}

// ---- item ids and scope

Json Recallcore::_item_scope() const { return Json::object(); }

std::optional<std::string> Recallcore::_item_org() const { return std::nullopt; }

// With scope {}, prefix "acme", level 2 and text "hello", the bytes after the first line are
// "2:{}4:acme1:2hello". The lengths keep level 1 with text "2x" ("1:12x") apart from level 12 with
// text "x" ("2:12x"). Changing this layout changes the id of every later save, so texts already
// stored would no longer match as duplicates.
std::string Recallcore::_item_id(const std::string& text, std::int64_t role_level) const {
  std::string data = "memory-item/2\n";
  core::append_length_prefixed(data, scope_key(_item_scope()));
  core::append_length_prefixed(data, hash_prefix_.value_or(""));
  core::append_length_prefixed(data, std::to_string(role_level));
  data += text;
  return core::sha256_hex(data);
}

void Recallcore::_note_saved(const std::string& text, std::int64_t role_level) const {
  save_record().note(record_key(_item_scope(), text), role_level, kSaveRecordCapacity);
}

void Recallcore::_forget_saved(const std::string& text, std::int64_t caller_role_level) const {
  save_record().forget(record_key(_item_scope(), text), caller_role_level);
}

std::vector<std::string> Recallcore::_findable_ids(const std::string& text, std::int64_t caller_role_level) {
  const Json scope = _item_scope();
  std::vector<std::string> ids;
  if (!has_scope(scope)) return ids;  // a tier without a scope cannot tell its items from others'
  // Skips empty and repeated ids; repeats are normal, as each wider search returns earlier hits
  // again and the record may name the same items.
  auto add = [&](const std::string& id) {
    if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  };
  // This process's saves, queued or not.
  for (std::int64_t level : save_record().levels_at_or_below(record_key(scope, text), caller_role_level))
    add(_item_id(text, level));
  // The tier's own search for the text at the caller's level: copies of one text share its
  // embedding and come first, so the search widens while every hit is a copy.
  for (int k = 16;; k *= 4) {
    const auto docs = vs_provider_->similarity_search(
        text, vectorstores::SearchOptions{.k = k, .org_id = _item_org(), .filter = memory_items_only(scope),
                                          .caller_role_level = caller_role_level});
    // Counts exact text matches before the scope and level checks, because it measures whether the
    // search has got past the copies, not how many may be deleted.
    std::size_t copies = 0;
    for (const auto& d : docs) {
      if (d.page_content != text) continue;
      ++copies;
      // A fact's mirror of the same text is the graph's, not a memory item to delete.
      if (!filter_matches(scope, d.metadata) || is_fact_mirror(d.metadata) || role_level_of(d.metadata) > caller_role_level)
        continue;
      // A hit without an id of its own falls back to the one in its metadata; with neither, it is
      // passed over.
      if (d.id) {
        add(*d.id);
      } else if (auto it = d.metadata.find(std::string(kDocIdKey)); it != d.metadata.end() && it->is_string()) {
        add(it->get<std::string>());
      }
    }
    // k runs 16, 64, 256, 1024. Sixteen copies in 16 hits lead to a search for 64; if that returns
    // 40, the store has no more and the loop ends. Ten copies in 16 hits end it at once, and 1024
    // is the last size tried.
    if (copies < docs.size() || docs.size() < static_cast<std::size_t>(k) || k >= 1024) break;
  }
  return ids;
}

bool Recallcore::persist_remote_store(const char* caller) const { return caching_provider_->persist_remote(caller); }

std::vector<ScoredDocument> Recallcore::scored_from_provider(const std::string& query,
                                                             const vectorstores::SearchOptions& options) const {
  auto hits = vs_provider_->similarity_search_with_score(query, options);
  // Memory items only, whatever filter the caller built.
  std::erase_if(hits, [](const ScoredDocument& h) { return is_fact_mirror(h.first.metadata); });
  // The hits are not sorted again: a smaller distance gives a larger score, so a list that came
  // nearest first is now highest first.
  const bool distances = remote_provider_->scores_are_distances();
  for (auto& hit : hits) hit.second = similarity_from_score(hit.second, distances);
  return hits;
}

}  // namespace corvantis::agents::memory
