#pragma once
// corvantis.cache.stashmere, its graph outbox: CachingKGraph, the write-behind wrapper of a fact
// graph, which keeps acknowledged facts in a DuckDB outbox until its "KGFlush" thread has
// replayed them into the wrapped graph.
//
// Thread rules: every public member may be called from any thread. init_mu_ guards the one-time
// initialisation; the outbox connection serialises its own statements; replay_mu_ is held across
// each chunk's replay and by delete_context; the shared OutboxFile state has its own mutex, taken
// last. flush_ids runs on "KGFlush".
#include <atomic>
#include <cstdint>
#include <functional>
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
#include "corvantis/stores/kgraph/base.hpp"

namespace corvantis::db {
class Connection;
class Row;
}
namespace corvantis::cache::detail {
struct OutboxFile;
}

namespace corvantis::cache {

// Write-behind wrapper of a fact graph: upsert_fact checks the fact as the graph would (a fact
// the graph will always refuse is refused here, before it is acknowledged), stores it in
// "<root>/kg/outbox.duckdb" and returns at once; the "KGFlush" thread replays the rows into the
// wrapped graph in id order, in chunks of up to replay_chunk() facts per graph call (one
// transaction and one mirror write where the graph supports it), deleting each chunk's rows once
// the graph has them. Replay is at least once (the graph's upsert is idempotent).
//
// Each row names its graph by a canonical identity (graph_identity: the absolute, canonical path
// of a graph file; the connection string, password masked, and table of a PostgreSQL graph), so
// wrappers of several graphs may share one cache directory and the next process that opens the
// same graph replays the rows left by an earlier one, however it spells the path. Each row also
// records the id of the graph's file (KGraphBase::graph_uid, "" for none): a graph owns the rows
// naming its identity that carry its id or none, and takes over the rows carrying its id under
// another path once that path holds no graph file with that id (the file or its data directory
// was moved; a copy left beside the original, or a file re-created at the old path, takes
// nothing; an old path that cannot be read keeps its rows waiting). Rows of files a graph took
// over (adopted_db_paths) are its own. At every start the rows that no wrapper of the process has
// claimed are logged at warning with their count and the outbox file.
//
// A replay that fails for a reason that passes (an outage, a full disk) stops the flush: nothing
// newer is replayed before it, and the flush thread tries again with growing back-off for as long
// as the process lives (the rows stay in the outbox for the next process otherwise; a row is never
// given up). A row the graph refuses for good (its check_fact refuses it: possible only for rows
// written by earlier versions or a clash that arose after the acknowledgement) is moved to the
// outbox file's table `refused`, with the error, and logged at error.
//
// Last acknowledged operation wins. A row's id is the time of its acknowledgement (microseconds
// since the Unix epoch by this host's wall clock, CacheOptions::wall_micros), made strictly
// increasing over the whole life of one outbox file: the file keeps the largest id it handed out
// (table id_mark, raised before rows leave the outbox), so after a restart with a clock that
// stepped back, ids go on after it (logged at warning, once per step) until the clock passes it;
// replay hands it to the graph (FactRecord::acked_at, DeleteContextOptions::acked_at),
// which stores it as the fact's created_at and stores a version only when it holds no newer one
// and no delete acknowledged after it covers it. So an outbox replayed late (a worker restarted
// after a kill, a second cache directory of the same graph) never puts back an older value nor a
// deleted fact, whichever outbox the later operation went through. Across hosts this needs their
// wall clocks to agree to better than the time between two operations on one fact.
//
// delete_context is a row of the outbox too: in one outbox transaction it removes the queued facts
// the delete covers and records the delete; the delete is then replayed at once or, when the graph
// cannot be reached, in its place in the order (logged). A fact is covered when its latest queued
// version lies in the slice: all its queued versions go, and the recorded delete names it, so the
// graph also drops an older version it holds in another slice (the same final state as the calls
// made straight on the graph in acknowledgement order). Its count is the outbox rows it removed
// (every queued version counts) plus the graph rows the delete removed, when the graph answered;
// while the graph is down, only the outbox rows (the graph's part is deleted later, uncounted).
// A crash at any point leaves the state before the call or after it, and upserts acknowledged
// after the delete land after it. The other reads (search, get_neighbours, purge_expired,
// fetch_by_metadata) go straight to the wrapped graph, so facts still in the outbox are not found.
//
// One wrapper per wrapped graph object for the life of the process; thread-safe.
class CORVANTIS_API CachingKGraph final : public kgraph::KGraphBase {
 public:
  static constexpr const char* kOutboxFile = "outbox.duckdb";
  // Facts per graph call of the replay.
  static constexpr std::size_t kReplayChunk = 256;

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
  // SHA-256 of "subject|predicate|object|" and the metadata as JSON with sorted keys). Refused,
  // with nothing written: meta that is not a mapping (TypeError), that nests deeper than
  // core::kMaxStoredValueDepth (ValueError), or that the graph's check_fact refuses (TypeError,
  // ValueError, FactIdCollision). A graph that cannot be asked (an outage) does not hold the
  // fact back.
  std::string upsert_fact(const std::string& subject, const std::string& predicate, const std::string& obj,
                          const Json& meta) override;
  // Forwarded to the wrapped graph; user_id and org_id are required (TypeError when absent).
  std::vector<Json> search(const std::string& query, const kgraph::KGraphSearchOptions& options) override;
  std::vector<Json> get_neighbours(const std::string& entity, const kgraph::NeighbourOptions& options) override;
  void purge_expired(const kgraph::PurgeOptions& options) override;
  // Deletes the context (see above); returns the outbox rows removed plus, when the graph
  // answered, the graph rows removed.
  std::int64_t delete_context(const kgraph::DeleteContextOptions& options) override;
  std::vector<Json> fetch_by_metadata(const kgraph::FetchByMetadataOptions& options) override;
  std::optional<std::string> db_path() const override;
  std::string graph_uid() const override;
  std::string class_name() const override { return "CachingKGraph"; }

  // The flush operation of "KGFlush": replays the rows with these ids, in id order. Throws when a
  // replay failed for a reason that passes (the flush thread backs off and offers them again),
  // detail::FlushUnfinished when the process ends before all are replayed.
  void flush_ids(const std::vector<std::int64_t>& ids);

  // The graph's name in the outbox's `graph` column: "duckdb:<canonical absolute path>" for a
  // graph file, "postgresql:<connection string, password as ***>#<table>" for a PostgreSQL graph, ""
  // for a graph with neither.
  static std::string graph_identity(const kgraph::KGraphBase& graph);
  const std::string& identity() const noexcept { return graph_key_; }
  std::size_t replay_chunk() const noexcept { return replay_chunk_.load(); }
  // Facts per graph call of the replay (at least 1; 1 replays fact by fact). For benchmarks and
  // tests.
  void set_replay_chunk(std::size_t n) noexcept { replay_chunk_.store(n == 0 ? 1 : n); }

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
  // The next row id: the wall clock's microseconds, or one more than the last id the outbox file
  // handed out when the clock is not past it (logged at warning when it stepped back).
  std::int64_t next_row_id();
  // Before rows leave the outbox: raises the file's high-water mark of ids (table id_mark) to the
  // largest id handed out, so that the ids of the file keep increasing once those rows are gone.
  void keep_id_mark();
  // Replays these upsert rows in one graph call; when it fails, fact by fact, to find the one that fails.
  // Under replay_mu_. Throws when a replay failed for a reason that passes.
  void replay_upserts(const std::vector<const db::Row*>& rows);
  // Replays one recorded delete. Under replay_mu_. Returns the graph's count; throws on failure.
  std::int64_t replay_delete(const db::Row& row);
  // Moves a row the graph refuses for good to the table `refused`.
  void set_aside(const db::Row& row, const std::string& error);
  // Counts a failed replay of the row and throws the error to end the flush.
  [[noreturn]] void fail_row(std::int64_t rid, std::int64_t tries, const std::exception& e);

  mutable std::mutex init_mu_;
  bool initialized_ = false;
  std::shared_ptr<kgraph::KGraphBase> remote_;
  std::string cache_dir_;
  std::shared_ptr<db::Connection> db_;
  std::shared_ptr<detail::FlushThread<std::int64_t>> flusher_;
  // What every wrapper of this process on the same outbox file shares: the row-id counter and
  // which graphs' leftover rows have been queued already.
  std::shared_ptr<detail::OutboxFile> file_;
  // The wrapped graph's name in the outbox's `graph` column (graph_identity).
  std::string graph_key_;
  // The id of the wrapped graph's file (graph_uid), recorded in each of its rows; "" for none.
  std::string graph_uid_;
  std::string outbox_path_;
  std::function<std::int64_t()> wall_micros_;  // CacheOptions::wall_micros or the system clock
  std::atomic<std::size_t> replay_chunk_{kReplayChunk};
  // Held across each row's replay and by delete_context, so a delete never meets a replay of a
  // fact it covers; voided_ holds the rows a delete removed while a flush had selected them.
  std::mutex replay_mu_;
  std::set<std::int64_t> voided_;
};

}  // namespace corvantis::cache
