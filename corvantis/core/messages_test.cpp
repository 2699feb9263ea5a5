/*
 * Checks the message types and their conversion to and from the OpenAI chat format. Concrete
 * messages are wrapped in Message, turned into wire JSON by to_openai_messages and read back by
 * from_openai_messages. Many of the edge cases concern tool calls: arguments travel as JSON text
 * inside a string, and reading sorts the calls into tool_calls or invalid_tool_calls. Calls of
 * both kinds must survive the way back to the wire. The tests share no state.
 */
#include "corvantis/core/messages.hpp"

#include <gtest/gtest.h>

#include "corvantis/common/json_parse.hpp"
#include "corvantis/common/exceptions.hpp"
#include "testing/deep_json.hpp"

namespace corvantis::core {
namespace {

TEST(Messages, KindsNamesAndText) {
  struct Case {
    Message m;
    MessageType type;
    std::string type_name, class_name;
  };
  std::vector<Case> cases = {
      {SystemMessage("s"), MessageType::system, "system", "SystemMessage"},
      {HumanMessage("h"), MessageType::human, "human", "HumanMessage"},
      {AIMessage("a"), MessageType::ai, "ai", "AIMessage"},
      {ToolMessage("t", "call_1", "search"), MessageType::tool, "tool", "ToolMessage"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.m.type(), c.type);
    EXPECT_EQ(c.m.type_name(), c.type_name);
    EXPECT_EQ(c.m.class_name(), c.class_name);
  }
  // Index 3 is the ToolMessage row, so this line and the next depend on the order of the table.
  // Asking for the wrong type throws from as() but gives a null pointer from get_if(), and
  // tool_calls() on a system message is an empty list, not an error.
  EXPECT_EQ(cases[3].m.as<ToolMessage>().tool_call_id, "call_1");
  EXPECT_EQ(*cases[3].m.name(), "search");
  EXPECT_THROW(cases[0].m.as<AIMessage>(), utils::TypeError);
  EXPECT_EQ(cases[0].m.get_if<AIMessage>(), nullptr);
  EXPECT_TRUE(cases[0].m.tool_calls().empty());
}

TEST(Messages, TextOfContentShapes) {
  struct Case {
    Json content;
    std::string text;
  };
  // In the mixed array the text part gives "a", the bare string "b" and the image part nothing,
  // joined without a separator to "ab". Null and an empty array both read as empty text.
  std::vector<Case> cases = {
      {"plain", "plain"},
      {nullptr, ""},
      {Json::array({Json{{"type", "text"}, {"text", "a"}}, "b", Json{{"type", "image_url"}, {"image_url", "x"}}}), "ab"},
      {Json::array(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(HumanMessage(c.content).text(), c.text) << c.content.dump();
}

TEST(Messages, CopiesShareAndCompareEqual) {
  Message a = HumanMessage("x");
  Message b = a;
  // Equal addresses show that the copy refers to the same underlying object. The checks below go
  // by value: a separately built message with the same text is equal, the same text under another
  // type is not.
  EXPECT_EQ(&a.base(), &b.base());
  EXPECT_EQ(a, Message(HumanMessage("x")));
  EXPECT_FALSE(a == Message(HumanMessage("y")));
  EXPECT_FALSE(a == Message(SystemMessage("x")));
}

TEST(Messages, AIMessageWithToolCallsKeepsRawWireForm) {
  AIMessage ai("", {ToolCall{"call_1", "search", Json{{"q", "cats"}}}});
  // The constructor is given parsed calls and puts their wire form into additional_kwargs as well.
  ASSERT_TRUE(ai.additional_kwargs.contains("tool_calls"));
  const Json& raw = ai.additional_kwargs["tool_calls"];
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw[0]["id"], "call_1");
  EXPECT_EQ(raw[0]["type"], "function");
  EXPECT_EQ(raw[0]["function"]["name"], "search");
  // The wire holds the arguments as a string of JSON, so it is parsed first and its spacing does
  // not matter here.
  EXPECT_EQ(Json::parse(raw[0]["function"]["arguments"].get<std::string>()), (Json{{"q", "cats"}}));
  EXPECT_FALSE(AIMessage("x").additional_kwargs.contains("tool_calls"));
}

TEST(Messages, ToOpenAIWireForm) {
  std::vector<Message> conv = {
      SystemMessage("sys"),
      HumanMessage("hi"),
      AIMessage("", {ToolCall{"c1", "add", Json{{"a", 1}}}}),
      ToolMessage("2", "c1", "add"),
      AIMessage("done"),
  };
  Json wire = to_openai_messages(conv);
  // Empty content beside tool calls becomes null, and the tool message's name "add" is left out.
  // The arguments string is compared exactly, so it must be written without spaces.
  Json expected = Json::parse(R"([
    {"role": "system", "content": "sys"},
    {"role": "user", "content": "hi"},
    {"role": "assistant", "content": null,
     "tool_calls": [{"id": "c1", "type": "function", "function": {"name": "add", "arguments": "{\"a\":1}"}}]},
    {"role": "tool", "content": "2", "tool_call_id": "c1"},
    {"role": "assistant", "content": "done"}
  ])");
  EXPECT_EQ(wire, expected) << wire.dump(2);

  HumanMessage named("x");
  named.name = "alice";
  EXPECT_EQ(to_openai_message(named)["name"], "alice");
}

TEST(Messages, FromOpenAIAssistantParsesToolCalls) {
  // One call for each outcome: a holds an object, b is not JSON, c is JSON but a list where an
  // object is needed, d is an empty string and counts as no arguments. So a and d are valid, b and
  // c invalid, both lists in wire order.
  Json wire = Json::parse(R"({"role": "assistant", "content": null, "tool_calls": [
      {"id": "a", "type": "function", "function": {"name": "f", "arguments": "{\"x\": 1}"}},
      {"id": "b", "type": "function", "function": {"name": "g", "arguments": "not json"}},
      {"id": "c", "type": "function", "function": {"name": "h", "arguments": "[1]"}},
      {"id": "d", "type": "function", "function": {"name": "k", "arguments": ""}}]})");
  AIMessage ai = ai_message_from_openai(wire);
  EXPECT_EQ(ai.content, "");
  ASSERT_EQ(ai.tool_calls.size(), 2u);
  EXPECT_EQ(ai.tool_calls[0], (ToolCall{"a", "f", Json{{"x", 1}}}));
  EXPECT_EQ(ai.tool_calls[1], (ToolCall{"d", "k", Json::object()}));
  ASSERT_EQ(ai.invalid_tool_calls.size(), 2u);
  EXPECT_EQ(ai.invalid_tool_calls[0].id, "b");
  EXPECT_EQ(ai.invalid_tool_calls[0].args, "not json");
  EXPECT_EQ(ai.invalid_tool_calls[1].id, "c");
  // The raw array keeps the unreadable calls too.
  EXPECT_EQ(ai.additional_kwargs["tool_calls"], wire["tool_calls"]);

  // Invalid calls still travel back to the service, so the conversation stays well formed.
  Json back = to_openai_message(ai);
  EXPECT_EQ(back["tool_calls"].size(), 4u);
}

// Arguments that would take many times their size in memory (a million empty lists, an object of
// 20,000 members) are an invalid call, refused before any value is built.
TEST(Messages, ArgumentsThatWouldExpandManyTimesAreAnInvalidCall) {
  // Three bytes for each empty list: about 3 MB of text would become 1,000,001 separate list
  // values.
  std::string tiny = "{\"q\": [";
  for (int i = 0; i < 1'000'000; ++i) tiny += "[],";
  tiny += "[]]}";
  std::string wide = "{";
  for (int i = 0; i < 20'000; ++i) wide += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
  wide += "}";
  for (const std::string& args : {tiny, wide}) {
    const Json wire = {{"role", "assistant"},
                       {"content", nullptr},
                       {"tool_calls", Json::array({Json{{"id", "big"},
                                                        {"type", "function"},
                                                        {"function", {{"name", "f"}, {"arguments", args}}}}})}};
    const AIMessage ai = ai_message_from_openai(wire);
    // Reading does not throw: the message is still built, and the refused call carries the reason
    // in its error field.
    EXPECT_TRUE(ai.tool_calls.empty());
    ASSERT_EQ(ai.invalid_tool_calls.size(), 1u);
    EXPECT_EQ(ai.invalid_tool_calls[0].error, "the arguments would take too much memory to read");
  }
}

// Arguments nested a million levels deep are an invalid call, refused before any value is built.
TEST(Messages, ArgumentsNestedTooDeeplyAreAnInvalidCall) {
  // The third text puts kMaxJsonDepth lists inside an object: 513 levels, one over the limit of
  // 512.
  for (const std::string& args : {testing::nested_json_arrays(testing::kMillionLevels),
                                  testing::nested_json_objects(testing::kMillionLevels),
                                  "{\"q\": " + testing::nested_json_arrays(kMaxJsonDepth) + "}"}) {
    const Json wire = {{"role", "assistant"},
                       {"content", nullptr},
                       {"tool_calls", Json::array({Json{{"id", "deep"},
                                                        {"type", "function"},
                                                        {"function", {{"name", "f"}, {"arguments", args}}}}})}};
    const AIMessage ai = ai_message_from_openai(wire);
    EXPECT_TRUE(ai.tool_calls.empty());
    ASSERT_EQ(ai.invalid_tool_calls.size(), 1u);
    EXPECT_EQ(ai.invalid_tool_calls[0].id, "deep");
    EXPECT_EQ(ai.invalid_tool_calls[0].args.size(), args.size());
    EXPECT_EQ(ai.invalid_tool_calls[0].error, "the arguments are nested deeper than 512 levels");
    // The call travels back to the service as it came.
    EXPECT_EQ(to_openai_message(ai)["tool_calls"][0]["function"]["arguments"].get<std::string>().size(), args.size());
  }
  // At the limit the arguments are read.
  const std::string edge = "{\"q\": " + testing::nested_json_arrays(kMaxJsonDepth - 1) + "}";
  // The object and its kMaxJsonDepth - 1 lists make exactly 512 levels. This wire message has no
  // content and its call no type, yet the call is read.
  const AIMessage ok = ai_message_from_openai(
      Json{{"role", "assistant"}, {"tool_calls", Json::array({Json{{"id", "e"}, {"function", {{"name", "f"}, {"arguments", edge}}}}})}});
  ASSERT_EQ(ok.tool_calls.size(), 1u);
  EXPECT_TRUE(ok.tool_calls[0].args.contains("q"));
}

TEST(Messages, WireRoundTrip) {
  std::vector<Message> conv = {SystemMessage("s"), HumanMessage("h"),
                               AIMessage("", {ToolCall{"c", "t", Json{{"k", "v"}}}}), ToolMessage("r", "c"),
                               AIMessage("fin")};
  std::vector<Message> back = from_openai_messages(to_openai_messages(conv));
  ASSERT_EQ(back.size(), conv.size());
  for (size_t i = 0; i < conv.size(); ++i) {
    EXPECT_EQ(back[i].type(), conv[i].type());
    EXPECT_EQ(back[i].text(), conv[i].text());
    EXPECT_EQ(back[i].tool_calls(), conv[i].tool_calls());
  }
  EXPECT_EQ(back[3].as<ToolMessage>().tool_call_id, "c");
  // An unknown or missing role is a ValueError, a value that is not an object a TypeError.
  EXPECT_THROW(from_openai_message(Json{{"role", "wizard"}, {"content", "x"}}), utils::ValueError);
  EXPECT_THROW(from_openai_message(Json{{"content", "x"}}), utils::ValueError);
  EXPECT_THROW(from_openai_message(Json("x")), utils::TypeError);
}

TEST(Messages, DisplayForms) {
  // repr() leaves out the empty maps that str() lists.
  EXPECT_EQ(Message(HumanMessage("hi")).repr(), "HumanMessage(content='hi')");
  EXPECT_EQ(Message(HumanMessage("hi")).str(), "content='hi' additional_kwargs={} response_metadata={}");
  Message tm = ToolMessage("r", "c1", "add", "error");
  EXPECT_EQ(tm.repr(), "ToolMessage(content='r', name='add', tool_call_id='c1', status='error')");
  Message ai = AIMessage("", {ToolCall{"c", "f", Json{{"x", 1}}}});
  // Searching for this part alone leaves the rest of the repr open. The arguments show as a map
  // and the type as tool_call, where the wire form has a string and "function".
  EXPECT_NE(ai.repr().find("tool_calls=[{'name': 'f', 'args': {'x': 1}, 'id': 'c', 'type': 'tool_call'}]"),
            std::string::npos)
      << ai.repr();
  EXPECT_EQ(repr_messages({HumanMessage("a"), AIMessage("b")}), "[HumanMessage(content='a'), AIMessage(content='b')]");
}

}  // namespace
}  // namespace corvantis::core
