#pragma once
// Chat client for Google's Gemini models over the generateContent API.
//
//   auto gemini = std::make_shared<corvantis::llm::GeminiLLM>(
//       corvantis::llm::GeminiLLMOptions{.model = "gemini-2.0-flash", .api_key = key});
//   AIMessage reply = gemini->invoke({SystemMessage("be brief"), HumanMessage("hi")});
//
// The key travels only in the x-goog-api-key header (never as "?key=" in the URL). Defaults when
// an option is not given: model "gemini-2.0-flash"; key from the environment variable
// GOOGLE_API_KEY (none at all: ValueError at construction); base URL from GEMINI_BASE_URL, then
// "https://generativelanguage.googleapis.com/v1beta"; time-out from LLM_TIMEOUT (seconds), then
// 120 s.
//
// Messages map to the API as: system messages -> "systemInstruction"; human -> role "user";
// AI -> role "model" (text part, plus one "functionCall" part per tool call); tool results -> role
// "user" with a "functionResponse" part named after the called tool ({"result": <text>}, or the
// JSON object the tool returned). Bound tools become "functionDeclarations"; function calls of
// the answer become tool calls with ids "call_<n>" (the API sends none) unless the server gives
// one. Errors raise net::HttpError with the key redacted.
#include <optional>
#include <string>

#include "corvantis/core/chat_model.hpp"
#include "corvantis/common/export.hpp"
#include "corvantis/net/http.hpp"

namespace corvantis::llm {

struct GeminiLLMOptions {
  std::optional<std::string> model;     // absent or empty: "gemini-2.0-flash"
  std::string api_key;                  // empty: GOOGLE_API_KEY
  std::optional<double> temperature;
  std::optional<int> max_output_tokens;
  std::optional<std::string> base_url;  // absent or empty: GEMINI_BASE_URL, then the public endpoint
  std::optional<double> timeout;        // seconds
};

class CORVANTIS_API GeminiLLM : public core::ChatModel {
 public:
  explicit GeminiLLM(GeminiLLMOptions options = {});
  ~GeminiLLM() override;

  std::string model_name() const override { return model_; }
  std::string type_name() const override { return "GeminiLLM"; }
  const std::string& model() const { return model_; }
  const std::string& base_url() const { return base_url_; }
  std::chrono::milliseconds timeout() const { return http_.timeout(); }

  Json request_body(const std::vector<core::Message>& messages, const core::InvokeOptions& options) const;
  static core::AIMessage parse_answer(const Json& answer);

 protected:
  core::AIMessage do_invoke(const std::vector<core::Message>& messages,
                            const core::InvokeOptions& options) const override;

 private:
  GeminiLLMOptions options_;
  std::string model_;
  std::string api_key_;
  std::string base_url_;
  net::HttpClient http_;
};

}  // namespace corvantis::llm
