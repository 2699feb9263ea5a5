// Test helper: prints "<enc|none> <count>" for each argument, in a fresh process so that the
// module settles its encoding under the environment the test gives it.
#include <cstdio>
#include <exception>

#include "corvantis/context/tallykit.hpp"

int main(int argc, char** argv) {
  try {
    std::printf("%s\n", corvantis::context::enc() ? "enc" : "none");
    for (int i = 1; i < argc; ++i) std::printf("%lld\n", static_cast<long long>(corvantis::context::count_tokens(argv[i])));
  } catch (const std::exception& e) {
    std::printf("error: %s\n", e.what());
    return 2;
  }
  return 0;
}
