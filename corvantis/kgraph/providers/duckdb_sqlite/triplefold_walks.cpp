// DuckSqliteGraph's reads: similarity search over the mirrors, neighbour walks over the table,
// fetches by metadata, and the rows search keeps known.
#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "corvantis/common/exceptions.hpp"
#include "corvantis/common/json_parse.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/kgraph/providers/duckdb_sqlite/triplefold.hpp"
#include "corvantis/kgraph/providers/duckdb_sqlite/triplefold_internal.hpp"

namespace corvantis::kgraph::providers::duckdb_sqlite {

using namespace detail;

namespace {

using utils::TypeError;
using utils::ValueError;

// The most rows the search keeps known (see KnownFact); past it they are all forgotten.
constexpr std::size_t kMaxKnownFacts = 100000;

constexpr const char* kFetchPrefix = "SELECT subject, predicate, obj, metadata FROM facts WHERE ";

Json neighbour_row(const db::Row& row) {
  Json r = Json::object();
  r["subject"] = row[0].is_null() ? Json() : Json(row[0].as_text());
  r["predicate"] = row[1].is_null() ? Json() : Json(row[1].as_text());
  r["object"] = row[2].is_null() ? Json() : Json(row[2].as_text());
  return r;
}

}  // namespace

std::string DuckSqliteGraph::neighbour_sql(bool by_org, bool by_user, bool by_level) {
  std::string anchor_scope, step_scope;
  if (by_org) {
    anchor_scope += " AND org_id = ?";
    step_scope += " AND f.org_id = ?";
  }
  if (by_user) {
    anchor_scope += " AND user_id = ?";
    step_scope += " AND f.user_id = ?";
  }
  if (by_level) {
    anchor_scope += " AND role_level <= ?";
    step_scope += " AND f.role_level <= ?";
  }
  // Each level holds each fact once (UNION over the level and the fact's id): a fact reached along
  // several paths on one level is one row of that level, so a level never holds more rows than
  // there are facts and the work grows with the depth, not exponentially with it. A fact on several
  // levels, and a cycle repeating until the depth ends it, still give one row per level.
  std::string sql;
  sql += "WITH RECURSIVE hop(n, id, s, p, o) AS (\n";
  sql += "SELECT 1, id, subject, predicate, obj FROM facts\n";
  sql += anchor_scope.empty() ? "WHERE subject = ? OR obj = ?\n" : "WHERE (subject = ? OR obj = ?)" + anchor_scope + "\n";
  sql += "UNION\n";
  sql += "SELECT n + 1, f.id, f.subject, f.predicate, f.obj\n";
  sql += "FROM facts f\n";
  sql += "JOIN hop h ON f.subject = h.o\n";
  sql += "WHERE n < ?" + step_scope + "\n";
  sql += ")\n";
  sql += "SELECT s, p, o, n FROM hop;";
  return sql;
}

// ------------------------------------------------------------------ queries

void DuckSqliteGraph::forget_known_facts() {
  std::lock_guard lock(known_mu_);
  known_facts_.clear();
  ++known_generation_;
}

std::vector<Json> DuckSqliteGraph::search(const std::string& query, const KGraphSearchOptions& options) {
  if (!options.user_id) throw TypeError("user_id must be a str, not NoneType");
  if (!options.org_id) throw TypeError("org_id must be a str, not NoneType");
  const std::string& user_id = *options.user_id;
  const std::string& org_id = *options.org_id;
  if (debug_enabled()) {
    logger()->debug("KG search: query={} user={} org={} k={}", core::utf8_prefix(query, 60), user_id, org_id,
                    options.k);
  }
  std::vector<Json> hits;
  if (!vector_store_) {
    logger()->warn("KG search skipped: vector store not available");
    return hits;
  }
  // Only marked mirrors, unless rows under earlier ids (with unmarked mirrors) may remain: then
  // every document of the scope, more of them, each checked below.
  const bool legacy = legacy_rows_.load();
  Json filter = Json::object();
  filter["user_id"] = user_id;
  filter["org_id"] = org_id;
  if (!legacy) filter[std::string(agents::memory::kKindKey)] = std::string(agents::memory::kFactKind);
  // Mirrors name their fact's level (those written before levels existed name none: level 0).
  if (options.max_level)
    filter["$not"] = Json{{std::string(agents::memory::kRoleLevelKey), Json{{"$gt", *options.max_level}}}};
  const int asked = legacy ? std::max(options.k * 4, options.k + 20) : options.k;
  auto pairs = vector_store_->similarity_search_with_score(query, {.k = asked, .filter = std::move(filter)});
  // A document is a fact only when it is the mirror of a row of this scope: same id, same text.
  // Rows found before are known; the others are read in one query.
  std::map<std::string, KnownFact> rows;
  db::Params params{user_id, org_id};
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(known_mu_);
    generation = known_generation_;
    for (const auto& pair : pairs) {
      if (!pair.first.id) continue;
      if (auto it = known_facts_.find(*pair.first.id); it != known_facts_.end()) {
        rows.emplace(it->first, it->second);
      } else {
        params.emplace_back(*pair.first.id);
      }
    }
  }
  if (params.size() > 2) {
    const db::Result found = conn_->query(
        "SELECT id, subject, predicate, obj, role_level FROM facts WHERE user_id = ? AND org_id = ? AND id IN (" +
            placeholders(params.size() - 2) + ")",
        params);
    std::lock_guard lock(known_mu_);
    const bool keep = generation == known_generation_;
    if (keep && known_facts_.size() > kMaxKnownFacts) known_facts_.clear();
    for (const db::Row& row : found) {
      KnownFact f{user_id, org_id, cell_text(row[1]), cell_text(row[2]), cell_text(row[3]),
                  row[4].is_null() ? 0 : row[4].as_int()};
      if (keep) known_facts_.insert_or_assign(row[0].as_text(), f);
      rows.emplace(row[0].as_text(), std::move(f));
    }
  }
  hits.reserve(pairs.size());
  std::set<std::string> returned;  // a triple held at several levels is returned once
  for (const auto& [doc, score] : pairs) {
    if (hits.size() >= static_cast<std::size_t>(std::max(options.k, 0))) break;
    auto row = doc.id ? rows.find(*doc.id) : rows.end();
    if (row == rows.end() || row->second.user_id != user_id || row->second.org_id != org_id ||
        triple_text(row->second.subject, row->second.predicate, row->second.obj) != doc.page_content) {
      logger()->debug("KG search: skipping non-fact document id={}", doc.id ? *doc.id : std::string("None"));
      continue;
    }
    // The row decides the level, whatever its mirror says.
    if (options.max_level && row->second.level > *options.max_level) continue;
    if (!returned.insert(doc.page_content).second) continue;
    Json hit = Json::object();
    hit["subject"] = row->second.subject;
    hit["predicate"] = row->second.predicate;
    hit["object"] = row->second.obj;
    hit["score"] = score;
    hits.push_back(std::move(hit));
  }
  if (debug_enabled()) {
    logger()->debug("KG search returned {} results for query={}", hits.size(), core::utf8_prefix(query, 40));
  }
  return hits;
}

std::vector<Json> DuckSqliteGraph::get_neighbours(const std::string& entity, const NeighbourOptions& options) {
  if (debug_enabled()) {
    logger()->debug("get_neighbours: entity={} depth={}", core::utf8_prefix(entity, 60), options.depth);
  }
  const bool by_org = options.org_id.has_value();
  const bool by_user = options.user_id.has_value();
  const bool by_level = options.max_level.has_value();
  db::Params params{entity, entity};
  if (by_org) params.emplace_back(*options.org_id);
  if (by_user) params.emplace_back(*options.user_id);
  if (by_level) params.emplace_back(*options.max_level);
  params.emplace_back(options.depth);
  if (by_org) params.emplace_back(*options.org_id);
  if (by_user) params.emplace_back(*options.user_id);
  if (by_level) params.emplace_back(*options.max_level);
  db::Result rows = conn_->query(neighbour_sql(by_org, by_user, by_level), params);
  if (debug_enabled()) {
    logger()->debug("get_neighbours: entity={} returned {} triples", core::utf8_prefix(entity, 40), rows.size());
  }
  // A triple held at several levels is one row of each hop (the walk's rows are per fact).
  std::vector<Json> out;
  out.reserve(rows.size());
  std::set<std::tuple<std::int64_t, std::string, std::string, std::string>> seen;
  for (const db::Row& row : rows) {
    if (!seen.emplace(row[3].as_int(), cell_text(row[0]), cell_text(row[1]), cell_text(row[2])).second) continue;
    out.push_back(neighbour_row(row));
  }
  return out;
}

std::vector<Json> DuckSqliteGraph::fetch_by_metadata(const FetchByMetadataOptions& options) {
  const Json& filters = options.filters;
  if (!filters.is_object()) throw TypeError(std::string("filters must be a mapping, not ") + filters.type_name());
  std::vector<std::string> keys;
  for (auto it = filters.begin(); it != filters.end(); ++it) {
    if (!it.value().is_string())
      throw TypeError("filters values must be str, not " + std::string(it.value().type_name()) + " (key " +
                      core::repr_string(it.key()) + ")");
    keys.push_back(it.key());
  }
  if (debug_enabled()) {
    logger()->debug("fetch_by_metadata: org={} filters={}", options.org_id, core::repr_list(keys));
  }
  std::string sql = kFetchPrefix;
  sql += "org_id = ?";
  db::Params params{options.org_id};
  // An unsafe key is refused, not dropped: dropping it would widen the result beyond what the
  // caller asked for.
  for (auto it = filters.begin(); it != filters.end(); ++it) {
    if (!is_safe_key(it.key())) {
      logger()->warn("fetch_by_metadata: rejecting unsafe filter key: {}", core::repr_string(it.key()));
      throw ValueError("fetch_by_metadata: unsafe filter key: " + core::repr_string(it.key()));
    }
  }
  for (auto it = filters.begin(); it != filters.end(); ++it) {
    // json_extract_string yields the stored text without its JSON quotes, so a plain text value
    // compares as the caller means it.
    sql += " AND json_extract_string(metadata, ?) = ?";
    params.emplace_back("$." + it.key());
    params.emplace_back(it.value().get<std::string>());
  }
  db::Result rows = conn_->query(sql, params);
  std::vector<Json> out;
  out.reserve(rows.size());
  for (const db::Row& row : rows) {
    Json r = neighbour_row(row);
    const db::Value& meta = row[3];
    if (meta.is_null()) {
      r["metadata"] = nullptr;
    } else if (meta.kind() == db::Value::Kind::Text) {
      std::optional<Json> parsed = core::try_parse_json(meta.as_text());
      r["metadata"] = parsed ? std::move(*parsed) : Json::object();
    } else {
      r["metadata"] = meta.as_json();
    }
    out.push_back(std::move(r));
  }
  if (debug_enabled()) {
    logger()->debug("fetch_by_metadata: org={} returned {} triples", options.org_id, out.size());
  }
  return out;
}

std::optional<Json> DuckSqliteGraph::conn_fetchone(const std::string& sql) {
  db::Result rows = conn_->query(sql);
  if (rows.empty()) return std::nullopt;
  Json first = Json::array();
  for (const db::Value& v : rows[0].cells()) first.push_back(v.as_json());
  return first;
}

}  // namespace corvantis::kgraph::providers::duckdb_sqlite
