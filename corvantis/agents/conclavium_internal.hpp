#pragma once
// Internals of the hierarchical orchestrator shared by its source files (not installed for
// hosts): the module logger, the text helpers every part uses, and the role's runtime tools as the
// workflow registers them. Everything here is stateless apart from the logger (made once, safe
// from any thread).
#include <string>
#include <vector>

#include "corvantis/agents/conclavium.hpp"
#include "corvantis/common/logging.hpp"

namespace corvantis::agents::conclavium::detail {

// The logger named after the module.
const core::Logger& module_logger();

// ASCII letters lowered; every other byte unchanged.
std::string lower_ascii(std::string s);

// Surrounding white space removed (the Unicode white space a model may write).
std::string strip(const std::string& text);

// A text as it is, any other value in its display form.
std::string text_form(const Json& v);

// One runtime tool of a role: its name, the function bound to the request's toolsets and its
// function signature (made once for the process and never changed; never null).
struct RuntimeTool {
  std::string name;
  core::ConversableFunction function;
  const Json* signature;
};

// The runtime tools of a role, in registration order (empty for a role without any).
std::vector<RuntimeTool> runtime_tools_of(const std::string& role, const runtime::MemoryToolsPtr& memory_tools,
                                          const runtime::GraphToolsPtr& knowledge_tools);

}  // namespace corvantis::agents::conclavium::detail
