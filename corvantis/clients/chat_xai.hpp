#pragma once
// Chat client for xAI's Grok models over xAI's OpenAI-compatible chat-completions API.
//
//   auto grok = std::make_shared<ChatXAI>(ChatOpenAIOptions{.model = "grok-2-1212", .api_key = key});
//
// Defaults when an option is not given: model "grok-2-1212"; key from the environment variable
// XAI_API_KEY (none at all: ValueError at construction); base URL from XAI_API_BASE, then
// "https://api.x.ai/v1"; time-out as for ChatOpenAI (LLM_TIMEOUT, then 120 s). The key travels
// only in the Authorization header; errors and time-outs raise as for ChatOpenAI.
#include "corvantis/clients/chat_openai.hpp"

namespace corvantis::core {

class CORVANTIS_API ChatXAI : public ChatOpenAI {
 public:
  explicit ChatXAI(ChatOpenAIOptions options = {});
  ~ChatXAI() override;
};

}  // namespace corvantis::core
