#pragma once
// corvantis.cache.stashmere, its graph outbox: CachingKGraph, the write-behind wrapper of a fact
// graph, which keeps acknowledged facts in a DuckDB outbox until its "KGFlush" thread has
// replayed them into the wrapped graph.
//
// Thread rules: every public member may be called from any thread. init_mu_ guards the one-time
// initialisation; the outbox connection serialises its own statements; replay_mu_ is held across
// each row's replay and by delete_context; the shared OutboxFile state has its own mutex, taken
// last. flush_ids runs on "KGFlush".
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corvantis/cache/stashmere_flush.hpp"
#include "corvantis/cache/stashmere_settings.hpp"
#include "corvantis/common/export.hpp"
#include "corvantis/common/json.hpp"
#include "corvantis/kgraph/base.hpp"

namespace corvantis::db {
class Connection;
}
namespace corvantis::cache::detail {
struct OutboxFile;
}

namespace corvantis::cache {

// Write-behind wrapper of a fact graph: upsert_fact stores the fact in "<root>/kg/outbox.duckdb"
// and returns at once; the "KGFlush" thread replays the rows into the wrapped graph (ORDER BY
// id) and deletes the replayed rows in small committed chunks as it goes (at most 32 rows or
// 0.2 s of replay each), so a process ending mid-batch leaves little more than what it has not
// replayed. Rows left by an earlier process are queued again when the wrapper is
// built (each row carries the wrapped graph's database path, so wrappers of several graphs may
// share one cache directory); a row whose replay fails is retried on later flushes until it has
// failed kMaxTries times, then stays in the outbox. Newer rows of the same fact (subject,
// predicate, object) wait behind an older one that is to be retried, so facts land in the order
// they were acknowledged. Replay is at least once (the graph's upsert is idempotent).
// delete_context removes the queued rows it covers before it deletes in the graph. The other
// reads (search, get_neighbours, purge_expired, fetch_by_metadata) go straight to the wrapped
// graph, so facts still in the outbox are not found.
//
// One wrapper per wrapped graph object for the life of the process; thread-safe.
class CORVANTIS_API CachingKGraph final : public kgraph::KGraphBase {
 public:
  static constexpr int kMaxTries = 5;
  static constexpr const char* kOutboxFile = "outbox.duckdb";

  // The one wrapper of `remote` (nullptr: TypeError), initialised unless it is already: the
  // graph is probed with conn_fetchone("SELECT 1") where it has a connection (failure:
  // InitializationError, component "CachingKGraph"), the settings are read, the outbox opened and
  // "KGFlush" started. A failed initialisation is repeated in full by the next create(); two
  // threads creating the first wrapper at once initialise it once.
  static std::shared_ptr<CachingKGraph> create(std::shared_ptr<kgraph::KGraphBase> remote,
                                               const CacheOptions& options = {});

  ~CachingKGraph() override;

  const std::shared_ptr<kgraph::KGraphBase>& remote() const noexcept { return remote_; }
  // "<root>/kg".
  const std::string& cache_dir() const noexcept { return cache_dir_; }

  // Stores the fact in the outbox, queues it and returns the wrapper's fact id (lower-case hex
  // SHA-256 of "subject|predicate|object|" and the metadata as JSON with sorted keys). meta must
  // be a mapping (TypeError otherwise; nothing is written).
  std::string upsert_fact(const std::string& subject, const std::string& predicate, const std::string& obj,
                          const Json& meta) override;
  // Forwarded to the wrapped graph; user_id and org_id are required (TypeError when absent).
  std::vector<Json> search(const std::string& query, const kgraph::KGraphSearchOptions& options) override;
  std::vector<Json> get_neighbours(const std::string& entity, const kgraph::NeighbourOptions& options) override;
  void purge_expired(const kgraph::PurgeOptions& options) override;
  std::int64_t delete_context(const kgraph::DeleteContextOptions& options) override;
  std::vector<Json> fetch_by_metadata(const kgraph::FetchByMetadataOptions& options) override;
  std::optional<std::string> db_path() const override;
  std::string class_name() const override { return "CachingKGraph"; }

  // The flush operation of "KGFlush": replays the rows with these ids, in id order.
  void flush_ids(const std::vector<std::int64_t>& ids);

  // The wrapper's fact id.
  static std::string fact_id(const std::string& subject, const std::string& predicate, const std::string& obj,
                             const Json& meta);

  // What tests and hosts inspect.
  bool initialized() const;
  detail::FlushThread<std::int64_t>& flusher() const { return *flusher_; }
  const std::shared_ptr<db::Connection>& outbox() const noexcept { return db_; }

 private:
  explicit CachingKGraph(std::shared_ptr<kgraph::KGraphBase> remote);
  void initialize(const CacheOptions& options);
  std::int64_t next_row_id();

  mutable std::mutex init_mu_;
  bool initialized_ = false;
  std::shared_ptr<kgraph::KGraphBase> remote_;
  std::string cache_dir_;
  std::shared_ptr<db::Connection> db_;
  std::shared_ptr<detail::FlushThread<std::int64_t>> flusher_;
  // What every wrapper of this process on the same outbox file shares: the row-id counter and
  // which graphs' leftover rows have been queued already.
  std::shared_ptr<detail::OutboxFile> file_;
  // The wrapped graph's name in the outbox's `graph` column: its database path, "" without one.
  std::string graph_key_;
  // Held across each row's replay and by delete_context, so a delete never meets a replay of a
  // fact it covers; voided_ holds the rows a delete removed while a flush had selected them.
  std::mutex replay_mu_;
  std::set<std::int64_t> voided_;
};

}  // namespace corvantis::cache
