#pragma once
// corvantis.cache.stashmere, its vector wrapper: CachingVectorProvider, the write-behind wrapper
// of a vector-store provider, with its shadow index of staged documents, its query cache and its
// "VSFlush" thread.
//
// Thread rules: every public member may be called from any thread. Locks, in the order they are
// taken where several are held: write_mu_ (remote writes of the flush and remote deletes), then
// inflight_mu_ (cancellations and queued counts); lock_ (the shadow list and its index),
// doc_index_mu_ and the query cache's own lock are taken alone. init_mu_ guards the one-time
// initialisation. flush_docs and the flush-thread state (settled_, landed_) belong to "VSFlush".
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvantis/cache/stashmere_flush.hpp"
#include "corvantis/cache/stashmere_lru.hpp"
#include "corvantis/cache/stashmere_settings.hpp"
#include "corvantis/common/export.hpp"
#include "corvantis/common/json.hpp"
#include "corvantis/stores/vectorstores/base.hpp"
#include "corvantis/stores/vectorstores/flat_index.hpp"
#include "corvantis/vectorstores/providers/embedder.hpp"

namespace corvantis::cache {

namespace detail {

// One queued addition of the vector wrapper.
struct PendingAdd {
  core::Document doc;
  std::string id;
  bool allow_update = true;
  std::optional<std::string> org_id = {};
  Json extra = Json::object();  // the caller's further options, without "local_only"
  std::uint64_t seq = 0;        // order of queueing, unique per wrapper
  // No document: a request to save a file-based store (after a delete) at the next flush.
  bool save_only = false;
};
inline std::string flush_item_preview(const PendingAdd&) { return "'tuple'"; }

}  // namespace detail

// Write-behind wrapper of a vector-store provider. add_documents stages each document in a local
// shadow index (searchable at once), drops the cached searches it could change and queues it for
// "VSFlush", which writes the queued documents to the wrapped provider in batches (one call per
// group of equal options and update flag) and then saves a file-based store. A document added
// with an organisation option (AddDocumentsOptions::org_id) carries that organisation in its
// metadata, as the stores file it, so the shadow index and the query cache place it where the
// store does; metadata naming another organisation is a ValueError. similarity_search goes
// through the query cache, the shadow index and the wrapped provider; when the wrapped provider
// fails (an outage) it answers with the shadow index's hits alone, logged at warning with the
// error, and caches that answer like any other (a cancellation passes through). delete_ forgets the
// documents locally (pending additions included), drops every cached search whose result holds
// one of the ids, and then deletes them in the wrapped provider, whose file-based store the next
// flush saves; with a filter (DeleteOptions::filter) only shadow copies and pending additions
// whose metadata passes it are dropped or voided, as the wrapped provider deletes only stored
// documents that do.
//
// A write the store fails is kept and tried again after the flush thread's growing back-off for
// as long as the process lives (and within the exit wait at its end); a save that fails is tried
// again the same way. Only a document the store refuses for good (refused_for_good) is dropped,
// logged at error with its id. Metadata nesting deeper than core::kMaxStoredValueDepth is a
// ValueError before anything is staged.
//
// Options are the providers' own: AddDocumentsOptions (its `extra` may hold "local_only": stage
// without queueing, for documents the caller has written itself) and SearchOptions. Queued
// documents live only in memory until flushed; at process exit the final flush is waited for up
// to CV_CACHE_EXIT_WAIT_S.
//
// One wrapper per store for the life of the process: providers that name one store
// (VectorStore::store_identity: one FAISS index directory, one Milvus server's collections) get
// the wrapper made for the first of them, whose provider then does all the reading and writing;
// a provider that names none is a store of its own. Thread-safe.
class CORVANTIS_API CachingVectorProvider final : public vectorstores::VectorStore {
 public:
  // The one wrapper of `remote`'s store (nullptr: TypeError), initialised unless it is already. A failed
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
  // Failures are logged at warning and leave the save to the next flush; returns whether it saved.
  bool persist_remote(const char* caller = "_flush_docs");

  // The flush operation of "VSFlush".
  void flush_docs(std::vector<detail::PendingAdd> batch);

  // ---- Internal rules, public for tests.
  // Whether a failed write of documents will fail however often it is repeated: a store's
  // ValueError or TypeError, or an HTTP answer 4xx to the request itself (not 401, 403, 404, 407,
  // 408, 409, 425 or 429), also as the nested cause of another error.
  static bool refused_for_good(const std::exception& e);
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
  // Forgets that embedding, so that the next use chooses again (test programs that run many
  // cases in one process, each with its own environment). Holders keep the old one.
  static void _forget_shared_embedding();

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
  // Saves a file-based store where it belongs; false when the store is not file-based. Throws
  // what the save throws.
  bool save_remote(const char* caller);
  // Marks the store as changed and wakes "VSFlush" to save it.
  void request_save();
  // Drops the cached searches whose results hold one of the ids; returns how many.
  std::size_t drop_cached_holding(const std::vector<std::string>& ids);
  // The store was changed (a delete, a failed save) and is not saved yet.
  std::atomic<bool> unsaved_{false};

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
  // after a partial failure, and per stored id the newest addition written in the batch (an
  // older one retried later must not overwrite it).
  std::map<std::uint64_t, bool> settled_;
  std::map<std::string, std::uint64_t> landed_;

 public:
  // Ids with delete cancellations still kept (for tests: they go once no addition is queued).
  std::size_t pending_cancellations() const;
};

}  // namespace corvantis::cache
