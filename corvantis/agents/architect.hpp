#pragma once
// The task-planning architect: one request text and a description of the available tools become
// a validated execution plan (a goal and ordered subtasks, each naming the tools it needs and
// carrying a system prompt for the agent that runs it), with one call of a chat model.
//
//   AgentArchitect architect(model);
//   ExecutionPlan plan = architect.plan_task("Find the weather in Paris", "- get_weather: ...");
//   for (const SubTask& t : plan.tasks) { ... t.tool_names ... t.system_prompt ... }
//
// The architect only plans: it neither checks tool names against a registry nor orders or runs
// the subtasks. A reply that does not hold a plan raises (core::OutputParserException) after an
// ERROR line; the caller chooses the fallback. Several threads may plan on one architect.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corvantis/core/chat_model.hpp"
#include "corvantis/common/export.hpp"
#include "corvantis/common/json.hpp"
#include "corvantis/common/logging.hpp"
#include "corvantis/core/output_parsers.hpp"

namespace corvantis::agents {

// One step of a plan.
struct CORVANTIS_API SubTask {
  std::string id;                       // "Unique identifier for the subtask (e.g., 'task_1')"
  std::string description;              // "Description of what this subtask does"
  std::vector<std::string> tool_names;  // "List of exact tool names required for this subtask"
  std::string system_prompt;            // "Specialized system prompt for the agent executing this subtask"
  std::vector<std::string> depends_on{};  // "List of task IDs that must complete before this one starts"

  // The record as a JSON object, fields in declaration order.
  Json to_json() const;
  // A record from a JSON object that validates against json_schema() (required fields present,
  // every field of its type; depends_on defaults to a new empty list). TypeError (naming the
  // field) otherwise.
  static SubTask from_json(const Json& value);
  // The JSON schema of the record, with field titles, types, descriptions and required fields.
  static const Json& json_schema();

  bool operator==(const SubTask&) const = default;
};

// The architect's result: a goal and the subtasks in the order the model wrote them.
struct CORVANTIS_API ExecutionPlan {
  std::string goal;             // "The overall goal of the execution plan"
  std::vector<SubTask> tasks;   // "List of subtasks to execute"

  Json to_json() const;
  static ExecutionPlan from_json(const Json& value);
  // The JSON schema; SubTask is referenced through "#/$defs/SubTask".
  static const Json& json_schema();

  bool operator==(const ExecutionPlan&) const = default;
};

// The system message template of planning; {tools_desc} and {format_instructions} are filled in.
CORVANTIS_API extern const char* const kPlanningPrompt;

// The most subtasks a plan may hold unless the environment variable CV_MAX_PLAN_TASKS (a
// positive integer, read at each plan) says otherwise. A longer plan is refused like any reply
// that does not hold a plan (OutputParserException naming the count and the limit), before any
// of it runs; a setting that is not a positive integer refuses every plan with a ValueError.
inline constexpr std::size_t kDefaultMaxPlanTasks = 100;

class CORVANTIS_API AgentArchitect {
 public:
  // A monotonic clock for the model-call timing line (injectable for tests).
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `llm` is required (ValueError when null). Logs "AgentArchitect initialized with LLM=<name>"
  // with the model's name.
  explicit AgentArchitect(std::shared_ptr<const core::ChatModel> llm, Clock clock = {});

  // Plans one request: the planning prompt with the tool description and the parser's format
  // instructions is the system message, the request the human message. Returns the validated
  // plan. Failures of the model call reach the caller unchanged; a reply that does not parse into
  // a plan is logged ("Failed to parse execution plan: ...", then the raw reply at DEBUG) and its
  // error rethrown. Texts must be valid UTF-8 (ValueError naming the argument otherwise, before
  // anything is logged or called).
  ExecutionPlan plan_task(const std::string& task_description, const std::string& available_tools_desc) const;

  const std::shared_ptr<const core::ChatModel>& llm() const { return llm_; }
  const core::JsonModelParser& parser() const { return *parser_; }

 private:
  std::shared_ptr<const core::ChatModel> llm_;
  std::shared_ptr<const core::JsonModelParser> parser_;
  Clock clock_;
  core::Logger logger_;
};

}  // namespace corvantis::agents
