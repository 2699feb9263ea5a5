#include "corvantis/llm/modelcontract.hpp"

#include <gtest/gtest.h>

#include <type_traits>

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

}  // namespace
}  // namespace corvantis::llm
