/*
 * Supplies the id scheme of facts and the default behaviour of a graph. Ids are SHA-256 hashes
 * over one length-prefixed text, built by a shared helper so that both fact_id() overloads agree.
 * KGraphBase implements the optional queries for a graph without a database connection or file,
 * and a concrete graph overrides those that apply to it.
 */
#include "corvantis/stores/kgraph/base.hpp"

#include "corvantis/common/hashing.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/common/exceptions.hpp"
#include "corvantis/stores/memory/types.hpp"
#include "corvantis/stores/vectorstores/base.hpp"

namespace corvantis::kgraph {

// Defined out of line so that the class has one home for its vtable and type information.
FactIdCollision::~FactIdCollision() = default;

FactIdCollision FactIdCollision::for_upsert(const std::string& id, const std::optional<std::string>& user_id,
                                            const std::optional<std::string>& org_id) {
  auto shown = [](const std::optional<std::string>& v) { return v ? core::repr_string(*v) : std::string("None"); };
  return FactIdCollision("upsert_fact: the fact of user " + shown(user_id) + " in organisation " + shown(org_id) +
                         " was not stored (fact id " + id + ")");
}

namespace {
// The hashed text of a fact id: the header, then the length-prefixed fields.
std::string fact_id_data(const std::string& subject, const std::string& predicate, const std::string& obj,
                         const std::optional<std::string>& user_id, const std::optional<std::string>& org_id) {
  // The header keeps these hashes apart from those of other kinds of data.
  std::string data = "kg-fact/2\n";
  core::append_length_prefixed(data, subject);
  core::append_length_prefixed(data, predicate);
  core::append_length_prefixed(data, obj);
  // User first, then organisation; changing the order would change the ids. User "5" of
  // organisation "12" adds "1:52:12", while user "51" of organisation "2" adds "2:511:2".
  for (const auto* scope : {&user_id, &org_id}) {
    if (*scope) {
      core::append_length_prefixed(data, **scope);
    } else {
      // A length prefix starts with a digit, so "-" cannot be mistaken for a present value; an
      // empty text gives "0:" instead.
      data += '-';
    }
  }
  return data;
}
}  // namespace

std::string fact_id(const std::string& subject, const std::string& predicate, const std::string& obj,
                    const std::optional<std::string>& user_id, const std::optional<std::string>& org_id) {
  return core::sha256_hex(fact_id_data(subject, predicate, obj, user_id, org_id));
}

std::string fact_id(const std::string& subject, const std::string& predicate, const std::string& obj,
                    const std::optional<std::string>& user_id, const std::optional<std::string>& org_id,
                    std::int64_t role_level) {
  std::string data = fact_id_data(subject, predicate, obj, user_id, org_id);
  // Level 2 appends "12:role_level=2". Level 0 appends nothing, which makes the result equal to
  // that of the overload without a level.
  if (role_level != 0) core::append_length_prefixed(data, "role_level=" + std::to_string(role_level));
  return core::sha256_hex(data);
}

std::int64_t fact_level(const Json& metadata) { return agents::memory::role_level_of(metadata); }

std::string legacy_fact_id(const std::string& subject, const std::string& predicate, const std::string& obj,
                           const std::string& user_id, const std::string& org_id) {
  return core::sha256_hex(subject + "|" + predicate + "|" + obj + user_id + org_id);
}

KGraphBase::~KGraphBase() = default;

std::vector<std::string> KGraphBase::upsert_facts(const std::vector<FactRecord>& facts) {
  std::vector<std::string> ids;
  ids.reserve(facts.size());
  // Each id stands at the index of its fact, and a repeated fact gets an entry each time. An
  // exception from upsert_fact leaves the loop, so the caller receives no ids at all.
  for (const auto& f : facts) ids.push_back(upsert_fact(f.subject, f.predicate, f.object, f.metadata));
  return ids;
}

void KGraphBase::check_fact(const std::string&, const std::string&, const std::string&, const Json& metadata) {
  // Null is not a mapping either, so a FactRecord whose metadata was never set is refused here.
  if (!metadata.is_object())
    throw utils::TypeError(std::string("metadata must be a mapping, not ") + metadata.type_name());
}

bool KGraphBase::has_conn() const { return false; }

std::optional<Json> KGraphBase::conn_fetchone(const std::string&) {
  // A graph that overrides has_conn() to return true must override this as well, or callers that
  // trust it end up here.
  throw utils::TypeError(class_name() + " has no database connection");
}

std::optional<std::string> KGraphBase::db_path() const { return std::nullopt; }

std::vector<std::string> KGraphBase::adopted_db_paths() const { return {}; }
std::string KGraphBase::graph_uid() const { return ""; }

std::optional<std::string> KGraphBase::dsn() const { return std::nullopt; }

std::string KGraphBase::table_name() const { return "kg_triples"; }

// typeid on a polymorphic object yields its dynamic type, so a derived graph reports its own name
// without an override.
std::string KGraphBase::class_name() const { return vectorstores::short_class_name(typeid(*this)); }

}  // namespace corvantis::kgraph
