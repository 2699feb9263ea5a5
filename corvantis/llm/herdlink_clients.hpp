#pragma once
// The chat-model clients the two LLM factories build, one builder per provider: Herdlink for
// "ollama", ChatOpenAI for "openai", LoggingChatXAI for "grok", GeminiLLM for "gemini". A
// factory holds one ClientComponents; hosts and tests may substitute builders. An empty builder
// stands for a client component that cannot be found: a request that reaches that provider's
// build then fails with a ConfigurationError naming the component.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "corvantis/core/chat_model.hpp"
#include "corvantis/common/export.hpp"

namespace corvantis::llm {

struct ClientComponents {
  // Herdlink with model and base URL.
  std::function<std::shared_ptr<core::ChatModel>(const std::string& model, const std::string& base_url)> ollama;
  // ChatOpenAI with model (may be absent), API key and temperature (only when one is passed).
  std::function<std::shared_ptr<core::ChatModel>(const std::optional<std::string>& model, const std::string& api_key,
                                                 std::optional<double> temperature)>
      openai;
  // LoggingChatXAI with model and API key.
  std::function<std::shared_ptr<core::ChatModel>(const std::optional<std::string>& model, const std::string& api_key)>
      grok;
  // GeminiLLM with model and API key.
  std::function<std::shared_ptr<core::ChatModel>(const std::optional<std::string>& model, const std::string& api_key)>
      gemini;

  // The project's own clients.
  CORVANTIS_API static ClientComponents standard();
};

// Throws the ConfigurationError "LLM client component not available: <name>".
[[noreturn]] CORVANTIS_API void client_component_missing(const char* name);

}  // namespace corvantis::llm
