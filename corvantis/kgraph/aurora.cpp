#include "corvantis/kgraph/aurora.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "corvantis/common/hashing.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/kgraph/aurora_text.hpp"
#include "corvantis/common/exceptions.hpp"
#include "corvantis/common/json_parse.hpp"

namespace corvantis::kgraph {

namespace {

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

using Param = std::optional<std::string>;

// libpq takes texts as C strings and would cut one at its first NUL, while the fact id is made
// from the whole text: a text holding NUL is refused before anything is sent.
void refuse_nul(const Param& value, const char* what) {
  if (value && value->find('\0') != std::string::npos) {
    throw utils::ValueError(std::string(what) + " must not hold a NUL character");
  }
}

// Every text of a metadata value (keys and values, at any depth).
void refuse_nul_in(const Json& value, const char* what) {
  if (value.is_string()) {
    refuse_nul(value.get_ref<const std::string&>(), what);
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      refuse_nul(it.key(), what);
      refuse_nul_in(it.value(), what);
    }
  } else if (value.is_array()) {
    for (const Json& item : value) refuse_nul_in(item, what);
  }
}

// One connection for one operation; errors carry the server's message without the password.
class Session {
 public:
  explicit Session(const std::string& dsn) : dsn_(dsn) {
    refuse_nul(dsn, "The connection string");
    // The connection string comes after connect_timeout, so a time-out it sets wins.
    const char* keywords[] = {"connect_timeout", "dbname", nullptr};
    const char* values[] = {"5", dsn.c_str(), nullptr};
    conn_ = PQconnectdbParams(keywords, values, 1);
    if (conn_ == nullptr) throw utils::Error("out of memory allocating a PostgreSQL connection");
    if (PQstatus(conn_) != CONNECTION_OK) {
      std::string message = redact_libpq_error(trimmed(PQerrorMessage(conn_)), dsn_);
      PQfinish(conn_);
      conn_ = nullptr;
      throw utils::Error(message);
    }
  }
  ~Session() {
    if (conn_ != nullptr) PQfinish(conn_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs one statement with bound text parameters; returns the result (rows or a command).
  std::unique_ptr<PGresult, void (*)(PGresult*)> exec(const std::string& sql, const std::vector<Param>& params = {}) {
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const Param& p : params) {
      refuse_nul(p, "A parameter");
      values.push_back(p ? p->c_str() : nullptr);
    }
    std::unique_ptr<PGresult, void (*)(PGresult*)> res(
        PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0),
        PQclear);
    if (!res) throw utils::Error(redact_libpq_error(trimmed(PQerrorMessage(conn_)), dsn_));
    ExecStatusType st = PQresultStatus(res.get());
    if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
      throw utils::Error(redact_libpq_error(trimmed(PQresultErrorMessage(res.get())), dsn_));
    }
    return res;
  }

 private:
  std::string dsn_;
  PGconn* conn_ = nullptr;
};

// A level bound as a statement parameter (null: every level).
Param level_param(const MaxLevel& level) { return level ? Param(std::to_string(*level)) : Param(); }

std::string cell(PGresult* res, int row, int col) {
  return PQgetisnull(res, row, col) ? std::string() : std::string(PQgetvalue(res, row, col));
}

std::optional<std::string> text_field(const Json& metadata, const char* key) {
  auto it = metadata.find(key);
  if (it == metadata.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw utils::TypeError(std::string("metadata ") + key + " must be text");
  return it->get<std::string>();
}

// A fact as upsert_fact stores it, every check passed: the same checks for upsert_fact,
// upsert_facts and check_fact.
struct PreparedFact {
  std::string id;
  std::string subject;
  std::string predicate;
  std::string object;
  std::optional<std::string> user_id;
  std::optional<std::string> org_id;
  std::string meta_json;
  std::string old_id;  // the id earlier versions gave this fact (none above level 0)
  std::int64_t level = 0;
};

PreparedFact prepare_fact(const std::string& subject, const std::string& predicate, const std::string& obj,
                          const Json& metadata) {
  if (!metadata.is_object() && !metadata.is_null()) throw utils::TypeError("metadata must be a mapping");
  const Json meta = metadata.is_null() ? Json::object() : metadata;
  // A value nesting deeper than a read allows would be stored and then never read back.
  core::check_storable_depth(meta, "fact metadata");
  PreparedFact f;
  f.user_id = text_field(meta, "user_id");
  f.org_id = text_field(meta, "org_id");
  refuse_nul(subject, "subject");
  refuse_nul(predicate, "predicate");
  refuse_nul(obj, "object");
  refuse_nul_in(meta, "metadata");
  f.level = fact_level(meta);
  f.id = kgraph::fact_id(subject, predicate, obj, f.user_id, f.org_id, f.level);
  // Earlier versions stored no levels: only a level-0 fact can have a row under an earlier id.
  f.old_id = f.level == 0 ? legacy_fact_id(subject, predicate, obj, f.user_id.value_or(""), f.org_id.value_or(""))
                          : f.id;
  f.subject = subject;
  f.predicate = predicate;
  f.object = obj;
  f.meta_json = core::json_dumps(meta, {.compact = true});
  return f;
}

// The columns an upsert writes, and its conflict clause: a row is replaced (created_at being the
// inserted one: now(), or the acknowledgement) only by an upsert of its own scope and level.
const std::string kFactColumns =
    " AS f (id, subject, predicate, object, user_id, org_id, metadata, created_at, role_level)";
const std::string kUpdateSameScope =
    " ON CONFLICT (id) DO UPDATE SET subject = EXCLUDED.subject, predicate = EXCLUDED.predicate,"
    " object = EXCLUDED.object, metadata = EXCLUDED.metadata, created_at = EXCLUDED.created_at"
    " WHERE f.user_id IS NOT DISTINCT FROM EXCLUDED.user_id AND f.org_id IS NOT DISTINCT FROM EXCLUDED.org_id"
    " AND f.role_level = EXCLUDED.role_level";

// Inside the caller's transaction: the row of this very fact under its earlier id goes.
void drop_legacy_row(Session& s, const std::string& quoted_table, const PreparedFact& f) {
  if (f.old_id == f.id) return;
  s.exec("DELETE FROM " + quoted_table +
             " WHERE id = $1 AND subject = $2 AND predicate = $3 AND object = $4"
             " AND user_id IS NOT DISTINCT FROM $5 AND org_id IS NOT DISTINCT FROM $6 AND role_level = 0",
         {f.old_id, f.subject, f.predicate, f.object, f.user_id, f.org_id});
}

// Inside the caller's transaction: the row of this very fact under its earlier id goes, and the
// row under the current id is written in one statement: a row of another user or organisation is
// left alone (the update's condition fails, so no row is returned), with no window between a
// check and the write.
void store_fact(Session& s, const std::string& quoted_table, const PreparedFact& f) {
  drop_legacy_row(s, quoted_table, f);
  auto res = s.exec("INSERT INTO " + quoted_table + kFactColumns +
                        " VALUES ($1, $2, $3, $4, $5, $6, $7::jsonb, now(), $8::bigint)" + kUpdateSameScope + " RETURNING id",
                    {f.id, f.subject, f.predicate, f.object, f.user_id, f.org_id, f.meta_json, std::to_string(f.level)});
  if (PQntuples(res.get()) == 0) throw FactIdCollision::for_upsert(f.id, f.user_id, f.org_id);
}

// A timestamp from microseconds since the epoch, exactly (SQL for parameter $n).
std::string micros_ts(int n) {
  return "('epoch'::timestamptz + $" + std::to_string(n) + "::bigint * interval '1 microsecond')";
}

// Replays and deletes that remember deletes are serialised against each other per table: a
// delete waits for replays in progress (and they for it), so neither misses what the other
// wrote. Replays share the lock.
void take_delete_lock(Session& s, const std::string& table, bool shared) {
  s.exec(std::string("SELECT pg_advisory_xact_lock") + (shared ? "_shared" : "") + "(4242, hashtext($1))", {table});
}

// The schema work on a table (creating it and what it lacks) is done by one connection at a time,
// in one transaction: PostgreSQL's "IF NOT EXISTS" does not hold between two connections creating
// the same table at once (the second fails on the catalog's unique index of type names). The
// waiting one then finds the table made and changes nothing.
void take_schema_lock(Session& s, const std::string& table) {
  s.exec("SELECT pg_advisory_xact_lock(4243, hashtext($1))", {table});
}

// The tables of deletes (AuroraGraphStore::ensure_schema), where missing.
void ensure_delete_tables(Session& s, const std::string& fact_deletes, const std::string& slice_deletes) {
  s.exec("CREATE TABLE IF NOT EXISTS " + fact_deletes + " (id TEXT PRIMARY KEY, version_at TIMESTAMPTZ NOT NULL)");
  s.exec("CREATE TABLE IF NOT EXISTS " + slice_deletes +
         " (org_id TEXT NOT NULL, graph_slice_id TEXT NOT NULL, deleted_at TIMESTAMPTZ NOT NULL,"
         " PRIMARY KEY (org_id, graph_slice_id))");
}

// Inside the caller's transaction, under the shared delete lock: a version acknowledged at
// acked_at. Returns whether it was stored.
bool store_acked(Session& s, const std::string& quoted_table, const std::string& fact_deletes,
                 const std::string& slice_deletes, const PreparedFact& f, std::int64_t acked_at) {
  // Stored with its acknowledgement, unless a newer version is stored or a delete acknowledged at
  // or after it removed a version no older (fact) or its slice (slice), in one statement.
  const std::string at = micros_ts(8);
  drop_legacy_row(s, quoted_table, f);
  auto res = s.exec("INSERT INTO " + quoted_table + kFactColumns +
                        " SELECT $1, $2, $3, $4, $5, $6, $7::jsonb, " + at + ", $9::bigint" +
                        " WHERE NOT EXISTS (SELECT 1 FROM " + fact_deletes + " d WHERE d.id = $1 AND d.version_at >= " +
                        at + ") AND NOT EXISTS (SELECT 1 FROM " + slice_deletes +
                        " x WHERE x.org_id = $6 AND x.graph_slice_id = ($7::jsonb)->>'graph_slice_id'"
                        " AND x.deleted_at >= " + at + ")" + kUpdateSameScope + " AND f.created_at <= EXCLUDED.created_at RETURNING id",
                    {f.id, f.subject, f.predicate, f.object, f.user_id, f.org_id, f.meta_json, std::to_string(acked_at),
                     std::to_string(f.level)});
  if (PQntuples(res.get()) > 0) return true;
  // Not stored: older than what is held or deleted later, unless the id is another scope's.
  auto held = s.exec("SELECT 1 FROM " + quoted_table +
                         " WHERE id = $1 AND (user_id IS DISTINCT FROM $2 OR org_id IS DISTINCT FROM $3 OR role_level <> $4::bigint)",
                     {f.id, f.user_id, f.org_id, std::to_string(f.level)});
  if (PQntuples(held.get()) > 0) throw FactIdCollision::for_upsert(f.id, f.user_id, f.org_id);
  return false;
}

// Inside the caller's transaction, under the exclusive delete lock, for a replayed version
// acknowledged at acked_at that was not stored: when a remembered delete of its slice came at or
// after its acknowledgement, the fact's stored version no newer than it (in another slice: the
// version moved while queued) is deleted and the version is remembered as deleted, so that an
// older version replayed later stays out while a newer one still lands. Returns the rows deleted.
std::int64_t drop_if_slice_deleted(Session& s, const std::string& quoted_table, const std::string& fact_deletes,
                                   const std::string& slice_deletes, const PreparedFact& f, std::int64_t acked_at) {
  const std::string at = micros_ts(6);
  auto res = s.exec("WITH covered AS (SELECT 1 FROM " + slice_deletes +
                        " x WHERE x.org_id = $3 AND x.graph_slice_id = ($5::jsonb)->>'graph_slice_id'"
                        " AND x.deleted_at >= " + at + "),"
                        " gone AS (DELETE FROM " + quoted_table +
                        " WHERE id = $1 AND user_id IS NOT DISTINCT FROM $2 AND org_id IS NOT DISTINCT FROM $3"
                        " AND role_level = $4::bigint AND created_at <= " + at +
                        " AND EXISTS (SELECT 1 FROM covered) RETURNING 1),"
                        " remembered AS (INSERT INTO " + fact_deletes + " SELECT $1, " + at +
                        " WHERE EXISTS (SELECT 1 FROM covered) ON CONFLICT (id) DO UPDATE SET version_at = GREATEST(" +
                        fact_deletes + ".version_at, EXCLUDED.version_at))"
                        " SELECT count(*) FROM gone",
                    {f.id, f.user_id, f.org_id, std::to_string(f.level), f.meta_json, std::to_string(acked_at)});
  return std::stoll(cell(res.get(), 0, 0));
}

// The security level a fact was written at. Tables made before levels existed gain the column with
// every row at level 0, the level their ids stand for.
// Asked first, so a table that has the column is not locked for the change; a table that does
// not exist yet is left to ensure_schema.
void ensure_level_column(Session& s, const std::string& quoted_table) {
  auto has = s.exec("SELECT to_regclass($1) IS NULL OR EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = "
                    "to_regclass($1) AND attname = 'role_level' AND NOT attisdropped)",
                    {quoted_table});
  if (PQntuples(has.get()) > 0 && std::string(PQgetvalue(has.get(), 0, 0)) == "t") return;
  s.exec("ALTER TABLE IF EXISTS " + quoted_table + " ADD COLUMN IF NOT EXISTS role_level BIGINT NOT NULL DEFAULT 0");
}

}  // namespace


AuroraGraphStore::AuroraGraphStore(std::string dsn, std::string table)
    : dsn_(std::move(dsn)),
      table_(std::move(table)),
      quoted_table_(quoted_table_name(table_)),
      fact_deletes_(side_table(table_, "_fact_deletes")),
      slice_deletes_(side_table(table_, "_slice_deletes")) {}

AuroraGraphStore::~AuroraGraphStore() = default;

std::string AuroraGraphStore::fact_id(const std::string& subject, const std::string& predicate, const std::string& obj,
                                      const std::optional<std::string>& user_id,
                                      const std::optional<std::string>& org_id) {
  return kgraph::fact_id(subject, predicate, obj, user_id, org_id);
}

void AuroraGraphStore::ensure_schema() {
  Session s(dsn_);
  s.exec("BEGIN");
  take_schema_lock(s, table_);
  s.exec("CREATE TABLE IF NOT EXISTS " + quoted_table_ +
         " (id TEXT PRIMARY KEY, subject TEXT NOT NULL, predicate TEXT NOT NULL, object TEXT NOT NULL,"
         " user_id TEXT, org_id TEXT, metadata JSONB NOT NULL DEFAULT '{}'::jsonb,"
         " created_at TIMESTAMPTZ NOT NULL DEFAULT now())");
  ensure_level_column(s, quoted_table_);
  ensure_delete_tables(s, fact_deletes_, slice_deletes_);
  s.exec("COMMIT");
  delete_records_ready_ = true;
}

void AuroraGraphStore::ensure_delete_records() {
  if (delete_records_ready_) return;
  Session s(dsn_);
  s.exec("BEGIN");
  take_schema_lock(s, table_);
  ensure_level_column(s, quoted_table_);
  ensure_delete_tables(s, fact_deletes_, slice_deletes_);
  s.exec("COMMIT");
  delete_records_ready_ = true;
}

std::string AuroraGraphStore::upsert_fact(const std::string& subject, const std::string& predicate,
                                          const std::string& obj, const Json& metadata) {
  const PreparedFact f = prepare_fact(subject, predicate, obj, metadata);
  // One transaction; should the write fail, the session ends without a commit and nothing changes.
  ensure_delete_records();  // a table made by an earlier version gains what it lacks
  Session s(dsn_);
  s.exec("BEGIN");
  store_fact(s, quoted_table_, f);
  s.exec("COMMIT");
  return f.id;
}

std::vector<std::string> AuroraGraphStore::upsert_facts(const std::vector<FactRecord>& facts) {
  std::vector<PreparedFact> prepared;
  prepared.reserve(facts.size());
  for (const auto& f : facts) prepared.push_back(prepare_fact(f.subject, f.predicate, f.object, f.metadata));
  std::vector<std::string> ids;
  ids.reserve(prepared.size());
  for (const auto& f : prepared) ids.push_back(f.id);
  if (prepared.empty()) return ids;
  // One connection and one transaction: all the facts or none (the connection ends with the
  // session, which rolls back a transaction left open by an error).
  // Versions acknowledged earlier (all of the batch carry their acknowledgement) land only where
  // nothing newer is stored or deleted.
  const bool acked = std::all_of(facts.begin(), facts.end(), [](const FactRecord& f) { return f.acked_at.has_value(); });
  ensure_delete_records();
  Session s(dsn_);
  s.exec("BEGIN");
  if (acked) take_delete_lock(s, table_, true);
  std::vector<std::size_t> not_stored;
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    if (acked) {
      if (!store_acked(s, quoted_table_, fact_deletes_, slice_deletes_, prepared[i], *facts[i].acked_at))
        not_stored.push_back(i);
    } else {
      store_fact(s, quoted_table_, prepared[i]);
    }
  }
  s.exec("COMMIT");
  if (not_stored.empty()) return ids;
  // A version not stored because its slice was deleted after it takes the fact's older version
  // with it. That deletes, so it runs as a delete does, under the exclusive lock (replays in
  // progress hold the shared one); should it fail, the batch is replayed again and this repeated.
  s.exec("BEGIN");
  take_delete_lock(s, table_, false);
  for (std::size_t i : not_stored)
    drop_if_slice_deleted(s, quoted_table_, fact_deletes_, slice_deletes_, prepared[i], *facts[i].acked_at);
  s.exec("COMMIT");
  return ids;
}

void AuroraGraphStore::check_fact(const std::string& subject, const std::string& predicate, const std::string& obj,
                                  const Json& metadata) {
  const PreparedFact f = prepare_fact(subject, predicate, obj, metadata);
  ensure_delete_records();  // a table made by an earlier version gains what it lacks
  Session s(dsn_);
  auto res = s.exec("SELECT user_id, org_id, role_level FROM " + quoted_table_ + " WHERE id = $1", {f.id});
  if (PQntuples(res.get()) == 0) return;
  auto held = [&](int col) {
    return PQgetisnull(res.get(), 0, col) ? std::optional<std::string>() : std::optional<std::string>(cell(res.get(), 0, col));
  };
  if (held(0) != f.user_id || held(1) != f.org_id || held(2) != std::to_string(f.level))
    throw FactIdCollision::for_upsert(f.id, f.user_id, f.org_id);
}

std::vector<Json> AuroraGraphStore::search(const std::string& query, const KGraphSearchOptions& options) {
  // Facts whose subject, predicate or object contains the query (case-insensitive); the score is
  // the share of the three parts that contain it.
  refuse_nul(query, "query");
  refuse_nul(options.user_id, "user_id");
  refuse_nul(options.org_id, "org_id");
  std::string pattern = "%";
  for (char c : query) {
    if (c == '%' || c == '_' || c == '\\') pattern.push_back('\\');
    pattern.push_back(c);
  }
  pattern.push_back('%');
  // A triple held at several levels is returned once (its newest fact the caller may read).
  std::string sql = "SELECT subject, predicate, object,"
                    " ((subject ILIKE $1)::int + (predicate ILIKE $1)::int + (object ILIKE $1)::int) / 3.0 AS score"
                    " FROM (SELECT DISTINCT ON (subject, predicate, object) subject, predicate, object, created_at, id"
                    " FROM " + quoted_table_ +
                    " WHERE (subject ILIKE $1 OR predicate ILIKE $1 OR object ILIKE $1)"
                    " AND ($2::text IS NULL OR user_id = $2) AND ($3::text IS NULL OR org_id = $3)"
                    " AND ($5::bigint IS NULL OR role_level <= $5)"
                    " ORDER BY subject, predicate, object, created_at DESC, id) t"
                    " ORDER BY score DESC, created_at DESC, id LIMIT $4";
  ensure_delete_records();  // a table made by an earlier version gains what it lacks
  Session s(dsn_);
  auto res = s.exec(sql, {pattern, options.user_id, options.org_id, std::to_string(std::max(options.k, 0)),
                          level_param(options.max_level)});
  std::vector<Json> out;
  for (int r = 0; r < PQntuples(res.get()); ++r) {
    out.push_back(Json{{"subject", cell(res.get(), r, 0)},
                       {"predicate", cell(res.get(), r, 1)},
                       {"object", cell(res.get(), r, 2)},
                       {"score", std::stod(cell(res.get(), r, 3))}});
  }
  return out;
}

std::vector<Json> AuroraGraphStore::get_neighbours(const std::string& entity, const NeighbourOptions& options) {
  refuse_nul(entity, "entity");
  refuse_nul(options.org_id, "org_id");
  refuse_nul(options.user_id, "user_id");
  const std::string scope = " AND ($3::text IS NULL OR f.org_id = $3) AND ($4::text IS NULL OR f.user_id = $4)"
                            " AND ($5::bigint IS NULL OR f.role_level <= $5)";
  std::string sql = "WITH RECURSIVE walk(entity, depth) AS ("
                    " SELECT $1::text, 0"
                    " UNION SELECT f.object, w.depth + 1 FROM " + quoted_table_ +
                    " f JOIN walk w ON f.subject = w.entity WHERE w.depth < $2" + scope +
                    ") SELECT DISTINCT f.subject, f.predicate, f.object FROM " + quoted_table_ +
                    " f JOIN walk w ON f.subject = w.entity WHERE w.depth < $2" + scope +
                    " ORDER BY 1, 2, 3";
  ensure_delete_records();  // a table made by an earlier version gains what it lacks
  Session s(dsn_);
  auto res = s.exec(sql, {entity, std::to_string(options.depth), options.org_id, options.user_id,
                          level_param(options.max_level)});
  std::vector<Json> out;
  for (int r = 0; r < PQntuples(res.get()); ++r) {
    out.push_back(Json{{"subject", cell(res.get(), r, 0)},
                       {"predicate", cell(res.get(), r, 1)},
                       {"object", cell(res.get(), r, 2)}});
  }
  return out;
}

void AuroraGraphStore::purge_expired(const PurgeOptions& options) {
  if (options.days < 0) throw utils::ValueError("days must not be negative");
  ensure_delete_records();
  Session s(dsn_);
  const std::string cutoff = "now() - make_interval(days => $1::int)";
  const std::vector<Param> days{std::to_string(options.days)};
  s.exec("BEGIN");
  s.exec("DELETE FROM " + quoted_table_ + " WHERE created_at < " + cutoff, days);
  // What is remembered of deletes goes with the facts of that age.
  s.exec("DELETE FROM " + fact_deletes_ + " WHERE version_at < " + cutoff, days);
  s.exec("DELETE FROM " + slice_deletes_ + " WHERE deleted_at < " + cutoff, days);
  s.exec("COMMIT");
}

std::int64_t AuroraGraphStore::delete_context(const DeleteContextOptions& options) {
  refuse_nul(options.org_id, "org_id");
  refuse_nul(options.graph_slice_id, "graph_slice_id");
  // Facts named by the caller: their ids (a record the graph would refuse names no stored fact).
  const std::int64_t at = options.acked_at.value_or(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  std::vector<std::pair<std::string, std::int64_t>> named;  // id, acknowledgement of the named version
  for (const FactRecord& f : options.facts) {
    try {
      const PreparedFact p = prepare_fact(f.subject, f.predicate, f.object, f.metadata);
      if (p.org_id == options.org_id) named.emplace_back(p.id, f.acked_at.value_or(at));
    } catch (const utils::ValueError&) {
      // A record the store would refuse names no stored fact.
    } catch (const utils::TypeError&) {
      // The same.
    }
  }
  auto changed = [](PGresult* res) {
    const char* n = PQcmdTuples(res);
    return (n != nullptr && *n != '\0') ? std::stoll(n) : 0LL;
  };
  ensure_delete_records();
  Session s(dsn_);
  s.exec("BEGIN");
  take_delete_lock(s, table_, false);
  // The delete is remembered first (each removed fact's version, the slice's time), then done.
  // With acked_at only rows no newer than the delete go.
  const std::string rows = " WHERE org_id = $1 AND metadata->>'graph_slice_id' = $2 AND ($3::boolean OR created_at <= " +
                           micros_ts(4) + ")";
  const std::vector<Param> slice{options.org_id, options.graph_slice_id, options.acked_at ? "false" : "true",
                                 std::to_string(at)};
  s.exec("INSERT INTO " + fact_deletes_ + " SELECT id, created_at FROM " + quoted_table_ + rows +
             " ON CONFLICT (id) DO UPDATE SET version_at = GREATEST(" + fact_deletes_ +
             ".version_at, EXCLUDED.version_at)",
         slice);
  std::int64_t deleted = changed(s.exec("DELETE FROM " + quoted_table_ + rows, slice).get());
  for (const auto& [id, version] : named) {
    const std::vector<Param> p{id, options.org_id, std::to_string(version)};
    deleted += changed(
        s.exec("DELETE FROM " + quoted_table_ + " WHERE id = $1 AND org_id = $2 AND created_at <= " + micros_ts(3), p)
            .get());
    s.exec("INSERT INTO " + fact_deletes_ + " VALUES ($1, " + micros_ts(2) +
               ") ON CONFLICT (id) DO UPDATE SET version_at = GREATEST(" + fact_deletes_ +
               ".version_at, EXCLUDED.version_at)",
           {id, std::to_string(version)});
  }
  s.exec("INSERT INTO " + slice_deletes_ + " VALUES ($1, $2, " + micros_ts(3) +
             ") ON CONFLICT (org_id, graph_slice_id) DO UPDATE SET deleted_at = GREATEST(" + slice_deletes_ +
             ".deleted_at, EXCLUDED.deleted_at)",
         {options.org_id, options.graph_slice_id, std::to_string(at)});
  s.exec("COMMIT");
  return deleted;
}

std::vector<Json> AuroraGraphStore::fetch_by_metadata(const FetchByMetadataOptions& options) {
  if (!options.filters.is_object()) throw utils::TypeError("filters must be a mapping");
  std::string sql = "SELECT subject, predicate, object, metadata::text FROM " + quoted_table_ + " WHERE org_id = $1";
  refuse_nul(options.org_id, "org_id");
  std::vector<Param> params{options.org_id};
  for (auto it = options.filters.begin(); it != options.filters.end(); ++it) {
    if (!it.value().is_string()) throw utils::TypeError("filter values must be text");
    refuse_nul(it.key(), "A filter key");
    refuse_nul(it.value().get<std::string>(), "A filter value");
    // Keys and values are both bound: a filter never changes the statement.
    params.push_back(it.key());
    sql += " AND metadata->>$" + std::to_string(params.size()) + "::text";
    params.push_back(it.value().get<std::string>());
    sql += " = $" + std::to_string(params.size());
  }
  sql += " ORDER BY created_at, id";
  ensure_delete_records();  // a table made by an earlier version gains what it lacks
  Session s(dsn_);
  auto res = s.exec(sql, params);
  std::vector<Json> out;
  for (int r = 0; r < PQntuples(res.get()); ++r) {
    out.push_back(Json{{"subject", cell(res.get(), r, 0)},
                       {"predicate", cell(res.get(), r, 1)},
                       {"object", cell(res.get(), r, 2)},
                       {"metadata", core::parse_json_bounded(cell(res.get(), r, 3))}});
  }
  return out;
}

std::int64_t AuroraGraphStore::count() {
  ensure_delete_records();  // a table made by an earlier version gains what it lacks
  Session s(dsn_);
  auto res = s.exec("SELECT COUNT(*) FROM " + quoted_table_);
  return PQntuples(res.get()) > 0 ? std::stoll(cell(res.get(), 0, 0)) : 0;
}

}  // namespace corvantis::kgraph
