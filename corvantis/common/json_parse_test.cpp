#include "corvantis/common/json_parse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvantis/common/exceptions.hpp"
#include "testing/deep_json.hpp"

namespace corvantis::core {
namespace {

using testing::kMillionLevels;
using testing::nested_json_arrays;
using testing::nested_json_objects;

// Depth of a parsed value, without recursion.
size_t depth_of(const Json& v) {
  size_t deepest = 0;
  std::vector<std::pair<const Json*, size_t>> stack{{&v, v.is_structured() ? 1 : 0}};
  while (!stack.empty()) {
    auto [p, d] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, d);
    if (p->is_structured())
      for (const Json& c : *p) stack.emplace_back(&c, c.is_structured() ? d + 1 : d);
  }
  return deepest;
}

TEST(JsonTextDepth, CountsOnlyBracketsOutsideStrings) {
  struct Case {
    std::string text;
    size_t depth;  // the smallest limit the text does not exceed
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"42", 0},
      {"\"[[[[\"", 0},
      {"[]", 1},
      {"{}", 1},
      {"[[1], {\"a\": [2]}]", 3},
      {R"(["\"[[[", "{{"])", 1},
      {R"({"k\\": [[1]]})", 3},             // an escaped backslash ends before the quote
      {R"(["\\\"[[[["])", 1},              // \\ then \" : still inside the string
      {"]]]]][[", 2},                      // unmatched closes do not lower the count below zero
      {"[\"unterminated [[[[", 1},
      {nested_json_arrays(7), 7},
      {nested_json_objects(7), 7},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(json_text_deeper_than(c.text, c.depth)) << c.text;
    if (c.depth > 0) {
      EXPECT_TRUE(json_text_deeper_than(c.text, c.depth - 1)) << c.text;
    }
  }
}

TEST(JsonTextDepth, ScanAgreesWithTheParsedValue) {
  for (const std::string& text : {nested_json_arrays(kMaxJsonDepth), nested_json_objects(kMaxJsonDepth),
                                  std::string(R"({"a": "[[[", "b": [{"c": ["\"]]"]}]})")}) {
    const Json v = parse_json_bounded(text);
    EXPECT_FALSE(json_text_deeper_than(text, depth_of(v)));
    EXPECT_TRUE(depth_of(v) == 0 || json_text_deeper_than(text, depth_of(v) - 1));
  }
}

TEST(ParseJsonBounded, AcceptsUpToTheLimitAndRefusesDeeperNamingIt) {
  EXPECT_EQ(parse_json_bounded(R"( {"a": [1, "x"]} )"), Json::parse(R"({"a": [1, "x"]})"));
  EXPECT_EQ(depth_of(parse_json_bounded(nested_json_arrays(kMaxJsonDepth))), kMaxJsonDepth);
  EXPECT_EQ(depth_of(parse_json_bounded(nested_json_objects(3), 3)), 3u);
  for (const std::string& text : {nested_json_arrays(kMaxJsonDepth + 1), nested_json_objects(kMaxJsonDepth + 1),
                                  nested_json_arrays(kMillionLevels), nested_json_objects(kMillionLevels),
                                  // not JSON at all, but deep: refused before the parser runs
                                  std::string(kMillionLevels, '[')}) {
    try {
      (void)parse_json_bounded(text);
      ADD_FAILURE() << "accepted " << text.substr(0, 20);
    } catch (const utils::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "JSON text nests deeper than 512 levels");
    }
  }
  EXPECT_THROW((void)parse_json_bounded(nested_json_arrays(4), 3), utils::ValueError);
  EXPECT_THROW((void)parse_json_bounded("{\"a\": "), Json::parse_error);
  EXPECT_THROW((void)parse_json_bounded("not json"), Json::parse_error);
}

TEST(TryParseJson, DeepOrBrokenTextIsNotJson) {
  EXPECT_EQ(try_parse_json("[1, {\"b\": null}]"), Json::parse("[1, {\"b\": null}]"));
  EXPECT_EQ(try_parse_json("null"), Json(nullptr));
  EXPECT_EQ(try_parse_json(nested_json_objects(kMaxJsonDepth))->is_object(), true);
  for (const std::string& text : {std::string("{"), std::string(""), std::string("[1,]"),
                                  nested_json_arrays(kMillionLevels), nested_json_objects(kMillionLevels)}) {
    EXPECT_FALSE(try_parse_json(text).has_value()) << text.substr(0, 20);
  }
  EXPECT_FALSE(try_parse_json(nested_json_arrays(9), 8).has_value());
  EXPECT_TRUE(try_parse_json(nested_json_arrays(8), 8).has_value());
}

}  // namespace
}  // namespace corvantis::core
