// The smallest host: links the installed package with find_package(Corvantis), counts tokens with
// the installed tokenizer data, and runs the shipped calculator tool through a tool registry.
#include <iostream>

#include "corvantis/context/tallykit.hpp"
#include "corvantis/common/logging.hpp"
#include "corvantis/registry/kitroster.hpp"
#include "corvantis/utils/agent_config.hpp"

int main() {
  using namespace corvantis;
  core::set_log_level(spdlog::level::err);
  const auto tokens = context::count_tokens("Hello, world!");
  registry::Kitroster tools{utils::AgentConfig{}};
  tools.load_tools_from_directory();
  auto calculator = tools.get_tool("calculator");
  if (tokens != 4 || !calculator) {
    std::cerr << "consumer: unexpected result (tokens=" << tokens << ", calculator=" << (calculator ? "yes" : "no")
              << ")\n";
    return 1;
  }
  std::cout << "tokens=" << tokens << " 6*7=" << calculator->invoke(Json("6*7")).get<std::string>() << "\n";
  return 0;
}
