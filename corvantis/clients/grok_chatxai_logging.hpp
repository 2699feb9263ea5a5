#pragma once
// ChatXAI with request/response logging: the Grok chat client the LLM factory hands out.
//
//   auto grok = std::make_shared<corvantis::llm::LoggingChatXAI>(
//       corvantis::core::ChatOpenAIOptions{.model = "grok-2-1212", .api_key = key});
//
// Construction and calls behave as ChatXAI's (corvantis/clients/chat_xai.hpp). Logger
// "corvantis.llm.grok_chatxai_logging":
//   INFO  "LoggingChatXAI initialized: model=<model> base_url=<url without userinfo>"
//   INFO  "LoggingChatXAI request: model=<model> messages=<n> tools=<n>"
//   INFO  "LoggingChatXAI response: model=<model> time_ms=<ms> tool_calls=<n> content_chars=<n>"
//   ERROR "LoggingChatXAI request failed: model=<model> time_ms=<ms> error=<text>"
// Message texts, the key and headers are never logged; the error text is the client's own, from
// which the key is already redacted.
#include "corvantis/clients/chat_xai.hpp"

namespace corvantis::llm {

class CORVANTIS_API LoggingChatXAI : public core::ChatXAI {
 public:
  explicit LoggingChatXAI(core::ChatOpenAIOptions options = {});
  ~LoggingChatXAI() override;
  std::string type_name() const override { return "LoggingChatXAI"; }

 protected:
  core::AIMessage do_invoke(const std::vector<core::Message>& messages,
                            const core::InvokeOptions& options) const override;
};

}  // namespace corvantis::llm
