#pragma once
// The FAISS vector-store provider: one FAISS store loaded read-only from a directory at
// construction and shared by every caller. Searching, adding and deleting come from the
// VectorStore base over that store (filters, user ids and the caller's role level applied there).
// A missing index is an error: the provider never creates one.
//
// Organisations share the one index but never see each other's documents: a call that names an
// organisation (a non-empty org_id: get_store, and through it the base's searches, adds and
// deletes) works on a view of the store that holds only the documents whose metadata "org_id" is
// that organisation. A call naming none works on the whole store, as the store itself does.
//
// Loading libcorvantis_flatindexer registers the provider with VectorStoreFactory under "faiss".
//
//   FAISSVectorStoreProvider provider(config);   // config.vector_store.index_path, else
//                                                // <data_dir>/faiss_index, else ./faiss_index
//   auto hits = provider.similarity_search("q", {.k = 4, .filter = Json{{"user_id", "u1"}}});
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "corvantis/common/export.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/utils/agent_config.hpp"
#include "corvantis/stores/vectorstores/base.hpp"
#include "corvantis/vectorstores/providers/embedder.hpp"
#include "corvantis/vectorstores/providers/faiss_store.hpp"

namespace corvantis::vectorstores::providers {

// The documents of one organisation in a shared FAISS store. Searches return only documents whose
// metadata "org_id" equals the organisation (whatever filter the caller gives); lookups by id skip
// documents of other organisations; deletes remove only the organisation's own documents; added
// documents without an "org_id" are stored with the organisation's, and a document naming another
// organisation is refused with ValueError. Saving saves the whole shared store.
class CORVANTIS_API OrganisationStoreView : public BackingStore {
 public:
  OrganisationStoreView(std::shared_ptr<FaissStore> store, std::string org_id);
  ~OrganisationStoreView() override;

  std::vector<std::string> add_documents(const std::vector<Document>& documents, const StoreAddOptions& options) override;
  std::vector<ScoredDocument> similarity_search_with_score(const std::string& query,
                                                           const StoreSearchOptions& options) override;
  std::vector<Document> get_by_ids(const std::vector<std::string>& ids) override;
  std::size_t delete_(const std::vector<std::string>& ids) override;
  // The organisation's condition joined to the filter, tested and deleted in one step.
  std::size_t delete_matching(const std::vector<std::string>& ids, const std::optional<SearchFilter>& filter) override;
  bool supports_save_local() const override { return true; }
  void save_local(const std::string& directory) override;
  std::string class_name() const override { return "FAISS"; }

  const std::string& org_id() const noexcept { return org_id_; }
  const std::shared_ptr<FaissStore>& store() const noexcept { return store_; }

 private:
  bool owns(const Document& document) const;
  std::shared_ptr<FaissStore> store_;
  std::string org_id_;
};

class CORVANTIS_API FAISSVectorStoreProvider : public VectorStore {
 public:
  // Embeds with the OpenAI embedding client (its default model). Without a configuration: logs the
  // deprecation warning and uses AgentConfig::from_legacy_config(). Throws Error
  // "FAISS index not found at '<path>'. Initialize the index with real data before use." when
  // nothing exists at the index path; load failures reach the caller unchanged.
  explicit FAISSVectorStoreProvider(std::optional<utils::AgentConfig> config = std::nullopt,
                                    Json options = Json::object());
  // The same with an embedding chosen by the host (a local model, precomputed vectors).
  FAISSVectorStoreProvider(std::optional<utils::AgentConfig> config, std::shared_ptr<Embedder> embedding,
                           Json options = Json::object());
  ~FAISSVectorStoreProvider() override;

  // The index directory of a configuration: vector_store.index_path (trimmed), else data_dir joined
  // with "faiss_index", else "./faiss_index".
  static std::string index_path_for(const utils::AgentConfig& config) {
    const std::string raw = config.vector_store.index_path.value_or("");
    const std::string_view path = core::strip_space(raw);
    if (!path.empty()) return std::string(path);
    if (config.data_dir && !config.data_dir->empty())
      return (std::filesystem::path(*config.data_dir) / "faiss_index").string();
    return "./faiss_index";
  }

  // Without an organisation (org_id absent or empty): the loaded store, the same object for every
  // call. With one: that organisation's view of it, the same object for every call naming it.
  std::shared_ptr<BackingStore> get_store(const GetStoreOptions& options) override;
  std::string class_name() const override { return "FAISSVectorStoreProvider"; }
  // index_path_for(config()).
  std::optional<std::string> local_index_path() const override;
  // "faiss:" and the index directory's absolute, normal form (symbolic links resolved).
  std::optional<std::string> store_identity() const override;

  const utils::AgentConfig& config() const noexcept { return config_; }
  const std::shared_ptr<FaissStore>& store() const noexcept { return store_; }

 private:
  void load(std::shared_ptr<Embedder> embedding);

  utils::AgentConfig config_;
  std::shared_ptr<FaissStore> store_;
  std::mutex views_mu_;
  std::map<std::string, std::shared_ptr<OrganisationStoreView>> views_;
};

}  // namespace corvantis::vectorstores::providers
