// corvantis-chat-host: one chat turn through the supervisor orchestrator, as a host runs it.
//
//   corvantis-chat-host [--user U] [--thread T] [--org O] [--security-level N] [--data-dir DIR]
//                       [--show-steps] [QUESTION ...]
//
// The question comes from the arguments, or from standard input when none are given.
//
// What is read from where:
//   - Command line: the identity of the request (user "1", thread "1", security level 1 unless
//     given; the organisation defaults to the settings' ORG_ID), the data directory (overrides
//     DATA_DIR) and --show-steps.
//   - The settings file: ./corvantis.toml in the working directory, or the file named by
//     CV_CONFIG_FILE. The model is chosen only here: LLM_PROVIDER ("openai" when absent),
//     OPENAI_MODEL ("o4-mini"), OLLAMA.MODEL / OLLAMA.HOST, GROK_MODEL, GEMINI_MODEL. The vector
//     store: [VECTOR_STORE] PROVIDER ("milvus" when absent; "faiss" needs an index created
//     first) and the [MILVUS] table (URI, ...).
//   - Settings with an environment fallback (used when the file does not set them):
//     OPENAI_API_KEY (also CV_OPENAI_API_KEY), XAI_API_KEY, GEMINI_API_KEY / GOOGLE_API_KEY,
//     DATA_DIR from CV_DATA_DIR ("./data"), ORG_ID from CV_ORG_ID ("default"),
//     VECTOR_STORE.PROVIDER from CV_VECTOR_STORE, MILVUS.URI from MILVUS_URI. The environment
//     variables LLM_PROVIDER, OPENAI_MODEL and DATA_DIR are not read: put them in the file.
//   - Environment only: OPENAI_BASE_URL for the OpenAI model client (the OpenAI provider ignores
//     an API base in the settings), TEMPERATURE, LLM_TIMEOUT and the CV_* switches of the library.
//
// The reply goes to standard output; with --show-steps the plan, the subtasks and the tool calls
// are printed before it.
// Exit status: 0 on a reply, 1 on a failure (its text on standard error), 2 on a bad command line
// or an empty question, 130 when the request was cancelled with Ctrl-C (SIGINT), 143 with SIGTERM.
// The first Ctrl-C or SIGTERM cancels the running request, during start-up as well: an HTTP call
// in flight (model ping, warm-up, model turn) ends at once, anything else stops at its next
// checkpoint; the caches' exit flush then runs within its wait (CV_CACHE_EXIT_WAIT_S). A signal
// during that exit flush ends it within a second, counting what was not flushed, with status 130
// (143). A second signal of the same phase ends the process at once.
// With --hierarchical the turn goes through the hierarchical orchestrator instead
// (chat_host_hierarchical.cpp).
#include <spdlog/sinks/base_sink.h>

#include <iostream>
#include <mutex>
#include <string>

#include "chat_host_args.hpp"
#include "chat_host_interrupts.hpp"
#include "corvantis/agents/orchestrator.hpp"
#include "corvantis/cancellation.hpp"
#include "corvantis/common/logging.hpp"
#include "corvantis/common/redaction.hpp"
#include "corvantis/common/program_args.hpp"
#include "corvantis/core/react_agent.hpp"
#include "corvantis/registry/kitroster.hpp"
#include "corvantis/utils/agent_config.hpp"
#include "corvantis/common/exceptions.hpp"

namespace {

using namespace corvantis;

// Prints the orchestrator's step lines (plan, subtasks, tool calls and outputs) to stdout.
class StepPrinter : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (msg.logger_name != "corvantis.agents.orchestrator" || msg.level != spdlog::level::info) return;
    std::string text(msg.payload.data(), msg.payload.size());
    for (const char* step : {"] Architect Plan: ", "] Executing Subtask: ", "] Tool Call: ", "] Tool Output ("}) {
      if (text.find(step) != std::string::npos) {
        std::cout << "  | " << text.substr(text.find("] ") + 2) << "\n";
        return;
      }
    }
  }
  void flush_() override { std::cout.flush(); }
};

constexpr const char* kUsage =
    "usage: corvantis-chat-host [--user U] [--thread T] [--org O] [--security-level N] "
    "[--data-dir DIR] [--show-steps] [QUESTION ...]";

bool blank(const std::string& s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

}  // namespace

namespace corvantis::examples {
int run_hierarchical(int argc, char** argv);  // chat_host_hierarchical.cpp
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--hierarchical") return corvantis::examples::run_hierarchical(argc, argv);
  }
  corvantis::core::ProgramArgs args(argc, argv, kUsage);
  corvantis::examples::ChatHostArgs cli;
  if (auto status = corvantis::examples::parse_chat_host_args(args, cli)) return *status;
  if (blank(cli.question)) return args.bad("the question is empty");

  corvantis::examples::InterruptWatcher interrupts;

  if (cli.show_steps) {
    // Step lines to stdout; everything else keeps going to the host's sinks at warning level.
    for (auto& sink : core::log_sinks()->sinks()) sink->set_level(spdlog::level::warn);
    core::log_sinks()->add_sink(std::make_shared<StepPrinter>());
    if (core::log_level() > spdlog::level::info) core::set_log_level(spdlog::level::info);
  }

  auto& tracker = RequestTracker::instance();
  try {
    // The request's token covers the start-up too: a Ctrl-C during the model ping or the
    // warm-up ends the HTTP call in flight like one during the turn.
    auto token = tracker.register_(cli.user, cli.thread);
    interrupts.watch_token(token);
    const CancellationScope http_cancel(token);

    utils::AgentConfig config = utils::AgentConfig::from_legacy_config();
    if (!cli.data_dir.empty()) config.data_dir = cli.data_dir;
    if (cli.org.empty()) cli.org = config.org_id.value_or("default");
    corvantis::examples::register_configured_secrets(config);

    registry::Kitroster tools(config);
    tools.load_tools_from_directory();
    agents::Orchestrator orchestrator(tools, {.config = config});
    token->check();

    Json run = {{"configurable",
                 {{"user_id", cli.user}, {"thread_id", cli.thread}, {"org_id", cli.org}, {"security_level", std::to_string(cli.level)}}}};
    if (cli.show_steps) std::cout << "Question: " << core::redact_known_secrets(cli.question) << "\n";
    std::string reply = orchestrator.chat_reply(Json::array({Json{{"role", "user"}, {"content", cli.question}}}),
                                                {.config = &run,
                                                 .checkpointer = std::make_shared<core::MemorySaver>(),
                                                 .cancel_token = token});
    tracker.unregister(cli.user, cli.thread);
    if (interrupts.interrupted()) throw utils::RequestCancelled(cli.user, cli.thread);
    // A reply that quotes a credential the process sent (a model echoing it) loses it.
    std::cout << (cli.show_steps ? "Reply: " : "") << core::redact_known_secrets(reply) << std::endl;
    return 0;
  } catch (const utils::RequestCancelled& e) {
    tracker.unregister(cli.user, cli.thread);
    std::cerr << core::printable_error(e.what()) << "\n";
    return interrupts.cancelled_status();
  } catch (const std::exception& e) {
    tracker.unregister(cli.user, cli.thread);
    std::cerr << "corvantis-chat-host: " << core::printable_error(utils::describe_exception(e)) << "\n";
    return 1;
  }
}
