/*
 * Builds the embedders that sit behind the Embedder interface. The OpenAI one forwards each call
 * to its client and converts the vectors to float; the two HuggingFace factories throw
 * EmbeddingLibraryMissing on every call.
 */
#include "corvantis/vectorstores/providers/embedding_clients.hpp"

#include "corvantis/clients/openai_embeddings.hpp"

namespace corvantis::vectorstores::providers {

EmbeddingLibraryMissing::~EmbeddingLibraryMissing() = default;

namespace {

// The client returns doubles while Embedder deals in floats, so each value is narrowed and loses
// some precision.
std::vector<float> to_floats(const std::vector<double>& v) { return std::vector<float>(v.begin(), v.end()); }

class OpenAIEmbedder : public Embedder {
 public:
  explicit OpenAIEmbedder(core::OpenAIEmbeddingsOptions options) : client_(std::move(options)) {}
  std::vector<float> embed_query(const std::string& text) override { return to_floats(client_.embed_query(text)); }
  std::vector<std::vector<float>> embed_documents(const std::vector<std::string>& texts) override {
    std::vector<std::vector<float>> out;
    // Keeps the client's order, on which callers rely to pair vector i with text i.
    for (const auto& v : client_.embed_documents(texts)) out.push_back(to_floats(v));
    return out;
  }
  std::optional<std::string> model() const override { return client_.model(); }

 private:
  core::OpenAIEmbeddings client_;
};

const char* kNoRuntime =
    "HuggingFace embeddings need a local sentence-transformers model runtime, which this build does not include";

}  // namespace

std::shared_ptr<Embedder> make_openai_embeddings(const std::optional<std::string>& model) {
  core::OpenAIEmbeddingsOptions options;
  options.model = model;
  return std::make_shared<OpenAIEmbedder>(std::move(options));
}

// Throws a type of its own, so a caller can catch just this case and choose another embedder.
std::shared_ptr<Embedder> make_huggingface_embeddings(const std::string&) { throw EmbeddingLibraryMissing(kNoRuntime); }

std::shared_ptr<Embedder> make_community_huggingface_embeddings(const std::string&) {
  throw EmbeddingLibraryMissing(kNoRuntime);
}

}  // namespace corvantis::vectorstores::providers
