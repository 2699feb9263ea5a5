#include "corvantis/llm/herdlink_clients.hpp"

#include "corvantis/clients/chat_openai.hpp"
#include "corvantis/clients/gemini_llm.hpp"
#include "corvantis/clients/grok_chatxai_logging.hpp"
#include "corvantis/llm/herdlink.hpp"
#include "corvantis/common/exceptions.hpp"

namespace corvantis::llm {

ClientComponents ClientComponents::standard() {
  ClientComponents c;
  c.ollama = [](const std::string& model, const std::string& base_url) -> std::shared_ptr<core::ChatModel> {
    core::ChatOllamaOptions o;
    o.model = model;
    o.base_url = base_url;
    return std::make_shared<Herdlink>(std::move(o));
  };
  c.openai = [](const std::optional<std::string>& model, const std::string& api_key,
                std::optional<double> temperature) -> std::shared_ptr<core::ChatModel> {
    core::ChatOpenAIOptions o;
    o.model = model;
    o.api_key = api_key;
    o.temperature = temperature;
    return std::make_shared<core::ChatOpenAI>(std::move(o));
  };
  c.grok = [](const std::optional<std::string>& model, const std::string& api_key) -> std::shared_ptr<core::ChatModel> {
    core::ChatOpenAIOptions o;
    o.model = model;
    o.api_key = api_key;
    return std::make_shared<LoggingChatXAI>(std::move(o));
  };
  c.gemini = [](const std::optional<std::string>& model, const std::string& api_key) -> std::shared_ptr<core::ChatModel> {
    GeminiLLMOptions o;
    o.model = model;
    o.api_key = api_key;
    return std::make_shared<GeminiLLM>(std::move(o));
  };
  return c;
}

void client_component_missing(const char* name) {
  throw utils::ConfigurationError(std::string("LLM client component not available: ") + name);
}

}  // namespace corvantis::llm
