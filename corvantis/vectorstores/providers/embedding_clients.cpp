#include "corvantis/vectorstores/providers/embedding_clients.hpp"

#include "corvantis/vectorstores/providers/vellumark.hpp"

namespace corvantis::vectorstores::providers {

std::shared_ptr<Embedder> make_openai_embeddings(const std::optional<std::string>&) {
  throw EmbeddingLibraryMissing("the OpenAI embeddings client is not linked into this library yet");
}

std::shared_ptr<Embedder> make_huggingface_embeddings(const std::string&) {
  throw EmbeddingLibraryMissing(
      "HuggingFace embeddings need a local sentence-transformers model runtime, which this build does not include");
}

std::shared_ptr<Embedder> make_community_huggingface_embeddings(const std::string&) {
  throw EmbeddingLibraryMissing(
      "HuggingFace embeddings need a local sentence-transformers model runtime, which this build does not include");
}

}  // namespace corvantis::vectorstores::providers
