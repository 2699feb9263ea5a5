// Fixture: a module that binds no tool.
#include "corvantis/registry/tool_module.hpp"

CORVANTIS_TOOL_MODULE(sink) { (void)sink; }
