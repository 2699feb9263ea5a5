/*
 * Tests the plan records and the planner with a scripted chat model, then with a fake HTTP service
 * behind ChatOpenAI. Most planner tests queue a reply, build an architect on that model, call
 * plan_task and compare the returned plan, the messages sent and the log lines. Replies must be
 * queued, or a fallback set, before planning, and where a LogCapture is created decides whether
 * the constructor's log line is among those compared. A hand-moved clock makes the logged
 * durations exact. The log lines are compared word for word in many places, so rewording one in
 * the planner means changing it here too.
 */
#include "corvantis/agents/architect.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvantis/clients/chat_openai.hpp"
#include "corvantis/core/messages.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/net/http.hpp"
#include "testing/fake_openai.hpp"
#include "testing/log_capture.hpp"
#include "testing/scripted_chat_model.hpp"
#include "testing/support.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using corvantis::Json;
using corvantis::agents::AgentArchitect;
using corvantis::agents::ExecutionPlan;
using corvantis::agents::SubTask;
using corvantis::core::AIMessage;
using corvantis::testing::LogCapture;
using corvantis::testing::ScriptedChatModel;

const char* const kLogger = "corvantis.agents.architect";

// The planning prompt, line by line as the system message must carry it.
std::string expected_planning_prompt(const std::string& tools_desc, const std::string& format_instructions) {
  // The prompt is spelled out again here and not read from kPlanningPrompt, so an accidental edit
  // of the constant fails the comparison. Adjacent literals without a comma between them join into
  // one line, as in the guideline on conversational questions.
  const std::vector<std::string> lines = {
      "You are an expert AI Agent Architect.",
      "Your goal is to analyze a user request and break it down into a set of efficient subtasks.",
      "For each subtask, you must:",
      "1. Identify the specific tools needed from the available list.",
      "2. Write a specialized system prompt for the sub-agent that will execute this task.",
      "3. Determine dependencies to enable parallel execution where possible.",
      "",
      "AVAILABLE TOOLS:",
      tools_desc,
      "",
      "GUIDELINES:",
      "- CRITICAL: You MUST ALWAYS respond with valid JSON matching the schema below. Never respond with plain text.",
      "- Be precise with tool names. Only use provided tools.",
      "- Never invent tool names. Use exact names from AVAILABLE TOOLS only.",
      "- Keep system prompts focused on the specific subtask.",
      "- If a task depends on the output of another, list it in 'depends_on'.",
      "- If tasks are independent, leave 'depends_on' empty to allow parallel execution.",
      "- If the request is simple (single step), create a plan with just one task.",
      "- For simple conversational questions that need no tools (e.g. greetings, personal questions, general "
      "knowledge), create a single task with \"tool_names\": [] and a system prompt instructing the agent to "
      "answer directly from context.",
      "- If pre-fetched/injected context already contains enough information to answer, prefer a single task "
      "with \"tool_names\": [].",
      "",
      format_instructions,
  };
  // The last line gets its newline too, so the expected message ends with "\n" after the format
  // instructions.
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The second task names a tool that the callers never describe, so a test accepting this plan also
// shows that tool names are not checked. The text is pure ASCII, which lets its byte size serve as
// its character count.
const char* const kTwoTaskPlan = R"({
  "goal": "Report the weather in Paris and convert it",
  "tasks": [
    {"id": "task_1", "description": "Look up the weather", "tool_names": ["get_weather"],
     "system_prompt": "You fetch weather.", "depends_on": []},
    {"id": "task_2", "description": "Convert units", "tool_names": ["convert", "invented_tool"],
     "system_prompt": "You convert units.", "depends_on": ["task_1"]}
  ]
})";

// A steady clock that only moves when the test moves it.
struct ManualClock {
  // The counter is shared, not copied: the function handed to the architect and the test's own
  // ManualClock must see the same time. The start value of one second has no effect on results,
  // since only differences between two readings are logged.
  std::shared_ptr<std::atomic<long long>> ns = std::make_shared<std::atomic<long long>>(1'000'000'000);
  AgentArchitect::Clock fn() const {
    // Capturing the shared pointer by value keeps the counter alive for as long as the architect
    // holds the function, even if the ManualClock is gone.
    auto n = ns;
    return [n] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(n->load())); };
  }
  void advance(std::chrono::nanoseconds d) const { ns->fetch_add(d.count()); }
};

// With the default level of -1 the lines of all levels come back in the order logged, so a
// comparison with a full list also proves that no further line was written by this logger.
std::vector<std::string> architect_lines(const LogCapture& logs, int level = -1) {
  return logs.messages(kLogger, level);
}

TEST(PlanRecords, SchemaCarriesFieldsTypesRequiredAndDescriptions) {
  const Json& sub = SubTask::json_schema();
  // Arrays compare in order, so this also fixes the order of the required fields. depends_on is
  // missing from the list because it has a default.
  EXPECT_EQ(sub["required"], Json::array({"id", "description", "tool_names", "system_prompt"}));
  std::vector<std::string> order;
  // Iterating the properties gives them in the order the schema stores them, which must be the
  // declaration order of the struct.
  for (const auto& [k, v] : sub["properties"].items()) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"id", "description", "tool_names", "system_prompt", "depends_on"}));
  EXPECT_EQ(sub["properties"]["id"]["description"], "Unique identifier for the subtask (e.g., 'task_1')");
  EXPECT_EQ(sub["properties"]["description"]["description"], "Description of what this subtask does");
  EXPECT_EQ(sub["properties"]["tool_names"]["description"], "List of exact tool names required for this subtask");
  EXPECT_EQ(sub["properties"]["system_prompt"]["description"],
            "Specialized system prompt for the agent executing this subtask");
  EXPECT_EQ(sub["properties"]["depends_on"]["description"],
            "List of task IDs that must complete before this one starts");
  EXPECT_EQ(sub["properties"]["depends_on"]["default"], Json::array());
  EXPECT_EQ(sub["properties"]["tool_names"]["items"]["type"], "string");

  const Json& plan = ExecutionPlan::json_schema();
  EXPECT_EQ(plan["required"], Json::array({"goal", "tasks"}));
  EXPECT_EQ(plan["properties"]["goal"]["description"], "The overall goal of the execution plan");
  EXPECT_EQ(plan["properties"]["tasks"]["description"], "List of subtasks to execute");
  // A task is described by reference and not inline, so the definition has to be stored under
  // exactly this path.
  EXPECT_EQ(plan["properties"]["tasks"]["items"]["$ref"], "#/$defs/SubTask");
}

TEST(PlanRecords, FormatInstructionsCarryTheSchema) {
  // No reply is queued because only the parser is used and the model is never called.
  AgentArchitect architect(std::make_shared<ScriptedChatModel>());
  const std::string fi = architect.parser().get_format_instructions();
  for (const char* needle :
       {"\"goal\"", "\"tasks\"", "\"tool_names\"", "\"depends_on\"", "\"required\"", "\"string\"", "\"array\"",
        "The overall goal of the execution plan", "List of subtasks to execute",
        "Unique identifier for the subtask (e.g., 'task_1')", "Description of what this subtask does",
        "List of exact tool names required for this subtask",
        "Specialized system prompt for the agent executing this subtask",
        "List of task IDs that must complete before this one starts"}) {
    // Each needle is printed on failure, since the instructions are long and the line number alone
    // would not tell which piece is missing.
    EXPECT_NE(fi.find(needle), std::string::npos) << needle;
  }
}

TEST(PlanRecords, ValidationChecksPresenceAndTypesOnly) {
  // Repeated ids, unknown dependencies, unknown tools and an empty task list all validate.
  Json loose = {{"goal", "g"},
                {"tasks", Json::array({{{"id", "x"}, {"description", "d"}, {"tool_names", Json::array()},
                                        {"system_prompt", "p"}, {"depends_on", {"nowhere"}}},
                                       {{"id", "x"}, {"description", "d"}, {"tool_names", {"nope"}},
                                        {"system_prompt", "p"}}})}};
  // Both tasks carry the id "x", one depends on "nowhere" and one wants the tool "nope".
  // Acceptance here means that code which runs a plan has to cope with such values itself.
  ExecutionPlan plan = ExecutionPlan::from_json(loose);
  ASSERT_EQ(plan.tasks.size(), 2u);
  EXPECT_EQ(plan.tasks[0].depends_on, std::vector<std::string>{"nowhere"});
  EXPECT_TRUE(plan.tasks[1].depends_on.empty());
  // Required means present, not filled: an empty goal and an empty task list both pass.
  EXPECT_EQ(ExecutionPlan::from_json(Json{{"goal", ""}, {"tasks", Json::array()}}).tasks.size(), 0u);
  // Round trip keeps order and values.
  EXPECT_EQ(ExecutionPlan::from_json(plan.to_json()), plan);
  // The second input record had no depends_on, yet the output writes it as an empty list, so a
  // written record is always complete and its keys follow the declaration order.
  EXPECT_EQ(plan.tasks[1].to_json().dump(),
            R"({"id":"x","description":"d","tool_names":["nope"],"system_prompt":"p","depends_on":[]})");

  struct Case {
    Json value;
    // Text that must occur in the error, normally the name of the offending field.
    std::string message_part;
  };
  // The first two cases lack a required field, the next two have a wrong type at the top level,
  // and three more put the error inside a task, so the nested record's error must still name its
  // own field. The last case is not an object at all, which leaves no field to name.
  const std::vector<Case> bad = {
      {Json{{"tasks", Json::array()}}, "goal"},
      {Json{{"goal", "g"}}, "tasks"},
      {Json{{"goal", 5}, {"tasks", Json::array()}}, "goal"},
      {Json{{"goal", "g"}, {"tasks", Json::object()}}, "tasks"},
      {Json{{"goal", "g"},
            {"tasks", {{{"id", "t"}, {"description", "d"}, {"tool_names", Json::array()}}}}},
       "system_prompt"},
      {Json{{"goal", "g"},
            {"tasks", {{{"id", "t"}, {"description", "d"}, {"tool_names", {1}}, {"system_prompt", "p"}}}}},
       "tool_names"},
      {Json{{"goal", "g"},
            {"tasks",
             {{{"id", 1}, {"description", "d"}, {"tool_names", Json::array()}, {"system_prompt", "p"}}}}},
       "id"},
      {Json::array(), ""},
  };
  for (const auto& c : bad) {
    try {
      ExecutionPlan::from_json(c.value);
      // ADD_FAILURE records the failure and goes on, so one wrongly accepted value does not hide
      // the remaining cases.
      ADD_FAILURE() << "accepted " << c.value.dump();
    } catch (const corvantis::utils::TypeError& e) {
      // For the last case the part is empty, and an empty string is found in any text, so there
      // only the exception type counts.
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
  }
}

TEST(AgentArchitect, ValidPlanFromScriptedModelWithExactPromptAndLogLines) {
  LogCapture logs;
  ManualClock clock;
  auto model = std::make_shared<ScriptedChatModel>("fake-gpt");
  // The reply function moves the clock while the model call is running, between the architect's
  // two readings. That is why the log line below can demand exactly 42ms.
  model->push([&](const std::vector<corvantis::core::Message>&, const corvantis::core::InvokeOptions&) {
    clock.advance(std::chrono::milliseconds(42));
    return AIMessage(kTwoTaskPlan);
  });
  AgentArchitect architect(model, clock.fn());
  // The braces in the tool text and in the request must come through literally. A template filler
  // that scanned inserted text again would trip over {city}.
  const std::string tools = "- get_weather: Weather for a city {city}\n- convert: Unit conversion";
  const std::string task = "What is the weather in Paris, in Fahrenheit? {not a placeholder}";
  ExecutionPlan plan = architect.plan_task(task, tools);

  // ASSERT is used because the next line reads calls()[0], which needs at least one recorded call.
  ASSERT_EQ(model->call_count(), 1u);
  const auto sent = model->calls()[0].messages;
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].type_name(), "system");
  EXPECT_EQ(sent[1].type_name(), "human");
  // The tool description and the instructions belong in the system message, and the request stays
  // alone in the human message.
  EXPECT_EQ(sent[0].text(), expected_planning_prompt(tools, architect.parser().get_format_instructions()));
  EXPECT_EQ(sent[1].text(), task);

  EXPECT_EQ(plan.goal, "Report the weather in Paris and convert it");
  ASSERT_EQ(plan.tasks.size(), 2u);
  EXPECT_EQ(plan.tasks[0].id, "task_1");
  EXPECT_EQ(plan.tasks[1].tool_names, (std::vector<std::string>{"convert", "invented_tool"}));
  EXPECT_EQ(plan.tasks[1].depends_on, std::vector<std::string>{"task_1"});
  EXPECT_EQ(plan.tasks[1].system_prompt, "You convert units.");

  // The log counts characters, and size() counts bytes. They agree here because the reply is
  // ASCII.
  const size_t reply_chars = std::string(kTwoTaskPlan).size();
  // The complete sequence of one successful plan, constructor line included, since the capture was
  // opened before the architect was built. The nested tool names keep one inner list per task, in
  // plan order.
  EXPECT_EQ(architect_lines(logs),
            (std::vector<std::string>{
                "AgentArchitect initialized with LLM=fake-gpt",
                "Architect planning: task_chars=" + std::to_string(task.size()) +
                    " tools_desc_chars=" + std::to_string(tools.size()),
                "Architect task preview: " + task,
                "Architect LLM invoke completed in 42ms, response_chars=" + std::to_string(reply_chars),
                "Architect plan: goal=Report the weather in Paris and convert it tasks=2 "
                "tool_names=[['get_weather'], ['convert', 'invented_tool']]",
            }));
  // The preview is the only DEBUG line on success; the raw reply is logged only when parsing
  // fails.
  EXPECT_EQ(architect_lines(logs, spdlog::level::debug),
            std::vector<std::string>{"Architect task preview: " + task});
}

// Passing the placeholders as their own values turns the expected prompt back into the unfilled
// template, so the same helper checks the constant.
TEST(AgentArchitect, PlanningPromptConstantIsTheTwentyTwoLines) {
  EXPECT_EQ(std::string(corvantis::agents::kPlanningPrompt),
            expected_planning_prompt("{tools_desc}", "{format_instructions}"));
}

TEST(AgentArchitect, FencedReplyParses) {
  auto model = std::make_shared<ScriptedChatModel>();
  // The reply has a sentence before the fence as well, so the parser must find the JSON block and
  // not merely trim the ends.
  model->push_text(std::string("Here is the plan:\n```json\n") + kTwoTaskPlan + "\n```\n");
  AgentArchitect architect(model);
  ExecutionPlan plan = architect.plan_task("weather", "tools");
  EXPECT_EQ(plan.tasks.size(), 2u);
}

// Plans longer than CV_MAX_PLAN_TASKS (default 100) are refused with the count and the limit.
TEST(AgentArchitect, PlansLongerThanTheSettingAreRefused) {
  // Builds the JSON text of a plan with n minimal tasks, t0 to t(n-1). They omit depends_on, which
  // is optional.
  auto plan_of = [](int n) {
    Json tasks = Json::array();
    for (int i = 0; i < n; ++i)
      tasks.push_back(Json{{"id", "t" + std::to_string(i)}, {"description", "d"}, {"tool_names", Json::array()},
                           {"system_prompt", "p"}});
    return Json{{"goal", "g"}, {"tasks", tasks}}.dump();
  };
  // Each call gets its own model with one queued reply, so a refused plan leaves nothing behind
  // for the next case.
  auto plan = [&](int n) {
    auto model = std::make_shared<ScriptedChatModel>();
    model->push_text(plan_of(n));
    return AgentArchitect(model).plan_task("t", "tools");
  };
  // The variable might be set in the environment running the tests, so it is removed before the
  // default limit is checked.
  corvantis::testing::EnvGuard unset("CV_MAX_PLAN_TASKS", std::nullopt);
  // The limit is inclusive: 100 tasks pass here, and the first entry of the table below shows that
  // 101 do not.
  EXPECT_EQ(plan(100).tasks.size(), 100u);
  // An entry with nullopt runs with the variable unset and so meets the default limit. The
  // settings "0" and "lots" refuse even a plan of one task, because the setting itself is not a
  // positive integer.
  const struct {
    std::optional<std::string> setting;
    int tasks;
    std::string error;
  } refused[] = {
      {std::nullopt, 101, "the plan has 101 subtasks, more than the 100 allowed (CV_MAX_PLAN_TASKS)"},
      {std::nullopt, 10'000, "the plan has 10000 subtasks, more than the 100 allowed (CV_MAX_PLAN_TASKS)"},
      {"3", 4, "the plan has 4 subtasks, more than the 3 allowed (CV_MAX_PLAN_TASKS)"},
      {"0", 1, "CV_MAX_PLAN_TASKS must be a positive integer"},
      {"lots", 1, "CV_MAX_PLAN_TASKS must be a positive integer"},
  };
  for (const auto& c : refused) {
    corvantis::testing::EnvGuard setting("CV_MAX_PLAN_TASKS", c.setting);
    try {
      (void)plan(c.tasks);
      ADD_FAILURE() << c.tasks << " tasks planned";
    } catch (const corvantis::core::OutputParserException& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
  // The variable can raise the limit as well as lower it: 500 tasks pass although the default is
  // 100.
  corvantis::testing::EnvGuard more("CV_MAX_PLAN_TASKS", "500");
  EXPECT_EQ(plan(500).tasks.size(), 500u);
}

TEST(AgentArchitect, MissingDependsOnGivesSeparateEmptyLists) {
  auto model = std::make_shared<ScriptedChatModel>();
  // Neither task mentions depends_on, so both lists come from the default.
  model->push_text(R"({"goal": "g", "tasks": [
    {"id": "a", "description": "d", "tool_names": [], "system_prompt": "p"},
    {"id": "b", "description": "d", "tool_names": [], "system_prompt": "p"}]})");
  AgentArchitect architect(model);
  ExecutionPlan plan = architect.plan_task("t", "tools");
  ASSERT_EQ(plan.tasks.size(), 2u);
  EXPECT_TRUE(plan.tasks[0].depends_on.empty());
  EXPECT_TRUE(plan.tasks[1].depends_on.empty());
  // Adding to one task's list must not show up in the other, as it would if the default were a
  // single shared list.
  plan.tasks[0].depends_on.push_back("x");
  EXPECT_TRUE(plan.tasks[1].depends_on.empty());
}

// Replies that hold no valid plan: the ERROR line with the error's text, the raw reply (first
// 500 characters) at DEBUG, and the parser's own exception reaches the caller.
TEST(AgentArchitect, UnparsableRepliesAreLoggedAndRaised) {
  // 29 characters of text and 600 of filler give 629, which makes this the only reply longer than
  // the 500 that are logged.
  const std::string long_text = "I cannot produce JSON today. " + std::string(600, 'x');
  const std::vector<std::string> replies = {
      R"({"goal": "g", "tasks": [{"id": "a", "description": "d", "tool_names": []}]})",  // no system_prompt
      "Sure! Step one: look up the weather.",                                            // plain text
      R"({"goal": "g", "tasks": [)",                                                     // truncated JSON
      long_text,
  };
  for (const auto& reply : replies) {
    // A new capture for each reply, so the counts below cover one plan only.
    LogCapture logs;
    auto model = std::make_shared<ScriptedChatModel>();
    model->push_text(reply);
    AgentArchitect architect(model);
    try {
      architect.plan_task("t", "tools");
      ADD_FAILURE() << "no error for " << reply;
    } catch (const corvantis::core::OutputParserException& e) {
      // The ERROR line repeats the text of the very exception the caller receives, so the log and
      // the caller's report can be matched.
      EXPECT_EQ(architect_lines(logs, spdlog::level::err),
                std::vector<std::string>{std::string("Failed to parse execution plan: ") + e.what()});
      // The exception keeps the whole reply; only the log line is cut to 500.
      EXPECT_EQ(e.llm_output(), reply);
    }
    auto debug = architect_lines(logs, spdlog::level::debug);
    // The two DEBUG lines are the task preview, written before the call, and the raw reply,
    // written after the parse failed.
    ASSERT_EQ(debug.size(), 2u);
    EXPECT_EQ(debug[1], "Raw response: " + reply.substr(0, 500));
    // The plan line is written only after a successful parse, so a failed reply must not leave
    // one.
    EXPECT_FALSE(logs.contains("Architect plan:"));
  }
}

TEST(AgentArchitect, EmptyReplyLogsZeroCharactersThenFails) {
  LogCapture logs;
  auto model = std::make_shared<ScriptedChatModel>();
  model->push_text("");
  AgentArchitect architect(model);
  EXPECT_THROW(architect.plan_task("t", "tools"), corvantis::core::OutputParserException);
  auto info = architect_lines(logs, spdlog::level::info);
  // The constructor line, the planning line and the timing line. An empty reply still counts as a
  // completed call, so the timing line comes before the failure.
  ASSERT_EQ(info.size(), 3u);
  EXPECT_NE(info[2].find("response_chars=0"), std::string::npos) << info[2];
  EXPECT_EQ(architect_lines(logs, spdlog::level::err).size(), 1u);
  // The raw line is written even for an empty reply and then ends right after its prefix.
  EXPECT_EQ(architect_lines(logs, spdlog::level::debug).back(), "Raw response: ");
}

TEST(AgentArchitect, ModelErrorPassesUnchangedWithoutErrorLine) {
  LogCapture logs;
  auto model = std::make_shared<ScriptedChatModel>("m");
  // A KeyError has nothing to do with parsing, so it shows that errors of the model are neither
  // wrapped nor turned into an OutputParserException.
  model->push_throw(corvantis::utils::KeyError("service unavailable"));
  AgentArchitect architect(model);
  // Drops the constructor's line, so that the list below holds only what plan_task wrote.
  logs.clear();
  try {
    architect.plan_task("task", "tools");
    FAIL() << "expected the model's error";
  } catch (const corvantis::utils::KeyError& e) {
    EXPECT_STREQ(e.what(), "service unavailable");
  }
  // Both lines come from before the model call. There is no timing line, since the call did not
  // complete, and no ERROR line, since only parse failures write one.
  EXPECT_EQ(architect_lines(logs),
            (std::vector<std::string>{"Architect planning: task_chars=4 tools_desc_chars=5",
                                      "Architect task preview: task"}));
}

TEST(AgentArchitect, CancellationFromTheModelIsNotLogged) {
  LogCapture logs;
  auto model = std::make_shared<ScriptedChatModel>();
  // A cancelled request is an expected end and not a planning failure, so it must pass through
  // with no ERROR line.
  model->push_throw(corvantis::utils::RequestCancelled("u1", "t1"));
  AgentArchitect architect(model);
  EXPECT_THROW(architect.plan_task("task", "tools"), corvantis::utils::RequestCancelled);
  EXPECT_TRUE(architect_lines(logs, spdlog::level::err).empty());
}

TEST(AgentArchitect, InvalidTextIsRefusedBeforeAnythingHappens) {
  auto model = std::make_shared<ScriptedChatModel>();
  AgentArchitect architect(model);
  // Opened after the architect was built, so that the constructor's line does not count and the
  // capture can be required to stay empty.
  LogCapture logs;
  // The byte C3 opens a two-byte UTF-8 character, and the text ends before the second byte.
  const std::string bad = "caf\xC3";
  try {
    architect.plan_task(bad, "tools");
    FAIL();
  } catch (const corvantis::utils::ValueError& e) {
    // Both arguments have the same type, so the message must say which of them was bad.
    EXPECT_NE(std::string(e.what()).find("task_description"), std::string::npos);
  }
  try {
    architect.plan_task("task", bad);
    FAIL();
  } catch (const corvantis::utils::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("available_tools_desc"), std::string::npos);
  }
  // Records of any logger count here, not only the architect's, so both checks must come before
  // the first log line and the model call.
  EXPECT_TRUE(logs.records().empty());
  EXPECT_EQ(model->call_count(), 0u);
}

TEST(AgentArchitect, TimingIsTruncatedToWholeMilliseconds) {
  LogCapture logs;
  ManualClock clock;
  auto model = std::make_shared<ScriptedChatModel>();
  model->push([&](const std::vector<corvantis::core::Message>&, const corvantis::core::InvokeOptions&) {
    // 999.6 milliseconds would round to 1000, but truncation gives the 999 expected below.
    clock.advance(std::chrono::microseconds(999'600));
    return AIMessage(R"({"goal": "g", "tasks": []})");
  });
  AgentArchitect architect(model, clock.fn());
  ExecutionPlan plan = architect.plan_task("t", "d");
  EXPECT_TRUE(plan.tasks.empty());
  // The reply has 26 characters, spaces and punctuation included.
  EXPECT_TRUE(logs.contains("Architect LLM invoke completed in 999ms, response_chars=26"));
  EXPECT_TRUE(logs.contains("Architect plan: goal=g tasks=0 tool_names=[]"));
}

TEST(AgentArchitect, PreviewAndGoalAreCutInCharacters) {
  // 120 two-byte characters are shown whole; 121 are cut to 120.
  std::string s120, s121;
  for (int i = 0; i < 120; ++i) s120 += "\xC3\xA9";  // é
  // 121 characters but 241 bytes. Cutting at 120 bytes would leave only 60 of the accented
  // letters.
  s121 = s120 + "Z";
  // 60 euro signs of three bytes each and ten exclamation marks: 70 characters in 190 bytes.
  std::string goal70;
  for (int i = 0; i < 70; ++i) goal70 += (i < 60 ? "\xE2\x82\xAC" : "!");  // 60 euro signs then '!'
  for (const auto& [task, shown] : std::vector<std::pair<std::string, std::string>>{{s120, s120}, {s121, s120}}) {
    LogCapture logs;
    auto model = std::make_shared<ScriptedChatModel>();
    model->push_text(Json{{"goal", goal70}, {"tasks", Json::array()}}.dump());
    AgentArchitect architect(model);
    ExecutionPlan plan = architect.plan_task(task, "");
    // The cut applies to the log line alone; the returned goal keeps all 70 characters.
    EXPECT_EQ(plan.goal, goal70);
    EXPECT_EQ(architect_lines(logs, spdlog::level::debug), std::vector<std::string>{"Architect task preview: " + shown});
    // The count is that of the full request, so the longer text reports 121 although its preview
    // shows 120.
    EXPECT_TRUE(logs.contains("Architect planning: task_chars=" + std::to_string(corvantis::core::utf8_length(task)) +
                              " tools_desc_chars=0"));
    // The goal is cut to 60 characters in the log. Here substr works in bytes, and 60 times 3
    // gives 180, which ends exactly at the last euro sign.
    EXPECT_TRUE(logs.contains("Architect plan: goal=" + goal70.substr(0, 180) + " tasks=0 tool_names=[]"));
  }
}

TEST(AgentArchitect, ModelIsNamedByItsModelName) {
  LogCapture logs;
  AgentArchitect a(std::make_shared<ScriptedChatModel>("gpt-4.1"));
  // Binding tools gives another model object around the first one, and the log line must still
  // show the inner model's name.
  auto bound = std::make_shared<ScriptedChatModel>("inner-model")->bind_tools({});
  AgentArchitect b(bound);
  EXPECT_EQ(architect_lines(logs), (std::vector<std::string>{"AgentArchitect initialized with LLM=gpt-4.1",
                                                             "AgentArchitect initialized with LLM=inner-model"}));
  EXPECT_THROW(AgentArchitect(nullptr), corvantis::utils::ValueError);
}

TEST(AgentArchitect, ConcurrentPlansOnOneArchitect) {
  auto model = std::make_shared<ScriptedChatModel>();
  // A fallback answers any number of calls, where a queue would need 160 entries. It echoes the
  // request as the goal, so each reply can be traced to its caller.
  model->set_fallback([](const std::vector<corvantis::core::Message>& messages, const corvantis::core::InvokeOptions&) {
    return AIMessage(Json{{"goal", messages.back().text()}, {"tasks", Json::array()}}.dump());
  });
  AgentArchitect architect(model);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    // The other captures are references, which holds because the threads are joined before the
    // test ends.
    threads.emplace_back([&, i] {
      for (int j = 0; j < 20; ++j) {
        const std::string task = "task " + std::to_string(i) + "/" + std::to_string(j);
        // A goal equal to the thread's own task shows that no request or reply was mixed up
        // between threads.
        if (architect.plan_task(task, "tools").goal == task) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads with 20 plans each.
  EXPECT_EQ(good.load(), 160);
  EXPECT_EQ(model->call_count(), 160u);
}

// Against the fake OpenAI-compatible service, through ChatOpenAI.
class ArchitectOverService : public ::testing::Test {
 protected:
  // The server must be running before a test calls client(), which reads its base URL.
  void SetUp() override { server.start(); }
  std::shared_ptr<corvantis::core::ChatOpenAI> client() {
    return std::make_shared<corvantis::core::ChatOpenAI>(corvantis::core::ChatOpenAIOptions{
        .model = "fake-gpt", .api_key = "sk-Tp8Wq2Mz", .base_url = server.base_url(), .timeout = 10.0});
  }
  corvantis::testing::FakeOpenAI server;
};

TEST_F(ArchitectOverService, ValidPlanAndTheRequestOnTheWire) {
  // The planned reply is sent only when the system message holds the prompt's opening words. Any
  // other request gets the default, which does not parse, so a missing system prompt fails the
  // test.
  server.load_script(Json{{"rules", Json::array({Json{{"match", {{"system_contains", "AI Agent Architect"}}},
                                                      {"reply", {{"content", kTwoTaskPlan}}}}})},
                          {"default", {{"content", "not a plan"}}}});
  LogCapture logs;
  AgentArchitect architect(client());
  const std::string tools = "- get_weather: Current weather";
  ExecutionPlan plan = architect.plan_task("Weather in Paris?", tools);
  EXPECT_EQ(plan.tasks.size(), 2u);
  EXPECT_EQ(plan.tasks[0].tool_names, std::vector<std::string>{"get_weather"});

  auto requests = server.chat_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["model"], "fake-gpt");
  const Json& messages = requests[0]["messages"];
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["role"], "system");
  EXPECT_EQ(messages[0]["content"], expected_planning_prompt(tools, architect.parser().get_format_instructions()));
  // The whole object is compared, so an extra field in the human message would fail as well.
  EXPECT_EQ(messages[1], (Json{{"role", "user"}, {"content", "Weather in Paris?"}}));
  // The tools reach the model as prompt text only. They are not declared in the request, so the
  // model cannot answer with a tool call in place of a plan.
  EXPECT_FALSE(requests[0].contains("tools"));
  EXPECT_TRUE(logs.contains("AgentArchitect initialized with LLM=fake-gpt"));
  EXPECT_TRUE(logs.contains("tool_names=[['get_weather'], ['convert', 'invented_tool']]"));
}

TEST_F(ArchitectOverService, FencedAndMalformedReplies) {
  // The rules choose by the last message, so one server can serve both requests. The "broken"
  // reply is valid JSON, but its id is a number and the other task fields are missing, so it fails
  // in validation and not in JSON parsing.
  server.load_script(Json{{"rules", Json::array({Json{{"match", {{"last_message_contains", "fenced"}}},
                                                      {"reply", {{"content", std::string("```json\n") + kTwoTaskPlan + "\n```"}}}},
                                                 Json{{"match", {{"last_message_contains", "broken"}}},
                                                      {"reply", {{"content", "{\"goal\": \"g\", \"tasks\": [{\"id\": 1}]}"}}}}})}});
  AgentArchitect architect(client());
  EXPECT_EQ(architect.plan_task("fenced please", "tools").goal, "Report the weather in Paris and convert it");
  // Opened after the successful plan, so the lines below belong to the broken reply alone.
  LogCapture logs;
  EXPECT_THROW(architect.plan_task("broken please", "tools"), corvantis::core::OutputParserException);
  auto errors = architect_lines(logs, spdlog::level::err);
  ASSERT_EQ(errors.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this checks a prefix. The
  // rest of the line holds the reply and the validation detail, which are not fixed here.
  EXPECT_EQ(errors[0].rfind("Failed to parse execution plan: Failed to parse ExecutionPlan from completion: ", 0), 0u)
      << errors[0];
  EXPECT_EQ(architect_lines(logs, spdlog::level::debug).back(),
            "Raw response: {\"goal\": \"g\", \"tasks\": [{\"id\": 1}]}");
}

TEST_F(ArchitectOverService, ServiceErrorReachesTheCallerWithoutErrorLineOrKey) {
  // The failure message refers to the key through {api_key}, and the checks below require that the
  // client's key shows up neither in the exception nor in the log.
  server.set_failure(500, R"({"error": {"message": "upstream exploded for {api_key}"}})");
  AgentArchitect architect(client());
  LogCapture logs;
  try {
    architect.plan_task("task", "tools");
    FAIL() << "expected the service error";
  } catch (const corvantis::net::HttpError& e) {
    // The status is still available to the caller, so a fallback can be chosen by it.
    EXPECT_EQ(e.status(), 500);
    EXPECT_EQ(std::string(e.what()).find("sk-Tp8Wq2Mz"), std::string::npos);
  }
  EXPECT_TRUE(architect_lines(logs, spdlog::level::err).empty());
  EXPECT_EQ(architect_lines(logs, spdlog::level::info).size(), 1u);  // only "Architect planning: ..."
  EXPECT_EQ(logs.all_text().find("sk-Tp8Wq2Mz"), std::string::npos);
}

}  // namespace
