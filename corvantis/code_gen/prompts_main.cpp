// corvantis-prompts: runs the four code prompts on a small sample with the model Mindmint gives
// for the configured settings, and prints each result under its header. Takes no arguments.
// Exit status: 0 on success; 1 when the model cannot be obtained or a prompt fails (the error on
// standard error); 2 on a bad command line.
#include <iostream>

#include "corvantis/code_gen/prompts.hpp"
#include "corvantis/core/program_args.hpp"
#include "corvantis/llm/mindmint.hpp"
#include "corvantis/utils/exceptions.hpp"

namespace {

void run(std::ostream& out) {
  using corvantis::code_gen::PromptGenerator;
  auto model = corvantis::llm::mindmint::Mindmint::get_llm_model();
  PromptGenerator generator(model);
  const std::string sample = "def add(a, b):\n    return a + b";
  out << "=== Refactored Code ===\n" << generator.generate("refactor", sample) << "\n";
  out << "\n=== Documentation ===\n" << generator.generate("document", sample) << "\n";
  out << "\n=== Summary ===\n" << generator.generate("summarize", sample) << "\n";
  out << "\n=== Unit Tests ===\n" << generator.generate("unit_tests", sample) << "\n";
  out.flush();
}

}  // namespace

int main(int argc, char** argv) {
  corvantis::core::ProgramArgs args(argc, argv,
                                    "usage: corvantis-prompts\n(takes no arguments; settings come from ./corvantis.toml)");
  if (auto status = args.refuse_any()) return *status;
  try {
    run(std::cout);
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "Traceback (most recent call last):\n" << corvantis::utils::describe_exception(e) << "\n";
    return 1;
  }
  return 0;
}
