// End to end: the ReAct agent over the OpenAI chat client against the fake OpenAI-compatible
// service, two rounds (tool call, then answer), with a checkpointer and run configuration.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"  // options filled with designated initializers

#include <atomic>

#include "corvantis/core/chat_openai.hpp"
#include "corvantis/core/react_agent.hpp"
#include "corvantis/core/tools.hpp"
#include "testing/fake_openai.hpp"
#include "testing/support.hpp"

namespace corvantis::core {
namespace {

using corvantis::testing::EnvGuard;
using corvantis::testing::FakeOpenAI;

TEST(ReactOverOpenAI, TwoRoundToolCallEndToEnd) {
  EnvGuard timeout("LLM_TIMEOUT", std::nullopt);
  FakeOpenAI fake;
  fake.load_script(Json::parse(R"({
    "rules": [
      {"match": {"last_role": "user", "has_tools": true, "tool_name": "get_weather"},
       "reply": {"tool_calls": [{"id": "call_weather_1", "name": "get_weather", "arguments": {"city": "Paris"}}]}},
      {"match": {"last_role": "tool"}, "reply": {"content": "Weather report: {last_message}"}}
    ],
    "default": {"content": "unexpected request"}
  })"));
  fake.start();

  std::atomic<int> tool_runs{0};
  Json seen_config;
  auto weather = StructuredTool::from_function(
      "get_weather", "Current weather of a city",
      Json{{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}, {"required", {"city"}}},
      [&](const Json& args, const Json& config) {
        ++tool_runs;
        seen_config = config;
        return Json("sunny in " + args.at("city").get<std::string>());
      });
  auto model = std::make_shared<ChatOpenAI>(
      ChatOpenAIOptions{.model = "fake-gpt", .api_key = "sk-test", .base_url = fake.base_url()});
  auto saver = std::make_shared<MemorySaver>();
  auto agent = create_react_agent(
      {.model = model, .tools = {weather}, .prompt = "You are a weather bot.", .checkpointer = saver, .name = "weather"});

  Json config = {{"configurable", {{"thread_id", "t1"}, {"user_id", "u1"}}}, {"recursion_limit", 10}};
  AgentState out = agent->invoke({.messages = {HumanMessage("What is the weather in Paris?")}}, config);

  ASSERT_EQ(out.messages.size(), 4u);  // human, AI tool call, tool result, AI answer
  EXPECT_EQ(out.messages.back().text(), "Weather report: sunny in Paris");
  EXPECT_EQ(tool_runs.load(), 1);
  EXPECT_EQ(seen_config.at("configurable").at("user_id"), "u1");
  EXPECT_TRUE(model->bound_tools().empty());  // the shared client was not changed by the agent

  auto bodies = fake.chat_requests();
  ASSERT_EQ(bodies.size(), 2u);
  for (const auto& b : bodies) {
    ASSERT_TRUE(b.contains("tools"));
    EXPECT_EQ(b.at("tools")[0].at("function").at("name"), "get_weather");
    EXPECT_EQ(b.at("tools")[0].at("function").at("parameters").at("required"), Json::array({"city"}));
    EXPECT_EQ(b.at("messages")[0], (Json{{"role", "system"}, {"content", "You are a weather bot."}}));
  }
  const Json& second = bodies[1].at("messages");
  ASSERT_EQ(second.size(), 4u);  // system, user, assistant tool call, tool result
  EXPECT_EQ(second[2].at("tool_calls")[0].at("id"), "call_weather_1");
  EXPECT_EQ(second[3].at("role"), "tool");
  EXPECT_EQ(second[3].at("tool_call_id"), "call_weather_1");
  EXPECT_EQ(second[3].at("content"), "sunny in Paris");

  // The thread's conversation was kept by the checkpointer.
  EXPECT_EQ(agent->get_state(config).messages.size(), 4u);
}

}  // namespace
}  // namespace corvantis::core
