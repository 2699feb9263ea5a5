#pragma once
// Deterministic embeddings computed locally from a SHA-256 digest of the text: the fallback of the
// Milvus provider, the caching layer and the thread memory when no embedding service can be had.
// Same text, same vector, in every process.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corvantis/common/export.hpp"
#include "corvantis/vectorstores/providers/embedder.hpp"

namespace corvantis::vectorstores::providers {

// No model attribute: a provider on hash embeddings gets the model tag "hash".
class CORVANTIS_API HashEmbeddings : public Embedder {
 public:
  struct Options {
    std::int64_t dim = 1536;
  };
  HashEmbeddings();
  explicit HashEmbeddings(Options options);

  std::int64_t dim() const noexcept { return dim_; }

  // Element i is byte (i mod 32) of the text's SHA-256 digest divided by 255, minus 0.5, in double
  // precision. A negative dimension is a ValueError here (construction accepts it).
  std::vector<double> vec(std::string_view text) const;
  // The same vectors as lists of doubles (the provider's own form) ...
  std::vector<double> embed_query_values(std::string_view text) const { return vec(text); }
  std::vector<std::vector<double>> embed_documents_values(const std::vector<std::string>& texts) const;
  // ... and as the single-precision vectors the stores send.
  std::vector<float> embed_query(const std::string& text) override;
  std::vector<std::vector<float>> embed_documents(const std::vector<std::string>& texts) override;

 private:
  std::int64_t dim_;
};

}  // namespace corvantis::vectorstores::providers
