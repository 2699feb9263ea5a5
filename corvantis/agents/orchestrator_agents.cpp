// Agent builders of the orchestrator: the ReAct-agent builder every agent of the module goes
// through, specialist agents (the caller's tools plus the memory-search tools, a generated
// prompt) and the supervisor graph over the orchestrator's tools.
//
// Thread rules: the builders keep no state; each call compiles a new agent. make_specialist
// appends to the caller's tool list, which the caller must not share across threads meanwhile.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "corvantis/agents/orchestrator.hpp"
#include "corvantis/agents/orchestrator_internal.hpp"
#include "corvantis/common/exceptions.hpp"

namespace corvantis::agents {

using namespace orchestrator_detail;

std::shared_ptr<core::ReactAgent> create_agent(core::ReactAgentSpec spec) {
  return core::create_react_agent(std::move(spec));
}

// ---------------------------------------------------------------------------------------------
// Specialist agents.

std::string specialist_prompt(const std::string& name, const std::vector<core::ToolPtr>& tools) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t pos = name.find('_', start);
    if (pos == std::string::npos) {
      pieces.push_back(name.substr(start));
      break;
    }
    pieces.push_back(name.substr(start, pos - start));
    start = pos + 1;
  }
  pieces.pop_back();
  std::string display;
  for (size_t i = 0; i < pieces.size(); ++i) display += (i ? " " : "") + pieces[i];
  std::string lines;
  for (size_t i = 0; i < tools.size(); ++i) {
    if (i) lines += "\n";
    lines += "- " + tools[i]->name() + ": " + tools[i]->description();
  }
  std::string prompt = "You are a " + display + " agent.\n\nAVAILABLE TOOLS:\n" + lines +
                       "\n\nINSTRUCTIONS:\n- Assist ONLY with tasks related to the agent, or tasks that can be "
                       "fulfilled by the tools provided.\n- After you're done with your tasks, respond to the "
                       "supervisor directly.\n- Respond ONLY with the results of your work, do NOT include ANY "
                       "other text.";
  if (name.find("SQL_database") != std::string::npos)
    prompt += "Do not assume or ask the user for the Database schema. First use a query to determine this.";
  return prompt;
}

std::shared_ptr<core::ReactAgent> make_specialist(const SpecialistOptions& options) {
  if (!options.tools) throw utils::TypeError("tools must be a list");
  std::vector<core::ToolPtr>& tools = *options.tools;
  registry::Kitroster& reg = options.registry ? *options.registry : registry::Kitroster::get_instance();
  auto memory_tools =
      reg.get_tools_by_names({"search_commonvault", "search_guildvault", "search_banterhold", "search_personvault"});
  std::set<std::string> have;
  for (const auto& t : tools) have.insert(tool_name(t));
  for (const auto& t : memory_tools)
    if (!have.count(t->name())) tools.push_back(t);
  // The tool lines are formed whether or not a prompt is given.
  std::string generated = specialist_prompt(options.name, tools);
  std::string prompt = options.prompt ? *options.prompt : generated;
  return create_agent({.model = options.llm,
                       .tools = tools,
                       .prompt = prompt,
                       .checkpointer = std::make_shared<core::MemorySaver>(),
                       .name = options.name});
}

// ---------------------------------------------------------------------------------------------
// Graph builders.

std::shared_ptr<core::ReactAgent> Orchestrator::load_orchestrator(const LoadOrchestratorOptions& o) const {
  log(info, "Compiling supervisor with langchain.create_agent");
  auto model = o.llm ? o.llm : base_llm_;
  const std::vector<core::ToolPtr>& tools = (o.tools && !o.tools->empty()) ? *o.tools : master_tools_;
  std::string prompt = (o.prompt && !o.prompt->empty()) ? *o.prompt : base_prompt_;
  return agents::create_agent(
      {.model = model, .tools = tools, .prompt = prompt, .checkpointer = o.checkpointer, .name = o.name});
}

std::shared_ptr<core::ReactAgent> Orchestrator::create_agent(const std::string& name, std::vector<core::ToolPtr>& tools,
                                                             std::shared_ptr<const core::ChatModel> llm,
                                                             std::optional<std::string> prompt) {
  return make_specialist({.name = name, .tools = &tools, .llm = std::move(llm), .prompt = std::move(prompt)});
}

}  // namespace corvantis::agents
