/*
 * Runs chat models, plain LLMs, pipes and LLMChain against scripted models. A test loads the
 * replies first, makes the calls, then reads back the messages, options or prompts the model
 * recorded. Replies are consumed in the order they were queued, so each has to be pushed before
 * the call that needs it. The recorded calls matter as much as the replies, since they show what
 * reached the model after binding, formatting and piping.
 */
#include "corvantis/core/chat_model.hpp"

#include <gtest/gtest.h>

#include "corvantis/core/chains.hpp"
#include "corvantis/core/output_parsers.hpp"
#include "corvantis/core/prompts.hpp"
#include "corvantis/common/exceptions.hpp"
#include "testing/scripted_chat_model.hpp"

namespace corvantis::core {
namespace {

using testing::ScriptedChatModel;
using testing::ScriptedLLM;

// The tests only bind this tool and look at its schema, so the lambda that hands back its
// arguments is not run here.
ToolPtr echo_tool(const std::string& name) {
  return StructuredTool::from_function(name, "echo " + name,
                                       Json{{"type", "object"}, {"properties", {{"x", {{"type", "string"}}}}}},
                                       [](const Json& a, const Json&) { return a; });
}

TEST(ChatModel, InvokePassesMessagesAndConfig) {
  auto model = std::make_shared<ScriptedChatModel>("m1");
  model->push_text("hello");
  Json cfg = {{"configurable", {{"user_id", "u"}}}};
  AIMessage r = model->invoke({SystemMessage("s"), HumanMessage("h")}, cfg);
  EXPECT_EQ(r.text(), "hello");
  auto calls = model->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].messages.size(), 2u);
  EXPECT_EQ(calls[0].options.config, cfg);
  EXPECT_TRUE(calls[0].options.tools.empty());
  EXPECT_EQ(model->model_name(), "m1");
}

// The single call log read at the end holds the calls made through the original and through the
// bound copies, so the copies must share their recording state with it. Entries 0 to 3 follow the
// invoke order: plain, a, b, c.
TEST(ChatModel, BindToolsReturnsACopyAndNeverMutatesTheOriginal) {
  auto model = std::make_shared<ScriptedChatModel>("shared");
  // A fallback suits this test better than queued texts, because four invokes follow and the reply
  // text is irrelevant.
  model->set_fallback([](const std::vector<Message>&, const InvokeOptions&) { return AIMessage("ok"); });
  auto a = model->bind_tools({echo_tool("a")});
  auto b = model->bind_tools({echo_tool("b1"), echo_tool("b2")}, {.tool_choice = "required"});
  EXPECT_NE(a.get(), model.get());
  EXPECT_NE(a.get(), b.get());
  EXPECT_TRUE(model->bound_tools().empty());
  EXPECT_EQ(a->bound_tools().size(), 1u);
  EXPECT_EQ(b->bound_tools().size(), 2u);
  EXPECT_EQ(a->model_name(), "shared");

  model->invoke({HumanMessage("plain")});
  a->invoke({HumanMessage("with a")});
  b->invoke({HumanMessage("with b")});
  // Rebinding a bound model replaces its tools instead of stacking them.
  auto c = a->bind_tools({echo_tool("c")});
  c->invoke({HumanMessage("with c")});

  auto calls = model->calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_TRUE(calls[0].options.tools.empty());
  ASSERT_EQ(calls[1].options.tools.size(), 1u);
  EXPECT_EQ(calls[1].options.tools[0]["function"]["name"], "a");
  // Binding without a tool_choice leaves the option null rather than an empty string.
  EXPECT_TRUE(calls[1].options.tool_choice.is_null());
  ASSERT_EQ(calls[2].options.tools.size(), 2u);
  EXPECT_EQ(calls[2].options.tool_choice, "required");
  ASSERT_EQ(calls[3].options.tools.size(), 1u);
  EXPECT_EQ(calls[3].options.tools[0]["function"]["name"], "c");
}

// A model on the stack has no shared_ptr owner, and bind_tools is expected to refuse it with
// ValueError.
TEST(ChatModel, BindToolsNeedsASharedOwner) {
  ScriptedChatModel on_stack;
  EXPECT_THROW(on_stack.bind_tools({echo_tool("a")}), utils::ValueError);
}

TEST(ChatModel, GenerateBatches) {
  auto model = std::make_shared<ScriptedChatModel>();
  model->push_text("one");
  model->push_text("two");
  // The outer index of generations is the prompt and the inner one is the candidate, so [1][0] is
  // the first answer to the second prompt.
  LLMResult r = model->generate({{HumanMessage("1")}, {HumanMessage("2")}});
  ASSERT_EQ(r.generations.size(), 2u);
  EXPECT_EQ(r.generations[0][0].text, "one");
  EXPECT_EQ(r.generations[1][0].text, "two");
  ASSERT_TRUE(r.generations[1][0].message.has_value());
  EXPECT_EQ(r.generations[1][0].message->text(), "two");
}

TEST(ChatModel, FailuresReachTheCaller) {
  auto model = std::make_shared<ScriptedChatModel>();
  model->push_throw(utils::RequestCancelled("u", "t"));
  EXPECT_THROW(model->invoke({HumanMessage("x")}), utils::RequestCancelled);
  // The first invoke used up the queued exception, so this one finds an empty script and fails
  // differently.
  EXPECT_THROW(model->invoke({HumanMessage("x")}), std::runtime_error);  // script used up
}

TEST(Pipe, PromptModelParser) {
  auto model = std::make_shared<ScriptedChatModel>();
  // The surrounding spaces prove that StrOutputParser passes the text on without trimming it.
  model->push_text("  the summary  ");
  auto prompt = ChatPromptTemplate::from_messages({{"system", "Summarise:\n{documents}"}});
  auto chain = prompt | model | std::make_shared<StrOutputParser>();
  // The operators group as (prompt | model) | parser, yet the chain has three steps: a pipe
  // extended by another stage is flattened, not nested.
  EXPECT_EQ(chain->steps().size(), 3u);
  Json cfg = {{"recursion_limit", 5}};
  // The value contains braces on purpose: text filled into a template must not be scanned again
  // for placeholders.
  RunValue out = chain->invoke(Json{{"documents", "doc {1}"}}, cfg);
  EXPECT_EQ(out.json(), "  the summary  ");
  auto calls = model->calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].messages.size(), 1u);
  EXPECT_TRUE(calls[0].messages[0].is_system());
  EXPECT_EQ(calls[0].messages[0].text(), "Summarise:\ndoc {1}");
  // The config given to the chain has to arrive unchanged at the model in the middle of it.
  EXPECT_EQ(calls[0].options.config, cfg);
}

TEST(Pipe, TextPromptIntoChatModelIsOneHumanMessage) {
  auto model = std::make_shared<ScriptedChatModel>();
  model->push_text("refactored");
  auto chain = PromptTemplate::make("Code:\n{code}\n", {"code"}) | model;
  RunValue out = chain->invoke(Json{{"code", "def f(): return {}"}});
  // With no parser at the end, the chain yields the model's message itself, not its text.
  ASSERT_TRUE(out.is_message());
  EXPECT_EQ(out.message().text(), "refactored");
  auto calls = model->calls();
  ASSERT_EQ(calls[0].messages.size(), 1u);
  EXPECT_TRUE(calls[0].messages[0].is_human());
  EXPECT_EQ(calls[0].messages[0].text(), "Code:\ndef f(): return {}\n");
}

TEST(Pipe, JsonParserStageAndLambda) {
  auto model = std::make_shared<ScriptedChatModel>();
  // The reply is wrapped in a Markdown code fence, which the parser has to remove before it can
  // read the object.
  model->push_text("```json\n{\"goal\": \"g\"}\n```");
  auto parser = std::make_shared<JsonModelParser>(
      "Goal", Json{{"type", "object"}, {"properties", {{"goal", {{"type", "string"}}}}}, {"required", {"goal"}}});
  // Takes the goal value out of the parsed object, so the chain ends in the bare string g.
  auto upper = std::make_shared<RunnableLambda>([](const RunValue& v, const Json&) { return RunValue(v.json()["goal"]); });
  auto chain = PromptTemplate::from_template("{q}") | model | parser | upper;
  EXPECT_EQ(chain->invoke(Json{{"q", "x"}}).json(), "g");
  EXPECT_EQ(chain->runnable_name(), "PromptTemplate | ScriptedChatModel | JsonModelParser(Goal) | RunnableLambda");
  // A null stage is rejected while the pipe is being built, before anything is invoked.
  EXPECT_THROW(pipe(nullptr, parser), utils::ValueError);
}

TEST(LLM, GenerateAndStop) {
  ScriptedLLM llm({"alpha STOP beta", "gamma"});
  LLMResult r = llm.generate({"p1", "p2"});
  ASSERT_EQ(r.generations.size(), 2u);
  EXPECT_EQ(r.generations[0][0].text, "alpha STOP beta");
  EXPECT_EQ(r.generations[1][0].text, "gamma");
  InvokeOptions o;
  o.stop = {"STOP"};
  // This is the third prompt for a script of two replies, so the script has started again at the
  // first one. The text is cut just before STOP, and the space ahead of it stays.
  EXPECT_EQ(llm.invoke("p3", o), "alpha ");
  EXPECT_EQ(llm.prompts(), (std::vector<std::string>{"p1", "p2", "p3"}));
  EXPECT_EQ(llm.identifying_params()["model_name"], "scripted-llm");
}

TEST(LLMChain, RunsOverChatModelAndLLM) {
  auto tmpl = PromptTemplate::make("Input: {input_statement}\nReturn JSON.", {"input_statement"});
  auto chat = std::make_shared<ScriptedChatModel>();
  chat->push_text("{\"goal\": \"x\"}");
  LLMChain c1(chat, tmpl);
  // run gives back only the answer text, while invoke, used on c2 below, returns the inputs
  // together with the answer under "text".
  EXPECT_EQ(c1.run(Json{{"input_statement", "get {fit}"}}), "{\"goal\": \"x\"}");
  auto calls = chat->calls();
  ASSERT_EQ(calls[0].messages.size(), 1u);
  EXPECT_TRUE(calls[0].messages[0].is_human());
  EXPECT_EQ(calls[0].messages[0].text(), "Input: get {fit}\nReturn JSON.");

  auto llm = std::make_shared<ScriptedLLM>(std::vector<std::string>{"answer"});
  LLMChain c2(llm, tmpl);
  Json out = c2.invoke(Json{{"input_statement", "s"}});
  EXPECT_EQ(out["text"], "answer");
  EXPECT_EQ(out["input_statement"], "s");
  EXPECT_EQ(llm->prompts()[0], "Input: s\nReturn JSON.");
  EXPECT_THROW(LLMChain(nullptr, tmpl), utils::ValueError);
}

}  // namespace
}  // namespace corvantis::core
