/*
 * Exercises the way from a model's reply to a checked JSON value. extract_json finds the value in
 * the text; JsonModelParser then validates it against the schema, fills in defaults and calls the
 * optional validator. The JsonModelParser tests share plan_schema and kTask, so their expected
 * messages depend on those field names. The ExtractJson tests call the search directly, bound its
 * cost through JsonSearchStats and compare its results with reference_balanced on generated texts.
 * A change to how brackets are paired or to the number of tries must be made in both searches.
 */
#include "corvantis/core/output_parsers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <vector>

#include "corvantis/common/json_parse.hpp"
#include "corvantis/core/messages.hpp"
#include "testing/deep_json.hpp"

namespace corvantis::core {
namespace {

// An execution plan as the planning records describe it: a goal and tasks, each task with
// id, description, tool_names, system_prompt and an optional depends_on (default []).
Json plan_schema() {
  // The json delimiter is needed: the text holds a closing parenthesis followed by a quote, after
  // 'task_1', which would end a plain raw string early.
  return Json::parse(R"json({
    "title": "ExecutionPlan",
    "type": "object",
    "properties": {
      "goal": {"type": "string", "description": "The overall goal of the execution plan"},
      "tasks": {"type": "array", "items": {"$ref": "#/$defs/SubTask"}, "description": "List of subtasks to execute"}
    },
    "required": ["goal", "tasks"],
    "$defs": {"SubTask": {"type": "object", "properties": {
      "id": {"type": "string", "description": "Unique identifier for the subtask (e.g., 'task_1')"},
      "description": {"type": "string"},
      "tool_names": {"type": "array", "items": {"type": "string"}},
      "system_prompt": {"type": "string"},
      "depends_on": {"type": "array", "items": {"type": "string"}, "default": []}},
      "required": ["id", "description", "tool_names", "system_prompt"]}}
  })json");
}

// Leaves out depends_on so that the tests can see its default being filled in.
const char* kTask = R"({"id": "task_1", "description": "d", "tool_names": ["a"], "system_prompt": "p"})";

TEST(JsonModelParser, ExtractsFromEveryReplyShape) {
  JsonModelParser parser("ExecutionPlan", plan_schema());
  std::string obj = std::string(R"({"goal": "g", "tasks": [)") + kTask + "]}";
  struct Case {
    std::string name, reply;
  };
  // In "fence same line" the content starts at the first bracket after the fence. In "other fence
  // first" the fenced code fails as a whole and so does its pair {1}, and only then is the full
  // text searched. In "text around" the plan's pair opens first, so {not json} is not reached.
  std::vector<Case> cases = {
      {"bare", obj},
      {"whitespace", "\n  " + obj + "\n\n"},
      {"json fence", "```json\n" + obj + "\n```"},
      {"plain fence", "Here you go:\n```\n" + obj + "\n```\nThanks"},
      {"fence same line", "```json " + obj + "```"},
      {"unclosed fence", "```json\n" + obj},
      {"text around", "Sure! The plan is " + obj + " -- hope it helps {not json}"},
      {"braces in strings", R"(x {"goal": "use } and { freely", "tasks": []} y)"},
      {"other fence first", "```python\nprint({1})\n```\n" + obj},
  };
  for (const auto& c : cases) {
    Json plan = parser.parse(c.reply);
    EXPECT_TRUE(plan.contains("goal")) << c.name;
    // That row has an empty task list, so there is no task to look at; it shows that braces inside
    // a string do not end the object.
    if (c.name != "braces in strings") {
      ASSERT_EQ(plan["tasks"].size(), 1u) << c.name;
      // The default of depends_on is filled in.
      EXPECT_EQ(plan["tasks"][0]["depends_on"], Json::array()) << c.name;
    } else {
      EXPECT_EQ(plan["goal"], "use } and { freely");
    }
  }
}

TEST(JsonModelParser, RefusesMalformedOrInvalidReplies) {
  JsonModelParser parser("ExecutionPlan", plan_schema());
  struct Case {
    std::string reply, reason;
  };
  // The reasons come from successive stages. The first rows fail in extraction, the unclosed
  // object because no bracket pair is complete; [1, 2] is found but is not an object; the next
  // four fail validation, which names nested fields by path, such as tasks[0].system_prompt.
  std::vector<Case> cases = {
      {"", "the reply is empty"},
      {"   \n", "the reply is empty"},
      {"I cannot plan this.", "the reply holds no valid JSON"},
      {R"({"goal": "g", "tasks": [)", "the reply holds no valid JSON"},
      {"[1, 2]", "expected a JSON object, got array"},
      {R"({"tasks": []})", "Missing required field: 'goal'"},
      {R"({"goal": 5, "tasks": []})", "Field 'goal' must be of type string, got integer"},
      {R"({"goal": "g", "tasks": [{"id": "t", "description": "d", "tool_names": []}]})",
       "Missing required field: 'tasks[0].system_prompt'"},
      {R"({"goal": "g", "tasks": [{"id": "t", "description": "d", "tool_names": "a", "system_prompt": "p"}]})",
       "Field 'tasks[0].tool_names' must be of type array, got string"},
      // Nested a million levels deep: not JSON, whole, fenced or inside other text.
      {testing::nested_json_arrays(testing::kMillionLevels), "the reply holds no valid JSON"},
      {testing::nested_json_objects(testing::kMillionLevels), "the reply holds no valid JSON"},
      {"```json\n" + testing::nested_json_objects(testing::kMillionLevels) + "\n```", "the reply holds no valid JSON"},
      {"Plan: " + testing::nested_json_arrays(testing::kMillionLevels) + " done", "the reply holds no valid JSON"},
  };
  for (const auto& c : cases) {
    try {
      parser.parse(c.reply);
      ADD_FAILURE() << "accepted: " << c.reply.substr(0, 80);
    } catch (const OutputParserException& e) {
      EXPECT_EQ(std::string(e.what()), "Failed to parse ExecutionPlan from completion: " + c.reason)
          << c.reply.substr(0, 80);
      // The exception carries the reply as it was given, not the trimmed text that was searched.
      EXPECT_EQ(e.llm_output(), c.reply);
    }
  }
}

TEST(JsonModelParser, DefaultsAreFreshPerRecordAndExtrasDropped) {
  JsonModelParser parser("ExecutionPlan", plan_schema());
  Json plan = parser.parse(std::string(R"({"goal": "g", "extra": 1, "tasks": [)") + kTask + "," + kTask + "]}");
  EXPECT_FALSE(plan.contains("extra"));
  // If both tasks shared one default array, this push would show up in the second task too.
  plan["tasks"][0]["depends_on"].push_back("x");
  EXPECT_TRUE(plan["tasks"][1]["depends_on"].empty());
}

TEST(JsonModelParser, ValidatorCallbackCanRefuse) {
  // The callback runs after schema validation, so the required "tasks" is known to be present and
  // to be an array.
  JsonModelParser parser("ExecutionPlan", plan_schema(), [](const Json& v) {
    if (v["tasks"].empty()) throw std::runtime_error("a plan needs tasks");
  });
  EXPECT_NO_THROW(parser.parse(std::string(R"({"goal": "g", "tasks": [)") + kTask + "]}"));
  try {
    parser.parse(R"({"goal": "g", "tasks": []})");
    FAIL();
  } catch (const OutputParserException& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to parse ExecutionPlan from completion: a plan needs tasks");
  }
}

TEST(JsonModelParser, FormatInstructionsCarryTheSchema) {
  JsonModelParser parser("ExecutionPlan", plan_schema());
  std::string fi = parser.get_format_instructions();
  for (std::string needle : {"JSON", "\"goal\"", "\"tasks\"", "\"required\": [\"goal\", \"tasks\"]",
                             "The overall goal of the execution plan", "Unique identifier for the subtask (e.g., 'task_1')",
                             "\"system_prompt\""}) {
    EXPECT_NE(fi.find(needle), std::string::npos) << needle << "\n" << fi;
  }
  // The instructions print the resolved schema, with the task fields in place of the reference,
  // and drop the title from a copy.
  EXPECT_EQ(fi.find("$ref"), std::string::npos);
  EXPECT_EQ(fi.find("\"title\": \"ExecutionPlan\""), std::string::npos);
  // The instructions fill a prompt template without being taken for placeholders.
  EXPECT_NE(fi.find('{'), std::string::npos);
}

TEST(StrOutputParser, TakesTheTextOfAnyValue) {
  StrOutputParser p;
  EXPECT_EQ(p.invoke(RunValue(AIMessage("reply"))).json(), "reply");
  EXPECT_EQ(p.invoke(Json("t")).json(), "t");
  EXPECT_EQ(p.parse("  kept  "), "  kept  ");
}

TEST(ExtractJson, ManyUnmatchedBracesBeforeTheObject) {
  std::string noise(200000, '{');
  EXPECT_THROW(extract_json(noise), OutputParserException);
  // The 100 leading braces never close, so the only complete pair is the object at the end.
  EXPECT_EQ(extract_json(std::string(100, '{') + " text {\"a\": 1}"), (Json{{"a", 1}}));
}

// A reply whose brackets nest around a long stretch that fails to parse near its end: the
// nested pairs would each fail at the same place and are not parsed again. The whole text is
// parsed once, then the outermost pair once; nothing else.
TEST(ExtractJson, NestedBracketsAroundALongBadStretchCostAFewParses) {
  std::string body;
  for (int i = 0; i < 500'000; ++i) body += "12345678,";
  // The body is 4.5 MB, and the x after it is where parsing fails. Every pair around it opens
  // before the x and closes after it, so one failure rules out the others; without that rule the
  // 64 nested arrays would cost 64 parses of 4.5 MB.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"arrays", std::string(64, '[') + body + "x" + std::string(64, ']')},
      {"objects", "note: " + [&] {
         std::string t;
         for (int i = 0; i < 64; ++i) t += "{\"k\": ";
         return t + "[" + body + "x]" + std::string(64, '}');
       }()},
      {"fenced", "```json\n" + std::string(64, '[') + body + "x" + std::string(64, ']') + "\n```"},
  };
  for (const auto& c : cases) {
    JsonSearchStats stats;
    EXPECT_THROW(extract_json(c.text, &stats), OutputParserException) << c.name;
    // The unfenced rows take two parses, the whole text and the outermost pair. The fenced row
    // takes both for the block and both for the full text, which makes four.
    EXPECT_GE(stats.parses, 2u) << c.name;  // the search did run
    EXPECT_LE(stats.parses, 4u) << c.name;
    EXPECT_LE(stats.bytes_parsed, 4 * c.text.size()) << c.name;
  }
  // Many small broken pairs after a long bad one: each failed parse covers a stretch of its own.
  std::string many = "[" + body + "x]";
  for (int i = 0; i < 40; ++i) many += " [" + body.substr(0, 2000) + "y]";
  JsonSearchStats stats;
  EXPECT_THROW(extract_json(many, &stats), OutputParserException);
  // The whole text counts once, and the 41 pairs lie side by side, so together they add less than
  // one more length.
  EXPECT_LE(stats.bytes_parsed, 2 * many.size());
  // A good value inside a reply that is otherwise broken is still found.
  JsonSearchStats found;
  // The outer pair fails at the x. The object opens before the x but also closes before it, so it
  // is not passed over and is parsed next.
  EXPECT_EQ(extract_json(std::string(40, '[') + body + "{\"ok\": 1}, x" + std::string(40, ']'), &found),
            (Json{{"ok", 1}}));
  EXPECT_LE(found.bytes_parsed, 3 * (body.size() + 200));
}

// The search as it was written first: every pair, by position of its opening bracket, copied
// and parsed whole, at most 64 of them. The linear search must find exactly what it finds.
std::optional<Json> reference_balanced(const std::string& s) {
  std::vector<std::pair<size_t, size_t>> pairs;
  std::vector<std::pair<size_t, char>> open;
  bool in_str = false, esc = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_str) {
      if (esc) esc = false;
      else if (c == '\\') esc = true;
      else if (c == '"') in_str = false;
      continue;
    }
    if (c == '"' && !open.empty()) {
      in_str = true;
    } else if (c == '{' || c == '[') {
      open.emplace_back(i, c == '{' ? '}' : ']');
    } else if (c == '}' || c == ']') {
      if (!open.empty() && open.back().second == c) {
        pairs.emplace_back(open.back().first, i);
        open.pop_back();
      } else {
        open.clear();
      }
    }
  }
  // Pairs are recorded as they close, inner before outer: "[[1]]" gives (1,3), then (0,4). Sorting
  // by opening position puts the outermost first.
  std::sort(pairs.begin(), pairs.end());
  // The limit must equal kMaxTries. The linear search counts the pairs it passes over as tries
  // too, so both look at the same 64.
  for (size_t k = 0; k < pairs.size() && k < 64; ++k) {
    if (auto v = try_parse_json(s.substr(pairs[k].first, pairs[k].second - pairs[k].first + 1))) return v;
  }
  return std::nullopt;
}

TEST(ExtractJson, FindsWhatTheWholeParseSearchFinds) {
  // Half words, a lone UTF-8 lead byte and a control character make parses fail at varied places,
  // which tests the rule for passing over pairs.
  const char* pieces[] = {"[", "]", "{", "}", "\"", "\\", ",", ":", "1", "x", " ", "\"a\"", "true", "tru",
                          "[1]", "{\"a\":1}", "[]", "{}", "\x01", "\xC3\xA9", "\xC3", "-", "2.5", "null"};
  std::mt19937 rng(12345);
  std::uniform_int_distribution<size_t> piece(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> length(1, 30);
  size_t found = 0;
  for (int round = 0; round < 40'000; ++round) {
    // The prefix of 7 characters stops the text from parsing as a whole, so extract_json has to
    // search. Rounds whose generated part is valid JSON by itself are skipped.
    std::string text = "reply: ";
    for (int n = length(rng); n > 0; --n) text += pieces[piece(rng)];
    std::optional<Json> want;
    if (auto whole = try_parse_json(text.substr(7))) {
      continue;  // found before any search
    }
    want = reference_balanced(text);
    std::optional<Json> got;
    try {
      got = extract_json(text);
    } catch (const OutputParserException&) {
    }
    ASSERT_EQ(got.has_value(), want.has_value()) << text;
    if (want) {
      ++found;
      EXPECT_EQ(*got, *want) << text;
    }
  }
  EXPECT_GT(found, 1000u);  // the inputs do exercise the search
}

// A reply whose JSON would take many times its size in memory is refused before it is built.
TEST(ExtractJson, ReplyThatWouldExpandManyTimesIsRefused) {
  std::string tiny = "[";
  for (int i = 0; i < 1'000'000; ++i) tiny += "[],";
  tiny += "[]]";
  // The cost is checked on the whole reply before a fence or bracket is looked for, so the three
  // shapes give the same message.
  for (const std::string& reply : {tiny, "Here: " + tiny, "```json\n" + tiny + "\n```"}) {
    try {
      (void)extract_json(reply);
      ADD_FAILURE() << "read";
    } catch (const OutputParserException& e) {
      EXPECT_STREQ(e.what(), "the reply's JSON would take too much memory to read");
    }
  }
}

TEST(ExtractJson, ScalarsAndArrays) {
  EXPECT_EQ(extract_json("[1, 2]"), Json::array({1, 2}));
  // A scalar is found here because the block parses as a whole; the bracket search finds only
  // objects and arrays.
  EXPECT_EQ(extract_json("```\n42\n```"), 42);
  EXPECT_THROW(extract_json("nothing"), OutputParserException);
}

}  // namespace
}  // namespace corvantis::core
