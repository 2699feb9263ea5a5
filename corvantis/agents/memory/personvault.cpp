#include "corvantis/agents/memory/personvault.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "corvantis/stores/memory/constants.hpp"
#include "corvantis/stores/memory/storage_paths.hpp"
#include "corvantis/stores/memory/types.hpp"
#include "corvantis/common/logging.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/db/duck.hpp"
#include "corvantis/common/exceptions.hpp"
#include "corvantis/utils/linkwell.hpp"
#include "corvantis/common/json_parse.hpp"

namespace corvantis::agents::memory {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() {
  static const core::Logger* l = new core::Logger(core::get_logger(kPersonvaultLoggerName));
  return *l;
}
[[maybe_unused]] const bool g_logger_created = (logger(), true);

void log_text(spdlog::level::level_enum level, const std::string& text) {
  if (logger()->should_log(level)) logger()->log(level, spdlog::string_view_t(text));
}

bool is_duplicate_error(const utils::ValueError& e) {
  return std::string_view(e.what()).find("already exist") != std::string_view::npos;
}

// An item's level for the fallback search: a number (missing: 0), or nothing when it is not one.
std::optional<double> numeric_role(const Json& metadata) {
  if (!metadata.is_object()) return 0.0;
  auto it = metadata.find("role_level");
  if (it == metadata.end()) return 0.0;
  if (it->is_number()) return it->get<double>();
  return std::nullopt;
}

const Json& document_of(const core::Document& d) { return d.metadata; }
const Json& document_of(const ScoredDocument& d) { return d.first.metadata; }

// The connections on which a Personvault made sure of the profile table. A user memory built per
// request (the orchestrator's memory tools build one for each) shares the connection of the earlier
// ones, and the statement costs a DuckDB transaction every time; it runs once per connection. A
// connection that is closed and opened again is a new object and gets the statement again.
// `ensure` runs under the registry's lock, so two memories built at once run it once.
void ensure_profile_schema_once(const std::shared_ptr<db::Connection>& conn, const std::function<void()>& ensure) {
  struct Registry {
    std::mutex mu;
    std::vector<std::weak_ptr<db::Connection>> known;
  };
  static auto* registry = new Registry();  // never destroyed: memories may be built during exit
  std::lock_guard lock(registry->mu);
  std::erase_if(registry->known, [](const std::weak_ptr<db::Connection>& w) { return w.expired(); });
  for (const auto& w : registry->known) {
    if (!w.owner_before(conn) && !conn.owner_before(w)) return;
  }
  ensure();
  registry->known.push_back(conn);
}

Json decode_profile_value(const std::string& key, const std::string& text) {
  try {
    return core::parse_json_bounded(text);
  } catch (const utils::ValueError& e) {
    throw utils::ValueError("profile field " + core::repr_string(key) + " holds no valid JSON: " + e.what());
  } catch (const Json::parse_error& e) {
    throw utils::ValueError("profile field " + core::repr_string(key) + " holds no valid JSON: " + e.what());
  }
}

}  // namespace

Personvault::Prepared Personvault::prepare(const std::string& user_id, const std::optional<std::string>& org_id,
                                           const PersonvaultOptions& options) {
  check_path_component(user_id, "user_id");
  check_not_system_user(user_id);
  const std::string org = org_id ? *org_id : _get_org_id();
  if (org.empty())
    throw utils::ValueError("Personvault initialization requires org_id (either parameter or config ORG_ID)");
  // The organisation names the directory of the user's profile in it.
  check_path_component(org, "org_id");
  const std::string data_dir = options.data_dir && !options.data_dir->empty() ? *options.data_dir : _get_data_dir();
  prepare_id_directories(data_dir);
  return Prepared{user_id, org,
                  path_normal_form(id_directory((fs::path(data_dir) / "personvault").string(), user_id)), data_dir};
}

Personvault::Personvault(const std::string& user_id, const std::optional<std::string>& org_id,
                         const PersonvaultOptions& options)
    : Personvault(prepare(user_id, org_id, options)) {}

Personvault::Personvault(Prepared prepared)
    : Recallcore(prepared.root, {.hash_prefix = prepared.user_id, .data_dir = prepared.data_dir}),
      user_id_(std::move(prepared.user_id)),
      org_id_(std::move(prepared.org_id)) {
  log_text(spdlog::level::info, "Initializing Personvault with data root: " + root());
  // One profile per user and organisation: the same user id in two organisations is two users.
  const fs::path profile_dir = id_directory(root(), org_id_, "org_");
  fs::create_directories(profile_dir);
  db_path_ = path_normal_form((profile_dir / "profile.duckdb").string());
  conn_ = utils::DuckLinkwellFactory::get_connection(db_path_);
  ensure_profile_schema_once(conn_, [this] { _ensure_profile_schema(); });
  // The organisation-less profile of earlier versions belongs to the organisation the process was
  // configured for at start, whichever organisations are asked for later.
  if (org_id_ == startup_org_id()) {
    adopt_unscoped_profile();
  } else {
    report_unadopted_profile();
  }
  log_text(spdlog::level::info, "Personvault initialized for " + user_id_ + " (at " + root() + ")");
}

Personvault::~Personvault() = default;

std::string Personvault::class_name() const { return "Personvault"; }

std::string Personvault::_det_id(const std::string& text) const { return Recallcore::_det_id(text); }
Json Personvault::_get_base_metadata() const { return Recallcore::_get_base_metadata(); }
void Personvault::_add_to_vectorstore(const std::vector<core::Document>& docs, const std::vector<std::string>& ids,
                                      const ItemOptions& options) {
  Recallcore::_add_to_vectorstore(docs, ids, options);
}

// ---------------------------------------------------------------- items

std::string Personvault::add_semantic_item(const std::string& text, const Json& metadata,
                                           const ItemOptions& options) {
  const std::int64_t role_level = item_role_level(metadata, options);
  log_text(spdlog::level::info,
           "Adding semantic item for user " + user_id_ + " with role_level " + std::to_string(role_level));
  const std::string item_id = _item_id(text, role_level);
  _note_saved(text, role_level);
  Json meta;
  try {
    if (!metadata.is_null() && !metadata.is_object())
      throw utils::TypeError("metadata must be a mapping or None, got " + core::py_repr(metadata).substr(0, 80));
    // The user places the item: no caller key may move it into another scope.
    const Json stamped = Json{{"user_id", user_id_}, {"org_id", org_id_}, {"role_level", role_level},
                              {"created_at", utc_now_created_at()}};
    meta = metadata.is_object() ? without_tier_owned_keys(metadata, stamped) : Json::object();
    for (auto it = stamped.begin(); it != stamped.end(); ++it) meta[it.key()] = it.value();
  } catch (const std::exception& e) {
    utils::rethrow_if_cancelled(std::current_exception());
    log_text(spdlog::level::err, std::string("Error preparing metadata for semantic item: ") + e.what());
    throw;
  }
  const std::vector<core::Document> docs{core::Document{text, std::move(meta), item_id}};
  const std::vector<std::string> ids{item_id};

  // The collection is named for the log only; nothing depends on it.
  try {
    auto store = remote_provider()->get_store({.org_id = org_id_});
    std::string collection = store ? store->collection_name() : std::string();
    if (collection.empty()) collection = "<unknown>";
    logger()->info("personvault: writing doc id={} user_id={} org_id={} collection={}", item_id, user_id_, org_id_,
                   collection);
  } catch (const std::exception&) {
    utils::rethrow_if_cancelled(std::current_exception());
    log_text(spdlog::level::debug, "personvault: unable to introspect collection for logging");
  }

  try {
    const auto written =
        remote_provider()->add_documents(docs, {.ids = ids, .allow_update = false, .org_id = org_id_});
    logger()->info("personvault: remote add ok ids={} org={}", core::repr_list(written), org_id_);
    // The direct write bypasses the wrapper's flush, which is what saves a file-based store.
    persist_remote_store("add_semantic_item");
    vs_provider()->add_documents(
        docs, {.ids = ids, .allow_update = true, .org_id = org_id_, .extra = Json{{"local_only", true}}});
    log_text(spdlog::level::info, "Semantic item added id=" + item_id);
  } catch (const utils::ValueError& e) {
    if (!is_duplicate_error(e)) {
      log_text(spdlog::level::err, std::string("Error adding semantic item: ") + e.what());
      throw;
    }
    log_text(spdlog::level::debug, "Semantic item already existed id=" + item_id);
  } catch (const std::exception& e) {
    utils::rethrow_if_cancelled(std::current_exception());
    log_text(spdlog::level::err, std::string("Error adding semantic item: ") + e.what());
    throw;
  }
  return item_id;
}

vectorstores::SearchOptions Personvault::primary_scope(std::int64_t caller_level, int k) const {
  const Json where_primary = memory_items_only(Json{{"$and", Json::array({Json{{"user_id", user_id_}},
                                                        Json{{"role_level", Json{{"$lte", caller_level}}}}})}});
  return vectorstores::SearchOptions{
      .k = k, .org_id = org_id_, .filter = where_primary, .caller_role_level = caller_level, .user_id = user_id_};
}

template <class Hit, class Search>
std::vector<Hit> Personvault::search_with_fallback(std::int64_t caller_level, int k, Search search) {
  vectorstores::SearchOptions options = primary_scope(caller_level, k);
  std::vector<Hit> hits = search(options);
  if (!hits.empty()) return hits;
  options.filter = memory_items_only(Json{{"user_id", user_id_}});
  // The second search is a best effort: its failure leaves the (empty) result, unlogged; a
  // cancellation still ends the call.
  std::vector<Hit> relaxed;
  try {
    relaxed = search(options);
  } catch (const std::exception&) {
    utils::rethrow_if_cancelled(std::current_exception());
    return hits;
  }
  for (auto& hit : relaxed) {
    // Memory items only: a fact's mirror is never one, whatever its level says.
    if (is_fact_mirror(document_of(hit))) continue;
    const auto role = numeric_role(document_of(hit));
    if (role && *role <= static_cast<double>(caller_level)) hits.push_back(std::move(hit));
  }
  return hits;
}

std::vector<std::string> Personvault::semantic_search(const std::string& query, const RecallSearchOptions& options) {
  const std::int64_t caller = options.caller_role_level.value_or(0);
  const auto docs = search_with_fallback<core::Document>(
      caller, options.k.value_or(kDefaultK),
      [&](const vectorstores::SearchOptions& o) { return vs_provider()->similarity_search(query, o); });
  log_text(spdlog::level::info,
           "Semantic search '" + query + "' returned " + std::to_string(docs.size()) + " hits");
  // A text saved at two levels (or under an earlier id and again) is two items, returned once.
  std::vector<std::string> texts;
  texts.reserve(docs.size());
  for (const auto& d : docs)
    if (std::find(texts.begin(), texts.end(), d.page_content) == texts.end()) texts.push_back(d.page_content);
  return texts;
}

std::vector<ScoredDocument> Personvault::scored_search(const std::string& query, const RecallSearchOptions& options) {
  const std::int64_t caller = options.caller_role_level.value_or(0);
  return search_with_fallback<ScoredDocument>(
      caller, options.k.value_or(kDefaultK),
      [&](const vectorstores::SearchOptions& o) { return scored_from_provider(query, o); });
}

// ---------------------------------------------------------------- facts

std::string Personvault::upsert_fact(const std::string& subject, const std::string& predicate,
                                     const std::string& obj) {
  const Json meta = Json{{"user_id", user_id_}, {"org_id", org_id_}};
  std::string fact_id = kg()->upsert_fact(subject, predicate, obj, meta);
  log_text(spdlog::level::debug, "Fact upserted id=" + fact_id);
  return fact_id;
}

std::vector<Json> Personvault::fact_search(const std::string& query, const FactSearchOptions& options) {
  return Recallcore::fact_search(
      query, FactSearchOptions{.k = options.k.value_or(kDefaultFactK),
                               .user_id = user_id_,
                               .org_id = org_id_,
                               .caller_role_level = options.caller_role_level});
}

Json Personvault::_item_scope() const { return Json{{"user_id", user_id_}, {"org_id", org_id_}}; }

std::optional<std::string> Personvault::_item_org() const { return org_id_; }

Json Personvault::summary(const SummaryOptions& options) {
  const std::optional<int> k = options.k;
  log_text(spdlog::level::info, "Summary Personvault(user_id=" + core::repr_string(user_id_) +
                                    ", org_id=" + core::repr_string(org_id_) + ")");
  Json profile = profile_dict();
  Json facts = Json::array();
  for (auto& fact : fact_search(
           "*", FactSearchOptions{.k = k.value_or(kSummaryFactK), .caller_role_level = options.caller_role_level}))
    facts.push_back(std::move(fact));
  return Json{{"profile", std::move(profile)}, {"facts", std::move(facts)}};
}

// ---------------------------------------------------------------- profile

void Personvault::_ensure_profile_schema() {
  conn_->execute("CREATE TABLE IF NOT EXISTS profile (key TEXT PRIMARY KEY, value TEXT)");
}

void Personvault::adopt_unscoped_profile() {
  // A profile kept directly in the user's directory predates per-organisation profiles: it was
  // written without an organisation, under the configured one. Its fields are copied once into
  // that organisation's profile (fields already set there win) and the old file is marked, so
  // that no other organisation, nor this one after a change of configuration, reads it again.
  const std::string legacy = path_normal_form((fs::path(root()) / "profile.duckdb").string());
  std::error_code ec;
  if (!fs::is_regular_file(legacy, ec)) return;
  const auto old = utils::DuckLinkwellFactory::get_connection(legacy);
  old->execute("CREATE TABLE IF NOT EXISTS profile_moved (org_id TEXT, moved_to TEXT, moved_at TIMESTAMP DEFAULT now())");
  if (old->query_value("SELECT 1 FROM profile_moved LIMIT 1")) return;
  std::size_t copied = 0;
  if (old->query_value("SELECT 1 FROM information_schema.tables WHERE table_name = 'profile'")) {
    const db::Result rows = old->query("SELECT key, value FROM profile");
    conn_->transaction([&] {
      for (const auto& row : rows)
        copied += static_cast<std::size_t>(conn_->execute(
            "INSERT INTO profile VALUES (?, ?) ON CONFLICT (key) DO NOTHING", {row[0].as_text(), row[1].text_or_null()}));
    });
  }
  old->execute("INSERT INTO profile_moved (org_id, moved_to) VALUES (?, ?)", {org_id_, db_path_});
  log_text(spdlog::level::info, "Profile of " + user_id_ + " moved from " + legacy + " to " + db_path_ + " (" +
                                    std::to_string(copied) + " fields) for organisation " + org_id_);
}

void Personvault::report_unadopted_profile() const {
  const std::string legacy = path_normal_form((fs::path(root()) / "profile.duckdb").string());
  std::error_code ec;
  if (!fs::is_regular_file(legacy, ec)) return;
  // Once per file and process: every user memory of another organisation would meet it again.
  static std::mutex mu;
  static auto* reported = new std::set<std::string>();  // never destroyed: memories may be built during exit
  {
    std::lock_guard lock(mu);
    if (!reported->insert(legacy).second) return;
  }
  const auto old = utils::DuckLinkwellFactory::get_connection(legacy);
  if (old->query_value("SELECT 1 FROM information_schema.tables WHERE table_name = 'profile_moved'") &&
      old->query_value("SELECT 1 FROM profile_moved LIMIT 1"))
    return;
  const std::string target = startup_org_id();
  log_text(spdlog::level::warn,
           "Profile of " + user_id_ + " at " + legacy + " was kept without an organisation and is not adopted: it " +
               "belongs to the organisation configured at start (ORG_ID=" + target + "), not to " + org_id_ +
               ". To adopt it into " + org_id_ + ", start the process with ORG_ID=" + org_id_ +
               " or call adopt_unscoped_profile() on that user's Personvault of " + org_id_ + ".");
}

void Personvault::set_profile_field(const std::string& key, const Json& value) {
  // Every read of the profile bounds the depth of what it decodes: nothing deeper is stored.
  core::check_storable_depth(value, "profile field " + core::repr_string(key));
  std::string text;
  try {
    text = core::json_dumps(value, {.allow_nan = false});
  } catch (const utils::ValueError& e) {
    throw utils::TypeError(std::string("profile value is not JSON serializable: ") + e.what());
  }
  conn_->execute("INSERT OR REPLACE INTO profile VALUES (?, ?)", {key, text});
  log_text(spdlog::level::info, "Profile field set " + key + "=" + core::py_str(value));
}

Json Personvault::get_profile_field(const std::string& key, const Json& default_value) {
  const db::Result rows = conn_->query("SELECT value FROM profile WHERE key = ?", {key});
  const std::optional<std::string> stored =
      rows.empty() ? std::nullopt : std::optional<std::string>(rows[0][0].text_or_null().value_or("null"));
  log_text(spdlog::level::info, "Profile field get " + key + "=" + (stored ? *stored : std::string("None")));
  if (!stored) return default_value;
  return decode_profile_value(key, *stored);
}

Json Personvault::profile_dict() {
  const db::Result rows = conn_->query("SELECT key, value FROM profile");
  log_text(spdlog::level::info, "Profile dict retrieved with " + std::to_string(rows.size()) + " fields");
  Json out = Json::object();
  for (const auto& row : rows) {
    const std::string key = row[0].as_text();
    out[key] = decode_profile_value(key, row[1].text_or_null().value_or("null"));
  }
  return out;
}

CORVANTIS_MEMORY_TIER_DEFINE_DEFAULT_FORMS(Personvault)

}  // namespace corvantis::agents::memory
