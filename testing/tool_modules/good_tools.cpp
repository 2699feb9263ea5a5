// Fixture: a module binding two tools (registered in alphabetical order of their bindings) and a
// tool with a blank description whose documentation text is used instead.
#include "corvantis/registry/tool_module.hpp"

using corvantis::Json;
using corvantis::core::Tool;

CORVANTIS_TOOL_MODULE(sink) {
  sink.add("zeta_binding", Tool::make("echo", [](const std::string& s) -> Json { return s; }, "Echoes its input."));
  sink.add("alpha_binding", Tool::make("shout", [](const std::string& s) -> Json { return s + "!"; }, "Shouts."));
  auto documented = Tool::make("documented", [](const std::string& s) -> Json { return s; }, "   ");
  documented->set_doc("  First line.\n  Second line.");
  sink.add("middle_binding", documented);
}
