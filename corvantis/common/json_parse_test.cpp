#include "corvantis/common/json_parse.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "corvantis/common/exceptions.hpp"
#include "corvantis/common/textform.hpp"
#include "testing/deep_json.hpp"
#include "testing/support.hpp"

namespace corvantis::core {
namespace {

using testing::kMillionLevels;
using testing::nested_json_arrays;
using testing::nested_json_objects;

size_t depth_of(const Json& v) { return json_depth(v); }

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
    // The one-scan shape an answer is checked on counts the same way.
    EXPECT_EQ(json_text_shape(c.text).depth, c.depth) << c.text;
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

// The cost scan: text full of tiny values costs many times its size, text of ordinary answers
// little more than its size; strings are skipped whole, brackets and commas inside them do not
// count.
TEST(JsonTextCost, TinyValuesCostManyTimesTheirText) {
  auto repeated = [](const std::string& item, std::size_t n) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + item;
    return out + "]";
  };
  const struct {
    std::string text;
    double at_least, at_most;  // cost per byte of text
  } cases[] = {
      {repeated("[]", 100'000), 25, 32},
      {repeated("{}", 100'000), 25, 32},
      {repeated("\"\"", 100'000), 20, 30},
      {repeated("1", 100'000), 10, 14},
      {repeated("-0.0021105613", 100'000), 1, 3},
      {"{\"content\": \"" + std::string(1'000'000, 'a') + "\"}", 1, 1.01},
      {"\"" + repeated("[]", 100'000) + "\"", 1, 1.01},  // one string that holds brackets
  };
  for (const auto& c : cases) {
    const double per_byte = static_cast<double>(json_text_cost(c.text)) / static_cast<double>(c.text.size());
    EXPECT_GE(per_byte, c.at_least) << c.text.substr(0, 40);
    EXPECT_LE(per_byte, c.at_most) << c.text.substr(0, 40);
  }
  EXPECT_TRUE(json_text_too_costly(repeated("[]", 1'000'000)));
  EXPECT_FALSE(json_text_too_costly(repeated("[]", 1'000)));  // small texts have room to spare
  EXPECT_FALSE(json_text_too_costly(repeated("-0.0021105613", 1'000'000)));
}

TEST(JsonTextWidestObject, CountsMembersOfEachObjectOutsideStrings) {
  EXPECT_EQ(json_text_widest_object("[1, 2, 3]"), 0u);
  EXPECT_EQ(json_text_widest_object(R"({"a": 1, "b": {"c": 1, "d": 2, "e": "x:y"}, "f": [{"g": 1}]})"), 3u);
  EXPECT_EQ(json_text_widest_object(R"({"a:b:c": "d:e"})"), 1u);
  std::string wide = "{";
  for (int i = 0; i < 20'000; ++i) wide += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
  wide += "}";
  EXPECT_EQ(json_text_widest_object(wide), 20'000u);
  EXPECT_TRUE(json_text_too_costly(wide));
}

// What Python's json.loads accepts beyond standard JSON, each value written back as
// json.dumps(value) writes it (each row checked against Python 3.11).
TEST(TryParseJsonAsPython, AcceptsWhatPythonsJsonAccepts) {
  struct Case {
    const char* text;
    const char* dumped;  // nullptr: refused as Python refuses it
  } cases[] = {
      {"NaN", "NaN"},
      {"Infinity", "Infinity"},
      {"-Infinity", "-Infinity"},
      {"[NaN, Infinity, -Infinity, null, 1]", "[NaN, Infinity, -Infinity, null, 1]"},
      {"{\"a\": NaN, \"b\": [null, NaN], \"c\": \"NaN null\"}", "{\"a\": NaN, \"b\": [null, NaN], \"c\": \"NaN null\"}"},
      {"1e400", "Infinity"},
      {"-1e400", "-Infinity"},
      {"[1E400, -2.5e999, 1.5e308, -0.0e999, 1e-400]", "[Infinity, -Infinity, 1.5e+308, -0.0, 0.0]"},
      {"\"\\ud800\"", "\"\\ufffd\""},
      {"\"\\udc00x\"", "\"\\ufffdx\""},
      {"\"\\ud800\\u0041\"", "\"\\ufffdA\""},
      {"\"\\ud83d\\ude00\"", "\"\\ud83d\\ude00\""},
      {"\"\\\\ud800\"", "\"\\\\ud800\""},  // an escaped backslash, no escape
      {"null", "null"},
      {"nan", nullptr},
      {"-NaN", nullptr},
      {"NaNx", nullptr},
      {"01e400", nullptr},
      {"1e400x", nullptr},
      {"{NaN: 1}", nullptr},
      {"[Infinity", nullptr},
  };
  for (const auto& c : cases) {
    const auto v = try_parse_json_as_python(c.text);
    if (!c.dumped) {
      EXPECT_FALSE(v.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(json_dumps(*v), c.dumped) << c.text;
  }
  // Standard JSON reads as it does elsewhere; the depth limit holds.
  EXPECT_EQ(try_parse_json_as_python("[1, {\"b\": null}]"), Json::parse("[1, {\"b\": null}]"));
  EXPECT_FALSE(try_parse_json_as_python(nested_json_arrays(kMillionLevels)).has_value());
  EXPECT_FALSE(try_parse_json_as_python("[NaN, " + nested_json_arrays(9) + "]", 8).has_value());
}

TEST(JsonDepth, CountsNestingWithoutRecursionAndBoundsWhatIsStored) {
  EXPECT_EQ(json_depth(Json(5)), 0u);
  EXPECT_EQ(json_depth(Json::array()), 1u);
  EXPECT_EQ(json_depth(Json::parse(R"({"a": [1, {"b": []}], "c": {}})")), 4u);
  // A million levels built in the process (not parsed): measured and refused, never recursed.
  Json deep = Json::array();
  for (size_t i = 1; i < kMillionLevels; ++i) deep = Json::array({std::move(deep)});
  EXPECT_EQ(json_depth(deep), kMillionLevels);
  try {
    check_storable_depth(deep, "metadata");
    ADD_FAILURE() << "a million levels were storable";
  } catch (const utils::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "metadata nests deeper than 256 levels");
  }
  // Unwind it without the recursive destructor.
  while (!deep.empty()) {
    Json inner = std::move(deep[0]);
    deep = std::move(inner);
  }
  EXPECT_NO_THROW(check_storable_depth(parse_json_bounded(nested_json_objects(kMaxStoredValueDepth)), "m"));
  EXPECT_THROW(check_storable_depth(parse_json_bounded(nested_json_objects(kMaxStoredValueDepth + 1)), "m"),
               utils::ValueError);
}

}  // namespace
}  // namespace corvantis::core

namespace corvantis::core {
namespace {

// parse_json reads every text as Json::parse does: the same value with members in the same
// order (a key given twice keeps its first place and takes its last value, in small and large
// objects alike), the same error at the same byte.
TEST(ParseJson, AgreesWithTheLibrarysParse) {
  std::string large_with_repeats = "{";
  for (int i = 0; i < 100; ++i) large_with_repeats += "\"k" + std::to_string(i % 40) + "\": " + std::to_string(i) + ",";
  large_with_repeats += "\"last\": [1, {\"k1\": 2, \"k1\": 3}]}";
  for (const std::string& text :
       {std::string("{\"b\": 1, \"a\": [true, null, 1.5, -3, 18446744073709551615, \"x\"], \"c\": {}}"),
        std::string("{\"a\": 1, \"b\": 2, \"a\": 3}"), std::string("[[], {}, [[{\"z\": {\"y\": null}}]]]"),
        std::string("\"text\""), std::string("  42 "), std::string("null"), large_with_repeats}) {
    const Json ours = parse_json(text);
    EXPECT_EQ(ours, Json::parse(text)) << text;
    EXPECT_EQ(ours.dump(), Json::parse(text).dump()) << text;  // member order too
  }
  for (const std::string& text : {std::string("{\"a\": 1,}"), std::string("[1, 2"), std::string(""),
                                  std::string("{\"a\" 1}"), std::string("[1] x"), std::string("1e999")}) {
    EXPECT_TRUE(parse_json(text, false).is_discarded()) << text;
    std::string ours, theirs;
    Json got;  // stays null: both parses throw
    try {
      got = parse_json(text);
    } catch (const Json::exception& e) {
      ours = e.what();
    }
    try {
      got = Json::parse(text);
    } catch (const Json::exception& e) {
      theirs = e.what();
    }
    EXPECT_TRUE(got.is_null()) << text;
    EXPECT_FALSE(ours.empty()) << text;
    EXPECT_EQ(ours, theirs) << text;
  }
}

// Only white space may follow the value, as in Python's json.loads: the parser would take a NUL
// byte for the end of the input and drop what follows it, and would skip a leading byte-order
// mark. Every reader of outside text agrees; the messages are Python's, positions in characters.
TEST(ParseJson, NothingButWhiteSpaceFollowsTheValueAndNoByteOrderMarkLeads) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    const char* value;    // the value read, as JSON; nullptr: refused
    const char* message;  // the message when refused with Python's ("" when the parser's own)
  } cases[] = {
      {"{\"a\":1}\0{\"b\":2}"s, nullptr, "Extra data: line 1 column 8 (char 7)"},
      {"[1]\0 x"s, nullptr, "Extra data: line 1 column 4 (char 3)"},
      {"[1]\0"s, nullptr, "Extra data: line 1 column 4 (char 3)"},
      {"1\0"s, nullptr, "Extra data: line 1 column 2 (char 1)"},
      {"{\"\xC3\xA9\": 1} \n \0"s, nullptr, "Extra data: line 2 column 2 (char 11)"},
      {"\0"s, nullptr, ""},
      {"\0{}"s, nullptr, ""},
      {"[1\0]"s, nullptr, ""},
      {"\"a\0b\""s, nullptr, ""},  // a control character inside a string
      {"{} x", nullptr, ""},
      {"\xEF\xBB\xBF{}", nullptr, "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)"},
      {"\xEF\xBB\xBF", nullptr, "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)"},
      {"[1]\xEF\xBB\xBF", nullptr, ""},
      {"\"a\\u0000b\"", "\"a\\u0000b\"", nullptr},  // an escaped NUL is a character like any other
      {"\"\xEF\xBB\xBFx\"", "\"\xEF\xBB\xBFx\"", nullptr},
      {" \t\r\n{\"a\": [1]} \t\r\n", "{\"a\":[1]}", nullptr},
      {"0", "0", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(repr_string(c.text));
    const bool accepted = c.value != nullptr;
    EXPECT_EQ(!parse_json(c.text, false).is_discarded(), accepted);
    EXPECT_EQ(try_parse_json(c.text).has_value(), accepted);
    EXPECT_EQ(try_parse_json_as_python(c.text).has_value(), accepted);
    if (accepted) {
      const Json expected = Json::parse(c.value);
      EXPECT_EQ(parse_json(c.text), expected);
      EXPECT_EQ(parse_json_bounded(c.text), expected);
      EXPECT_EQ(*try_parse_json(c.text), expected);
      EXPECT_EQ(*try_parse_json_as_python(c.text), expected);
      continue;
    }
    EXPECT_THROW(parse_json_bounded(c.text), Json::parse_error);
    try {
      parse_json(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const Json::parse_error& e) {
      if (*c.message) {
        EXPECT_EQ(std::string(e.what()), "[json.exception.parse_error.101] parse error at byte " +
                                             std::to_string(c.text.find(c.message[0] == 'E' ? '\0' : '\xEF') + 1) +
                                             ": " + c.message);
      }
    }
  }
}

// Text of an object with 200,000 members (and one of 200,000 objects of one member), read by
// each of the ways text from outside is read, within a generous budget of processor time (a
// minute; looking each new member up among those before it takes many minutes on this text).
// The reading runs in a child process of this test program whose processor time is limited.
const char* const kWideEnv = "CV_WIDE_JSON_MEMBERS";

std::string wide_json(int n) {
  std::string text = "{\"list\": [";
  for (int i = 0; i < n; ++i) text += std::string(i ? "," : "") + "{\"m\": " + std::to_string(i) + "}";
  text += "]";
  for (int i = 0; i < n; ++i) text += ", \"k" + std::to_string(i) + "\": " + (i % 2 ? "NaN" : std::to_string(i));
  return text + "}";
}

TEST(ParseJsonWide, EveryReaderKeepsEveryMemberInOrder) {
  const char* given = std::getenv(kWideEnv);
  const int n = given ? std::atoi(given) : 100;
  const std::string text = wide_json(n);
  const auto python = try_parse_json_as_python(text);
  ASSERT_TRUE(python.has_value());
  const std::string standard = [&] {
    std::string t = text;
    for (size_t at = t.find("NaN"); at != std::string::npos; at = t.find("NaN", at)) t.replace(at, 3, "1.5");
    return t;
  }();
  const Json bounded = parse_json_bounded(standard);
  const auto tried = try_parse_json(standard);
  ASSERT_TRUE(tried.has_value());
  for (const Json* v : {&*python, &bounded, &*tried}) {
    ASSERT_EQ(v->size(), static_cast<size_t>(n) + 1);
    ASSERT_EQ((*v)["list"].size(), static_cast<size_t>(n));
    int i = -1;
    for (const auto& [key, value] : v->items()) {
      if (i >= 0) {
        ASSERT_EQ(key, "k" + std::to_string(i));
        if (i % 2 == 0) ASSERT_EQ(value, i);
        else if (v == &*python) ASSERT_TRUE(std::isnan(value.get<double>()));
        else ASSERT_EQ(value, 1.5);
      }
      ++i;
    }
  }
}

TEST(ParseJsonWide, ReadingIsLinearInTheMembers) {
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto r = corvantis::testing::run_process(
      {"/usr/bin/prlimit", "--cpu=60", self, "--gtest_filter=ParseJsonWide.EveryReaderKeepsEveryMemberInOrder"},
      {std::string(kWideEnv) + "=200000"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace corvantis::core
