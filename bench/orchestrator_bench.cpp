// The supervisor orchestrator's own time per chat turn, beside the bare ReAct turn.
//
// Both sides run one turn in which the model asks for the registry's calculator tool, the tool
// runs and the model answers, over the same zero-latency in-process model (it writes the request
// body and parses the answer as a client does, and answers at once):
//   - BM_ReactTurn: the bare ReAct agent of the platform (create_react_agent) with the tool;
//   - BM_OrchestratorChatTurn: Orchestrator::chat_reply, which adds the memory summary (a cache
//     hit after the first turn), the architect's planning call (one more model call, its prompt,
//     the plan's parsing and validation), tool resolution, the subtask agent and the log lines.
// Each runs on 1 and 8 threads; the program ends with the ratio orchestrator / bare ReAct per
// thread count (times are wall time per turn divided over the threads, i.e. throughput). What
// the memory asks of a model service (embeddings) goes to the fake OpenAI server on 127.0.0.1,
// never to a real service.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>

#include "corvantis/agents/orchestrator.hpp"
#include "corvantis/clients/chat_openai.hpp"
#include "corvantis/common/logging.hpp"
#include "corvantis/core/react_agent.hpp"
#include "corvantis/registry/kitroster.hpp"
#include "testing/fake_openai.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace corvantis::bench {
namespace {

const std::string kPlan =
    R"({"goal": "Work out 6 * 7", "tasks": [{"id": "task_1", "description": "Multiply 6 by 7 with the calculator",)"
    R"( "tool_names": ["calculator"], "system_prompt": "You are a careful arithmetic agent.", "depends_on": []}]})";

// Answers at once: the plan to the architect, a calculator call to a question, the result after
// the tool. Writes the request body and parses an answer in the wire form, as a client does.
class ZeroLatencyModel : public core::ChatModel {
 public:
  std::string model_name() const override { return "zero-latency"; }
  std::string type_name() const override { return "ZeroLatencyModel"; }

 protected:
  core::AIMessage do_invoke(const std::vector<core::Message>& messages, const core::InvokeOptions& options) const override {
    Json body{{"model", "zero-latency"}, {"messages", core::to_openai_messages(messages)}};
    if (!options.tools.is_null()) body["tools"] = options.tools;
    benchmark::DoNotOptimize(body.dump());
    Json message;
    bool planning = !messages.empty() && messages.front().is_system() &&
                    messages.front().text().find("Agent Architect") != std::string::npos;
    if (planning) {
      message = {{"role", "assistant"}, {"content", kPlan}};
    } else if (messages.back().is_tool()) {
      message = {{"role", "assistant"}, {"content", "6 multiplied by 7 is " + messages.back().text() + "."}};
    } else {
      message = {{"role", "assistant"},
                 {"content", nullptr},
                 {"tool_calls", Json::array({Json{{"id", "call_1"},
                                                  {"type", "function"},
                                                  {"function", {{"name", "calculator"}, {"arguments", R"({"__arg1": "6*7"})"}}}}})}};
    }
    Json answer{{"id", "x"}, {"choices", Json::array({Json{{"index", 0}, {"message", message}, {"finish_reason", "stop"}}})}};
    return core::ChatOpenAI::parse_answer(Json::parse(answer.dump()));
  }
};

struct Setup {
  std::unique_ptr<testing::FakeOpenAI> fake;  // the model service the memory's embeddings reach
  std::filesystem::path dir;
  utils::AgentConfig config;
  std::unique_ptr<registry::Kitroster> tools;
  std::shared_ptr<ZeroLatencyModel> model;
  std::unique_ptr<agents::Orchestrator> orchestrator;
  std::shared_ptr<core::ReactAgent> react;
};

Setup& setup() {
  static Setup s = [] {
    Setup s;
    s.fake = std::make_unique<testing::FakeOpenAI>();
    s.fake->load_script(Json{{"embeddings", {{"dim", 32}}}, {"default", {{"content", "unused"}}}});
    s.fake->start();
    setenv("OPENAI_API_KEY", "bench-placeholder", 1);
    setenv("OPENAI_BASE_URL", s.fake->base_url().c_str(), 1);
    s.dir = std::filesystem::temp_directory_path() / ("corvantis-orch-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(s.dir);
    s.config.llm.provider = "openai";
    s.config.llm.model_name = "zero-latency";
    s.config.data_dir = s.dir.string();
    s.config.vector_store.provider = "faiss";
    s.config.fail_fast = false;  // no index: the warm-up notes it once; turns do not use the store
    s.tools = std::make_unique<registry::Kitroster>(s.config);
    s.tools->load_tools_from_directory();
    if (!s.tools->get_tool("calculator")) throw std::runtime_error("the calculator tool module was not found");
    s.model = std::make_shared<ZeroLatencyModel>();
    s.orchestrator = std::make_unique<agents::Orchestrator>(*s.tools, agents::OrchestratorOptions{.config = s.config, .llm = s.model});
    s.react = core::create_react_agent({.model = s.model, .tools = {s.tools->get_tool("calculator")}});
    return s;
  }();
  return s;
}

void check(const std::string& reply) {
  if (reply != "6 multiplied by 7 is 42.") throw std::runtime_error("unexpected reply: " + reply);
}

void BM_ReactTurn(benchmark::State& state) {
  Setup& s = setup();
  Json config = {{"configurable", {{"thread_id", "t" + std::to_string(state.thread_index())}}}, {"recursion_limit", 40}};
  for (auto _ : state) {
    core::AgentState out = s.react->invoke({.messages = {core::HumanMessage("What is 6*7?")}}, config);
    check(out.messages.back().text());
  }
}
BENCHMARK(BM_ReactTurn)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(1)->Threads(8);

void BM_OrchestratorChatTurn(benchmark::State& state) {
  Setup& s = setup();
  const Json messages = Json::array({Json{{"role", "user"}, {"content", "What is 6*7?"}}});
  const std::string user = "u" + std::to_string(state.thread_index());
  for (auto _ : state) {
    Json run = {{"configurable", {{"user_id", user}, {"thread_id", "t1"}, {"org_id", "acme"}, {"security_level", "1"}}}};
    check(s.orchestrator->chat_reply(messages, {.config = &run, .checkpointer = std::make_shared<core::MemorySaver>()}));
  }
}
BENCHMARK(BM_OrchestratorChatTurn)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(1)->Threads(8);

// Console output plus the ratio lines at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (int threads : {1, 8}) {
      std::string suffix = "/real_time/threads:" + std::to_string(threads);
      auto o = times_.find("BM_OrchestratorChatTurn" + suffix);
      auto r = times_.find("BM_ReactTurn" + suffix);
      if (o == times_.end() || r == times_.end() || r->second <= 0) continue;
      std::cout << "ratio threads=" << threads << " orchestrator_turn_us=" << o->second
                << " react_turn_us=" << r->second << " orchestrator/react=" << o->second / r->second << "\n";
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace
}  // namespace corvantis::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  corvantis::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(corvantis::bench::setup().dir, ec);
  return 0;
}
