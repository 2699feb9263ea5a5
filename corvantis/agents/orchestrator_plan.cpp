// Planned request execution: a chat turn (chat, chat_reply) and process_request, which asks the
// architect for a plan and runs one ReAct agent per planned subtask with the memory summary as
// context, handing each subtask's output on to the next; a failed planning step falls back to
// one supervisor agent over all tools, and a failed fallback to a fixed apology.
//
// Thread rules: any number of requests run at once. A request's own state (its configuration,
// checkpointer, token, identity) lives in a Request on its stack; the orchestrator's fields are
// only read; the memory summary goes through the guarded cache. The request's cancellation token
// is checked before every model call and also ends an HTTP call in flight (CancellationScope).
#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corvantis/agents/orchestrator.hpp"
#include "corvantis/agents/orchestrator_internal.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/common/exceptions.hpp"

namespace corvantis::agents {

using namespace orchestrator_detail;

namespace {

// An exception_ptr can't be inspected directly, so it is rethrown and sorted by handler. The
// pointer must not be null; it comes from std::current_exception() inside a handler.
bool is_cancelled_error(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const utils::RequestCancelled&) {
    return true;
  } catch (...) {
    return false;
  }
}

std::string error_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

// The reply of a graph result: the last message's content as text, or "".
std::string reply_of(const core::AgentState& res) {
  if (res.messages.empty()) return "";
  return Orchestrator::_content_to_text(res.messages.back().content());
}

}  // namespace

// State of one request, handed to fallback by reference. The config pointer is borrowed from the
// caller or from a local of process_request, so a Request must not outlive that call.
struct Orchestrator::Request {
  Json* config = nullptr;
  std::string user_id, thread_id, org_id;
  std::shared_ptr<core::Checkpointer> checkpointer;
  std::shared_ptr<const CancellationToken> token;
  std::string p;  // "[user:thread] "
};

// Runs in fixed stages: complete the configuration, read the identity, build the memory summary,
// ask for a plan, then run its subtasks one after another. Only the planning call is guarded by
// the fallback; an error in a subtask reaches the caller.
std::string Orchestrator::process_request(const Json& message, const ProcessRequestOptions& options) {
  Json local;
  Json* config = options.config;
  if (!config) {
    local = Json{{"configurable", {{"user_id", "default"}, {"thread_id", "default"}}}};
    config = &local;
  }
  // Works on the caller's own mapping when one was given, so a missing "recursion_limit" appears
  // there after the call.
  complete_run_config(*config);

  Request r;
  r.config = config;
  r.checkpointer = options.checkpointer;
  r.token = options.cancel_token;
  // The token also ends an HTTP call of this request in flight (the models', the stores').
  const CancellationScope http_cancel(r.token);
  {
    // Declared before c because configurable_of may return a reference to it.
    const Json empty = Json::object();
    const Json& c = configurable_of(*config, empty);
    // An absent id reads "unknown" for the log lines only. _build_memory_summary reads the
    // configuration again by itself and takes an absent id as none.
    auto id = [&](const char* key) { return c.contains(key) ? core::py_str(c[key]) : std::string("unknown"); };
    r.user_id = id("user_id");
    r.thread_id = id("thread_id");
    r.org_id = id("org_id");
  }
  r.p = prefix(r.user_id, r.thread_id);

  // A failure while summarising is logged there and gives "", so it does not stop the request; a
  // cancellation does pass through.
  const std::string mem_summary = _build_memory_summary(*config);

  std::string tools_desc;
  std::vector<std::string> allowed_names;
  for (size_t i = 0; i < master_tools_.size(); ++i) {
    if (i) tools_desc += "\n";
    tools_desc += master_tools_[i]->name() + ": " + master_tools_[i]->description();
    allowed_names.push_back(master_tools_[i]->name());
  }
  // std::unique drops only neighbouring duplicates, hence the sort first. The list serves the
  // debug line alone; tools_desc keeps the tools' own order.
  std::sort(allowed_names.begin(), allowed_names.end());
  allowed_names.erase(std::unique(allowed_names.begin(), allowed_names.end()), allowed_names.end());
  if (module_logger()->should_log(debug)) log(debug, "Architect tool scope: " + core::repr_list(allowed_names));

  std::string task_desc = message.is_string() ? message.get<std::string>() : core::py_str(message);
  std::string injected;
  if (message.is_array()) {
    if (message.empty()) throw utils::ValueError("the message list is empty");
    const Json& last = message.back();
    if (!last.is_object()) throw utils::TypeError("the last message must be a mapping");
    // The last message is the task whatever its role. Without a "content" key the task is the
    // empty text.
    task_desc = last.contains("content") ? message_text(last["content"]) : "";
    std::vector<std::string> sys_parts;
    for (const Json& m : message) {
      // System messages are gathered from the whole list, and elements that are not mappings are
      // passed over; only the last one must be a mapping.
      if (!m.is_object() || !m.contains("role") || m["role"] != "system") continue;
      Json content = m.contains("content") ? m["content"] : Json("");
      if (!content.is_string()) throw utils::TypeError("a system message's content must be a text");
      std::string text = content.get<std::string>();
      // Stripping serves the test alone; a text that passes is kept with its white space.
      if (core::strip_space(text).empty()) continue;
      sys_parts.push_back(text);
    }
    for (size_t i = 0; i < sys_parts.size(); ++i) injected += (i ? "\n\n" : "") + sys_parts[i];
  }

  log(info, r.p + "Processing Request (Org: " + r.org_id + "): " + cut(task_desc, 100) + "...");
  if (!injected.empty())
    log(info, r.p + "Injected context length=" + std::to_string(chars(injected)) + " preview=" + cut(injected, 200));

  check_cancel(r.token);

  // The context is appended for the architect only. task_desc stays bare, because the agents
  // receive the context through their prompts.
  std::string architect_task = injected.empty()
                                   ? task_desc
                                   : task_desc + "\n\nPRE-FETCHED CONTEXT (available to the executing agent):\n" + injected;

  ExecutionPlan plan;
  try {
    plan = architect_->plan_task(architect_task, tools_desc);
  } catch (const std::exception&) {
    // A cancellation lands here too; fallback tells it apart and throws it again.
    return fallback(message, r, std::current_exception());
  }

  log(info, r.p + "Architect Plan: " + plan.goal + " (" + std::to_string(plan.tasks.size()) + " tasks)");

  std::map<std::string, core::ToolPtr> tool_map;
  // Tools sharing a name collapse into one entry, the last in master_tools_.
  for (const auto& t : master_tools_) tool_map[tool_name(t)] = t;
  // Maps the planned names to tools. Unknown names are dropped while a known one remains:
  // {"calculator", "ghost"} gives the calculator alone. If none is known, all master tools are
  // used; if none was asked for, the agent gets no tools.
  auto resolve = [&](const SubTask& task, bool warn_on_fallback) {
    std::vector<core::ToolPtr> tools;
    for (const auto& n : task.tool_names) {
      auto it = tool_map.find(n);
      if (it != tool_map.end()) tools.push_back(it->second);
    }
    if (tools.empty() && !task.tool_names.empty()) {
      if (warn_on_fallback)
        log(warn, r.p + "Architect requested tools " + core::repr_list(task.tool_names) +
                      " but none found. Using master tools.");
      tools = master_tools_;
    }
    return tools;
  };
  // The opening of a subtask agent's system prompt: the injected context, then the task's own.
  auto prompt_head = [&](const SubTask& task) {
    std::string head = injected.empty() ? "" : injected + "\n\n";
    return head + task.system_prompt;
  };
  // One subtask agent over the request's checkpointer, run on one human message; its reply.
  auto run_agent = [&](const std::vector<core::ToolPtr>& tools, const std::string& sys_prompt,
                       const std::string& input) {
    auto agent = agents::create_agent(
        {.model = base_llm_, .tools = tools, .prompt = sys_prompt, .checkpointer = r.checkpointer, .name = {}});
    // Checked as late as possible, right before the model is called, since the request may have
    // been cancelled while the agent was built.
    check_cancel(r.token);
    // Each agent is new, but the shared checkpointer and configuration put all of them on one
    // thread, so a later subtask sees the turns of earlier ones.
    core::AgentState res = agent->invoke({.messages = {core::HumanMessage(input)}}, *config);
    _log_execution_details(res, r.user_id, r.thread_id);
    return reply_of(res);
  };

  // With a single subtask the user's own text is the human message, and the goal and memory go
  // into the system prompt. With several, memory travels in the human message instead.
  if (plan.tasks.size() == 1) {
    const SubTask& task = plan.tasks[0];
    auto tools = resolve(task, true);
    std::string sys_prompt = prompt_head(task);
    sys_prompt += "\n\nTask Goal: " + task.description;
    if (!mem_summary.empty()) sys_prompt += "\n\nMEMORY CONTEXT:\n" + mem_summary;
    log(info, r.p + "Agent system prompt length=" + std::to_string(chars(sys_prompt)) +
                  " preview=" + cut(sys_prompt, 300));
    return run_agent(tools, sys_prompt, task_desc);
  }

  // This text grows with each step: the third subtask's message carries the request, the memory,
  // the injected context and two outputs.
  std::string context = "Original Request: " + task_desc + "\n";
  if (!mem_summary.empty()) context += "\nMEMORY CONTEXT:\n" + mem_summary + "\n";
  if (!injected.empty()) context += "\n" + injected + "\n";
  std::string final_response;
  for (const SubTask& task : plan.tasks) {
    check_cancel(r.token);
    log(info, r.p + "Executing Subtask: " + task.id + " - " + task.description);
    auto tools = resolve(task, false);
    std::string sys_prompt = prompt_head(task);
    sys_prompt += "\n\nYou are executing a subtask as part of a larger goal: " + plan.goal + ".";
    std::string output =
        run_agent(tools, sys_prompt, "Task: " + task.description + "\n\nContext from previous steps:\n" + context);
    context += "\nOutput from " + task.id + ": " + output + "\n";
    // The reply is the last subtask's output alone. A plan without subtasks skips the loop and
    // returns "".
    final_response = output;
  }
  return final_response;
}

std::string Orchestrator::fallback(const Json& message, Request& r, const std::exception_ptr& error) {
  // Comes before the log line so that a cancelled request is not reported as a planning failure.
  if (is_cancelled_error(error)) std::rethrow_exception(error);
  core::log_exception(module_logger(), err, r.p + "Architect failed to plan: " + error_text(error), error);
  try {
    check_cancel(r.token);
    auto supervisor = agents::create_agent({.model = base_llm_,
                                            .tools = master_tools_,
                                            .prompt = base_prompt_,
                                            .checkpointer = r.checkpointer,
                                            .name = "supervisor_fallback"});
    // The supervisor gets the caller's whole input, system messages included, rather than the task
    // text; the memory summary is not part of it.
    core::AgentState response = supervisor->invoke({.messages = _coerce_task_messages(message)}, *r.config);
    _log_execution_details(response, r.user_id, r.thread_id);
    return reply_of(response);
  } catch (const std::exception& e) {
    // Must come first: the check at the top of this try block can throw a cancellation, which
    // would otherwise be answered with the apology.
    utils::rethrow_if_cancelled(std::current_exception());
    core::log_exception(module_logger(), err, r.p + "Fallback supervisor failed: " + e.what(),
                        std::current_exception());
    return std::string(planning_apology);
  }
}

AgentResult Orchestrator::chat(const Json& messages, const ChatOptions& options) {
  // The output field stays unset even when options.additional is true; that flag only shows in the
  // log line.
  return AgentResult{.reply = chat_reply(messages, options), .output = std::nullopt};
}

std::string Orchestrator::chat_reply(const Json& messages, const ChatOptions& options) {
  if (!messages.is_array()) throw utils::TypeError("messages must be a list");
  if (options.config && !options.config->is_object() && !options.config->is_null())
    throw utils::TypeError("config must be a mapping or None");
  log(info, "chat invoked: messages_count=" + std::to_string(messages.size()) +
                ", additional=" + bool_text(options.additional));
  Json local;
  Json* config = options.config;
  // A null value counts as no configuration. The defaults then go into the local, and the caller's
  // null stays as it was.
  if (!config || config->is_null()) {
    local = default_run_config();
    config = &local;
  }
  auto checkpointer = options.checkpointer;
  if (!checkpointer) {
    log(warn, "chat called without checkpointer. Creating temporary MemorySaver.");
    // This saver belongs to the one request, so the thread's turns are not there for the next
    // call.
    checkpointer = std::make_shared<core::MemorySaver>();
  }
  return process_request(messages,
                         {.checkpointer = checkpointer, .config = config, .cancel_token = options.cancel_token});
}

}  // namespace corvantis::agents
