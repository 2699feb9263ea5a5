// The smallest host: links the installed package and calls into it.
#include <iostream>

#include "corvantis/core/hashing.hpp"
#include "corvantis/core/textform.hpp"

int main() {
  std::cout << corvantis::core::repr_tuple({"u1", "t1"}) << " " << corvantis::core::sha256_hex("abc").substr(0, 8)
            << "\n";
  return 0;
}
