// corvantis-bootstrap: runs the start-up guard and reports success. Takes no arguments; exit
// status 1 when the guard refuses the environment, 2 on a bad command line.
#include <cstdio>

#include "corvantis/bootstrap.hpp"
#include "corvantis/common/program_args.hpp"

int main(int argc, char** argv) {
  corvantis::core::ProgramArgs args(argc, argv, "usage: corvantis-bootstrap\n(takes no arguments)");
  if (auto status = args.refuse_any()) return *status;
  corvantis::bootstrap::run();
  std::fputs("Corvantis bootstrap completed successfully.\n", stdout);
  return 0;
}
