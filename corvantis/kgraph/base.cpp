/*
 * Fallback answers for a graph store with no database: the queries report no connection, path or
 * DSN, while fetching a row throws.
 */
#include "corvantis/kgraph/base.hpp"

#include "corvantis/utils/exceptions.hpp"
#include "corvantis/vectorstores/base.hpp"

namespace corvantis::kgraph {

KGraphBase::~KGraphBase() = default;

bool KGraphBase::has_conn() const { return false; }

std::optional<Json> KGraphBase::conn_fetchone(const std::string&) {
  throw utils::TypeError(class_name() + " has no database connection");
}

std::optional<std::string> KGraphBase::db_path() const { return std::nullopt; }

std::optional<std::string> KGraphBase::dsn() const { return std::nullopt; }

std::string KGraphBase::table_name() const { return "kg_triples"; }

// typeid(*this) looks up the run-time type, so the TypeError above names the derived backend.
std::string KGraphBase::class_name() const { return vectorstores::short_class_name(typeid(*this)); }

}  // namespace corvantis::kgraph
