// The ReAct agent over the OpenAI chat client, end to end against the fake OpenAI service on
// 127.0.0.1: a two-round tool call, with the recorded request bodies checked.
#include <gtest/gtest.h>

// Client options are filled with designated initializers.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "corvantis/clients/chat_openai.hpp"
#include "corvantis/core/react_agent.hpp"
#include "corvantis/common/exceptions.hpp"
#include "testing/fake_openai.hpp"
#include "testing/log_capture.hpp"
#include "testing/support.hpp"

namespace corvantis {
namespace {

using core::AgentState;
using core::HumanMessage;
using core::ToolMessage;

// Builds the tool that the script's first round calls. The lambda copies the pointer, not the
// vector, so the vector must outlive every call of the tool. With null the tool still answers but
// records no configuration.
core::ToolPtr weather_tool(std::vector<Json>* seen_configs) {
  return core::StructuredTool::from_function(
      "get_weather", "Current weather of a city",
      Json::parse(R"({"type": "object", "properties": {"city": {"type": "string", "description": "the city"}},
                      "required": ["city"]})"),
      [seen_configs](const Json& args, const Json& cfg) -> Json {
        if (seen_configs) seen_configs->push_back(cfg);
        return "sunny in " + args["city"].get<std::string>();
      });
}

// Ignores its arguments and returns a JSON object rather than a string, so the test also covers
// how a structured result is turned into message text.
core::ToolPtr clock_tool() {
  return core::StructuredTool::from_function("get_time", "Local time of a city",
                                             Json{{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}},
                                             [](const Json&, const Json&) -> Json { return Json{{"time", "14:05"}}; });
}

// The replies chain through the text of the last message. A user message with get_weather on offer
// yields call_w1, "sunny in Paris" yields call_t1, and the text holding 14:05 yields the final
// report. Changing either tool's output therefore breaks the chain. The "thanks" rule has to win
// over the get_weather rule, since a user message "thanks" sent with the tools fits both. A
// request that fits no rule gets "unexpected".
Json two_round_script() {
  return Json::parse(R"({
    "rules": [
      {"match": {"last_message_contains": "thanks"}, "reply": {"content": "welcome"}},
      {"match": {"last_role": "user", "tool_name": "get_weather"},
       "reply": {"content": "", "tool_calls": [{"id": "call_w1", "name": "get_weather", "arguments": {"city": "Paris"}}]}},
      {"match": {"last_role": "tool", "last_message_contains": "sunny"},
       "reply": {"content": "", "tool_calls": [{"id": "call_t1", "name": "get_time", "arguments": {"city": "Paris"}}]}},
      {"match": {"last_role": "tool", "last_message_contains": "14:05"},
       "reply": {"content": "Report: {last_message}"}}
    ],
    "default": {"content": "unexpected"}
  })");
}

class ReactOpenAI : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.load_script(two_round_script());
    fake_.set_required_key("sk-marker-key-123");
    fake_.start();
  }
  // The default key repeats the literal that SetUp gives the fake service, so the two must change
  // together. Passing another key provokes the 401 case. Call it from a test body, when SetUp has
  // already started the service whose base URL it reads.
  std::shared_ptr<core::ChatOpenAI> client(const std::string& key = "sk-marker-key-123") {
    return std::make_shared<core::ChatOpenAI>(
        core::ChatOpenAIOptions{.model = "fake-gpt", .api_key = key, .base_url = fake_.base_url(), .timeout = 10.0});
  }
  // Declared before fake_, so it is constructed first and destroyed last, and spans the service's
  // whole lifetime.
  testing::EnvGuard no_timeout_{"LLM_TIMEOUT", std::nullopt};
  testing::FakeOpenAI fake_;
};

TEST_F(ReactOpenAI, TwoRoundToolCallEndToEnd) {
  std::vector<Json> seen;
  // Held in a variable because the end of the test inspects this same object after the agent has
  // used it.
  auto model = client();
  auto saver = std::make_shared<core::MemorySaver>();
  auto agent = core::create_react_agent({.model = model,
                                         .tools = {weather_tool(&seen), clock_tool()},
                                         .prompt = "You answer weather questions.",
                                         .checkpointer = saver,
                                         .name = "supervisor"});
  Json config = {{"configurable", {{"user_id", "u1"}, {"thread_id", "t1"}, {"org_id", "o1"}}},
                 {"recursion_limit", 10}};
  AgentState out = agent->invoke({.messages = {HumanMessage("Weather and time in Paris?")}}, config);

  // human, ai(call), tool, ai(call), tool, ai(answer)
  ASSERT_EQ(out.messages.size(), 6u);
  // The object from get_time arrives as serialized text, with a space after the colon, and the
  // script's {last_message} placeholder copies it into the answer.
  EXPECT_EQ(out.messages.back().text(), "Report: {\"time\": \"14:05\"}");
  EXPECT_EQ(out.messages[2].as<ToolMessage>().tool_call_id, "call_w1");
  EXPECT_EQ(out.messages[2].text(), "sunny in Paris");
  EXPECT_EQ(out.messages[4].as<ToolMessage>().tool_call_id, "call_t1");
  // The raw wire form of the model's requests is kept on the AI messages.
  EXPECT_EQ(out.messages[1].additional_kwargs()["tool_calls"][0]["function"]["name"], "get_weather");
  // The tool received the whole run configuration.
  ASSERT_EQ(seen.size(), 1u);
  // Compares the whole object, so recursion_limit must reach the tool as well as the configurable
  // part.
  EXPECT_EQ(seen[0], config);

  // One request per model call: the first asks for the weather, the second for the time, the third
  // gets the report.
  std::vector<Json> bodies = fake_.chat_requests();
  ASSERT_EQ(bodies.size(), 3u);
  // Tool definitions and the system prompt must be sent again with each request, with the tools in
  // the order they were given to the builder.
  for (const auto& b : bodies) {
    EXPECT_EQ(b["model"], "fake-gpt");
    ASSERT_TRUE(b.contains("tools")) << b.dump();
    ASSERT_EQ(b["tools"].size(), 2u);
    EXPECT_EQ(b["tools"][0]["type"], "function");
    EXPECT_EQ(b["tools"][0]["function"]["name"], "get_weather");
    EXPECT_EQ(b["tools"][0]["function"]["description"], "Current weather of a city");
    EXPECT_EQ(b["tools"][0]["function"]["parameters"]["required"], Json::array({"city"}));
    EXPECT_EQ(b["tools"][1]["function"]["name"], "get_time");
    EXPECT_EQ(b["messages"][0], (Json{{"role", "system"}, {"content", "You answer weather questions."}}));
  }
  // Second request: the assistant's call and the tool result answering its id.
  const Json& m2 = bodies[1]["messages"];
  ASSERT_EQ(m2.size(), 4u);
  EXPECT_EQ(m2[2]["role"], "assistant");
  EXPECT_EQ(m2[2]["tool_calls"][0]["id"], "call_w1");
  // On the wire the arguments are a string holding JSON. Parsing it first keeps the check
  // independent of spacing.
  EXPECT_EQ(Json::parse(m2[2]["tool_calls"][0]["function"]["arguments"].get<std::string>()), (Json{{"city", "Paris"}}));
  EXPECT_EQ(m2[3]["role"], "tool");
  EXPECT_EQ(m2[3]["tool_call_id"], "call_w1");
  EXPECT_EQ(m2[3]["content"], "sunny in Paris");
  // Third request: both rounds, the second tool result answering the second call.
  const Json& m3 = bodies[2]["messages"];
  // System, human, then two pairs of call and result make six. The saved state also has six
  // messages, but for another reason: it leaves out the system prompt and includes the final
  // answer.
  ASSERT_EQ(m3.size(), 6u);
  EXPECT_EQ(m3[4]["tool_calls"][0]["id"], "call_t1");
  EXPECT_EQ(m3[5]["role"], "tool");
  EXPECT_EQ(m3[5]["tool_call_id"], "call_t1");

  // The model the builder got was not changed by the binding; the thread's state was kept.
  EXPECT_TRUE(model->bound_tools().empty());
  EXPECT_EQ(agent->get_state(config).messages.size(), 6u);
}

TEST_F(ReactOpenAI, NextTurnOnTheThreadCarriesTheHistory) {
  auto saver = std::make_shared<core::MemorySaver>();
  auto agent = core::create_react_agent(
      {.model = client(), .tools = {weather_tool(nullptr), clock_tool()}, .checkpointer = saver});
  // Both invocations share this thread_id, which ties the second turn to the state saved by the
  // first.
  Json config = {{"configurable", {{"thread_id", "t9"}}}};
  agent->invoke({.messages = {HumanMessage("Weather in Paris?")}}, config);
  // Drops the three requests of the first turn, so the count below covers the second turn alone.
  fake_.clear_requests();
  agent->invoke({.messages = {HumanMessage("thanks")}}, config);
  auto bodies = fake_.chat_requests();
  ASSERT_EQ(bodies.size(), 1u);
  // The whole earlier turn (6 messages) and the new one; the earlier tool calls all answered.
  ASSERT_EQ(bodies[0]["messages"].size(), 7u);
  // Index 6 is the last of seven: no prompt was set, so no system message shifts the six earlier
  // ones.
  EXPECT_EQ(bodies[0]["messages"][6], (Json{{"role", "user"}, {"content", "thanks"}}));
  EXPECT_EQ(agent->get_state(config).messages.back().text(), "welcome");
}

// Without tools the get_weather rule cannot match, so "hello" falls through to the script's
// default reply. The tools key must be absent altogether; an empty array would fail the check.
TEST_F(ReactOpenAI, AgentWithoutToolsSendsNoToolDefinitions) {
  auto agent = core::create_react_agent({.model = client()});
  AgentState out = agent->invoke({.messages = {HumanMessage("hello")}});
  EXPECT_EQ(out.messages.back().text(), "unexpected");
  auto bodies = fake_.chat_requests();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_FALSE(bodies[0].contains("tools")) << bodies[0].dump();
}

TEST_F(ReactOpenAI, ServiceErrorReachesTheCallerWithoutTheKey) {
  // Created before the client, so the capture is in place for both its construction and the
  // failing call.
  testing::LogCapture logs;
  auto agent = core::create_react_agent({.model = client("sk-wrong-marker-999"), .tools = {clock_tool()}});
  try {
    agent->invoke({.messages = {HumanMessage("hi")}});
    // Reached only if invoke returns normally. FAIL records a fatal failure and returns from the
    // test without throwing, so the handler below does not run for it.
    FAIL() << "a 401 answer must raise";
  } catch (const net::HttpError& e) {
    EXPECT_EQ(e.status(), 401);
    EXPECT_EQ(std::string(e.what()).find("sk-wrong-marker-999"), std::string::npos) << e.what();
  }
  EXPECT_EQ(logs.all_text().find("sk-wrong-marker-999"), std::string::npos);
}

}  // namespace
}  // namespace corvantis
