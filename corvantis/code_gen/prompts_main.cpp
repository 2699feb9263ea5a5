// corvantis-prompts: runs the four code prompts on a small sample with the configured model.
#include <iostream>

#include "corvantis/code_gen/prompts.hpp"

int main() { return corvantis::code_gen::prompts_main(std::cout, std::cerr); }
