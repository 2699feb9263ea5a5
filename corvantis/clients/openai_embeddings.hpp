#pragma once
// Embedding client for the OpenAI embeddings API (POST <base>/embeddings).
//
//   OpenAIEmbeddings emb;                                   // key and base URL from the environment
//   std::vector<double> q = emb.embed_query("hello");
//   std::vector<std::vector<double>> d = emb.embed_documents({"a", "b"});
//
// Defaults when an option is not given: model "text-embedding-3-small"; key from the environment
// variable OPENAI_API_KEY, then CV_OPENAI_API_KEY (none at all: ValueError at construction, which
// callers use to fall back to a local embedding); base URL from OPENAI_BASE_URL, then
// "https://api.openai.com/v1"; time-out from LLM_TIMEOUT (seconds), then 120 s. Texts are sent in
// chunks of `chunk_size`; the vectors come back in the order of the texts. The key travels only in
// the Authorization header; errors raise net::HttpError with the key redacted.
#include <optional>
#include <string>
#include <vector>

#include "corvantis/common/export.hpp"
#include "corvantis/common/json.hpp"
#include "corvantis/net/http.hpp"

namespace corvantis::core {

struct OpenAIEmbeddingsOptions {
  std::optional<std::string> model;     // absent or empty: "text-embedding-3-small"
  std::string api_key;                  // empty: from the environment
  std::optional<std::string> base_url;  // absent or empty: from the environment, then the default
  std::optional<int> dimensions;        // sent when given
  std::optional<double> timeout;        // seconds
  size_t chunk_size = 1000;             // texts per request
};

class CORVANTIS_API OpenAIEmbeddings {
 public:
  explicit OpenAIEmbeddings(OpenAIEmbeddingsOptions options = {});
  ~OpenAIEmbeddings();

  std::vector<double> embed_query(const std::string& text) const;
  std::vector<std::vector<double>> embed_documents(const std::vector<std::string>& texts) const;

  const std::string& model() const { return model_; }
  const std::string& base_url() const { return base_url_; }
  std::chrono::milliseconds timeout() const { return http_.timeout(); }

 private:
  OpenAIEmbeddingsOptions options_;
  std::string model_;
  std::string api_key_;
  std::string base_url_;
  net::HttpClient http_;
};

}  // namespace corvantis::core
