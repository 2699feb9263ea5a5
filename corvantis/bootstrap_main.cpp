// corvantis-bootstrap: runs the start-up guard and reports success.
#include <cstdio>

#include "corvantis/bootstrap.hpp"

int main() {
  corvantis::bootstrap::run();
  std::fputs("Corvantis bootstrap completed successfully.\n", stdout);
  return 0;
}
