// corvantis-sourcesift <file_path>: prints the structure of a Python source file as JSON.
#include <iostream>

#include "corvantis/code_gen/sourcesift.hpp"

int main(int argc, char** argv) { return corvantis::code_gen::sourcesift_main(argc, argv, std::cout); }
