#pragma once
// The Grok completion adapter: lets the xAI Grok chat service stand in wherever a plain
// text-completion model (core::LLM) is expected. Prompt texts in, answer texts out, through one
// ChatXAI client owned by the adapter. Hosts build it directly; neither LLM factory does.
//
//   corvantis::llm::GrokLLM grok({.api_key = ""});          // empty: the key comes from XAI_API_KEY
//   std::string answer = grok.invoke("Say hi");
//   core::LLMResult batch = grok.generate({"a", "b"});
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvantis/core/chat_model.hpp"
#include "corvantis/common/export.hpp"
#include "corvantis/common/logging.hpp"

namespace corvantis::llm {

// The adapter's fields. `api_key` is required (it may be the empty text, which defers to the
// environment); the others have defaults.
struct GrokLLMOptions {
  std::optional<std::string> api_key = std::nullopt;  // "Your xAI API key"
  std::string model = "grok-2-1212";                   // "Grok model to use"
  core::Logger logger = nullptr;                       // "Logger instance"; stored only
};

class CORVANTIS_API GrokLLM : public core::LLM {
 public:
  // Resolves the key (the given one when non-empty, else XAI_API_KEY now), builds the ChatXAI
  // client with exactly the model and that key, and logs "GrokLLM (py) initialized for model
  // <model>". ValueError without an api_key field, or when neither key is given.
  explicit GrokLLM(GrokLLMOptions options);
  ~GrokLLM() override;

  // The fields as given (an environment fallback is not written back into api_key).
  const std::string& api_key() const { return api_key_; }
  const std::string& model() const { return model_; }
  const core::Logger& logger() const { return logger_; }
  // "ChatXAI model instance": the client every call goes through.
  const std::shared_ptr<core::ChatModel>& chat_model() const { return chat_model_; }

  std::string llm_type() const override { return "grok"; }
  std::string model_name() const override { return model_; }
  Json identifying_params() const override { return Json{{"model_name", model_}}; }

  // The answer to one prompt (one user message, no system message), stripped, cut before the
  // first stop string (in list order) that occurs. Any failure of the client or of taking the
  // answer raises std::runtime_error "Error calling Grok API: <message>" with the failure
  // nested. Writes no log line.
  std::string call_prompt(const std::string& prompt, const std::vector<std::string>& stop = {}) const;

 protected:
  std::string call(const std::string& prompt, const core::InvokeOptions& options) const override;
  // Each prompt in order through call(), one info line "GrokLLM (py) generated text in <span>"
  // per prompt (wall-clock span); the first failure ends the batch.
  core::LLMResult generate_prompts(const std::vector<std::string>& prompts,
                                   const core::InvokeOptions& options) const override;

 private:
  std::string api_key_;
  std::string model_;
  core::Logger logger_;
  std::string resolved_key_;
  std::shared_ptr<core::ChatModel> chat_model_;
};

namespace detail {

// Text with leading and trailing Unicode white space removed.
CORVANTIS_API std::string strip_unicode(std::string_view text);
// The text cut just before the first occurrence of the first stop string (in list order) that
// occurs in it; unchanged when none occurs.
CORVANTIS_API std::string cut_at_stop(std::string text, const std::vector<std::string>& stop);
// A time span as hours:minutes:seconds with six digits of microseconds when they are not zero,
// preceded by "<n> day(s), " for a day or more ("0:00:02.481300", "1 day, 0:00:00").
CORVANTIS_API std::string format_time_span(std::chrono::microseconds span);

}  // namespace detail

}  // namespace corvantis::llm
