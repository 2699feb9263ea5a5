#include "corvantis/vectorstores/providers/flatindexer.hpp"

#include <chrono>
#include <filesystem>

#include "corvantis/core/logging.hpp"
#include "corvantis/utils/exceptions.hpp"
#include "corvantis/vectorstores/factory.hpp"
#include "corvantis/vectorstores/providers/embedding_clients.hpp"

namespace corvantis::vectorstores::providers {

namespace {

const char* kLogger = "corvantis.vectorstores.providers.flatindexer";
core::Logger logger() { return core::get_logger(kLogger); }

utils::AgentConfig config_or_legacy(std::optional<utils::AgentConfig> config) {
  if (config) return std::move(*config);
  logger()->warn("FAISSVectorStoreProvider() without config is deprecated. Pass AgentConfig explicitly.");
  return utils::AgentConfig::from_legacy_config();
}

// Registered unconditionally when the library loads; a failure fails the load.
const VectorStoreFactory::Registrar kRegistration("faiss", [](const utils::AgentConfig& config) -> std::shared_ptr<VectorStore> {
  return std::make_shared<FAISSVectorStoreProvider>(config);
});

}  // namespace

FAISSVectorStoreProvider::FAISSVectorStoreProvider(std::optional<utils::AgentConfig> config, Json options)
    : VectorStore(std::move(options)) {
  config_ = config_or_legacy(std::move(config));
  load(make_openai_embeddings(std::nullopt));
}

FAISSVectorStoreProvider::FAISSVectorStoreProvider(std::optional<utils::AgentConfig> config,
                                                   std::shared_ptr<Embedder> embedding, Json options)
    : VectorStore(std::move(options)) {
  config_ = config_or_legacy(std::move(config));
  if (!embedding) throw utils::ValueError("FAISSVectorStoreProvider: embedding must not be null");
  load(std::move(embedding));
}

FAISSVectorStoreProvider::~FAISSVectorStoreProvider() = default;

void FAISSVectorStoreProvider::load(std::shared_ptr<Embedder> embedding) {
  const std::string path = index_path_for(config_);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    logger()->error("FAISS index not found at '{}'", path);
    throw utils::Error("FAISS index not found at '" + path + "'. Initialize the index with real data before use.");
  }
  logger()->info("Loading FAISS index from {}", path);
  auto t0 = std::chrono::steady_clock::now();
  store_ = FaissStore::load_local(path, std::move(embedding));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  logger()->info("FAISS index loaded from {} in {}ms", path, ms);
}

std::shared_ptr<BackingStore> FAISSVectorStoreProvider::get_store(const GetStoreOptions&) {
  logger()->debug("FAISSVectorStoreProvider.get_store called");
  return store_;
}

}  // namespace corvantis::vectorstores::providers
