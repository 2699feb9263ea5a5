#pragma once
// FaissStore: documents with their vectors in a flat inner-product FAISS index, searchable by
// similarity with a SearchFilter, saved to and loaded from a directory.
//
//   auto store = FaissStore::from_documents(docs, embedding);
//   store->save_local("data/faiss_index");
//   auto again = FaissStore::load_local("data/faiss_index", embedding);
//   auto hits = again->similarity_search("q", {.k = 4, .filter = Json{{"user_id", "u1"}}});
//
// On disk a store is a FAISS index file beside a JSON document store:
//   index.json                  {"format": "corvantis.faiss_docstore", "version": 1, "dim", "count",
//                                "index_file", "index_sha256", "documents": [{"id", "page_content",
//                                "metadata"}, ...]}   (documents in index row order)
//   index-<sha256 prefix>.faiss the FAISS index (IndexFlatIP) named by index.json
// The document store is data only (JSON): nothing saved beside an index is ever executed or
// deserialised into objects. Saving writes temporary files and renames them; index.json is renamed
// last and is the commit point, so a crash leaves the previous store or the new one, never a mix.
// Loading checks everything (format, ids, counts, dimension, the index file's digest) and refuses
// a corrupt or inconsistent store with ValueError; nothing is half-loaded.
//
// Several processes may share one directory. A save holds an exclusive lock (flock) on the
// directory for its whole run and a load a shared one, so a load never meets a half-finished save
// and an index file that a committed index.json may still name is removed only while no load is
// running. Each save first removes the temporary files a crashed save left behind.
// index.json carries a "generation" that changes with every save. A store loaded from a
// directory, or saved to it, stays attached to it and records which documents it added and
// deleted since; when its next save finds a generation written by someone else (another process,
// another store object), the save merges: the committed documents, minus those this store deleted,
// plus those it added (its own version winning for an id both hold). The store then holds the
// merged documents. So two processes that keep adding to one directory lose none of each other's
// acknowledged documents. A store saving to a directory it is not attached to replaces what is
// there, as before. A committed store that a save cannot read (index.json not JSON or nested
// deeper than reads go, or, for an attached store, one that does not load) is never overwritten:
// index.json and the index files beside it are renamed with the suffix
// ".unreadable-<UTC time>-<pid>" and the error is logged before the save commits.
// Documents whose metadata nests deeper than core::kMaxStoredValueDepth are refused (ValueError)
// when added, so every save reads back.
//
// Thread-safe: any number of concurrent searches and lookups, one writer at a time (shared mutex);
// embeddings are computed outside the lock.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "corvantis/common/export.hpp"
#include "corvantis/stores/vectorstores/base.hpp"
#include "corvantis/stores/vectorstores/flat_index.hpp"
#include "corvantis/vectorstores/providers/embedder.hpp"

namespace corvantis::vectorstores::providers {

class CORVANTIS_API FaissStore : public BackingStore {
 public:
  // An empty store; its dimension is set by the first write.
  explicit FaissStore(std::shared_ptr<Embedder> embedding);
  ~FaissStore() override;

  // A store holding the documents (ids: options.ids, else each document's id, else new ids).
  static std::shared_ptr<FaissStore> from_documents(const std::vector<Document>& documents,
                                                    std::shared_ptr<Embedder> embedding,
                                                    const StoreAddOptions& options = {});
  // Loads a directory written by save_local. Throws Error when the directory or its document store
  // is missing, ValueError when the store is corrupt or inconsistent.
  static std::shared_ptr<FaissStore> load_local(const std::string& directory, std::shared_ptr<Embedder> embedding);

  bool supports_save_local() const override { return true; }
  void save_local(const std::string& directory) override;

  // Ids already held (or repeated within the call) are refused with ValueError "... already exist ...".
  std::vector<std::string> add_documents(const std::vector<Document>& documents, const StoreAddOptions& options) override;
  // The same with vectors computed by the caller (one per document, all of the store's dimension).
  std::vector<std::string> add_embeddings(const std::vector<Document>& documents,
                                          const std::vector<std::vector<float>>& vectors,
                                          const StoreAddOptions& options = {});
  // Scores are inner products (higher is nearer). options.filter is a SearchFilter applied to the
  // metadata; a Milvus expression (options.expr) is refused with ValueError.
  std::vector<ScoredDocument> similarity_search_with_score(const std::string& query,
                                                           const StoreSearchOptions& options) override;
  std::vector<ScoredDocument> similarity_search_by_vector(const std::vector<float>& vector, int k,
                                                          const std::optional<SearchFilter>& filter = std::nullopt) const;
  std::vector<Document> get_by_ids(const std::vector<std::string>& ids) override;
  std::size_t delete_(const std::vector<std::string>& ids) override;
  // Removes those of the ids whose metadata passes the filter (all of them without one), in one
  // step under the store's lock; returns how many were removed.
  std::size_t delete_matching(const std::vector<std::string>& ids, const std::optional<SearchFilter>& filter) override;
  std::string class_name() const override { return "FAISS"; }

  std::size_t size() const;
  int dim() const;  // 0 while empty and never written
  const std::shared_ptr<Embedder>& embedding() const noexcept { return embedding_; }

 private:
  // Shared for readers, exclusive for writers. A writer that waits holds the turnstile, so new
  // readers queue behind it: a steady stream of searches cannot starve a write.
  std::shared_lock<std::shared_mutex> read_lock() const;
  std::unique_lock<std::shared_mutex> write_lock() const;

  // Loads a directory whose lock the caller holds (or that needs none).
  static std::shared_ptr<FaissStore> load_unlocked(const std::string& directory, std::shared_ptr<Embedder> embedding);
  // Replaces the documents by the committed ones merged with this store's own changes since it was
  // last attached. The caller holds the write lock.
  void merge_committed(FaissStore& committed);
  // Records an added or deleted id for the next save's merge (only while attached; write lock held).
  void note_added(const std::string& id);
  void note_deleted(const std::string& id);

  std::shared_ptr<Embedder> embedding_;
  // The directory this store was loaded from or last saved to ("" for none), the generation it
  // found or wrote there, and the ids added and deleted since, with the change counter's value.
  std::string attached_dir_;
  std::string attached_generation_;
  std::uint64_t change_seq_ = 0;
  std::unordered_map<std::string, std::uint64_t> added_since_;
  std::unordered_map<std::string, std::uint64_t> deleted_since_;
  mutable std::mutex turnstile_;
  mutable std::shared_mutex mu_;
  std::optional<FlatIPIndex> index_;
  std::vector<Document> docs_;  // row order; each with its id
  std::unordered_map<std::string, std::size_t> row_of_;
};

}  // namespace corvantis::vectorstores::providers
