#pragma once
// The fact-graph interface. Keyword options are options structs:
//   graph.search("q", {.user_id = "u1", .org_id = "o1", .k = 5});
// Virtual functions take no default arguments; pass {} for the defaults.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvantis/common/export.hpp"
#include "corvantis/common/json.hpp"
#include "corvantis/common/exceptions.hpp"

namespace corvantis::kgraph {

// An upsert whose fact id is held by a row of another user or organisation (with fact_id() below
// only a SHA-256 collision gets there). The stored fact is left unchanged.
class CORVANTIS_API FactIdCollision : public utils::ValueError {
 public:
  using utils::ValueError::ValueError;
  ~FactIdCollision() override;
  // The error for an upsert of `id` by this user and organisation ("None" for a missing one). It
  // says only that this fact was not stored: neither that the id is held nor by whom.
  static FactIdCollision for_upsert(const std::string& id, const std::optional<std::string>& user_id,
                                    const std::optional<std::string>& org_id);
};

// The id of a fact: lower-case hex SHA-256 of "kg-fact/2" and a newline, then each field as its
// length in bytes, ":" and its bytes (subject, predicate, object, user id, organisation id); a
// missing user or organisation is written "-", apart from the empty text. Distinct facts or scopes
// never share an id, and no memory item id (made with a prefix of its own) equals one.
CORVANTIS_API std::string fact_id(const std::string& subject, const std::string& predicate, const std::string& obj,
                                  const std::optional<std::string>& user_id, const std::optional<std::string>& org_id);
// The id of a fact written at a security level (the "role_level" of its metadata, see fact_level):
// level 0 is the id above, so facts stored before levels existed keep theirs; any other level
// appends "role_level=<level>" as a sixth length-prefixed field. The same triple of one scope at
// two levels is two facts with two ids.
CORVANTIS_API std::string fact_id(const std::string& subject, const std::string& predicate, const std::string& obj,
                                  const std::optional<std::string>& user_id, const std::optional<std::string>& org_id,
                                  std::int64_t role_level);
// The level a fact is stored at: its metadata's "role_level", read as memory items' levels are
// (an integer; a real is truncated, an integer text parsed; 0 when missing or unreadable).
CORVANTIS_API std::int64_t fact_level(const Json& metadata);
// The id facts were stored under by earlier versions: SHA-256 of "subject|predicate|object"
// followed by the user id and the organisation id, with nothing between them (ambiguous: user "5"
// of organisation "12" and user "51" of organisation "2" share it). Used only to find such facts.
CORVANTIS_API std::string legacy_fact_id(const std::string& subject, const std::string& predicate,
                                         const std::string& obj, const std::string& user_id,
                                         const std::string& org_id);

// The highest fact level a read sees. A read made for a request passes the request's level; the
// default sees only level 0, and std::nullopt (every level) is for maintenance reads.
using MaxLevel = std::optional<std::int64_t>;

struct KGraphSearchOptions {
  std::optional<std::string> user_id = {};
  std::optional<std::string> org_id = {};
  int k = 5;
  // Facts above this level are not returned.
  MaxLevel max_level = 0;
};

struct NeighbourOptions {
  int depth = 2;
  // Optional scope of the walk, for callers acting on behalf of one request: only facts of that
  // organisation and/or user are followed. Without them every fact is followed.
  std::optional<std::string> org_id = std::nullopt;
  std::optional<std::string> user_id = std::nullopt;
  // Facts above this level are neither started from nor followed.
  MaxLevel max_level = 0;
};

struct PurgeOptions {
  int days = 90;
};

// One fact of a batch upsert (upsert_facts).
struct FactRecord {
  std::string subject;
  std::string predicate;
  std::string object;
  Json metadata;
  // When this version was acknowledged (microseconds since the Unix epoch, UTC), for a fact
  // replayed from a write-behind outbox: it is stored with that time, and only when the graph
  // holds no newer version of the fact and no delete acknowledged after it covers it (a later
  // acknowledged operation wins, whenever this one arrives). When a delete of its slice
  // acknowledged after it is remembered, the version is deleted instead: the graph's version of
  // the fact no newer than it (in another slice, the fact having moved while this version was
  // queued) goes too. Unset: stored now, unconditionally.
  std::optional<std::int64_t> acked_at = std::nullopt;
};

struct DeleteContextOptions {
  std::string org_id = {};
  std::string graph_slice_id = {};
  // When the delete was acknowledged (microseconds since the Unix epoch, UTC), for a delete
  // replayed from a write-behind outbox: only facts whose stored version is no newer are deleted,
  // and the graph remembers the delete so that no version acknowledged before it lands later.
  // Unset: now, and every fact of the slice goes.
  std::optional<std::int64_t> acked_at = std::nullopt;
  // Facts of the organisation whose latest version acknowledged before the delete lies in the
  // slice while the graph may still hold an older version of them in another slice (a fact that
  // moved into the slice while its move was queued): deleted too, unless the graph holds a
  // version newer than the record's acked_at.
  std::vector<FactRecord> facts = {};
};

struct FetchByMetadataOptions {
  std::string org_id = {};
  Json filters = Json::object();  // text keys to text values
};

class CORVANTIS_API KGraphBase {
 public:
  KGraphBase() = default;
  virtual ~KGraphBase();
  KGraphBase(const KGraphBase&) = delete;
  KGraphBase& operator=(const KGraphBase&) = delete;

  // Inserts or replaces the fact at the level of its metadata (fact_level); returns its id.
  virtual std::string upsert_fact(const std::string& subject, const std::string& predicate, const std::string& obj,
                                  const Json& metadata) = 0;
  // Upserts the facts in their order, as upsert_fact would one after the other, and returns their
  // ids. A graph with transactions stores them all or none; this default calls upsert_fact for each
  // (the facts before a failing one stay stored), so a caller replaying a batch after a failure
  // relies on upsert_fact being idempotent.
  virtual std::vector<std::string> upsert_facts(const std::vector<FactRecord>& facts);
  // Throws the error upsert_fact would refuse this fact with for good (TypeError, ValueError,
  // FactIdCollision), storing nothing. Any other error means the graph could not be asked now (an
  // outage), not that the fact is refused. This default checks that metadata is a mapping.
  virtual void check_fact(const std::string& subject, const std::string& predicate, const std::string& obj,
                          const Json& metadata);
  // Facts for the query at or below options.max_level: mappings with "subject", "predicate",
  // "object", "score"; each triple once.
  virtual std::vector<Json> search(const std::string& query, const KGraphSearchOptions& options) = 0;
  // Facts around an entity at or below options.max_level: mappings with "subject", "predicate",
  // "object".
  virtual std::vector<Json> get_neighbours(const std::string& entity, const NeighbourOptions& options) = 0;
  // Deletes the facts older than options.days days.
  virtual void purge_expired(const PurgeOptions& options) = 0;
  // Deletes the facts of one organisation's graph slice (and options.facts); returns how many
  // were deleted.
  virtual std::int64_t delete_context(const DeleteContextOptions& options) = 0;
  // Facts of one organisation whose metadata holds the filters: "subject", "predicate",
  // "object", "metadata".
  virtual std::vector<Json> fetch_by_metadata(const FetchByMetadataOptions& options) = 0;

  // ---- What health checks and the caching layer read of a graph (all optional).
  // Whether the graph keeps a database connection of its own (`conn`).
  virtual bool has_conn() const;
  // Runs one fixed statement of ours on that connection and returns its first row as a JSON
  // array (nullopt when there is no row). Throws TypeError when the graph has no connection.
  virtual std::optional<Json> conn_fetchone(const std::string& sql);
  // Path of the graph's database file, where it has one.
  virtual std::optional<std::string> db_path() const;
  // Database files of other graphs whose facts this graph took over (merged into its own); writes
  // meant for them belong to this graph now.
  virtual std::vector<std::string> adopted_db_paths() const;
  // A random id stored inside the graph's database file when the file was made (or first opened
  // by a version that keeps one): it stays with the file when the file, or its directory, is
  // moved, and a copy of the file has it too. Empty for a graph without one.
  virtual std::string graph_uid() const;
  // Connection string of a graph kept in a PostgreSQL-compatible server (nullopt otherwise).
  virtual std::optional<std::string> dsn() const;
  // Table holding that graph's facts ("kg_triples" by default).
  virtual std::string table_name() const;
  // Class name of the concrete graph ("DuckSqliteGraph").
  virtual std::string class_name() const;
};

}  // namespace corvantis::kgraph
