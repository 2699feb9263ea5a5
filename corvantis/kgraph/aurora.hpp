#pragma once
// A fact graph kept in a PostgreSQL-compatible server (Aurora, RDS or a plain PostgreSQL), a
// stand-in for the DuckDB graph. It holds a connection string and a table name and opens one
// connection per operation (connect time-out 5 s unless the connection string sets one).
//
//   kgraph::AuroraGraphStore store("host=db port=5432 user=kg password=... dbname=kg");
//   store.ensure_schema();                                   // CREATE TABLE IF NOT EXISTS
//   store.upsert_fact("alice", "works_at", "acme", {{"user_id", "u1"}, {"org_id", "o1"}});
//   store.search("alice", {.user_id = "u1", .org_id = "o1"});
//   store.count();
//
// Table (default "kg_triples"): id TEXT PRIMARY KEY, subject, predicate, object TEXT, user_id,
// org_id TEXT, metadata JSONB, created_at TIMESTAMPTZ (the acknowledgement of the stored version:
// the time of the upsert, or FactRecord::acked_at for a version replayed by a write-behind
// outbox, which lands only when nothing newer is stored or deleted; deletes are remembered in
// two tables beside it, see ensure_delete_records), role_level BIGINT (the level of the request
// that wrote the fact, its metadata's "role_level"; added, default 0, to a table made before).
// Searches and walks see facts up to their options' max_level; the same triple at two levels is
// two rows, returned once. The table name must be a plain identifier,
// optionally schema-qualified (ValueError at construction otherwise). Values are always bound
// as parameters. Error texts never carry the connection string's password.
//
// Fact ids are kgraph::fact_id: length-prefixed fields, so distinct facts and scopes never share
// one, and a fact stored without a user or organisation (NULL) is a scope of its own, apart from
// the empty text, with an id of its own. An upsert never takes over a row stored under another
// user or organisation: it throws FactIdCollision and leaves the row as it was. A row stored by an
// earlier version under kgraph::legacy_fact_id is found and deleted by the statements as before
// (none of them selects by id); an upsert of the same fact and scope replaces it by the row under
// the current id, in one transaction.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvantis/common/export.hpp"
#include "corvantis/common/json.hpp"
#include "corvantis/stores/kgraph/base.hpp"
#include "corvantis/common/exceptions.hpp"

namespace corvantis::kgraph {

class CORVANTIS_API AuroraGraphStore : public KGraphBase {
 public:
  explicit AuroraGraphStore(std::string dsn, std::string table = "kg_triples");
  ~AuroraGraphStore() override;

  // Creates the table and its indexes when missing, and what later versions added (the level
  // column, the tables of deletes), in one transaction under an advisory lock keyed by the table
  // name: processes starting at once on a new table all succeed.
  void ensure_schema();
  // Creates where missing what the store remembers of deletes, beside the table:
  // "<table>_fact_deletes" (per fact id the newest version a delete removed) and
  // "<table>_slice_deletes" (per organisation and slice the acknowledgement of its latest
  // delete); a version acknowledged no later than either is never stored by a replay
  // (FactRecord::acked_at), and one its slice's delete covers also deletes the fact's stored
  // version no newer than it (under the exclusive delete lock) and is remembered as deleted; and
  // the level column where the table lacks it. Run once per object before its first operation;
  // purge_expired forgets the deletes with the facts.
  void ensure_delete_records();

  // Stores or replaces the fact; returns its id. metadata must be a mapping (or null); its
  // "user_id" and "org_id", when present and not null, must be texts (TypeError otherwise).
  // Throws FactIdCollision, changing nothing, when the id is held by a fact of another user or
  // organisation.
  std::string upsert_fact(const std::string& subject, const std::string& predicate, const std::string& obj,
                          const Json& metadata) override;
  // The facts over one connection in one transaction: all stored or none.
  std::vector<std::string> upsert_facts(const std::vector<FactRecord>& facts) override;
  // What upsert_fact refuses (metadata that is not a mapping or null, scope ids that are not
  // text, texts holding NUL, metadata nesting deeper than core::kMaxStoredValueDepth, an id held
  // by another scope), found without writing. A server that cannot be reached is utils::Error.
  void check_fact(const std::string& subject, const std::string& predicate, const std::string& obj,
                  const Json& metadata) override;
  std::vector<Json> search(const std::string& query, const KGraphSearchOptions& options) override;
  std::vector<Json> get_neighbours(const std::string& entity, const NeighbourOptions& options) override;
  void purge_expired(const PurgeOptions& options) override;
  std::int64_t delete_context(const DeleteContextOptions& options) override;
  std::vector<Json> fetch_by_metadata(const FetchByMetadataOptions& options) override;

  // Number of stored facts.
  std::int64_t count();

  std::optional<std::string> dsn() const override { return dsn_; }
  std::string table_name() const override { return table_; }
  std::string class_name() const override { return "AuroraGraphStore"; }

  // Fact id: kgraph::fact_id (a missing user or organisation is written apart from "").
  static std::string fact_id(const std::string& subject, const std::string& predicate, const std::string& obj,
                             const std::optional<std::string>& user_id, const std::optional<std::string>& org_id);

 private:
  std::string dsn_;
  std::string table_;
  std::string quoted_table_;
  std::string fact_deletes_;
  std::string slice_deletes_;
  std::atomic<bool> delete_records_ready_{false};
};

}  // namespace corvantis::kgraph
