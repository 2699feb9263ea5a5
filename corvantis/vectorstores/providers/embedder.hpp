#pragma once
// What the vector stores need of an embedding: one vector per text, and the model's name when the
// embedding has one (it becomes part of Milvus collection names).
#include <optional>
#include <string>
#include <vector>

#include "corvantis/common/export.hpp"

namespace corvantis::vectorstores::providers {

class CORVANTIS_API Embedder {
 public:
  virtual ~Embedder();
  virtual std::vector<float> embed_query(const std::string& text) = 0;
  virtual std::vector<std::vector<float>> embed_documents(const std::vector<std::string>& texts) = 0;
  // The model name; nullopt when the embedding has no model attribute.
  virtual std::optional<std::string> model() const;
};

}  // namespace corvantis::vectorstores::providers
