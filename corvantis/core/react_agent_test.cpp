/*
 * Exercises the tool-calling agent end to end against a scripted model, which hands out queued
 * replies in order or calls a fallback function, so no real model is needed. Each test queues
 * replies, builds an agent, invokes it, then checks the returned conversation, the calls the model
 * recorded, or the state held by the checkpointer. Small helpers supply a working tool, a throwing
 * tool and a run configuration. The last tests share one saver or one agent between threads and
 * check totals after joining them.
 */
#include "corvantis/core/react_agent.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "corvantis/common/exceptions.hpp"
#include "testing/scripted_chat_model.hpp"

namespace corvantis::core {
namespace {

using testing::ScriptedChatModel;

// Both properties are required integers, so a call with a string for "a" is turned into an error
// result, which the multi-round test relies on.
Json int_pair_schema() {
  return Json::parse(R"({"type": "object", "properties": {"a": {"type": "integer"}, "b": {"type": "integer"}},
                         "required": ["a", "b"]})");
}

// The lambda's second parameter is the run configuration, which this tool ignores. The sum is
// returned as a JSON number, so 2 and 3 reach the conversation as the text "5".
ToolPtr add_tool() {
  return StructuredTool::from_function("add", "Add two integers", int_pair_schema(), [](const Json& a, const Json&) {
    return Json(a["a"].get<long long>() + a["b"].get<long long>());
  });
}

// The explicit Json return type is needed because the body only throws; without it the lambda
// would be deduced as returning void.
ToolPtr failing_tool() {
  return StructuredTool::from_function("lookup", "Looks things up",
                                       Json{{"type", "object"}, {"properties", {{"key", {{"type", "string"}}}}}},
                                       [](const Json&, const Json&) -> Json { throw utils::ValueError("store offline"); });
}

// Configuration with a thread id, which a checkpointer needs to keep state, and a fixed user id
// that the identity test reads back. The default limit equals the agent's own default of 25.
Json thread_config(const std::string& thread, long long limit = 25) {
  return Json{{"configurable", {{"thread_id", thread}, {"user_id", "u1"}}}, {"recursion_limit", limit}};
}

// Covers the success path and three kinds of tool failure in one run. No failure ends the run:
// each becomes a ToolMessage with status "error" and the model is called again, giving three model
// calls and two tool rounds.
TEST(ReactAgent, MultiRoundLoopWithAFailingToolAndBadArguments) {
  auto model = std::make_shared<ScriptedChatModel>("fake-gpt");
  // Round 1: two calls at once, one of which fails inside the tool.
  model->push_tool_calls({ToolCall{"c1", "add", Json{{"a", 2}, {"b", 3}}}, ToolCall{"c2", "lookup", Json{{"key", "x"}}}});
  // Round 2: an unknown tool and arguments of the wrong type.
  model->push_tool_calls({ToolCall{"c3", "nope", Json::object()}, ToolCall{"c4", "add", Json{{"a", "two"}, {"b", 1}}}});
  // Round 3: the answer.
  model->push_text("5, and the lookup failed");

  auto agent = create_react_agent({.model = model, .tools = {add_tool(), failing_tool()}, .prompt = "Be useful."});
  Json cfg = {{"configurable", {{"user_id", "u1"}}}};
  AgentState out = agent->invoke({.messages = {HumanMessage("what is 2+3?")}}, cfg);

  // human, ai, tool, tool, ai, tool, tool, ai
  ASSERT_EQ(out.messages.size(), 8u);
  EXPECT_EQ(out.messages.back().text(), "5, and the lookup failed");
  // Results follow the order of the calls within a round, so index 2 answers c1 and index 3
  // answers c2. In the second round indexes 5 and 6 answer c3 and c4.
  const auto& t1 = out.messages[2].as<ToolMessage>();
  EXPECT_EQ(t1.tool_call_id, "c1");
  EXPECT_EQ(t1.content, "5");
  EXPECT_EQ(t1.status, "success");
  const auto& t2 = out.messages[3].as<ToolMessage>();
  EXPECT_EQ(t2.tool_call_id, "c2");
  EXPECT_EQ(t2.status, "error");
  // The error text carries the exception's type name as well as its message, so the model can tell
  // what kind of failure it was.
  EXPECT_NE(t2.text().find("ValueError: store offline"), std::string::npos) << t2.text();
  const auto& t3 = out.messages[5].as<ToolMessage>();
  EXPECT_EQ(t3.status, "error");
  EXPECT_EQ(t3.text(), "Error: nope is not a valid tool, try one of [add, lookup].");
  const auto& t4 = out.messages[6].as<ToolMessage>();
  EXPECT_EQ(t4.status, "error");
  // This wording names the argument, the expected type and the type received, so the mismatch is
  // reported in terms of the tool's schema.
  EXPECT_NE(t4.text().find("Argument 'a' must be of type integer, got string"), std::string::npos) << t4.text();

  // The model saw the prompt first, the whole conversation, the bound tools and the run config.
  auto calls = model->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[0].messages[0].is_system());
  EXPECT_EQ(calls[0].messages[0].text(), "Be useful.");
  // The recorded sizes include the prompt: 1 system message plus human, ai, tool, tool makes 5.
  // The third call adds ai, tool, tool and so has 8, while the returned state also has 8 because
  // it swaps the prompt for the final answer.
  EXPECT_EQ(calls[1].messages.size(), 5u);
  EXPECT_EQ(calls[2].messages.size(), 8u);
  EXPECT_EQ(calls[2].options.tools.size(), 2u);
  // The configuration arrives exactly as passed in: no default recursion limit or thread id is
  // filled in on the way to the model.
  EXPECT_EQ(calls[2].options.config, cfg);
  // The model given to the builder is not changed.
  EXPECT_TRUE(model->bound_tools().empty());
  // Binding produces a separate model object that carries the two tools, which is why the original
  // can still report none.
  EXPECT_EQ(agent->bound_model()->bound_tools().size(), 2u);
}

TEST(ReactAgent, ToolsReceiveTheRunConfiguration) {
  Json seen;
  auto who = StructuredTool::from_function("whoami", "identity", Json{{"type", "object"}, {"properties", Json::object()}},
                                           [&](const Json&, const Json& cfg) {
                                             // Copies the whole configuration out of the tool so
                                             // it can be compared after the run; the capture is by
                                             // reference, so `seen` must outlive the agent's
                                             // calls.
                                             seen = cfg;
                                             return cfg["configurable"]["user_id"];
                                           });
  auto model = std::make_shared<ScriptedChatModel>();
  // The model tries to pass an identity in the arguments; the tool reads the run configuration.
  model->push_tool_call("whoami", Json{{"user_id", "attacker"}}, "c1");
  model->push_text("you are u1");
  auto agent = create_react_agent({.model = model, .tools = {who}});
  Json cfg = thread_config("t");
  AgentState out = agent->invoke({.messages = {HumanMessage("who am I?")}}, cfg);
  // The full configuration is compared, not just the user id, so dropping an entry such as the
  // recursion limit would also fail here.
  EXPECT_EQ(seen, cfg);
  EXPECT_EQ(out.messages[2].text(), "u1");
}

TEST(ReactAgent, InvalidToolArgumentsGetAnErrorResult) {
  auto model = std::make_shared<ScriptedChatModel>();
  // The reply is built from the wire format because a ToolCall made directly takes arguments that
  // are already JSON values and could not hold the broken text "{not json".
  AIMessage bad = ai_message_from_openai(Json::parse(
      R"({"role": "assistant", "content": null, "tool_calls": [{"id": "c9", "type": "function",
          "function": {"name": "add", "arguments": "{not json"}}]})"));
  model->push_reply(bad);
  model->push_text("sorry");
  auto agent = create_react_agent({.model = model, .tools = {add_tool()}});
  AgentState out = agent->invoke({.messages = {HumanMessage("x")}});
  ASSERT_EQ(out.messages.size(), 4u);
  const auto& tm = out.messages[2].as<ToolMessage>();
  // The error result must still answer the id of the broken call, so that the conversation keeps a
  // result for every tool call and the model can go on to reply "sorry".
  EXPECT_EQ(tm.tool_call_id, "c9");
  EXPECT_EQ(tm.status, "error");
}

// Checks both sides of the limit. With 2 tool rounds the run is model, tools, model, tools, model,
// which is 5 steps: limit 5 succeeds and limit 4 throws.
TEST(ReactAgent, RecursionLimit) {
  struct Case {
    long long limit;
    int tool_rounds;  // rounds of tool calls before the answer
    bool ok;
  };
  // A run with n tool rounds takes 2n+1 steps.
  std::vector<Case> cases = {{1, 0, true}, {1, 1, false}, {2, 1, false}, {3, 1, true}, {4, 2, false}, {5, 2, true}};
  for (const auto& c : cases) {
    auto model = std::make_shared<ScriptedChatModel>();
    for (int i = 0; i < c.tool_rounds; ++i) {
      model->push_tool_call("add", Json{{"a", i}, {"b", 1}}, "c" + std::to_string(i));
    }
    model->push_text("done");
    auto agent = create_react_agent({.model = model, .tools = {add_tool()}});
    Json cfg = {{"recursion_limit", c.limit}};
    if (c.ok) {
      EXPECT_EQ(agent->invoke({.messages = {HumanMessage("x")}}, cfg).messages.back().text(), "done")
          << c.limit << "/" << c.tool_rounds;
    } else {
      try {
        agent->invoke({.messages = {HumanMessage("x")}}, cfg);
        // Reached only if invoke returns normally, which would mean the limit was not enforced.
        ADD_FAILURE() << c.limit << "/" << c.tool_rounds;
      } catch (const GraphRecursionError& e) {
        EXPECT_EQ(e.limit(), c.limit);
        EXPECT_NE(std::string(e.what()).find("Recursion limit of " + std::to_string(c.limit) + " reached"),
                  std::string::npos);
      }
    }
  }
}

// The fallback asks for another tool call every time, so only the step limit can end the run. The
// counter gives each call its own id.
TEST(ReactAgent, EndlessToolLoopStopsAtDefaultLimit) {
  auto model = std::make_shared<ScriptedChatModel>();
  std::atomic<int> n{0};
  model->set_fallback([&](const std::vector<Message>&, const InvokeOptions&) {
    return AIMessage("", {ToolCall{"c" + std::to_string(n++), "add", Json{{"a", 1}, {"b", 1}}}});
  });
  auto agent = create_react_agent({.model = model, .tools = {add_tool()}});
  EXPECT_THROW(agent->invoke({.messages = {HumanMessage("x")}}), GraphRecursionError);
  // The count is checked before the two invokes below, so it covers only the run that hit the
  // limit.
  EXPECT_EQ(model->call_count(), 13u);  // 25 steps: 13 model calls, 12 tool rounds
  // A limit of the wrong type and a limit below 1 are told apart by exception type: the string "5"
  // is not converted to a number, and 0 is not taken to mean unlimited.
  EXPECT_THROW(agent->invoke({.messages = {HumanMessage("x")}}, Json{{"recursion_limit", "5"}}), utils::TypeError);
  EXPECT_THROW(agent->invoke({.messages = {HumanMessage("x")}}, Json{{"recursion_limit", 0}}), utils::ValueError);
}

// Unlike other tool exceptions, RequestCancelled is not turned into an error message for the
// model. The queued "never" reply stays unused, as the single model call shows.
TEST(ReactAgent, CancellationPassesThroughToolsAndModel) {
  auto cancelling = StructuredTool::from_function("slow", "slow", Json::object(), [](const Json&, const Json&) -> Json {
    throw utils::RequestCancelled("u1", "t1");
  });
  auto model = std::make_shared<ScriptedChatModel>();
  model->push_tool_call("slow", Json::object(), "c1");
  model->push_text("never");
  auto saver = std::make_shared<MemorySaver>();
  auto agent = create_react_agent({.model = model, .tools = {cancelling}, .checkpointer = saver});
  EXPECT_THROW(agent->invoke({.messages = {HumanMessage("x")}}, thread_config("t1")), utils::RequestCancelled);
  EXPECT_EQ(model->call_count(), 1u);
  // Nothing half-done was stored: no tool call without its result.
  EXPECT_EQ(saver->size(), 0u);

  // The same exception raised by the model itself, with no tool round involved.
  auto model2 = std::make_shared<ScriptedChatModel>();
  model2->push_throw(utils::RequestCancelled("u1", "t1"));
  auto agent2 = create_react_agent({.model = model2, .tools = {add_tool()}});
  EXPECT_THROW(agent2->invoke({.messages = {HumanMessage("x")}}), utils::RequestCancelled);

  // Other model failures also reach the caller unchanged.
  auto model3 = std::make_shared<ScriptedChatModel>();
  model3->push_throw(utils::ValueError("service down"));
  auto agent3 = create_react_agent({.model = model3});
  EXPECT_THROW(agent3->invoke({.messages = {HumanMessage("x")}}), utils::ValueError);
}

// The replies are consumed across several invokes in queue order: one for the first turn, two for
// the second, and the last for thread t2. Reordering the invokes would pair them with the wrong
// questions.
TEST(ReactAgent, CheckpointerContinuityAcrossInvokes) {
  auto model = std::make_shared<ScriptedChatModel>();
  model->push_text("Hi Ann");
  model->push_tool_call("add", Json{{"a", 1}, {"b", 1}}, "c1");
  model->push_text("It is 2, Ann");
  model->push_text("fresh thread");
  auto saver = std::make_shared<MemorySaver>();
  auto agent = create_react_agent({.model = model, .tools = {add_tool()}, .prompt = "p", .checkpointer = saver});

  // Only the new message is passed on each turn; the earlier conversation comes from the saver
  // under the thread id.
  agent->invoke({.messages = {HumanMessage("I am Ann")}}, thread_config("t1"));
  AgentState second = agent->invoke({.messages = {HumanMessage("1+1?")}}, thread_config("t1"));
  // human, ai, human, ai(tool call), tool, ai
  ASSERT_EQ(second.messages.size(), 6u);
  EXPECT_EQ(second.messages[0].text(), "I am Ann");
  EXPECT_EQ(second.messages.back().text(), "It is 2, Ann");
  auto calls = model->calls();
  // The second turn's first model call saw the first turn (after the prompt).
  ASSERT_EQ(calls[1].messages.size(), 4u);
  EXPECT_EQ(calls[1].messages[1].text(), "I am Ann");
  EXPECT_EQ(calls[1].messages[2].text(), "Hi Ann");

  // Another thread starts empty; the stored state holds no system prompt.
  AgentState other = agent->invoke({.messages = {HumanMessage("hello")}}, thread_config("t2"));
  EXPECT_EQ(other.messages.size(), 2u);
  EXPECT_EQ(saver->size(), 2u);
  EXPECT_EQ(agent->get_state(thread_config("t1")).messages.size(), 6u);
  EXPECT_FALSE(agent->get_state(thread_config("t1")).messages[0].is_system());

  // A second agent sharing the checkpointer continues the same thread.
  auto model2 = std::make_shared<ScriptedChatModel>();
  model2->push_text("still here");
  auto agent2 = create_react_agent({.model = model2, .checkpointer = saver});
  // The 6 stored messages plus the new question and its answer make 8, although this agent has a
  // different model and no tools: the history belongs to the thread, not to the agent.
  EXPECT_EQ(agent2->invoke({.messages = {HumanMessage("again")}}, thread_config("t1")).messages.size(), 8u);

  // Without a thread id the run keeps no state.
  auto model3 = std::make_shared<ScriptedChatModel>();
  model3->push_text("a");
  model3->push_text("b");
  auto agent3 = create_react_agent({.model = model3, .checkpointer = saver});
  agent3->invoke({.messages = {HumanMessage("1")}}, Json::object());
  // Two messages, not four: the second run does not see the first, even though the agent has a
  // checkpointer. The saver's count also stays at the two earlier threads.
  EXPECT_EQ(agent3->invoke({.messages = {HumanMessage("2")}}, Json::object()).messages.size(), 2u);
  EXPECT_EQ(saver->size(), 2u);
}

// One tool round takes 3 steps, and the starting state is reported too, so 4 states arrive, each
// one message longer than the one before.
TEST(ReactAgent, StreamOfValues) {
  auto model = std::make_shared<ScriptedChatModel>();
  model->push_tool_call("add", Json{{"a", 1}, {"b", 2}}, "c1");
  model->push_text("3");
  auto agent = create_react_agent({.model = model, .tools = {add_tool()}});
  AgentState in{.messages = {HumanMessage("1+2")}, .extra = Json{{"tools", "listing"}}};
  auto values = agent->stream_values(in, Json::object());
  ASSERT_EQ(values.size(), 4u);
  std::vector<size_t> sizes;
  for (const auto& v : values) sizes.push_back(v.messages.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{1, 2, 3, 4}));
  EXPECT_FALSE(values[1].messages.back().tool_calls().empty());
  EXPECT_TRUE(values[1].messages.back().additional_kwargs().contains("tool_calls"));
  EXPECT_TRUE(values[2].messages.back().is_tool());
  EXPECT_EQ(values[3].messages.back().text(), "3");
  // The caller's extra key is still there in the last state, after both model calls and the tool
  // round.
  EXPECT_EQ(values[3].extra["tools"], "listing");
}

// Without tools the agent calls the very object it was given, which the pointer comparison proves.
// The name appears on the AI message only, as the printed form shows.
TEST(ReactAgent, NameTagsAIMessagesAndNoToolsMeansNoBinding) {
  auto model = std::make_shared<ScriptedChatModel>();
  model->push_text("hi");
  auto agent = create_react_agent({.model = model, .name = "supervisor"});
  EXPECT_EQ(agent->name(), "supervisor");
  EXPECT_EQ(agent->bound_model().get(), model.get());
  AgentState out = agent->invoke({.messages = {HumanMessage("x")}});
  EXPECT_EQ(*out.messages.back().name(), "supervisor");
  EXPECT_TRUE(model->calls()[0].options.tools.empty());
  EXPECT_EQ(out.repr(), "{'messages': [HumanMessage(content='x'), AIMessage(content='hi', name='supervisor')]}");
  EXPECT_THROW(create_react_agent({.model = nullptr}), utils::ValueError);
  EXPECT_THROW(create_react_agent({.model = model, .tools = {nullptr}}), utils::ValueError);
}

TEST(ReactAgent, ToolResultTexts) {
  struct Case {
    Json result;
    std::string text;
  };
  // Strings pass through without JSON quotes, while other values are written as JSON. The object
  // keeps its key order and the 1.0 its decimal part, "é" is not escaped, and a stray 0xFF byte
  // becomes the three bytes of U+FFFD.
  std::vector<Case> cases = {
      {"plain", "plain"},
      {Json{{"time", "14:05"}, {"n", 1.0}}, "{\"time\": \"14:05\", \"n\": 1.0}"},
      {Json::array({1, "é"}), "[1, \"é\"]"},
      {nullptr, "null"},
      {std::string("bad \xff byte"), "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_result_text(c.result), c.text);

  // A tool answering bytes that are not UTF-8 does not break the conversation's JSON.
  auto binary = StructuredTool::from_function("cat", "reads", Json::object(),
                                              [](const Json&, const Json&) -> Json { return std::string("\xff\xfe"); });
  auto model = std::make_shared<ScriptedChatModel>();
  model->push_tool_call("cat", Json::object(), "c1");
  model->push_text("done");
  auto agent = create_react_agent({.model = model, .tools = {binary}});
  AgentState out = agent->invoke({.messages = {HumanMessage("x")}});
  // Serialises the whole conversation, because one message with malformed UTF-8 could make the
  // entire request impossible to encode.
  EXPECT_NO_THROW(to_openai_messages(out.messages).dump());
  EXPECT_EQ(out.messages[2].text(), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Eight workers share four thread ids, so two workers write each id: workers 0 and 4 both use t0,
// giving 2 × 200 = 400 puts.
TEST(MemorySaver, ThreadSafePutsAndGets) {
  MemorySaver saver;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&saver, t] {
      for (int i = 0; i < 200; ++i) {
        AgentState s;
        s.messages.push_back(HumanMessage(std::to_string(i)));
        saver.put("t" + std::to_string(t % 4), "", s);
        auto got = saver.get("t" + std::to_string(t % 4), "");
        // A fatal assertion inside the lambda ends only that worker. The checks hold whichever
        // writer came last, because a put replaces the state and each state has exactly one
        // message.
        ASSERT_TRUE(got.has_value());
        ASSERT_EQ(got->messages.size(), 1u);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(saver.size(), 4u);
  EXPECT_EQ(saver.put_count("t0"), 400u);
  saver.delete_thread("t0");
  EXPECT_EQ(saver.size(), 3u);
  EXPECT_FALSE(saver.get("t0", "").has_value());
  // Thread t1 still has a state under the default namespace; nothing is found here because the
  // namespace is part of the key.
  EXPECT_FALSE(saver.get("t1", "ns").has_value());
}

// Each worker uses its own conversation thread and runs its turns one after another, so its
// history grows predictably even though agent, model and saver are shared.
TEST(ReactAgent, ConcurrentRunsOnOneAgent) {
  auto model = std::make_shared<ScriptedChatModel>();
  model->set_fallback([](const std::vector<Message>& msgs, const InvokeOptions&) {
    // Answer each conversation with its own last human text.
    return AIMessage("echo " + msgs.back().text());
  });
  auto saver = std::make_shared<MemorySaver>();
  auto agent = create_react_agent({.model = model, .checkpointer = saver});
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        std::string text = std::to_string(t) + ":" + std::to_string(i);
        AgentState out = agent->invoke({.messages = {HumanMessage(text)}}, thread_config("th" + std::to_string(t)));
        // Every turn adds a question and an answer, so turn i must return 2(i + 1) messages: 2
        // after the first, 40 after the twentieth. A mix-up between threads would break the text
        // or the count.
        if (out.messages.back().text() == "echo " + text && out.messages.size() == static_cast<size_t>(2 * (i + 1))) {
          ++good;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // 6 workers times 20 turns.
  EXPECT_EQ(good.load(), 120);
}

}  // namespace
}  // namespace corvantis::core
