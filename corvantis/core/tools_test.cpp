/*
 * Tests argument validation, reference expansion and both kinds of tool, with small lambdas
 * standing in for real work. The first tests call the validation functions directly with tables of
 * inputs; the later ones go through invoke, so that preparation, the function call and error
 * passing are covered together. Most of them share one search schema, and the refusals are
 * compared by their full message text.
 */
#include "corvantis/core/tools.hpp"

#include <cstdint>

#include <gtest/gtest.h>

#include "corvantis/common/exceptions.hpp"

namespace corvantis::core {
namespace {

// The properties between them reach the main branches of check_value: plain types, a default,
// array items, a nested object, an enum without a type, and alternatives. Changing one affects the
// expected values in several tests.
Json search_schema() {
  return Json::parse(R"({
    "type": "object",
    "properties": {
      "query": {"type": "string", "description": "what to look for"},
      "k": {"type": "integer", "default": 4},
      "score": {"type": "number"},
      "exact": {"type": "boolean"},
      "tags": {"type": "array", "items": {"type": "string"}},
      "filter": {"type": "object", "properties": {"org_id": {"type": "string"}}, "required": ["org_id"]},
      "mode": {"enum": ["fast", "deep"]},
      "org": {"anyOf": [{"type": "string"}, {"type": "null"}]}
    },
    "required": ["query"]
  })");
}

// Cases that leave out "k" still expect 4 from its default, whereas "exact" and the other optional
// properties have none and stay absent. "unknown" disappears because the schema does not allow
// additional properties.
TEST(ToolArguments, AcceptedAndNormalised) {
  struct Case {
    Json args;
    Json expected;
  };
  // Doubles just below 2^63 are 1024 apart, so 0x1p63 - 1024 is the largest one that still fits.
  // INT64_MAX is 2^63 - 1, which makes the same number INT64_MAX - 1023.
  std::vector<Case> cases = {
      {Json{{"query", "q"}}, Json{{"query", "q"}, {"k", 4}}},
      {Json{{"query", "q"}, {"k", 2.0}}, Json{{"query", "q"}, {"k", 2}}},
      {Json{{"query", "q"}, {"score", 1}}, Json{{"query", "q"}, {"k", 4}, {"score", 1}}},
      {Json{{"query", "q"}, {"unknown", 1}}, Json{{"query", "q"}, {"k", 4}}},
      {Json{{"query", "q"}, {"org", nullptr}}, Json{{"query", "q"}, {"k", 4}, {"org", nullptr}}},
      {Json{{"query", "q"}, {"tags", {"a", "b"}}}, Json{{"query", "q"}, {"k", 4}, {"tags", {"a", "b"}}}},
      {Json{{"query", "q"}, {"mode", "deep"}}, Json{{"query", "q"}, {"k", 4}, {"mode", "deep"}}},
      // the ends of the 64-bit range
      {Json{{"query", "q"}, {"k", -0x1p63}}, Json{{"query", "q"}, {"k", INT64_MIN}}},
      {Json{{"query", "q"}, {"k", 0x1p63 - 1024}}, Json{{"query", "q"}, {"k", INT64_MAX - 1023}}},
      {Json{{"query", "q"}, {"k", INT64_MAX}}, Json{{"query", "q"}, {"k", INT64_MAX}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_tool_arguments(search_schema(), c.args), c.expected) << c.args.dump();
  }
}

TEST(ToolArguments, RefusedWithTypeErrorNamingTheParameter) {
  struct Case {
    Json args;
    std::string message;
  };
  // The bad values of "k" fail at different steps. 2.5 is not whole and fails the type match,
  // while 1e300 is whole, passes it and fails the range check. Ten to the nineteenth appears both
  // as a real and as an unsigned integer, because each has its own range test; it exceeds 2^63,
  // about 9.22e18, yet fits in 64 unsigned bits.
  std::vector<Case> cases = {
      {Json::object(), "Missing required argument: 'query'"},
      {Json{{"query", 3}}, "Argument 'query' must be of type string, got integer"},
      {Json{{"query", "q"}, {"k", "2"}}, "Argument 'k' must be of type integer, got string"},
      {Json{{"query", "q"}, {"k", 2.5}}, "Argument 'k' must be of type integer, got number"},
      {Json{{"query", "q"}, {"k", 1e300}}, "Argument 'k' must be an integer within the 64-bit range, got 1e+300"},
      {Json{{"query", "q"}, {"k", 1e19}}, "Argument 'k' must be an integer within the 64-bit range, got 1e+19"},
      {Json{{"query", "q"}, {"k", -1e19}}, "Argument 'k' must be an integer within the 64-bit range, got -1e+19"},
      {Json{{"query", "q"}, {"k", 0x1p63}},
       "Argument 'k' must be an integer within the 64-bit range, got 9.223372036854776e+18"},
      {Json{{"query", "q"}, {"k", std::uint64_t{10000000000000000000u}}},
       "Argument 'k' must be an integer within the 64-bit range, got 10000000000000000000"},
      {Json{{"query", "q"}, {"exact", "yes"}}, "Argument 'exact' must be of type boolean, got string"},
      {Json{{"query", "q"}, {"tags", {"a", 1}}}, "Argument 'tags[1]' must be of type string, got integer"},
      {Json{{"query", "q"}, {"filter", Json::object()}}, "Missing required argument: 'filter.org_id'"},
      {Json{{"query", "q"}, {"filter", "o1"}}, "Argument 'filter' must be of type object, got string"},
      {Json{{"query", "q"}, {"mode", "slow"}}, "Argument 'mode' must be one of ['fast', 'deep'], got 'slow'"},
      {Json{{"query", "q"}, {"org", 5}}, "Argument 'org' must be of type string or null, got integer"},
      {Json("just text"), "args must be a mapping of argument names to values, got string"},
  };
  for (const auto& c : cases) {
    try {
      validate_tool_arguments(search_schema(), c.args);
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "accepted " << c.args.dump();
    } catch (const utils::TypeError& e) {
      // Compares the whole text, so rewording a message in the validation code means updating this
      // table.
      EXPECT_EQ(std::string(e.what()), c.message) << c.args.dump();
    }
  }
}

TEST(ToolArguments, SchemaRefsResolve) {
  Json schema = Json::parse(R"({"type": "object", "properties": {"task": {"$ref": "#/$defs/T", "description": "d"}},
                                "required": ["task"], "$defs": {"T": {"type": "object",
                                "properties": {"id": {"type": "string"}}, "required": ["id"]}}})");
  Json r = resolve_schema_refs(schema);
  EXPECT_FALSE(r.contains("$defs"));
  EXPECT_EQ(r["properties"]["task"]["type"], "object");
  // The text comes from beside the reference; the definition T has no description of its own.
  EXPECT_EQ(r["properties"]["task"]["description"], "d");
  // Fails on the missing 'task.id', which shows that the definition was put in place: an
  // unexpanded reference declares no type and would accept the empty mapping.
  EXPECT_THROW(validate_against_schema(r, Json{{"task", Json::object()}}), utils::TypeError);
  // The walk skips "$defs" and enters through property "a". That puts A on the stack, and A's own
  // reference then finds itself there.
  Json cyc = Json::parse(R"({"$defs": {"A": {"$ref": "#/$defs/A"}}, "properties": {"a": {"$ref": "#/$defs/A"}}})");
  EXPECT_THROW(resolve_schema_refs(cyc), utils::ValueError);
}

TEST(StructuredTool, InvokeValidatesAndPassesRunConfig) {
  // Declared before the tool because the lambda writes to it by reference.
  Json seen_config;
  auto tool = StructuredTool::from_function("search", "Search things", search_schema(),
                                            [&](const Json& args, const Json& cfg) -> Json {
                                              seen_config = cfg;
                                              return Json{{"query", args["query"]}, {"k", args["k"]}};
                                            });
  Json cfg = {{"configurable", {{"user_id", "u1"}}}};
  // The function reads "k" although the caller gave none, so the 4 comes from validation. The
  // extra parentheses keep the macro from splitting the braced value at its commas.
  EXPECT_EQ(tool->invoke(Json{{"query", "x"}}, cfg), (Json{{"query", "x"}, {"k", 4}}));
  EXPECT_EQ(seen_config, cfg);
  EXPECT_THROW(tool->invoke(Json{{"k", 1}}), utils::TypeError);
  EXPECT_EQ(tool->type_name(), "StructuredTool");
}

TEST(StructuredTool, ToolDefinitionIsOpenAIForm) {
  auto tool = StructuredTool::from_function("search", "Search things", search_schema(),
                                            [](const Json&, const Json&) { return Json("x"); });
  Json def = tool->tool_definition();
  EXPECT_EQ(def["type"], "function");
  EXPECT_EQ(def["function"]["name"], "search");
  EXPECT_EQ(def["function"]["description"], "Search things");
  // The schema already has "type" and "properties", so nothing is added to it.
  EXPECT_EQ(def["function"]["parameters"], search_schema());
  // The same tool given twice is listed twice; duplicates are not merged.
  EXPECT_EQ(tool_definitions({tool, tool}).size(), 2u);
  EXPECT_THROW(tool_definitions({tool, nullptr}), utils::TypeError);
}

TEST(Tool, SingleTextInput) {
  auto upper = Tool::make(
      "upper",
      [](const std::string& s) -> Json {
        std::string o = s;
        // The cast to unsigned char is needed because toupper is undefined for negative values
        // other than EOF, and plain char may be signed.
        for (auto& c : o) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return o;
      },
      "Upper-cases text");
  EXPECT_EQ(upper->invoke("abc"), "ABC");
  // The key need not be "__arg1"; with a single entry only the value is used.
  EXPECT_EQ(upper->invoke(Json{{"text", "xy"}}), "XY");
  EXPECT_EQ(upper->invoke(Json{{"__arg1", "z"}}), "Z");
  EXPECT_EQ(upper->invoke(Json::object()), "");
  EXPECT_EQ(upper->invoke(nullptr), "");
  // The three refusals take different paths in prepare_input: too many entries, a single value
  // that is not text, and input that is neither text nor mapping.
  EXPECT_THROW(upper->invoke(Json{{"a", "x"}, {"b", "y"}}), utils::TypeError);
  EXPECT_THROW(upper->invoke(Json{{"a", 1}}), utils::TypeError);
  EXPECT_THROW(upper->invoke(Json(5)), utils::TypeError);
  EXPECT_EQ(upper->args_schema()["required"], Json::array({"__arg1"}));
  EXPECT_EQ(upper->type_name(), "Tool");
}

TEST(Tool, ConfigAwareFunctionAndMutableFields) {
  // The second parameter selects the overload that receives the run configuration. The lambda
  // indexes a const Json, so both keys must be in the configuration passed to invoke.
  auto who = Tool::make(
      "who", [](const std::string&, const Json& cfg) -> Json { return cfg["configurable"]["user_id"]; }, "");
  EXPECT_EQ(who->invoke("ignored", Json{{"configurable", {{"user_id", "u7"}}}}), "u7");
  who->set_description("Tells who asks");
  who->set_name("whoami");
  who->set_doc("doc text");
  // The new name shows up because the definition is built afresh on each call.
  EXPECT_EQ(who->tool_definition()["function"]["name"], "whoami");
  EXPECT_EQ(who->description(), "Tells who asks");
  EXPECT_EQ(*who->doc(), "doc text");
}

TEST(Tool, ErrorsOfTheFunctionReachTheCaller) {
  auto bad = Tool::make("bad", [](const std::string&) -> Json { throw utils::ValueError("boom"); }, "fails");
  // The input is valid, so the error comes from the function itself and arrives as the ValueError
  // it threw, not turned into a TypeError.
  EXPECT_THROW(bad->invoke("x"), utils::ValueError);
}

}  // namespace
}  // namespace corvantis::core
