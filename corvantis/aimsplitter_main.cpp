// corvantis-aimsplitter: decomposes one example statement with the default model and prints the
// goal and objectives. Takes no arguments; exit status 2 on a bad command line.
#include <iostream>

#include "corvantis/aimsplitter.hpp"
#include "corvantis/common/program_args.hpp"

int main(int argc, char** argv) {
  corvantis::core::ProgramArgs args(
      argc, argv, "usage: corvantis-aimsplitter\n(takes no arguments; settings come from ./corvantis.toml)");
  if (auto status = args.refuse_any()) return *status;
  return corvantis::aimsplitter_main(std::cout, std::cerr);
}
