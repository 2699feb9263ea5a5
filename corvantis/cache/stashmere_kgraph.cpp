// corvantis.cache.stashmere, its graph outbox: CachingKGraph's initialisation, the outbox rows
// and their replay by "KGFlush". The thread rules are in stashmere_kgraph.hpp.
#include "corvantis/cache/stashmere_kgraph.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <tuple>

#include "corvantis/cache/stashmere_registry_internal.hpp"
#include "corvantis/common/hashing.hpp"
#include "corvantis/common/json_parse.hpp"
#include "corvantis/common/redaction.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/db/duck.hpp"
#include "corvantis/common/exceptions.hpp"
#include "corvantis/kgraph/aurora_text.hpp"

namespace corvantis::cache {

namespace fs = std::filesystem;

namespace {

using detail::logger;

std::int64_t system_wall_micros() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// How far the wall clock may fall behind the last row id before that counts as a step back.
constexpr std::int64_t kClockStepMicros = 1000;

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
  bool seeded = false;               // last_id read from the file, older rows' graph names canonical
  std::int64_t last_id = 0;          // the largest row id handed out or found in the file
  std::int64_t kept_id = 0;          // the file's high-water mark of ids (table id_mark) as last written
  bool clock_behind = false;         // the wall clock is behind last_id (logged once per step back)
  std::mutex mark_mu;                // held across a write of id_mark, so two never overlap
  // Graphs whose leftover rows a wrapper has queued, with the id of their file (graph_uid).
  std::map<std::string, std::string> claimed;
};
}  // namespace detail

namespace {

// One OutboxFile per outbox file in the process, by the file's identity (any name of it: a hard
// link, a second mount of the cache directory), never destroyed, as the wrappers are not.
std::shared_ptr<detail::OutboxFile> outbox_file(const std::string& path) {
  static std::mutex* mu = new std::mutex();
  static auto* files = new std::map<std::string, std::shared_ptr<detail::OutboxFile>>();
  std::error_code ec;
  std::string key;
  if (auto identity = db::file_identity(path)) {
    key = "file " + *identity;
  } else {
    key = fs::weakly_canonical(path, ec).string();
    if (ec) key = fs::absolute(path).string();
  }
  std::lock_guard lock(*mu);
  auto& slot = (*files)[key];
  if (!slot) slot = std::make_shared<detail::OutboxFile>();
  return slot;
}

constexpr const char* kFilePrefix = "duckdb:";
constexpr const char* kServerPrefix = "postgresql:";

// The name of a graph file: its absolute path with symbolic links, "." and ".." resolved and
// repeated separators dropped, whatever the working directory and spelling.
std::string file_identity(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) p = fs::absolute(path).lexically_normal();
  return kFilePrefix + p.string();
}

// A connection string without its secrets: every form of its password (key=value, quoted, URL
// user information or query parameter) replaced by "***", as the graph's own error texts are.
std::string server_identity(const std::string& dsn) {
  return core::redact_credentials(dsn, kgraph::dsn_passwords(dsn));
}

// Which of a graph's rows are its own: those naming it (graph_identity) that were written for a file
// with its id, or before rows recorded ids; the parameters are the identity and the id twice. A
// graph without an id owns every row naming it.
constexpr const char* kOwnRows = "graph=? AND (?='' OR coalesce(graph_uid, '') IN ('', ?))";

// What lies at the path an outbox row names now, for the graph file with this id.
enum class FileAtPath { kGone, kOther, kSame, kUnreadable };

// Reads the id of the graph file at `path`: through the connection of this process that has it
// open, else attached read-only to a private in-memory database (never created nor changed; a
// file that fails to open troubles no other database). A file that
// is not a graph with an id counts as another file; one that cannot be opened (held by another
// process, damaged) as unreadable.
FileAtPath file_at_path(const std::string& path, const std::string& uid) {
  std::error_code ec;
  if (!fs::exists(path, ec) && !ec) return FileAtPath::kGone;
  try {
    std::shared_ptr<db::Connection> conn;
    std::string database;
    if (db::open_in_process(path)) {
      conn = db::Connection::open(path);
      database = conn->query_value("SELECT current_database()")->as_text();
    } else {
      conn = db::Connection::open(":memory:");
      database = "outbox_graph_probe";
      conn->execute("ATTACH " + db::sql_literal(path) + " AS " + database + " (READ_ONLY)");
    }
    const bool has_uid = conn->query_value("SELECT count(*) FROM duckdb_tables() WHERE database_name = ? AND "
                                           "schema_name = 'main' AND table_name = 'graph_uid'",
                                           {database})
                             ->as_int() > 0;
    return has_uid && conn->query_value("SELECT count(*) FROM \"" + database + "\".main.graph_uid WHERE uid = ?",
                                        {uid})
                              ->as_int() > 0
               ? FileAtPath::kSame
               : FileAtPath::kOther;
  } catch (const std::exception& e) {
    utils::rethrow_if_cancelled(std::current_exception());
    logger()->debug("CachingKGraph: could not read the graph id of {}: {}", path, e.what());
    return FileAtPath::kUnreadable;
  }
}

// Whether a row records a delete_context (else it is an upsert).
bool is_delete(const db::Row& row) { return row[6].text_or_null().value_or("upsert") == "delete"; }

// The delete a row records: its context, its acknowledgement (the row id) and the facts that moved
// into the slice while queued ("facts": subject, predicate, object, the metadata as JSON text and
// the version's acknowledgement).
kgraph::DeleteContextOptions delete_options(const Json& meta, std::int64_t acked_at) {
  kgraph::DeleteContextOptions options{.org_id = meta.value("org_id", std::string()),
                                       .graph_slice_id = meta.value("graph_slice_id", std::string()),
                                       .acked_at = acked_at};
  if (auto it = meta.find("facts"); it != meta.end() && it->is_array()) {
    for (const Json& f : *it) {
      options.facts.push_back({f.value("subject", std::string()), f.value("predicate", std::string()),
                               f.value("object", std::string()),
                               core::parse_json_bounded(f.value("meta", std::string("{}"))),
                               f.value("acked_at", acked_at)});
    }
  }
  return options;
}

constexpr const char* kSelectRows =
    "SELECT id, subject, predicate, object, meta, tries, op, graph FROM outbox WHERE id IN (";

// What a graph's check_fact means by a refusal: the fact will never be stored. Any other error
// is the graph not answering now.
bool is_refusal(const std::exception& e) {
  return dynamic_cast<const utils::TypeError*>(&e) != nullptr || dynamic_cast<const utils::ValueError*>(&e) != nullptr;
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

std::string CachingKGraph::graph_identity(const kgraph::KGraphBase& graph) {
  if (auto path = graph.db_path(); path && !path->empty()) return file_identity(*path);
  if (auto dsn = graph.dsn(); dsn && !dsn->empty()) return kServerPrefix + server_identity(*dsn) + "#" + graph.table_name();
  return "";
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
      "meta TEXT, tries INT DEFAULT 0, created_at TIMESTAMP DEFAULT now(), graph TEXT, op TEXT DEFAULT 'upsert', "
      "graph_uid TEXT)");
  // Files written before rows named their graph, recorded deletes (a row without op is an upsert)
  // or the id of their graph file (a row without graph_uid belongs to the graph its path names). A column added to this table (which has a default of now()) cannot be replayed from
  // the write-ahead log by the next process, so the change is checkpointed into the file at once.
  std::set<std::string> columns;
  for (const auto& row : conn->query("SELECT column_name FROM duckdb_columns() WHERE table_name = 'outbox'"))
    columns.insert(row[0].as_text());
  bool altered = false;
  for (const char* column : {"graph", "op", "graph_uid"}) {
    if (columns.count(column)) continue;
    conn->execute(std::string("ALTER TABLE outbox ADD COLUMN IF NOT EXISTS ") + column + " TEXT");
    altered = true;
  }
  if (altered) conn->execute("CHECKPOINT");
  conn->execute(
      "CREATE TABLE IF NOT EXISTS refused (id BIGINT, subject TEXT, predicate TEXT, object TEXT, meta TEXT, "
      "graph TEXT, op TEXT, error TEXT, refused_at TIMESTAMP DEFAULT now())");
  // The largest row id the file has handed out, kept once the rows are gone (one row).
  conn->execute("CREATE TABLE IF NOT EXISTS id_mark (last_id BIGINT NOT NULL)");
  const std::string graph_key = graph_identity(*remote_);
  const std::string uid = remote_->graph_uid();
  std::vector<std::string> adopted;
  for (const auto& p : remote_->adopted_db_paths()) adopted.push_back(file_identity(p));
  auto file = outbox_file(path);
  std::vector<std::int64_t> initial;
  std::vector<std::pair<std::string, std::int64_t>> unclaimed;
  {
    std::lock_guard file_lock(file->mu);
    if (!file->seeded) {
      // Ids continue after every id the file has handed out: those of its rows, of the rows set
      // aside, and the mark the drained ones left.
      if (auto v = conn->query_value("SELECT greatest((SELECT max(id) FROM outbox), (SELECT max(id) FROM refused))");
          v && !v->is_null())
        file->last_id = std::max(file->last_id, v->as_int());
      if (auto mark = conn->query_value("SELECT max(last_id) FROM id_mark"); mark && !mark->is_null()) {
        file->kept_id = mark->as_int();
        file->last_id = std::max(file->last_id, file->kept_id);
      }
      // Rows that name their graph by the path as it was written (earlier versions) get its
      // canonical name, resolved against this process's working directory.
      for (const auto& row : conn->query(
               "SELECT DISTINCT graph FROM outbox WHERE graph <> '' AND NOT starts_with(graph, 'duckdb:') "
               "AND NOT starts_with(graph, 'postgresql:')")) {
        const std::string old = row[0].as_text();
        conn->execute("UPDATE outbox SET graph=? WHERE graph=?", {file_identity(old), old});
      }
      file->seeded = true;
    }
    // Each graph's leftover rows are queued once per process, by the first of its wrappers; rows
    // meant for a graph file this graph took over are its own.
    if (!file->claimed.count(graph_key)) {
      for (const auto& from : adopted)
        if (from != graph_key)
          conn->execute("UPDATE outbox SET graph=?, graph_uid=? WHERE graph=?", {graph_key, uid, from});
      // Rows written for this file under another path: the file (or its data directory) was
      // moved when that path no longer holds a graph file with this id. Then they are this
      // graph's, under its path from now on. While the old path still holds the file (this one is
      // a copy) or cannot be read, they wait for it.
      if (!uid.empty()) {
        for (const auto& row : conn->query(
                 "SELECT graph, count(*) FROM outbox WHERE graph_uid=? AND graph<>? GROUP BY graph ORDER BY graph",
                 {uid, graph_key})) {
          const std::string old = row[0].text_or_null().value_or("");
          if (old.rfind(kFilePrefix, 0) != 0) continue;
          const FileAtPath at = file_at_path(old.substr(std::string(kFilePrefix).size()), uid);
          if (at == FileAtPath::kUnreadable)
            logger()->warn("CachingKGraph: {} outbox rows for {} carry the id of the graph file {}, but {} cannot be "
                           "read to tell whether that file was moved; they wait",
                           row[1].as_int(), old, graph_key, old);
          if (at == FileAtPath::kSame || at == FileAtPath::kUnreadable) continue;
          conn->execute("UPDATE outbox SET graph=? WHERE graph=? AND graph_uid=?", {graph_key, old, uid});
          logger()->info("CachingKGraph: {} outbox rows for {} belong to its graph file, now {}", row[1].as_int(),
                         old, graph_key);
        }
      }
      for (const auto& row :
           conn->query(std::string("SELECT id FROM outbox WHERE ") + kOwnRows + " ORDER BY id", {graph_key, uid, uid}))
        initial.push_back(row[0].as_int());
      file->claimed.emplace(graph_key, uid);
    }
    for (const auto& row : conn->query(
             "SELECT graph, coalesce(graph_uid, ''), count(*) FROM outbox GROUP BY ALL ORDER BY ALL")) {
      const auto g = row[0].text_or_null();
      const std::string row_uid = row[1].as_text();
      const auto owner = g ? file->claimed.find(*g) : file->claimed.end();
      if (owner == file->claimed.end() || (!owner->second.empty() && !row_uid.empty() && row_uid != owner->second))
        unclaimed.emplace_back(g.value_or("(none)") + (row_uid.empty() ? "" : " (graph id " + row_uid + ")"),
                               row[2].as_int());
    }
  }

  cache_dir_ = dir;
  wall_micros_ = options.wall_micros ? options.wall_micros : std::function<std::int64_t()>(&system_wall_micros);
  db_ = conn;
  file_ = file;
  graph_key_ = graph_key;
  graph_uid_ = uid;
  outbox_path_ = path;
  // Rows of an earlier run go first, in id order; the thread's first pass flushes them.
  if (!initial.empty()) logger()->info("CachingKGraph: queued {} outbox rows left by an earlier run", initial.size());
  if (!unclaimed.empty()) {
    std::int64_t total = 0;
    std::string graphs;
    for (const auto& [g, n] : unclaimed) {
      total += n;
      graphs += (graphs.empty() ? "" : ", ") + g + ": " + std::to_string(n);
    }
    logger()->warn("CachingKGraph: {} outbox rows in {} belong to graphs this process has not opened ({}); "
                   "they wait for a process that opens their graph",
                   total, path, graphs);
  }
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
  const std::int64_t wall = wall_micros_();
  std::lock_guard lock(file_->mu);
  if (wall > file_->last_id) {
    file_->clock_behind = false;
    file_->last_id = wall;
    return wall;
  }
  // The clock is behind an acknowledgement this file made already (it stepped back, here or
  // before a restart): the ids go on after that one, so a later operation still wins.
  if (!file_->clock_behind && file_->last_id - wall > kClockStepMicros) {
    file_->clock_behind = true;
    logger()->warn("CachingKGraph: the wall clock stepped back: it is {:.3f} s behind the last acknowledgement in {}; "
                   "acknowledgements are stamped after that one until the clock passes it",
                   static_cast<double>(file_->last_id - wall) / 1e6, outbox_path_);
  }
  return ++file_->last_id;
}

void CachingKGraph::keep_id_mark() {
  std::int64_t high;
  {
    std::lock_guard lock(file_->mu);
    high = file_->last_id;
    if (high <= file_->kept_id) return;
  }
  std::lock_guard mark(file_->mark_mu);
  {
    std::lock_guard lock(file_->mu);
    if (high <= file_->kept_id) return;
  }
  if (db_->execute("UPDATE id_mark SET last_id = greatest(last_id, ?)", {high}) == 0)
    db_->execute("INSERT INTO id_mark VALUES (?)", {high});
  std::lock_guard lock(file_->mu);
  file_->kept_id = std::max(file_->kept_id, high);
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
  // A value nesting deeper than the replay reads back would be acknowledged and never land.
  core::check_storable_depth(meta, "fact metadata");
  const std::string meta_text = meta_json(meta);
  // What the graph will always refuse is refused now, while the caller can hear it. A graph that
  // cannot answer (an outage) is what the outbox is for: the fact is taken.
  try {
    remote_->check_fact(subject, predicate, obj, meta);
  } catch (const std::exception& e) {
    utils::rethrow_if_cancelled(std::current_exception());
    if (is_refusal(e)) throw;
    logger()->debug("upsert_fact: the graph could not check the fact now ({}); it is queued", e.what());
  }
  const std::int64_t rid = next_row_id();
  db_->execute("INSERT INTO outbox (id, subject, predicate, object, meta, graph, graph_uid) VALUES (?,?,?,?,?,?,?)",
               {rid, subject, predicate, obj, meta_text, graph_key_, graph_uid_});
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
  constexpr std::size_t kSelectChunk = 1000;
  for (std::size_t start = 0; start < ids.size(); start += kSelectChunk) {
    const std::size_t end = std::min(ids.size(), start + kSelectChunk);
    const db::Params params(ids.begin() + static_cast<std::ptrdiff_t>(start),
                            ids.begin() + static_cast<std::ptrdiff_t>(end));
    for (const auto& row : db_->query(std::string(kSelectRows) + placeholders(end - start) + ") ORDER BY id", params))
      rows.push_back(row);
  }
  logger()->debug("_flush_ids: attempting to flush {} rows from outbox", rows.size());

  // In id order: a chunk of upserts in one graph call, a recorded delete on its own. The replay
  // lock is taken per chunk, so a delete_context waits for one chunk at most.
  struct ClearVoided {
    CachingKGraph* self;
    ~ClearVoided() {
      std::lock_guard lock(self->replay_mu_);
      self->voided_.clear();
    }
  } clear_voided{this};
  std::size_t next = 0;
  while (next < rows.size()) {
    if (flusher_->abandoned()) {
      // The process is ending: start nothing new; the rest stays in the outbox.
      throw detail::FlushUnfinished(rows.size() - next);
    }
    std::lock_guard replay_lock(replay_mu_);
    if (is_delete(rows[next])) {
      if (!voided_.count(rows[next][0].as_int())) replay_delete(rows[next]);
      ++next;
      continue;
    }
    std::vector<const db::Row*> chunk;
    const std::size_t limit = replay_chunk();
    while (next < rows.size() && !is_delete(rows[next]) && chunk.size() < limit) {
      if (!voided_.count(rows[next][0].as_int())) chunk.push_back(&rows[next]);
      ++next;
    }
    if (!chunk.empty()) replay_upserts(chunk);
  }
}

void CachingKGraph::replay_upserts(const std::vector<const db::Row*>& rows) {
  std::vector<kgraph::FactRecord> facts;
  std::vector<const db::Row*> ready;
  for (const db::Row* row : rows) {
    try {
      // The row id is the acknowledgement's time: the version lands only where nothing acknowledged
      // later is in the graph.
      facts.push_back({(*row)[1].text_or_null().value_or(""), (*row)[2].text_or_null().value_or(""),
                       (*row)[3].text_or_null().value_or(""),
                       core::parse_json_bounded((*row)[4].text_or_null().value_or("null")), (*row)[0].as_int()});
      ready.push_back(row);
    } catch (const std::exception& e) {
      utils::rethrow_if_cancelled(std::current_exception());
      set_aside(*row, std::string("its metadata cannot be read: ") + e.what());
    }
  }
  if (ready.empty()) return;
  try {
    remote_->upsert_facts(facts);
  } catch (const std::exception& e) {
    utils::rethrow_if_cancelled(std::current_exception());
    if (ready.size() > 1) {
      // Fact by fact: the ones before the failing fact land, a refused one is set aside, and an
      // outage ends the flush at the first fact.
      logger()->debug("_flush_ids: a chunk of {} facts failed ({}); replaying them one by one", ready.size(), e.what());
      for (const db::Row* row : ready) replay_upserts({row});
      return;
    }
    const db::Row& row = *ready[0];
    const std::int64_t rid = row[0].as_int();
    try {
      remote_->check_fact(facts[0].subject, facts[0].predicate, facts[0].object, facts[0].metadata);
    } catch (const std::exception& refusal) {
      utils::rethrow_if_cancelled(std::current_exception());
      if (is_refusal(refusal)) {
        set_aside(row, refusal.what());
        return;
      }
    }
    fail_row(rid, row[5].int_or_null().value_or(0) + 1, e);
  }
  std::vector<std::int64_t> done;
  done.reserve(ready.size());
  for (const db::Row* row : ready) done.push_back((*row)[0].as_int());
  keep_id_mark();
  db_->execute("DELETE FROM outbox WHERE id IN (" + placeholders(done.size()) + ")",
               db::Params(done.begin(), done.end()));
  for (std::int64_t rid : done) logger()->info("_flush_ids: flushed rid={}", rid);
}

std::int64_t CachingKGraph::replay_delete(const db::Row& row) {
  const std::int64_t rid = row[0].as_int();
  std::int64_t deleted = 0;
  try {
    deleted = remote_->delete_context(
        delete_options(core::parse_json_bounded(row[4].text_or_null().value_or("{}")), rid));
  } catch (const std::exception& e) {
    utils::rethrow_if_cancelled(std::current_exception());
    fail_row(rid, row[5].int_or_null().value_or(0) + 1, e);
  }
  keep_id_mark();
  db_->execute("DELETE FROM outbox WHERE id=?", {rid});
  logger()->info("_flush_ids: flushed rid={}", rid);
  return deleted;
}

void CachingKGraph::set_aside(const db::Row& row, const std::string& error) {
  const std::int64_t rid = row[0].as_int();
  keep_id_mark();
  db_->transaction([&] {
    db_->execute(
        "INSERT INTO refused (id, subject, predicate, object, meta, graph, op, error) "
        "SELECT id, subject, predicate, object, meta, graph, op, ? FROM outbox WHERE id=?",
        {error, rid});
    db_->execute("DELETE FROM outbox WHERE id=?", {rid});
  });
  logger()->error("_flush_ids: rid={} is refused by the graph for good ({}); it is kept in the table refused of {}",
                  rid, error, outbox_path_);
}

void CachingKGraph::fail_row(std::int64_t rid, std::int64_t tries, const std::exception& e) {
  core::log_exception(logger(), spdlog::level::warn,
                      "_flush_ids: failure for rid=" + std::to_string(rid) + ": " + e.what(), e);
  try {
    db_->execute("UPDATE outbox SET tries=? WHERE id=?", {tries, rid});
  } catch (const std::exception& update) {
    utils::rethrow_if_cancelled(std::current_exception());
    logger()->warn("_flush_ids: could not count the failure of rid={}: {}", rid, update.what());
  }
  // Nothing newer is replayed before this row: the flush ends here and is tried again later.
  throw utils::Error("replay of rid=" + std::to_string(rid) + " failed (tried " + std::to_string(tries) +
                     " times; tried again with back-off): " + e.what());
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
  // One outbox transaction removes the queued facts the delete covers and records the delete, so
  // a crash leaves either neither or both; the recorded delete is then replayed like any row, in
  // its place in the order. A fact is covered when its latest queued version lies in the slice
  // (all its queued versions go, and the delete names it, so that the graph also drops an older
  // version it holds in another slice); a queued version in the slice whose fact moved on to
  // another slice later goes too (the later version replaces it anyway).
  std::lock_guard replay_lock(replay_mu_);
  const std::int64_t rid = next_row_id();
  db::Result gone;
  db_->transaction([&] {
    const db::Result queued = db_->query(
        "SELECT id, subject, predicate, object, meta, json_extract_string(meta, '$.user_id'), "
        "json_extract_string(meta, '$.graph_slice_id') FROM outbox WHERE " + std::string(kOwnRows) +
            " AND coalesce(op, 'upsert')='upsert' AND coalesce(json_extract_string(meta, '$.org_id'), '')=? ORDER BY id",
        {graph_key_, graph_uid_, graph_uid_, options.org_id});
    // Per fact (subject, predicate, object, user, level: the same triple at two levels is two
    // facts), its rows in id order.
    std::map<std::tuple<std::string, std::string, std::string, std::optional<std::string>, std::int64_t>,
             std::vector<const db::Row*>>
        versions;
    for (const auto& row : queued)
      versions[{row[1].text_or_null().value_or(""), row[2].text_or_null().value_or(""),
                row[3].text_or_null().value_or(""), row[5].text_or_null(),
                kgraph::fact_level(core::parse_json_bounded(row[4].text_or_null().value_or("{}")))}]
          .push_back(&row);
    Json named = Json::array();
    db::Params drop;
    for (const auto& [key, rows] : versions) {
      const db::Row& latest = *rows.back();
      const bool moved_in = latest[6].text_or_null() == std::optional<std::string>(options.graph_slice_id);
      if (moved_in) {
        Json f = Json::object();
        f["subject"] = std::get<0>(key);
        f["predicate"] = std::get<1>(key);
        f["object"] = std::get<2>(key);
        f["meta"] = latest[4].text_or_null().value_or("{}");
        f["acked_at"] = latest[0].as_int();
        named.push_back(std::move(f));
      }
      for (const db::Row* row : rows)
        if (moved_in || (*row)[6].text_or_null() == std::optional<std::string>(options.graph_slice_id))
          drop.emplace_back((*row)[0].as_int());
    }
    // The row recorded below has a larger id than the rows removed, so the file's ids need no mark.
    if (!drop.empty())
      gone = db_->query("DELETE FROM outbox WHERE id IN (" + placeholders(drop.size()) + ") RETURNING id", drop);
    Json meta = Json::object();
    meta["org_id"] = options.org_id;
    meta["graph_slice_id"] = options.graph_slice_id;
    if (!named.empty()) meta["facts"] = std::move(named);
    db_->execute(
        "INSERT INTO outbox (id, subject, predicate, object, meta, graph, op, graph_uid) "
        "VALUES (?, '', '', '', ?, ?, 'delete', ?)",
        {rid, meta_json(meta), graph_key_, graph_uid_});
  });
  for (const auto& row : gone) voided_.insert(row[0].as_int());
  const auto removed = static_cast<std::int64_t>(gone.size());
  if (removed > 0)
    logger()->info("delete_context: removed {} queued facts of org={} graph_slice_id={} from the outbox", removed,
                   options.org_id, options.graph_slice_id);
  // Replayed now, for its count. When the graph does not answer, the recorded delete waits in its
  // place for the flush thread, and the facts of the context acknowledged after it land after it.
  const auto row = db_->query(std::string(kSelectRows) + "?)", {rid});
  try {
    if (!row.empty()) return removed + replay_delete(row[0]);
  } catch (const std::exception& e) {
    utils::rethrow_if_cancelled(std::current_exception());
    logger()->warn("delete_context: the graph did not answer; the delete of org={} graph_slice_id={} is queued and "
                   "replayed in its order: {}",
                   options.org_id, options.graph_slice_id, e.what());
  }
  flusher_->enqueue(rid);
  return removed;
}

std::vector<Json> CachingKGraph::fetch_by_metadata(const kgraph::FetchByMetadataOptions& options) {
  return remote_->fetch_by_metadata(options);
}

std::optional<std::string> CachingKGraph::db_path() const { return remote_->db_path(); }
std::string CachingKGraph::graph_uid() const { return remote_->graph_uid(); }

}  // namespace corvantis::cache
