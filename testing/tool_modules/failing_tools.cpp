// Fixture: a module whose execution fails.
#include <stdexcept>

#include "corvantis/registry/tool_module.hpp"

CORVANTIS_TOOL_MODULE(sink) {
  (void)sink;
  throw std::runtime_error("tool module exploded");
}
