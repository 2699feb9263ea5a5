#include "corvantis/kgraph/providers/duckdb_sqlite/triplefold.hpp"

// DuckSqliteGraph's creation and initialisation, its schema and migrations, its pure helpers and
// its registration with the graph factory; the other parts live beside this file
// (triplefold_internal.hpp lists them).
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <utility>

#include "corvantis/common/exit_hooks.hpp"
#include "corvantis/common/hashing.hpp"
#include "corvantis/common/logging.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/stores/kgraph/factory.hpp"
#include "corvantis/common/exceptions.hpp"
#include "corvantis/kgraph/providers/duckdb_sqlite/triplefold_internal.hpp"
#include "corvantis/stores/vectorstores/factory.hpp"

namespace corvantis::kgraph::providers::duckdb_sqlite {

using namespace detail;

namespace detail {

const core::Logger& logger() {
  static const core::Logger l = core::get_logger(DuckSqliteGraph::kLoggerName);
  return l;
}

bool debug_enabled() { return logger()->should_log(spdlog::level::debug); }

// The absolute, canonical form of a path (symbolic links resolved as far as they exist).
std::string canonical_form(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(fs::absolute(path), ec);
  return ec ? fs::absolute(path).lexically_normal().string() : canonical.string();
}

std::string cell_text(const db::Value& v) { return v.is_null() ? std::string() : v.as_text(); }

std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

}  // namespace detail

namespace {

using utils::TypeError;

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

// What the graph remembers of deletes, so that a version acknowledged before a delete and
// replayed after it (from a write-behind outbox) does not bring the fact back: per fact the
// newest version a delete removed, per slice the acknowledgement of its latest delete.
constexpr const char* kCreateFactDeletes =
    "CREATE TABLE IF NOT EXISTS fact_deletes (id TEXT PRIMARY KEY, version_at TIMESTAMP)";
constexpr const char* kCreateSliceDeletes =
    "CREATE TABLE IF NOT EXISTS slice_deletes (org_id TEXT, graph_slice_id TEXT, deleted_at TIMESTAMP, "
    "PRIMARY KEY (org_id, graph_slice_id))";

// The format the table's ids are in: 2 once every row has its kgraph::fact_id.
constexpr const char* kCreateFormat = "CREATE TABLE IF NOT EXISTS facts_format (version INTEGER)";
constexpr int kIdFormat = 2;

// The file's own id (DuckSqliteGraph::graph_uid): one row, written once.
constexpr const char* kCreateGraphUid = "CREATE TABLE IF NOT EXISTS graph_uid (uid TEXT NOT NULL)";
constexpr const char* kSelectGraphUid = "SELECT min(uid) FROM graph_uid";
constexpr const char* kInsertGraphUid =
    "INSERT INTO graph_uid SELECT gen_random_uuid()::TEXT WHERE NOT EXISTS (SELECT 1 FROM graph_uid)";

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
