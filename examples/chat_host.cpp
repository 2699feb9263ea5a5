// corvantis-chat-host: one chat turn through the supervisor orchestrator, as a host runs it.
//
//   corvantis-chat-host [--user U] [--thread T] [--org O] [--security-level N] [--data-dir DIR]
//                       [--show-steps] [QUESTION ...]
//
// The question comes from the arguments, or from standard input when none are given. Settings
// come from corvantis.toml in the working directory (or CV_CONFIG_FILE) and the environment: the
// model provider (LLM_PROVIDER, OPENAI_MODEL, OPENAI_API_KEY, OPENAI_BASE_URL, ...), the data
// directory (DATA_DIR) under which the knowledge graph and the FAISS index live, and the vector
// store (VECTOR_STORE.PROVIDER, MILVUS.URI, ...). The reply goes to standard output; with
// --show-steps the plan, the subtasks and the tool calls are printed before it.
// Exit status: 0 on a reply, 1 on a failure (its text on standard error), 2 on bad arguments,
// 130 when the request was cancelled (Ctrl-C).
// With --hierarchical the turn goes through the hierarchical orchestrator instead
// (chat_host_hierarchical.cpp).
#include <pthread.h>
#include <signal.h>
#include <spdlog/sinks/base_sink.h>

#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include "corvantis/agents/orchestrator.hpp"
#include "corvantis/cancellation.hpp"
#include "corvantis/core/logging.hpp"
#include "corvantis/core/react_agent.hpp"
#include "corvantis/registry/kitroster.hpp"
#include "corvantis/utils/agent_config.hpp"
#include "corvantis/utils/exceptions.hpp"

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

int usage() {
  std::cerr << "usage: corvantis-chat-host [--user U] [--thread T] [--org O] [--security-level N] "
               "[--data-dir DIR] [--show-steps] [QUESTION ...]\n";
  return 2;
}

}  // namespace

namespace corvantis::examples {
int run_hierarchical(int argc, char** argv);  // chat_host_hierarchical.cpp
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--hierarchical") return corvantis::examples::run_hierarchical(argc, argv);
  }
  std::string user = "1", thread = "1", org, level = "1", data_dir, question;
  bool show_steps = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    if (a == "--user") { if (!value(user)) return usage(); }
    else if (a == "--thread") { if (!value(thread)) return usage(); }
    else if (a == "--org") { if (!value(org)) return usage(); }
    else if (a == "--security-level") { if (!value(level)) return usage(); }
    else if (a == "--data-dir") { if (!value(data_dir)) return usage(); }
    else if (a == "--show-steps") show_steps = true;
    else if (a == "--help" || a == "-h") return usage(), 0;
    else if (a.rfind("--", 0) == 0) return usage();
    else question += (question.empty() ? "" : " ") + a;
  }
  if (question.empty()) question.assign(std::istreambuf_iterator<char>(std::cin), {});
  while (!question.empty() && (question.back() == '\n' || question.back() == '\r')) question.pop_back();
  if (question.empty()) return usage();

  // Ctrl-C cancels the running request (the orchestrator stops at its next checkpoint).
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  if (show_steps) {
    // Step lines to stdout; everything else keeps going to the host's sinks at warning level.
    for (auto& sink : core::log_sinks()->sinks()) sink->set_level(spdlog::level::warn);
    core::log_sinks()->add_sink(std::make_shared<StepPrinter>());
    if (core::log_level() > spdlog::level::info) core::set_log_level(spdlog::level::info);
  }

  auto& tracker = RequestTracker::instance();
  std::shared_ptr<CancellationToken> token;
  try {
    utils::AgentConfig config = utils::AgentConfig::from_legacy_config();
    if (!data_dir.empty()) config.data_dir = data_dir;
    if (org.empty()) org = config.org_id.value_or("default");

    registry::Kitroster tools(config);
    tools.load_tools_from_directory();
    agents::Orchestrator orchestrator(tools, {.config = config});

    token = tracker.register_(user, thread);
    std::thread watcher([&signals, token] {
      int sig = 0;
      if (sigwait(&signals, &sig) == 0 && sig == SIGINT) token->cancel();
    });
    watcher.detach();

    Json run = {{"configurable", {{"user_id", user}, {"thread_id", thread}, {"org_id", org}, {"security_level", level}}}};
    if (show_steps) std::cout << "Question: " << question << "\n";
    std::string reply = orchestrator.chat_reply(Json::array({Json{{"role", "user"}, {"content", question}}}),
                                                {.config = &run,
                                                 .checkpointer = std::make_shared<core::MemorySaver>(),
                                                 .cancel_token = token});
    tracker.unregister(user, thread);
    std::cout << (show_steps ? "Reply: " : "") << reply << std::endl;
    return 0;
  } catch (const utils::RequestCancelled& e) {
    tracker.unregister(user, thread);
    std::cerr << e.what() << "\n";
    return 130;
  } catch (const std::exception& e) {
    tracker.unregister(user, thread);
    std::cerr << "corvantis-chat-host: " << utils::describe_exception(e) << "\n";
    return 1;
  }
}
