#pragma once
// The LLM probe's view of a chat-model client (core::ChatModel or any object with the same
// members). Header only: the chat-message types are used in the host's own code, so the probes
// library itself never loads them, and a probe whose ping is off never touches them.
//
//   auto model = mindmint.get_llm_model(config);                       // shared_ptr<ChatModel>
//   LLMHealthProbe probe(chat_client_view(model), "openai", {.ping = true});
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvantis/core/messages.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/health/probes.hpp"

namespace corvantis::health {

namespace detail {

template <class T>
class ChatClientAdapter final : public ChatClientView {
 public:
  explicit ChatClientAdapter(std::shared_ptr<T> client) : client_(std::move(client)) {}

  std::string class_name() const override {
    if constexpr (requires { client_->type_name(); }) return client_->type_name();
    else return vectorstores::short_class_name(typeid(*client_));
  }
  std::string model_text() const override { return model_name_text(*client_); }
  std::optional<std::string> ping() override {
    if constexpr (requires { client_->invoke(std::vector<core::Message>{}); }) {
      const auto reply = client_->invoke(std::vector<core::Message>{core::HumanMessage("ping")});
      if constexpr (requires { reply.content; }) {
        const Json content(reply.content);
        if (content.is_null()) return std::nullopt;
        return core::py_str(content);
      } else {
        return std::nullopt;  // a reply without content
      }
    } else {
      throw utils::Error("'" + class_name() + "' object has no attribute 'invoke'");
    }
  }

 private:
  std::shared_ptr<T> client_;
};

}  // namespace detail

// A ChatClientView over a chat-model client; nullptr for a null client.
template <class T>
std::shared_ptr<ChatClientView> chat_client_view(std::shared_ptr<T> client) {
  if (!client) return nullptr;
  return std::make_shared<detail::ChatClientAdapter<T>>(std::move(client));
}

}  // namespace corvantis::health
