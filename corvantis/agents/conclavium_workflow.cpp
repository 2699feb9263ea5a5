// One request of the hierarchical orchestrator: the request's identity, the coordinator's plan
// (with the model's answer read by _safe_json_loads and the fallback plan), and the four stages,
// each registering its role's runtime tools on its specialist, running one exchange and removing
// the tools again; run_task and chat are the entries that start it.
//
// Threads: a request runs on the caller's thread, blocking it until the last stage ends. Requests
// on one orchestrator are serialised by its request lock; the thread inside a request is kept in
// an atomic so that a call back into the same orchestrator from that thread fails at once instead
// of waiting for itself. The current identity is set under the identity lock, which the adapters
// read from the tools' calls. Runtime tools are registered on the shared specialists only while
// their stage runs, which the request lock makes safe. The plan's JSON reading, the identity
// resolution and the instruction text are pure functions.
#include "corvantis/agents/conclavium.hpp"

#include <algorithm>

#include "corvantis/agents/conclavium_internal.hpp"
#include "corvantis/agents/memory/gistwright.hpp"
#include "corvantis/common/json_parse.hpp"
#include "corvantis/common/logging.hpp"
#include "corvantis/common/redaction.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/stores/kgraph/factory.hpp"
#include "corvantis/common/exceptions.hpp"

namespace corvantis::agents {

using utils::TypeError;
using utils::ValueError;
using conclavium::detail::lower_ascii;
using conclavium::detail::module_logger;
using conclavium::detail::runtime_tools_of;
using conclavium::detail::RuntimeTool;
using conclavium::detail::strip;
using conclavium::detail::text_form;

namespace {

// Trimmed, then "```json" at line starts and "```" at line ends deleted.
std::string strip_fences(const std::string& candidate) {
  const std::string text = strip(candidate);
  std::string out;
  size_t pos = 0;
  while (true) {
    const size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (line.size() >= 7 && line.compare(0, 3, "```") == 0 && lower_ascii(line.substr(3, 4)) == "json") {
      line.erase(0, 7);
    }
    if (line.size() >= 3 && line.compare(line.size() - 3, 3, "```") == 0) line.erase(line.size() - 3);
    out += line;
    if (nl == std::string::npos) break;
    out += '\n';
    pos = nl + 1;
  }
  return out;
}

// The JSON value of a text as Python's json module reads it (NaN, Infinity, reals beyond the
// double range and lone surrogate escapes accepted), or nullopt for text that is not JSON, nests
// deeper than a plan may or would take too much memory (checked on the text, before any value is
// built).
std::optional<Json> parse_json(const std::string& text) {
  if (core::json_text_too_costly(text)) return std::nullopt;
  return core::try_parse_json_as_python(text, conclavium::kMaxJsonDepth);
}

}  // namespace

// --- reading the model's JSON -------------------------------------------------------------------

Json _safe_json_loads(const std::string& candidate) {
  if (auto v = parse_json(candidate)) return *v;
  if (auto v = parse_json(strip_fences(candidate))) return *v;
  return nullptr;
}

// --- the plan -----------------------------------------------------------------------------------

std::string HierarchicalAutoGenOrchestrator::_memory_summary(const Json& identity) const {
  try {
    const std::string user_id = text_form(identity.at("user_id"));
    const std::string org_id = text_form(identity.at("org_id"));
    // A request without a readable level reads at level 0, as its searches do.
    auto filter = memory::memory_digest_filter(user_id, org_id, memory::security_level_of(identity).value_or(0));
    if (!filter) return "";
    return memory::summarize_memory(*filter, {.org_id = org_id, .max_tokens = 8000});
  } catch (const utils::RequestCancelled&) {
    throw;
  } catch (const std::exception& e) {
    module_logger()->debug("Memory summarisation skipped: {}", e.what());
    return "";
  }
}

Json HierarchicalAutoGenOrchestrator::_fallback_plan(const std::string& user_message) {
  return Json{
      {"data_retrieval", {{"goal", "Collect raw data relevant to the user request."}, {"inputs", user_message}}},
      {"data_processing",
       {{"goal", "Normalise and clean the collected data, highlighting anomalies."},
        {"inputs", "Use results from data retrieval."}}},
      {"decision_making",
       {{"goal", "Evaluate processed insights and prioritise recommended actions."},
        {"inputs", "Combine processed data with memory/knowledge graph context."}}},
      {"output_generation",
       {{"goal", "Produce a concise narrative report with actionable steps."},
        {"inputs", "Summarise decisions and cite supporting data."}}},
      {"notes", "Fallback plan due to planner failure."}};
}

Json HierarchicalAutoGenOrchestrator::_plan_workflow(const std::string& user_message, const Json& identity,
                                                     const MemoryToolset* /*memory_tools*/,
                                                     const KnowledgeGraphToolset& knowledge_tools) {
  if (!identity.is_object()) throw TypeError(std::string("identity must be a mapping, got ") + identity.type_name());
  if (!orchestrator_agent_ || !orchestrator_controller_) throw utils::Error("Orchestrator agents not initialised");
  const std::string summary = _memory_summary(identity);
  Json preview = Json::array();
  if (!user_message.empty()) {
    for (Json& hit : knowledge_tools.search(user_message, 2)) preview.push_back(std::move(hit));
  }
  const std::string message = std::string(PLAN_PROMPT) + "\nCurrent context:\n- Identity: " + core::json_dumps(identity) +
                              "\n- Memory summary: " + core::utf8_prefix(summary, 800) +
                              "\n- Knowledge graph hits: " + core::utf8_prefix(core::json_dumps(preview), 800) +
                              "\n- User request: " + user_message;
  try {
    core::ChatResult result = orchestrator_controller_->initiate_chat(
        *orchestrator_agent_, {.message = message, .silent = true, .summary_method = "last_msg", .max_turns = 1});
    const std::string reply = strip(result.summary);
    Json plan = _safe_json_loads(reply);
    if (plan.is_object()) return plan;
    // Quoted as error texts quote an answer: at most 500 code points.
    module_logger()->warn("Planner returned non-JSON output; falling back to template. Output: {}",
                          core::redacted_excerpt(reply, 500, {}));
  } catch (const utils::RequestCancelled&) {
    throw;
  } catch (const std::exception& e) {
    module_logger()->warn("Planner failed; using fallback plan. Error: {}", e.what());
  }
  return _fallback_plan(user_message);
}

// --- request entry, identity and workflow -------------------------------------------------------

namespace {

// Marks the calling thread as inside a request of one orchestrator for the guard's life.
class RunningMark {
 public:
  explicit RunningMark(std::atomic<std::thread::id>& slot) : slot_(slot) { slot_.store(std::this_thread::get_id()); }
  ~RunningMark() { slot_.store(std::thread::id{}); }
  RunningMark(const RunningMark&) = delete;
  RunningMark& operator=(const RunningMark&) = delete;

 private:
  std::atomic<std::thread::id>& slot_;
};

}  // namespace

std::vector<std::string> HierarchicalAutoGenOrchestrator::_inject_runtime_tools(
    const SpecialistAgent& specialist, const std::string& role, const conclavium::runtime::MemoryToolsPtr& memory_tools,
    const conclavium::runtime::GraphToolsPtr& knowledge_tools) {
  std::vector<RuntimeTool> tools = runtime_tools_of(role, memory_tools, knowledge_tools);
  if (tools.empty()) return {};
  if (!specialist.agent) throw ValueError("SpecialistAgent '" + specialist.name + "' has no agent");
  core::AssistantAgent& agent = *specialist.agent;
  // A registry tool of the same name stays: clearing the runtime tool would otherwise remove it.
  std::vector<RuntimeTool> kept;
  for (RuntimeTool& t : tools) {
    if (agent.has_function(t.name)) {
      module_logger()->warn("Runtime tool '{}' skipped: a registry tool of that name is registered on {}", t.name,
                            specialist.name);
      continue;
    }
    kept.push_back(std::move(t));
  }
  std::vector<std::string> names;
  for (const RuntimeTool& t : kept) names.push_back(t.name);
  if (kept.empty()) return names;
  std::vector<std::pair<std::string, std::optional<core::ConversableFunction>>> functions;
  for (RuntimeTool& t : kept) functions.emplace_back(t.name, std::move(t.function));
  agent.register_function(functions);
  try {
    if (core::truthy(agent.llm_config())) {
      for (const RuntimeTool& t : kept) agent.update_tool_signature(*t.signature, std::nullopt);
    }
  } catch (...) {
    // Nothing of a failed injection stays on the assistant.
    _clear_runtime_tools(specialist, names);
    throw;
  }
  return names;
}

void HierarchicalAutoGenOrchestrator::_clear_runtime_tools(const SpecialistAgent& specialist,
                                                           const std::vector<std::string>& names) {
  if (names.empty()) return;
  if (!specialist.agent) throw ValueError("SpecialistAgent '" + specialist.name + "' has no agent");
  core::AssistantAgent& agent = *specialist.agent;
  std::vector<std::pair<std::string, std::optional<core::ConversableFunction>>> removal;
  for (const std::string& name : names) removal.emplace_back(name, std::nullopt);
  agent.register_function(removal);
  if (!core::truthy(agent.llm_config())) return;
  for (const std::string& name : names) {
    try {
      agent.update_tool_signature(Json(name), true);
    } catch (const utils::RequestCancelled&) {
      throw;
    } catch (const std::exception&) {
      module_logger()->debug("Failed to remove tool signature for {}", name);
    }
  }
}

Json HierarchicalAutoGenOrchestrator::_resolve_identity(const Json& config) const {
  Json identity = Json{{"user_id", "anonymous"},
                       {"thread_id", "default"},
                       {"org_id", text_form(config_.get("ORG_ID", Json("default")))},
                       {"security_level", "1"}};
  if (!config.is_object()) return identity;
  const auto configurable = config.find("configurable");
  const Json& source = configurable != config.end() ? *configurable : config;
  if (!source.is_object()) return identity;
  // A user or organisation the caller gave is kept, whatever its truth value: an id of 0 or "" is
  // not the default identity (two callers would share it), and a level of 0, false or "" is not
  // level 1. A thread without a true value ("", false, 0, an empty list) is the user's "default"
  // thread: threads live under their user and organisation, so no one else's thread is reached.
  for (const char* key : {"user_id", "thread_id", "org_id"}) {
    const auto it = source.find(key);
    if (it == source.end() || it->is_null()) continue;
    if (std::string_view(key) == "thread_id" && !core::truthy(*it)) continue;
    identity[key] = text_form(*it);
  }
  // The level is kept as the integer every reader of the identity takes from it (a real rounded
  // down, integer text as written); a level that cannot be read as one (false, "", a word) is 0, so
  // resolution never raises it.
  if (const auto it = source.find("security_level"); it != source.end() && !it->is_null()) {
    const Json holder = Json{{"security_level", *it}};
    identity["security_level"] = std::to_string(memory::security_level_of(holder).value_or(0));
  }
  return identity;
}

std::string HierarchicalAutoGenOrchestrator::_format_agent_instruction(const std::string& role, const Json& plan,
                                                                       const std::string& user_message,
                                                                       const Json& identity, const Json& extra_inputs) {
  if (!plan.is_object()) throw TypeError(std::string("plan must be a mapping, got ") + plan.type_name());
  if (!identity.is_object()) throw TypeError(std::string("identity must be a mapping, got ") + identity.type_name());
  if (!extra_inputs.is_null() && !extra_inputs.is_object()) {
    throw TypeError(std::string("extra_inputs must be a mapping or None, got ") + extra_inputs.type_name());
  }
  const auto entry_it = plan.find(role);
  const Json entry = entry_it != plan.end() ? *entry_it : Json::object();
  if (!entry.is_object()) {
    throw TypeError("the plan entry for '" + role + "' must be a mapping, got " + std::string(entry.type_name()));
  }
  const auto goal_it = entry.find("goal");
  const Json goal = goal_it != entry.end() ? *goal_it : Json("Execute your specialist task");
  const auto inputs_it = entry.find("inputs");
  const Json inputs = inputs_it != entry.end() ? *inputs_it : Json("");
  const auto notes_it = plan.find("notes");
  const Json notes = notes_it != plan.end() ? *notes_it : Json("");
  Json payload = Json::object();
  payload["user_request"] = user_message;
  payload["identity"] = identity;
  payload["plan_goal"] = goal;
  payload["plan_inputs"] = inputs;
  payload["shared_notes"] = notes;
  payload["context"] = core::truthy(extra_inputs) ? extra_inputs : Json::object();
  std::string description = role;
  std::replace(description.begin(), description.end(), '_', ' ');
  // Every character outside ASCII is escaped, so the cut in characters is a cut in bytes.
  const std::string context = core::json_dumps(payload).substr(0, conclavium::kInstructionContextChars);
  return "You are the " + description + " specialist.\nTask objective: " + text_form(goal) +
         "\nPrimary inputs: " + text_form(inputs) + "\nShared notes: " + text_form(notes) + "\nAdditional context:\n" +
         context + "\nReturn your result in concise natural language.";
}

std::function<WorkflowResult()> HierarchicalAutoGenOrchestrator::_execute_workflow(const Json& user_message,
                                                                                   const Json& config, bool additional) {
  if (!user_message.is_string()) {
    throw TypeError(std::string("user_message must be a string, got ") + user_message.type_name());
  }
  if (!config.is_null() && !config.is_object()) {
    throw TypeError(std::string("config must be a mapping or None, got ") + config.type_name());
  }
  return [this, message = user_message.get<std::string>(), config, additional]() {
    return _run_workflow(message, config, additional);
  };
}

std::pair<std::string, Json> HierarchicalAutoGenOrchestrator::_run_stage(
    const std::string& role, const Json& plan, const std::string& user_message, const Json& identity,
    const conclavium::runtime::MemoryToolsPtr& memory_tools, const conclavium::runtime::GraphToolsPtr& knowledge_tools,
    const std::function<Json()>& extra_inputs, const SpecialistRunOptions& options) {
  const SpecialistAgent& specialist = specialists_.at(role);
  const std::vector<std::string> names = _inject_runtime_tools(specialist, role, memory_tools, knowledge_tools);
  std::pair<std::string, Json> result;
  try {
    const std::string instruction = _format_agent_instruction(role, plan, user_message, identity, extra_inputs());
    result = specialist.run(instruction, options);
  } catch (...) {
    // The stage's tools leave with the stage, also when it fails.
    try {
      _clear_runtime_tools(specialist, names);
    } catch (const utils::RequestCancelled&) {
      throw;
    } catch (const std::exception& e) {
      module_logger()->warn("Removing the runtime tools of {} failed: {}", role, e.what());
    }
    throw;
  }
  _clear_runtime_tools(specialist, names);
  return result;
}

WorkflowResult HierarchicalAutoGenOrchestrator::_run_workflow(const std::string& user_message, const Json& config,
                                                              bool additional) {
  if (running_thread_.load() == std::this_thread::get_id()) {
    throw utils::Error(
        "HierarchicalAutoGenOrchestrator is already running a request on this thread; a nested request cannot run");
  }
  std::lock_guard lock(request_mu_);
  RunningMark mark(running_thread_);

  const Json identity = _resolve_identity(config);
  _set_current_identity(identity);
  const std::string user_id = identity["user_id"].get<std::string>();
  const std::string org_id = identity["org_id"].get<std::string>();
  auto memory_tools = std::make_shared<MemoryToolset>(user_id, identity["thread_id"].get<std::string>(), org_id,
                                                      identity["security_level"].get<std::string>());
  auto knowledge_tools = std::make_shared<const KnowledgeGraphToolset>(
      KnowledgeGraphToolset{.user_id = user_id,
                            .org_id = org_id,
                            .factory = &kgraph::KGraphFactory::get_instance(),
                            .security_level = memory_tools->request_level()});

  const Json plan = _plan_workflow(user_message, identity, memory_tools.get(), *knowledge_tools);
  // The execution log is built only when the caller asked for it: it copies every stage's chat.
  Json log = Json::object();
  if (additional) {
    log["plan"] = plan;
    log["stages"] = Json::object();
  }
  auto record = [&log, additional](const std::string& role, const std::pair<std::string, Json>& r) {
    if (additional) log["stages"][role] = Json{{"output", r.first}, {"meta", r.second}};
  };

  const SpecialistRunOptions defaults;
  // Stage 1: the memory summary is made once its tools are registered.
  const auto retrieved = _run_stage(
      "data_retrieval", plan, user_message, identity, memory_tools, knowledge_tools,
      [&] { return Json{{"memory_summary", _memory_summary(identity)}}; }, defaults);
  record("data_retrieval", retrieved);

  const auto notes_it = plan.find("notes");
  const Json processing_inputs = Json{{"upstream", retrieved.first},
                                      {"user_request", user_message},
                                      {"notes", notes_it != plan.end() ? *notes_it : Json("")}};
  const auto processed = _run_stage("data_processing", plan, user_message, identity, memory_tools, knowledge_tools,
                                    [&] { return processing_inputs; }, defaults);
  record("data_processing", processed);

  Json memory_reference = Json::array();
  Json graph_hits = Json::array();
  if (!user_message.empty()) {
    memory_reference = Json(memory_tools->search_user(user_message, 3));
    for (Json& hit : knowledge_tools->search(user_message, 3)) graph_hits.push_back(std::move(hit));
  }
  const Json decision_inputs = Json{
      {"processed", processed.first}, {"memory_reference", memory_reference}, {"knowledge_graph", graph_hits}};
  const auto decisions = _run_stage("decision_making", plan, user_message, identity, memory_tools, knowledge_tools,
                                    [&] { return decision_inputs; }, defaults);
  record("decision_making", decisions);

  const Json output_inputs = Json{{"decisions", decisions.first},
                                  {"processed", processed.first},
                                  {"retrieved", retrieved.first},
                                  {"identity", identity}};
  const auto output = _run_stage("output_generation", plan, user_message, identity, memory_tools, knowledge_tools,
                                 [&] { return output_inputs; }, SpecialistRunOptions{.summary_method = "last_msg"});
  record("output_generation", output);

  WorkflowResult result{.output = output.first};
  if (additional) result.execution_log = std::move(log);
  return result;
}

AgentResult HierarchicalAutoGenOrchestrator::run_task(const Json& task, const RunTaskOptions& options) {
  if (!task.is_string()) throw TypeError(std::string("task must be a string, got ") + task.type_name());
  const Json config = options.config != nullptr ? *options.config : Json();
  WorkflowResult r = _execute_workflow(task, config, false)();
  return AgentResult{.reply = std::move(r.output)};
}

AgentResult HierarchicalAutoGenOrchestrator::chat(const Json& messages, const ChatOptions& options) {
  if (!messages.is_array()) throw TypeError(std::string("messages must be a list, got ") + messages.type_name());
  const Json config = options.config != nullptr ? *options.config : Json();
  if (!config.is_null() && !config.is_object()) {
    throw TypeError(std::string("config must be a mapping or None, got ") + config.type_name());
  }
  Json request = "";
  if (!messages.empty()) {
    const Json& last = messages.back();
    if (!last.is_object()) throw TypeError(std::string("a chat message must be a mapping, got ") + last.type_name());
    const auto content = last.find("content");
    if (content == last.end()) throw utils::KeyError("'content'");
    request = *content;
  }
  WorkflowResult r = _execute_workflow(request, config, options.additional)();
  AgentResult out{.reply = std::move(r.output)};
  if (options.additional) out.output = std::move(r.execution_log);
  return out;
}

}  // namespace corvantis::agents
