#pragma once
// MilvusStore: the BackingStore of one Milvus collection, over our RESTful API v2 client.
//
// Opening the store connects: it asks the server whether the collection exists and, when it does,
// reads its schema (fields "id" VarChar primary key, "text", "vector", "metadata" JSON) and loads it.
// A collection that does not exist yet is created on the first write, with the vector length of
// that write; until then searches and lookups answer empty. Every write is an upsert by id, so a
// document written twice under one id is stored once.
//
// Thread-safe: the collection state is guarded; requests run outside the lock.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvantis/common/export.hpp"
#include "corvantis/common/json.hpp"
#include "corvantis/stores/vectorstores/base.hpp"
#include "corvantis/vectorstores/providers/embedder.hpp"
#include "corvantis/vectorstores/providers/milvus_client.hpp"

namespace corvantis::vectorstores::providers {

struct MilvusStoreOptions {
  std::optional<Json> index_params = std::nullopt;   // {"metric_type", "index_type", "params"}
  std::optional<Json> search_params = std::nullopt;  // {"metric_type", "params"}
  std::optional<std::vector<std::string>> partition_names = std::nullopt;
  int replica_number = 1;
  std::optional<double> timeout = std::nullopt;  // seconds
  std::optional<bool> auto_id = std::nullopt;    // ids are always chosen by the client
};

class CORVANTIS_API MilvusStore : public BackingStore {
 public:
  // Connects; throws what the client throws (net::HttpError, milvus::MilvusError) or
  // VectorStoreError for a collection whose schema lacks the four fields.
  MilvusStore(std::shared_ptr<milvus::MilvusClient> client, std::string collection,
              std::shared_ptr<Embedder> embedding, MilvusStoreOptions options);

  // Metadata nesting deeper than core::kMaxStoredValueDepth is a ValueError before anything is
  // sent; so is the server's "invalid parameter" answer (milvus::kInvalidParameterCode) to the
  // write, which it would give again to the same documents (the MilvusError nested).
  std::vector<std::string> add_documents(const std::vector<Document>& documents, const StoreAddOptions& options) override;
  // options.expr (a Milvus expression) and options.filter (a SearchFilter, translated) are both
  // applied when given. Scores are the server's distances for the collection's metric.
  std::vector<ScoredDocument> similarity_search_with_score(const std::string& query,
                                                           const StoreSearchOptions& options) override;
  std::vector<Document> get_by_ids(const std::vector<std::string>& ids) override;
  std::size_t delete_(const std::vector<std::string>& ids) override;
  // The documents among `ids` are read and tested against the filter here; the delete names only
  // the ids that passed, joined with the filter's translation, so that the server removes a
  // document only when both tests hold.
  std::size_t delete_matching(const std::vector<std::string>& ids, const std::optional<SearchFilter>& filter) override;
  std::string collection_name() const override { return collection_; }
  std::string class_name() const override { return "MilvusStore"; }

  // Whether the collection exists on the server (as last seen), and its vector length.
  bool collection_exists() const;
  std::optional<int> dim() const;
  const milvus::MilvusClient& client() const { return *client_; }

 private:
  // Re-reads the collection's state from the server when it was not seen yet; true when it exists.
  bool refresh_exists();
  void adopt_existing();  // describe + load; called with the collection known to exist
  void ensure_collection(int dim);
  // Creates the collection when needed and upserts the rows, in batches.
  void write_rows(const std::vector<Document>& documents, const std::vector<std::string>& ids,
                  const std::vector<std::vector<float>>& vectors, int dim);

  std::shared_ptr<milvus::MilvusClient> client_;
  std::string collection_;
  std::shared_ptr<Embedder> embedding_;
  MilvusStoreOptions options_;
  mutable std::mutex mu_;      // guards exists_ and dim_
  std::mutex create_mu_;       // one creation of the collection at a time
  bool exists_ = false;
  std::optional<int> dim_;
};

}  // namespace corvantis::vectorstores::providers
