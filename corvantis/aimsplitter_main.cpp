// corvantis-aimsplitter: decomposes one example statement with the default model and prints the
// goal and objectives.
#include <iostream>

#include "corvantis/aimsplitter.hpp"

int main() { return corvantis::aimsplitter_main(std::cout, std::cerr); }
