/*
 * Tests the agent base class through small subclasses: one answers by itself, one forwards both
 * operations to the base bodies, and two lack an operation and serve compile-time checks only. The
 * cases cover who owns the API information, how it is masked, which arguments are refused and what
 * the base bodies do. Where log output is checked, the LogCapture is created before the agent,
 * because the line under test is written during construction.
 */
#include "corvantis/agents/actorshell.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <type_traits>

#include "testing/log_capture.hpp"

namespace {

using corvantis::Json;
using corvantis::agents::Actorshell;
using corvantis::agents::AgentResult;
using corvantis::agents::ChatOptions;
using corvantis::agents::RunTaskOptions;
using corvantis::testing::LogCapture;

// A complete agent: answers a task with its text and a chat with the last message's content.
class EchoAgent : public Actorshell {
 public:
  explicit EchoAgent(std::shared_ptr<Json> api_info = nullptr) : Actorshell("EchoAgent", std::move(api_info)) {}
  AgentResult run_task(const Json& task, const RunTaskOptions&) override { return {task.get<std::string>(), {}}; }
  AgentResult chat(const Json& messages, const ChatOptions& options) override {
    Actorshell::chat(messages, options);  // the base's argument checks
    // An empty list gives an empty string instead of an absent reply, and back() is read only when
    // there is an element.
    return {messages.empty() ? std::string() : messages.back()["content"].get<std::string>(), {}};
  }
};

// A pure virtual function may still have a body, and the qualified calls below reach it. This
// makes the base behaviour of both operations observable from a class that can be instantiated.
class OtherAgent : public Actorshell {
 public:
  OtherAgent() : Actorshell("OtherAgent") {}
  AgentResult run_task(const Json& task, const RunTaskOptions& options) override {
    return Actorshell::run_task(task, options);  // reaches the base body
  }
  AgentResult chat(const Json& messages, const ChatOptions& options) override {
    return Actorshell::chat(messages, options);
  }
};

// Leaves run_task pure virtual, so the class remains abstract although it has a constructor.
class OnlyChat : public Actorshell {
 public:
  OnlyChat() : Actorshell("OnlyChat") {}
  AgentResult chat(const Json&, const ChatOptions&) override { return {}; }
};

// The mirror case of OnlyChat: here chat is the operation left pure virtual.
class OnlyRunTask : public Actorshell {
 public:
  OnlyRunTask() : Actorshell("OnlyRunTask") {}
  AgentResult run_task(const Json&, const RunTaskOptions&) override { return {}; }
};

// Incomplete agents stay abstract: the compiler refuses to instantiate them.
static_assert(std::is_abstract_v<Actorshell>);
static_assert(std::is_abstract_v<OnlyChat>);
static_assert(std::is_abstract_v<OnlyRunTask>);
// The counterpart of the assertions above: supplying both operations is enough to make a subclass
// concrete.
static_assert(!std::is_abstract_v<EchoAgent>);

TEST(Actorshell, WithoutApiInfoLogsAndPrintsEmptyBraces) {
  LogCapture logs;
  EchoAgent agent;
  ASSERT_NE(agent.api_info(), nullptr);
  EXPECT_TRUE(agent.api_info()->is_object());
  EXPECT_TRUE(agent.api_info()->empty());
  EXPECT_EQ(logs.messages("EchoAgent", spdlog::level::info),
            std::vector<std::string>{"EchoAgent initialized with API info: {}"});
  EXPECT_EQ(agent.str(), "EchoAgent(api_info={})");
  EXPECT_EQ(agent.class_name(), "EchoAgent");
  EXPECT_EQ(agent.logger()->name(), "EchoAgent");
}

TEST(Actorshell, EmptyOrNullApiInfoIsReplacedByANewMapping) {
  auto empty = std::make_shared<Json>(Json::object());
  EchoAgent a(empty);
  EXPECT_NE(a.api_info().get(), empty.get());
  // Had the agent kept the caller's empty mapping, this late entry would show up in it.
  empty->operator[]("later") = 1;
  EXPECT_TRUE(a.api_info()->empty());  // the agent owns its own mapping

  // Here the pointer is set but the value behind it is null, which takes another path through the
  // type check than a missing pointer.
  auto null_value = std::make_shared<Json>(nullptr);
  EchoAgent b(null_value);
  EXPECT_NE(b.api_info().get(), null_value.get());
  EXPECT_TRUE(b.api_info()->is_object());
  EXPECT_TRUE(b.api_info()->empty());
}

TEST(Actorshell, NonEmptyApiInfoIsSharedWithTheCaller) {
  auto info = std::make_shared<Json>(Json{{"endpoint", "https://svc"}});
  EchoAgent agent(info);
  EXPECT_EQ(agent.api_info().get(), info.get());
  (*info)["region"] = "eu";
  EXPECT_EQ((*agent.api_info())["region"], "eu");
  // str() reads the mapping when called, so the region key added after construction appears too.
  EXPECT_EQ(agent.str(), "EchoAgent(api_info={'endpoint': ***, 'region': ***})");
}

TEST(Actorshell, CredentialsAreMaskedInTheLogLineAndTheTextForm) {
  LogCapture logs;
  auto info = std::make_shared<Json>(
      Json{{"api_key", "sk-SECRET-123"}, {"nested", {{"token", "tok-SECRET"}}}, {"port", 8080}, {"it's", nullptr}});
  EchoAgent agent(info);
  // The key it's contains an apostrophe, so its quoted form switches to double quotes. The null
  // value is masked like the others, the nested mapping shows none of its keys, and the keys come
  // in insertion order, not sorted.
  const std::string expected = "{'api_key': ***, 'nested': ***, 'port': ***, \"it's\": ***}";
  EXPECT_EQ(logs.messages("EchoAgent"), std::vector<std::string>{"EchoAgent initialized with API info: " + expected});
  EXPECT_EQ(agent.str(), "EchoAgent(api_info=" + expected + ")");
  // Searches the whole captured text, so a value logged under another logger's name would be found
  // as well.
  EXPECT_EQ(logs.all_text().find("SECRET"), std::string::npos);
  EXPECT_EQ(agent.str().find("SECRET"), std::string::npos);
  EXPECT_EQ(agent.str().find("8080"), std::string::npos);
}

TEST(Actorshell, ApiInfoThatIsNotAMappingIsRefusedBeforeAnythingIsLogged) {
  // A string, a list, a number and a boolean: none is null or an object, so the constructor's
  // check must refuse each one.
  for (const Json& bad : {Json("text"), Json::array({1}), Json(3), Json(true)}) {
    LogCapture logs;
    EXPECT_THROW(EchoAgent(std::make_shared<Json>(bad)), corvantis::utils::TypeError) << bad.dump();
    // Holds because the check comes before the logger is fetched and the line is written.
    EXPECT_TRUE(logs.records().empty()) << bad.dump();
  }
}

TEST(Actorshell, EachClassLogsUnderItsOwnName) {
  LogCapture logs;
  EchoAgent a;
  OtherAgent b;
  EXPECT_EQ(logs.messages("EchoAgent"), std::vector<std::string>{"EchoAgent initialized with API info: {}"});
  EXPECT_EQ(logs.messages("OtherAgent"), std::vector<std::string>{"OtherAgent initialized with API info: {}"});
  EXPECT_NE(a.logger().get(), b.logger().get());
  EXPECT_EQ(b.str(), "OtherAgent(api_info={})");
}

TEST(Actorshell, BaseRunTaskRaisesNotImplemented) {
  OtherAgent agent;
  // Uses try and catch instead of EXPECT_THROW because the message is compared too; FAIL covers
  // the case where nothing is thrown.
  try {
    agent.run_task("do it", {});
    FAIL() << "expected NotImplementedError";
  } catch (const corvantis::agents::NotImplementedError& e) {
    EXPECT_STREQ(e.what(), "Subclasses must implement the run_task method.");
  }
}

TEST(Actorshell, BaseChatChecksItsArgumentsAndReturnsNothing) {
  OtherAgent agent;
  Json config = {{"configurable", {{"user_id", "u1"}}}};
  // A copy taken before the call, to show that the base chat leaves the caller's configuration as
  // it was.
  const Json before = config;
  AgentResult r = agent.chat(Json::array({{{"role", "user"}, {"content", "hi"}}}), {.config = &config});
  EXPECT_FALSE(r.reply.has_value());
  EXPECT_FALSE(r.output.has_value());
  EXPECT_EQ(config, before);
  EXPECT_FALSE(agent.chat(Json::array(), {}).reply.has_value());
  // A non-null pointer to a null value counts as no configuration, just like the default null
  // pointer.
  Json null_config = nullptr;
  EXPECT_FALSE(agent.chat(Json::array(), {.config = &null_config}).reply.has_value());

  // A single message must still be wrapped in a list; a bare mapping is refused.
  EXPECT_THROW(agent.chat(Json{{"role", "user"}}, {}), corvantis::utils::TypeError);
  EXPECT_THROW(agent.chat(Json("hi"), {}), corvantis::utils::TypeError);
  Json bad_config = Json::array();
  EXPECT_THROW(agent.chat(Json::array(), {.config = &bad_config}), corvantis::utils::TypeError);
}

TEST(Actorshell, ImplementationsAnswerThroughTheBaseInterface) {
  EchoAgent echo;
  Actorshell& agent = echo;
  EXPECT_EQ(agent.run_task("task text", {}).reply, "task text");
  Json messages = Json::array({{{"role", "user"}, {"content", "a"}}, {{"role", "user"}, {"content", "b"}}});
  EXPECT_EQ(agent.chat(messages, {}).reply, "b");
  // The error comes from the base check that EchoAgent calls first. Without that call the empty
  // object would count as empty messages and produce an empty reply.
  EXPECT_THROW(agent.chat(Json::object(), {}), corvantis::utils::TypeError);
}

}  // namespace
