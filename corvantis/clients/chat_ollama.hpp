#pragma once
// Chat client for an Ollama server's /api/chat (non-streaming).
//
//   auto local = std::make_shared<ChatOllama>(ChatOllamaOptions{.model = "gemma3:27b",
//                                                               .base_url = "http://127.0.0.1:11434"});
//
// Defaults when an option is not given: base URL from the environment variable OLLAMA_HOST, then
// "http://127.0.0.1:11434"; time-out from LLM_TIMEOUT (seconds), then 120 s. A call without a
// model raises ValueError. Bound tools are sent in the request's "tools"; tool calls in the
// answer get ids of the form "call_<n>" (Ollama sends none) unless the server gives one.
// Sampling settings (temperature, stop, num_ctx, ...) go in the request's "options".
//
// The class is meant to be derived from (the Ollama adapter of the LLM layer does): model() and
// base_url() report the values as configured, and do_invoke()/do_bind_tools() may be overridden.
#include <optional>
#include <string>

#include "corvantis/core/chat_model.hpp"
#include "corvantis/common/export.hpp"
#include "corvantis/net/http.hpp"

namespace corvantis::core {

struct ChatOllamaOptions {
  std::optional<std::string> model;
  std::optional<std::string> base_url;  // absent or empty: OLLAMA_HOST, then http://127.0.0.1:11434
  std::optional<double> temperature;
  std::optional<double> timeout;        // seconds; absent: LLM_TIMEOUT, then 120
  std::optional<std::string> keep_alive;
  Json options = Json::object();        // further Ollama "options" (num_ctx, top_p, seed, ...)
  std::string format;                   // "json" for JSON mode; empty: not sent
};

class CORVANTIS_API ChatOllama : public ChatModel {
 public:
  explicit ChatOllama(ChatOllamaOptions options = {});
  ~ChatOllama() override;

  // As configured (absent when not given).
  const std::optional<std::string>& model() const { return options_.model; }
  const std::optional<std::string>& base_url() const { return options_.base_url; }
  // The server actually used.
  const std::string& resolved_base_url() const { return base_url_; }
  std::string model_name() const override { return options_.model.value_or(""); }
  std::string type_name() const override { return "ChatOllama"; }
  std::chrono::milliseconds timeout() const { return http_.timeout(); }

  Json request_body(const std::vector<Message>& messages, const InvokeOptions& options) const;
  static AIMessage parse_answer(const Json& answer);

 protected:
  AIMessage do_invoke(const std::vector<Message>& messages, const InvokeOptions& options) const override;

 private:
  ChatOllamaOptions options_;
  std::string base_url_;
  net::HttpClient http_;
};

}  // namespace corvantis::core
