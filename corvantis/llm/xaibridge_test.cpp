#include "corvantis/llm/xaibridge.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include "corvantis/net/http.hpp"
#include "corvantis/common/exceptions.hpp"
#include "testing/fake_openai.hpp"
#include "testing/log_capture.hpp"
#include "testing/support.hpp"

namespace corvantis::llm {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using corvantis::testing::EnvGuard;
using corvantis::testing::FakeOpenAI;
using corvantis::testing::LogCapture;

constexpr const char* kLogger = "corvantis.llm.xaibridge";

// The xAI service is OpenAI-compatible: the fake OpenAI server stands in for it.
class GrokLLMTest : public ::testing::Test {
 protected:
  FakeOpenAI fake_;
  int port_ = [this] {
    fake_.start();
    return fake_.port();
  }();
  EnvGuard base_{"XAI_API_BASE", fake_.base_url()};
  EnvGuard key_{"XAI_API_KEY", std::nullopt};
};

TEST_F(GrokLLMTest, EmptyKeyFallsBackToTheEnvironmentWithoutWritingItBack) {
  EnvGuard env_key("XAI_API_KEY", "xai-env-key-42");
  GrokLLM grok({.api_key = ""});
  EXPECT_EQ(grok.api_key(), "");
  EXPECT_EQ(grok.invoke("hi"), "ok");
  ASSERT_EQ(fake_.requests().size(), 1u);
  EXPECT_EQ(fake_.requests()[0].api_key(), "xai-env-key-42");
}

TEST_F(GrokLLMTest, GivenKeyWinsOverTheEnvironment) {
  EnvGuard env_key("XAI_API_KEY", "xai-env-key-42");
  GrokLLM grok({.api_key = "xai-given-key"});
  grok.invoke("hi");
  EXPECT_EQ(fake_.requests().at(0).api_key(), "xai-given-key");
}

TEST_F(GrokLLMTest, MissingKeysAreRefusedAndNothingIsLogged) {
  LogCapture logs;
  try {
    GrokLLM grok({.api_key = ""});
    ADD_FAILURE() << "no error";
  } catch (const utils::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "XAI_API_KEY must be provided for GrokLLM");
  }
  // Without the api_key field at all the construction is refused even with the variable set.
  EnvGuard env_key("XAI_API_KEY", "xai-env-key-42");
  EXPECT_THROW(GrokLLM grok({}), utils::ValueError);
  EXPECT_TRUE(logs.messages(kLogger).empty());
}

TEST_F(GrokLLMTest, DefaultModelIdentityAndInitLine) {
  LogCapture logs;
  GrokLLM grok({.api_key = "xai-k"});
  EXPECT_THAT(logs.messages(kLogger), ElementsAre("GrokLLM (py) initialized for model grok-2-1212"));
  EXPECT_EQ(grok.model(), "grok-2-1212");
  EXPECT_EQ(grok.model_name(), "grok-2-1212");
  EXPECT_EQ(grok.identifying_params(), (Json{{"model_name", "grok-2-1212"}}));
  EXPECT_EQ(grok.llm_type(), "grok");
  EXPECT_EQ(grok.logger(), nullptr);
  ASSERT_NE(grok.chat_model(), nullptr);
  EXPECT_EQ(grok.chat_model()->model_name(), "grok-2-1212");
  GrokLLM other({.api_key = "xai-k", .model = "grok-3"});
  EXPECT_EQ(other.llm_type(), "grok");
  EXPECT_EQ(other.identifying_params(), (Json{{"model_name", "grok-3"}}));
  EXPECT_THAT(logs.all_text(), Not(HasSubstr("xai-k")));
}

TEST_F(GrokLLMTest, PromptGoesAsOneUserMessageUnchanged) {
  GrokLLM grok({.api_key = "xai-k", .model = "grok-3"});
  grok.invoke("  keep my blanks \n");
  auto reqs = fake_.chat_requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["model"], "grok-3");
  EXPECT_EQ(reqs[0]["messages"], (Json::array({Json{{"role", "user"}, {"content", "  keep my blanks \n"}}})));
}

TEST_F(GrokLLMTest, AnswerIsStrippedThenCutAtTheFirstListedStopThatOccurs) {
  struct Case {
    std::string reply;
    std::vector<std::string> stop;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"  \n hello world \xC2\xA0\xE3\x80\x80 ", {}, "hello world"},  // Unicode blanks too
      {"answer\nEND trailing", {"END"}, "answer\n"},                    // cut after the strip: the line break stays
      {"alpha STOP2 beta STOP1 gamma", {"STOP1", "STOP2"}, "alpha STOP2 beta "},  // list order decides
      {"alpha beta", {"nope", "beta"}, "alpha "},
      {"alpha beta", {"", "beta"}, ""},  // the empty text occurs at once
      {"  whole  ", {}, "whole"},
  };
  GrokLLM grok({.api_key = "xai-k"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    fake_.set_default(Json{{"content", c.reply}});
    core::InvokeOptions o;
    o.stop = c.stop;
    EXPECT_EQ(grok.invoke("q", o), c.expected);
    EXPECT_EQ(grok.call_prompt("q", c.stop), c.expected);
  }
}

TEST_F(GrokLLMTest, ClientFailureBecomesOneRuntimeErrorWithTheCauseNested) {
  fake_.set_failure(500, "kaput");
  GrokLLM grok({.api_key = "xai-k"});
  LogCapture logs;
  try {
    grok.call_prompt("q");
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    ASSERT_EQ(what.rfind("Error calling Grok API: ", 0), 0u) << what;
    auto* nested = dynamic_cast<const std::nested_exception*>(&e);
    ASSERT_NE(nested, nullptr);
    try {
      nested->rethrow_nested();
    } catch (const net::HttpError& cause) {
      EXPECT_EQ(cause.status(), 500);
      EXPECT_EQ(what, "Error calling Grok API: " + std::string(cause.what()));
    }
  }
  EXPECT_EQ(fake_.requests().size(), 1u);  // no retry
  EXPECT_TRUE(logs.messages(kLogger).empty());
}

TEST_F(GrokLLMTest, ErrorsNeverShowTheKeyEvenWhenTheServiceEchoesIt) {
  fake_.set_failure(401, R"({"error":{"message":"Incorrect API key provided: {api_key}"}})");
  GrokLLM grok({.api_key = "xai-very-secret-key"});
  LogCapture logs;
  try {
    grok.invoke("q");
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_THAT(utils::describe_exception(e), Not(HasSubstr("xai-very-secret-key")));
    EXPECT_THAT(std::string(e.what()), HasSubstr("Error calling Grok API: "));
  }
  EXPECT_THAT(logs.all_text(), Not(HasSubstr("xai-very-secret-key")));
}

TEST_F(GrokLLMTest, BatchAnswersEachPromptInOrderWithOneTimingLineEach) {
  fake_.set_default(Json{{"content", "echo {last_message}"}});
  GrokLLM grok({.api_key = "xai-k"});
  LogCapture logs;
  core::LLMResult r = grok.generate({"first", "second"});
  ASSERT_EQ(r.generations.size(), 2u);
  ASSERT_EQ(r.generations[0].size(), 1u);
  ASSERT_EQ(r.generations[1].size(), 1u);
  EXPECT_EQ(r.generations[0][0].text, "echo first");
  EXPECT_EQ(r.generations[1][0].text, "echo second");
  EXPECT_TRUE(r.llm_output.is_null());
  auto reqs = fake_.chat_requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["messages"][0]["content"], "first");
  EXPECT_EQ(reqs[1]["messages"][0]["content"], "second");
  auto lines = logs.messages(kLogger, spdlog::level::info);
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_THAT(line, MatchesRegex("GrokLLM \\(py\\) generated text in [0-9]+:[0-9]{2}:[0-9]{2}(\\.[0-9]{6})?"));
  }

  logs.clear();
  fake_.clear_requests();
  EXPECT_TRUE(grok.generate({}).generations.empty());
  EXPECT_EQ(fake_.requests().size(), 0u);
  EXPECT_TRUE(logs.messages(kLogger).empty());
}

TEST_F(GrokLLMTest, FailureInABatchEndsItWithoutATimingLineForTheFailedPrompt) {
  fake_.add_rule(Json{{"last_message_contains", "bad"}}, Json{{"status", 503}, {"body", "busy"}});
  GrokLLM grok({.api_key = "xai-k"});
  LogCapture logs;
  EXPECT_THROW(grok.generate({"good", "bad", "never"}), std::runtime_error);
  EXPECT_EQ(fake_.requests().size(), 2u);
  EXPECT_EQ(logs.messages(kLogger, spdlog::level::info).size(), 1u);
}

TEST(GrokTextTest, TimeSpanForm) {
  using std::chrono::microseconds;
  const std::vector<std::pair<long long, std::string>> cases = {
      {0, "0:00:00"},
      {2'481'300, "0:00:02.481300"},
      {12'700, "0:00:00.012700"},
      {3'723'000'000LL, "1:02:03"},
      {86'400'000'000LL, "1 day, 0:00:00"},
      {2 * 86'400'000'000LL + 11'045'000'006LL, "2 days, 3:04:05.000006"},
      {-1, "-1 day, 23:59:59.999999"},
  };
  for (const auto& [us, text] : cases) EXPECT_EQ(detail::format_time_span(microseconds(us)), text) << us;
}

TEST(GrokTextTest, UnicodeStrip) {
  EXPECT_EQ(detail::strip_unicode("\t\n\v\f\r x y \x1c\x1f"), "x y");
  EXPECT_EQ(detail::strip_unicode("\xE2\x80\xA8" "a" "\xE2\x80\x83"), "a");  // line separator, em space
  EXPECT_EQ(detail::strip_unicode("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // zero-width space is not white space
  EXPECT_EQ(detail::strip_unicode("   "), "");
  EXPECT_EQ(detail::cut_at_stop("abc", {}), "abc");
}

}  // namespace
}  // namespace corvantis::llm
