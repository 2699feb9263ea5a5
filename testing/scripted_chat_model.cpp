/*
 * Answers model calls from prepared data and logs what each call received. The push helpers all
 * wrap their input in a responder and end in push, so replies, tool calls and errors share one
 * queue, which do_invoke consumes from the front. Each model object guards its log with its own
 * mutex, as the const call paths change it.
 */
#include "testing/scripted_chat_model.hpp"

#include <stdexcept>

namespace corvantis::testing {

using core::AIMessage;
using core::InvokeOptions;
using core::Message;

ScriptedChatModel::ScriptedChatModel(std::string model_name) : model_name_(std::move(model_name)) {}
ScriptedChatModel::~ScriptedChatModel() = default;

void ScriptedChatModel::push(Responder responder) {
  std::lock_guard lock(mu_);
  script_.push_back(std::move(responder));
}

void ScriptedChatModel::push_reply(AIMessage reply) {
  // The lambda owns the reply and hands out a copy when it runs.
  push([reply = std::move(reply)](const std::vector<Message>&, const InvokeOptions&) { return reply; });
}

void ScriptedChatModel::push_text(const std::string& text) { push_reply(AIMessage(text)); }

void ScriptedChatModel::push_tool_call(const std::string& name, const Json& args, const std::string& id,
                                       const std::string& content) {
  push_tool_calls({core::ToolCall{id, name, args}}, content);
}

void ScriptedChatModel::push_tool_calls(std::vector<core::ToolCall> calls, const std::string& content) {
  push_reply(AIMessage(content, std::move(calls)));
}

void ScriptedChatModel::push_error(std::exception_ptr error) {
  // Rethrows only when the step is reached. The explicit return type is needed: without a return
  // statement the lambda would deduce void and not convert to Responder.
  push([error](const std::vector<Message>&, const InvokeOptions&) -> AIMessage { std::rethrow_exception(error); });
}

void ScriptedChatModel::set_fallback(Responder responder) {
  std::lock_guard lock(mu_);
  fallback_ = std::move(responder);
}

std::vector<ScriptedChatModel::Call> ScriptedChatModel::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

size_t ScriptedChatModel::call_count() const {
  std::lock_guard lock(mu_);
  return calls_.size();
}

size_t ScriptedChatModel::remaining() const {
  std::lock_guard lock(mu_);
  return script_.size();
}

std::string ScriptedChatModel::model_name() const { return model_name_; }
std::string ScriptedChatModel::type_name() const { return "ScriptedChatModel"; }

AIMessage ScriptedChatModel::do_invoke(const std::vector<Message>& messages, const InvokeOptions& options) const {
  Responder next;
  {
    std::lock_guard lock(mu_);
    // Logged before a responder is picked, so calls that end in an exception count too.
    calls_.push_back(Call{messages, options});
    if (!script_.empty()) {
      next = std::move(script_.front());
      script_.pop_front();
    } else {
      // Copied, not moved, so the fallback can serve later calls as well.
      next = fallback_;
    }
  }
  if (!next) throw std::runtime_error("ScriptedChatModel: the script is used up");
  // Runs outside the lock, so a responder may itself use push or calls() without deadlocking.
  return next(messages, options);
}

ScriptedLLM::ScriptedLLM(std::vector<std::string> answers) : answers_(std::move(answers)) {}
ScriptedLLM::~ScriptedLLM() = default;
std::string ScriptedLLM::llm_type() const { return "scripted"; }
Json ScriptedLLM::identifying_params() const { return Json{{"model_name", "scripted-llm"}}; }

std::vector<std::string> ScriptedLLM::prompts() const {
  std::lock_guard lock(mu_);
  return prompts_;
}

std::string ScriptedLLM::call(const std::string& prompt, const InvokeOptions& options) const {
  std::lock_guard lock(mu_);
  prompts_.push_back(prompt);
  // Also keeps the modulo below from dividing by zero.
  if (answers_.empty()) return "";
  // The prompt is already logged, hence the minus 1: with two answers, the third call takes index
  // 2 % 2 = 0, the first answer again.
  std::string a = answers_[(prompts_.size() - 1) % answers_.size()];
  for (const auto& s : options.stop) {
    auto pos = a.find(s);
    if (pos != std::string::npos) return a.substr(0, pos);
  }
  return a;
}

}  // namespace corvantis::testing
