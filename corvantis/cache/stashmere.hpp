#pragma once
// corvantis.cache.stashmere: the write-behind caching layer between the memory tiers and their
// vector store and fact graph.
//
//   auto kg = cache::CachingKGraph::create(graph, {.cache_dir = dir});   // one wrapper per graph
//   std::string id = kg->upsert_fact("alice", "works_at", "acme", {{"user_id", "u1"}, {"org_id", "o1"}});
//   // returns at once: the fact sits in <dir>/kg/outbox.duckdb until "KGFlush" replays it
//
// Loading the library does nothing: settings are read, directories created, files opened and
// threads started only when a wrapper is first initialised.
//
// Settings (environment, read at each wrapper's initialisation):
//   CV_CACHE_FLUSH_S      "0.75"  flush interval in seconds; a positive finite real
//   CV_CACHE_BATCH        "64" (vector wrapper) / "128" (graph wrapper): pending items that
//                                 trigger a flush before the interval is over
//   CV_CACHE_EXIT_WAIT_S  "5"     at process exit, how long in total the flush threads' final
//                                 flushes are waited for (one deadline for all threads)
//   CV_CACHE_VS_LOCAL_DISABLE, CV_CACHE_VS_LOCAL_CAP, CV_CACHE_VS_LOCAL_MAX_CHARS,
//   CV_CACHE_VS_LOCAL_INDEX, CV_CACHE_Q_CAP, CV_CACHE_Q_TTL: the vector wrapper's shadow index
//                                 and query cache
// A value that does not parse makes the construction fail with ValueError (except
// CV_CACHE_VS_LOCAL_MAX_CHARS, which then counts as 0).
//
// Cache root: the `cache_dir` option when non-empty, else the module configuration's
// `cache_dir` (agents/tools/memory_tools.hpp), else "./data/cache". The vector wrapper uses
// "<root>/vs", the graph wrapper "<root>/kg".
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvantis/core/exit_hooks.hpp"
#include "corvantis/core/export.hpp"
#include "corvantis/core/json.hpp"
#include "corvantis/core/logging.hpp"
#include "corvantis/core/textform.hpp"
#include "corvantis/cache/stashmere_lru.hpp"
#include "corvantis/cache/stashmere_settings.hpp"
#include "corvantis/kgraph/base.hpp"
#include "corvantis/utils/exceptions.hpp"
#include "corvantis/vectorstores/base.hpp"
#include "corvantis/vectorstores/flat_index.hpp"
#include "corvantis/vectorstores/providers/embedder.hpp"
#include "corvantis/vectorstores/providers/hash_embeddings.hpp"

namespace corvantis::db {
class Connection;
}
namespace corvantis::cache::detail {
struct OutboxFile;
}

namespace corvantis::cache {

namespace detail {

// ---------------------------------------------------------------- hash embedding

// The caching layer's hash embedding: 128 single-precision components by default, each byte b of
// the text's SHA-256 digest (taken cyclically) giving b/255 - 0.5.
class CORVANTIS_API HashEmbeddings : public vectorstores::providers::HashEmbeddings {
 public:
  static constexpr std::int64_t kDefaultDim = 128;
  explicit HashEmbeddings(std::int64_t dim = kDefaultDim);
  ~HashEmbeddings() override;
};

// ---------------------------------------------------------------- local filter

// Whether a document's metadata (a mapping; TypeError otherwise) passes a SearchFilter (null or
// an empty mapping: always). A top-level "$and" decides alone, else "$or", else "$not"; other keys
// are field conditions: a plain value (equal text forms) or an operator mapping with "$in", "$eq",
// "$ne", "$contains" (text forms) and "$lt", "$lte", "$gt", "$gte" (reals; a missing field counts
// as +infinity, a value without a real value fails). Any other operator fails. A "$and"/"$or"
// value that is not a list, or a non-empty sub-filter that is not a mapping, is a TypeError.
CORVANTIS_API bool filter_matches(const Json& meta, const Json& filt);

// ---------------------------------------------------------------- flush thread

// Debug preview of a queued item: integers in decimal, texts quoted, records by type name.
inline std::string flush_item_preview(std::int64_t item) { return std::to_string(item); }
inline std::string flush_item_preview(const std::string& item) { return core::repr_string(item); }

// One queued addition of the vector wrapper.
struct PendingAdd {
  core::Document doc;
  std::string id;
  bool allow_update = true;
  std::optional<std::string> org_id = {};
  Json extra = Json::object();  // the caller's further options, without "local_only"
  std::uint64_t seq = 0;        // order of queueing, unique per wrapper
};
inline std::string flush_item_preview(const PendingAdd&) { return "'PendingAdd'"; }

// Names the calling thread, or a given one (at most 15 bytes are kept by the OS).
CORVANTIS_API void set_current_thread_name(const std::string& name);
CORVANTIS_API void set_thread_name(std::thread::native_handle_type thread, const std::string& name);

// Exit handling shared by every flush thread: the deadline of the final flushes (now plus `wait`
// seconds, fixed by the first caller), and the stop requests of all flush threads, so that the
// first exit hook to run starts every final flush at once.
CORVANTIS_API std::chrono::steady_clock::time_point exit_deadline(double wait_s);
CORVANTIS_API void register_exit_stop(std::function<void()> stop);
CORVANTIS_API void stop_all_at_exit();

// The background writer of a wrapper. Items queued with enqueue() are collected and handed, all
// pending at once and oldest first, to the flush function: as soon as the first items arrive,
// then whenever batch_size items are pending or interval_s seconds (steady clock) have passed
// since the last successful flush. A flush that throws is logged, its items stay pending and the
// thread backs off for min(2 x interval_s, 30) seconds (a stop ends the back-off early). After
// stop() the thread makes one last flush of what is pending and ends.
template <class Item>
class FlushThread {
 public:
  using FlushFn = std::function<void(std::vector<Item>)>;
  using Clock = std::function<double()>;  // steady seconds

  struct Options {
    Clock steady_now = {};
  };

  FlushThread(std::string name, FlushFn fn, double interval_s, std::int64_t batch_size, Options options = {})
      : name_(std::move(name)),
        fn_(std::move(fn)),
        interval_s_(interval_s),
        batch_size_(batch_size),
        now_(options.steady_now ? std::move(options.steady_now) : Clock(&steady_seconds)) {
    logger()->info("{}: initialized flusher with interval_s={}, batch_size={}", name_, core::repr_float(interval_s_),
                   batch_size_);
  }

  // A thread still running is stopped and joined (wrappers keep theirs for the process's life).
  ~FlushThread() {
    std::lock_guard join_lock(join_mu_);
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mu_);
        stop_ = true;
      }
      cv_.notify_all();
      thread_.join();
    }
  }
  FlushThread(const FlushThread&) = delete;
  FlushThread& operator=(const FlushThread&) = delete;

  const std::string& name() const noexcept { return name_; }
  double interval_s() const noexcept { return interval_s_; }
  std::int64_t batch_size() const noexcept { return batch_size_; }

  void start() {
    std::lock_guard lock(mu_);
    if (started_) return;
    started_ = true;
    thread_ = std::thread([this] { run(); });
    // Named here as well as in the thread, so the name is in place when start() returns.
    set_thread_name(thread_.native_handle(), name_);
  }

  void enqueue(Item item) {
    std::string preview;
    const bool debug = logger()->should_log(spdlog::level::debug);
    if (debug) preview = flush_item_preview(item);
    std::size_t q_len;
    bool late;
    {
      std::lock_guard lock(mu_);
      q_.push_back(std::move(item));
      q_len = q_.size();
      late = ended_;
    }
    cv_.notify_one();
    if (debug) logger()->debug("{}: enqueued item={}; q_len={}", name_, preview, q_len);
    // The loop has ended (after a stop): nothing will take this item any more.
    if (late) logger()->warn("{}: item queued after the flush thread ended; it will not be flushed", name_);
  }

  // Requests the end; returns at once.
  void stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    logger()->info("{}: stop requested", name_);
  }

  // Waits until the loop has ended (true, the thread is joined) or the deadline has passed.
  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    if (!started_) return true;
    if (!ended_cv_.wait_until(lock, deadline, [this] { return ended_; })) return false;
    lock.unlock();
    std::lock_guard join_lock(join_mu_);
    if (thread_.joinable()) thread_.join();
    return true;
  }

  // Items queued or taken by the loop and not yet flushed successfully.
  std::size_t pending_count() const {
    std::lock_guard lock(mu_);
    return q_.size() + taken_;
  }
  bool ended() const {
    std::lock_guard lock(mu_);
    return ended_;
  }
  bool stop_requested() const {
    std::lock_guard lock(mu_);
    return stop_;
  }
  // Inside the flush function: whether this call is the last one (a stop was requested before
  // the items were taken), so that items it cannot write will not be offered again.
  bool final_pass() const noexcept { return final_pass_.load(); }
  // Set when the exit wait is over while a flush still runs: a flush function that works item by
  // item stops starting new work, so that nothing is begun while the process ends.
  void abandon() noexcept { abandoned_.store(true); }
  bool abandoned() const noexcept { return abandoned_.load(); }

 private:
  // Waits are capped so that a huge interval never overflows the clock's duration type.
  static std::chrono::duration<double> wait_span(double seconds) {
    return std::chrono::duration<double>(std::clamp(seconds, 0.0, 86400.0));
  }

  void run() {
    set_current_thread_name(name_);
    std::vector<Item> pending;
    std::optional<double> last;
    for (;;) {
      std::vector<Item> taken;
      bool stop;
      {
        std::unique_lock lock(mu_);
        if (q_.empty() && !stop_) cv_.wait_for(lock, wait_span(interval_s_));
        taken.swap(q_);
        stop = stop_;
        taken_ += taken.size();
      }
      for (auto& it : taken) pending.push_back(std::move(it));
      const double now = now_();
      const bool due = !pending.empty() &&
                       (static_cast<std::int64_t>(pending.size()) >= batch_size_ || !last ||
                        now - *last >= interval_s_ || stop);
      if (due) {
        logger()->debug("{}: flushing batch size={} stop={}", name_, pending.size(), stop ? "True" : "False");
        bool ok = false;
        final_pass_ = stop;
        try {
          fn_(pending);
          ok = true;
        } catch (const std::exception& e) {
          core::log_exception(logger(), spdlog::level::err, name_ + ": flush error: " + e.what(), e);
        }
        if (ok) {
          pending.clear();
          last = now;
          std::lock_guard lock(mu_);
          taken_ = 0;
        } else {
          std::unique_lock lock(mu_);
          cv_.wait_for(lock, wait_span(std::min(2 * interval_s_, 30.0)), [this] { return stop_; });
        }
      }
      if (stop) {
        if (!pending.empty()) {
          logger()->debug("{}: stopping with {} pending items (dropping)", name_, pending.size());
          std::lock_guard lock(mu_);
          taken_ = 0;
          pending.clear();
        }
        // Items queued after the last take (a caller still writing while the process ends) get a
        // final flush of their own; the loop ends only with an empty queue.
        std::lock_guard lock(mu_);
        if (q_.empty() || abandoned_) {
          ended_ = true;
          break;
        }
      }
    }
    ended_cv_.notify_all();
  }

  const std::string name_;
  const FlushFn fn_;
  const double interval_s_;
  const std::int64_t batch_size_;
  const Clock now_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable ended_cv_;
  std::vector<Item> q_;
  std::size_t taken_ = 0;  // items the loop holds (pending) that have not been flushed
  bool stop_ = false;
  bool started_ = false;
  bool ended_ = false;
  std::atomic<bool> final_pass_{false};  // written on the flush thread
  std::atomic<bool> abandoned_{false};
  std::mutex join_mu_;
  std::thread thread_;
};

// Starts a flush thread and registers its exit hook: the hook requests the stop of every flush
// thread, then waits for this one's final flush until the shared exit deadline
// (CV_CACHE_EXIT_WAIT_S) and logs at warning what is still pending then.
template <class Item>
void launch_flush_thread(const std::shared_ptr<FlushThread<Item>>& flusher, double exit_wait_s) {
  flusher->start();
  std::weak_ptr<FlushThread<Item>> weak = flusher;
  register_exit_stop([weak] {
    if (auto f = weak.lock()) f->stop();
  });
  core::register_exit_hook(flusher->name() + " stop", [flusher, exit_wait_s] {
    const auto deadline = exit_deadline(exit_wait_s);
    stop_all_at_exit();
    const bool ended = flusher->wait_until(deadline);
    if (!ended) {
      // A flush that works item by item stops after the current one; a moment for that, so it is
      // not still writing while the process tears down.
      flusher->abandon();
      flusher->wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
    }
    // Whatever is still queued or being flushed now is not written by this process.
    const std::size_t pending = flusher->pending_count();
    if (!ended || pending > 0)
      logger()->warn("{}: exit wait over; {} pending items not flushed", flusher->name(), pending);
  });
}

}  // namespace detail

// ---------------------------------------------------------------- CachingKGraph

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


// ---------------------------------------------------------------- CachingVectorProvider

// Write-behind wrapper of a vector-store provider. add_documents stages each document in a local
// shadow index (searchable at once), drops the cached searches it could change and queues it for
// "VSFlush", which writes the queued documents to the wrapped provider in batches (one call per
// group of equal options and update flag) and then saves a file-based store. similarity_search
// goes through the query cache, the shadow index and the wrapped provider. delete_ forgets the
// documents locally (pending additions included) and then deletes them in the wrapped provider;
// with a filter (DeleteOptions::filter) only shadow copies and pending additions whose metadata
// passes it are dropped or voided, as the wrapped provider deletes only stored documents that do.
//
// Options are the providers' own: AddDocumentsOptions (its `extra` may hold "local_only": stage
// without queueing, for documents the caller has written itself) and SearchOptions. Queued
// documents live only in memory until flushed; at process exit the final flush is waited for up
// to CV_CACHE_EXIT_WAIT_S.
//
// One wrapper per wrapped provider object for the life of the process; thread-safe.
class CORVANTIS_API CachingVectorProvider final : public vectorstores::VectorStore {
 public:
  static constexpr int kMaxAttempts = 5;

  // The one wrapper of `remote` (nullptr: TypeError), initialised unless it is already. A failed
  // initialisation is repeated in full by the next create(); concurrent first creations
  // initialise once.
  static std::shared_ptr<CachingVectorProvider> create(std::shared_ptr<vectorstores::VectorStore> remote,
                                                       const CacheOptions& options = {});
  ~CachingVectorProvider() override;

  const std::shared_ptr<vectorstores::VectorStore>& remote() const noexcept { return remote_; }
  // "<root>/vs" (created; nothing is stored in it).
  const std::string& cache_dir() const noexcept { return cache_dir_; }

  // Checks every document first (enough ids, metadata a mapping or null, a role_level that reads
  // as an integer; ValueError/TypeError, nothing staged), then stages and queues each; returns the
  // ids (options.ids entry, else the document's own id, else det_id of text and metadata).
  std::vector<std::string> add_documents(const std::vector<core::Document>& documents,
                                         const vectorstores::AddDocumentsOptions& options) override;
  std::vector<core::Document> similarity_search(const std::string& query,
                                                const vectorstores::SearchOptions& options) override;
  // Forwarded to the wrapped provider (no cache, no shadow index).
  std::vector<vectorstores::ScoredDocument> similarity_search_with_score(
      const std::string& query, const vectorstores::SearchOptions& options) override;
  std::size_t delete_(const vectorstores::DeleteOptions& options) override;
  std::shared_ptr<vectorstores::BackingStore> get_store(const vectorstores::GetStoreOptions& options) override;
  bool supports_verify_connectivity() const override;
  void verify_connectivity(const std::string& org_id) override;
  std::string class_name() const override { return "CachingVectorProvider"; }

  // Saves the wrapped provider's default store where it is file-based: a wrapped FAISS provider's
  // to the directory it loaded from (its own configuration), any other's to the module
  // configuration's vector_store.index_path.
  // Failures are logged at debug and swallowed; returns whether it saved.
  bool persist_remote(const char* caller = "_flush_docs");

  // The flush operation of "VSFlush".
  void flush_docs(std::vector<detail::PendingAdd> batch);

  // ---- Internal rules, public for tests.
  static std::string det_id(const std::string& text, const Json& metadata);
  // (org_id, user_id, role_level) text forms of a document's metadata, "" when missing.
  static std::vector<std::string> scope_key(const Json& metadata);
  // (org_id, user_id, caller_role_level) of a search, "" when not given.
  static std::vector<std::string> scope_from_options(const vectorstores::SearchOptions& options);
  static bool in_scope(const Json& meta, const std::vector<std::string>& scope);
  // Drops the cached searches that a document of this organisation, user and role could change;
  // returns how many.
  std::size_t invalidate_for_new_doc(const std::vector<std::string>& scope, std::int64_t doc_role);
  // The staged documents nearest to the query in the caller's scope that pass the filter and
  // the search's further options (equality conditions, as the providers apply them).
  std::vector<core::Document> local_search(const std::string& query, int k, const std::vector<std::string>& scope,
                                           const Json& filt, const Json& extra = Json::object());
  // The shared shadow-index embedding (chosen once per process).
  static std::shared_ptr<vectorstores::providers::Embedder> shared_embedding();

  // What tests inspect.
  bool initialized() const;
  std::vector<std::string> local_ids() const;
  std::size_t ann_rows() const;
  const std::string& ann_backend() const noexcept { return ann_backend_; }
  // The shadow index's embedding (the shared one) and its document length limit (0: none).
  const std::shared_ptr<vectorstores::providers::Embedder>& embedding() const noexcept { return emb_; }
  std::int64_t local_max_chars() const noexcept { return local_max_chars_; }
  detail::FlushThread<detail::PendingAdd>& flusher() const { return *flusher_; }
  detail::Lru<std::shared_ptr<const std::vector<core::Document>>>& query_cache() const { return *qcache_; }

 private:
  struct LocalDoc {
    std::string id;
    std::vector<float> emb;
    std::shared_ptr<const core::Document> doc;
    std::optional<std::string> store = {};  // the organisation option it was added with
    std::uint64_t seq = 0;                  // its queued addition (0: none)
    // Added without updates and not yet written: the store may still refuse it as a duplicate.
    bool tentative = false;
  };
  // How a staging relates to the store: an addition that may replace the store's copy of the id,
  // one that may not, or a copy the caller has written itself.
  enum class StageMode { kUpdate, kNoUpdate, kWritten };
  struct ScopeRecord {
    std::string org;
    std::string user;
    std::int64_t role;
  };

  explicit CachingVectorProvider(std::shared_ptr<vectorstores::VectorStore> remote);
  void initialize(const CacheOptions& options);
  void stage_local(const std::string& doc_id, std::shared_ptr<const core::Document> doc,
                   const std::optional<std::string>& store, std::uint64_t seq, StageMode mode);
  // After a flush: drops the shadow copies of additions the store refused (their seqs), marks
  // those written as settled, and drops the cached searches the flush may have changed.
  void settle_shadow(const std::vector<const detail::PendingAdd*>& written,
                     const std::vector<const detail::PendingAdd*>& refused);
  void finish_records(const std::vector<detail::PendingAdd>& batch);
  void rebuild_ann_locked();
  bool ann_enabled() const { return ann_backend_ == "faiss"; }
  std::optional<std::string> save_path() const;
  void write_group(std::vector<detail::PendingAdd*>& group, std::vector<std::string>& dropped, bool& wrote);

  mutable std::mutex init_mu_;
  bool initialized_ = false;
  std::shared_ptr<vectorstores::VectorStore> remote_;
  std::string cache_dir_;
  std::shared_ptr<vectorstores::providers::Embedder> emb_;
  bool local_enabled_ = true;
  std::int64_t local_cap_ = 1000;
  std::int64_t local_max_chars_ = 0;
  std::string ann_backend_ = "linear";

  mutable std::mutex lock_;  // the shadow list and its index
  std::vector<LocalDoc> local_;
  std::unique_ptr<vectorstores::FlatIPIndex> ann_index_;
  std::vector<std::string> ann_ids_;

  std::mutex doc_index_mu_;
  std::map<std::string, ScopeRecord> doc_index_;

  std::unique_ptr<detail::Lru<std::shared_ptr<const std::vector<core::Document>>>> qcache_;
  std::shared_ptr<detail::FlushThread<detail::PendingAdd>> flusher_;

  // Remote writes of the flush and remote deletes are serialised, so a delete never lands
  // between a queued addition's check and its write.
  std::mutex write_mu_;
  std::atomic<std::uint64_t> next_seq_{0};  // order of queueing
  // A delete of an id voids the additions of it queued before it (seq below `upto`); with a
  // filter, only those whose metadata passes the filter.
  struct Cancellation {
    std::uint64_t upto;
    std::optional<Json> filter;
  };
  // Guards cancelled_ and queued_ (taken after write_mu_ where both are held). Cancellations are
  // kept only for ids with additions still queued, so they do not pile up.
  mutable std::mutex inflight_mu_;
  std::map<std::string, std::vector<Cancellation>> cancelled_;
  std::map<std::string, std::size_t> queued_;  // id -> additions queued and not finished
  bool voided_locked(const detail::PendingAdd& record) const;
  // Flush-thread state: records already written (or dropped) of a batch the thread offers again
  // after a partial failure, the attempts of failing records, and per stored id the newest
  // addition written in the batch (an older one retried later must not overwrite it).
  std::map<std::uint64_t, int> attempts_;
  std::map<std::uint64_t, bool> settled_;
  std::map<std::string, std::uint64_t> landed_;

 public:
  // Ids with delete cancellations still kept (for tests: they go once no addition is queued).
  std::size_t pending_cancellations() const;
};

}  // namespace corvantis::cache
