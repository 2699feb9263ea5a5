#pragma once
// The FAISS vector-store provider: one FAISS store loaded read-only from a directory at
// construction and handed to every caller, whatever organisation it names. Searching, adding and
// deleting come from the VectorStore base over that store (filters, user ids and the caller's
// role level applied there). A missing index is an error: the provider never creates one.
//
// Loading libcorvantis_flatindexer registers the provider with VectorStoreFactory under "faiss".
//
//   FAISSVectorStoreProvider provider(config);   // config.vector_store.index_path, else
//                                                // <data_dir>/faiss_index, else ./faiss_index
//   auto hits = provider.similarity_search("q", {.k = 4, .filter = Json{{"user_id", "u1"}}});
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "corvantis/core/export.hpp"
#include "corvantis/utils/agent_config.hpp"
#include "corvantis/vectorstores/base.hpp"
#include "corvantis/vectorstores/providers/embedder.hpp"
#include "corvantis/vectorstores/providers/faiss_store.hpp"

namespace corvantis::vectorstores::providers {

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
  // with "faiss_index", else "./faiss_index". Inline, so that modules that may not load this
  // provider (the caching layer) can tell where a wrapped provider loaded from.
  static std::string index_path_for(const utils::AgentConfig& config) {
    const std::string raw = config.vector_store.index_path.value_or("");
    const size_t b = raw.find_first_not_of(" \t\n\r\f\v");
    if (b != std::string::npos) return raw.substr(b, raw.find_last_not_of(" \t\n\r\f\v") - b + 1);
    if (config.data_dir && !config.data_dir->empty())
      return (std::filesystem::path(*config.data_dir) / "faiss_index").string();
    return "./faiss_index";
  }

  // The loaded store, the same object for every call; the options are ignored.
  std::shared_ptr<BackingStore> get_store(const GetStoreOptions& options) override;
  std::string class_name() const override { return "FAISSVectorStoreProvider"; }

  const utils::AgentConfig& config() const noexcept { return config_; }
  const std::shared_ptr<FaissStore>& store() const noexcept { return store_; }

 private:
  void load(std::shared_ptr<Embedder> embedding);

  utils::AgentConfig config_;
  std::shared_ptr<FaissStore> store_;
};

}  // namespace corvantis::vectorstores::providers
