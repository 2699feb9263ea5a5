// DuckSqliteGraph's deletes: of a slice and the facts a caller names, the purge by age, and what
// the graph remembers of deletes so that a version replayed after one does not bring its fact back.
#include <string>
#include <utility>
#include <vector>

#include "corvantis/common/exceptions.hpp"
#include "corvantis/kgraph/providers/duckdb_sqlite/triplefold.hpp"
#include "corvantis/kgraph/providers/duckdb_sqlite/triplefold_internal.hpp"

namespace corvantis::kgraph::providers::duckdb_sqlite {

using namespace detail;

namespace {

using utils::ValueError;

// The cutoff is bound as a TIMESTAMP in UTC wall time, the form created_at is stored in.
constexpr const char* kPurge = "DELETE FROM facts WHERE created_at < ?";

// The rows a delete of a slice removes. Parameters: org_id, graph_slice_id, whether every row of
// the slice goes (a delete made now), the delete's acknowledgement (microseconds since the epoch):
// otherwise only rows no newer than it go.
constexpr const char* kSliceRows =
    "org_id = ? AND json_extract_string(metadata, '$.graph_slice_id') = ? "
    "AND (? OR created_at <= make_timestamp(?))";

// A delete remembered (tables made by ensure_delete_records): per fact the newest version a delete
// removed, per slice the acknowledgement of its latest delete.
constexpr const char* kRecordFactDelete =
    "INSERT INTO fact_deletes VALUES (?, make_timestamp(?)) "
    "ON CONFLICT (id) DO UPDATE SET version_at = greatest(version_at, excluded.version_at)";
constexpr const char* kRecordSliceDelete =
    "INSERT INTO slice_deletes VALUES (?, ?, make_timestamp(?)) "
    "ON CONFLICT (org_id, graph_slice_id) DO UPDATE SET deleted_at = greatest(deleted_at, excluded.deleted_at)";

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

}  // namespace

namespace detail {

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

}  // namespace detail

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

}  // namespace corvantis::kgraph::providers::duckdb_sqlite
