// corvantis-kitroster: a smoke run of the whole tool path. Loads the settings, builds a configured
// registry, loads the tools, streams one example question through a tool-calling agent and
// prints each step. Takes no arguments.
//
// Exit status: 0 when the run got as far as streaming (an error while streaming is logged and
// the run still ends normally); 1 when an earlier step fails (no model key, bad settings, a
// model that cannot be reached), with the error on standard error; 2 on a bad command line.
#include <filesystem>
#include <iostream>

#include "corvantis/common/logging.hpp"
#include "corvantis/common/program_args.hpp"
#include "corvantis/common/redaction.hpp"
#include "corvantis/core/messages.hpp"
#include "corvantis/core/react_agent.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/llm/mindmint.hpp"
#include "corvantis/registry/kitroster.hpp"
#include "corvantis/utils/agent_config.hpp"
#include "corvantis/utils/config.hpp"
#include "corvantis/common/exceptions.hpp"

namespace {

const char* const kPrompt =
    "\n    You have access to the following tools:\n\n    {tools}\n\n    Use the following format:\n\n"
    "    Question: the input question you must answer\n"
    "    Thought: you should always think about what to do\n"
    "    Action: the action to take, could be one or more of [{tool_names}] but DO NOT use the google_search_tool.\n"
    "    Action Input: The required fields for the tool as specified by the tool.\n"
    "    Observation: the result of the action\n"
    "    ... (this Thought/Action/Action Input/Observation can repeat N times)\n"
    "    Thought: I now know the final answer\n"
    "    Final Answer: the final answer to the original input question\n\n"
    "    Begin!\n\n    Question: {input}\n    Thought: {agent_scratchpad}\n    ";

const char* const kQuestion = "Search for information about what the company Northwind Traders does.";

std::string join(const std::vector<std::string>& items, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + items[i];
  return out;
}


const char* const kUsage = "usage: corvantis-kitroster\n(takes no arguments; settings come from ./corvantis.toml)";

// Steps up to the agent's stream; failures there reach main.
int run(std::ostream& out) {
  using namespace corvantis;
  out << "STARTING +++++++++++++++++++++++++++++++++" << std::endl;

  core::set_log_level(spdlog::level::debug);
  core::get_logger("corvantis.net.http")->set_level(spdlog::level::warn);
  auto logger = core::get_logger("corvantis.registry.kitroster");

  const std::filesystem::path settings = std::filesystem::current_path() / "corvantis.toml";
  out << "Loading config from: " << settings.string() << std::endl;
  if (std::filesystem::exists(settings)) utils::load_config(settings.string());
  else utils::load_config();

  utils::AgentConfig config = utils::AgentConfig::from_legacy_config();
  logger->info("Loaded AgentConfig. Provider: " + config.llm.provider.value_or("None"));

  registry::Kitroster kitroster(config, "__main__");
  kitroster.load_tools_from_directory();
  const auto names = kitroster.list_tools();
  out << "Loaded tools: " << core::repr_list(names) << std::endl;

  auto model = llm::mindmint::Mindmint::get_llm_model({.config = &config});
  auto agent = core::create_react_agent(
      {.model = model, .tools = kitroster.as_langchain_tools(), .prompt = std::string(kPrompt), .checkpointer = nullptr});

  try {
    core::AgentState input;
    input.messages = {core::HumanMessage(kQuestion), core::SystemMessage("Available tools: " + join(names, ", "))};
    input.extra = {{"tools", kitroster.inspect_tools()},
                   {"tool_names", join(names, ", ")},
                   {"agent_scratchpad", ""}};
    agent->stream(input, Json::object(), [&out](const core::AgentState& event) {
      if (event.messages.empty()) return;
      const core::Message& last = event.messages.back();
      std::string text = core::py_str(last.content());
      const Json& kwargs = last.additional_kwargs();
      if (kwargs.is_object() && kwargs.contains("tool_calls") && kwargs["tool_calls"].is_array()) {
        for (const auto& call : kwargs["tool_calls"]) {
          const Json fn = call.value("function", Json::object());
          text += "\nAction: " + core::py_str(fn.value("name", Json(nullptr)));
          text += "\nAction Input: " + core::py_str(fn.value("arguments", Json(nullptr)));
        }
      }
      out << text << std::endl;
      out << "----------------------------------------" << std::endl;
    });
  } catch (const utils::RequestCancelled&) {
    throw;
  } catch (const std::exception& e) {
    core::log_exception(logger, spdlog::level::err, std::string("Error streaming agent: ") + e.what(), e);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  corvantis::core::ProgramArgs args(argc, argv, kUsage);
  if (auto status = args.refuse_any()) return *status;
  try {
    return run(std::cout);
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "Traceback (most recent call last):\n" << corvantis::core::printable_error(corvantis::utils::describe_exception(e)) << "\n";
    return 1;
  }
}
