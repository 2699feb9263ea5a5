// corvantis.cache.stashmere, its graph outbox: CachingKGraph's initialisation, the outbox rows
// and their replay by "KGFlush". The thread rules are in stashmere_kgraph.hpp.
#include "corvantis/cache/stashmere_kgraph.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>

#include "corvantis/cache/stashmere_registry_internal.hpp"
#include "corvantis/common/hashing.hpp"
#include "corvantis/common/json_parse.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/db/duck.hpp"
#include "corvantis/common/exceptions.hpp"

namespace corvantis::cache {

namespace fs = std::filesystem;

namespace {

using detail::logger;

std::int64_t wall_micros() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// "?,?,?" for n parameters.
std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

// The outbox's `meta` column form: keys in the mapping's order, default separators, ASCII escapes.
std::string meta_json(const Json& meta) { return core::json_dumps(meta, {.allow_nan = false}); }

}  // namespace

namespace detail {
struct OutboxFile {
  std::mutex mu;
  bool seeded = false;               // last_id read from the file, rows without a graph claimed
  std::int64_t last_id = 0;          // the largest row id handed out or found in the file
  std::set<std::string> claimed;     // graphs whose leftover rows a wrapper has queued
};
}  // namespace detail

namespace {

// One OutboxFile per outbox path in the process (never destroyed, as the wrappers are not).
std::shared_ptr<detail::OutboxFile> outbox_file(const std::string& path) {
  static std::mutex* mu = new std::mutex();
  static auto* files = new std::map<std::string, std::shared_ptr<detail::OutboxFile>>();
  std::error_code ec;
  std::string key = fs::weakly_canonical(path, ec).string();
  if (ec) key = fs::absolute(path).string();
  std::lock_guard lock(*mu);
  auto& slot = (*files)[key];
  if (!slot) slot = std::make_shared<detail::OutboxFile>();
  return slot;
}

// Rows of one fact (as the graph keys it: subject, predicate, object) must land in row order.
std::string fact_key(const db::Row& row) {
  std::string key = row[1].text_or_null().value_or("");
  key += '\x1f';
  key += row[2].text_or_null().value_or("");
  key += '\x1f';
  key += row[3].text_or_null().value_or("");
  return key;
}

}  // namespace

CachingKGraph::CachingKGraph(std::shared_ptr<kgraph::KGraphBase> remote) : remote_(std::move(remote)) {}
CachingKGraph::~CachingKGraph() = default;

std::shared_ptr<CachingKGraph> CachingKGraph::create(std::shared_ptr<kgraph::KGraphBase> remote,
                                                     const CacheOptions& options) {
  if (!remote) throw utils::TypeError("remote must be a graph object, got None");
  auto wrapper = detail::registered_wrapper<CachingKGraph, kgraph::KGraphBase>(
      remote, [&] { return new CachingKGraph(remote); });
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
  const detail::FlushSettings flush = detail::flush_settings("128");

  const std::string dir = detail::wrapper_cache_dir(options, "kg");
  logger()->info("CachingKGraph init: cache_dir={}, remote_provider={}", dir, remote_->class_name());

  const std::string path = (fs::path(dir) / kOutboxFile).string();
  auto conn = db::Connection::open(path);
  conn->execute(
      "CREATE TABLE IF NOT EXISTS outbox (id BIGINT PRIMARY KEY, subject TEXT, predicate TEXT, object TEXT, "
      "meta TEXT, tries INT DEFAULT 0, created_at TIMESTAMP DEFAULT now(), graph TEXT)");
  // Files written before rows named their graph.
  conn->execute("ALTER TABLE outbox ADD COLUMN IF NOT EXISTS graph TEXT");
  const std::string graph_key = remote_->db_path().value_or("");
  auto file = outbox_file(path);
  std::vector<std::int64_t> initial;
  std::int64_t stuck = 0;
  {
    std::lock_guard file_lock(file->mu);
    if (!file->seeded) {
      if (auto v = conn->query_value("SELECT max(id) FROM outbox"); v && !v->is_null())
        file->last_id = std::max(file->last_id, v->as_int());
      // Rows of a file from before rows named their graph go to the first graph that opens it.
      conn->execute("UPDATE outbox SET graph=? WHERE graph IS NULL", {graph_key});
      file->seeded = true;
    }
    // Each graph's leftover rows are queued once per process, by the first of its wrappers.
    if (!file->claimed.count(graph_key)) {
      for (const auto& row : conn->query("SELECT id FROM outbox WHERE graph=? AND tries < ? ORDER BY id",
                                         {graph_key, kMaxTries}))
        initial.push_back(row[0].as_int());
      stuck = conn->query_value("SELECT count(*) FROM outbox WHERE graph=? AND tries >= ?", {graph_key, kMaxTries})
                  ->as_int();
      file->claimed.insert(graph_key);
    }
  }

  cache_dir_ = dir;
  db_ = conn;
  file_ = file;
  graph_key_ = graph_key;
  // Rows of an earlier run go first, in id order; the thread's first pass flushes them.
  if (!initial.empty()) logger()->info("CachingKGraph: queued {} outbox rows left by an earlier run", initial.size());
  if (stuck > 0)
    logger()->warn("CachingKGraph: {} outbox rows failed {} times and are not replayed", stuck, kMaxTries);
  CachingKGraph* self = this;
  flusher_ = std::make_shared<detail::FlushThread<std::int64_t>>(
      "KGFlush", [self](std::vector<std::int64_t> ids) { self->flush_ids(ids); }, flush.interval_s,
      flush.batch_size);
  for (std::int64_t rid : initial) flusher_->enqueue(rid);
  detail::launch_flush_thread(flusher_, flush.exit_wait_s);
  logger()->info("CachingKGraph: background flusher started for KG outbox");
  initialized_ = true;
}

std::int64_t CachingKGraph::next_row_id() {
  std::lock_guard lock(file_->mu);
  file_->last_id = std::max(wall_micros(), file_->last_id + 1);
  return file_->last_id;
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
  db_->execute("INSERT INTO outbox (id, subject, predicate, object, meta, graph) VALUES (?,?,?,?,?,?)",
               {rid, subject, predicate, obj, meta_text, graph_key_});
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
    const db::Params params(ids.begin() + static_cast<std::ptrdiff_t>(start), ids.begin() + static_cast<std::ptrdiff_t>(end));
    for (const auto& row : db_->query("SELECT id, subject, predicate, object, meta, tries FROM outbox WHERE id IN (" +
                                          placeholders(end - start) + ") ORDER BY id",
                                      params))
      rows.push_back(row);
  }
  logger()->debug("_flush_ids: attempting to flush {} rows from outbox", rows.size());

  // Replayed rows are deleted in small committed chunks (at most kDeleteChunk rows or
  // kDeleteEvery seconds of replay), so a process that ends mid-batch leaves little more than the
  // rows it has not replayed. A row replayed again after a crash is absorbed by the graph's
  // idempotent upsert.
  constexpr std::size_t kDeleteChunk = 32;
  constexpr double kDeleteEvery = 0.2;
  std::vector<std::int64_t> replayed;
  double chunk_started = 0;
  auto delete_replayed = [&] {
    if (replayed.empty()) return;
    db_->execute("DELETE FROM outbox WHERE id IN (" + placeholders(replayed.size()) + ")",
                 db::Params(replayed.begin(), replayed.end()));
    for (std::int64_t rid : replayed) logger()->info("_flush_ids: flushed rid={}", rid);
    replayed.clear();
  };
  const bool final_pass = flusher_->final_pass();
  std::set<std::string> blocked;    // facts with an older row still to be retried
  std::vector<std::int64_t> again;  // rows for a later flush, in id order
  for (const auto& row : rows) {
    if (!replayed.empty() &&
        (replayed.size() >= kDeleteChunk || detail::steady_seconds() - chunk_started >= kDeleteEvery)) {
      std::lock_guard replay_lock(replay_mu_);
      delete_replayed();
    }
    if (flusher_->abandoned()) break;  // the process is ending: start nothing new
    const std::int64_t rid = row[0].as_int();
    const std::string key = fact_key(row);
    if (blocked.count(key)) {
      // An older row of this fact failed and is retried first; this one follows it.
      if (!final_pass) again.push_back(rid);
      continue;
    }
    std::lock_guard replay_lock(replay_mu_);
    if (voided_.count(rid)) continue;  // removed by delete_context since the select
    try {
      const std::string meta_text = row[4].text_or_null().value_or("null");
      const Json meta = core::parse_json_bounded(meta_text);
      remote_->upsert_fact(row[1].text_or_null().value_or(""), row[2].text_or_null().value_or(""),
                           row[3].text_or_null().value_or(""), meta);
      if (replayed.empty()) chunk_started = detail::steady_seconds();
      replayed.push_back(rid);
    } catch (const std::exception& e) {
      utils::rethrow_if_cancelled(std::current_exception());
      core::log_exception(logger(), spdlog::level::warn,
                          "_flush_ids: failure for rid=" + std::to_string(rid) + ": " + e.what(), e);
      const std::int64_t tries = row[5].int_or_null().value_or(0) + 1;
      db_->execute("UPDATE outbox SET tries=? WHERE id=?", {tries, rid});
      if (tries < kMaxTries) {
        blocked.insert(key);
        // On the last flush before exit the row stays in the outbox for the next process.
        if (!final_pass) again.push_back(rid);
      } else {
        logger()->warn("_flush_ids: rid={} failed {} times; it stays in the outbox and is not replayed again", rid,
                       tries);
      }
    }
  }
  {
    std::lock_guard replay_lock(replay_mu_);
    delete_replayed();
    voided_.clear();
  }
  for (std::int64_t rid : again) flusher_->enqueue(rid);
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
  // The queued rows of the context go first (the graph's own test: org_id and graph_slice_id of
  // the metadata), under the replay lock, so none of them lands after the graph's delete.
  std::lock_guard replay_lock(replay_mu_);
  const db::Result gone = db_->query(
      "DELETE FROM outbox WHERE graph=? AND coalesce(json_extract_string(meta, '$.org_id'), '')=? "
      "AND json_extract_string(meta, '$.graph_slice_id')=? RETURNING id",
      {graph_key_, options.org_id, options.graph_slice_id});
  for (const auto& row : gone) voided_.insert(row[0].as_int());
  if (!gone.empty())
    logger()->info("delete_context: removed {} queued facts of org={} graph_slice_id={} from the outbox", gone.size(),
                   options.org_id, options.graph_slice_id);
  return remote_->delete_context(options);
}

std::vector<Json> CachingKGraph::fetch_by_metadata(const kgraph::FetchByMetadataOptions& options) {
  return remote_->fetch_by_metadata(options);
}

std::optional<std::string> CachingKGraph::db_path() const { return remote_->db_path(); }

}  // namespace corvantis::cache
