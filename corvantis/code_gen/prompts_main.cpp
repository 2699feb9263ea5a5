// corvantis-prompts: runs the four code prompts on a small sample with the model Mindmint gives
// for the configured settings, and prints each result under its header. Takes no arguments.
// Exit status: 0 on success; 1 when the model cannot be obtained or a prompt fails (the error on
// standard error); 2 on a bad command line.
#include <iostream>

#include "corvantis/code_gen/prompts.hpp"
#include "corvantis/common/program_args.hpp"
#include "corvantis/common/redaction.hpp"
#include "corvantis/common/exceptions.hpp"

int main(int argc, char** argv) {
  corvantis::core::ProgramArgs args(argc, argv,
                                    "usage: corvantis-prompts\n(takes no arguments; settings come from ./corvantis.toml)");
  if (auto status = args.refuse_any()) return *status;
  try {
    corvantis::code_gen::prompts_demo(std::cout);
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "Traceback (most recent call last):\n" << corvantis::core::printable_error(corvantis::utils::describe_exception(e)) << "\n";
    return 1;
  }
  return 0;
}
