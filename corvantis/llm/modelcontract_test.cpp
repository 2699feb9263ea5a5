#include "corvantis/llm/modelcontract.hpp"

#include <gtest/gtest.h>

#include <type_traits>

#include "corvantis/net/http.hpp"
#include "corvantis/utils/exceptions.hpp"

namespace corvantis::llm {
namespace {

// Implements only chat: still abstract.
class OnlyChat : public Modelcontract {
 public:
  std::string chat(const std::vector<core::Message>& messages, const Json&) const override {
    return std::to_string(messages.size());
  }
};

// Implements both, and reaches the interface's own bodies explicitly.
class Both : public Modelcontract {
 public:
  std::string generate(const std::string& prompt, const Json& options) const override {
    return "gen:" + prompt + ":" + std::to_string(options.size());
  }
  std::string chat(const std::vector<core::Message>& messages, const Json&) const override {
    return "chat:" + std::to_string(messages.size());
  }
  std::string base_chat(const std::vector<core::Message>& messages, const Json& options) const {
    return Modelcontract::chat(messages, options);
  }
  std::string base_generate(const std::string& prompt, const Json& options) const {
    return Modelcontract::generate(prompt, options);
  }
};

TEST(ModelcontractTest, InterfaceAndPartialImplementationsAreAbstract) {
  static_assert(std::is_abstract_v<Modelcontract>);
  static_assert(std::is_abstract_v<OnlyChat>);
  static_assert(!std::is_abstract_v<Both>);
  static_assert(std::has_virtual_destructor_v<Modelcontract>);
  Both both;  // an implementation of both operations can be constructed
  EXPECT_EQ(both.chat({}, Json::object()), "chat:0");
}

TEST(ModelcontractTest, ImplementationIsCalledThroughTheInterface) {
  Both both;
  const Modelcontract& m = both;
  std::vector<core::Message> history{core::HumanMessage("hi"), core::AIMessage("hello")};
  EXPECT_EQ(m.chat(history, Json::object()), "chat:2");
  // Named options the interface does not know are accepted.
  EXPECT_EQ(m.generate("p", Json{{"temperature", 0.2}, {"whatever", true}}), "gen:p:2");
}

TEST(ModelcontractTest, BaseBodiesReturnNothingAndHaveNoEffect) {
  Both both;
  std::vector<core::Message> history{core::HumanMessage("hi")};
  EXPECT_EQ(both.base_chat(history, Json{{"unknown_option", 1}}), "");
  EXPECT_EQ(both.base_chat({}, Json::object()), "");
  EXPECT_EQ(both.base_generate("prompt", Json::object()), "");
  EXPECT_EQ(history.size(), 1u);
}

template <class E>
std::string text_of(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const E& e) {
    return e.what();
  } catch (...) {
    return "<other type>";
  }
}

TEST(ScrubSecretTest, ErrorsWithoutTheSecretPassUnchanged) {
  auto original = std::make_exception_ptr(utils::ValueError("plain failure"));
  EXPECT_EQ(scrub_secret(original, "sk-123"), original);
  EXPECT_EQ(scrub_secret(original, ""), original);
  auto with_secret = std::make_exception_ptr(utils::ValueError("bad sk-123"));
  EXPECT_EQ(scrub_secret(with_secret, ""), with_secret);  // no secret to hide
}

TEST(ScrubSecretTest, TheSecretIsReplacedAndTheClassKept) {
  EXPECT_EQ(text_of<utils::ValueError>(scrub_secret(std::make_exception_ptr(utils::ValueError("key sk-123 bad")), "sk-123")),
            "key *** bad");
  EXPECT_EQ(text_of<utils::TypeError>(scrub_secret(std::make_exception_ptr(utils::TypeError("sk-123")), "sk-123")), "***");
  EXPECT_EQ(text_of<std::runtime_error>(scrub_secret(std::make_exception_ptr(std::logic_error("x sk-123")), "sk-123")),
            "x ***");
  auto http = scrub_secret(std::make_exception_ptr(net::HttpError("HTTP 401: sk-123", 401, "body sk-123", "http://h/")),
                           "sk-123");
  try {
    std::rethrow_exception(http);
  } catch (const net::HttpError& e) {
    EXPECT_EQ(std::string(e.what()), "HTTP 401: ***");
    EXPECT_EQ(e.status(), 401);
    EXPECT_EQ(e.body_excerpt(), "body ***");
  }
}

TEST(ScrubSecretTest, CausesAreScrubbedToo) {
  auto cause = std::make_exception_ptr(std::runtime_error("echo sk-123"));
  auto outer = std::make_exception_ptr(utils::InitializationError("Mindmint", "failed", cause));
  auto clean = scrub_secret(outer, "sk-123");
  ASSERT_NE(clean, outer);
  try {
    std::rethrow_exception(clean);
  } catch (const utils::InitializationError& e) {
    EXPECT_EQ(e.component(), "Mindmint");
    EXPECT_EQ(e.message(), "failed");
    EXPECT_EQ(text_of<std::runtime_error>(e.cause()), "echo ***");
    EXPECT_EQ(utils::describe_exception(e).find("sk-123"), std::string::npos);
  }
}

TEST(MaskUrlsTest, UserinfoIsMaskedInAnyText) {
  EXPECT_EQ(mask_urls_in_text("amqp://guest:guestpw@broker:5672//"), "amqp://guest:***@broker:5672//");
  EXPECT_EQ(mask_urls_in_text("redis://:s3cret@cache:6379/0"), "redis://:***@cache:6379/0");
  EXPECT_EQ(mask_urls_in_text("https://ghp_tok@github.com/x"), "https://***@github.com/x");
  EXPECT_EQ(mask_urls_in_text("primary postgresql://u:p1@db/a, replica postgresql://u:p2@db2/a"),
            "primary postgresql://u:***@db/a, replica postgresql://u:***@db2/a");
  EXPECT_EQ(mask_urls_in_text("http://127.0.0.1:11434"), "http://127.0.0.1:11434");
  EXPECT_EQ(mask_urls_in_text("no url here: a@b"), "no url here: a@b");
  EXPECT_EQ(mask_urls_in_text("://x:y@z"), "://x:y@z");  // no scheme: not a URL
}

}  // namespace
}  // namespace corvantis::llm
