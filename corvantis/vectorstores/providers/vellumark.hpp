#pragma once
// The Milvus vector-store provider: one Milvus collection per organisation key on one Milvus
// server, reached through Milvus's RESTful API v2; filters translated into Milvus expressions;
// a deterministic hash embedding when no embedding service can be had.
//
// Loading libcorvantis_vellumark registers the provider with VectorStoreFactory under "milvus"
// (only when nothing holds that name yet).
//
//   MilvusVectorStoreProvider provider(config);
//   provider.verify_connectivity("");                       // no organisation; InitializationError when unreachable
//   auto docs = provider.similarity_search("q", {.k = 5, .org_id = "acme", .user_id = "u1",
//                                                .caller_role_level = 2});
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvantis/common/export.hpp"
#include "corvantis/common/json.hpp"
#include "corvantis/utils/agent_config.hpp"
#include "corvantis/stores/vectorstores/factory.hpp"
#include "corvantis/stores/vectorstores/base.hpp"
#include "corvantis/vectorstores/providers/embedder.hpp"
#include "corvantis/vectorstores/providers/embedding_clients.hpp"
#include "corvantis/vectorstores/providers/hash_embeddings.hpp"
#include "corvantis/vectorstores/providers/milvus_store.hpp"

namespace corvantis::vectorstores::providers {

class CORVANTIS_API MilvusVectorStoreProvider : public VectorStore {
 public:
  // Without a configuration: logs the deprecation warning and uses AgentConfig::from_legacy_config().
  // `options` are handed to the VectorStore base. Never contacts the server.
  explicit MilvusVectorStoreProvider(std::optional<utils::AgentConfig> config = std::nullopt,
                                     Json options = Json::object());
  ~MilvusVectorStoreProvider() override;

  // ---- static coercions
  static bool truthy_value(const Json& value);
  static std::int64_t safe_int(const Json& value, std::int64_t default_value);
  static std::optional<double> safe_float(const Json& value);
  static std::optional<std::vector<std::string>> coerce_list(const Json& value);
  // A mapping, the JSON text of an object, or nothing (with a warning for anything else).
  static std::optional<Json> coerce_json(const Json& value);

  // ---- settings and naming
  std::shared_ptr<Embedder> create_embedding(const utils::AgentConfig& config);
  static std::string normalise_tag(const std::optional<std::string>& tag);
  Json build_connection_args(const utils::AgentConfig& config);
  std::string resolve_collection_prefix(const utils::AgentConfig& config);
  std::string build_collection_name(const std::string& org_key) const;
  static Json sanitise_connection_args(const Json& conn);

  // ---- stores
  bool supports_verify_connectivity() const override { return true; }
  // Opens a new store for the organisation (replacing a cached one); any failure becomes
  // InitializationError("MilvusVectorStoreProvider", "Cannot connect to Milvus: ...").
  void verify_connectivity(const std::string& org_id) override;
  std::shared_ptr<BackingStore> get_store(const GetStoreOptions& options) override;
  std::shared_ptr<BackingStore> create_store(const std::string& collection);

  // ---- writes and deletes
  // Documents written to an organisation's collection carry its id as metadata "org_id", the key
  // every search and delete of that collection is bound to: set here when absent or null; a
  // document naming another organisation is a ValueError (as in the FAISS provider).
  std::vector<std::string> add_documents(const std::vector<Document>& documents,
                                         const AddDocumentsOptions& options) override;
  // The base's delete with, for an organisation, its "org_id" condition joined to the filter.
  std::size_t delete_(const DeleteOptions& options) override;

  // ---- searches
  std::vector<Document> similarity_search(const std::string& query, const SearchOptions& options) override;
  std::vector<ScoredDocument> similarity_search_with_score(const std::string& query,
                                                           const SearchOptions& options) override;
  // Scores are the server's distances for the collection's metric: true unless the configured
  // index metric ("metric_type" of index_params, default "L2") is "IP" or "COSINE" (similarities).
  bool scores_are_distances() const override;
  std::string to_milvus_expr(const Json& filt) const;
  std::optional<Json> merge_filters(const Json& primary, const Json& extras) const;
  // The complete expression of a search: merged filter, translated, with the caller's role condition
  // and, for an organisation's collection, its "org_id" condition (so that a document of another
  // organisation is never returned, whatever collection it sits in).
  std::string search_expression(const SearchOptions& options) const;

  bool supports_purge_expired() const override { return true; }
  void purge_expired(std::int64_t retention_days) override;  // logs that nothing is removed

  std::optional<std::size_t> cached_store_count() const override;
  std::string class_name() const override { return "MilvusVectorStoreProvider"; }
  // "milvus:" with the server's address (without credentials), the collection prefix and the
  // model tag: the parts every collection name of this provider is built from.
  std::optional<std::string> store_identity() const override;

  // ---- fields
  const utils::AgentConfig& config() const noexcept { return config_; }
  const Json& connection_args() const noexcept { return connection_args_; }
  const std::string& collection_prefix() const noexcept { return collection_prefix_; }
  const std::string& model_tag() const noexcept { return model_tag_; }
  const std::optional<Json>& search_params() const noexcept { return search_params_; }
  const std::optional<Json>& index_params() const noexcept { return index_params_; }
  const std::optional<std::vector<std::string>>& partition_names() const noexcept { return partition_names_; }
  int replica_number() const noexcept { return replica_number_; }
  const std::optional<double>& timeout() const noexcept { return timeout_; }
  const std::optional<bool>& auto_id() const noexcept { return auto_id_; }
  const std::shared_ptr<Embedder>& embedding() const noexcept { return embedding_; }
  // Copies of the two maps (organisation key -> store / collection name).
  std::map<std::string, std::shared_ptr<BackingStore>> milvus_stores() const;
  std::map<std::string, std::string> collection_names() const;

 private:
  template <class Result, class Call>
  Result run_search(const char* op, const std::string& query, const SearchOptions& options, Call call);
  std::shared_ptr<milvus::MilvusClient> client();

  utils::AgentConfig config_;
  Json connection_args_;
  std::string collection_prefix_;
  std::optional<Json> search_params_;
  std::optional<Json> index_params_;
  std::optional<std::vector<std::string>> partition_names_;
  int replica_number_ = 1;
  std::optional<double> timeout_;
  std::optional<bool> auto_id_;
  std::shared_ptr<Embedder> embedding_;
  std::string model_tag_;

  mutable std::mutex mu_;  // guards the two maps and the client
  std::map<std::string, std::shared_ptr<BackingStore>> milvus_stores_;
  std::map<std::string, std::string> collection_names_;
  std::shared_ptr<milvus::MilvusClient> client_;
};

// Registers the provider under "milvus" through `register_if_absent` (the factory's own by
// default) when nothing holds that name. A failure is logged on this module's logger at error,
// "Failed to register Milvus provider with factory registry" with the error, and dropped; the
// answer is whether the provider was registered. Runs once when the library loads.
CORVANTIS_API bool register_milvus_provider(
    const std::function<bool(const std::string&, ProviderCreator)>& register_if_absent =
        VectorStoreFactory::register_provider_if_absent);

}  // namespace corvantis::vectorstores::providers
