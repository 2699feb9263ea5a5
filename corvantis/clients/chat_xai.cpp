/*
 * Supplies the default model, address, environment variables and messages for xAI as a Profile;
 * requests, answers and errors are handled by ChatOpenAI, whose protected constructor takes that
 * Profile.
 */
#include "corvantis/clients/chat_xai.hpp"

namespace corvantis::core {
namespace {
// Built on first use, then shared by all clients.
const ChatOpenAI::Profile& xai_profile() {
  static const ChatOpenAI::Profile p{"ChatXAI",
                                     "grok-2-1212",
                                     "https://api.x.ai/v1",
                                     {"XAI_API_KEY"},
                                     {"XAI_API_BASE"},
                                     "ChatXAI: no API key given and XAI_API_KEY is not set"};
  return p;
}
}  // namespace

ChatXAI::ChatXAI(ChatOpenAIOptions options) : ChatOpenAI(std::move(options), xai_profile()) {}
ChatXAI::~ChatXAI() = default;

}  // namespace corvantis::core
