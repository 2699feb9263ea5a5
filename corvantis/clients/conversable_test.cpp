// Conversable agents against the project's fake OpenAI-compatible service.
#include "corvantis/clients/conversable.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "corvantis/common/textform.hpp"
#include "corvantis/common/exceptions.hpp"
#include "testing/fake_openai.hpp"
#include "testing/log_capture.hpp"
#include "testing/support.hpp"

namespace corvantis::core {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using corvantis::testing::EnvGuard;
using corvantis::testing::FakeOpenAI;
using corvantis::testing::LogCapture;

// The letters "Secret" sit inside characters that URL or JSON escaping would change, so a search
// for that one word finds the key even in escaped form. The leak tests search for it rather than
// for the whole key.
const std::string kKey = "sk-Secret#/?@ 'quoted' 9876";

// Builds one entry of a fake-service script: the reply is meant for requests that fit the match,
// here the role of the last message sent.
Json rule(Json match, Json reply) { return Json{{"match", std::move(match)}, {"reply", std::move(reply)}}; }

// The arguments may be a mapping or text that is already serialized; the nesting test passes text
// made with dump().
Json call(const std::string& id, const std::string& name, Json args) {
  return Json{{"id", id}, {"name", name}, {"arguments", std::move(args)}};
}

// The smallest signature these tests register: an object schema without properties. The
// description matters only where a test replaces a signature and has to tell the two apart.
Json signature(const std::string& name, const std::string& description = "A function.") {
  return Json{{"type", "function"},
              {"function", {{"name", name}, {"description", description},
                            {"parameters", {{"type", "object"}, {"properties", Json::object()}, {"required", Json::array()}}}}}};
}

// A message without a role yields an empty string instead of being skipped, so it shows up as a
// mismatch in the expected sequence.
std::vector<std::string> roles_of(const Json& history) {
  std::vector<std::string> out;
  for (const Json& m : history) out.push_back(m.value("role", ""));
  return out;
}

// Names keep the order they have in the request body, which lets a test check registration order.
// A body without "tools" gives an empty list.
std::vector<std::string> offered(const Json& body) {
  std::vector<std::string> out;
  if (!body.contains("tools")) return out;
  for (const Json& t : body["tools"]) out.push_back(t["function"]["name"]);
  return out;
}

// GoogleTest builds a new fixture for each test, so scripts, recorded requests and environment
// guards are not shared between tests.
class ConversableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before config() or assistant() is called, since both read the address of the
    // running service.
    fake.start();
    // Missing settings fall back to the environment, so a key or address exported in the
    // developer's shell could change the outcome. The "no key anywhere" case in particular depends
    // on OPENAI_API_KEY being absent.
    for (const char* name : {"OPENAI_API_KEY", "OPENAI_BASE_URL", "LLM_TIMEOUT", "OLLAMA_HOST", "TEMPERATURE"}) {
      guards.push_back(std::make_unique<EnvGuard>(name, std::nullopt));
    }
  }
  Json config(const std::string& model = "fake-gpt") const {
    return Json{{"config_list", Json::array({Json{{"model", model}, {"api_key", kKey}, {"api_base", fake.base_url()}}})},
                {"timeout", 10}};
  }
  std::shared_ptr<AssistantAgent> assistant(const std::string& name = "helper") const {
    return std::make_shared<AssistantAgent>(
        AssistantAgentOptions{.name = name, .llm_config = config(), .system_message = "You help."});
  }

  FakeOpenAI fake;
  // Held as a member so the guards last for the whole test body, not just for SetUp. Being
  // declared after the fake, they are destroyed before it.
  std::vector<std::unique_ptr<EnvGuard>> guards;
};

// ------------------------------------------------------------------ construction

TEST_F(ConversableTest, ConfigurationPicksTheClientOrNoModel) {
  // The three falsy forms must behave alike, yet each is kept exactly as given: null is not turned
  // into false, for example.
  for (const Json& falsy : {Json(false), Json(nullptr), Json::object()}) {
    AssistantAgent a({.name = "a", .llm_config = falsy});
    EXPECT_EQ(a.model(), nullptr) << falsy.dump();
    EXPECT_EQ(a.llm_config(), falsy);
  }
  AssistantAgent openai({.name = "o", .llm_config = config("gpt-x")});
  ASSERT_NE(openai.model(), nullptr);
  EXPECT_EQ(openai.model()->type_name(), "ChatOpenAI");
  EXPECT_EQ(openai.model()->model_name(), "gpt-x");
  // The "provider" entry is what selects the other client. The test only inspects the client that
  // was built and opens no exchange, so no server has to listen at this URL.
  AssistantAgent ollama({.name = "l",
                         .llm_config = Json{{"config_list", Json::array({Json{{"model", "gemma2:9b"},
                                                                              {"base_url", "http://127.0.0.1:1"},
                                                                              {"provider", "ollama"}}})}}});
  ASSERT_NE(ollama.model(), nullptr);
  EXPECT_EQ(ollama.model()->type_name(), "ChatOllama");
  EXPECT_EQ(ollama.model()->model_name(), "gemma2:9b");
}

TEST_F(ConversableTest, RefusedConfigurationsNeverShowTheKey) {
  // A usable entry by itself, so in the two time-out cases below the time-out is the only reason
  // for refusal.
  const Json entry = Json{{"model", "m"}, {"api_key", kKey}};
  const std::vector<Json> bad = {
      Json("text"),
      Json{{"config_list", Json::array()}},
      Json{{"config_list", Json::array({Json("entry")})}},
      Json{{"config_list", Json::array({entry})}, {"timeout", "soon"}},
      Json{{"config_list", Json::array({entry})}, {"timeout", 0}},
      Json{{"config_list", Json::array({Json{{"model", "m"}, {"api_key", kKey}, {"provider", "other"}}})}},
      Json{{"config_list", Json::array({Json{{"model", "m"}}})}},  // no key anywhere
  };
  // Has to exist before the first constructor runs, or log lines written during construction would
  // be missed.
  LogCapture logs;
  for (const Json& c : bad) {
    try {
      AssistantAgent a({.name = "a", .llm_config = c});
      // Reports only the JSON type, because printing the configuration would put the key into the
      // test output. The loop then goes on to the remaining cases.
      ADD_FAILURE() << "accepted: " << c.type_name();
    } catch (const utils::Error& e) {
      EXPECT_THAT(e.what(), Not(HasSubstr("Secret")));
    }
  }
  EXPECT_THAT(logs.all_text(), Not(HasSubstr("Secret")));
}

TEST_F(ConversableTest, ControllersNeverAskForInputNorExecuteCode) {
  UserProxyAgent ok({.name = "c"});
  EXPECT_EQ(ok.human_input_mode(), "NEVER");
  EXPECT_EQ(ok.code_execution_config(), Json(false));
  EXPECT_EQ(ok.model(), nullptr);
  // The lower-case "never" is refused too: the mode is compared exactly, with no case folding.
  for (const char* mode : {"ALWAYS", "TERMINATE", "never"}) {
    EXPECT_THROW(UserProxyAgent({.name = "c", .human_input_mode = mode}), utils::ValueError) << mode;
  }
  // Null and {} count as "no model" in llm_config but are refused here; only a literal false
  // passes.
  for (const Json& exec : {Json{{"use_docker", false}}, Json(true), Json::object(), Json(nullptr),
                           Json{{"work_dir", "/tmp"}}}) {
    EXPECT_THROW(UserProxyAgent({.name = "c", .code_execution_config = exec}), utils::ValueError) << exec.dump();
  }
}

// ------------------------------------------------------------------ functions and signatures

TEST_F(ConversableTest, FunctionsAndSignaturesStayWithTheirAgent) {
  auto a = assistant("a");
  auto b = assistant("b");
  a->register_function({{"f", [](const Json&) { return Json(1); }}, {"g", [](const Json&) { return Json(2); }}});
  EXPECT_THAT(a->function_names(), ElementsAre("f", "g"));
  EXPECT_TRUE(b->function_names().empty());
  // Taking out a name that was never registered is not an error, unlike removing an unknown
  // signature below.
  a->register_function({{"f", std::nullopt}, {"absent", std::nullopt}});
  EXPECT_THAT(a->function_names(), ElementsAre("g"));

  // The function f was just taken out, yet its signature is accepted: the function map and the
  // signature list are independent, and neither is checked against the other.
  a->update_tool_signature(signature("f"), std::nullopt);
  a->update_tool_signature(signature("g"), false);
  // Replacing drops the old entry and appends the new one, so the order goes from f, g to g, f.
  a->update_tool_signature(signature("f", "second"), std::nullopt);  // replaced, now last
  ASSERT_EQ(a->tool_signatures().size(), 2u);
  EXPECT_EQ(a->tool_signatures()[0]["function"]["name"], "g");
  EXPECT_EQ(a->tool_signatures()[1]["function"]["description"], "second");
  EXPECT_TRUE(b->tool_signatures().empty());
  // Signatures live beside the configuration and are not written into it, so llm_config() stays as
  // it was passed in.
  EXPECT_FALSE(a->llm_config().contains("tools"));

  // For removal the first argument is the bare function name, not a signature mapping. Repeating
  // the call finds nothing and throws KeyError.
  a->update_tool_signature("g", true);
  EXPECT_EQ(a->tool_signatures().size(), 1u);
  EXPECT_THROW(a->update_tool_signature("g", true), utils::KeyError);
  EXPECT_THROW(a->update_tool_signature(Json{{"type", "function"}}, std::nullopt), utils::TypeError);

  // Without a model, functions can still be registered, but a signature has nobody to be offered
  // to and is refused.
  AssistantAgent none({.name = "n", .llm_config = Json::object()});
  none.register_function({{"f", [](const Json&) { return Json(1); }}});
  EXPECT_THAT(none.function_names(), ElementsAre("f"));
  EXPECT_THROW(none.update_tool_signature(signature("f"), std::nullopt), utils::ValueError);
}

// ------------------------------------------------------------------ exchanges

TEST_F(ConversableTest, WithoutAModelTheDefaultReplyAnswersAndNothingIsSent) {
  AssistantAgent a({.name = "a", .llm_config = false});
  // Set on the assistant, not on the controller: the agent that has to reply without a model
  // supplies the text.
  a.set_default_auto_reply("nothing to add");
  UserProxyAgent c({.name = "c"});
  ChatResult r = c.initiate_chat(a, {.message = "hello", .max_turns = 1});
  EXPECT_EQ(r.summary, "nothing to add");
  EXPECT_THAT(roles_of(r.chat_history), ElementsAre("user", "assistant"));
  EXPECT_EQ(r.chat_history[0]["content"], "hello");
  // The controller's message carries its agent name as well as the role "user".
  EXPECT_EQ(r.chat_history[0]["name"], "c");
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(ConversableTest, OneTurnRunsTheRegisteredFunctionsAndFeedsTheResultsBack) {
  // Two rules drive the exchange. The user message gets three calls: one that works, one to an
  // unregistered name and one that throws. Once results are appended the last role is "tool", so
  // the second request gets the final text and the loop ends.
  fake.load_script(Json{{"rules", Json::array({rule({{"last_role", "user"}},
                                                    {{"content", ""},
                                                     {"tool_calls", Json::array({call("c1", "lookup", {{"q", "x"}}),
                                                                                 call("c2", "missing", Json::object()),
                                                                                 call("c3", "boom", Json::object())})}}),
                                               rule({{"last_role", "tool"}}, {{"content", "  final answer "}})})}});
  auto a = assistant();
  std::vector<Json> seen;
  a->register_function({{"lookup",
                         [&](const Json& kwargs) {
                           seen.push_back(kwargs);
                           // A mapping is not a text, so it reaches the model serialized as JSON;
                           // the history check below expects {"found": "x"} as a string.
                           return Json{{"found", kwargs["q"]}};
                         }},
                        {"boom", [](const Json&) -> Json { throw utils::ValueError("it broke"); }}});
  a->update_tool_signature(signature("lookup"), std::nullopt);
  a->update_tool_signature(signature("boom"), std::nullopt);
  UserProxyAgent c({.name = "helper_controller"});
  ChatResult r = c.initiate_chat(*a, {.message = "Find x", .silent = true, .max_turns = 1});

  // The surrounding blanks must survive: the summary is the last message unchanged, not trimmed.
  EXPECT_EQ(r.summary, "  final answer ");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (Json{{"q", "x"}}));
  EXPECT_THAT(roles_of(r.chat_history), ElementsAre("user", "assistant", "tool", "tool", "tool", "assistant"));
  EXPECT_EQ(r.chat_history[2]["content"], "{\"found\": \"x\"}");
  // A failed call still leaves a tool message in its own place, so the three results line up with
  // c1, c2 and c3.
  EXPECT_EQ(r.chat_history[3]["content"], "Error: Function missing not found.");
  EXPECT_EQ(r.chat_history[4]["content"], "Error: it broke");
  EXPECT_EQ(r.chat_history[4]["tool_call_id"], "c3");
  EXPECT_EQ(r.human_input, Json::array());

  auto reqs = fake.chat_requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Registration order, not name order, which would put "boom" first. The second request offers
  // the same tools again, and "missing" never appears because no signature was registered for it.
  for (const Json& body : reqs) EXPECT_THAT(offered(body), ElementsAre("lookup", "boom"));
  EXPECT_EQ(reqs[0]["messages"][0]["role"], "system");
  EXPECT_EQ(reqs[0]["messages"][0]["content"], "You help.");
  EXPECT_EQ(reqs[1]["messages"].size(), 6u);  // system, user, assistant calls, three results

  // The next exchange starts from nothing.
  fake.clear_requests();
  // The script still applies, so this exchange calls lookup again and adds to `seen`; the checks
  // on its size therefore come before this point.
  ChatResult again = c.initiate_chat(*a, {.message = "Second", .max_turns = 1});
  reqs = fake.chat_requests();
  ASSERT_FALSE(reqs.empty());
  // Just the system message and the new user message. Leftover history from the first exchange
  // would make it longer.
  ASSERT_EQ(reqs[0]["messages"].size(), 2u);
  EXPECT_EQ(reqs[0]["messages"][1]["content"], "Second");
  EXPECT_EQ(again.chat_history[0]["content"], "Second");
}

TEST_F(ConversableTest, ArgumentsNestedTooDeeplyAreNeverHandedOn) {
  // An empty object has depth 1 and each wrap adds one. With a limit of 128, `deep` gets 133 wraps
  // and reaches 134, while `edge` gets 127 and lands exactly on 128.
  Json deep = Json::object();
  for (size_t i = 0; i < kMaxArgumentDepth + 5; ++i) deep = Json{{"a", deep}};
  Json edge = Json::object();
  for (size_t i = 1; i < kMaxArgumentDepth; ++i) edge = Json{{"a", edge}};
  EXPECT_TRUE(json_nested_deeper_than(deep, kMaxArgumentDepth));
  EXPECT_FALSE(json_nested_deeper_than(edge, kMaxArgumentDepth));
  // One more wrap takes `edge` to 129, so together with the check above this pins the limit as
  // inclusive.
  EXPECT_TRUE(json_nested_deeper_than(Json{{"a", edge}}, kMaxArgumentDepth));
  fake.load_script(Json{{"rules", Json::array({rule({{"last_role", "user"}},
                                                    {{"content", ""},
                                                     {"tool_calls", Json::array({call("d1", "f", deep.dump()),
                                                                                 call("d2", "f", edge.dump())})}}),
                                               rule({{"last_role", "tool"}}, {{"content", "done"}})})}});
  auto a = assistant();
  int calls = 0;
  // No signature is registered for f, yet it runs: what may be called depends on the function map,
  // not on what was offered to the model.
  a->register_function({{"f", [&](const Json&) {
                           ++calls;
                           return Json("ran");
                         }}});
  UserProxyAgent c({.name = "c"});
  ChatResult r = c.initiate_chat(*a, {.message = "go"});
  EXPECT_EQ(calls, 1);  // the call at the limit ran, the deeper one did not
  EXPECT_EQ(r.summary, "done");
  std::vector<std::string> tool_texts;
  for (const Json& m : r.chat_history)
    if (m["role"] == "tool") tool_texts.push_back(m["tool_call_id"].get<std::string>() + ":" + m["content"].get<std::string>());
  // The call that ran comes first although it was asked for second; the message for unusable
  // arguments follows it. The tool_call_id prefix ties each text to its call.
  EXPECT_THAT(tool_texts, ElementsAre("d2:ran", HasSubstr("d1:Error: the arguments of the call to f are not usable "
                                                          "(the arguments are nested deeper than 128 levels)")));
}

TEST_F(ConversableTest, AReplyThatKeepsAskingForToolsFailsAfterTheRoundCap) {
  // A default reply without rules answers each request with another call, so the model never
  // reaches a final text.
  fake.load_script(Json{{"default", {{"content", ""}, {"tool_calls", Json::array({call("x", "f", Json::object())})}}}});
  auto a = assistant();
  a->register_function({{"f", [](const Json&) { return Json("again"); }}});
  UserProxyAgent c({.name = "c"});
  EXPECT_THROW(c.initiate_chat(*a, {.message = "go"}), utils::Error);
  // Ten rounds of calls are run, each after one request. The eleventh request brings yet another
  // call, and that is where the exchange fails, hence 10 + 1.
  EXPECT_EQ(fake.chat_requests().size(), static_cast<size_t>(kMaxToolRounds + 1));
}

TEST_F(ConversableTest, ACodeBlockInAReplyStaysText) {
  const std::string code = "```python\nimport os\nos.remove('important')\n```";
  fake.load_script(Json{{"default", {{"content", code}}}});
  auto a = assistant();
  UserProxyAgent c({.name = "c"});
  ChatResult r = c.initiate_chat(*a, {.message = "write code"});
  EXPECT_EQ(r.summary, code);
  // A single request shows that the code block started no further round: nothing was run and no
  // result was sent back.
  EXPECT_EQ(fake.chat_requests().size(), 1u);
  EXPECT_THAT(roles_of(r.chat_history), ElementsAre("user", "assistant"));
}

TEST_F(ConversableTest, TurnsSummaryMethodAndCancellation) {
  fake.load_script(Json{{"default", {{"content", "reply to {last_message}"}}}});
  auto a = assistant();
  UserProxyAgent c({.name = "c"});
  // The controller has no model, so from the second turn on its message is this default reply. The
  // exchange runs "first", "reply to first", "continue", "reply to continue".
  c.set_default_auto_reply("continue");
  ChatResult r = c.initiate_chat(*a, {.message = "first", .max_turns = 2});
  EXPECT_THAT(roles_of(r.chat_history), ElementsAre("user", "assistant", "user", "assistant"));
  EXPECT_EQ(r.chat_history[2]["content"], "continue");
  EXPECT_EQ(r.summary, "reply to continue");
  EXPECT_THROW(c.initiate_chat(*a, {.message = "x", .summary_method = "reflection_with_llm"}), utils::ValueError);
  EXPECT_THROW(c.initiate_chat(*a, {.message = "x", .max_turns = 0}), utils::ValueError);

  fake.load_script(Json{{"default", {{"content", ""}, {"tool_calls", Json::array({call("x", "stop", Json::object())})}}}});
  // Contrast with the ValueError thrown by "boom" in the earlier test: that one becomes a tool
  // message the model can read, while a cancellation must leave initiate_chat as the same
  // exception type.
  a->register_function({{"stop", [](const Json&) -> Json { throw utils::RequestCancelled("u", "t"); }}});
  EXPECT_THROW(c.initiate_chat(*a, {.message = "go"}), utils::RequestCancelled);
}

TEST_F(ConversableTest, TheKeyNeverReachesAnErrorOrALogLine) {
  // The error body echoes the key back, as a service might, so the text has to be cleaned before
  // it reaches the caller or the log.
  fake.load_script(Json{{"failure", {{"status", 401}, {"body", "Incorrect API key provided: {api_key}"}}}});
  // Trace level captures the most detailed lines too, and starting before the assistant is built
  // covers its construction.
  LogCapture logs(spdlog::level::trace);
  auto a = assistant();
  UserProxyAgent c({.name = "c"});
  try {
    c.initiate_chat(*a, {.message = "hi"});
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), Not(HasSubstr("Secret")));
    // The status must remain readable, so blanking the whole error text would not pass.
    EXPECT_THAT(e.what(), HasSubstr("401"));
  }
  EXPECT_THAT(logs.all_text(), Not(HasSubstr("Secret")));
  ASSERT_FALSE(fake.requests().empty());
  // Without this check the test could pass simply because the key was never used.
  EXPECT_EQ(fake.requests()[0].api_key(), kKey);  // it did travel, in the header
}

}  // namespace
}  // namespace corvantis::core
