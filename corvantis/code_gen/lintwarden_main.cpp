// corvantis-lintwarden <file_path>: prints the validation report of a Python source file as JSON.
#include <iostream>

#include "corvantis/code_gen/lintwarden.hpp"

int main(int argc, char** argv) { return corvantis::code_gen::lintwarden_main(argc, argv, std::cout, std::cerr); }
