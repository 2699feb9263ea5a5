// One specialist exchange of the hierarchical orchestrator with one registry-tool round (two model
// requests: the tool call, then the answer) beside core::ReactAgent's turn with the same tool, the
// same client object, the same in-process fake OpenAI-compatible service and script
// (bench/react_script.json), and the bare HTTP replay of each side's two requests (bodies as sent).
// The sides alternate call by call within each round, so that a slow spell of a shared machine falls on all of
// them alike; the per-round ratios and their spread are printed at the end.
//
//   bench_conclavium [--rounds=N] [--turns=M]      (defaults: 7 rounds of 150 turns per side)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "bench/bench_rounds.hpp"
#include "corvantis/agents/conclavium.hpp"
#include "corvantis/common/logging.hpp"
#include "corvantis/core/react_agent.hpp"
#include "corvantis/net/http.hpp"
#include "corvantis/registry/kitroster.hpp"
#include "testing/fake_openai.hpp"

#ifndef CORVANTIS_SOURCE_DIR
#error "CORVANTIS_SOURCE_DIR must be defined"
#endif

namespace corvantis::bench {
namespace {

const char* const kQuestion = "What is the weather in Paris?";

core::ToolPtr weather_tool() {
  return core::StructuredTool::from_function(
      "get_weather", "Current weather of a city",
      Json{{"type", "object"},
           {"properties", {{"city", {{"type", "string"}, {"description", "the city"}}}}},
           {"required", {"city"}}},
      [](const Json& args, const Json&) -> Json { return "sunny in " + args["city"].get<std::string>(); });
}

struct Setup {
  testing::FakeOpenAI fake;
  std::unique_ptr<registry::Kitroster> registry;
  std::unique_ptr<agents::HierarchicalAutoGenOrchestrator> orchestrator;
  const agents::SpecialistAgent* specialist = nullptr;
  std::shared_ptr<core::ReactAgent> react;
  std::vector<std::string> exchange_bodies;
  std::vector<std::string> react_bodies;
};

void one_exchange(const Setup& s) {
  auto [reply, record] = s.specialist->run(kQuestion);
  if (reply.find("sunny") == std::string::npos || record["history"].size() != 4) {
    throw std::runtime_error("unexpected exchange: " + reply);
  }
  benchmark::DoNotOptimize(reply);
}

void one_react_turn(const Setup& s) {
  core::AgentState out = s.react->invoke({.messages = {core::HumanMessage(kQuestion)}});
  if (out.messages.size() != 4 || out.messages.back().text().find("sunny") == std::string::npos) {
    throw std::runtime_error("unexpected turn: " + out.repr());
  }
  benchmark::DoNotOptimize(out);
}

std::vector<std::string> recorded_bodies(const testing::FakeOpenAI& fake) {
  std::vector<std::string> out;
  for (const auto& r : fake.requests()) {
    if (r.path.find("chat/completions") != std::string::npos) out.push_back(r.body);
  }
  return out;
}

Setup& setup() {
  static Setup* s = [] {
    auto* s = new Setup();
    std::ifstream in(std::string(CORVANTIS_SOURCE_DIR) + "/bench/react_script.json");
    s->fake.load_script(Json::parse(in));
    s->fake.start();
    s->registry = std::make_unique<registry::Kitroster>(utils::AgentConfig{});
    core::ToolPtr tool = weather_tool();
    s->registry->register_tool(tool);
    const Json llm_config = Json{
        {"config_list", Json::array({Json{{"model", "fake-gpt"}, {"api_key", "test"}, {"api_base", s->fake.base_url()}}})},
        {"timeout", 10}};
    s->orchestrator = std::make_unique<agents::HierarchicalAutoGenOrchestrator>(
        *s->registry, agents::HierarchicalOptions{.llm_config = llm_config});
    s->specialist = &s->orchestrator->specialists().at("data_retrieval");
    if (s->specialist->tool_signatures.size() != 1) throw std::runtime_error("the tool is not on data_retrieval");
    // The same client object and the same tool object.
    s->react = core::create_react_agent({.model = s->specialist->agent->model(), .tools = {tool}});

    s->fake.clear_requests();
    one_exchange(*s);
    s->exchange_bodies = recorded_bodies(s->fake);
    s->fake.clear_requests();
    one_react_turn(*s);
    s->react_bodies = recorded_bodies(s->fake);
    s->fake.clear_requests();
    if (s->exchange_bodies.size() != 2 || s->react_bodies.size() != 2) {
      throw std::runtime_error("expected two chat requests per side");
    }
    return s;
  }();
  return *s;
}

struct Replayer {
  explicit Replayer(std::string u) : url(std::move(u)) {}
  net::HttpClient http{};
  net::Headers headers{net::bearer_auth("test"), net::Header{"Content-Type", "application/json"}};
  std::string url;
  void operator()(const std::vector<std::string>& bodies) {
    for (const auto& body : bodies) {
      net::HttpResponse r = http.send({.method = "POST", .url = url, .headers = headers, .body = body});
      Json answer = Json::parse(r.body);
      if (!answer.contains("choices")) throw std::runtime_error("bad answer");
      benchmark::DoNotOptimize(answer);
    }
  }
};

struct Round {
  double exchange, react, bare_exchange, bare_react;
};
std::vector<Round> g_rounds;
int g_rounds_wanted = 7;
int g_turns = 150;

void BM_SideBySide(benchmark::State& state) {
  Setup& s = setup();
  Replayer replay(net::join_url(s.fake.base_url(), "chat/completions"));
  for (auto _ : state) {
    // Within a round the four sides take turns call by call, the starting side rotating, so that
    // no side always follows the same other side; each side's mean is kept.
    Round r{};
    const std::array<std::pair<double*, std::function<void()>>, 4> sides = {{
        {&r.exchange, [&] { one_exchange(s); }},
        {&r.react, [&] { one_react_turn(s); }},
        {&r.bare_exchange, [&] { replay(s.exchange_bodies); }},
        {&r.bare_react, [&] { replay(s.react_bodies); }},
    }};
    corvantis_bench::alternate_calls(sides, g_turns);
    g_rounds.push_back(r);
    state.SetIterationTime(r.exchange * g_turns / 1e6);
  }
  state.counters["turns_per_round"] = g_turns;
}

void print_summary() {
  if (g_rounds.empty()) return;
  std::vector<double> ratio, fw_exchange, fw_react, ex, re;
  std::printf("\nround  exchange_us  react_us  bare_exchange_us  bare_react_us  exchange/react\n");
  for (size_t i = 0; i < g_rounds.size(); ++i) {
    const Round& r = g_rounds[i];
    ratio.push_back(r.exchange / r.react);
    fw_exchange.push_back(r.exchange - r.bare_exchange);
    fw_react.push_back(r.react - r.bare_react);
    ex.push_back(r.exchange);
    re.push_back(r.react);
    std::printf("%5zu  %11.1f  %8.1f  %16.1f  %13.1f  %14.3f\n", i + 1, r.exchange, r.react, r.bare_exchange,
                r.bare_react, ratio.back());
  }
  auto [rmin, rmax] = std::minmax_element(ratio.begin(), ratio.end());
  std::printf("exchange / ReAct turn wall time: median %.3fx (rounds %.3f..%.3f; target <= 1.2)\n", corvantis_bench::median(ratio), *rmin,
              *rmax);
  std::printf("framework time per turn (minus bare replay): exchange median %.1f us, ReAct median %.1f us\n",
              corvantis_bench::median(fw_exchange), corvantis_bench::median(fw_react));
}

}  // namespace
}  // namespace corvantis::bench

int main(int argc, char** argv) {
  using namespace corvantis::bench;
  corvantis::core::set_log_level(spdlog::level::err);
  std::vector<char*> rest = corvantis_bench::take_rounds_and_turns(argc, argv, g_rounds_wanted, g_turns);
  corvantis_bench::run_hand_timed("BM_ExchangeVsReactSideBySide", BM_SideBySide, g_rounds_wanted, std::move(rest));
  print_summary();
  return 0;
}
