// DuckSqliteGraph's upserts: one fact, a batch in one statement, a replayed batch whose versions
// land only where nothing newer is stored or deleted; and the checks every write path shares.
#include <algorithm>
#include <map>
#include <set>

#include "corvantis/common/exceptions.hpp"
#include "corvantis/common/json_parse.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/kgraph/providers/duckdb_sqlite/triplefold.hpp"
#include "corvantis/kgraph/providers/duckdb_sqlite/triplefold_internal.hpp"

namespace corvantis::kgraph::providers::duckdb_sqlite {

using namespace detail;

namespace {

using utils::TypeError;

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

// A row of the same fact and scope under the id earlier versions gave it.
constexpr const char* kDeleteLegacy =
    "DELETE FROM facts WHERE id = ? AND subject = ? AND predicate = ? AND obj = ? AND user_id = ? AND org_id = ? "
    "AND role_level = 0";

// FactIdCollision when the fact's id is stored under another user or organisation.
void refuse_if_held_elsewhere(db::Connection& conn, const PreparedFact& f) {
  const db::Result held = conn.query("SELECT user_id, org_id, role_level FROM facts WHERE id = ?", {f.id});
  if (held.empty()) return;
  if (held[0][0].text_or_null() != std::optional<std::string>(f.user_id) ||
      held[0][1].text_or_null() != std::optional<std::string>(f.org_id) ||
      (held[0][2].is_null() ? 0 : held[0][2].as_int()) != f.level)
    throw FactIdCollision::for_upsert(f.id, f.user_id, f.org_id);
}

}  // namespace

namespace detail {

// A text of the metadata ("" when the key is missing); TypeError when present but not text.
std::string scope_text(const Json& metadata, const char* key) {
  auto it = metadata.find(key);
  if (it == metadata.end()) return "";
  if (!it->is_string()) throw TypeError(std::string(key) + " must be a str, not " + it->type_name());
  return it->get<std::string>();
}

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

}  // namespace detail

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

}  // namespace corvantis::kgraph::providers::duckdb_sqlite
