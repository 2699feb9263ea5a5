/*
 * Fetches embedding vectors over HTTP, one request per chunk of texts. embed_query is a batch of
 * one; embed_documents posts each chunk, checks the number of vectors, puts each in the slot its
 * index names and appends the chunks in order. A failure in any chunk throws and drops the vectors
 * gathered so far, so a caller gets either one vector per text or an exception.
 */
#include "corvantis/clients/openai_embeddings.hpp"

#include "corvantis/clients/chat_openai.hpp"
#include "corvantis/common/exceptions.hpp"
#include "corvantis/common/json_parse.hpp"

namespace corvantis::core {

OpenAIEmbeddings::OpenAIEmbeddings(OpenAIEmbeddingsOptions options)
    : options_(std::move(options)),
      model_(options_.model && !options_.model->empty() ? *options_.model : "text-embedding-3-small"),
      api_key_(options_.api_key.empty() ? env_first({"OPENAI_API_KEY", "CV_OPENAI_API_KEY"}) : options_.api_key),
      base_url_(given_env_or(options_.base_url, {"OPENAI_BASE_URL"}, "https://api.openai.com/v1")),
      http_([&] {
        // A chunk of a thousand long vectors is larger than any chat answer: embeddings answers
        // keep the transport's own limit.
        net::HttpOptions o = model_http_options(options_.timeout);
        o.max_body_bytes = net::HttpOptions::kDefaultMaxBodyBytes;
        return o;
      }()) {
  if (api_key_.empty()) {
    throw utils::ValueError("OpenAIEmbeddings: no API key given and OPENAI_API_KEY is not set");
  }
  // With a chunk size of 0 the loop in embed_documents would never advance.
  if (options_.chunk_size == 0) throw utils::ValueError("OpenAIEmbeddings: chunk_size must be positive");
}

OpenAIEmbeddings::~OpenAIEmbeddings() = default;

std::vector<double> OpenAIEmbeddings::embed_query(const std::string& text) const {
  auto out = embed_documents({text});
  // One text yields exactly one vector or an exception, so element 0 exists here.
  return std::move(out.at(0));
}

std::vector<std::vector<double>> OpenAIEmbeddings::embed_documents(const std::vector<std::string>& texts) const {
  std::vector<std::vector<double>> out;
  out.reserve(texts.size());
  const net::Headers headers{net::bearer_auth(api_key_), net::Header{"User-Agent", "corvantis"}};
  const std::string url = net::join_url(base_url_, "embeddings");
  // With 2500 texts and a chunk size of 1000 the ranges are 0-1000, 1000-2000 and 2000-2500, the
  // end excluded. An empty list sends no request and returns an empty result.
  for (size_t start = 0; start < texts.size(); start += options_.chunk_size) {
    const size_t end = std::min(texts.size(), start + options_.chunk_size);
    Json input = Json::array();
    for (size_t i = start; i < end; ++i) input.push_back(texts[i]);
    Json body{{"model", model_}, {"input", input}, {"encoding_format", "float"}};
    if (options_.dimensions) body["dimensions"] = *options_.dimensions;
    Json answer = http_.post_json(url, body, headers);
    // Read in place (the vectors are converted below; a copy of the answer's data is not needed).
    static const Json kNoData;
    const auto found = answer.find("data");  // end() also when the answer is not an object
    const Json& data = found != answer.end() ? *found : kNoData;
    // Together with the check for repeated indexes below, the equal count ensures that every slot
    // of the chunk is filled.
    if (!data.is_array() || data.size() != end - start) {
      throw utils::Error("embeddings answer holds " + std::to_string(data.is_array() ? data.size() : 0) +
                         " vectors for " + std::to_string(end - start) + " texts");
    }
    std::vector<std::vector<double>> chunk(end - start);
    std::vector<bool> seen(end - start, false);
    // The try block is the whole loop body, so a JSON error is reported with the position of the
    // item that caused it.
    for (size_t i = 0; i < data.size(); ++i) try {
      const Json& item = data[i];
      std::int64_t at = static_cast<std::int64_t>(i);
      // Without an index the item's own position counts. An index that is no integer becomes -1,
      // which the next line maps to chunk.size(), a value the range check refuses. Items with
      // indexes 1 and 0 fill slots 1 and 0, restoring the order of the texts.
      if (item.contains("index")) at = json_int64(item.at("index")).value_or(-1);
      const size_t index = at < 0 ? chunk.size() : static_cast<size_t>(at);
      if (index >= chunk.size() || seen[index] || !item.contains("embedding") || !item.at("embedding").is_array()) {
        throw utils::Error("embeddings answer has a malformed item at position " + std::to_string(i));
      }
      seen[index] = true;
      // Throws a JSON exception when an element is not a number, for example null; the handler
      // below turns it into the package's error.
      chunk[index] = item.at("embedding").get<std::vector<double>>();
    } catch (const nlohmann::json::exception&) {
      throw utils::Error("embeddings answer has a malformed item at position " + std::to_string(i));
    }
    for (auto& v : chunk) out.push_back(std::move(v));
  }
  return out;
}

}  // namespace corvantis::core
