#pragma once
// The embedding service clients the providers can choose from, behind the Embedder interface.
#include <memory>
#include <optional>
#include <string>

#include "corvantis/common/export.hpp"
#include "corvantis/common/exceptions.hpp"
#include "corvantis/vectorstores/providers/embedder.hpp"

namespace corvantis::vectorstores::providers {

// Thrown when an embedding client's library is not part of this build.
class CORVANTIS_API EmbeddingLibraryMissing : public utils::Error {
 public:
  using utils::Error::Error;
  ~EmbeddingLibraryMissing() override;
};

// The OpenAI embedding client (core::OpenAIEmbeddings) with `model` (nullopt: the client's own
// default model). Throws what the client's construction throws: a ValueError when no API key is
// configured (OPENAI_API_KEY / CV_OPENAI_API_KEY). model() is the client's model name.
CORVANTIS_API std::shared_ptr<Embedder> make_openai_embeddings(const std::optional<std::string>& model);

// HuggingFace sentence-embedding clients. This build has no local model runtime: both throw
// EmbeddingLibraryMissing, and the Milvus provider then falls back to hash embeddings.
CORVANTIS_API std::shared_ptr<Embedder> make_huggingface_embeddings(const std::string& model_name);
CORVANTIS_API std::shared_ptr<Embedder> make_community_huggingface_embeddings(const std::string& model_name);

}  // namespace corvantis::vectorstores::providers
