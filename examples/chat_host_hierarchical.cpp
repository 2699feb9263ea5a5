// corvantis-chat-host --hierarchical: one chat turn through the hierarchical multi-agent
// orchestrator (a coordinator's plan, then the retrieval, processing, decision and output
// specialists one after another, each with its memory and fact-graph tools during its stage).
//
//   corvantis-chat-host --hierarchical [--user U] [--thread T] [--org O] [--security-level N]
//                       [--data-dir DIR] [--show-steps] [QUESTION ...]
//
// The identity flags and --data-dir are those of the default mode. What is read from where:
//   - The settings file (./corvantis.toml in the working directory, or the file CV_CONFIG_FILE
//     names) only: LLM_PROVIDER ("openai" or "ollama"; "openai" when absent), OPENAI_MODEL
//     ("gpt-4o-mini"), OLLAMA.MODEL ("gemma2:9b"), and the [MILVUS] / [VECTOR_STORE] tables.
//   - The settings file, else the environment: OPENAI_API_KEY, OPENAI_BASE_URL, LLM_TIMEOUT,
//     OLLAMA.HOST (OLLAMA_HOST), DATA_DIR (CV_DATA_DIR; the memory tiers and the fact graph live
//     there), ORG_ID (CV_ORG_ID), MILVUS.URI (MILVUS_URI).
//   The environment variables LLM_PROVIDER, OPENAI_MODEL and DATA_DIR are not read.
// With --show-steps each stage's goal and output are printed from the execution log before the
// reply.
// The hierarchical orchestrator takes no cancellation token; the host's own token ends the HTTP
// call in flight on Ctrl-C (start-up included) and the program with status 130.
// Exit status: 0 on a reply, 1 on a failure (its text on standard error), 2 on a bad command line
// or an empty question, 130 after Ctrl-C (SIGINT), 143 after SIGTERM (see chat_host.cpp for the
// exit flush); a second signal ends the process at once.
#include <iostream>
#include <string>

#include "chat_host_args.hpp"
#include "chat_host_interrupts.hpp"
#include "corvantis/agents/conclavium.hpp"
#include "corvantis/utils/memory_tools.hpp"
#include "corvantis/common/program_args.hpp"
#include "corvantis/common/redaction.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/registry/kitroster.hpp"
#include "corvantis/utils/agent_config.hpp"
#include "corvantis/common/exceptions.hpp"

namespace corvantis::examples {

namespace {

constexpr const char* kUsage =
    "usage: corvantis-chat-host --hierarchical [--user U] [--thread T] [--org O] [--security-level N] "
    "[--data-dir DIR] [--show-steps] [QUESTION ...]";

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

}  // namespace

int run_hierarchical(int argc, char** argv) {
  core::ProgramArgs args(argc, argv, kUsage);
  ChatHostArgs cli;
  if (auto status = parse_chat_host_args(args, cli)) return *status;
  if (core::is_blank(cli.question)) return args.bad("the question is empty");

  InterruptWatcher interrupts;
  auto token = std::make_shared<CancellationToken>(cli.user, cli.thread);
  interrupts.watch_token(token);
  try {
    const CancellationScope http_cancel(token);
    utils::AgentConfig config = utils::AgentConfig::from_legacy_config();
    if (!cli.data_dir.empty()) config.data_dir = cli.data_dir;
    if (cli.org.empty()) cli.org = config.org_id.value_or("default");
    corvantis::examples::register_configured_secrets(config);
    // The memory tiers and the fact graph take their directories from the module configuration.
    agents::tools::set_module_config(config);

    registry::Kitroster tools(config);
    tools.load_tools_from_directory();
    agents::HierarchicalAutoGenOrchestrator orchestrator(tools);

    Json run = {{"configurable", {{"user_id", cli.user}, {"thread_id", cli.thread}, {"org_id", cli.org}, {"security_level", std::to_string(cli.level)}}}};
    if (cli.show_steps) std::cout << "Question: " << core::redact_known_secrets(cli.question) << "\n";
    token->check();
    agents::AgentResult result = orchestrator.chat(Json::array({Json{{"role", "user"}, {"content", cli.question}}}),
                                                   {.config = &run, .additional = cli.show_steps});
    token->check();
    if (cli.show_steps && result.output) {
      const Json& log = *result.output;
      const Json& plan = log["plan"];
      for (const auto& [role, stage] : log["stages"].items()) {
        const Json entry = plan.is_object() && plan.contains(role) ? plan[role] : Json::object();
        const std::string goal =
            entry.is_object() && entry.contains("goal") ? text_of(entry["goal"]) : "Execute your specialist task";
        std::cout << "  | " << role << " goal: " << core::redact_known_secrets(goal) << "\n";
        std::cout << "  | " << role << " output: " << core::redact_known_secrets(text_of(stage["output"])) << "\n";
      }
    }
    std::cout << (cli.show_steps ? "Reply: " : "") << core::redact_known_secrets(result.reply.value_or("")) << std::endl;
    return 0;
  } catch (const utils::RequestCancelled& e) {
    std::cerr << core::printable_error(e.what()) << "\n";
    return interrupts.cancelled_status();
  } catch (const std::exception& e) {
    std::cerr << "corvantis-chat-host: " << core::printable_error(utils::describe_exception(e)) << "\n";
    return 1;
  }
}

}  // namespace corvantis::examples
