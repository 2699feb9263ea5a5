#pragma once
// Code prompt generator: refactors, documents, summarises or writes unit tests for a piece of
// source code through a chat model, with one fixed prompt template per task.
//
//   PromptGenerator gen(model);                       // any chat model (or other Runnable stage)
//   std::string tests = gen.generate("unit_tests", code);
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "corvantis/common/export.hpp"
#include "corvantis/common/logging.hpp"
#include "corvantis/core/prompts.hpp"
#include "corvantis/core/runnable.hpp"

namespace corvantis::code_gen {

class CORVANTIS_API PromptGenerator {
 public:
  explicit PromptGenerator(std::shared_ptr<const core::Runnable> llm);

  core::Logger logger;                        // "corvantis.code_gen.prompts"
  std::shared_ptr<const core::Runnable> llm;  // second stage of every prompt-model pipe
  // Task key to template, in the order "refactor", "document", "summarize", "unit_tests".
  std::vector<std::pair<std::string, std::shared_ptr<core::PromptTemplate>>> templates;

  // The model's reply to the task's prompt filled with `code`, without surrounding white space.
  // ValueError for a task that is not a key of `templates`; the model's own errors pass through;
  // TypeError when the reply's content is not text.
  std::string generate(const std::string& task, const std::string& code) const;
};

// The script entry: a chat model from Mindmint::get_llm_model(), the four tasks on a small
// sample, each result under its header. Errors pass to the caller.
CORVANTIS_API void prompts_demo(std::ostream& out);

}  // namespace corvantis::code_gen
