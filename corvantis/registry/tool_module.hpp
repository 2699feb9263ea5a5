#pragma once
// The plugin interface of tool modules.
//
// A tool module is a shared library that exports one C entry point; each time the registry
// executes the module it calls the entry point, which hands over FRESH tool objects through the
// sink, each bound to a name (the module-level name of the tool, used for ordering):
//
//   #include "corvantis/registry/tool_module.hpp"
//   CORVANTIS_TOOL_MODULE(sink) {
//     sink.add("calculator", corvantis::core::Tool::make("calculator", &calculate, "Evaluates arithmetic."));
//   }
//
// Build it as a MODULE library linked to Corvantis::corvantis (or corvantis_core), named after the
// tool (`calculator.so`: set PREFIX "" on the target), and put it into a tools directory.
// The registry registers the tools of one execution in alphabetical order of their binding names;
// an entry point that throws fails the module (logged, skipped); a library without the entry point
// is reported as a module that cannot be imported.
#include <string>
#include <utility>
#include <vector>

#include "corvantis/common/export.hpp"
#include "corvantis/core/tools.hpp"

namespace corvantis::registry {

class ToolModuleSink {
 public:
  // Binds a tool to a module-level name. A null tool is ignored.
  void add(std::string binding, core::ToolPtr tool) {
    if (tool) bindings_.emplace_back(std::move(binding), std::move(tool));
  }
  const std::vector<std::pair<std::string, core::ToolPtr>>& bindings() const { return bindings_; }

 private:
  std::vector<std::pair<std::string, core::ToolPtr>> bindings_;
};

// Name of the exported entry point; the version changes when the interface does.
inline constexpr const char* kToolModuleEntryPoint = "corvantis_tool_module_v1";
using ToolModuleEntry = void (*)(ToolModuleSink&);

}  // namespace corvantis::registry

#define CORVANTIS_TOOL_MODULE(sink_name)                                                     \
  extern "C" __attribute__((visibility("default"))) void corvantis_tool_module_v1(           \
      ::corvantis::registry::ToolModuleSink& sink_name)
