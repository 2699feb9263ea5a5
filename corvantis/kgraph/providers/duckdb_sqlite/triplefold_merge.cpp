// DuckSqliteGraph's merges of graph files kept elsewhere (such as those earlier versions kept in
// each memory tier's directory): each file's facts once, recognised by path and by content.
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>

#include "corvantis/common/hashing.hpp"
#include "corvantis/common/exceptions.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/kgraph/providers/duckdb_sqlite/triplefold.hpp"
#include "corvantis/kgraph/providers/duckdb_sqlite/triplefold_internal.hpp"

namespace corvantis::kgraph::providers::duckdb_sqlite {

using namespace detail;

namespace {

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

}  // namespace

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

}  // namespace corvantis::kgraph::providers::duckdb_sqlite
