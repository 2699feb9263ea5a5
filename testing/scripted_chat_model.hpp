#pragma once
// In-process model fakes for tests: a chat model and a text-completion model that answer from a
// script and record every call. Thread-safe.
//
//   auto model = std::make_shared<ScriptedChatModel>("fake-gpt");
//   model->push_tool_call("search", {{"q", "x"}}, "call_1");   // first reply: one tool call
//   model->push_text("done");                                  // second reply: the answer
//   ... run an agent over `model` ...
//   model->calls()[1].messages.back()                          // the ToolMessage it received
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvantis/core/chat_model.hpp"

namespace corvantis::testing {

class ScriptedChatModel : public core::ChatModel {
 public:
  using Responder = std::function<core::AIMessage(const std::vector<core::Message>& messages,
                                                  const core::InvokeOptions& options)>;
  struct Call {
    std::vector<core::Message> messages;
    core::InvokeOptions options;
  };

  explicit ScriptedChatModel(std::string model_name = "scripted-model");
  ~ScriptedChatModel() override;

  // Script steps, consumed one per call in order.
  void push_reply(core::AIMessage reply);
  void push_text(const std::string& text);
  // A reply with one tool call (or several with push_tool_calls); the raw wire form is filled too.
  void push_tool_call(const std::string& name, const Json& args, const std::string& id,
                      const std::string& content = "");
  void push_tool_calls(std::vector<core::ToolCall> calls, const std::string& content = "");
  // The call throws this error.
  void push_error(std::exception_ptr error);
  template <class E>
  void push_throw(E error) {
    push_error(std::make_exception_ptr(std::move(error)));
  }
  void push(Responder responder);
  // Answers calls once the script is used up; without one such a call throws std::runtime_error.
  void set_fallback(Responder responder);

  std::vector<Call> calls() const;
  size_t call_count() const;
  size_t remaining() const;

  std::string model_name() const override;
  std::string type_name() const override;

 protected:
  core::AIMessage do_invoke(const std::vector<core::Message>& messages,
                            const core::InvokeOptions& options) const override;

 private:
  std::string model_name_;
  mutable std::mutex mu_;
  mutable std::deque<Responder> script_;
  Responder fallback_;
  mutable std::vector<Call> calls_;
};

// A text-completion model answering from a list of texts (cycled), recording prompts and stop lists.
class ScriptedLLM : public core::LLM {
 public:
  explicit ScriptedLLM(std::vector<std::string> answers);
  ~ScriptedLLM() override;
  std::string llm_type() const override;
  Json identifying_params() const override;
  std::vector<std::string> prompts() const;

 protected:
  std::string call(const std::string& prompt, const core::InvokeOptions& options) const override;

 private:
  std::vector<std::string> answers_;
  mutable std::mutex mu_;
  mutable std::vector<std::string> prompts_;
};

}  // namespace corvantis::testing
