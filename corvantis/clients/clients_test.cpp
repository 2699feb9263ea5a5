// The model clients against the project's fake services on 127.0.0.1.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"  // options filled with designated initializers

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "corvantis/clients/chat_ollama.hpp"
#include "corvantis/clients/chat_openai.hpp"
#include "corvantis/clients/chat_xai.hpp"
#include "corvantis/clients/openai_embeddings.hpp"
#include "corvantis/core/tools.hpp"
#include "corvantis/clients/gemini_llm.hpp"
#include "corvantis/clients/grok_chatxai_logging.hpp"
#include "testing/deep_json.hpp"
#include "testing/fake_gemini.hpp"
#include "testing/fake_ollama.hpp"
#include "testing/fake_openai.hpp"
#include "testing/log_capture.hpp"
#include "testing/support.hpp"

namespace corvantis::core {
namespace {

using corvantis::llm::GeminiLLM;
using corvantis::llm::LoggingChatXAI;
using corvantis::testing::EnvGuard;
using corvantis::testing::FakeGemini;
using corvantis::testing::FakeOllama;
using corvantis::testing::FakeOpenAI;
using corvantis::testing::LogCapture;
using corvantis::testing::SilentServer;

// The schema forbids further properties, a member that the Gemini test expects to be gone from the
// declaration sent. The function reads both arguments with at(), so a missing one throws instead
// of counting as 0.
ToolPtr add_tool() {
  return StructuredTool::from_function(
      "add", "Add two integers.",
      Json{{"type", "object"},
           {"properties", {{"a", {{"type", "integer"}}}, {"b", {{"type", "integer"}}}}},
           {"required", {"a", "b"}},
           {"additionalProperties", false}},
      [](const Json& args, const Json&) { return Json(args.at("a").get<int>() + args.at("b").get<int>()); });
}

// Script of a two-round tool call: with tools and a user question, call "add"; after the tool
// result, answer with it.
Json two_round_script() {
  // The rules are told apart by the role of the last message. The first also needs tools, so an
  // unbound client asking a question falls through to "plain answer". In the second,
  // {last_message} is filled with the tool result: "5" gives "The sum is 5."
  return Json::parse(R"({
    "rules": [
      {"match": {"has_tools": true, "last_role": "user"},
       "reply": {"tool_calls": [{"id": "call_add_1", "name": "add", "arguments": {"a": 2, "b": 3}}]}},
      {"match": {"last_role": "tool"}, "reply": {"content": "The sum is {last_message}."}}
    ],
    "default": {"content": "plain answer"}
  })");
}

// Unset every variable a client reads, so that the host's environment cannot leak in.
struct CleanEnv {
  // nullopt stands for a variable that is not set. Tests that need a value put their own guard on
  // top of these.
  EnvGuard a{"OPENAI_API_KEY", std::nullopt}, b{"OPENAI_BASE_URL", std::nullopt}, c{"LLM_TIMEOUT", std::nullopt},
      d{"XAI_API_KEY", std::nullopt}, e{"XAI_API_BASE", std::nullopt}, f{"GOOGLE_API_KEY", std::nullopt},
      g{"GEMINI_BASE_URL", std::nullopt}, h{"OLLAMA_HOST", std::nullopt}, i{"CV_OPENAI_API_KEY", std::nullopt};
};

class Clients : public ::testing::Test {
 protected:
  // A fixture member lives from before the test body until after it, so guards created inside a
  // test are destroyed before this one.
  CleanEnv env;
};

// ---------------------------------------------------------------------------------------------
// ChatOpenAI

TEST_F(Clients, OpenAIRequestShapeWithoutTemperatureOrTools) {
  // No script is loaded, so the reply is the fake's built-in "ok".
  FakeOpenAI fake;
  fake.start();
  auto model = std::make_shared<ChatOpenAI>(
      ChatOpenAIOptions{.model = "gpt-4o-mini", .api_key = "sk-test", .base_url = fake.base_url()});
  AIMessage reply = model->invoke({SystemMessage("be brief"), HumanMessage("hi")});
  EXPECT_EQ(reply.text(), "ok");
  EXPECT_TRUE(reply.tool_calls.empty());
  EXPECT_EQ(reply.response_metadata.at("finish_reason"), "stop");
  EXPECT_EQ(reply.response_metadata.at("model_name"), "gpt-4o-mini");
  ASSERT_TRUE(reply.usage_metadata.is_object());
  EXPECT_GT(reply.usage_metadata.at("total_tokens").get<int>(), 0);

  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The client appends "chat/completions" to the base URL, so the "/v1" must already be part of
  // the URL it was given.
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer sk-test");
  Json body = reqs[0].json();
  EXPECT_EQ(body.at("model"), "gpt-4o-mini");
  // The whole list is compared, so an additional member on a message, or another order, would fail
  // too.
  EXPECT_EQ(body.at("messages"), Json::parse(R"([{"role":"system","content":"be brief"},{"role":"user","content":"hi"}])"));
  EXPECT_FALSE(body.contains("temperature"));  // left out altogether, not 0
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_FALSE(body.contains("tool_choice"));
}

TEST_F(Clients, OpenAITemperatureIsSentOnlyWhenGiven) {
  FakeOpenAI fake;
  fake.start();
  // 0.0 is the telling value: the client must test whether the option is present, not whether it
  // is non-zero, or a requested temperature of 0 would be dropped.
  for (double t : {0.0, 0.3, 1.5}) {
    ChatOpenAI model({.model = "gpt-4.1", .api_key = "k", .temperature = t, .base_url = fake.base_url()});
    model.invoke({HumanMessage("x")});
    EXPECT_DOUBLE_EQ(fake.chat_requests().back().at("temperature").get<double>(), t);
  }
  // The refusal comes from the constructor, so no server is involved.
  EXPECT_THROW(ChatOpenAI({.api_key = "k", .temperature = std::nan("")}), utils::ValueError);
}

TEST_F(Clients, OpenAITwoRoundToolCallCarriesToolsAndToolCallId) {
  FakeOpenAI fake;
  fake.load_script(two_round_script());
  fake.start();
  auto model = std::make_shared<ChatOpenAI>(ChatOpenAIOptions{.model = "fake-gpt", .api_key = "k", .base_url = fake.base_url()});
  auto bound = model->bind_tools({add_tool()});
  // Binding must give a new model. If it changed the one it was called on, tools would show up in
  // the requests of other holders of the same pointer.
  ASSERT_NE(bound.get(), model.get());
  EXPECT_TRUE(model->bound_tools().empty());  // the shared client is unchanged

  std::vector<Message> conv{HumanMessage("what is 2+3?")};
  AIMessage first = bound->invoke(conv);
  ASSERT_EQ(first.tool_calls.size(), 1u);
  EXPECT_EQ(first.tool_calls[0].id, "call_add_1");
  EXPECT_EQ(first.tool_calls[0].name, "add");
  EXPECT_EQ(first.tool_calls[0].args, (Json{{"a", 2}, {"b", 3}}));
  EXPECT_EQ(first.response_metadata.at("finish_reason"), "tool_calls");
  ASSERT_TRUE(first.additional_kwargs.contains("tool_calls"));

  // The reply with the call has to come before the tool message that answers it, and both carry
  // the id "call_add_1", which ties the result to the call.
  conv.push_back(first);
  conv.push_back(ToolMessage("5", "call_add_1", "add"));
  AIMessage second = bound->invoke(conv);
  EXPECT_EQ(second.text(), "The sum is 5.");

  auto bodies = fake.chat_requests();
  ASSERT_EQ(bodies.size(), 2u);
  // The tools must be in both requests, the one asking the question and the one returning the
  // result, since the binding belongs to the model and not to one call.
  for (const auto& b : bodies) {
    ASSERT_TRUE(b.contains("tools"));
    EXPECT_EQ(b.at("tools")[0].at("type"), "function");
    EXPECT_EQ(b.at("tools")[0].at("function").at("name"), "add");
    EXPECT_EQ(b.at("tools")[0].at("function").at("parameters").at("required"), (Json{"a", "b"}));
  }
  const Json& msgs = bodies[1].at("messages");
  // The question, the assistant's call and the tool result.
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[1].at("role"), "assistant");
  EXPECT_EQ(msgs[1].at("tool_calls")[0].at("id"), "call_add_1");
  // In this wire form the arguments are JSON inside a text, so the object {"a": 2, "b": 3} is
  // compared as its compact dump. The Ollama test below expects the object itself.
  EXPECT_EQ(msgs[1].at("tool_calls")[0].at("function").at("arguments"), R"({"a":2,"b":3})");
  // Equality of the whole object also shows that the tool's name, given to ToolMessage above, is
  // not sent here.
  EXPECT_EQ(msgs[2], (Json{{"role", "tool"}, {"content", "5"}, {"tool_call_id", "call_add_1"}}));

  // The unbound client still sends no tools.
  model->invoke({HumanMessage("again")});
  EXPECT_FALSE(fake.chat_requests().back().contains("tools"));
}

// Factories hand one client to every caller: concurrent calls on it (bound and unbound) each get
// their own answer.
TEST_F(Clients, OpenAIClientIsSharedAcrossThreads) {
  FakeOpenAI fake;
  // The answer repeats the question, so a thread that received another thread's answer would
  // notice it.
  fake.set_default(Json{{"content", "echo {last_message}"}});
  fake.start();
  auto model = std::make_shared<ChatOpenAI>(ChatOpenAIOptions{.api_key = "k", .base_url = fake.base_url()});
  auto bound = model->bind_tools({add_tool()});
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  // Six threads with ten calls each make 60 calls. Even values of i use the unbound client and odd
  // ones the bound client, so each of the two gets 30.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const std::string q = "q" + std::to_string(t) + "-" + std::to_string(i);
        // The cast lifts the client to a pointer to the base class, so that both arms of the
        // conditional have a common type.
        const auto& m = (i % 2 == 0) ? std::static_pointer_cast<const ChatModel>(model) : bound;
        // The question holds the thread and the round, such as "q3-7", which makes it unique among
        // the 60.
        if (m->invoke({HumanMessage(q)}).text() == "echo " + q) ++right;
      }
    });
  }
  // Joined before the counts are read, so that the recorded requests are complete and the captured
  // locals outlive the threads.
  for (auto& th : threads) th.join();
  EXPECT_EQ(right.load(), 60);
  size_t with_tools = 0;
  for (const auto& b : fake.chat_requests()) with_tools += b.contains("tools") ? 1 : 0;
  // Exactly half: fewer would mean a binding got lost, more that tools leaked into the unbound
  // client.
  EXPECT_EQ(with_tools, 30u);
}

TEST_F(Clients, OpenAIToolChoiceAndStop) {
  FakeOpenAI fake;
  fake.start();
  auto model = std::make_shared<ChatOpenAI>(ChatOpenAIOptions{.api_key = "k", .base_url = fake.base_url()});
  // The choice as a caller writes it, and the value expected on the wire: a known word stays,
  // "any" is translated and another text names one tool.
  struct Case {
    Json choice;
    Json sent;
  } cases[] = {{"auto", "auto"},
               {"any", "required"},
               {"add", Json{{"type", "function"}, {"function", {{"name", "add"}}}}}};
  for (const auto& c : cases) {
    auto bound = model->bind_tools({add_tool()}, BindToolsOptions{.tool_choice = c.choice});
    // The tool choice comes from the binding and the stop list from the single call; both have to
    // end up in the same body.
    bound->invoke({HumanMessage("x")}, InvokeOptions{.stop = {"END"}});
    Json b = fake.chat_requests().back();
    EXPECT_EQ(b.at("tool_choice"), c.sent) << c.choice;
    EXPECT_EQ(b.at("stop"), Json::array({"END"}));
  }
}

TEST_F(Clients, OpenAISettingsFromTheEnvironment) {
  FakeOpenAI fake;
  fake.start();
  // The three guards must stand before the client is built, because the environment is read in the
  // constructor and not again for each request.
  EnvGuard key("OPENAI_API_KEY", "sk-env");
  EnvGuard base("OPENAI_BASE_URL", fake.base_url());
  EnvGuard timeout("LLM_TIMEOUT", "7.5");
  ChatOpenAI model;
  EXPECT_EQ(model.base_url(), fake.base_url());
  // 7.5 s times 1000 is 7500 ms, so fractions of a second survive.
  EXPECT_EQ(model.timeout(), std::chrono::milliseconds(7500));
  EXPECT_EQ(model.model(), "gpt-4o-mini");
  model.invoke({HumanMessage("x")});
  EXPECT_EQ(fake.requests().back().header("authorization"), "Bearer sk-env");
  // An explicit option wins over the environment.
  ChatOpenAI explicit_model({.api_key = "sk-given", .base_url = "http://127.0.0.1:9/v1", .timeout = 3});
  // The guards are still active here, so these values can come from the options alone. Port 9 is
  // never contacted, since no call is made.
  EXPECT_EQ(explicit_model.base_url(), "http://127.0.0.1:9/v1");
  EXPECT_EQ(explicit_model.timeout(), std::chrono::milliseconds(3000));
}

TEST_F(Clients, OpenAIDefaultsAndRefusals) {
  // The fixture has unset OPENAI_API_KEY, so neither source gives a key and construction fails.
  EXPECT_THROW(ChatOpenAI(ChatOpenAIOptions{}), utils::ValueError);  // no key anywhere
  ChatOpenAI m({.api_key = "k"});
  EXPECT_EQ(m.base_url(), "https://api.openai.com/v1");
  EXPECT_EQ(m.timeout(), std::chrono::seconds(120));
  {
    // 1e15 s is 1e18 ms, below 2^63, which is about 9.22e18.
    EnvGuard t("LLM_TIMEOUT", "1e15");  // large, but a 64-bit count of milliseconds holds it
    EXPECT_EQ(ChatOpenAI({.api_key = "k"}).timeout(), std::chrono::milliseconds(1000000000000000000LL));
  }
  // The values fail at different steps: "soon" is no number, "0" and "-1" are not positive, "nan"
  // is not finite, and 1e300 is finite but too large. The last is the edge: as a double its
  // product with 1000 is 2^63, the first count refused.
  for (const char* bad : {"0", "-1", "soon", "nan", "1e300", "9223372036854775.808"}) {
    EnvGuard t("LLM_TIMEOUT", bad);
    EXPECT_THROW(ChatOpenAI({.api_key = "k"}), utils::ValueError) << bad;
  }
}

TEST_F(Clients, OpenAIServiceErrorsAreTyped) {
  FakeOpenAI fake;
  // An HTTP status of 500 fails in the transport, which raises an HttpError carrying the status
  // and an excerpt of the body.
  fake.add_rule(Json{{"last_message_contains", "boom"}}, Json{{"status", 500}, {"body", R"({"error":"internal"})"}});
  // Status 200 passes the transport, so this answer reaches parse_answer, which rejects the empty
  // choices list.
  fake.add_rule(Json{{"last_message_contains", "empty"}}, Json{{"status", 200}, {"body", R"({"choices":[]})"}});
  fake.start();
  ChatOpenAI model({.api_key = "k", .base_url = fake.base_url()});
  try {
    model.invoke({HumanMessage("boom")});
    // Reached only if invoke returned; without it the test would pass when no error is raised at
    // all.
    FAIL();
  } catch (const net::HttpError& e) {
    EXPECT_EQ(e.status(), 500);
    EXPECT_NE(e.body_excerpt().find("internal"), std::string::npos);
  }
  EXPECT_THROW(model.invoke({HumanMessage("empty")}), utils::Error);
}

TEST_F(Clients, EveryClientTimesOutAgainstAServerThatNeverAnswers) {
  SilentServer silent;
  const double t = 0.3;
  // Each client is built inside its lambda, so its time-out option is exercised from construction
  // to the failed call. The URLs carry the path that the client's service would have.
  std::vector<std::pair<std::string, std::function<void()>>> calls{
      {"ChatOpenAI", [&] { ChatOpenAI({.api_key = "k", .base_url = silent.url() + "/v1", .timeout = t}).invoke({HumanMessage("x")}); }},
      {"ChatXAI", [&] { ChatXAI({.api_key = "k", .base_url = silent.url() + "/v1", .timeout = t}).invoke({HumanMessage("x")}); }},
      {"ChatOllama", [&] { ChatOllama({.model = "m", .base_url = silent.url(), .timeout = t}).invoke({HumanMessage("x")}); }},
      {"GeminiLLM", [&] { GeminiLLM({.api_key = "k", .base_url = silent.url() + "/v1beta", .timeout = t}).invoke({HumanMessage("x")}); }},
      {"OpenAIEmbeddings", [&] { OpenAIEmbeddings({.api_key = "k", .base_url = silent.url() + "/v1", .timeout = t}).embed_query("x"); }},
  };
  for (auto& [name, call] : calls) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(call(), net::HttpTimeoutError) << name;
    // The bound is loose on purpose of load: 0.3 s is expected and 5 s allowed, yet a client
    // ignoring its option would wait for the default of 120 s and fail.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << name;
  }
}

// ---------------------------------------------------------------------------------------------
// ChatXAI / LoggingChatXAI

TEST_F(Clients, XAIDefaultsAndEnvironment) {
  // Checked before the guard for XAI_API_KEY exists, so the missing key is real.
  EXPECT_THROW(ChatXAI(ChatOpenAIOptions{}), utils::ValueError);
  ChatXAI plain({.api_key = "xk"});
  // These three values come from the xAI profile; an OpenAI default here would mean the wrong
  // profile was passed to the base class.
  EXPECT_EQ(plain.base_url(), "https://api.x.ai/v1");
  EXPECT_EQ(plain.model(), "grok-2-1212");
  EXPECT_EQ(plain.type_name(), "ChatXAI");

  FakeOpenAI fake;
  fake.start();
  // The key and the address are left out of the options below, so the request can arrive at the
  // fake only if the xAI variables are read.
  EnvGuard key("XAI_API_KEY", "xai-env-key");
  EnvGuard base("XAI_API_BASE", fake.base_url());
  ChatXAI grok({.model = "grok-3"});
  AIMessage r = grok.invoke({HumanMessage("hello grok")});
  EXPECT_EQ(r.text(), "ok");
  EXPECT_EQ(fake.requests().back().header("authorization"), "Bearer xai-env-key");
  EXPECT_EQ(fake.chat_requests().back().at("model"), "grok-3");
}

TEST_F(Clients, LoggingChatXAILogsCountsNotTexts) {
  FakeOpenAI fake;
  fake.load_script(two_round_script());
  fake.start();
  // The capture must exist before the client, whose first line is logged at construction.
  LogCapture logs;
  auto grok = std::make_shared<LoggingChatXAI>(ChatOpenAIOptions{.model = "grok-2-1212", .api_key = "xk", .base_url = fake.base_url()});
  EXPECT_EQ(grok->type_name(), "LoggingChatXAI");
  auto bound = grok->bind_tools({add_tool()});
  AIMessage r = bound->invoke({HumanMessage("secret question 2+3")});
  ASSERT_EQ(r.tool_calls.size(), 1u);
  const std::string logger = "corvantis.llm.grok_chatxai_logging";
  auto lines = logs.messages(logger);
  // One line for construction, one for the request and one for the response. Binding tools adds
  // none, or the count would be higher.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "LoggingChatXAI initialized: model=grok-2-1212 base_url=" + fake.base_url());
  EXPECT_EQ(lines[1], "LoggingChatXAI request: model=grok-2-1212 messages=1 tools=1");
  // The elapsed time differs between runs, so only the text up to it is compared, by a match at
  // position 0.
  EXPECT_EQ(lines[2].rfind("LoggingChatXAI response: model=grok-2-1212 time_ms=", 0), 0u);
  // The scripted reply is a tool call without text, hence one call and no characters.
  EXPECT_NE(lines[2].find("tool_calls=1 content_chars=0"), std::string::npos);
  EXPECT_FALSE(logs.contains("secret question"));
}

// ---------------------------------------------------------------------------------------------
// ChatOllama

TEST_F(Clients, OllamaRequestShapeAndToolCalls) {
  FakeOllama fake;
  fake.load_script(two_round_script());
  fake.start();
  // The temperature is given here to show below that it travels inside "options" and not at the
  // top level of the body.
  auto model = std::make_shared<ChatOllama>(ChatOllamaOptions{.model = "gemma3:27b", .base_url = fake.base_url(), .temperature = 0.2});
  EXPECT_EQ(model->model(), std::optional<std::string>("gemma3:27b"));
  EXPECT_EQ(model->base_url(), std::optional<std::string>(fake.base_url()));

  // No tools are bound, so the script's first rule does not match and the default answer comes
  // back.
  AIMessage plain = model->invoke({SystemMessage("sys"), HumanMessage("hi")});
  EXPECT_EQ(plain.text(), "plain answer");
  Json b = fake.chat_requests().back();
  EXPECT_EQ(b.at("model"), "gemma3:27b");
  // The client reads the answer as one JSON value, so streaming has to be switched off explicitly.
  EXPECT_EQ(b.at("stream"), false);
  EXPECT_DOUBLE_EQ(b.at("options").at("temperature").get<double>(), 0.2);
  EXPECT_EQ(b.at("messages"), Json::parse(R"([{"role":"system","content":"sys"},{"role":"user","content":"hi"}])"));
  EXPECT_FALSE(b.contains("tools"));

  auto bound = model->bind_tools({add_tool()});
  std::vector<Message> conv{HumanMessage("2+3?")};
  AIMessage call = bound->invoke(conv);
  ASSERT_EQ(call.tool_calls.size(), 1u);
  EXPECT_EQ(call.tool_calls[0].name, "add");
  EXPECT_EQ(call.tool_calls[0].args, (Json{{"a", 2}, {"b", 3}}));
  // The id may come from the server or from the client's own counter, so the test asks only that
  // there is one.
  EXPECT_FALSE(call.tool_calls[0].id.empty());
  EXPECT_EQ(fake.chat_requests().back().at("tools")[0].at("function").at("name"), "add");

  conv.push_back(call);
  // The id of the reply is reused here, since its value is not known in advance.
  conv.push_back(ToolMessage("5", call.tool_calls[0].id, "add"));
  EXPECT_EQ(bound->invoke(conv).text(), "The sum is 5.");
  const Json msgs = fake.chat_requests().back().at("messages");
  // Unlike in the OpenAI form, the arguments are an object and are not wrapped in a text.
  EXPECT_EQ(msgs[1].at("tool_calls")[0].at("function").at("arguments"), (Json{{"a", 2}, {"b", 3}}));
  EXPECT_EQ(msgs[2].at("role"), "tool");
  // The name comes from the third argument of ToolMessage; without it the client would leave
  // tool_name out.
  EXPECT_EQ(msgs[2].at("tool_name"), "add");
  EXPECT_EQ(msgs[2].at("content"), "5");
}

TEST_F(Clients, OllamaDefaultsAndErrors) {
  // Construction without a model succeeds; the refusal comes with the first call, before anything
  // is sent, so no server is needed for it.
  ChatOllama none{ChatOllamaOptions{}};
  EXPECT_EQ(none.resolved_base_url(), "http://127.0.0.1:11434");
  EXPECT_FALSE(none.model().has_value());
  EXPECT_THROW(none.invoke({HumanMessage("x")}), utils::ValueError);
  {
    EnvGuard host("OLLAMA_HOST", "10.1.2.3:11434");
    EXPECT_EQ(ChatOllama(ChatOllamaOptions{}).resolved_base_url(), "http://10.1.2.3:11434");
  }
  FakeOllama fake;
  // The match is empty, so the rule does not depend on what the request holds. The body is plain
  // text and not JSON, and it still has to reach the error's excerpt.
  fake.add_rule(Json::object(), Json{{"status", 404}, {"body", "model 'nope' not found"}});
  fake.start();
  try {
    ChatOllama({.model = "nope", .base_url = fake.base_url()}).invoke({HumanMessage("x")});
    FAIL();
  } catch (const net::HttpError& e) {
    EXPECT_EQ(e.status(), 404);
    EXPECT_NE(e.body_excerpt().find("not found"), std::string::npos);
  }
}

// ---------------------------------------------------------------------------------------------
// GeminiLLM

TEST_F(Clients, GeminiKeyInHeaderAndRequestShape) {
  FakeGemini fake;
  fake.load_script(two_round_script());
  fake.start();
  auto model = std::make_shared<GeminiLLM>(
      llm::GeminiLLMOptions{.model = "gemini-2.0-flash", .api_key = "g-key", .temperature = 0.4, .base_url = fake.base_url()});
  AIMessage plain = model->invoke({SystemMessage("be brief"), HumanMessage("hi")});
  EXPECT_EQ(plain.text(), "plain answer");
  auto req = fake.requests().back();
  // The model is part of the path here, not a member of the body as with the other chat clients.
  EXPECT_EQ(req.path, "/v1beta/models/gemini-2.0-flash:generateContent");
  EXPECT_EQ(req.header("x-goog-api-key"), "g-key");
  // The key belongs in the header checked above; in the query it could show up wherever URLs are
  // written down.
  EXPECT_EQ(req.path.find("key="), std::string::npos);
  Json b = req.json();
  // The system message moves to a member of its own, so "contents" below holds the user's message
  // alone.
  EXPECT_EQ(b.at("systemInstruction"), Json::parse(R"({"parts":[{"text":"be brief"}]})"));
  EXPECT_EQ(b.at("contents"), Json::parse(R"([{"role":"user","parts":[{"text":"hi"}]}])"));
  EXPECT_DOUBLE_EQ(b.at("generationConfig").at("temperature").get<double>(), 0.4);

  auto bound = model->bind_tools({add_tool()});
  std::vector<Message> conv{HumanMessage("2+3?")};
  AIMessage call = bound->invoke(conv);
  ASSERT_EQ(call.tool_calls.size(), 1u);
  EXPECT_EQ(call.tool_calls[0].name, "add");
  EXPECT_EQ(call.tool_calls[0].args, (Json{{"a", 2}, {"b", 3}}));
  Json decl = fake.generate_requests().back().at("tools")[0].at("functionDeclarations")[0];
  EXPECT_EQ(decl.at("name"), "add");
  // add_tool's schema has this member, so its absence shows that the client strips it, while
  // "required" on the next check is kept.
  EXPECT_FALSE(decl.at("parameters").contains("additionalProperties"));
  EXPECT_EQ(decl.at("parameters").at("required"), (Json{"a", "b"}));

  conv.push_back(call);
  conv.push_back(ToolMessage("5", call.tool_calls[0].id));  // no name: found through the call id
  // The fake repeats the last message as it was sent. The client wraps the plain text 5 as
  // {"result":"5"}, so that object appears in the sentence instead of the bare number.
  EXPECT_EQ(bound->invoke(conv).text(), "The sum is {\"result\":\"5\"}.");
  Json contents = fake.generate_requests().back().at("contents");
  // The question, the model's call and the function response; the next checks look at the last
  // two.
  ASSERT_EQ(contents.size(), 3u);
  EXPECT_EQ(contents[1].at("role"), "model");
  EXPECT_EQ(contents[1].at("parts")[0].at("functionCall").at("name"), "add");
  EXPECT_EQ(contents[2].at("parts")[0].at("functionResponse"),
            Json::parse(R"({"name":"add","response":{"result":"5"}})"));
}

TEST_F(Clients, GeminiKeyFromEnvironmentOrRefused) {
  // Must run before the guard below sets the key.
  EXPECT_THROW(GeminiLLM(llm::GeminiLLMOptions{}), utils::ValueError);
  EnvGuard key("GOOGLE_API_KEY", "g-env");
  GeminiLLM m{llm::GeminiLLMOptions{}};
  EXPECT_EQ(m.model(), "gemini-2.0-flash");
  EXPECT_EQ(m.base_url(), "https://generativelanguage.googleapis.com/v1beta");
}

// ---------------------------------------------------------------------------------------------
// OpenAIEmbeddings

TEST_F(Clients, EmbeddingsMatchTheServiceInOrderAcrossChunks) {
  FakeOpenAI fake;
  // Six numbers per vector; the same 6 is passed to embedding_for below to compute the expected
  // values.
  fake.load_script(Json{{"embeddings", {{"dim", 6}}}});
  fake.start();
  // Two texts per request, so the five texts are split into "a b", "c d" and "e".
  OpenAIEmbeddings emb({.api_key = "k", .base_url = fake.base_url(), .chunk_size = 2});
  std::vector<std::string> texts{"a", "b", "c", "d", "e"};
  auto vecs = emb.embed_documents(texts);
  ASSERT_EQ(vecs.size(), 5u);
  // Comparing by position catches chunks that were joined in the wrong order, which a check of the
  // count would miss.
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(vecs[i], FakeOpenAI::embedding_for(texts[i], 6)) << i;
  EXPECT_EQ(fake.request_count(), 3u);  // 2 + 2 + 1
  // A query and a document with the same text must give the same vector.
  EXPECT_EQ(emb.embed_query("c"), vecs[2]);
  EXPECT_TRUE(emb.embed_documents({}).empty());
  // The last recorded request is still the one for "c", which also shows that the empty list above
  // sent nothing.
  Json b = fake.requests().back().json();
  EXPECT_EQ(b.at("model"), "text-embedding-3-small");
  EXPECT_EQ(b.at("input"), Json::array({"c"}));
  EXPECT_EQ(fake.requests().back().header("authorization"), "Bearer k");

  OpenAIEmbeddings sized({.api_key = "k", .base_url = fake.base_url(), .dimensions = 3});
  // The request's dimensions of 3 win over the 6 in the fake's script.
  EXPECT_EQ(sized.embed_query("x").size(), 3u);
}

TEST_F(Clients, EmbeddingsKeyFromEnvironmentOrRefused) {
  EXPECT_THROW(OpenAIEmbeddings(OpenAIEmbeddingsOptions{}), utils::ValueError);
  FakeOpenAI fake;
  fake.start();
  // The embeddings client is given its key through this variable, while OPENAI_API_KEY stays unset
  // by the fixture.
  EnvGuard key("CV_OPENAI_API_KEY", "cv-key");
  EnvGuard base("OPENAI_BASE_URL", fake.base_url());
  OpenAIEmbeddings emb;
  // No script is loaded, so the fake answers with its default length of 8.
  EXPECT_EQ(emb.embed_query("x").size(), 8u);
  EXPECT_EQ(fake.requests().back().header("authorization"), "Bearer cv-key");
}

// ---------------------------------------------------------------------------------------------
// Safety: with a marker key and a service answering 401 with the key in its body, no exception
// text and no log line carries the key, for every client.

TEST_F(Clients, KeyEchoedByTheServiceNeverReachesErrorsOrLogs) {
  const std::string marker = "sk-MARKER-c0ffee-5e3d";
  const std::string echo = R"({"error":{"message":"Incorrect API key provided: {api_key}","code":"invalid_api_key"}})";
  FakeOpenAI openai;
  FakeGemini gemini;
  FakeOllama ollama;
  for (testing::FakeHttpServer* s : std::initializer_list<testing::FakeHttpServer*>{&openai, &gemini, &ollama}) {
    // The status makes the transport raise the error, and the body quotes the key the request came
    // with.
    s->set_failure(401, echo);
    s->start();
  }
  // Ollama takes no key: the marker rides in the URL's userinfo instead.
  std::string ollama_url = ollama.base_url();
  ollama_url.insert(ollama_url.find("//") + 2, "user:" + marker + "@");

  // Started before the clients are built, so lines written at construction are searched as well.
  LogCapture logs;
  std::vector<std::pair<std::string, std::function<void()>>> calls{
      {"ChatOpenAI", [&] { ChatOpenAI({.api_key = marker, .base_url = openai.base_url()}).invoke({HumanMessage("x")}); }},
      {"ChatXAI", [&] { ChatXAI({.api_key = marker, .base_url = openai.base_url()}).invoke({HumanMessage("x")}); }},
      {"LoggingChatXAI", [&] { LoggingChatXAI({.api_key = marker, .base_url = openai.base_url()}).invoke({HumanMessage("x")}); }},
      {"GeminiLLM", [&] { GeminiLLM({.api_key = marker, .base_url = gemini.base_url()}).invoke({HumanMessage("x")}); }},
      {"OpenAIEmbeddings", [&] { OpenAIEmbeddings({.api_key = marker, .base_url = openai.base_url()}).embed_query("x"); }},
      {"ChatOllama", [&] { ChatOllama({.model = "m", .base_url = ollama_url}).invoke({HumanMessage("x")}); }},
  };
  for (auto& [name, call] : calls) {
    try {
      call();
      // Not FAIL(), which would leave the test at once; the remaining clients are still to be
      // tried.
      ADD_FAILURE() << name << ": no error";
    } catch (const net::HttpError& e) {
      EXPECT_EQ(e.status(), 401) << name;
      // The message, the excerpt, the URL and the described exception are searched one by one,
      // because each is a separate way for the marker to get out.
      EXPECT_EQ(std::string(e.what()).find(marker), std::string::npos) << name << ": " << e.what();
      EXPECT_EQ(e.body_excerpt().find(marker), std::string::npos) << name;
      EXPECT_EQ(e.url().find(marker), std::string::npos) << name;
      EXPECT_EQ(utils::describe_exception(e).find(marker), std::string::npos) << name;
    }
  }
  // The services did receive the key (so the echo really contained it), never in a URL.
  int keyed = 0;
  // Ollama is left out, as it receives the marker through the URL's userinfo and not as an API
  // key.
  for (const auto* s : std::initializer_list<const testing::FakeHttpServer*>{&openai, &gemini}) {
    for (const auto& r : s->requests()) {
      EXPECT_EQ(r.path.find(marker), std::string::npos);
      keyed += r.api_key() == marker ? 1 : 0;
    }
  }
  // Four clients call the OpenAI fake (ChatOpenAI, ChatXAI, LoggingChatXAI and OpenAIEmbeddings)
  // and one calls the Gemini fake, with one request each.
  EXPECT_EQ(keyed, 5);
  // Shows that the capture did record the failure; without it the search on the next line could
  // pass on an empty log.
  EXPECT_TRUE(logs.contains("LoggingChatXAI request failed"));
  EXPECT_EQ(logs.all_text().find(marker), std::string::npos) << logs.all_text();
}

// ---------------------------------------------------------------------------------------------
// JSON nested a million levels deep

// Every client's answer is read through the bounded parse: a body nested a million levels deep
// is an error of the call naming the limit, like any answer that cannot be read.
TEST_F(Clients, AnswersNestedAMillionLevelsDeepAreErrorsOfTheCall) {
  // Arrays and objects are both tried, since a parser opens them on different paths.
  for (const std::string& deep : {testing::nested_json_arrays(testing::kMillionLevels),
                                  testing::nested_json_objects(testing::kMillionLevels)}) {
    FakeOpenAI openai;
    FakeGemini gemini;
    FakeOllama ollama;
    for (testing::FakeHttpServer* s : std::initializer_list<testing::FakeHttpServer*>{&openai, &gemini, &ollama}) {
      // Despite its name, set_failure is used with status 200 here: it makes the service send this
      // exact body.
      s->set_failure(200, deep);
      s->start();
    }
    std::vector<std::pair<std::string, std::function<void()>>> calls{
        {"ChatOpenAI", [&] { ChatOpenAI({.api_key = "k", .base_url = openai.base_url()}).invoke({HumanMessage("x")}); }},
        {"ChatXAI", [&] { ChatXAI({.api_key = "k", .base_url = openai.base_url()}).invoke({HumanMessage("x")}); }},
        {"LoggingChatXAI", [&] { LoggingChatXAI({.api_key = "k", .base_url = openai.base_url()}).invoke({HumanMessage("x")}); }},
        {"GeminiLLM", [&] { GeminiLLM({.api_key = "k", .base_url = gemini.base_url()}).invoke({HumanMessage("x")}); }},
        {"OpenAIEmbeddings", [&] { OpenAIEmbeddings({.api_key = "k", .base_url = openai.base_url()}).embed_query("x"); }},
        {"ChatOllama", [&] { ChatOllama({.model = "m", .base_url = ollama.base_url()}).invoke({HumanMessage("x")}); }},
    };
    for (auto& [name, call] : calls) {
      try {
        call();
        ADD_FAILURE() << name << ": no error";
      } catch (const net::HttpError& e) {
        // The transport succeeded, so the status stays 200 although the call fails while its
        // answer is being read.
        EXPECT_EQ(e.status(), 200) << name;
        // The text names the limit of 512 levels, which tells this error from an ordinary parse
        // error.
        EXPECT_NE(std::string(e.what()).find("answer nests deeper than 512 levels"), std::string::npos)
            << name << ": " << std::string(e.what()).substr(0, 200);
      }
    }
  }
}

// Tool-call arguments and tool results nested a million levels deep, inside answers and requests
// that are themselves shallow.
TEST_F(Clients, ToolArgumentsAndResultsNestedAMillionLevelsDeep) {
  for (const std::string& deep : {testing::nested_json_arrays(testing::kMillionLevels),
                                  testing::nested_json_objects(testing::kMillionLevels)}) {
    // OpenAI wire form: the arguments are text; the call is an invalid one.
    FakeOpenAI openai;
    // The arguments are a text inside the answer, so the answer itself is shallow and passes the
    // depth limit; the nesting appears when that text is read.
    openai.set_default(Json{{"tool_calls", Json::array({Json{{"id", "c1"}, {"name", "add"}, {"arguments", deep}}})}});
    openai.start();
    const AIMessage reply = ChatOpenAI({.api_key = "k", .base_url = openai.base_url()})
                                .invoke({HumanMessage("x")});
    EXPECT_TRUE(reply.tool_calls.empty());
    ASSERT_EQ(reply.invalid_tool_calls.size(), 1u);
    EXPECT_EQ(reply.invalid_tool_calls[0].error, "the arguments are nested deeper than 512 levels");
    // The text is kept at full length, so a caller can still see what the model sent.
    EXPECT_EQ(reply.invalid_tool_calls[0].args.size(), deep.size());

    // Ollama: arguments given as text that is not a JSON object are no arguments.
    FakeOllama ollama;
    // Written out by hand in Ollama's own form, with the arguments as a text, because the client
    // accepts both a text and an object there.
    const Json answer = {{"model", "m"},
                         {"message", {{"role", "assistant"}, {"content", ""},
                                      {"tool_calls", Json::array({Json{{"function", {{"name", "add"}, {"arguments", deep}}}}})}}},
                         {"done", true}};
    ollama.set_failure(200, answer.dump());
    ollama.start();
    const AIMessage from_ollama = ChatOllama({.model = "m", .base_url = ollama.base_url()}).invoke({HumanMessage("x")});
    // The call survives with empty arguments, where the OpenAI client moves it to
    // invalid_tool_calls.
    ASSERT_EQ(from_ollama.tool_calls.size(), 1u);
    EXPECT_EQ(from_ollama.tool_calls[0].args, Json::object());

    // Gemini: a tool result that is no readable JSON object travels as {"result": text}.
    FakeGemini gemini;
    gemini.start();
    GeminiLLM model({.api_key = "k", .base_url = gemini.base_url()});
    (void)model.invoke({HumanMessage("x"), AIMessage("", {ToolCall{"c1", "add", Json{{"a", 1}}}}), ToolMessage(deep, "c1")});
    const auto requests = gemini.requests();
    // back() on an empty list is undefined, so the test has to stop here if nothing was sent.
    ASSERT_FALSE(requests.empty());
    const Json sent = requests.back().json();
    const Json& part = sent.at("contents").back().at("parts").at(0);
    // The nested text is carried as a string, so the request stays shallow and could be parsed
    // just above.
    EXPECT_EQ(part.at("functionResponse").at("response"), (Json{{"result", deep}}));
  }
}

// A chat answer is bounded by LLM_MAX_ANSWER_BYTES (default 32 MiB), far below the transport's
// own limit; embeddings answers, which carry many long vectors, keep the transport's limit.
TEST_F(Clients, ChatAnswersAreBoundedByTheAnswerSizeSetting) {
  EXPECT_EQ(model_http_options(std::nullopt).max_body_bytes, kDefaultMaxAnswerBytes);
  EXPECT_EQ(kDefaultMaxAnswerBytes, std::size_t{32} << 20);
  FakeOpenAI openai;
  FakeOllama ollama;
  FakeGemini gemini;
  // The content alone is as long as the limit, so the JSON around it pushes the answer past it.
  const std::string big = std::string(kDefaultMaxAnswerBytes, 'a');
  openai.set_default(Json{{"content", big}});
  ollama.set_default(Json{{"content", big}});
  gemini.set_default(Json{{"content", big}});
  openai.start();
  ollama.start();
  gemini.start();
  // Expects the call to end in an HttpError that names the limit in bytes. An answer that is read
  // is reported as a failure, but the clients that follow are still tried.
  auto refused = [&](const char* name, const std::function<void()>& call, const std::string& limit) {
    try {
      call();
      ADD_FAILURE() << name << ": answer read";
    } catch (const net::HttpError& e) {
      EXPECT_NE(std::string(e.what()).find("exceeds the limit of " + limit + " bytes"), std::string::npos)
          << name << ": " << e.what();
    }
  };
  // 32 * 2^20 is 33554432.
  refused("ChatOpenAI", [&] { ChatOpenAI({.api_key = "k", .base_url = openai.base_url()}).invoke({HumanMessage("x")}); },
          "33554432");
  refused("ChatOllama", [&] { ChatOllama({.model = "m", .base_url = ollama.base_url()}).invoke({HumanMessage("x")}); },
          "33554432");
  refused("GeminiLLM", [&] { GeminiLLM({.api_key = "k", .base_url = gemini.base_url()}).invoke({HumanMessage("x")}); },
          "33554432");
  {
    // The limit is read when a client is built, so the guard affects the clients created within
    // this block.
    EnvGuard limit("LLM_MAX_ANSWER_BYTES", "4096");
    // 5000 characters exceed 4096 bytes but are far below the default, so the refusal can come
    // only from the variable.
    openai.set_default(Json{{"content", std::string(5000, 'b')}});
    refused("ChatXAI", [&] { ChatXAI({.api_key = "k", .base_url = openai.base_url()}).invoke({HumanMessage("x")}); },
            "4096");
    openai.set_default(Json{{"content", "short"}});
    // An answer below the lowered limit is still read, so the limit does not refuse everything.
    EXPECT_EQ(ChatOpenAI({.api_key = "k", .base_url = openai.base_url()}).invoke({HumanMessage("x")}).text(), "short");
    EXPECT_EQ(OpenAIEmbeddings({.api_key = "k", .base_url = openai.base_url()}).embed_query("x").size(), 8u);
  }
  // Zero and a negative number are not positive, "many" is no number and "1.5" is no integer. Each
  // is refused when the client is constructed, before a request.
  for (const char* bad : {"0", "-5", "many", "1.5"}) {
    EnvGuard limit("LLM_MAX_ANSWER_BYTES", bad);
    EXPECT_THROW(ChatOpenAI({.api_key = "k", .base_url = openai.base_url()}), utils::ValueError) << bad;
  }
}

// ---------------------------------------------------------------------------------------------
// Answers of the wrong shape

// The reply of `client` ("openai", "xai", "gemini", "ollama"; "embeddings" embeds a query and
// gives an empty reply) to one question, when every service answers `body`. The key shares no
// piece with the members the answers name (every piece of a key is kept out of texts).
AIMessage reply_of(const std::string& client, const std::string& body) {
  FakeOpenAI openai;
  FakeGemini gemini;
  FakeOllama ollama;
  // All three services are started with the same body, whichever client is asked, which keeps the
  // cases below free of any setup.
  for (testing::FakeHttpServer* s : std::initializer_list<testing::FakeHttpServer*>{&openai, &gemini, &ollama}) {
    s->set_failure(200, body);
    s->start();
  }
  const std::string key = "Zq9Xw2Vb7Lm4";
  if (client == "openai") return ChatOpenAI({.api_key = key, .base_url = openai.base_url()}).invoke({HumanMessage("x")});
  // The logging variant stands in for xAI, so its own handling of an answer is covered along with
  // that of the base class.
  if (client == "xai") return LoggingChatXAI({.api_key = key, .base_url = openai.base_url()}).invoke({HumanMessage("x")});
  if (client == "gemini") return GeminiLLM({.api_key = key, .base_url = gemini.base_url()}).invoke({HumanMessage("x")});
  if (client == "ollama") return ChatOllama({.model = "m", .base_url = ollama.base_url()}).invoke({HumanMessage("x")});
  // Any name not matched above ends here, so a misspelt client in a case would silently test the
  // embeddings.
  OpenAIEmbeddings({.api_key = key, .base_url = openai.base_url()}).embed_query("x");
  return AIMessage();
}

// A member of the wrong type in an answer is an error of the project naming the member, never a
// type error of the JSON library.
TEST_F(Clients, WrongTypedAnswersNameTheField) {
  // One row is a client, the body its service sends and a piece of the error text. The pieces give
  // the path of the member with its index, such as candidates[0].content.parts[0], and some also
  // give the kind expected.
  struct Case {
    const char* client;
    std::string body;
    std::string field;  // the text the error must hold
  };
  const std::vector<Case> cases = {
      {"openai", R"({"choices": [{"message": 5}]})", "choices[0].message is a number, expected an object"},
      {"xai", R"({"choices": [{"message": "x"}]})", "choices[0].message is a text, expected an object"},
      {"gemini", R"({"candidates": [5]})", "candidates[0] is a number, expected an object"},
      {"gemini", R"({"candidates": 5})", "candidates is a number, expected an array"},
      {"gemini", R"({"candidates": [{"content": 5}]})", "candidates[0].content is a number"},
      {"gemini", R"({"candidates": [{"content": {"parts": {}}}]})", "candidates[0].content.parts is an object"},
      {"gemini", R"({"candidates": [{"content": {"parts": [7]}}]})", "candidates[0].content.parts[0] is a number"},
      {"gemini", R"({"candidates": [{"content": {"parts": [{"functionCall": 5}]}}]})",
       "candidates[0].content.parts[0].functionCall is a number"},
      {"gemini", R"({"candidates": [{"content": {"parts": [{"functionCall": {"name": [1]}}]}}]})",
       "candidates[0].content.parts[0].functionCall.name is an array, expected a text"},
      {"gemini", R"({"promptFeedback": 5})", "promptFeedback is a number"},
      {"gemini", R"({"promptFeedback": {"blockReason": 5}})", "promptFeedback.blockReason is a number"},
      {"ollama", R"({"message": {"tool_calls": [{"function": 5}]}})", "message.tool_calls[0].function is a number"},
      {"ollama", R"({"message": {"tool_calls": [5]}})", "message.tool_calls[0] is a number"},
      {"ollama", R"({"message": {"tool_calls": 5}})", "message.tool_calls is a number, expected an array"},
      {"ollama", R"({"message": {"tool_calls": [{"function": {"name": 5}}]}})",
       "message.tool_calls[0].function.name is a number, expected a text"},
      {"ollama", R"({"message": {"tool_calls": [{"function": {"name": "f", "arguments": 5}}]}})",
       "message.tool_calls[0].function.arguments is a number, expected an object"},
      {"embeddings", R"({"data": [5]})", "malformed item at position 0"},
      {"embeddings", R"({"data": [{"embedding": 5}]})", "malformed item at position 0"},
      {"embeddings", R"({"data": [{"embedding": [1, "x"]}]})", "malformed item at position 0"},
  };
  for (const auto& c : cases) {
    const std::string client = c.client;
    try {
      (void)reply_of(client, c.body);
      ADD_FAILURE() << client << " " << c.body << ": no error";
    } catch (const utils::Error& e) {
      // This handler has to stand before the one for std::exception, which would otherwise be the
      // place for foreign exceptions and the project's own alike.
      const std::string what = e.what();
      EXPECT_NE(what.find(c.field), std::string::npos) << client << " " << c.body << ": " << what;
      // The JSON library starts its own messages with "[json.exception", so this text would reveal
      // a library error that was merely wrapped.
      EXPECT_EQ(what.find("json.exception"), std::string::npos) << what;
    } catch (const std::exception& e) {
      ADD_FAILURE() << client << " " << c.body << ": not the project's error: " << e.what();
    }
  }
}

// The reply text of every client is a text: an object, a list, a number or a truth value in its
// place makes the answer malformed instead of being printed as the reply; a missing or null text
// is the empty reply (a tool call carries no text).
TEST_F(Clients, ReplyTextOfAnotherKindIsMalformed) {
  struct Case {
    const char* client;
    std::string body;
    std::string error;  // empty: the answer is read, and `reply` is its text
    std::string reply;
  };
  // Rows with an error text must fail and rows without one must be read. The null, missing and
  // plain texts are there to show that the check does not refuse valid answers; the last row shows
  // that two text parts, "a" and "b", are joined to "ab".
  const std::vector<Case> cases = {
      {"openai", R"({"choices": [{"message": {"content": {"x": [1, 2]}}}]})",
       "chat completion answer is malformed: choices[0].message.content is an object, expected a text", ""},
      {"openai", R"({"choices": [{"message": {"content": [{"type": "text", "text": "hi"}]}}]})",
       "choices[0].message.content is an array, expected a text", ""},
      {"openai", R"({"choices": [{"message": {"content": 5}}]})", "choices[0].message.content is a number", ""},
      {"xai", R"({"choices": [{"message": {"content": true}}]})", "choices[0].message.content is a", ""},
      {"openai", R"({"choices": [{"message": {"content": null}}]})", "", ""},
      {"openai", R"({"choices": [{"message": {"content": "fine"}}]})", "", "fine"},
      {"ollama", R"({"message": {"content": {"x": [1]}}})",
       "Ollama answer is malformed: message.content is an object, expected a text", ""},
      {"ollama", R"({"message": {"content": 7}})", "message.content is a number", ""},
      {"ollama", R"({"message": {}})", "", ""},
      {"ollama", R"({"message": {"content": "fine"}})", "", "fine"},
      {"gemini", R"({"candidates": [{"content": {"parts": [{"text": {"x": 1}}]}}]})",
       "Gemini answer is malformed: candidates[0].content.parts[0].text is an object, expected a text", ""},
      {"gemini", R"({"candidates": [{"content": {"parts": [{"text": "a"}, {"text": ["b"]}]}}]})",
       "candidates[0].content.parts[1].text is an array", ""},
      {"gemini", R"({"candidates": [{"content": {"parts": [{"text": "a"}, {"text": "b"}]}}]})", "", "ab"},
  };
  for (const auto& c : cases) {
    const std::string client = c.client;
    try {
      const AIMessage reply = reply_of(client, c.body);
      // A reply where an error was expected is reported with its content, and the text is then
      // compared as well.
      EXPECT_TRUE(c.error.empty()) << client << " " << c.body << ": no error, reply " << reply.content.dump();
      EXPECT_EQ(reply.text(), c.reply) << client << " " << c.body;
    } catch (const utils::Error& e) {
      // An empty expectation marks an answer that should be read, so arriving here with one is
      // itself a failure. The search below could not tell, since an empty text is found in every
      // message.
      EXPECT_FALSE(c.error.empty()) << client << " " << c.body << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << client << " " << c.body << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace corvantis::core
