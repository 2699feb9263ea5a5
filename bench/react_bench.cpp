// One ReAct turn: the agent asks the model, the model asks for one tool call, the tool runs, the
// model answers. Measured against the fake OpenAI-compatible service, together with the bare
// HTTP baseline of the same two requests (the bodies the client sent, posted as they are, answers
// parsed), so that turn minus baseline is the framework's own time per turn.
//
// The service: the base URL in CV_BENCH_OPENAI_BASE_URL (bench/react_vs_langgraph.sh starts one
// fake-openai process for both sides), else an in-process fake with bench/react_script.json.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>

// Client options are filled with designated initializers.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "corvantis/clients/chat_openai.hpp"
#include "corvantis/core/react_agent.hpp"
#include "corvantis/net/http.hpp"
#include "testing/fake_openai.hpp"

#ifndef CORVANTIS_SOURCE_DIR
#error "CORVANTIS_SOURCE_DIR must be defined"
#endif

namespace corvantis::bench {
namespace {

struct Setup {
  std::unique_ptr<testing::FakeOpenAI> local;  // only without CV_BENCH_OPENAI_BASE_URL
  std::string base_url;                        // ".../v1"
  std::shared_ptr<core::ReactAgent> agent;
  std::vector<std::string> bodies;  // the two request bodies of one turn, as sent
};

core::ToolPtr weather_tool() {
  return core::StructuredTool::from_function(
      "get_weather", "Current weather of a city",
      Json{{"type", "object"},
           {"properties", {{"city", {{"type", "string"}, {"description", "the city"}}}}},
           {"required", {"city"}}},
      [](const Json& args, const Json&) -> Json { return "sunny in " + args["city"].get<std::string>(); });
}

core::AgentState one_turn(const core::ReactAgent& agent) {
  core::AgentState out = agent.invoke({.messages = {core::HumanMessage("What is the weather in Paris?")}});
  if (out.messages.size() != 4 || out.messages.back().text().find("sunny") == std::string::npos) {
    throw std::runtime_error("unexpected turn: " + out.repr());
  }
  return out;
}

// The recorded chat requests of the server, oldest first.
std::vector<std::string> chat_bodies(const Setup& s) {
  if (s.local) {
    std::vector<std::string> out;
    for (const auto& r : s.local->requests()) {
      if (r.path.find("chat/completions") != std::string::npos) out.push_back(r.body);
    }
    return out;
  }
  std::string server = s.base_url.substr(0, s.base_url.size() - 3);
  net::HttpClient http;
  Json rec = http.get_json(server + "/__fake__/requests");
  const Json& list = rec.is_array() ? rec : rec["requests"];
  std::vector<std::string> out;
  for (const auto& r : list) {
    if (r["path"].get<std::string>().find("chat/completions") != std::string::npos) out.push_back(r["body"]);
  }
  return out;
}

void clear_requests(const Setup& s) {
  if (s.local) {
    s.local->clear_requests();
    return;
  }
  net::HttpClient http;
  http.send({.method = "DELETE", .url = s.base_url.substr(0, s.base_url.size() - 3) + "/__fake__/requests"});
}

Setup& setup() {
  static Setup s = [] {
    Setup s;
    if (const char* url = std::getenv("CV_BENCH_OPENAI_BASE_URL"); url && *url) {
      s.base_url = url;
    } else {
      std::ifstream in(std::string(CORVANTIS_SOURCE_DIR) + "/bench/react_script.json");
      s.local = std::make_unique<testing::FakeOpenAI>();
      s.local->load_script(Json::parse(in));
      s.local->start();
      s.base_url = s.local->base_url();
    }
    auto model = std::make_shared<core::ChatOpenAI>(
        core::ChatOpenAIOptions{.model = "fake-gpt", .api_key = "test", .base_url = s.base_url, .timeout = 10.0});
    s.agent = core::create_react_agent({.model = model, .tools = {weather_tool()}});
    clear_requests(s);
    one_turn(*s.agent);
    s.bodies = chat_bodies(s);
    if (s.bodies.size() != 2) throw std::runtime_error("expected two chat requests per turn");
    return s;
  }();
  return s;
}

void BM_ReactTurn(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) benchmark::DoNotOptimize(one_turn(*s.agent));
  state.counters["requests_per_turn"] = 2;
}
BENCHMARK(BM_ReactTurn)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BareHttpTwoRequests(benchmark::State& state) {
  Setup& s = setup();
  net::HttpClient http;
  const net::Headers headers{net::bearer_auth("test"), net::Header{"Content-Type", "application/json"}};
  const std::string url = net::join_url(s.base_url, "chat/completions");
  for (auto _ : state) {
    for (const auto& body : s.bodies) {
      net::HttpResponse r = http.send({.method = "POST", .url = url, .headers = headers, .body = body});
      Json answer = Json::parse(r.body);
      if (!answer.contains("choices")) throw std::runtime_error("bad answer");
      benchmark::DoNotOptimize(answer);
    }
  }
}
BENCHMARK(BM_BareHttpTwoRequests)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The framework's own work of one turn without the network: the same turn over an in-process
// model that answers the recorded replies at once (prompt, binding, wire conversion both ways,
// tool validation and call, state).
class CannedModel : public core::ChatModel {
 public:
  explicit CannedModel(std::vector<Json> answers) : answers_(std::move(answers)) {}
  std::string type_name() const override { return "CannedModel"; }

 protected:
  core::AIMessage do_invoke(const std::vector<core::Message>& messages, const core::InvokeOptions& options) const override {
    // What a client does besides the transport: write the request body and read the answer.
    Json body{{"model", "fake-gpt"}, {"messages", core::to_openai_messages(messages)}, {"tools", options.tools}};
    benchmark::DoNotOptimize(body.dump());
    const Json& answer = answers_[messages.back().is_tool() ? 1 : 0];
    return core::ChatOpenAI::parse_answer(Json::parse(answer.dump()));
  }

 private:
  std::vector<Json> answers_;
};

void BM_ReactTurnNoNetwork(benchmark::State& state) {
  Setup& s = setup();
  net::HttpClient http;
  std::vector<Json> answers;
  for (const auto& body : s.bodies) {
    answers.push_back(http.post_json(net::join_url(s.base_url, "chat/completions"), Json::parse(body),
                                     {net::bearer_auth("test")}));
  }
  auto model = std::make_shared<CannedModel>(answers);
  auto agent = core::create_react_agent({.model = model, .tools = {weather_tool()}});
  for (auto _ : state) benchmark::DoNotOptimize(one_turn(*agent));
}
BENCHMARK(BM_ReactTurnNoNetwork)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvantis::bench

BENCHMARK_MAIN();
