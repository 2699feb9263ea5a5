/*
 * Turns a task name and a piece of code into a chat model's answer. The constructor builds one
 * prompt template per table row; generate() picks the template by its key, pipes it into the
 * shared model and returns the trimmed text of the reply. prompts_demo() runs the four tasks in
 * turn on one sample, using the model that Mindmint supplies.
 */
#include "corvantis/code_gen/prompts.hpp"

#include "corvantis/core/chat_model.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/llm/mindmint.hpp"
#include "corvantis/common/exceptions.hpp"

namespace corvantis::code_gen {

namespace {

// Each row is a task key and its text. The table's order is also the order of `templates` and of
// the keys listed in the error for an unsupported task.
const char* const kTemplates[][2] = {
    {"refactor",
     "You are an expert software engineer. Refactor the following code to improve readability, performance, and "
     "maintainability while preserving its functionality.\n\nCode:\n{code}\n\nRefactored Code:"},
    {"document",
     "You are a technical writer. Generate comprehensive documentation for the following code. Explain its "
     "functionality, inputs, outputs, and any potential edge cases.\n\nCode:\n{code}\n\nDocumentation:"},
    {"summarize", "Summarize the functionality of the following code in a concise manner.\n\nCode:\n{code}\n\nSummary:"},
    {"unit_tests",
     "You are a software tester. Generate a set of unit tests for the following code. Cover typical use cases, edge "
     "cases, and error handling scenarios.\n\nCode:\n{code}\n\nUnit Tests:"},
};

// str.strip(): removes Unicode white space at both ends.
std::string strip(const std::string& s) { return std::string(core::strip_space(s)); }

}  // namespace

PromptGenerator::PromptGenerator(std::shared_ptr<const core::Runnable> model)
    : logger(core::get_logger("corvantis.code_gen.prompts")) {
  logger->info("Initializing PromptGenerator");
  llm = std::move(model);
  for (const auto& t : kTemplates)
    templates.emplace_back(t[0], core::PromptTemplate::make(t[1], {"code"}));
}

std::string PromptGenerator::generate(const std::string& task, const std::string& code) const {
  logger->info("Generating prompt for task: " + task);
  const std::shared_ptr<core::PromptTemplate>* tmpl = nullptr;
  for (const auto& [key, t] : templates)
    if (key == task) tmpl = &t;
  // Refused before the pipe is built, so a wrong task name costs no model call.
  if (!tmpl) {
    logger->error("Unsupported task '" + task + "' requested");
    std::vector<std::string> keys;
    for (const auto& kv : templates) keys.push_back(kv.first);
    throw utils::ValueError("Unsupported task '" + task + "'. Supported tasks are: " + core::repr_list(keys));
  }
  auto chain = core::pipe(*tmpl, llm);
  // The code goes in as the value of a variable and not as template text, so braces such as `{x}`
  // inside it are not taken for placeholders.
  core::RunValue reply = chain->invoke(Json{{"code", code}});
  const Json& content = reply.message().content();
  // A reply's content is JSON and may be a list of parts instead of a string; get<std::string>()
  // needs this check before it.
  if (!content.is_string())
    throw utils::TypeError(std::string("the model's reply content is not text but ") + content.type_name());
  std::string result = strip(content.get<std::string>());
  if (logger->should_log(spdlog::level::debug))
    logger->debug("PromptGenerator result for task '" + task + "': " + result);
  return result;
}

void prompts_demo(std::ostream& out) {
  // Fetched before any output, so a failure to get the model leaves `out` untouched. A prompt that
  // fails later comes after its header was written.
  auto model = llm::mindmint::Mindmint::get_llm_model();
  PromptGenerator generator(model);
  const std::string sample = "def add(a, b):\n    return a + b";
  out << "=== Refactored Code ===\n" << generator.generate("refactor", sample) << "\n";
  out << "\n=== Documentation ===\n" << generator.generate("document", sample) << "\n";
  out << "\n=== Summary ===\n" << generator.generate("summarize", sample) << "\n";
  out << "\n=== Unit Tests ===\n" << generator.generate("unit_tests", sample) << "\n";
  out.flush();
}

}  // namespace corvantis::code_gen
