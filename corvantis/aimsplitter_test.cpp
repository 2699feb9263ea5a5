/*
 * Checks the goal decomposer at three depths: with a scripted model in the same process, with a
 * real client against a fake HTTP service, and as the built program in a child process. The
 * scripted tests compare the result, the exact prompt and the log lines in order, mostly through
 * decompose_with_reply. The program tests share a fixture that owns the fake service and an empty
 * working directory, and they judge only exit status, output streams and the requests the service
 * received.
 */
#include "corvantis/aimsplitter.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "corvantis/clients/chat_openai.hpp"
#include "corvantis/core/messages.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/net/http.hpp"
#include "testing/deep_json.hpp"
#include "testing/fake_openai.hpp"
#include "testing/log_capture.hpp"
#include "testing/scripted_chat_model.hpp"
#include "testing/support.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using corvantis::GoalDecomposer;
using corvantis::Json;
using corvantis::testing::LogCapture;
using corvantis::testing::ScriptedChatModel;

const char* const kLogger = "corvantis.aimsplitter";

// Spells the prompt out again instead of using kDecompositionTemplate, so that an accidental
// change to the template fails the tests. Called with "{input_statement}" it gives the unfilled
// template text itself.
std::string expected_prompt(const std::string& statement) {
  return "You are a planning assistant. Given the following input, extract a high-level goal and break it down "
         "into clear objectives. \nInput: " +
         statement + "\n\nReturn a JSON object with keys 'goal' and 'objectives' (a list).";
}

// What one run left behind: the returned value, the decomposer's own log records in order, and the
// calls the model received.
struct Outcome {
  Json result;
  std::vector<corvantis::testing::LogRecord> records;
  std::vector<ScriptedChatModel::Call> calls;
};

// Runs one statement against one canned reply. An exception from decompose leaves this helper, so
// tests that expect one build the model and decomposer themselves.
Outcome decompose_with_reply(const std::string& statement, const std::string& reply) {
  auto model = std::make_shared<ScriptedChatModel>();
  model->push_text(reply);
  // The capture starts before the decomposer is built, so record 0 is the constructor's line, 1
  // the statement, 2 the raw reply at debug level, and the outcome follows from 3.
  LogCapture logs;
  GoalDecomposer decomposer(model);
  Outcome run;
  run.result = decomposer.decompose(statement);
  // Other loggers may write during the run; without this filter the fixed record positions used by
  // the tests would shift.
  for (const auto& r : logs.records()) {
    if (r.logger == kLogger) run.records.push_back(r);
  }
  run.calls = model->calls();
  return run;
}

TEST(GoalDecomposer, ObjectReplyIsReturnedAsParsedWithExactPromptAndLines) {
  const std::string reply =
      R"({"goal": "Improve health", "objectives": ["Exercise more", "Eat better"], "horizon": 3, "why": null})";
  Outcome run = decompose_with_reply("I want to be healthier.", reply);
  EXPECT_EQ(run.result, Json::parse(reply));
  EXPECT_EQ(run.result.begin().key(), "goal");  // key order as written

  // These are ASSERT checks because the lines after them index into the vectors, which would be
  // undefined on an empty one.
  ASSERT_EQ(run.calls.size(), 1u);
  ASSERT_EQ(run.calls[0].messages.size(), 1u);
  EXPECT_EQ(run.calls[0].messages[0].type_name(), "human");
  EXPECT_EQ(run.calls[0].messages[0].text(), expected_prompt("I want to be healthier."));

  ASSERT_EQ(run.records.size(), 4u);
  EXPECT_EQ(run.records[0].message, "Initializing GoalDecomposer");
  EXPECT_EQ(run.records[1].message, "Decomposing goal from statement: I want to be healthier.");
  EXPECT_EQ(run.records[2].level, spdlog::level::debug);
  EXPECT_EQ(run.records[2].message, "Raw decomposition response: " + reply);
  EXPECT_EQ(run.records[3].level, spdlog::level::info);
  // The text also pins key order: objectives stands before horizon as in the reply, where sorted
  // keys would swap them. Null is written as None.
  EXPECT_EQ(run.records[3].message,
            "Decomposition result: {'goal': 'Improve health', 'objectives': ['Exercise more', 'Eat better'], "
            "'horizon': 3, 'why': None}");
}

TEST(GoalDecomposer, TemplateConstantAndChain) {
  auto model = std::make_shared<ScriptedChatModel>();
  GoalDecomposer decomposer(model);
  EXPECT_EQ(decomposer.template_()->template_text(), expected_prompt("{input_statement}"));
  EXPECT_EQ(decomposer.template_()->input_variables(), std::vector<std::string>{"input_statement"});
  EXPECT_EQ(decomposer.llm().get(), model.get());
  EXPECT_EQ(decomposer.logger()->name(), kLogger);
  EXPECT_THROW(GoalDecomposer(nullptr), corvantis::utils::ValueError);
}

// Replies that are not exactly one JSON value (white space aside): the WARNING line and the whole
// reply as the goal.
TEST(GoalDecomposer, RepliesThatDoNotParseFallBackToTheRawReply) {
  // In order: a fenced block, text before the object, text after it, an empty reply, plain prose,
  // and two extremely nested values. The first three contain a valid object, which must not be dug
  // out.
  const std::vector<std::string> replies = {
      "```json\n{\"goal\": \"g\", \"objectives\": []}\n```",
      "Here you go: {\"goal\": \"g\", \"objectives\": []}",
      "{\"goal\": \"g\", \"objectives\": []} Hope this helps!",
      "",
      "Just exercise.",
      // nested a million levels deep: not JSON, never a crash
      corvantis::testing::nested_json_arrays(corvantis::testing::kMillionLevels),
      corvantis::testing::nested_json_objects(corvantis::testing::kMillionLevels),
  };
  for (const auto& reply : replies) {
    Outcome run = decompose_with_reply("s", reply);
    EXPECT_EQ(run.result, (Json{{"goal", reply}, {"objectives", Json::array()}})) << reply.substr(0, 40);
    // One record more than a parsed reply gives: the warning takes position 3 and pushes the
    // result line to 4.
    ASSERT_EQ(run.records.size(), 5u) << reply.substr(0, 40);
    EXPECT_EQ(run.records[3].level, spdlog::level::warn);
    EXPECT_EQ(run.records[3].message.rfind("Failed to parse decomposition JSON: ", 0), 0u) << run.records[3].message;
    // Something must follow the prefix, so an empty parser message would fail here.
    EXPECT_GT(run.records[3].message.size(), std::string("Failed to parse decomposition JSON: ").size());
    EXPECT_EQ(run.records[4].message,
              "Decomposition result: {'goal': " + corvantis::core::repr_string(reply) + ", 'objectives': []}");
  }
}

// A reply whose JSON would take many times its size in memory is not read; the raw reply is the
// goal, as for any reply that does not parse.
TEST(GoalDecomposer, ReplyThatWouldExpandManyTimesIsNotRead) {
  std::string tiny = "{\"goal\": \"g\", \"objectives\": [";
  // Builds 500,001 empty arrays in about 1.5 MB of text. Nesting is only three levels, so the
  // depth limit does not apply and the cost check has to catch it.
  for (int i = 0; i < 500'000; ++i) tiny += "[],";
  tiny += "[]]}";
  Outcome run = decompose_with_reply("s", tiny);
  EXPECT_EQ(run.result, (Json{{"goal", tiny}, {"objectives", Json::array()}}));
  ASSERT_EQ(run.records.size(), 5u);
  EXPECT_EQ(run.records[3].message,
            "Failed to parse decomposition JSON: the reply's JSON would take too much memory to read");
}

TEST(GoalDecomposer, WhiteSpaceAroundTheObjectParses) {
  Outcome run = decompose_with_reply("s", "\n\n  {\"goal\": \"g\"}\t\r\n ");
  EXPECT_EQ(run.result, (Json{{"goal", "g"}}));  // no objectives key is added
  for (const auto& r : run.records) EXPECT_NE(r.level, spdlog::level::warn);
  EXPECT_EQ(run.records.back().message, "Decomposition result: {'goal': 'g'}");
}

TEST(GoalDecomposer, JsonNullGivesNoMapping) {
  Outcome run = decompose_with_reply("s", " null ");
  EXPECT_TRUE(run.result.is_null());
  EXPECT_EQ(run.records.back().message, "Decomposition result: None");
}

TEST(GoalDecomposer, OtherJsonKindsAreLoggedThenRefused) {
  // 42 and -7 are both listed because the parser stores them as different integer types that must
  // share one name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[\"a\", \"b\"]", "list"}, {"\"just text\"", "str"}, {"42", "int"},
      {"-7", "int"},              {"2.5", "float"},         {"true", "bool"}};
  for (const auto& [reply, kind] : cases) {
    auto model = std::make_shared<ScriptedChatModel>();
    model->push_text(reply);
    GoalDecomposer decomposer(model);
    // Started after the constructor has logged, so the info lines counted below are just the
    // statement and the result.
    LogCapture logs;
    try {
      decomposer.decompose("s");
      ADD_FAILURE() << "accepted " << reply;
    } catch (const corvantis::utils::TypeError& e) {
      EXPECT_EQ(std::string(e.what()), "Expected dict, got " + kind);
    }
    auto info = logs.messages(kLogger, spdlog::level::info);
    ASSERT_EQ(info.size(), 2u);
    EXPECT_EQ(info[1].rfind("Decomposition result: ", 0), 0u);
  }
  // A second refused list shows how values are written in the log: the real 1.0 keeps its fraction
  // and is not shortened to 1.
  auto model = std::make_shared<ScriptedChatModel>();
  model->push_text("[\"a\", 1.0]");
  LogCapture logs;
  EXPECT_THROW(GoalDecomposer(model).decompose("s"), corvantis::utils::TypeError);
  EXPECT_TRUE(logs.contains("Decomposition result: ['a', 1.0]"));
}

TEST(GoalDecomposer, LongStatementIsLoggedWhole) {
  std::string statement;
  // Adds up to 7,890 characters: 10 pieces of 8, 90 of 9 and 700 of 10.
  for (int i = 0; i < 800; ++i) statement += "step " + std::to_string(i) + "; ";
  ASSERT_GT(statement.size(), 5000u);
  Outcome run = decompose_with_reply(statement, "{\"goal\": \"g\", \"objectives\": []}");
  EXPECT_EQ(run.records[1].message, "Decomposing goal from statement: " + statement);
  EXPECT_EQ(run.calls[0].messages[0].text(), expected_prompt(statement));
}

TEST(GoalDecomposer, BracesInTheStatementAreNotPlaceholders) {
  // The statement contains the template's own placeholder name; a second round of filling would
  // replace it or fail on {x}. The reply {} also shows that an empty object is returned without
  // added keys.
  Outcome run = decompose_with_reply("use {input_statement} and {x}", "{}");
  EXPECT_EQ(run.calls[0].messages[0].text(), expected_prompt("use {input_statement} and {x}"));
  EXPECT_EQ(run.result, Json::object());
}

TEST(GoalDecomposer, InvalidTextIsRefusedBeforeAnythingRuns) {
  auto model = std::make_shared<ScriptedChatModel>();
  GoalDecomposer decomposer(model);
  LogCapture logs;
  try {
    // The byte FF can't occur anywhere in valid UTF-8.
    decomposer.decompose(std::string("bad \xFF byte"));
    FAIL();
  } catch (const corvantis::utils::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("input_statement"), std::string::npos);
  }
  // The constructor's line came before the capture, so an empty log means that decompose refused
  // the text before its own first line.
  EXPECT_TRUE(logs.records().empty());
  EXPECT_EQ(model->call_count(), 0u);
}

TEST(GoalDecomposer, ModelErrorPassesAfterOnlyTheOpeningLine) {
  auto model = std::make_shared<ScriptedChatModel>();
  // The chain runs outside the try block in decompose, so a failing model is not mistaken for an
  // unreadable reply and no fallback mapping is made.
  model->push_throw(corvantis::utils::KeyError("model down"));
  GoalDecomposer decomposer(model);
  LogCapture logs;
  try {
    decomposer.decompose("s");
    FAIL();
  } catch (const corvantis::utils::KeyError& e) {
    EXPECT_STREQ(e.what(), "model down");
  }
  EXPECT_EQ(logs.messages(kLogger), std::vector<std::string>{"Decomposing goal from statement: s"});
}

TEST(GoalDecomposer, OverTheFakeService) {
  corvantis::testing::FakeOpenAI server;
  server.start();
  // The rules match on "Input: " plus the statement, as the filled prompt contains it. A statement
  // that fits neither rule, such as "other", gets the fenced default, which must come back as the
  // raw goal.
  server.load_script(Json{
      {"rules", Json::array({Json{{"match", {{"last_message_contains", "Input: walk"}}},
                                  {"reply", {{"content", "{\"goal\": \"Walk\", \"objectives\": [\"Buy shoes\"]}"}}}},
                             Json{{"match", {{"last_message_contains", "Input: fail"}}},
                                  {"reply", {{"status", 503}, {"body", "overloaded"}}}}})},
      {"default", {{"content", "```json\n{\"goal\": \"x\"}\n```"}}}});
  auto client = std::make_shared<corvantis::core::ChatOpenAI>(corvantis::core::ChatOpenAIOptions{
      .model = "fake-gpt", .api_key = "sk-test", .base_url = server.base_url(), .timeout = 10.0});
  GoalDecomposer decomposer(client);

  EXPECT_EQ(decomposer.decompose("walk"), (Json{{"goal", "Walk"}, {"objectives", {"Buy shoes"}}}));
  auto requests = server.chat_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["messages"], Json::array({{{"role", "user"}, {"content", expected_prompt("walk")}}}));

  EXPECT_EQ(decomposer.decompose("other"),
            (Json{{"goal", "```json\n{\"goal\": \"x\"}\n```"}, {"objectives", Json::array()}}));
  // A 503 from the service must reach the caller with its status intact, not become a goal.
  try {
    decomposer.decompose("fail");
    FAIL();
  } catch (const corvantis::net::HttpError& e) {
    EXPECT_EQ(e.status(), 503);
  }
}

// The program: Mindmint's default model from the legacy settings (the settings file of the working
// directory when there is one, the environment for the key and the service address), pointed at
// the fake service.
class AimsplitterProgram : public ::testing::Test {
 protected:
  // The service has to be running before run() puts its base_url into the child's environment.
  void SetUp() override { server.start(); }
  corvantis::testing::ProcessResult run() {
    return corvantis::testing::run_process(
        {corvantis::testing::program_path("corvantis-aimsplitter").string()},
        {"OPENAI_API_KEY=sk-program-key", "OPENAI_BASE_URL=" + server.base_url()},
        cwd.str(), "", {"CV_CONFIG_FILE", "TEMPERATURE", "CV_LOG_LEVEL", "LLM_TIMEOUT"});
  }
  // Matches on the opening words of the decomposition prompt, so other requests, such as the
  // verification ping, get "pong" and do not use the scripted reply.
  void reply_with(const Json& reply) {
    server.load_script(Json{{"rules", Json::array({Json{{"match", {{"last_message_contains", "planning assistant"}}},
                                                        {"reply", reply}}})},
                            {"default", {{"content", "pong"}}}});
  }
  corvantis::testing::FakeOpenAI server;
  // googletest builds a new fixture for each test, so a settings file written here by one test is
  // not seen by the next.
  corvantis::testing::TempDir cwd;
};

TEST_F(AimsplitterProgram, PrintsGoalAndObjectives) {
  {
    // The inner block closes the stream, so the settings are fully written before the child
    // process reads them.
    std::ofstream settings(cwd.path() / "corvantis.toml");
    settings << "LLM_PROVIDER = \"openai\"\nOPENAI_MODEL = \"fake-gpt\"\n";
  }
  reply_with({{"content", "{\"goal\": \"Improve my health\", \"objectives\": [\"Exercise three times a week\", "
                          "\"Eat more vegetables\"]}"}});
  auto r = run();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Decomposed Goal: Improve my health\n"
            "Objectives: ['Exercise three times a week', 'Eat more vegetables']\n");
  // One verification ping, then the decomposition of the fixed statement.
  auto requests = server.chat_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["model"], "fake-gpt");
  EXPECT_EQ(requests[1]["messages"],
            Json::array({{{"role", "user"},
                          {"content", expected_prompt(
                                          "I want to improve my health by exercising more and eating better.")}}}));
  EXPECT_EQ(server.requests().back().api_key(), "sk-program-key");
}

TEST_F(AimsplitterProgram, MissingObjectivesPrintNoneAndTextRepliesBecomeTheGoal) {
  reply_with({{"content", "{\"goal\": [\"walk\", \"cook\"]}"}});
  auto r = run();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The goal here is a list, which nothing checks, and it prints in list form. The absent
  // objectives key prints as None, unlike the empty list of the fallback below.
  EXPECT_EQ(r.out, "Decomposed Goal: ['walk', 'cook']\nObjectives: None\n");
  EXPECT_EQ(server.chat_requests().back()["model"], "o4-mini");  // the legacy default model

  server.clear_requests();
  reply_with({{"content", "Exercise and eat well."}});
  r = run();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Decomposed Goal: Exercise and eat well.\nObjectives: []\n");
}

TEST_F(AimsplitterProgram, FailuresEndTheRunWithoutShowingTheKey) {
  reply_with({{"content", "[1, 2]"}});
  auto r = run();
  EXPECT_EQ(r.exit_code, 1);
  // Nothing is printed until decompose has returned an object, so a failed run leaves standard
  // output empty.
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Expected dict, got list"), std::string::npos) << r.err;

  // A JSON null answer leaves no mapping to print from: the run ends with an error, not a crash.
  reply_with({{"content", "null"}});
  r = run();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("decomposition returned None"), std::string::npos) << r.err;

  // The refusal text has a slot for the key, and the last check below requires that the key given
  // to the child in run() does not appear in its error output.
  server.set_failure(401, R"({"error": {"message": "Incorrect API key provided: {api_key}"}})");
  r = run();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Traceback"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("sk-program-key"), std::string::npos) << r.err;
}

}  // namespace
