#include "corvantis/kgraph/providers/duckdb_sqlite/triplefold.hpp"

#include <chrono>
#include <exception>
#include <filesystem>
#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>

#include "corvantis/common/exit_hooks.hpp"
#include "corvantis/common/hashing.hpp"
#include "corvantis/common/logging.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/stores/kgraph/factory.hpp"
#include "corvantis/common/exceptions.hpp"
#include "corvantis/stores/vectorstores/factory.hpp"
#include "corvantis/common/json_parse.hpp"

namespace corvantis::kgraph::providers::duckdb_sqlite {

namespace {

using utils::TypeError;
using utils::ValueError;

const core::Logger& logger() {
  static const core::Logger l = core::get_logger(DuckSqliteGraph::kLoggerName);
  return l;
}

bool debug_enabled() { return logger()->should_log(spdlog::level::debug); }

// The process's graphs by the identity of their file (db::file_identity: every name of one file,
// such as a hard link or a second mount of its directory, is one graph), and the lock over that
// map. Never destroyed: exit hooks save the graphs' mirrors.
struct Instances {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<DuckSqliteGraph>> by_file;
};
Instances& instances() {
  static Instances* i = new Instances();
  return *i;
}

// The absolute, canonical form of a path (symbolic links resolved as far as they exist).
std::string canonical_form(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(fs::absolute(path), ec);
  return ec ? fs::absolute(path).lexically_normal().string() : canonical.string();
}

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS facts (\n"
    "id TEXT PRIMARY KEY,\n"
    "subject TEXT,\n"
    "predicate TEXT,\n"
    "obj TEXT,\n"
    "user_id TEXT,\n"
    "org_id TEXT,\n"
    "created_at TIMESTAMP DEFAULT current_timestamp,\n"
    "metadata JSON\n"
    ")";
constexpr const char* kCreateIdxUser = "CREATE INDEX IF NOT EXISTS idx_user ON facts(user_id, org_id)";
constexpr const char* kCreateIdxOrgCreated = "CREATE INDEX IF NOT EXISTS idx_org_created ON facts(org_id, created_at)";
// The security level a fact was written at. Tables made before levels existed gain the column with
// every row at level 0, the level their ids stand for.
constexpr const char* kHasLevelColumn =
    "SELECT count(*) FROM duckdb_columns() WHERE database_name = current_database() AND schema_name = 'main' "
    "AND table_name = 'facts' AND column_name = 'role_level'";
constexpr const char* kAddLevelColumn = "ALTER TABLE facts ADD COLUMN role_level BIGINT DEFAULT 0";
// Which rows' mirrors the vector store holds durably (DuckSqliteGraph::ensure_mirror_marks): the
// generation of the mark, NULL while unknown. Rows of tables made before the column start unknown.
constexpr const char* kHasMirrorColumn =
    "SELECT count(*) FROM duckdb_columns() WHERE database_name = current_database() AND schema_name = 'main' "
    "AND table_name = 'facts' AND column_name = 'mirror_gen'";
constexpr const char* kAddMirrorColumn = "ALTER TABLE facts ADD COLUMN mirror_gen BIGINT";
// The store the marks were made for and the latest generation of marks (one row).
constexpr const char* kCreateMirrorMarks =
    "CREATE TABLE IF NOT EXISTS mirror_marks (store TEXT NOT NULL, generation BIGINT NOT NULL)";
// How many marked rows each start looks up in the store: of the newest marks and of the oldest.
constexpr std::size_t kMarkSample = 100;
// Ids of mirrors a store that keeps what it is given holds, marked together once this many wait.
constexpr std::size_t kMarkBatch = 2048;
constexpr std::size_t kMaxUnsavedMarks = 200000;
// The columns every insert names, so that columns added later keep their defaults.
#define CORVANTIS_FACT_COLUMNS "id, subject, predicate, obj, user_id, org_id, created_at, metadata, role_level"
// A row is replaced only by an upsert of its own scope and level.
#define CORVANTIS_SAME_SCOPE                                                                              \
  "WHERE facts.user_id IS NOT DISTINCT FROM excluded.user_id AND facts.org_id IS NOT DISTINCT FROM "    \
  "excluded.org_id AND facts.role_level IS NOT DISTINCT FROM excluded.role_level"

// The conflict clause every upsert shares (see kUpsert).
#define CORVANTIS_UPDATE_FACT                                                                           \
  "ON CONFLICT (id) DO UPDATE SET subject = excluded.subject, predicate = excluded.predicate, "        \
  "obj = excluded.obj, user_id = excluded.user_id, org_id = excluded.org_id, "                         \
  "created_at = excluded.created_at, metadata = excluded.metadata\n" CORVANTIS_SAME_SCOPE

// Every column is set on conflict, created_at included, so that a repeated fact gets a fresh
// creation time. created_at holds UTC wall time whatever the session's time zone.
// A row is replaced only by an upsert of its own user and organisation: for any other scope (a
// SHA-256 collision of the length-prefixed ids, or a row of an earlier id form) the statement
// changes nothing and reports no row, in the same statement, so no concurrent upsert can slip
// between a check and the write.
constexpr const char* kUpsert =
    "INSERT INTO facts (" CORVANTIS_FACT_COLUMNS ") VALUES (?, ?, ?, ?, ?, ?, current_timestamp AT TIME ZONE 'UTC', ?, ?)\n"
    CORVANTIS_UPDATE_FACT;

// The same for many facts at once: the prefix, then one "(?, ?, ?, ?, ?, ?, ?, ?)" per fact (id,
// subject, predicate, obj, user_id, org_id, metadata, role_level; ids distinct), then the suffix.
constexpr const char* kUpsertManyPrefix =
    "INSERT INTO facts (" CORVANTIS_FACT_COLUMNS ") SELECT v.id, v.subject, v.predicate, v.obj, v.user_id, v.org_id, "
    "current_timestamp AT TIME ZONE 'UTC', v.metadata::JSON, v.role_level FROM (VALUES ";
constexpr const char* kUpsertManySuffix =
    ") AS v(id, subject, predicate, obj, user_id, org_id, metadata, role_level)\n"
    CORVANTIS_UPDATE_FACT;

// The most rows the search keeps known (see KnownFact); past it they are all forgotten.
constexpr std::size_t kMaxKnownFacts = 100000;

// The cutoff is bound as a TIMESTAMP in UTC wall time, the form created_at is stored in.
constexpr const char* kPurge = "DELETE FROM facts WHERE created_at < ?";

// The rows a delete of a slice removes. Parameters: org_id, graph_slice_id, whether every row of
// the slice goes (a delete made now), the delete's acknowledgement (microseconds since the epoch):
// otherwise only rows no newer than it go.
constexpr const char* kSliceRows =
    "org_id = ? AND json_extract_string(metadata, '$.graph_slice_id') = ? "
    "AND (? OR created_at <= make_timestamp(?))";

// What the graph remembers of deletes, so that a version acknowledged before a delete and
// replayed after it (from a write-behind outbox) does not bring the fact back: per fact the
// newest version a delete removed, per slice the acknowledgement of its latest delete.
constexpr const char* kCreateFactDeletes =
    "CREATE TABLE IF NOT EXISTS fact_deletes (id TEXT PRIMARY KEY, version_at TIMESTAMP)";
constexpr const char* kCreateSliceDeletes =
    "CREATE TABLE IF NOT EXISTS slice_deletes (org_id TEXT, graph_slice_id TEXT, deleted_at TIMESTAMP, "
    "PRIMARY KEY (org_id, graph_slice_id))";
constexpr const char* kRecordFactDelete =
    "INSERT INTO fact_deletes VALUES (?, make_timestamp(?)) "
    "ON CONFLICT (id) DO UPDATE SET version_at = greatest(version_at, excluded.version_at)";
constexpr const char* kRecordSliceDelete =
    "INSERT INTO slice_deletes VALUES (?, ?, make_timestamp(?)) "
    "ON CONFLICT (org_id, graph_slice_id) DO UPDATE SET deleted_at = greatest(deleted_at, excluded.deleted_at)";

// An upsert of versions acknowledged earlier (FactRecord::acked_at): the same rows, each stored
// with its acknowledgement as created_at, and only where no newer version is stored and no delete
// acknowledged at or after it covers it (the fact's newest deleted version, its slice's latest
// delete). Returns the ids it stored. One "(?, ?, ?, ?, ?, ?, ?, ?, ?)" per fact between prefix and
// suffix (the columns above, then the acknowledgement).
constexpr const char* kUpsertAckedPrefix =
    "INSERT INTO facts (" CORVANTIS_FACT_COLUMNS ") SELECT v.id, v.subject, v.predicate, v.obj, v.user_id, v.org_id, "
    "make_timestamp(v.acked), v.metadata::JSON, v.role_level FROM (VALUES ";
constexpr const char* kUpsertAckedSuffix =
    ") AS v(id, subject, predicate, obj, user_id, org_id, metadata, role_level, acked)\n"
    "WHERE NOT EXISTS (SELECT 1 FROM fact_deletes d WHERE d.id = v.id AND d.version_at >= make_timestamp(v.acked)) "
    "AND NOT EXISTS (SELECT 1 FROM slice_deletes s WHERE s.org_id = v.org_id "
    "AND s.graph_slice_id = json_extract_string(v.metadata, '$.graph_slice_id') "
    "AND s.deleted_at >= make_timestamp(v.acked))\n"
    CORVANTIS_UPDATE_FACT " AND facts.created_at <= excluded.created_at\n"
    "RETURNING id";

// A replayed version that was not stored, when a delete of its slice acknowledged at or after it
// is remembered: the delete supersedes it, so the fact's older version (stored in another slice
// while the version was queued) goes too, and the version is remembered as deleted. Parameters:
// org_id, metadata, acknowledgement; then the fact's id, scope, level and acknowledgement.
constexpr const char* kSupersededBySlice =
    "SELECT count(*) FROM slice_deletes WHERE org_id = ? "
    "AND graph_slice_id = json_extract_string(?, '$.graph_slice_id') AND deleted_at >= make_timestamp(?)";
constexpr const char* kDropSuperseded =
    "DELETE FROM facts WHERE id = ? AND user_id IS NOT DISTINCT FROM ? AND org_id IS NOT DISTINCT FROM ? "
    "AND role_level = ? AND created_at <= make_timestamp(?)";

// A row of the same fact and scope under the id earlier versions gave it.
constexpr const char* kDeleteLegacy =
    "DELETE FROM facts WHERE id = ? AND subject = ? AND predicate = ? AND obj = ? AND user_id = ? AND org_id = ? "
    "AND role_level = 0";

// The format the table's ids are in: 2 once every row has its kgraph::fact_id.
constexpr const char* kCreateFormat = "CREATE TABLE IF NOT EXISTS facts_format (version INTEGER)";
constexpr int kIdFormat = 2;

// The file's own id (DuckSqliteGraph::graph_uid): one row, written once.
constexpr const char* kCreateGraphUid = "CREATE TABLE IF NOT EXISTS graph_uid (uid TEXT NOT NULL)";
constexpr const char* kSelectGraphUid = "SELECT min(uid) FROM graph_uid";
constexpr const char* kInsertGraphUid =
    "INSERT INTO graph_uid SELECT gen_random_uuid()::TEXT WHERE NOT EXISTS (SELECT 1 FROM graph_uid)";

constexpr const char* kFetchPrefix = "SELECT subject, predicate, obj, metadata FROM facts WHERE ";

// A text of the metadata ("" when the key is missing); TypeError when present but not text.
std::string scope_text(const Json& metadata, const char* key) {
  auto it = metadata.find(key);
  if (it == metadata.end()) return "";
  if (!it->is_string()) throw TypeError(std::string(key) + " must be a str, not " + it->type_name());
  return it->get<std::string>();
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string cell_text(const db::Value& v) { return v.is_null() ? std::string() : v.as_text(); }

// Whether a stored document is the mirror of this fact: its text is the triple text and its
// metadata names the same user and organisation (missing: "").
bool is_mirror_of(const core::Document& doc, const std::string& triple, const std::string& user_id,
                  const std::string& org_id) {
  if (doc.page_content != triple || !doc.metadata.is_object()) return false;
  auto text_of = [&](const char* key) {
    auto it = doc.metadata.find(key);
    return it != doc.metadata.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return text_of("user_id") == user_id && text_of("org_id") == org_id;
}

bool is_duplicate_message(const std::string& what) {
  const std::string msg = lower(what);
  return msg.find("duplicate") != std::string::npos || msg.find("already") != std::string::npos ||
         msg.find("exist") != std::string::npos;
}

std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

// Files whose facts were merged into this graph (merge_graph_file): by canonical path and by the
// digest of their facts (merge_source_digest; NULL in records of earlier versions until their file
// is offered again).
constexpr const char* kCreateMerges =
    "CREATE TABLE IF NOT EXISTS graph_merges (path TEXT PRIMARY KEY, facts BIGINT, merged_at TIMESTAMP, digest TEXT)";
constexpr const char* kAddMergeDigest = "ALTER TABLE graph_merges ADD COLUMN IF NOT EXISTS digest TEXT";
constexpr const char* kRecordMerge =
    "INSERT INTO graph_merges (path, facts, merged_at, digest) VALUES (?, ?, current_timestamp AT TIME ZONE 'UTC', ?)";
// The facts of an attached graph file, under their current ids (graph_merge_ids maps the ids
// earlier versions gave them): a missing one is added, one of the same scope is replaced by a
// newer version, one of another scope or level is left alone; a version no newer than a delete
// this graph remembers (of the fact, or of its slice) stays out, as a replayed one does. A file
// written before levels existed holds level-0 facts only (`level` is "0" for it, "s.role_level"
// otherwise).
std::string merge_source_sql(const std::string& level) {
  return "SELECT coalesce(m.new_id, s.id) AS id, s.subject, s.predicate, s.obj, s.user_id, s.org_id, s.created_at, "
         "s.metadata, " + level + " AS role_level FROM graph_merge_source.facts s "
         "LEFT JOIN graph_merge_ids m ON m.old_id = s.id";
}
std::string merge_facts_sql(const std::string& level) {
  return "INSERT INTO facts (" CORVANTIS_FACT_COLUMNS ") SELECT * FROM (" + merge_source_sql(level) +
         ") x\n"
         "WHERE NOT EXISTS (SELECT 1 FROM fact_deletes d WHERE d.id = x.id AND d.version_at >= x.created_at) "
         "AND NOT EXISTS (SELECT 1 FROM slice_deletes s WHERE s.org_id = x.org_id "
         "AND s.graph_slice_id = json_extract_string(x.metadata, '$.graph_slice_id') AND s.deleted_at >= x.created_at)\n"
         "ON CONFLICT (id) DO UPDATE SET subject = excluded.subject, predicate = excluded.predicate, "
         "obj = excluded.obj, created_at = excluded.created_at, metadata = excluded.metadata\n" CORVANTIS_SAME_SCOPE
         " AND excluded.created_at > facts.created_at";
}

void ensure_merge_table(db::Connection& conn) {
  conn.execute(kCreateMerges);
  conn.execute(kAddMergeDigest);
}

// The digest of the facts of the attached graph_merge_source: every column of every row, rows in
// id order, so equal contents give equal digests wherever the file lies. The text hashed is chained
// through SHA-256 every megabyte to bound its size.
std::string merge_source_digest(db::Connection& conn) {
  std::string text;
  // Marks of durable mirrors say nothing of the facts (and change while the file is in use).
  const bool marks = conn.query_value("SELECT count(*) FROM duckdb_columns() WHERE database_name = 'graph_merge_source' "
                                      "AND table_name = 'facts' AND column_name = 'mirror_gen'")
                         ->as_int() > 0;
  const std::string columns = marks ? "* EXCLUDE (mirror_gen)" : "*";
  for (const db::Row& row : conn.query("SELECT " + columns + " FROM graph_merge_source.facts ORDER BY id")) {
    for (const db::Value& v : row.cells()) {
      if (v.is_null()) {
        text += 'N';
      } else {
        text += 'V';
        core::append_length_prefixed(text, core::json_dumps(v.as_json(), {.sort_keys = true, .compact = true}));
      }
    }
    text += ';';
    if (text.size() > (std::size_t{1} << 20)) text = core::sha256_hex(text);
  }
  return core::sha256_hex(text);
}

// The stored metadata of a row as a mapping naming the row's scope (an unreadable one as {}).
Json row_metadata(const db::Value& meta, const std::string& user_id, const std::string& org_id) {
  Json out = Json::object();
  if (!meta.is_null()) {
    std::optional<Json> parsed = meta.kind() == db::Value::Kind::Text ? core::try_parse_json(meta.as_text())
                                                                      : std::optional<Json>(meta.as_json());
    if (parsed && parsed->is_object()) out = std::move(*parsed);
  }
  out["user_id"] = user_id;
  out["org_id"] = org_id;
  return out;
}

// The columns mirror_rows reads.
constexpr const char* kMirrorColumns =
    "f.id, f.subject, f.predicate, f.obj, f.user_id, f.org_id, CAST(f.metadata AS TEXT), f.role_level";

// A fact as upsert_fact stores it, every check passed.
struct PreparedFact {
  std::string id;
  std::string old_id;  // the id earlier versions gave this fact (the id itself above level 0)
  std::string user_id;
  std::string org_id;
  std::int64_t level = 0;
  std::string triple;
  std::string meta_json;
};

// The checks of an upsert, before anything is written; the same for upsert_fact, upsert_facts
// and check_fact, so what the graph refuses is refused alike on every path.
PreparedFact prepare_fact(const std::string& subject, const std::string& predicate, const std::string& obj,
                          const Json& metadata) {
  if (!metadata.is_object()) throw TypeError(std::string("metadata must be a mapping, not ") + metadata.type_name());
  // A value nesting deeper than a read allows would be stored and then never read back.
  core::check_storable_depth(metadata, "fact metadata");
  PreparedFact f;
  f.user_id = scope_text(metadata, "user_id");
  f.org_id = scope_text(metadata, "org_id");
  f.level = kgraph::fact_level(metadata);
  f.triple = DuckSqliteGraph::triple_text(subject, predicate, obj);
  f.id = DuckSqliteGraph::det_id(subject, predicate, obj, f.user_id, f.org_id, f.level);
  // Earlier versions stored no levels: only a level-0 fact can have a row under an earlier id.
  f.old_id = f.level == 0 ? DuckSqliteGraph::legacy_det_id(f.triple, f.user_id, f.org_id) : f.id;
  f.meta_json = DuckSqliteGraph::compact_json(metadata);
  return f;
}

// FactIdCollision when the fact's id is stored under another user or organisation.
void refuse_if_held_elsewhere(db::Connection& conn, const PreparedFact& f) {
  const db::Result held = conn.query("SELECT user_id, org_id, role_level FROM facts WHERE id = ?", {f.id});
  if (held.empty()) return;
  if (held[0][0].text_or_null() != std::optional<std::string>(f.user_id) ||
      held[0][1].text_or_null() != std::optional<std::string>(f.org_id) ||
      (held[0][2].is_null() ? 0 : held[0][2].as_int()) != f.level)
    throw FactIdCollision::for_upsert(f.id, f.user_id, f.org_id);
}

// Inside the caller's transaction, for a replayed version acknowledged at `acked` that was not
// stored: when a remembered delete of its slice came at or after its acknowledgement, the fact's
// stored version no newer than it (in another slice: the version moved while queued) is deleted
// and the version is remembered as deleted, so that an older version replayed later stays out
// while a newer one still lands. Returns the rows deleted.
std::int64_t drop_if_slice_deleted(db::Connection& conn, const PreparedFact& f, std::int64_t acked) {
  if (conn.query_value(kSupersededBySlice, {f.org_id, f.meta_json, acked})->as_int() == 0) return 0;
  conn.execute(kRecordFactDelete, {f.id, acked});
  return conn.execute(kDropSuperseded, {f.id, f.user_id, f.org_id, f.level, acked});
}

// The metadata of a fact's mirror: the caller's, clamped, naming the fact's scope and level (an
// integer, the form level conditions of searches and digests read) whatever the caller's metadata
// held, and carrying the mark that tells it from the memory items sharing the store.
Json mirror_metadata(const Json& metadata) {
  Json clamped = DuckSqliteGraph::clamp_metadata_for_vs(metadata, DuckSqliteGraph::VS_META_MAX);
  clamped["user_id"] = scope_text(metadata, "user_id");
  clamped["org_id"] = scope_text(metadata, "org_id");
  clamped[std::string(agents::memory::kRoleLevelKey)] = kgraph::fact_level(metadata);
  clamped[std::string(agents::memory::kKindKey)] = std::string(agents::memory::kFactKind);
  return clamped;
}

Json neighbour_row(const db::Row& row) {
  Json r = Json::object();
  r["subject"] = row[0].is_null() ? Json() : Json(row[0].as_text());
  r["predicate"] = row[1].is_null() ? Json() : Json(row[1].as_text());
  r["object"] = row[2].is_null() ? Json() : Json(row[2].as_text());
  return r;
}

}  // namespace


// ------------------------------------------------------------------ creation and initialisation

DuckSqliteGraph::DuckSqliteGraph() = default;
DuckSqliteGraph::~DuckSqliteGraph() = default;

namespace {

// The graph file's database (one per file in the process, whatever name it is opened under).
std::shared_ptr<db::Connection> open_graph_file(const std::string& path) {
  try {
    return db::Connection::open(path);
  } catch (const db::DatabaseInUseError&) {
    // Another process holds the file: its own error says which and what to do.
    throw;
  } catch (const std::exception& e) {
    utils::rethrow_if_cancelled(std::current_exception());
    throw utils::InitializationError("DuckSqliteGraph", "Failed to initialize DuckDB at " + path + ": " + e.what(),
                                     std::current_exception());
  }
}

}  // namespace

std::shared_ptr<DuckSqliteGraph> DuckSqliteGraph::create(const std::string& persist_path) {
  namespace fs = std::filesystem;
  if (!persist_path.empty()) fs::create_directories(fs::path(persist_path));
  const std::string file = persist_path.empty() ? std::string(kDbFileName)
                                                : (fs::path(persist_path) / kDbFileName).string();
  // The file is opened first (made when missing), so that the graph is found by the file itself.
  std::shared_ptr<db::Connection> conn = open_graph_file(file);
  const std::string key = db::file_identity(file).value_or(canonical_form(file));
  std::shared_ptr<DuckSqliteGraph> graph;
  {
    Instances& all = instances();
    std::lock_guard lock(all.mu);
    auto& slot = all.by_file[key];
    if (!slot) slot = std::shared_ptr<DuckSqliteGraph>(new DuckSqliteGraph());
    graph = slot;
  }
  std::lock_guard init(graph->init_mu_);
  if (graph->initialized_) return graph;
  graph->initialize(file, std::move(conn));
  // Mirrors added to a file-based store since its last save are saved at normal exit, and the
  // rows whose mirrors are durable marked; the hook holds the graph weakly, so a forgotten graph no
  // one holds any more is left alone.
  if (graph->vector_store_) {
    std::weak_ptr<DuckSqliteGraph> weak = graph;
    core::register_exit_hook("DuckSqliteGraph mirrors of " + file, [weak] {
      if (auto g = weak.lock()) g->save_mirrors();
    });
  }
  return graph;
}

void DuckSqliteGraph::_forget_instance() {
  Instances& all = instances();
  std::lock_guard lock(all.mu);
  all.by_file.clear();
}

void DuckSqliteGraph::initialize(const std::string& path, std::shared_ptr<db::Connection> conn) {
  db_path_ = path;
  try {
    conn_ = std::move(conn);
    ensure_schema();
  } catch (const std::exception& e) {
    utils::rethrow_if_cancelled(std::current_exception());
    conn_.reset();
    throw utils::InitializationError("DuckSqliteGraph", "Failed to initialize DuckDB at " + path + ": " + e.what(),
                                     std::current_exception());
  }
  try {
    auto provider = vectorstores::VectorStoreFactory::get_provider();
    vector_store_ = provider ? provider->get_store({}) : nullptr;
    if (!vector_store_) throw utils::Error("no default vector store");
    if (auto dir = provider->local_index_path(); dir && !dir->empty() && vector_store_->supports_save_local())
      mirror_dir_ = *dir;
    // A service keeps what it acknowledged; a file-based store keeps what a save wrote, and one the
    // graph never saves keeps nothing the graph could count on.
    store_name_ = provider->store_identity().value_or("") + "|" + vector_store_->class_name() + "|" +
                  vector_store_->collection_name() + "|" + (mirror_dir_ ? canonical_form(*mirror_dir_) : std::string());
    durability_ = !vector_store_->supports_save_local() ? Durability::kOnAdd
                  : mirror_dir_                           ? Durability::kOnSave
                                                          : Durability::kNever;
  } catch (const std::exception& e) {
    utils::rethrow_if_cancelled(std::current_exception());
    logger()->warn("DuckSqliteGraph: VectorStore init failed (degraded mode): {}", e.what());
    vector_store_.reset();
    mirror_dir_.reset();
    durability_ = Durability::kNever;
  }
  if (vector_store_) {
    try {
      migrate_legacy_ids();
    } catch (const std::exception& e) {
      utils::rethrow_if_cancelled(std::current_exception());
      core::log_exception(logger(), spdlog::level::warn,
                          std::string("DuckSqliteGraph: moving facts to their current ids failed: ") + e.what(), e);
    }
    repair_mirrors();
  }
  logger()->info("DuckSqliteGraph initialized at {}", path);
  initialized_ = true;
}

void DuckSqliteGraph::ensure_schema() {
  conn_->execute(kCreateTable);
  conn_->execute(kCreateIdxUser);
  conn_->execute(kCreateIdxOrgCreated);
  ensure_delete_records();
  ensure_level_column();
  ensure_mirror_marks();
  ensure_graph_uid();
}

void DuckSqliteGraph::ensure_mirror_marks() {
  conn_->execute(kCreateMirrorMarks);
  if (conn_->query_value(kHasMirrorColumn)->as_int() > 0) return;
  conn_->execute(kAddMirrorColumn);
  // Written into the file at once, as the level column is.
  conn_->execute("CHECKPOINT");
}

void DuckSqliteGraph::ensure_graph_uid() {
  conn_->execute(kCreateGraphUid);
  if (auto uid = conn_->query_value(kSelectGraphUid); uid && !uid->is_null()) {
    uid_ = uid->as_text();
    return;
  }
  conn_->execute(kInsertGraphUid);
  // In the file at once, where a process that finds the file moved reads it.
  conn_->execute("CHECKPOINT");
  uid_ = conn_->query_value(kSelectGraphUid)->as_text();
}

void DuckSqliteGraph::ensure_delete_records() {
  conn_->execute(kCreateFactDeletes);
  conn_->execute(kCreateSliceDeletes);
}

void DuckSqliteGraph::ensure_level_column() {
  if (conn_->query_value(kHasLevelColumn)->as_int() > 0) return;
  conn_->execute(kAddLevelColumn);
  // Written into the file at once: DuckDB cannot replay this change from its log at the next open.
  conn_->execute("CHECKPOINT");
}

// ------------------------------------------------------------------ pure helpers

std::string DuckSqliteGraph::det_id(std::string_view subject, std::string_view predicate, std::string_view obj,
                                    std::string_view user_id, std::string_view org_id, std::int64_t role_level) {
  return kgraph::fact_id(std::string(subject), std::string(predicate), std::string(obj), std::string(user_id),
                         std::string(org_id), role_level);
}

std::string DuckSqliteGraph::legacy_det_id(std::string_view triple, std::string_view user_id,
                                           std::string_view org_id) {
  std::string data;
  data.reserve(triple.size() + user_id.size() + org_id.size());
  data.append(triple).append(user_id).append(org_id);
  return core::sha256_hex(data);
}

std::string DuckSqliteGraph::triple_text(std::string_view subject, std::string_view predicate, std::string_view obj) {
  std::string t;
  t.reserve(subject.size() + predicate.size() + obj.size() + 2);
  t.append(subject).append("|").append(predicate).append("|").append(obj);
  return t;
}

std::string DuckSqliteGraph::compact_json(const Json& value) {
  return core::json_dumps(value, {.sort_keys = false, .compact = true, .ensure_ascii = true});
}

Json DuckSqliteGraph::clamp_metadata_for_vs(const Json& metadata, std::size_t max_bytes) {
  if (!metadata.is_object()) throw TypeError(std::string("metadata must be a mapping, not ") + metadata.type_name());
  Json copy = metadata;
  for (;;) {
    if (compact_json(copy).size() <= max_bytes) return copy;
    std::string best_key;
    std::size_t best_len = 0;
    for (auto it = copy.begin(); it != copy.end(); ++it) {
      if (!it.value().is_string()) continue;
      std::size_t len = core::utf8_length(it.value().get_ref<const std::string&>());
      if (len > best_len) {
        best_len = len;
        best_key = it.key();
      }
    }
    if (best_len <= 64) {  // also when no text value was found
      copy.erase("code_content");
      copy.erase("docstring");
      return copy;
    }
    Json& value = copy[best_key];
    value = core::utf8_prefix(value.get_ref<const std::string&>(), best_len / 2) + "\u2026";
  }
}

bool DuckSqliteGraph::is_safe_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string DuckSqliteGraph::neighbour_sql(bool by_org, bool by_user, bool by_level) {
  std::string anchor_scope, step_scope;
  if (by_org) {
    anchor_scope += " AND org_id = ?";
    step_scope += " AND f.org_id = ?";
  }
  if (by_user) {
    anchor_scope += " AND user_id = ?";
    step_scope += " AND f.user_id = ?";
  }
  if (by_level) {
    anchor_scope += " AND role_level <= ?";
    step_scope += " AND f.role_level <= ?";
  }
  // Each level holds each fact once (UNION over the level and the fact's id): a fact reached along
  // several paths on one level is one row of that level, so a level never holds more rows than
  // there are facts and the work grows with the depth, not exponentially with it. A fact on several
  // levels, and a cycle repeating until the depth ends it, still give one row per level.
  std::string sql;
  sql += "WITH RECURSIVE hop(n, id, s, p, o) AS (\n";
  sql += "SELECT 1, id, subject, predicate, obj FROM facts\n";
  sql += anchor_scope.empty() ? "WHERE subject = ? OR obj = ?\n" : "WHERE (subject = ? OR obj = ?)" + anchor_scope + "\n";
  sql += "UNION\n";
  sql += "SELECT n + 1, f.id, f.subject, f.predicate, f.obj\n";
  sql += "FROM facts f\n";
  sql += "JOIN hop h ON f.subject = h.o\n";
  sql += "WHERE n < ?" + step_scope + "\n";
  sql += ")\n";
  sql += "SELECT s, p, o, n FROM hop;";
  return sql;
}

// ------------------------------------------------------------------ upsert

std::string DuckSqliteGraph::upsert_fact(const std::string& subject, const std::string& predicate,
                                         const std::string& obj, const Json& metadata) {
  const PreparedFact f = prepare_fact(subject, predicate, obj, metadata);
  const std::string& id = f.id;
  if (debug_enabled()) {
    logger()->debug("upsert_fact: id={} user={} org={} subj={} pred={} obj_len={}", id.substr(0, 12), f.user_id,
                    f.org_id, core::utf8_prefix(subject, 40), core::utf8_prefix(predicate, 30),
                    core::utf8_length(obj));
  }
  // A row of this very fact under its earlier id is replaced by the row under its current id.
  bool replaced_old = false;
  conn_->transaction([&] {
    if (legacy_rows_.load() && f.old_id != id)
      replaced_old = conn_->execute(kDeleteLegacy, {f.old_id, subject, predicate, obj, f.user_id, f.org_id}) > 0;
    if (conn_->execute(kUpsert, {id, subject, predicate, obj, f.user_id, f.org_id, f.meta_json, f.level}) == 0) {
      // Held by another scope: refused. Anything else is a failure that passes, never a refusal.
      refuse_if_held_elsewhere(*conn_, f);
      throw utils::Error("upsert_fact: the graph did not store the fact; nothing was changed");
    }
  });

  if (replaced_old) forget_known_facts();
  if (!vector_store_) return id;
  mirror(id, f.triple, metadata, false);
  if (replaced_old) drop_earlier_mirror(f.old_id, f.triple, f.user_id, f.org_id);
  return id;
}

void DuckSqliteGraph::drop_earlier_mirror(const std::string& old_id, const std::string& triple,
                                          const std::string& user_id, const std::string& org_id) {
  try {
    for (const auto& doc : vector_store_->get_by_ids({old_id}))
      if (is_mirror_of(doc, triple, user_id, org_id)) vector_store_->delete_({old_id});
  } catch (const std::exception& e) {
    utils::rethrow_if_cancelled(std::current_exception());
    core::log_exception(logger(), spdlog::level::warn,
                        "upsert_fact: could not delete the earlier mirror " + old_id + ": " + e.what(), e);
  }
}

void DuckSqliteGraph::mirror(const std::string& id, const std::string& triple, const Json& metadata, bool rethrow) {
  try {
    vector_store_->add_texts({triple}, {.metadatas = {mirror_metadata(metadata)}, .ids = std::vector<std::string>{id}});
    mirrors_unsaved_ = true;
    note_mirrored({id});
  } catch (const ValueError& e) {
    if (is_duplicate_message(e.what())) {
      logger()->debug("upsert_fact: duplicate id {} in vector store (expected): {}", id, e.what());
      // The store's refusal of an id it holds (its wording: "already exist") tells the mirror is there.
      if (std::string_view(e.what()).find("already exist") != std::string_view::npos) note_mirrored({id});
    } else {
      core::log_exception(logger(), spdlog::level::warn,
                          std::string("upsert_fact: unexpected ValueError adding to vector store: ") + e.what(), e);
      if (rethrow) throw;
    }
  } catch (const std::exception& e) {
    utils::rethrow_if_cancelled(std::current_exception());
    core::log_exception(logger(), spdlog::level::err,
                        "upsert_fact: failed to add fact " + id + " to vector store: " + e.what(), e);
    if (rethrow) throw;
  }
}

void DuckSqliteGraph::mirror_rows(const db::Result& rows, bool rethrow) {
  if (rows.empty() || !vector_store_) return;
  std::vector<std::string> ids, texts;
  std::vector<Json> metadatas, mirrored;
  for (const db::Row& row : rows) {
    ids.push_back(cell_text(row[0]));
    texts.push_back(triple_text(cell_text(row[1]), cell_text(row[2]), cell_text(row[3])));
    metadatas.push_back(row_metadata(row[6], cell_text(row[4]), cell_text(row[5])));
    // The row's level, whatever its metadata says.
    metadatas.back()[std::string(agents::memory::kRoleLevelKey)] = row[7].is_null() ? 0 : row[7].as_int();
    mirrored.push_back(mirror_metadata(metadatas.back()));
  }
  try {
    vector_store_->add_texts(texts, {.metadatas = mirrored, .ids = ids});
    mirrors_unsaved_ = true;
    note_mirrored(ids);
    return;
  } catch (const std::exception& e) {
    utils::rethrow_if_cancelled(std::current_exception());
    logger()->debug("mirror_rows: batch of {} mirrors refused ({}); mirroring fact by fact", ids.size(), e.what());
  }
  for (std::size_t i = 0; i < ids.size(); ++i) mirror(ids[i], texts[i], metadatas[i], rethrow);
}

std::size_t DuckSqliteGraph::repair_mirrors() {
  if (!vector_store_) return 0;
  constexpr std::size_t kChunk = 512;
  std::size_t written = 0;
  std::vector<std::string> checked;  // the ids of the rows looked up
  bool complete = false;
  try {
    const bool marks = durability_ != Durability::kNever;
    if (marks) start_mark_generation();
    // Marked rows are trusted once a sample of them is found in the store; a store that lacks one
    // lost mirrors (emptied, made again, replaced by an older copy) and every row is checked again.
    if (marks && !marked_sample_held()) {
      logger()->info("DuckSqliteGraph: the vector store lacks mirrors of facts it had stored; checking every fact");
      conn_->execute("UPDATE facts SET mirror_gen = NULL WHERE mirror_gen IS NOT NULL");
    }
    // The ids first, looked up chunk by chunk; then the rows of those the store lacks.
    const db::Result all = conn_->query("SELECT id FROM facts WHERE mirror_gen IS NULL");
    for (const db::Row& row : all) checked.push_back(cell_text(row[0]));
    std::vector<std::string> missing;
    for (std::size_t from = 0; from < all.size(); from += kChunk) {
      std::vector<std::string> ids;
      for (std::size_t i = from; i < std::min(all.size(), from + kChunk); ++i) ids.push_back(cell_text(all[i][0]));
      std::set<std::string> held;
      for (const auto& doc : vector_store_->get_by_ids(ids))
        if (doc.id) held.insert(*doc.id);
      for (auto& id : ids)
        if (!held.count(id)) missing.push_back(std::move(id));
    }
    for (std::size_t from = 0; from < missing.size(); from += kChunk) {
      db::Params params;
      for (std::size_t i = from; i < std::min(missing.size(), from + kChunk); ++i) params.emplace_back(missing[i]);
      const db::Result rows = conn_->query(std::string("SELECT ") + kMirrorColumns + " FROM facts f WHERE f.id IN (" +
                                               placeholders(params.size()) + ")",
                                           params);
      mirror_rows(rows, true);
      written += rows.size();
    }
    complete = true;
  } catch (const std::exception& e) {
    utils::rethrow_if_cancelled(std::current_exception());
    core::log_exception(logger(), spdlog::level::warn,
                        std::string("DuckSqliteGraph: writing the missing mirrors of facts failed (tried again at the "
                                    "next start): ") +
                            e.what(),
                        e);
  }
  if (written > 0) logger()->info("DuckSqliteGraph: wrote the missing mirrors of {} facts", written);
  // Every row checked has its mirror in the store now (a mirror stays under its id: the graph
  // deletes none of a stored fact): marked once the store keeps it, for a file-based store by the
  // save that follows.
  if (complete && !checked.empty()) {
    std::lock_guard lock(marks_mu_);
    auto& list = durability_ == Durability::kOnAdd ? stored_ids_ : unsaved_ids_;
    list.insert(list.end(), checked.begin(), checked.end());
    if (durability_ == Durability::kOnSave) mirrors_unsaved_ = true;
  }
  save_mirrors();
  return written;
}

void DuckSqliteGraph::save_mirrors() {
  if (!vector_store_ || durability_ == Durability::kNever) return;
  std::vector<std::string> ids;
  if (durability_ == Durability::kOnAdd) {
    {
      std::lock_guard lock(marks_mu_);
      ids.swap(stored_ids_);
    }
    write_marks(ids, mark_generation_);
    return;
  }
  if (!mirrors_unsaved_.exchange(false)) return;
  // Every mirror noted before the save starts is in what it writes.
  {
    std::lock_guard lock(marks_mu_);
    ids.swap(unsaved_ids_);
  }
  if (save_store(ids)) write_marks(ids, 0);
}

bool DuckSqliteGraph::save_store(std::vector<std::string>& ids) {
  std::error_code ec;
  if (!std::filesystem::is_directory(*mirror_dir_, ec)) return false;  // removed: not made again here
  try {
    vector_store_->save_local(*mirror_dir_);
    logger()->debug("DuckSqliteGraph: saved the fact mirrors to {}", *mirror_dir_);
    return true;
  } catch (const std::exception& e) {
    utils::rethrow_if_cancelled(std::current_exception());
    mirrors_unsaved_ = true;
    {
      std::lock_guard lock(marks_mu_);
      unsaved_ids_.insert(unsaved_ids_.end(), std::make_move_iterator(ids.begin()), std::make_move_iterator(ids.end()));
    }
    core::log_exception(logger(), spdlog::level::warn,
                        "DuckSqliteGraph: saving the fact mirrors to " + *mirror_dir_ +
                            " failed (the next start writes them again): " + e.what(),
                        e);
    return false;
  }
}

void DuckSqliteGraph::note_mirrored(const std::vector<std::string>& ids) {
  if (ids.empty() || durability_ == Durability::kNever) return;
  std::vector<std::string> ready;
  {
    std::lock_guard lock(marks_mu_);
    auto& list = durability_ == Durability::kOnAdd ? stored_ids_ : unsaved_ids_;
    list.insert(list.end(), ids.begin(), ids.end());
    if (durability_ == Durability::kOnAdd && stored_ids_.size() >= kMarkBatch) ready.swap(stored_ids_);
    // Marks of a file-based store wait for its save (at exit); past this many they are given up
    // (those rows are looked up at the next start, in the local store).
    if (unsaved_ids_.size() > kMaxUnsavedMarks) unsaved_ids_.clear();
  }
  if (!ready.empty()) write_marks(ready, mark_generation_);
}

void DuckSqliteGraph::write_marks(const std::vector<std::string>& ids, std::int64_t generation) {
  if (ids.empty()) return;
  try {
    // The ids travel as one JSON list: one statement whatever their number.
    const std::string listed = core::json_dumps(Json(ids), {.compact = true});
    conn_->transaction([&] {
      // A file-based store's marks name the save that wrote them: the newest are those of its latest save.
      if (generation == 0) {
        const auto next = conn_->query_value("UPDATE mirror_marks SET generation = generation + 1 RETURNING generation");
        generation = next ? next->as_int() : 1;
      } else {
        conn_->execute("UPDATE mirror_marks SET generation = greatest(generation, ?)", {generation});
      }
      conn_->execute("UPDATE facts SET mirror_gen = ? WHERE id IN (SELECT unnest(from_json(?::JSON, '[\"VARCHAR\"]')))",
                     {generation, listed});
    });
  } catch (const std::exception& e) {
    utils::rethrow_if_cancelled(std::current_exception());
    // Unmarked rows are only looked up again at the next start.
    core::log_exception(logger(), spdlog::level::warn,
                        std::string("DuckSqliteGraph: recording which mirrors the store holds failed: ") + e.what(), e);
  }
}

void DuckSqliteGraph::start_mark_generation() {
  // Marks made for another store (another service, collection or directory) say nothing of this one.
  const std::string& store = store_name_;
  const db::Result row = conn_->query("SELECT store, generation FROM mirror_marks LIMIT 1");
  const std::int64_t latest = row.empty() ? 0 : row[0][1].as_int();
  if (row.empty() || cell_text(row[0][0]) != store) {
    conn_->transaction([&] {
      if (!row.empty() || conn_->query_value("SELECT count(*) FROM facts WHERE mirror_gen IS NOT NULL")->as_int() > 0)
        logger()->info("DuckSqliteGraph: the vector store is not the one the facts were mirrored into; checking every fact");
      conn_->execute("UPDATE facts SET mirror_gen = NULL WHERE mirror_gen IS NOT NULL");
      conn_->execute("DELETE FROM mirror_marks");
      conn_->execute("INSERT INTO mirror_marks VALUES (?, ?)", {store, latest});
    });
  }
  // This start's marks (of a store that keeps what it acknowledged) come after every earlier one's;
  // the table learns the generation with the first of them, so a start that marks nothing writes nothing.
  mark_generation_ = latest + 1;
}

bool DuckSqliteGraph::marked_sample_held() {
  // Rows of the newest marks (a store put back to an older copy lacks them) and of the oldest (a
  // store emptied or made again lacks every mirror), each read with a literal generation so that
  // the scan stops at the sample.
  std::set<std::string> sample;
  const db::Result range = conn_->query("SELECT min(mirror_gen), max(mirror_gen) FROM facts");
  if (range.empty() || range[0][0].is_null()) return true;
  for (const db::Value& generation : {range[0][1], range[0][0]})
    for (const auto& row : conn_->query("SELECT id FROM facts WHERE mirror_gen = ? LIMIT " + std::to_string(kMarkSample),
                                        {generation}))
      sample.insert(cell_text(row[0]));
  if (sample.empty()) return true;
  std::set<std::string> held;
  for (const auto& doc : vector_store_->get_by_ids(std::vector<std::string>(sample.begin(), sample.end())))
    if (doc.id) held.insert(*doc.id);
  return std::all_of(sample.begin(), sample.end(), [&](const std::string& id) { return held.count(id) > 0; });
}

std::size_t DuckSqliteGraph::migrate_legacy_ids() {
  conn_->execute(kCreateFormat);
  if (conn_->query_value("SELECT 1 FROM facts_format WHERE version >= ? LIMIT 1", {kIdFormat})) {
    legacy_rows_ = false;
    return 0;
  }
  if (!vector_store_) return 0;
  struct Move {
    std::string old_id, id, triple, user_id, org_id;
    Json metadata;
  };
  std::vector<Move> moves;
  for (const db::Row& row : conn_->query("SELECT id, subject, predicate, obj, user_id, org_id, metadata FROM facts")) {
    const std::string subject = cell_text(row[1]), predicate = cell_text(row[2]), obj = cell_text(row[3]);
    Move m{cell_text(row[0]), "", triple_text(subject, predicate, obj), cell_text(row[4]), cell_text(row[5]),
           Json::object()};
    if (m.old_id != legacy_det_id(m.triple, m.user_id, m.org_id)) continue;
    m.id = det_id(subject, predicate, obj, m.user_id, m.org_id);
    if (m.id == m.old_id) continue;
    m.metadata = row_metadata(row[6], m.user_id, m.org_id);
    moves.push_back(std::move(m));
  }
  try {
    // The mirrors first: a start that ends half-way leaves rows under their earlier ids, which the
    // next start moves again (a mirror already written is a duplicate, one already deleted is gone).
    for (const Move& m : moves) {
      mirror(m.id, m.triple, m.metadata, true);
      for (const auto& doc : vector_store_->get_by_ids({m.old_id}))
        if (is_mirror_of(doc, m.triple, m.user_id, m.org_id)) vector_store_->delete_({m.old_id});
    }
  } catch (const std::exception& e) {
    utils::rethrow_if_cancelled(std::current_exception());
    logger()->warn("DuckSqliteGraph: {} facts stay under their earlier ids until the next start: {}", moves.size(),
                   e.what());
    return 0;
  }
  conn_->transaction([&] {
    for (const Move& m : moves) {
      // The row's mark named the mirror under its earlier id.
      conn_->execute(
          "UPDATE facts SET id = ?, mirror_gen = NULL WHERE id = ? AND NOT EXISTS (SELECT 1 FROM facts WHERE id = ?)",
          {m.id, m.old_id, m.id});
      conn_->execute("DELETE FROM facts WHERE id = ?", {m.old_id});
    }
    conn_->execute("INSERT INTO facts_format VALUES (?)", {kIdFormat});
  });
  forget_known_facts();
  legacy_rows_ = false;
  if (!moves.empty()) logger()->info("DuckSqliteGraph: {} facts moved to their current ids", moves.size());
  return moves.size();
}

std::vector<std::string> DuckSqliteGraph::upsert_facts(const std::vector<FactRecord>& facts) {
  std::vector<PreparedFact> prepared;
  prepared.reserve(facts.size());
  for (const auto& f : facts) prepared.push_back(prepare_fact(f.subject, f.predicate, f.object, f.metadata));
  std::vector<std::string> ids;
  ids.reserve(prepared.size());
  for (const auto& p : prepared) ids.push_back(p.id);
  if (prepared.empty()) return ids;
  // One statement for the batch (a statement per fact costs far more here than the facts
  // themselves). A statement may write an id once, so each id takes its last version, which is
  // what upserting the facts one after the other leaves; two versions of one id in two scopes
  // are refused as the second upsert would be.
  std::map<std::string, std::size_t> last;
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    auto [it, fresh] = last.emplace(prepared[i].id, i);
    if (fresh) continue;
    const PreparedFact& before = prepared[it->second];
    if (before.user_id != prepared[i].user_id || before.org_id != prepared[i].org_id || before.level != prepared[i].level)
      throw FactIdCollision::for_upsert(prepared[i].id, prepared[i].user_id, prepared[i].org_id);
    it->second = i;
  }
  // Versions acknowledged earlier (all of the batch carry their acknowledgement) land only where
  // nothing newer is stored or deleted; the others are stored now.
  const bool acked = std::all_of(facts.begin(), facts.end(), [](const FactRecord& f) { return f.acked_at.has_value(); });
  std::string sql = acked ? kUpsertAckedPrefix : kUpsertManyPrefix;
  const char* row = acked ? ", (?, ?, ?, ?, ?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?, ?, ?, ?)";
  db::Params params;
  params.reserve(last.size() * 9);
  bool first = true;
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    if (last[prepared[i].id] != i) continue;
    // The first row names the level's type, which a row of parameters alone leaves open.
    sql += first ? (acked ? "(?, ?, ?, ?, ?, ?, ?, ?::BIGINT, ?)" : "(?, ?, ?, ?, ?, ?, ?, ?::BIGINT)") : row;
    first = false;
    for (db::Value v : {db::Value(prepared[i].id), db::Value(facts[i].subject), db::Value(facts[i].predicate),
                        db::Value(facts[i].object), db::Value(prepared[i].user_id), db::Value(prepared[i].org_id),
                        db::Value(prepared[i].meta_json), db::Value(prepared[i].level)})
      params.push_back(std::move(v));
    if (acked) params.emplace_back(*facts[i].acked_at);
  }
  sql += acked ? kUpsertAckedSuffix : kUpsertManySuffix;
  std::set<std::string> landed;  // with acked: the ids stored
  std::int64_t superseded = 0;   // with acked: older versions removed with a version a slice delete covers
  // Each distinct id changes one row unless it is held by another scope, which the statement
  // passes over: then the transaction is rolled back, so the batch is all or nothing. Rows of
  // these facts under their earlier ids go in the same transaction.
  std::vector<std::size_t> replaced_old;
  try {
    conn_->transaction([&] {
      replaced_old.clear();
      if (legacy_rows_.load()) {
        for (const auto& [fid, i] : last) {
          const PreparedFact& p = prepared[i];
          if (p.old_id != p.id && conn_->execute(kDeleteLegacy, {p.old_id, facts[i].subject, facts[i].predicate,
                                                                 facts[i].object, p.user_id, p.org_id}) > 0)
            replaced_old.push_back(i);
        }
      }
      if (acked) {
        landed.clear();
        superseded = 0;
        for (const db::Row& r : conn_->query(sql, params)) landed.insert(r[0].as_text());
        // A version not stored is older than what the graph holds or deleted later, unless its id
        // is held by another scope, which refuses the batch. One a later slice delete covers takes
        // the fact's older version with it.
        for (const auto& [fid, i] : last) {
          if (landed.count(fid)) continue;
          refuse_if_held_elsewhere(*conn_, prepared[i]);
          superseded += drop_if_slice_deleted(*conn_, prepared[i], *facts[i].acked_at);
        }
        return;
      }
      if (conn_->execute(sql, params) != static_cast<std::int64_t>(last.size()))
        throw FactIdCollision("upsert_facts: a fact id is held by another user or organisation; no fact was stored");
    });
  } catch (const FactIdCollision&) {
    // Name the refused fact as upsert_fact would; a statement that stored fewer facts for any
    // other reason is a failure that passes, not a refusal.
    for (const auto& p : prepared) refuse_if_held_elsewhere(*conn_, p);
    throw utils::Error("upsert_facts: the graph stored fewer facts than it was given; none was stored");
  }
  if (acked && landed.size() < last.size() && debug_enabled())
    logger()->debug("upsert_facts: {} of {} facts not stored: the graph holds a newer version or a later delete",
                    last.size() - landed.size(), last.size());
  if (debug_enabled()) logger()->debug("upsert_facts: stored {} facts in one statement", prepared.size());
  if (superseded > 0)
    logger()->info("upsert_facts: {} facts deleted: their replayed version lies in a slice deleted after it", superseded);
  if (!replaced_old.empty() || superseded > 0) forget_known_facts();
  if (!vector_store_) return ids;
  for (std::size_t i : replaced_old)
    drop_earlier_mirror(prepared[i].old_id, prepared[i].triple, prepared[i].user_id, prepared[i].org_id);
  // One addition for the batch; the first version of an id is the one mirrored, as when the facts
  // come one by one (the store refuses an id it holds already).
  std::vector<std::string> texts, mirror_ids;
  std::vector<Json> metas;
  std::vector<std::size_t> mirrored;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    if (acked && !landed.count(prepared[i].id)) continue;
    if (!seen.insert(prepared[i].id).second) continue;
    texts.push_back(prepared[i].triple);
    metas.push_back(mirror_metadata(facts[i].metadata));
    mirror_ids.push_back(prepared[i].id);
    mirrored.push_back(i);
  }
  if (texts.empty()) return ids;
  try {
    vector_store_->add_texts(texts, {.metadatas = metas, .ids = mirror_ids});
    mirrors_unsaved_ = true;
    note_mirrored(mirror_ids);
    return ids;
  } catch (const std::exception& e) {
    utils::rethrow_if_cancelled(std::current_exception());
    logger()->debug("upsert_facts: batch mirror refused ({}); mirroring fact by fact", e.what());
  }
  for (std::size_t i : mirrored) mirror(prepared[i].id, prepared[i].triple, facts[i].metadata, false);
  return ids;
}

void DuckSqliteGraph::check_fact(const std::string& subject, const std::string& predicate, const std::string& obj,
                                 const Json& metadata) {
  refuse_if_held_elsewhere(*conn_, prepare_fact(subject, predicate, obj, metadata));
}

std::vector<std::string> DuckSqliteGraph::adopted_db_paths() const {
  std::vector<std::string> out;
  if (!conn_) return out;
  ensure_merge_table(*conn_);
  for (const auto& row : conn_->query("SELECT path FROM graph_merges ORDER BY path")) out.push_back(row[0].as_text());
  return out;
}

bool DuckSqliteGraph::with_merge_source(const std::string& file, const std::function<void()>& body) {
  try {
    conn_->execute("ATTACH " + db::sql_literal(file) + " AS graph_merge_source (READ_ONLY)");
  } catch (const std::exception& e) {
    utils::rethrow_if_cancelled(std::current_exception());
    logger()->warn("DuckSqliteGraph: could not open {} to merge its facts (tried again at the next start): {}", file,
                   e.what());
    return false;
  }
  bool done = true;
  try {
    body();
  } catch (const std::exception& e) {
    utils::rethrow_if_cancelled(std::current_exception());
    logger()->warn("DuckSqliteGraph: could not merge the facts of {} (tried again at the next start): {}", file,
                   e.what());
    done = false;
  }
  try {
    conn_->execute("DETACH graph_merge_source");
  } catch (const std::exception& e) {
    utils::rethrow_if_cancelled(std::current_exception());
    logger()->warn("DuckSqliteGraph: could not close {} after merging: {}", file, e.what());
  }
  return done;
}

std::optional<std::string> DuckSqliteGraph::moved_legacy_record(const std::string& canonical) {
  namespace fs = std::filesystem;
  if (!db_path_) return std::nullopt;
  // The data directory: the parent of the graph's own directory.
  const fs::path data_dir = fs::path(canonical_form(*db_path_)).parent_path().parent_path();
  const fs::path relative = fs::path(canonical).lexically_relative(data_dir);
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  const std::string tail = "/" + relative.string();
  for (const db::Row& row : conn_->query("SELECT path FROM graph_merges WHERE digest IS NULL ORDER BY merged_at")) {
    const std::string path = cell_text(row[0]);
    if (path.size() > tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0) return path;
  }
  return std::nullopt;
}

std::int64_t DuckSqliteGraph::merge_graph_file(const std::string& file) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const std::string canonical = fs::weakly_canonical(fs::absolute(file), ec).string();
  if (ec || !fs::is_regular_file(canonical, ec)) return 0;
  // The graph's own file under any name of it.
  if (db_path_ && (canonical_form(*db_path_) == canonical || db::same_file(*db_path_, canonical))) return 0;
  // A file another graph of this process has open is read through no second copy of its database.
  if (db::open_in_process(canonical)) {
    logger()->warn("DuckSqliteGraph: could not open {} to merge its facts (tried again at the next start): it is "
                   "open in this process",
                   canonical);
    return 0;
  }
  ensure_merge_table(*conn_);
  const db::Result recorded = conn_->query("SELECT digest FROM graph_merges WHERE path = ?", {canonical});
  if (!recorded.empty() && !recorded[0][0].is_null()) return 0;
  std::int64_t merged = 0;
  bool merged_now = false;
  db::Result mirrors;
  const bool done = with_merge_source(canonical, [&] {
    const std::string digest = merge_source_digest(*conn_);
    if (!recorded.empty()) {  // merged by an earlier version, which recorded no digest
      conn_->execute("UPDATE graph_merges SET digest = ? WHERE path = ?", {digest, canonical});
      return;
    }
    // The same facts under another path: the file, or the data directory, was moved or copied.
    std::optional<std::string> earlier;
    if (auto same = conn_->query_value("SELECT path FROM graph_merges WHERE digest = ? ORDER BY merged_at LIMIT 1",
                                       {digest}))
      earlier = same->as_text();
    else if ((earlier = moved_legacy_record(canonical)))
      conn_->execute("UPDATE graph_merges SET digest = ? WHERE path = ?", {digest, *earlier});
    if (earlier) {
      conn_->execute(kRecordMerge, {canonical, std::int64_t{0}, digest});
      logger()->info("DuckSqliteGraph: {} holds the facts merged from {} already", canonical, *earlier);
      return;
    }
    conn_->transaction([&] {
      // Rows under the ids earlier versions gave them are merged under their current ids.
      conn_->execute("CREATE OR REPLACE TEMP TABLE graph_merge_ids (old_id TEXT PRIMARY KEY, new_id TEXT)");
      const bool has_levels =
          conn_->query_value("SELECT count(*) FROM duckdb_columns() WHERE database_name = 'graph_merge_source' AND "
                             "table_name = 'facts' AND column_name = 'role_level'")
              ->as_int() > 0;
      const std::string level = has_levels ? "coalesce(s.role_level, 0)" : "0";
      for (const db::Row& row : conn_->query("SELECT id, subject, predicate, obj, user_id, org_id FROM graph_merge_source.facts")) {
        const std::string id = cell_text(row[0]), subject = cell_text(row[1]), predicate = cell_text(row[2]),
                          obj = cell_text(row[3]), user_id = cell_text(row[4]), org_id = cell_text(row[5]);
        if (id != legacy_det_id(triple_text(subject, predicate, obj), user_id, org_id)) continue;
        const std::string current = det_id(subject, predicate, obj, user_id, org_id);
        if (current != id) conn_->execute("INSERT INTO graph_merge_ids VALUES (?, ?)", {id, current});
      }
      merged = conn_->execute(merge_facts_sql(level));
      // The rows that now hold the file's version get mirrors of their own, marked as facts.
      if (merged > 0 && vector_store_) {
        mirrors = conn_->query(std::string("SELECT ") + kMirrorColumns + " FROM facts f JOIN (" + merge_source_sql(level) +
                               ") t ON t.id = f.id AND t.created_at = f.created_at AND "
                               "t.user_id IS NOT DISTINCT FROM f.user_id AND t.org_id IS NOT DISTINCT FROM f.org_id");
      }
      conn_->execute("DROP TABLE graph_merge_ids");
      conn_->execute(kRecordMerge, {canonical, merged, digest});
    });
    merged_now = true;
  });
  if (!done || !merged_now) return 0;
  forget_known_facts();
  logger()->info("DuckSqliteGraph: merged {} facts from {}", merged, canonical);
  mirror_rows(mirrors, false);
  return merged;
}

// ------------------------------------------------------------------ queries

void DuckSqliteGraph::forget_known_facts() {
  std::lock_guard lock(known_mu_);
  known_facts_.clear();
  ++known_generation_;
}

std::vector<Json> DuckSqliteGraph::search(const std::string& query, const KGraphSearchOptions& options) {
  if (!options.user_id) throw TypeError("user_id must be a str, not NoneType");
  if (!options.org_id) throw TypeError("org_id must be a str, not NoneType");
  const std::string& user_id = *options.user_id;
  const std::string& org_id = *options.org_id;
  if (debug_enabled()) {
    logger()->debug("KG search: query={} user={} org={} k={}", core::utf8_prefix(query, 60), user_id, org_id,
                    options.k);
  }
  std::vector<Json> hits;
  if (!vector_store_) {
    logger()->warn("KG search skipped: vector store not available");
    return hits;
  }
  // Only marked mirrors, unless rows under earlier ids (with unmarked mirrors) may remain: then
  // every document of the scope, more of them, each checked below.
  const bool legacy = legacy_rows_.load();
  Json filter = Json::object();
  filter["user_id"] = user_id;
  filter["org_id"] = org_id;
  if (!legacy) filter[std::string(agents::memory::kKindKey)] = std::string(agents::memory::kFactKind);
  // Mirrors name their fact's level (those written before levels existed name none: level 0).
  if (options.max_level)
    filter["$not"] = Json{{std::string(agents::memory::kRoleLevelKey), Json{{"$gt", *options.max_level}}}};
  const int asked = legacy ? std::max(options.k * 4, options.k + 20) : options.k;
  auto pairs = vector_store_->similarity_search_with_score(query, {.k = asked, .filter = std::move(filter)});
  // A document is a fact only when it is the mirror of a row of this scope: same id, same text.
  // Rows found before are known; the others are read in one query.
  std::map<std::string, KnownFact> rows;
  db::Params params{user_id, org_id};
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(known_mu_);
    generation = known_generation_;
    for (const auto& pair : pairs) {
      if (!pair.first.id) continue;
      if (auto it = known_facts_.find(*pair.first.id); it != known_facts_.end()) {
        rows.emplace(it->first, it->second);
      } else {
        params.emplace_back(*pair.first.id);
      }
    }
  }
  if (params.size() > 2) {
    const db::Result found = conn_->query(
        "SELECT id, subject, predicate, obj, role_level FROM facts WHERE user_id = ? AND org_id = ? AND id IN (" +
            placeholders(params.size() - 2) + ")",
        params);
    std::lock_guard lock(known_mu_);
    const bool keep = generation == known_generation_;
    if (keep && known_facts_.size() > kMaxKnownFacts) known_facts_.clear();
    for (const db::Row& row : found) {
      KnownFact f{user_id, org_id, cell_text(row[1]), cell_text(row[2]), cell_text(row[3]),
                  row[4].is_null() ? 0 : row[4].as_int()};
      if (keep) known_facts_.insert_or_assign(row[0].as_text(), f);
      rows.emplace(row[0].as_text(), std::move(f));
    }
  }
  hits.reserve(pairs.size());
  std::set<std::string> returned;  // a triple held at several levels is returned once
  for (const auto& [doc, score] : pairs) {
    if (hits.size() >= static_cast<std::size_t>(std::max(options.k, 0))) break;
    auto row = doc.id ? rows.find(*doc.id) : rows.end();
    if (row == rows.end() || row->second.user_id != user_id || row->second.org_id != org_id ||
        triple_text(row->second.subject, row->second.predicate, row->second.obj) != doc.page_content) {
      logger()->debug("KG search: skipping non-fact document id={}", doc.id ? *doc.id : std::string("None"));
      continue;
    }
    // The row decides the level, whatever its mirror says.
    if (options.max_level && row->second.level > *options.max_level) continue;
    if (!returned.insert(doc.page_content).second) continue;
    Json hit = Json::object();
    hit["subject"] = row->second.subject;
    hit["predicate"] = row->second.predicate;
    hit["object"] = row->second.obj;
    hit["score"] = score;
    hits.push_back(std::move(hit));
  }
  if (debug_enabled()) {
    logger()->debug("KG search returned {} results for query={}", hits.size(), core::utf8_prefix(query, 40));
  }
  return hits;
}

std::vector<Json> DuckSqliteGraph::get_neighbours(const std::string& entity, const NeighbourOptions& options) {
  if (debug_enabled()) {
    logger()->debug("get_neighbours: entity={} depth={}", core::utf8_prefix(entity, 60), options.depth);
  }
  const bool by_org = options.org_id.has_value();
  const bool by_user = options.user_id.has_value();
  const bool by_level = options.max_level.has_value();
  db::Params params{entity, entity};
  if (by_org) params.emplace_back(*options.org_id);
  if (by_user) params.emplace_back(*options.user_id);
  if (by_level) params.emplace_back(*options.max_level);
  params.emplace_back(options.depth);
  if (by_org) params.emplace_back(*options.org_id);
  if (by_user) params.emplace_back(*options.user_id);
  if (by_level) params.emplace_back(*options.max_level);
  db::Result rows = conn_->query(neighbour_sql(by_org, by_user, by_level), params);
  if (debug_enabled()) {
    logger()->debug("get_neighbours: entity={} returned {} triples", core::utf8_prefix(entity, 40), rows.size());
  }
  // A triple held at several levels is one row of each hop (the walk's rows are per fact).
  std::vector<Json> out;
  out.reserve(rows.size());
  std::set<std::tuple<std::int64_t, std::string, std::string, std::string>> seen;
  for (const db::Row& row : rows) {
    if (!seen.emplace(row[3].as_int(), cell_text(row[0]), cell_text(row[1]), cell_text(row[2])).second) continue;
    out.push_back(neighbour_row(row));
  }
  return out;
}

void DuckSqliteGraph::purge_expired(const PurgeOptions& options) {
  if (options.days < 0) throw ValueError("days must not be negative, got " + std::to_string(options.days));
  logger()->info("Purging facts older than {} days", options.days);
  const std::int64_t days = options.days > kMaxPurgeDays ? kMaxPurgeDays : options.days;
  constexpr std::int64_t kMicrosPerDay = 86'400'000'000LL;
  const db::Timestamp cutoff{.micros = db::Timestamp::now().micros - days * kMicrosPerDay, .with_time_zone = false};
  conn_->transaction([&] {
    conn_->execute(kPurge, {cutoff});
    // What is remembered of deletes goes with the facts of that age.
    conn_->execute("DELETE FROM fact_deletes WHERE version_at < ?", {cutoff});
    conn_->execute("DELETE FROM slice_deletes WHERE deleted_at < ?", {cutoff});
  });
  forget_known_facts();
}

std::int64_t DuckSqliteGraph::delete_context(const DeleteContextOptions& options) {
  logger()->info("delete_context: org={} graph_slice_id={}", options.org_id, options.graph_slice_id);
  // Facts named by the caller: their ids (a record the graph would refuse names no stored fact).
  std::vector<std::pair<std::string, std::int64_t>> named;  // id, acknowledgement of the named version
  const std::int64_t at = options.acked_at.value_or(db::Timestamp::now().micros);
  for (const FactRecord& f : options.facts) {
    try {
      const PreparedFact p = prepare_fact(f.subject, f.predicate, f.object, f.metadata);
      if (p.org_id == options.org_id) named.emplace_back(p.id, f.acked_at.value_or(at));
    } catch (const std::exception& e) {
      utils::rethrow_if_cancelled(std::current_exception());
      logger()->debug("delete_context: a named fact names no stored fact: {}", e.what());
    }
  }
  const db::Params slice{options.org_id, options.graph_slice_id, !options.acked_at.has_value(), at};
  std::int64_t deleted = 0;
  conn_->transaction([&] {
    // The delete is remembered first (each removed fact's version, the slice's time), then done.
    conn_->execute(std::string("INSERT INTO fact_deletes SELECT id, created_at FROM facts WHERE ") + kSliceRows +
                       " ON CONFLICT (id) DO UPDATE SET version_at = greatest(version_at, excluded.version_at)",
                   slice);
    deleted = conn_->execute(std::string("DELETE FROM facts WHERE ") + kSliceRows, slice);
    for (const auto& [id, version] : named) {
      deleted += conn_->execute("DELETE FROM facts WHERE id = ? AND org_id = ? AND created_at <= make_timestamp(?)",
                                {id, options.org_id, version});
      conn_->execute(kRecordFactDelete, {id, version});
    }
    conn_->execute(kRecordSliceDelete, {options.org_id, options.graph_slice_id, at});
  });
  forget_known_facts();
  logger()->info("delete_context: org={} graph_slice_id={} deleted={}", options.org_id, options.graph_slice_id,
                 deleted);
  return deleted;
}

std::vector<Json> DuckSqliteGraph::fetch_by_metadata(const FetchByMetadataOptions& options) {
  const Json& filters = options.filters;
  if (!filters.is_object()) throw TypeError(std::string("filters must be a mapping, not ") + filters.type_name());
  std::vector<std::string> keys;
  for (auto it = filters.begin(); it != filters.end(); ++it) {
    if (!it.value().is_string())
      throw TypeError("filters values must be str, not " + std::string(it.value().type_name()) + " (key " +
                      core::repr_string(it.key()) + ")");
    keys.push_back(it.key());
  }
  if (debug_enabled()) {
    logger()->debug("fetch_by_metadata: org={} filters={}", options.org_id, core::repr_list(keys));
  }
  std::string sql = kFetchPrefix;
  sql += "org_id = ?";
  db::Params params{options.org_id};
  // An unsafe key is refused, not dropped: dropping it would widen the result beyond what the
  // caller asked for.
  for (auto it = filters.begin(); it != filters.end(); ++it) {
    if (!is_safe_key(it.key())) {
      logger()->warn("fetch_by_metadata: rejecting unsafe filter key: {}", core::repr_string(it.key()));
      throw ValueError("fetch_by_metadata: unsafe filter key: " + core::repr_string(it.key()));
    }
  }
  for (auto it = filters.begin(); it != filters.end(); ++it) {
    // json_extract_string yields the stored text without its JSON quotes, so a plain text value
    // compares as the caller means it.
    sql += " AND json_extract_string(metadata, ?) = ?";
    params.emplace_back("$." + it.key());
    params.emplace_back(it.value().get<std::string>());
  }
  db::Result rows = conn_->query(sql, params);
  std::vector<Json> out;
  out.reserve(rows.size());
  for (const db::Row& row : rows) {
    Json r = neighbour_row(row);
    const db::Value& meta = row[3];
    if (meta.is_null()) {
      r["metadata"] = nullptr;
    } else if (meta.kind() == db::Value::Kind::Text) {
      std::optional<Json> parsed = core::try_parse_json(meta.as_text());
      r["metadata"] = parsed ? std::move(*parsed) : Json::object();
    } else {
      r["metadata"] = meta.as_json();
    }
    out.push_back(std::move(r));
  }
  if (debug_enabled()) {
    logger()->debug("fetch_by_metadata: org={} returned {} triples", options.org_id, out.size());
  }
  return out;
}

std::optional<Json> DuckSqliteGraph::conn_fetchone(const std::string& sql) {
  db::Result rows = conn_->query(sql);
  if (rows.empty()) return std::nullopt;
  Json first = Json::array();
  for (const db::Value& v : rows[0].cells()) first.push_back(v.as_json());
  return first;
}

// ------------------------------------------------------------------ registration

namespace {
// The graph factory builds this backend from the resolved configuration's PERSIST_DIR.
const KGraphFactory::Registrar kRegistrar(kDefaultKGraphBackend, [](const Json& config) -> std::shared_ptr<KGraphBase> {
  std::string dir;
  if (auto it = config.find("PERSIST_DIR"); it != config.end() && it->is_string()) dir = it->get<std::string>();
  auto graph = DuckSqliteGraph::create(dir);
  // Graphs kept elsewhere before (one per memory tier directory) are merged into this one.
  if (auto it = config.find("MERGE_FROM"); it != config.end() && it->is_array())
    for (const auto& from : *it)
      if (from.is_string())
        graph->merge_graph_file((std::filesystem::path(from.get<std::string>()) / DuckSqliteGraph::kDbFileName).string());
  return graph;
});
}  // namespace

}  // namespace corvantis::kgraph::providers::duckdb_sqlite
