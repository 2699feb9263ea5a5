#pragma once
// Internal to the DuckDB fact graph's sources (not installed, not included by triplefold.hpp): the
// helpers and statements they share. DuckSqliteGraph's parts:
//
//   triplefold.cpp          creation and initialisation, the schema and its migrations, moving facts
//                           to their current ids, the pure helpers, the factory's registration
//   triplefold_facts.cpp    upserts of one fact and of a batch (replayed versions included), and
//                           the checks every write path shares
//   triplefold_deletes.cpp  deletes of slices and facts, the purge, and what replays learn of them
//   triplefold_mirrors.cpp  the facts' mirrors in the vector store: writing them, writing again at
//                           start those the store lacks, the marks of durable mirrors, saves
//   triplefold_walks.cpp    search, neighbour walks, metadata fetches and the rows search knows
//   triplefold_merge.cpp    merging the facts of graph files kept elsewhere
//
// Thread rules: the helpers keep no state of their own (the module logger is made once, on first
// use); statements run on the caller's connection, which serialises them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "corvantis/common/json.hpp"
#include "corvantis/common/logging.hpp"
#include "corvantis/db/duck.hpp"
#include "corvantis/kgraph/providers/duckdb_sqlite/triplefold.hpp"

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

namespace corvantis::kgraph::providers::duckdb_sqlite::detail {

// The module logger, and whether it writes debug lines.
const core::Logger& logger();
bool debug_enabled();

// The absolute, canonical form of a path (symbolic links resolved as far as they exist).
std::string canonical_form(const std::string& path);

// A cell as text, "" for NULL.
std::string cell_text(const db::Value& v);

// "?, ?, ..." with n placeholders.
std::string placeholders(std::size_t n);

// A text of the metadata ("" when the key is missing); TypeError when present but not text.
std::string scope_text(const Json& metadata, const char* key);

// Whether a stored document is the mirror of this fact (same text, user and organisation).
bool is_mirror_of(const core::Document& doc, const std::string& triple, const std::string& user_id,
                  const std::string& org_id);

// The stored metadata of a row as a mapping naming the row's scope (an unreadable one as {}).
Json row_metadata(const db::Value& meta, const std::string& user_id, const std::string& org_id);

// The metadata of a fact's mirror: clamped, naming the fact's scope and level, marked as a fact.
Json mirror_metadata(const Json& metadata);

// The columns mirror_rows reads.
inline constexpr const char* kMirrorColumns =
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

// The checks of an upsert, before anything is written (see triplefold_facts.cpp).
PreparedFact prepare_fact(const std::string& subject, const std::string& predicate, const std::string& obj,
                          const Json& metadata);

// For a replayed version that was not stored, inside the caller's transaction: the fact's older
// version goes when a remembered delete of its slice covers the version (see triplefold_deletes.cpp).
std::int64_t drop_if_slice_deleted(db::Connection& conn, const PreparedFact& f, std::int64_t acked);

}  // namespace corvantis::kgraph::providers::duckdb_sqlite::detail
