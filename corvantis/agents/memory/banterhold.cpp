#include "corvantis/agents/memory/banterhold.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <list>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "corvantis/stores/memory/storage_paths.hpp"
#include "corvantis/stores/memory/types.hpp"
#include "corvantis/common/canonical_dir.hpp"
#include "corvantis/common/hashing.hpp"
#include "corvantis/common/logging.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/common/exceptions.hpp"
#include "corvantis/utils/linkwell.hpp"
#include "corvantis/vectorstores/providers/embedding_clients.hpp"
#include "corvantis/vectorstores/providers/faiss_store.hpp"
#include "corvantis/vectorstores/providers/hash_embeddings.hpp"
#include "corvantis/common/json_parse.hpp"

namespace corvantis::agents::memory {

namespace fs = std::filesystem;
using vectorstores::providers::Embedder;
using vectorstores::providers::FaissStore;
using vectorstores::providers::HashEmbeddings;

namespace {

constexpr const char* kLoggerName = "corvantis.agents.memory.banterhold";
constexpr std::int64_t kHashDim = 128;
// Thread states kept loaded after their last object is gone.
constexpr std::size_t kKeepLoaded = 8;

const core::Logger& logger() {
  static const core::Logger* l = new core::Logger(core::get_logger(kLoggerName));
  return *l;
}
// The module logger exists as soon as the library is loaded.
[[maybe_unused]] const bool g_logger_created = (logger(), true);

void log_text(spdlog::level::level_enum level, const std::string& text) {
  logger()->log(level, spdlog::string_view_t(text));
}

// "2026-01-31T12:00:00.123456+00:00", without the fraction when it is zero.
std::string created_at_now() {
  std::string t = utc_now_iso8601();
  const auto dot = t.find(".000000+");
  if (dot != std::string::npos) t.erase(dot, 7);
  return t;
}

std::int64_t persist_every_from_env() {
  const char* raw = std::getenv("CV_THREAD_PERSIST_EVERY");
  if (raw == nullptr || *raw == '\0') return 1;
  if (auto v = core::parse_int(raw)) return static_cast<std::int64_t>(*v);
  return 1;
}

std::shared_ptr<Embedder> hash_embeddings() {
  return std::make_shared<HashEmbeddings>(HashEmbeddings::Options{.dim = kHashDim});
}

}  // namespace

// ------------------------------------------------------------------------------------ state

// What the objects of one thread directory share in a process. `mu` guards everything below it
// and is held across each repeat test, index change, row insert, save and clear.
struct Banterhold::ThreadState {
  std::string key;         // the thread directory's identity (device and inode)
  std::string user_id;     // of the first object, for log lines
  std::string thread_id;
  std::string index_path;  // faiss.idx as the first object spelled it

  std::mutex mu;
  bool loaded = false;           // the index was loaded (or found absent) and reconciled
  bool needs_reconcile = false;  // set at load; stays set while stored turns could not be re-indexed
  std::shared_ptr<FaissStore> index;
  std::weak_ptr<db::Connection> schema_conn;  // the connection the table was last made sure of on
  std::int64_t pending_persist = 0;
  bool dirty = false;

  int live_objects = 0;  // guarded by the registry's lock
};

namespace {

using State = Banterhold::ThreadState;

// Writes the index, or removes the saved one when there is none. `mu` held.
void persist_locked(State& s) {
  if (!s.index) {
    std::error_code ec;
    const bool exists = fs::symlink_status(s.index_path, ec).type() != fs::file_type::not_found;
    if (ec && ec != std::errc::no_such_file_or_directory) {
      log_text(spdlog::level::warn, "Failed to remove FAISS index file at " + s.index_path);
      return;
    }
    if (!exists) return;
    fs::remove_all(s.index_path, ec);
    if (ec) log_text(spdlog::level::warn, "Failed to remove FAISS index file at " + s.index_path);
    return;
  }
  s.index->save_local(s.index_path);
}

// A save whose failure is only logged; the change count is kept for the next attempt. `mu` held.
void flush_persist_locked(State& s) {
  try {
    persist_locked(s);
  } catch (const std::exception& e) {
    utils::rethrow_if_cancelled(std::current_exception());
    if (logger()->should_log(spdlog::level::debug))
      core::log_exception(logger(), spdlog::level::debug, "Banterhold: persist_index failed", e);
    return;
  }
  s.pending_persist = 0;
  s.dirty = false;
}

void mark_dirty_locked(State& s, std::int64_t persist_every) {
  s.dirty = true;
  s.pending_persist += 1;
  if (persist_every <= 1 || s.pending_persist >= persist_every) flush_persist_locked(s);
}

void flush_if_dirty(State& s) {
  std::lock_guard lock(s.mu);
  if (s.dirty) flush_persist_locked(s);
}

// The process-wide map of thread states. Never destroyed: exit hooks reach it after static
// destructors may have run.
struct Registry {
  std::mutex mu;
  std::unordered_map<std::string, std::weak_ptr<State>> states;
  std::list<std::shared_ptr<State>> recent;  // most recently used first, at most kKeepLoaded
  bool exit_hook_registered = false;
};

Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

// Saves the unsaved changes of every loaded state (those without objects included: a save that
// failed when their last object went away is tried once more).
void flush_all_loaded() {
  std::vector<std::shared_ptr<State>> loaded;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    for (auto& [key, weak] : r.states)
      if (auto s = weak.lock()) loaded.push_back(std::move(s));
  }
  for (auto& s : loaded) flush_if_dirty(*s);
}

std::shared_ptr<State> acquire_state(const std::string& key, bool by_identity, const std::string& user_id,
                                     const std::string& thread_id, const std::string& index_path) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (!r.exit_hook_registered) {
    r.exit_hook_registered = true;
    core::register_exit_hook("Banterhold: save loaded thread indexes", flush_all_loaded);
  }
  std::shared_ptr<State> s;
  if (auto it = r.states.find(key); it != r.states.end()) s = it->second.lock();
  // An identity names a directory only while it exists: a state whose own directory is gone, or is
  // now another one, belonged to a directory whose inode this one reuses (another thread's,
  // perhaps another user's) and is never shared with it.
  if (s && by_identity && db::file_identity(fs::path(s->index_path).parent_path().string()) != key) s.reset();
  if (!s) {
    s = std::make_shared<State>();
    s->key = key;
    s->user_id = user_id;
    s->thread_id = thread_id;
    s->index_path = index_path;
    r.states[key] = s;
    // Forget entries whose state is gone.
    for (auto it = r.states.begin(); it != r.states.end();) {
      if (it->second.expired()) {
        it = r.states.erase(it);
      } else {
        ++it;
      }
    }
  }
  ++s->live_objects;
  r.recent.remove(s);
  r.recent.push_front(s);
  while (r.recent.size() > kKeepLoaded) r.recent.pop_back();
  return s;
}

// Returns true when this was the state's last object.
bool release_state(const std::shared_ptr<State>& s) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return --s->live_objects == 0;
}

// The turn metadata of a stored row, or the thread memory's own keys when the row's text is not a
// JSON mapping.
Json row_metadata(const std::optional<std::string>& meta, const State& s, const std::string& org_id) {
  if (meta) {
    std::optional<Json> parsed = core::try_parse_json(*meta);
    if (parsed && parsed->is_object()) return std::move(*parsed);
  }
  return Json{{"user_id", s.user_id}, {"thread_id", s.thread_id}, {"org_id", org_id}, {"role_level", 0}};
}

// Whether turn metadata names another user, thread or organisation than `owner`: such a turn
// was saved by another id and is never handed to this one. A key the metadata lacks names no one
// (the turn is the directory's own, as row_metadata takes it).
bool names_another_owner(const Json& meta, const Banterhold::TurnOwner& owner) {
  if (!meta.is_object()) return false;
  const std::pair<const char*, const std::string*> keys[] = {
      {"user_id", &owner.user_id}, {"thread_id", &owner.thread_id}, {"org_id", &owner.org_id}};
  for (const auto& [key, expected] : keys) {
    const auto it = meta.find(key);
    if (it != meta.end() && !(it->is_string() && it->get_ref<const std::string&>() == *expected)) return true;
  }
  return false;
}

// The level of a stored turn of `owner` from its metadata text: "role_level" read as everywhere
// else (a turn stored without one, or whose metadata is not a mapping, is level 0); nothing for a
// turn of another owner.
std::optional<std::int64_t> owned_turn_level(const std::optional<std::string>& meta, const Banterhold::TurnOwner& owner) {
  if (!meta) return 0;
  std::optional<Json> parsed = core::try_parse_json(*meta);
  if (!parsed) return 0;
  if (names_another_owner(*parsed, owner)) return std::nullopt;
  return role_level_of(*parsed);
}

// Deletes every turn and the index, saved copy included. `mu` held.
void clear_locked(State& s, db::Connection& conn) {
  conn.execute("DELETE FROM turns");
  s.index = nullptr;
  persist_locked(s);
  s.pending_persist = 0;
  s.dirty = false;
}

// Whether the index holds vectors of another dimension than `dim`, the current embedding's (an
// index written while the other embedding was chosen). `mu` held.
bool dimension_differs(const State& s, std::size_t dim) {
  return s.index && s.index->dim() != 0 && static_cast<std::size_t>(s.index->dim()) != dim;
}

// Such an index cannot take or answer a vector of the current embedding: it is dropped as if it
// were missing, and the reconciliation indexes every stored turn again. `mu` held.
void drop_mismatched_index_locked(State& s, std::size_t dim) {
  log_text(spdlog::level::warn, "Banterhold: the FAISS index for " + s.user_id + "/" + s.thread_id + " holds " +
                                    std::to_string(s.index->dim()) + "-dimension vectors, the current embedding " +
                                    std::to_string(dim) + "; rebuilding it from the stored turns");
  s.index = nullptr;
  s.needs_reconcile = true;
}

// The current embedding's dimension when it is known without embedding anything.
std::optional<std::size_t> known_dimension(const Embedder& embedding) {
  if (const auto* hash = dynamic_cast<const HashEmbeddings*>(&embedding))
    return static_cast<std::size_t>(hash->dim());
  return std::nullopt;
}

// Loads the saved index (once per state) and reconciles it with `turns`. `mu` held.
void load_and_reconcile_locked(State& s, db::Connection& conn, const std::string& org_id) {
  if (!s.loaded) {
    std::error_code ec;
    if (fs::exists(s.index_path, ec)) {
      try {
        s.index = FaissStore::load_local(s.index_path, Banterhold::embeddings());
      } catch (const std::exception& e) {
        utils::rethrow_if_cancelled(std::current_exception());
        log_text(spdlog::level::warn, "Failed to load FAISS index for " + s.user_id + "/" + s.thread_id + ": " +
                                          e.what() + "; recreating");
        s.index = nullptr;
      }
      if (s.index) {
        if (auto dim = known_dimension(*s.index->embedding()); dim && dimension_differs(s, *dim))
          drop_mismatched_index_locked(s, *dim);
      }
    }
    s.loaded = true;
    s.needs_reconcile = true;
  }
  if (!s.needs_reconcile) return;

  std::vector<std::string> row_ids;
  for (const db::Row& row : conn.query("SELECT id FROM turns")) row_ids.push_back(row[0].as_text());

  bool changed = false;
  std::unordered_set<std::string> indexed;
  if (s.index) {
    for (const auto& d : s.index->get_by_ids(row_ids)) indexed.insert(*d.id);
    const std::size_t held = s.index->size();
    if (held > indexed.size()) {
      // Documents without a turn (a clear whose removal of the saved index failed). The store
      // lists its documents only through a search: a zero vector against every row returns them
      // all.
      std::vector<float> zero(static_cast<std::size_t>(s.index->dim()), 0.0f);
      std::vector<std::string> orphans;
      for (const auto& [doc, score] : s.index->similarity_search_by_vector(zero, static_cast<int>(held)))
        if (!indexed.count(*doc.id)) orphans.push_back(*doc.id);
      if (!orphans.empty()) {
        s.index->delete_(orphans);
        changed = true;
        log_text(spdlog::level::info, "Banterhold: dropped " + std::to_string(orphans.size()) +
                                          " indexed messages without a stored turn for " + s.user_id + "/" +
                                          s.thread_id);
      }
    }
  }

  std::vector<core::Document> missing;
  std::vector<std::string> missing_ids;
  std::vector<std::string> missing_texts;
  auto collect_missing = [&] {
    missing.clear();
    missing_ids.clear();
    missing_texts.clear();
    for (const db::Row& row : conn.query("SELECT id, text, meta FROM turns")) {
      const std::string& id = row[0].as_text();
      if (indexed.count(id)) continue;
      std::string text = row[1].text_or_null().value_or("");
      missing.push_back(core::Document{
          .page_content = text, .metadata = row_metadata(row[2].text_or_null(), s, org_id), .id = id});
      missing_ids.push_back(id);
      missing_texts.push_back(std::move(text));
    }
  };
  if (indexed.size() < row_ids.size()) collect_missing();
  if (!missing.empty()) {
    try {
      auto embedding = Banterhold::embeddings();
      auto vectors = embedding->embed_documents(missing_texts);
      if (!vectors.empty() && dimension_differs(s, vectors.front().size())) {
        drop_mismatched_index_locked(s, vectors.front().size());
        changed = true;
        indexed.clear();
        collect_missing();
        vectors = embedding->embed_documents(missing_texts);
      }
      auto index = s.index ? s.index : std::make_shared<FaissStore>(embedding);
      index->add_embeddings(missing, vectors, {.ids = missing_ids});
      s.index = index;
      changed = true;
      log_text(spdlog::level::info, "Banterhold: re-indexed " + std::to_string(missing.size()) +
                                        " stored turns missing from the FAISS index for " + s.user_id + "/" +
                                        s.thread_id);
    } catch (const std::exception& e) {
      utils::rethrow_if_cancelled(std::current_exception());
      core::log_exception(logger(), spdlog::level::warn,
                          "Banterhold: could not re-index stored turns for " + s.user_id + "/" + s.thread_id +
                              "; they stay unsearchable until the thread is loaded again",
                          e);
      if (changed) mark_dirty_locked(s, 1);
      return;  // needs_reconcile stays set: the next construction tries again
    }
  }
  s.needs_reconcile = false;
  if (changed) {
    if (s.index && s.index->size() == 0) s.index = nullptr;
    mark_dirty_locked(s, 1);
  }
}

// The index met a vector of `dim` dimensions it does not hold: rebuilds it from `turns` and saves
// the result (or removes the saved index when nothing could be indexed). `mu` held.
void rebuild_mismatched_index_locked(State& s, db::Connection& conn, const std::string& org_id, std::size_t dim) {
  drop_mismatched_index_locked(s, dim);
  load_and_reconcile_locked(s, conn, org_id);
  if (!s.index) mark_dirty_locked(s, 1);
}

}  // namespace

// ------------------------------------------------------------------------------------ embeddings

bool Banterhold::_use_simple_embeddings() {
  const char* raw = std::getenv("CV_DISABLE_OPENAI_EMBEDDINGS");
  std::string flag = raw ? raw : "0";
  std::transform(flag.begin(), flag.end(), flag.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const bool disabled = flag == "1" || flag == "true" || flag == "yes" || flag == "on";
  auto present = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
  };
  const bool key_present = present("OPENAI_API_KEY") || present("CV_OPENAI_API_KEY");
  return disabled || !key_present;
}

namespace {
// The embedding chosen for the process, under its lock. Never destroyed: exit hooks may embed.
struct ChosenEmbedding {
  std::mutex mu;
  std::shared_ptr<Embedder>* chosen = nullptr;
};
ChosenEmbedding& chosen_embedding() {
  static ChosenEmbedding* c = new ChosenEmbedding();
  return *c;
}
}  // namespace

void Banterhold::_forget_embeddings() {
  ChosenEmbedding& c = chosen_embedding();
  std::lock_guard lock(c.mu);
  delete c.chosen;  // objects holding the embedding keep it
  c.chosen = nullptr;
}

std::shared_ptr<Embedder> Banterhold::embeddings() {
  ChosenEmbedding& c = chosen_embedding();
  std::lock_guard lock(c.mu);
  std::shared_ptr<Embedder>*& chosen = c.chosen;
  if (chosen) return *chosen;
  std::shared_ptr<Embedder> e;
  if (_use_simple_embeddings()) {
    e = hash_embeddings();
  } else {
    try {
      e = vectorstores::providers::make_openai_embeddings(std::nullopt);
    } catch (const std::exception& error) {
      utils::rethrow_if_cancelled(std::current_exception());
      core::log_exception(logger(), spdlog::level::warn,
                          "OpenAI embeddings unavailable; falling back to simple hash embeddings for Banterhold", error);
      e = hash_embeddings();
    }
  }
  chosen = new std::shared_ptr<Embedder>(e);
  return e;
}

// ------------------------------------------------------------------------------------ construction

Banterhold::Banterhold(const BanterholdOptions& options) : user_id_(options.user_id), thread_id_(options.thread_id) {
  if (options.org_id) {
    org_id_ = *options.org_id;
  } else {
    org_id_ = _get_org_id();
  }
  if (org_id_.empty()) throw utils::ValueError("Banterhold requires org_id (param or config ORG_ID)");
  check_path_component(org_id_, "org_id");
  check_path_component(user_id_, "user_id");
  check_path_component(thread_id_, "thread_id");

  std::string root = options.data_dir && !options.data_dir->empty() ? *options.data_dir : _get_data_dir();
  if (root.empty()) root = ".";
  // Each id's directory by its name on disk (apart from every other id's, letter case included).
  prepare_id_directories(root);
  std::string dir = path_normal_form(root + "/memory_cache/threads");
  dir = id_directory(dir, org_id_, "org_");
  dir = id_directory(dir, user_id_);
  dir = path_normal_form(id_directory(dir, thread_id_));
  fs::create_directories(dir);
  db_path_ = dir + "/context.duckdb";
  index_path_ = dir + "/faiss.idx";
  conn_ = utils::DuckLinkwellFactory::get_connection(db_path_);

  persist_every_ = persist_every_from_env();
  // The objects of one directory share its state under every name of it (a second mount of the
  // data directory, another spelling).
  std::optional<std::string> key = db::file_identity(dir);
  const bool by_identity = key.has_value();
  if (!key) key = core::canonical_directory(dir);
  state_ = acquire_state(key ? *key : fs::canonical(dir).string(), by_identity, user_id_, thread_id_, index_path_);
  try {
    std::lock_guard lock(state_->mu);
    // The table is made sure of once per connection: a memory built per call skips the statement.
    if (state_->schema_conn.lock() != conn_) {
      conn_->execute("CREATE TABLE IF NOT EXISTS turns (id TEXT PRIMARY KEY, text TEXT, meta TEXT)");
      state_->schema_conn = conn_;
    }
    load_and_reconcile_locked(*state_, *conn_, org_id_);
  } catch (...) {
    release_state(state_);
    throw;
  }
  std::weak_ptr<ThreadState> weak = state_;
  exit_hook_ = core::register_exit_hook("Banterhold._flush_on_exit " + user_id_ + "/" + thread_id_, [weak] {
    if (auto s = weak.lock()) flush_if_dirty(*s);
  });
  log_text(spdlog::level::info, "Banterhold initialised user=" + user_id_ + " thread=" + thread_id_);
}

Banterhold::~Banterhold() {
  core::unregister_exit_hook(exit_hook_);
  try {
    if (release_state(state_)) _flush_on_exit();
  } catch (const std::exception&) {
  }
}

void Banterhold::_flush_on_exit() { flush_if_dirty(*state_); }

void Banterhold::_mark_dirty() { mark_dirty_locked(*state_, persist_every_); }

void Banterhold::_flush_persist() { flush_persist_locked(*state_); }

// ------------------------------------------------------------------------------------ turns

std::string Banterhold::_det_id(const std::string& text, std::int64_t role_level) const {
  std::string key;
  if (role_level != 0) {
    // A user id holds no NUL (it names a directory): no level-0 key starts with one.
    key.append(1, '\0').append("role_level=").append(std::to_string(role_level)).append(1, '\0');
  }
  key.reserve(key.size() + user_id_.size() + thread_id_.size() + text.size() + 2);
  key.append(user_id_).append("|").append(thread_id_).append("|").append(text);
  return core::sha256_hex(key);
}

bool Banterhold::_doc_exists(const std::string& doc_id) const {
  return conn_->query_value("SELECT 1 FROM turns WHERE id=?", {doc_id}).has_value();
}

std::string Banterhold::add(const std::string& text, const std::optional<Json>& metadata, std::int64_t role_level) {
  // Everything that can be refused is refused before anything changes.
  if (!core::utf8_valid(text)) throw utils::ValueError("Banterhold.add: text is not valid UTF-8");
  if (metadata && !metadata->is_object() && !metadata->is_null())
    throw utils::TypeError("Banterhold.add: metadata must be a mapping or nothing");
  if (metadata) core::check_storable_depth(*metadata, "Banterhold.add: metadata");
  Json meta = metadata && metadata->is_object() ? *metadata : Json::object();
  meta["user_id"] = user_id_;
  meta["thread_id"] = thread_id_;
  meta["org_id"] = org_id_;
  meta["created_at"] = created_at_now();
  meta["role_level"] = role_level;
  std::string meta_json;
  try {
    // The saved index writes metadata as strict JSON: metadata it could not write would make
    // every later save of the thread fail.
    (void)meta.dump(-1, ' ', false, Json::error_handler_t::strict);
    meta_json = core::json_dumps(meta);
  } catch (const std::exception& e) {
    utils::rethrow_if_cancelled(std::current_exception());
    throw utils::ValueError(std::string("Banterhold.add: metadata cannot be written as JSON: ") + e.what());
  }
  const std::string id = _det_id(text, role_level);

  ThreadState& s = *state_;
  std::lock_guard lock(s.mu);
  if (_doc_exists(id)) {
    if (logger()->should_log(spdlog::level::debug)) log_text(spdlog::level::debug, "skip duplicate message id=" + id);
    return id;
  }
  core::Document doc{.page_content = text, .metadata = std::move(meta), .id = id};
  // Indexed already: by an earlier add whose row insert failed; only the row is missing.
  if (!s.index || s.index->get_by_ids({id}).empty()) {
    auto embedding = embeddings();
    const std::vector<std::vector<float>> vectors = embedding->embed_documents({text});
    if (!vectors.empty() && dimension_differs(s, vectors.front().size()))
      rebuild_mismatched_index_locked(s, *conn_, org_id_, vectors.front().size());
    const bool created = !s.index;
    if (created) s.index = std::make_shared<FaissStore>(embedding);
    s.index->add_embeddings({doc}, vectors, {.ids = std::vector<std::string>{id}});
    if (created && logger()->should_log(spdlog::level::info))
      log_text(spdlog::level::info, "added " + text + " to " + id);
    _mark_dirty();
  }
  conn_->execute("INSERT INTO turns VALUES (?, ?, ?)", {id, text, meta_json});
  if (logger()->should_log(spdlog::level::info)) log_text(spdlog::level::info, "added message id=" + id);
  return id;
}

std::vector<std::pair<core::Document, double>> Banterhold::similarity_search_with_score(
    const std::string& query, int k, std::optional<std::int64_t> caller_role_level) {
  std::shared_ptr<FaissStore> index;
  {
    std::lock_guard lock(state_->mu);
    index = state_->index;
  }
  if (!index) return {};
  if (k < 0) throw utils::ValueError("k must not be negative");
  std::vector<std::pair<core::Document, double>> hits;
  std::vector<float> vector;
  if (k > 0 && index->size() > 0) {
    vector = index->embedding()->embed_query(query);
    if (static_cast<std::size_t>(index->dim()) != vector.size()) {
      // An index of the other embedding: rebuilt from the turns (unless another call did so).
      std::lock_guard lock(state_->mu);
      if (state_->index == index) rebuild_mismatched_index_locked(*state_, *conn_, org_id_, vector.size());
      index = state_->index;
    }
  }
  if (k > 0 && index && index->size() > 0 && static_cast<std::size_t>(index->dim()) == vector.size()) {
    // The k nearest documents of the whole index are the k nearest of this user and thread when
    // they all belong to them (the usual case: the index is the thread's own); only otherwise is
    // the filtered search needed. With a caller's level, turns above it are skipped and more
    // candidates are asked for until k pass or every turn was seen.
    const TurnOwner owner = this->owner();
    auto passes = [&](const core::Document& d) {
      if (names_another_owner(d.metadata, owner)) return false;
      return !caller_role_level || role_level_of(d.metadata) <= *caller_role_level;
    };
    const int total = static_cast<int>(std::min<std::size_t>(index->size(), std::numeric_limits<int>::max()));
    int fetch = caller_role_level ? (k > total / 4 ? total : std::max(k * 4, 20)) : k;
    while (true) {
      fetch = std::min(fetch, total);
      auto found = index->similarity_search_by_vector(vector, fetch);
      const bool all_match = std::all_of(found.begin(), found.end(), [&](const auto& hit) {
        const Json& m = hit.first.metadata;
        auto u = m.find("user_id");
        auto t = m.find("thread_id");
        return u != m.end() && t != m.end() && *u == user_id_ && *t == thread_id_;
      });
      if (!all_match)
        found = index->similarity_search_by_vector(vector, fetch, Json{{"user_id", user_id_}, {"thread_id", thread_id_}});
      hits.clear();
      for (auto& hit : found) {
        if (static_cast<int>(hits.size()) == k) break;
        if (passes(hit.first)) hits.push_back(std::move(hit));
      }
      if (static_cast<int>(hits.size()) >= k || fetch >= total) break;
      fetch = fetch > total / 4 ? total : fetch * 4;
    }
  }
  if (logger()->should_log(spdlog::level::info))
    log_text(spdlog::level::info, "found " + std::to_string(hits.size()) + " similar messages");
  return hits;
}

std::vector<std::string> Banterhold::similarity_search(const std::string& query, int k,
                                                       std::optional<std::int64_t> caller_role_level) {
  auto hits = similarity_search_with_score(query, k, caller_role_level);
  std::vector<std::string> texts;
  texts.reserve(hits.size());
  for (auto& [doc, score] : hits) texts.push_back(std::move(doc.page_content));
  return texts;
}

// ------------------------------------------------------------------------------------ persistence

void Banterhold::persist_index() {
  std::lock_guard lock(state_->mu);
  persist_locked(*state_);
}

void Banterhold::clear() {
  ThreadState& s = *state_;
  {
    std::lock_guard lock(s.mu);
    clear_locked(s, *conn_);
  }
  log_text(spdlog::level::info, "Banterhold cleared for " + user_id_ + "/" + thread_id_);
}

std::size_t Banterhold::clear(std::int64_t caller_role_level) {
  ThreadState& s = *state_;
  std::vector<std::string> gone;
  {
    std::lock_guard lock(s.mu);
    bool others = false;
    const TurnOwner owner = this->owner();
    for (const db::Row& row : conn_->query("SELECT id, meta FROM turns")) {
      const std::optional<std::int64_t> level = owned_turn_level(row[1].text_or_null(), owner);
      if (level && *level <= caller_role_level)
        gone.push_back(row[0].as_text());
      else
        others = true;
    }
    if (!others) {
      clear_locked(s, *conn_);
    } else if (!gone.empty()) {
      // The index first: a turn whose row outlives a failed delete is indexed again at the next
      // load, while an indexed turn without its row could still be found until then.
      if (s.index) {
        s.index->delete_(gone);
        if (s.index->size() == 0) s.index = nullptr;
        mark_dirty_locked(s, 1);
      }
      conn_->transaction([&] {
        for (const auto& id : gone) conn_->execute("DELETE FROM turns WHERE id = ?", {id});
      });
    }
  }
  log_text(spdlog::level::info, "Banterhold cleared " + std::to_string(gone.size()) + " turns at or below level " +
                                    std::to_string(caller_role_level) + " for " + user_id_ + "/" + thread_id_);
  return gone.size();
}

Banterhold::TurnOwner Banterhold::owner() const { return {user_id_, thread_id_, org_id_}; }

std::vector<std::string> Banterhold::recent_turns(int n, std::int64_t caller_role_level) const {
  return recent_turns_of(*conn_, owner(), n, caller_role_level);
}

std::vector<std::string> Banterhold::recent_turns_of(db::Connection& conn, const TurnOwner& owner, int n,
                                                     std::int64_t caller_role_level) {
  std::vector<std::string> turns;
  if (n <= 0) return turns;
  for (const db::Row& row : conn.query("SELECT text, meta FROM turns ORDER BY rowid DESC")) {
    const std::optional<std::int64_t> level = owned_turn_level(row[1].text_or_null(), owner);
    if (!level || *level > caller_role_level) continue;
    turns.push_back(row[0].text_or_null().value_or(""));
    if (static_cast<int>(turns.size()) == n) break;
  }
  std::reverse(turns.begin(), turns.end());
  return turns;
}

std::shared_ptr<FaissStore> Banterhold::index() const {
  std::lock_guard lock(state_->mu);
  return state_->index;
}

std::int64_t Banterhold::pending_persist() const {
  std::lock_guard lock(state_->mu);
  return state_->pending_persist;
}

bool Banterhold::dirty() const {
  std::lock_guard lock(state_->mu);
  return state_->dirty;
}

}  // namespace corvantis::agents::memory
