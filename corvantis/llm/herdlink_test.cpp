#include "corvantis/llm/herdlink.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include "corvantis/core/runnable.hpp"
#include "corvantis/common/exceptions.hpp"
#include "testing/fake_ollama.hpp"
#include "testing/log_capture.hpp"

namespace corvantis::llm {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using corvantis::testing::FakeOllama;
using corvantis::testing::LogCapture;

constexpr const char* kLogger = "corvantis.llm.herdlink";

core::ToolPtr tool(const std::string& name, const std::string& answer) {
  return core::Tool::make(name, [answer](const std::string&) { return Json(answer); }, "a tool named " + name);
}

class HerdlinkTest : public ::testing::Test {
 protected:
  HerdlinkTest() { fake_.start(); }
  std::shared_ptr<Herdlink> make(const std::string& model = "gemma3:27b") {
    core::ChatOllamaOptions o;
    o.model = model;
    o.base_url = fake_.base_url();
    return std::make_shared<Herdlink>(std::move(o));
  }
  FakeOllama fake_;
};

TEST_F(HerdlinkTest, ConstructionLogsModelAndServerWithUserinfoMasked) {
  LogCapture logs;
  make("llama3");
  core::ChatOllamaOptions with_user;
  with_user.model = "m";
  with_user.base_url = "http://admin:hunter2@127.0.0.1:1";
  Herdlink masked(with_user);
  Herdlink bare;
  EXPECT_THAT(logs.messages(kLogger),
              ElementsAre("Herdlink initialized: model=llama3 base_url=" + fake_.base_url(),
                          "Herdlink initialized: model=m base_url=http://admin:***@127.0.0.1:1",
                          "Herdlink initialized: model=None base_url=None"));
  EXPECT_EQ(logs.messages(kLogger, spdlog::level::info).size(), 3u);
  // The values stay readable on the instance.
  EXPECT_EQ(masked.model(), "m");
  EXPECT_EQ(masked.base_url(), "http://admin:hunter2@127.0.0.1:1");
}

TEST_F(HerdlinkTest, InvokeLogsInputKindThenTimeAndReplySize) {
  fake_.set_default(Json{{"content", "h\xC3\xA9llo"}, {"delay_ms", 25}});
  auto llm = make();
  LogCapture logs;
  core::AIMessage reply = llm->invoke({core::HumanMessage("hi")});
  EXPECT_EQ(reply.text(), "h\xC3\xA9llo");
  auto lines = logs.messages(kLogger, spdlog::level::debug);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Herdlink.invoke: model=gemma3:27b input_type=list");
  ASSERT_THAT(lines[1], MatchesRegex("Herdlink\\.invoke: time_ms=[0-9]+ resp_chars=5"));
  const std::string prefix = "Herdlink.invoke: time_ms=";
  EXPECT_GE(std::stoi(lines[1].substr(prefix.size())), 25);
}

TEST_F(HerdlinkTest, RunnableInputsAreLoggedByTheirKind) {
  auto llm = make();
  LogCapture logs;
  llm->core::Runnable::invoke(core::RunValue(core::PromptValue(std::vector<core::Message>{core::HumanMessage("a")})));
  llm->core::Runnable::invoke(core::RunValue(core::PromptValue(std::string("b"))));
  llm->core::Runnable::invoke(core::RunValue(std::string("c")));
  auto lines = logs.messages(kLogger, spdlog::level::debug);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "Herdlink.invoke: model=gemma3:27b input_type=ChatPromptValue");
  EXPECT_EQ(lines[2], "Herdlink.invoke: model=gemma3:27b input_type=StringPromptValue");
  EXPECT_EQ(lines[4], "Herdlink.invoke: model=gemma3:27b input_type=str");
  EXPECT_EQ(fake_.chat_requests().size(), 3u);
}

TEST_F(HerdlinkTest, EmptyReplyCountsZeroCharacters) {
  fake_.set_default(Json{{"content", ""}});
  auto llm = make();
  LogCapture logs;
  llm->invoke({core::HumanMessage("hi")});
  EXPECT_THAT(logs.messages(kLogger).back(), MatchesRegex("Herdlink\\.invoke: time_ms=[0-9]+ resp_chars=0"));
}

TEST_F(HerdlinkTest, FailingServerErrorReachesTheCallerAfterOnlyTheFirstLine) {
  fake_.set_failure(404, R"({"error":"model 'gemma3:27b' not found"})");
  auto llm = make();
  LogCapture logs;
  EXPECT_THROW(llm->invoke({core::HumanMessage("hi")}), net::HttpError);
  EXPECT_THAT(logs.messages(kLogger), ElementsAre("Herdlink.invoke: model=gemma3:27b input_type=list"));
  EXPECT_EQ(fake_.requests().size(), 1u);  // no retry
}

TEST_F(HerdlinkTest, BindToolsRecordsToolsOnTheSameInstanceAndSendsNothingOfThem) {
  auto llm = make();
  llm->invoke({core::HumanMessage("before")});
  EXPECT_FALSE(llm->tool_map().has_value());

  LogCapture logs;
  auto first = tool("search", "1");
  auto second = tool("search", "2");
  auto other = tool("calc", "3");
  auto bound = llm->bind_tools({first, other, second});
  EXPECT_EQ(bound.get(), static_cast<core::ChatModel*>(llm.get()));  // the receiver itself
  auto map = llm->tool_map();
  ASSERT_TRUE(map.has_value());
  ASSERT_EQ(map->size(), 2u);
  EXPECT_EQ((*map)[0].first, "search");
  EXPECT_EQ((*map)[0].second, second);  // the later tool of the same name, in the first entry
  EXPECT_EQ((*map)[1].first, "calc");
  EXPECT_THAT(logs.messages(kLogger), ElementsAre("Herdlink.bind_tools: bound 3 tools"));

  // The request after binding is the request before binding: no tools reach the server.
  fake_.clear_requests();
  bound->invoke({core::HumanMessage("before")});
  auto after = fake_.chat_requests();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_FALSE(after[0].contains("tools"));
  EXPECT_EQ(after[0]["messages"], (Json::array({Json{{"role", "user"}, {"content", "before"}}})));

  // A later binding replaces the map whole; an empty one leaves an empty map.
  llm->bind_tools({tool("only", "4")});
  ASSERT_EQ(llm->tool_map()->size(), 1u);
  EXPECT_EQ(llm->tool_map()->at(0).first, "only");
  logs.clear();
  EXPECT_EQ(llm->bind_tools({}).get(), static_cast<core::ChatModel*>(llm.get()));
  EXPECT_TRUE(llm->tool_map()->empty());
  EXPECT_THAT(logs.messages(kLogger), ElementsAre("Herdlink.bind_tools: bound 0 tools"));

  // A tool that is not there fails the binding and keeps the earlier map.
  llm->bind_tools({tool("kept", "5")});
  EXPECT_THROW(llm->bind_tools({tool("x", "6"), nullptr}), utils::TypeError);
  EXPECT_EQ(llm->tool_map()->at(0).first, "kept");
}

TEST_F(HerdlinkTest, ChatAnswersThroughTheChatClientWithItsOwnLine) {
  fake_.set_default(Json{{"content", "reply to {last_message}"}});
  auto llm = make();
  LogCapture logs;
  const Modelcontract& contract = *llm;
  std::vector<core::Message> history{core::SystemMessage("be brief"), core::HumanMessage("hello")};
  std::string text = contract.chat(history, Json{{"temperature", 0.1}});
  EXPECT_EQ(text, "reply to hello");
  // Its own debug line, and no invoke lines.
  EXPECT_THAT(logs.messages(kLogger), ElementsAre("Herdlink.chat: messages=2"));
  EXPECT_EQ(llm->invoke(history).text(), text);
  auto reqs = fake_.chat_requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["options"]["temperature"], 0.1);  // named options are passed on

  logs.clear();
  llm->chat({}, Json::object());
  EXPECT_THAT(logs.messages(kLogger), ElementsAre("Herdlink.chat: messages=0"));
  EXPECT_EQ(fake_.chat_requests().size(), 3u);
  EXPECT_EQ(fake_.chat_requests()[2]["messages"], Json::array());
}

TEST_F(HerdlinkTest, GenerateAnswersOnePromptAndTheBatchFormStays) {
  fake_.set_default(Json{{"content", "echo {last_message}"}});
  auto llm = make();
  EXPECT_EQ(llm->generate("p1", Json::object()), "echo p1");
  core::LLMResult batch = llm->generate(std::vector<std::vector<core::Message>>{{core::HumanMessage("a")}});
  ASSERT_EQ(batch.generations.size(), 1u);
  EXPECT_EQ(batch.generations[0][0].text, "echo a");
}

}  // namespace
}  // namespace corvantis::llm
