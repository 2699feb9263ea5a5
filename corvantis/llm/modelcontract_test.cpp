#include "corvantis/llm/modelcontract.hpp"

#include <gtest/gtest.h>

#include <type_traits>

#include "corvantis/net/http.hpp"
#include "corvantis/common/exceptions.hpp"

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
