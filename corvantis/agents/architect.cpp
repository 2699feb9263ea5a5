/*
 * Turns a user request into an execution plan with one call to a chat model. plan_task fills the
 * planning prompt, invokes the model and gives the reply text to the parser, which the constructor
 * builds from the plan schema and the size check. ExecutionPlan::from_json then validates the
 * parsed object and copies it into typed records. The schemas are built once, on first use, and
 * describe the same fields that to_json and from_json name by hand, so a field has to be changed
 * in all of these places together.
 */
#include "corvantis/agents/architect.hpp"

#include <cstdlib>
#include <optional>
#include <utility>

#include "corvantis/core/messages.hpp"
#include "corvantis/core/prompts.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/core/tools.hpp"
#include "corvantis/common/exceptions.hpp"

namespace corvantis::agents {

// {tools_desc} and {format_instructions} are slots that plan_task fills by name; renaming one here
// requires the same change to the keys passed to format_messages.
const char* const kPlanningPrompt =
    "You are an expert AI Agent Architect.\n"
    "Your goal is to analyze a user request and break it down into a set of efficient subtasks.\n"
    "For each subtask, you must:\n"
    "1. Identify the specific tools needed from the available list.\n"
    "2. Write a specialized system prompt for the sub-agent that will execute this task.\n"
    "3. Determine dependencies to enable parallel execution where possible.\n"
    "\n"
    "AVAILABLE TOOLS:\n"
    "{tools_desc}\n"
    "\n"
    "GUIDELINES:\n"
    "- CRITICAL: You MUST ALWAYS respond with valid JSON matching the schema below. Never respond with plain text.\n"
    "- Be precise with tool names. Only use provided tools.\n"
    "- Never invent tool names. Use exact names from AVAILABLE TOOLS only.\n"
    "- Keep system prompts focused on the specific subtask.\n"
    "- If a task depends on the output of another, list it in 'depends_on'.\n"
    "- If tasks are independent, leave 'depends_on' empty to allow parallel execution.\n"
    "- If the request is simple (single step), create a plan with just one task.\n"
    "- For simple conversational questions that need no tools (e.g. greetings, personal questions, general "
    "knowledge), create a single task with \"tool_names\": [] and a system prompt instructing the agent to answer "
    "directly from context.\n"
    "- If pre-fetched/injected context already contains enough information to answer, prefer a single task with "
    "\"tool_names\": [].\n"
    "\n"
    "{format_instructions}\n";

namespace {

Json text_field(const char* title, const char* description) {
  return Json{{"description", description}, {"title", title}, {"type", "string"}};
}

Json text_list_field(const char* title, const char* description) {
  return Json{{"description", description}, {"items", Json{{"type", "string"}}}, {"title", title}, {"type", "array"}};
}

// Callers pass lists that schema validation has already accepted, so the elements are expected to
// be strings.
std::vector<std::string> text_list(const Json& v) { return v.get<std::vector<std::string>>(); }

// Starts from an explicit array so that an empty vector becomes [] and not null, which would not
// match the schema's array type.
Json text_list_json(const std::vector<std::string>& v) {
  Json out = Json::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}

// The plan schema points to its subtask part through $ref. The references are resolved once, and
// the static result is reused by each later ExecutionPlan::from_json call.
const Json& plan_schema_resolved() {
  static const Json schema = core::resolve_schema_refs(ExecutionPlan::json_schema());
  return schema;
}

void check_text(const std::string& value, const char* name) {
  if (!core::utf8_valid(value)) throw utils::ValueError(std::string(name) + " must be valid UTF-8 text");
}

// The most subtasks a plan may hold: CV_MAX_PLAN_TASKS, else kDefaultMaxPlanTasks.
std::size_t max_plan_tasks() {
  // Read from the environment on each check, so a changed setting applies to the next plan without
  // a new architect. Unset and empty both mean the default, "12" allows 12 subtasks, and "0" or
  // "-3" throws.
  const char* raw = std::getenv("CV_MAX_PLAN_TASKS");
  if (raw == nullptr || *raw == '\0') return kDefaultMaxPlanTasks;
  const std::optional<long long> v = core::parse_int(raw);
  if (!v || *v <= 0) throw utils::ValueError("CV_MAX_PLAN_TASKS must be a positive integer");
  return static_cast<std::size_t>(*v);
}

// Every subtask runs with the outputs of all before it, so a plan's cost grows with the square
// of its length: one longer than the setting allows is refused before any of it runs.
void check_plan_size(const Json& plan) {
  // The limit is read before the plan is looked at, so an invalid setting throws whatever the plan
  // contains.
  const std::size_t limit = max_plan_tasks();
  const auto tasks = plan.find("tasks");
  // Judges size only: a missing or non-array "tasks" passes through here. With a limit of 3, a
  // plan of 3 subtasks is accepted and one of 4 is refused.
  if (tasks != plan.end() && tasks->is_array() && tasks->size() > limit) {
    throw utils::ValueError("the plan has " + std::to_string(tasks->size()) + " subtasks, more than the " +
                            std::to_string(limit) + " allowed (CV_MAX_PLAN_TASKS)");
  }
}

}  // namespace

const Json& SubTask::json_schema() {
  // The lambda lets depends_on be completed with its default before the constant is initialised;
  // it runs on the first call only.
  static const Json schema = [] {
    Json depends_on = text_list_field("Depends On", "List of task IDs that must complete before this one starts");
    // depends_on has an empty default and is absent from "required", so a subtask may leave it
    // out, which means that it waits for no other.
    depends_on["default"] = Json::array();
    return Json{
        {"properties",
         Json{{"id", text_field("Id", "Unique identifier for the subtask (e.g., 'task_1')")},
              {"description", text_field("Description", "Description of what this subtask does")},
              {"tool_names", text_list_field("Tool Names", "List of exact tool names required for this subtask")},
              {"system_prompt",
               text_field("System Prompt", "Specialized system prompt for the agent executing this subtask")},
              {"depends_on", depends_on}}},
        {"required", Json::array({"id", "description", "tool_names", "system_prompt"})},
        {"title", "SubTask"},
        {"type", "object"}};
  }();
  return schema;
}

Json SubTask::to_json() const {
  return Json{{"id", id},
              {"description", description},
              {"tool_names", text_list_json(tool_names)},
              {"system_prompt", system_prompt},
              {"depends_on", text_list_json(depends_on)}};
}

SubTask SubTask::from_json(const Json& value) {
  static const Json schema = core::resolve_schema_refs(json_schema());
  // The fields are read from the value that validation returns, not from the caller's input.
  Json v = core::validate_against_schema(schema, value);
  return SubTask{.id = v["id"].get<std::string>(),
                 .description = v["description"].get<std::string>(),
                 .tool_names = text_list(v["tool_names"]),
                 .system_prompt = v["system_prompt"].get<std::string>(),
                 .depends_on = text_list(v["depends_on"])};
}

const Json& ExecutionPlan::json_schema() {
  // The key under "$defs" and the "$ref" path below must name the same entry, or the reference
  // cannot be resolved.
  static const Json schema = Json{
      {"$defs", Json{{"SubTask", SubTask::json_schema()}}},
      {"properties",
       Json{{"goal", text_field("Goal", "The overall goal of the execution plan")},
            {"tasks", Json{{"description", "List of subtasks to execute"},
                           {"items", Json{{"$ref", "#/$defs/SubTask"}}},
                           {"title", "Tasks"},
                           {"type", "array"}}}}},
      {"required", Json::array({"goal", "tasks"})},
      {"title", "ExecutionPlan"},
      {"type", "object"}};
  return schema;
}

Json ExecutionPlan::to_json() const {
  // An explicit array keeps "tasks" a list even for a plan without subtasks.
  Json tasks_json = Json::array();
  for (const auto& t : tasks) tasks_json.push_back(t.to_json());
  return Json{{"goal", goal}, {"tasks", tasks_json}};
}

ExecutionPlan ExecutionPlan::from_json(const Json& value) {
  // One validation covers the plan and its subtasks, so the loop builds each SubTask directly
  // instead of calling SubTask::from_json, which would validate it again. A new subtask field must
  // be added to both functions.
  Json v = core::validate_against_schema(plan_schema_resolved(), value);
  ExecutionPlan plan{.goal = v["goal"].get<std::string>(), .tasks = {}};
  for (const auto& t : v["tasks"]) {
    plan.tasks.push_back(SubTask{.id = t["id"].get<std::string>(),
                                 .description = t["description"].get<std::string>(),
                                 .tool_names = text_list(t["tool_names"]),
                                 .system_prompt = t["system_prompt"].get<std::string>(),
                                 .depends_on = text_list(t["depends_on"])});
  }
  return plan;
}

AgentArchitect::AgentArchitect(std::shared_ptr<const core::ChatModel> llm, Clock clock)
    : llm_(std::move(llm)), clock_(std::move(clock)), logger_(core::get_logger("corvantis.agents.architect")) {
  // Checked before the model is used, since the log line at the end of the constructor already
  // dereferences it.
  if (!llm_) throw utils::ValueError("llm must be a chat model, got None");
  // An empty clock is replaced by the steady clock, which does not jump when the system time is
  // changed. A caller can pass its own clock to control the measured times.
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
  // The parser validates the reply against the plan schema; the plan record is built from the
  // validated object afterwards.
  parser_ = std::make_shared<const core::JsonModelParser>("ExecutionPlan", ExecutionPlan::json_schema(), check_plan_size);
  logger_->info("{}", "AgentArchitect initialized with LLM=" + llm_->model_name());
}

ExecutionPlan AgentArchitect::plan_task(const std::string& task_description,
                                        const std::string& available_tools_desc) const {
  // Both texts are checked before anything is logged or sent, so invalid input costs no model
  // call.
  check_text(task_description, "task_description");
  check_text(available_tools_desc, "available_tools_desc");

  // This line carries lengths only; the request text itself is previewed at debug level, cut to
  // 120.
  logger_->info("Architect planning: task_chars={} tools_desc_chars={}", core::utf8_length(task_description),
                core::utf8_length(available_tools_desc));
  if (logger_->should_log(spdlog::level::debug)) {
    logger_->debug("{}", "Architect task preview: " + core::utf8_prefix(task_description, 120));
  }

  // The request enters as the value of the {task} slot and is not part of the template text.
  auto prompt = core::ChatPromptTemplate::from_messages({{"system", kPlanningPrompt}, {"human", "{task}"}});
  std::vector<core::Message> messages = prompt->format_messages(Json{{"tools_desc", available_tools_desc},
                                                                     {"task", task_description},
                                                                     {"format_instructions",
                                                                      parser_->get_format_instructions()}});

  // The two clock readings enclose the model call alone, leaving prompt building and parsing out
  // of the figure. The cast drops fractions, so 1999 microseconds are logged as 1ms.
  const auto started = clock_();
  core::AIMessage reply = llm_->invoke(messages);
  const auto finished = clock_();
  const long long elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(finished - started).count();
  const std::string content = reply.text();
  logger_->info("Architect LLM invoke completed in {}ms, response_chars={}", elapsed_ms, core::utf8_length(content));

  // The model call lies outside this block, so its exceptions reach the caller without being
  // logged as a parse failure.
  try {
    ExecutionPlan plan = ExecutionPlan::from_json(parser_->parse(content));
    // Keeps one inner list per subtask, so a plan whose first subtask needs search and whose
    // second needs no tool is logged as [['search'], []].
    Json tool_names = Json::array();
    for (const auto& t : plan.tasks) tool_names.push_back(text_list_json(t.tool_names));
    logger_->info("{}", "Architect plan: goal=" + core::utf8_prefix(plan.goal, 60) +
                            " tasks=" + std::to_string(plan.tasks.size()) + " tool_names=" + core::py_repr(tool_names));
    return plan;
  } catch (const utils::RequestCancelled&) {
    // A cancellation is passed on without the error line below, because it says nothing about the
    // reply.
    throw;
  } catch (const std::exception& e) {
    logger_->error("{}", std::string("Failed to parse execution plan: ") + e.what());
    if (logger_->should_log(spdlog::level::debug)) {
      logger_->debug("{}", "Raw response: " + core::utf8_prefix(content, 500));
    }
    // A bare throw passes on the same exception with its type intact, so callers can still tell a
    // ValueError from other failures.
    throw;
  }
}

}  // namespace corvantis::agents
