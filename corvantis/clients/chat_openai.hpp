#pragma once
// corvantis/clients/: the model clients (OpenAI, xAI, Ollama, Gemini, embeddings) and the
// conversable agents over them; uses core/ and the layers below it.
//
// Chat client for the OpenAI chat-completions API (and services that speak it).
//
//   auto model = std::make_shared<ChatOpenAI>(ChatOpenAIOptions{.model = "gpt-4.1", .api_key = key,
//                                                               .temperature = 0.3});
//   AIMessage reply = model->invoke({HumanMessage("hi")});
//   auto agent_model = model->bind_tools(tools);   // a new model; `model` stays as it was
//
// Where the settings come from when an option is not given:
//   api_key  - the environment variable OPENAI_API_KEY; none at all: ValueError at construction;
//   base_url - the environment variable OPENAI_BASE_URL, then "https://api.openai.com/v1";
//   timeout  - the environment variable LLM_TIMEOUT (seconds), then 120 s; the connect time-out
//              is 10 s (or the total when shorter). Every request has both limits.
// The key travels only in the Authorization header. Errors of the service raise
// net::HttpError (status and a body excerpt; the key is redacted from both), time-outs
// net::HttpTimeoutError; an answer without choices raises utils::Error.
#include <chrono>
#include <optional>
#include <string>

#include "corvantis/core/chat_model.hpp"
#include "corvantis/common/export.hpp"
#include "corvantis/net/http.hpp"

namespace corvantis::core {

struct ChatOpenAIOptions {
  std::optional<std::string> model;        // absent: "gpt-4o-mini"
  std::string api_key;                     // empty: from the environment (see above)
  std::optional<double> temperature;       // absent: not sent (the service's default applies)
  std::optional<std::string> base_url;     // absent or empty: from the environment, then the default
  std::optional<double> timeout;           // seconds; absent: LLM_TIMEOUT, then 120
  std::optional<int> max_tokens;           // absent: not sent
  std::optional<std::string> organization; // sent as the OpenAI-Organization header when given
  Json model_kwargs = Json::object();      // further request fields, sent unchanged
};

// The total time-out for model calls: `explicit_seconds` when given, else the environment
// variable LLM_TIMEOUT (a positive number of seconds, fractions allowed), else `fallback`.
// ValueError for a value that is not a positive number.
CORVANTIS_API std::chrono::milliseconds llm_timeout(std::optional<double> explicit_seconds,
                                                    std::chrono::milliseconds fallback = std::chrono::seconds(120));

// The value of the first of `names` that is set to a non-empty text in the environment, or the
// empty text.
CORVANTIS_API std::string env_first(const std::vector<std::string>& names);

// `given` when it is a non-empty text, else the first non-empty of the environment variables
// `env_names`, else `fallback`.
CORVANTIS_API std::string given_env_or(const std::optional<std::string>& given, const std::vector<std::string>& env_names,
                                       const std::string& fallback);

// Largest chat answer a model client reads, in bytes: the environment variable
// LLM_MAX_ANSWER_BYTES (a positive integer), else 32 MiB. The largest real answers are a few
// MB; a longer one ends the call with an HttpError naming the limit. ValueError for a value that
// is not a positive integer.
inline constexpr std::size_t kDefaultMaxAnswerBytes = std::size_t{32} << 20;
CORVANTIS_API std::size_t llm_max_answer_bytes();

// HTTP settings of a model client: total time-out from llm_timeout(timeout_seconds), connect
// time-out 10 s (or the total when shorter), answers up to llm_max_answer_bytes().
CORVANTIS_API net::HttpOptions model_http_options(std::optional<double> timeout_seconds);

class CORVANTIS_API ChatOpenAI : public ChatModel {
 public:
  // For services that speak the same API with other defaults (xAI).
  struct Profile {
    std::string type_name;
    std::string default_model;
    std::string default_base_url;
    std::vector<std::string> key_env;       // environment variables holding the key, in order
    std::vector<std::string> base_url_env;  // environment variables holding the base URL, in order
    std::string missing_key_message;
  };
  explicit ChatOpenAI(ChatOpenAIOptions options = {});
  ~ChatOpenAI() override;

  std::string model_name() const override { return model_; }
  std::string type_name() const override { return type_name_; }
  const std::string& model() const { return model_; }
  const std::optional<double>& temperature() const { return options_.temperature; }
  const std::string& base_url() const { return base_url_; }
  std::chrono::milliseconds timeout() const { return http_.timeout(); }

  // The request body this client sends for `messages` (exposed for tests and logging callers).
  Json request_body(const std::vector<Message>& messages, const InvokeOptions& options) const;
  // The reply message for an answer of the service.
  static AIMessage parse_answer(const Json& answer);

 protected:
  // For services that speak the same API with other defaults.
  ChatOpenAI(ChatOpenAIOptions options, const Profile& profile);

  AIMessage do_invoke(const std::vector<Message>& messages, const InvokeOptions& options) const override;

 private:
  ChatOpenAIOptions options_;
  std::string type_name_;
  std::string model_;
  std::string api_key_;
  std::string base_url_;
  net::HttpClient http_;
};

}  // namespace corvantis::core
