#include "corvantis/cache/stashmere.hpp"

#include <pthread.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <unordered_map>

#include "corvantis/agents/tools/memory_tools.hpp"
#include "corvantis/core/hashing.hpp"
#include "corvantis/db/duck.hpp"

namespace corvantis::cache {

namespace fs = std::filesystem;

namespace detail {

const core::Logger& logger() {
  static const core::Logger log = core::get_logger(kLoggerName);
  return log;
}

// ---------------------------------------------------------------- settings

std::string env_text(const char* name, const char* default_text) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string(default_text);
}

namespace {
std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}
}  // namespace

bool env_flag(const char* name, const char* default_text) {
  const std::string v = lower(env_text(name, default_text));
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

std::int64_t env_int(const char* name, const char* default_text) {
  const std::string text = env_text(name, default_text);
  auto v = core::parse_int(text);
  if (!v) throw utils::ValueError(std::string(name) + ": invalid integer value " + core::repr_string(text));
  return *v;
}

double flush_interval_setting() {
  const std::string text = env_text("CV_CACHE_FLUSH_S", "0.75");
  auto v = core::parse_float(text);
  if (!v) throw utils::ValueError("CV_CACHE_FLUSH_S: invalid number " + core::repr_string(text));
  if (!std::isfinite(*v) || *v <= 0)
    throw utils::ValueError("CV_CACHE_FLUSH_S must be a positive finite number of seconds, got " +
                            core::repr_string(text));
  return *v;
}

double exit_wait_setting() {
  const std::string text = env_text("CV_CACHE_EXIT_WAIT_S", "5");
  auto v = core::parse_float(text);
  if (!v || !std::isfinite(*v) || *v < 0)
    throw utils::ValueError("CV_CACHE_EXIT_WAIT_S must be a finite number of seconds at or above 0, got " +
                            core::repr_string(text));
  return *v;
}

std::string get_cache_dir() {
  auto config = agents::tools::get_module_config();
  if (config && config->cache_dir && !config->cache_dir->empty()) return *config->cache_dir;
  return "./data/cache";
}

std::optional<std::string> get_faiss_index_path() {
  auto config = agents::tools::get_module_config();
  if (config && config->vector_store.index_path && !config->vector_store.index_path->empty())
    return *config->vector_store.index_path;
  return std::nullopt;
}

// ---------------------------------------------------------------- hash embedding

HashEmbeddings::HashEmbeddings(std::int64_t dim) : vectorstores::providers::HashEmbeddings(Options{.dim = dim}) {}
HashEmbeddings::~HashEmbeddings() = default;

// ---------------------------------------------------------------- text forms and the local filter

std::string text_form(const Json& v) { return core::py_str(v); }

std::string key_repr(const Json& key) {
  if (key.is_array()) return core::repr_tuple(std::vector<Json>(key.begin(), key.end()));
  return core::py_repr(key);
}

double wall_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

double steady_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

namespace {

// The elements a combinator walks: a list's elements; anything else is refused.
const Json& combinator_list(const Json& v, const char* key) {
  if (!v.is_array()) throw utils::TypeError(std::string("'") + key + "' must hold a list of filters");
  return v;
}

// The real value of a value, for range comparisons.
std::optional<double> real_value(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return core::parse_float(v.get_ref<const std::string&>());
  return std::nullopt;
}

bool op_passes(const std::string& op, const Json& arg, const Json& v) {
  if (op == "$eq") return text_form(v) == text_form(arg);
  if (op == "$ne") return text_form(v) != text_form(arg);
  if (op == "$contains") return text_form(v).find(text_form(arg)) != std::string::npos;
  if (op == "$in") {
    const std::string tv = text_form(v);
    if (arg.is_array()) {
      for (const auto& e : arg)
        if (text_form(e) == tv) return true;
      return false;
    }
    if (arg.is_object()) {
      for (auto it = arg.begin(); it != arg.end(); ++it)
        if (it.key() == tv) return true;
      return false;
    }
    if (arg.is_string()) {
      for (char32_t cp : core::utf8_decode(arg.get_ref<const std::string&>())) {
        std::string ch;
        core::utf8_append(ch, cp);
        if (ch == tv) return true;
      }
      return false;
    }
    throw utils::TypeError("'$in' needs a collection, got " + core::py_repr(arg));
  }
  if (op == "$lt" || op == "$lte" || op == "$gt" || op == "$gte") {
    const std::optional<double> x = v.is_null() ? std::optional<double>(std::numeric_limits<double>::infinity())
                                                : real_value(v);
    const std::optional<double> a = real_value(arg);
    if (!x || !a) return false;
    if (op == "$lt") return *x < *a;
    if (op == "$lte") return *x <= *a;
    if (op == "$gt") return *x > *a;
    return *x >= *a;
  }
  return false;
}

}  // namespace

bool filter_matches(const Json& meta, const Json& filt) {
  if (!meta.is_object()) throw utils::TypeError("meta must be a mapping");
  if (!core::truthy(filt)) return true;
  if (!filt.is_object()) throw utils::TypeError("a filter must be a mapping, got " + core::py_repr(filt));
  if (auto it = filt.find("$and"); it != filt.end()) {
    for (const auto& sub : combinator_list(*it, "$and")) {
      if (!core::truthy(sub)) continue;
      if (!filter_matches(meta, sub)) return false;
    }
    return true;
  }
  if (auto it = filt.find("$or"); it != filt.end()) {
    for (const auto& sub : combinator_list(*it, "$or")) {
      if (!core::truthy(sub)) continue;
      if (filter_matches(meta, sub)) return true;
    }
    return false;
  }
  if (auto it = filt.find("$not"); it != filt.end()) return !filter_matches(meta, *it);
  static const Json kNull = nullptr;
  for (auto it = filt.begin(); it != filt.end(); ++it) {
    const std::string& key = it.key();
    if (key == "$and" || key == "$or" || key == "$not") continue;
    auto mv = meta.find(key);
    const Json& v = mv == meta.end() ? kNull : *mv;
    const Json& cond = it.value();
    if (cond.is_object()) {
      for (auto op = cond.begin(); op != cond.end(); ++op)
        if (!op_passes(op.key(), op.value(), v)) return false;
    } else if (text_form(v) != text_form(cond)) {
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------- flush threads at exit

void set_current_thread_name(const std::string& name) { set_thread_name(pthread_self(), name); }

void set_thread_name(std::thread::native_handle_type thread, const std::string& name) {
  pthread_setname_np(thread, name.substr(0, 15).c_str());
}

namespace {
struct ExitState {
  std::mutex mu;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::vector<std::function<void()>> stops;
};
// Never destroyed: exit hooks find it alive whatever the order of static destruction.
ExitState& exit_state() {
  static ExitState* s = new ExitState();
  return *s;
}
}  // namespace

std::chrono::steady_clock::time_point exit_deadline(double wait_s) {
  auto& s = exit_state();
  std::lock_guard lock(s.mu);
  if (!s.deadline)
    s.deadline = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                     std::chrono::duration<double>(std::min(wait_s, 86400.0)));
  return *s.deadline;
}

void register_exit_stop(std::function<void()> stop) {
  auto& s = exit_state();
  std::lock_guard lock(s.mu);
  s.stops.push_back(std::move(stop));
}

void stop_all_at_exit() {
  std::vector<std::function<void()>> stops;
  {
    auto& s = exit_state();
    std::lock_guard lock(s.mu);
    stops.swap(s.stops);
  }
  for (auto& stop : stops) stop();
}

}  // namespace detail

// ---------------------------------------------------------------- CachingKGraph

namespace {

using detail::logger;

struct KGraphRegistry {
  std::mutex mu;
  std::unordered_map<const kgraph::KGraphBase*, std::shared_ptr<CachingKGraph>> instances;
};
// Never destroyed: wrappers (and their flush threads) live until the process ends.
KGraphRegistry& kgraph_registry() {
  static KGraphRegistry* r = new KGraphRegistry();
  return *r;
}

std::int64_t wall_micros() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// The outbox's `meta` column form: keys in the mapping's order, default separators, ASCII escapes.
std::string meta_json(const Json& meta) { return core::json_dumps(meta, {.allow_nan = false}); }

}  // namespace

CachingKGraph::CachingKGraph(std::shared_ptr<kgraph::KGraphBase> remote) : remote_(std::move(remote)) {}
CachingKGraph::~CachingKGraph() = default;

std::shared_ptr<CachingKGraph> CachingKGraph::create(std::shared_ptr<kgraph::KGraphBase> remote,
                                                     const CacheOptions& options) {
  if (!remote) throw utils::TypeError("remote must be a graph object, got None");
  std::shared_ptr<CachingKGraph> wrapper;
  {
    auto& reg = kgraph_registry();
    std::lock_guard lock(reg.mu);
    auto& slot = reg.instances[remote.get()];
    if (!slot) slot = std::shared_ptr<CachingKGraph>(new CachingKGraph(remote));
    wrapper = slot;
  }
  wrapper->initialize(options);
  return wrapper;
}

bool CachingKGraph::initialized() const {
  std::lock_guard lock(init_mu_);
  return initialized_;
}

void CachingKGraph::initialize(const CacheOptions& options) {
  std::lock_guard lock(init_mu_);
  if (initialized_) return;
  if (remote_->has_conn()) {
    try {
      remote_->conn_fetchone("SELECT 1");
    } catch (const std::exception& e) {
      utils::rethrow_if_cancelled(std::current_exception());
      throw utils::InitializationError("CachingKGraph", std::string("Remote KGraph unreachable: ") + e.what(),
                                       std::current_exception());
    }
  }
  const double interval = detail::flush_interval_setting();
  const std::int64_t batch = detail::env_int("CV_CACHE_BATCH", "128");
  const double exit_wait = detail::exit_wait_setting();

  const std::string root =
      options.cache_dir && !options.cache_dir->empty() ? *options.cache_dir : detail::get_cache_dir();
  const std::string dir = (fs::path(root) / "kg").string();
  fs::create_directories(dir);
  logger()->info("CachingKGraph init: cache_dir={}, remote_provider={}", dir, remote_->class_name());

  auto conn = db::Connection::open((fs::path(dir) / kOutboxFile).string());
  conn->execute(
      "CREATE TABLE IF NOT EXISTS outbox (id BIGINT PRIMARY KEY, subject TEXT, predicate TEXT, object TEXT, "
      "meta TEXT, tries INT DEFAULT 0, created_at TIMESTAMP DEFAULT now())");
  std::int64_t last = 0;
  if (auto v = conn->query_value("SELECT max(id) FROM outbox"); v && !v->is_null()) last = v->as_int();
  const db::Result leftover = conn->query("SELECT id FROM outbox WHERE tries < ? ORDER BY id", {kMaxTries});
  const std::int64_t stuck =
      conn->query_value("SELECT count(*) FROM outbox WHERE tries >= ?", {kMaxTries})->as_int();

  cache_dir_ = dir;
  db_ = conn;
  {
    std::lock_guard id_lock(id_mu_);
    last_id_ = std::max(last_id_, last);
  }
  // Rows of an earlier run go first, in id order; the thread's first pass flushes them.
  std::vector<std::int64_t> initial;
  for (const auto& row : leftover) initial.push_back(row[0].as_int());
  if (!initial.empty()) logger()->info("CachingKGraph: queued {} outbox rows left by an earlier run", initial.size());
  if (stuck > 0)
    logger()->warn("CachingKGraph: {} outbox rows failed {} times and are not replayed", stuck, kMaxTries);
  CachingKGraph* self = this;
  flusher_ = std::make_shared<detail::FlushThread<std::int64_t>>(
      "KGFlush", [self](std::vector<std::int64_t> ids) { self->flush_ids(ids); }, interval, batch);
  for (std::int64_t rid : initial) flusher_->enqueue(rid);
  detail::launch_flush_thread(flusher_, exit_wait);
  logger()->info("CachingKGraph: background flusher started for KG outbox");
  initialized_ = true;
}

std::int64_t CachingKGraph::next_row_id() {
  std::lock_guard lock(id_mu_);
  last_id_ = std::max(wall_micros(), last_id_ + 1);
  return last_id_;
}

std::string CachingKGraph::fact_id(const std::string& subject, const std::string& predicate, const std::string& obj,
                                   const Json& meta) {
  return core::sha256_hex(subject + "|" + predicate + "|" + obj + "|" +
                          core::json_dumps(meta, {.sort_keys = true}));
}

std::string CachingKGraph::upsert_fact(const std::string& subject, const std::string& predicate,
                                       const std::string& obj, const Json& meta) {
  if (!meta.is_object())
    throw utils::TypeError("meta must be a mapping, got " + core::py_repr(meta).substr(0, 80));
  const std::string meta_text = meta_json(meta);
  const std::int64_t rid = next_row_id();
  db_->execute("INSERT INTO outbox (id, subject, predicate, object, meta) VALUES (?,?,?,?,?)",
               {rid, subject, predicate, obj, meta_text});
  flusher_->enqueue(rid);
  std::string id = fact_id(subject, predicate, obj, meta);
  if (logger()->should_log(spdlog::level::debug)) {
    std::vector<std::string> keys;
    for (auto it = meta.begin(); it != meta.end(); ++it) keys.push_back(it.key());
    logger()->debug("upsert_fact: rid={}, subject={}, predicate={}, object_len={}, meta_keys={}, fact_id={}", rid,
                    core::repr_string(subject), core::repr_string(predicate), core::utf8_length(obj),
                    core::repr_list(keys), id.substr(0, 10));
  }
  return id;
}

void CachingKGraph::flush_ids(const std::vector<std::int64_t>& ids_in) {
  if (ids_in.empty()) {
    logger()->debug("_flush_ids: nothing to flush");
    return;
  }
  std::vector<std::int64_t> ids = ids_in;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

  std::vector<db::Row> rows;
  constexpr std::size_t kChunk = 1000;
  for (std::size_t start = 0; start < ids.size(); start += kChunk) {
    const std::size_t end = std::min(ids.size(), start + kChunk);
    std::string sql = "SELECT id, subject, predicate, object, meta, tries FROM outbox WHERE id IN (";
    db::Params params;
    for (std::size_t i = start; i < end; ++i) {
      sql += i == start ? "?" : ",?";
      params.emplace_back(ids[i]);
    }
    sql += ") ORDER BY id";
    for (const auto& row : db_->query(sql, params)) rows.push_back(row);
  }
  logger()->debug("_flush_ids: attempting to flush {} rows from outbox", rows.size());

  // Replayed rows are deleted together after the batch (one statement); a crash in between
  // replays them again, which the graph's idempotent upsert absorbs.
  std::vector<std::int64_t> done;
  for (const auto& row : rows) {
    const std::int64_t rid = row[0].as_int();
    try {
      const std::string meta_text = row[4].text_or_null().value_or("null");
      const Json meta = Json::parse(meta_text);
      remote_->upsert_fact(row[1].text_or_null().value_or(""), row[2].text_or_null().value_or(""),
                           row[3].text_or_null().value_or(""), meta);
      done.push_back(rid);
    } catch (const std::exception& e) {
      utils::rethrow_if_cancelled(std::current_exception());
      core::log_exception(logger(), spdlog::level::warn,
                          "_flush_ids: failure for rid=" + std::to_string(rid) + ": " + e.what(), e);
      const std::int64_t tries = row[5].int_or_null().value_or(0) + 1;
      db_->execute("UPDATE outbox SET tries=? WHERE id=?", {tries, rid});
      if (tries < kMaxTries) {
        flusher_->enqueue(rid);
      } else {
        logger()->warn("_flush_ids: rid={} failed {} times; it stays in the outbox and is not replayed again", rid,
                       tries);
      }
    }
  }
  for (std::size_t start = 0; start < done.size(); start += kChunk) {
    const std::size_t end = std::min(done.size(), start + kChunk);
    std::string sql = "DELETE FROM outbox WHERE id IN (";
    db::Params params;
    for (std::size_t i = start; i < end; ++i) {
      sql += i == start ? "?" : ",?";
      params.emplace_back(done[i]);
    }
    sql += ")";
    db_->execute(sql, params);
    for (std::size_t i = start; i < end; ++i) logger()->info("_flush_ids: flushed rid={}", done[i]);
  }
}

std::vector<Json> CachingKGraph::search(const std::string& query, const kgraph::KGraphSearchOptions& options) {
  if (!options.user_id) throw utils::TypeError("user_id must be text, got None");
  if (!options.org_id) throw utils::TypeError("org_id must be text, got None");
  return remote_->search(query, options);
}

std::vector<Json> CachingKGraph::get_neighbours(const std::string& entity, const kgraph::NeighbourOptions& options) {
  return remote_->get_neighbours(entity, options);
}

void CachingKGraph::purge_expired(const kgraph::PurgeOptions& options) { remote_->purge_expired(options); }

std::int64_t CachingKGraph::delete_context(const kgraph::DeleteContextOptions& options) {
  return remote_->delete_context(options);
}

std::vector<Json> CachingKGraph::fetch_by_metadata(const kgraph::FetchByMetadataOptions& options) {
  return remote_->fetch_by_metadata(options);
}

std::optional<std::string> CachingKGraph::db_path() const { return remote_->db_path(); }

}  // namespace corvantis::cache
