// Fixture: a module whose declared dependency ("pandas") is missing; it must never run.
#include <cstdlib>

#include "corvantis/registry/tool_module.hpp"

CORVANTIS_TOOL_MODULE(sink) {
  (void)sink;
  std::abort();
}
