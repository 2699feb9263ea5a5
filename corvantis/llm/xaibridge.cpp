#include "corvantis/llm/xaibridge.hpp"

#include <chrono>
#include <cstdlib>

#include "corvantis/clients/chat_xai.hpp"
#include "corvantis/common/redaction.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/net/http.hpp"
#include "corvantis/common/exceptions.hpp"

namespace corvantis::llm {

namespace {

const core::Logger& module_logger() {
  static const core::Logger log = core::get_logger("corvantis.llm.xaibridge");
  return log;
}

// The answer text of a reply: its content when present and non-empty, else its text when
// non-empty, else the reply's own text form.
std::string answer_of(const core::AIMessage& reply) {
  if (core::truthy(reply.content)) return core::py_str(reply.content);
  std::string text = reply.text();
  if (!text.empty()) return text;
  return core::Message(reply).str();
}

}  // namespace

GrokLLM::GrokLLM(GrokLLMOptions options) {
  if (!options.api_key) throw utils::ValueError("GrokLLM: the field api_key is required");
  api_key_ = *options.api_key;
  model_ = std::move(options.model);
  logger_ = std::move(options.logger);
  resolved_key_ = api_key_;
  if (resolved_key_.empty()) {
    const char* env = std::getenv("XAI_API_KEY");
    resolved_key_ = env ? env : "";
  }
  if (resolved_key_.empty()) throw utils::ValueError("XAI_API_KEY must be provided for GrokLLM");
  core::ChatOpenAIOptions client;
  client.model = model_;
  client.api_key = resolved_key_;
  chat_model_ = std::make_shared<core::ChatXAI>(std::move(client));
  module_logger()->info("GrokLLM (py) initialized for model {}", model_);
}

GrokLLM::~GrokLLM() = default;

std::string GrokLLM::call_prompt(const std::string& prompt, const std::vector<std::string>& stop) const {
  try {
    core::AIMessage reply = chat_model_->invoke(std::vector<core::Message>{core::HumanMessage(prompt)});
    std::string text = detail::strip_unicode(answer_of(reply));
    if (!stop.empty()) text = detail::cut_at_stop(std::move(text), stop);
    return text;
  } catch (const std::exception& e) {
    utils::rethrow_if_cancelled(std::current_exception());
    const std::string message = core::redact_secrets(e.what(), {resolved_key_});
    if (message != e.what()) {
      // The caught error showed the key: attach a copy without it instead.
      try {
        throw utils::Error(message);
      } catch (const utils::Error&) {
        std::throw_with_nested(std::runtime_error("Error calling Grok API: " + message));
      }
    }
    std::throw_with_nested(std::runtime_error("Error calling Grok API: " + message));
  }
}

std::string GrokLLM::call(const std::string& prompt, const core::InvokeOptions& options) const {
  return call_prompt(prompt, options.stop);
}

core::LLMResult GrokLLM::generate_prompts(const std::vector<std::string>& prompts,
                                          const core::InvokeOptions& options) const {
  core::LLMResult result;
  for (const std::string& prompt : prompts) {
    const auto start = std::chrono::system_clock::now();
    std::string text = call(prompt, options);
    const auto end = std::chrono::system_clock::now();
    module_logger()->info("GrokLLM (py) generated text in {}",
                          detail::format_time_span(std::chrono::duration_cast<std::chrono::microseconds>(end - start)));
    core::Generation g;
    g.text = std::move(text);
    result.generations.push_back({std::move(g)});
  }
  return result;
}

}  // namespace corvantis::llm
