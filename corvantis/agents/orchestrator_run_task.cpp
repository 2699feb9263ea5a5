// Single-supervisor runs: run_task and run_supervisor answer a task with one freshly compiled
// supervisor agent, either with the memory summary and all tools, or without memory and only
// the memory-free tools the caller allows; then the timing line and the message log.
//
// Thread rules: any number of runs at once; each compiles its own agent. The message counter
// (which messages of the last run were logged) is read and moved under the state lock; the
// orchestrator's other fields are only read. The run's cancellation token is checked before the
// model call and also ends an HTTP call in flight (CancellationScope).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvantis/agents/orchestrator.hpp"
#include "corvantis/agents/orchestrator_internal.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/common/exceptions.hpp"

namespace corvantis::agents {

using namespace orchestrator_detail;

namespace {

// The display name of a model.
std::string model_display_name(const std::shared_ptr<const core::ChatModel>& model) {
  // A null model is logged as "None"; a model without a name of its own shows whatever its
  // model_name() returns.
  return model ? model->model_name() : "None";
}

// The generator is per thread and seeded once, so concurrent runs draw ids without a lock. The
// result is 32 hex digits without dashes.
std::string new_uuid_hex() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  uint64_t a = rng(), b = rng();
  // Clears bits 12 to 15 and sets them to 4, which fixes the 13th hex digit: low bits abcd become
  // 4bcd.
  a = (a & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;  // version 4
  // Forces the top two bits to 10, so the 17th digit is 8, 9, a or b; a leading f becomes b.
  b = (b & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;  // variant
  char buf[33];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(a),
                static_cast<unsigned long long>(b));
  return buf;
}

// Sums text lengths over the whole list: a task of 18 characters and a reply of 12 give 30.
size_t payload_chars(const std::vector<Message>& msgs) {
  size_t n = 0;
  for (const auto& m : msgs) n += chars(message_text(m.content()));
  return n;
}

// A list of calls adds its length, so an empty list adds nothing; another truthy value counts as
// one call, a null as none.
size_t tool_call_count(const std::vector<Message>& msgs) {
  size_t n = 0;
  for (const auto& m : msgs) {
    const Json& kw = m.additional_kwargs();
    if (!kw.is_object() || !kw.contains("tool_calls")) continue;
    const Json& v = kw["tool_calls"];
    if (v.is_array())
      n += v.size();
    else if (core::truthy(v))
      n += 1;
  }
  return n;
}

// b'...' form of bytes: printable ASCII as itself (quote and backslash escaped), others \xNN.
std::string bytes_literal(const std::string& bytes) {
  // The loop takes each byte as unsigned char; with a signed char, bytes from 0x80 up would be
  // negative and \x%02x would print them sign-extended. Byte 0xe9 gives \xe9.
  std::string out = "b'";
  for (unsigned char c : bytes) {
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      // Five bytes: the backslash, the x, two hex digits and the terminating zero.
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out + "'";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Single-supervisor run.

AgentResult Orchestrator::run_task(const Json& task, const RunTaskOptions& options) {
  // The responses are set only when the run succeeded and "additional" was truthy; in the other
  // cases the output stays empty.
  RunTaskResult r = run_task_impl(&task, nullptr, options);
  AgentResult out{.reply = r.reply, .output = std::nullopt};
  if (r.responses) {
    // Starts from the agent's extra state, then sets "messages" last, so the converted list
    // replaces an extra field of the same name.
    Json state = r.responses->extra.is_object() ? r.responses->extra : Json::object();
    state["messages"] = core::to_openai_messages(r.responses->messages);
    out.output = state;
  }
  return out;
}

RunTaskResult Orchestrator::run_supervisor(const Json& task, const RunTaskOptions& options) {
  return run_task_impl(&task, nullptr, options);
}

// Exactly one of the two task pointers is non-null. run_task_impl relies on that: it dereferences
// the JSON pointer whenever the message pointer is null.
RunTaskResult Orchestrator::run_supervisor(const std::vector<core::Message>& task, const RunTaskOptions& options) {
  return run_task_impl(nullptr, &task, options);
}

RunTaskResult Orchestrator::run_task_impl(const Json* task_json, const std::vector<core::Message>* task_msgs,
                                          const RunTaskOptions& options) {
  const Json& kw = options.kwargs.is_object() ? options.kwargs : Json::object();
  // Keeps "missing" apart from "given as null": a missing model_role falls back to "reasoning",
  // while an explicit null stays null and is logged as "None".
  auto kwarg = [&](const char* key) -> std::optional<Json> {
    auto it = kw.find(key);
    if (it == kw.end()) return std::nullopt;
    return *it;
  };
  const Json additional = kwarg("additional").value_or(Json(false));
  // Truthiness decides, not the text's meaning: the non-empty string "false" switches memory on.
  const bool use_memory = core::truthy(kwarg("use_memory").value_or(Json(false)));
  const bool allow_tools = core::truthy(kwarg("allow_tools").value_or(Json(false)));
  const Json allowed_tool_names = kwarg("allowed_tool_names").value_or(Json());
  if (!allowed_tool_names.is_null() && !allowed_tool_names.is_array())
    throw utils::TypeError("allowed_tool_names must be a list or None");
  const Json model_role = kwarg("model_role").value_or(Json("reasoning"));
  if (!model_role.is_null() && !model_role.is_string()) throw utils::TypeError("model_role must be a text or None");
  const auto& token = options.cancel_token;
  // Must be a named local: it has to stay alive through the memory summary and the model call, and
  // a temporary would end on this line.
  const CancellationScope http_cancel(token);

  Json local;
  // A caller's non-empty config is completed in place, so the caller sees the added fields
  // afterwards. A missing or falsy one is replaced by a local default and left as it was.
  Json* config = options.config;
  if (!config || !core::truthy(*config)) {
    local = default_run_config();
    config = &local;
  }
  complete_run_config(*config);

  // The comparison is exact, so "Formatting" or a null role selects the base model.
  const bool formatting = model_role.is_string() && model_role.get<std::string>() == "formatting";
  const auto& active = formatting ? formatter_llm_ : base_llm_;
  const std::string role_text = model_role.is_null() ? "None" : model_role.get<std::string>();
  std::string task_preview;
  if (task_msgs)
    task_preview = core::repr_messages(*task_msgs);
  else
    task_preview = task_json->is_string() ? task_json->get<std::string>() : core::py_str(*task_json);

  log(info, "run_task invoked: additional=" + core::py_str(additional) + ", use_memory=" + bool_text(use_memory) +
                ", model_role=" + role_text + ", active_model=" + model_display_name(active) +
                ", task=" + cut(task_preview, 60));

  // Needs the completed config, so it comes after complete_run_config. An empty summary adds no
  // message at all.
  std::string mem_summary = use_memory ? _build_memory_summary(*config) : "";
  std::vector<Message> init_msgs;
  if (!mem_summary.empty()) {
    // Caps the summary before it goes to the model; the length logged below is measured after the
    // cut.
    if (chars(mem_summary) > 400000) mem_summary = cut(mem_summary, 400000);
    log(info, "run_task: use_memory: True mem_summary_len=" + std::to_string(chars(mem_summary)) +
                  " mem_cache_entries=" + std::to_string(mem_cache_entries()));
    init_msgs.emplace_back(core::SystemMessage("MEMORY_CONTEXT:\n" + mem_summary));
  }
  Json normalized = task_msgs ? _normalize_task_input(*task_msgs) : _normalize_task_input(*task_json);
  for (auto& m : _coerce_task_messages(normalized)) init_msgs.push_back(std::move(m));
  log(info, "run_task: init_messages=" + std::to_string(init_msgs.size()) + " init_payload_chars=" +
                std::to_string(payload_chars(init_msgs)) + " task_chars=" + std::to_string(chars(task_preview)));

  // A cancellation that arrived during the memory summary stops the run here, before an agent is
  // compiled.
  check_cancel(token);

  std::shared_ptr<core::ReactAgent> graph;
  // Each run with memory gets a new MemorySaver and a unique name, so no checkpoint carries over
  // from one run to another.
  if (use_memory) {
    graph = load_orchestrator({.tools = master_tools_,
                               .prompt = base_prompt_,
                               .name = "supervisor_" + new_uuid_hex(),
                               .checkpointer = std::make_shared<core::MemorySaver>(),
                               .llm = active});
    log(info, "run_task: using fresh supervisor with memory and " + std::to_string(master_tools_.size()) +
                  " tools (model_role=" + role_text + ")");
  } else {
    // Stays empty unless allow_tools is truthy, even when allowed_tool_names lists tools.
    std::vector<core::ToolPtr> tool_list;
    if (allow_tools) {
      // A null or empty list does not restrict anything: all memory-free tools are passed.
      if (allowed_tool_names.is_array() && !allowed_tool_names.empty()) {
        std::set<std::string> name_set;
        for (const Json& n : allowed_tool_names) name_set.insert(core::py_str(n));
        // Filters the memory-free tools instead of looking names up, so memory tools and unknown
        // names drop out, duplicates have no effect and the order is that of non_memory_tools_.
        for (const auto& t : non_memory_tools_)
          if (name_set.count(tool_name(t))) tool_list.push_back(t);
      } else {
        tool_list = non_memory_tools_;
      }
    }
    graph = agents::create_agent({.model = active,
                                  .tools = tool_list,
                                  .prompt = no_memory_prompt_,
                                  .checkpointer = nullptr,
                                  .name = "NoMemorySupervisor"});
    log(info, "run_task: using no-memory " + model_display_name(active) + " supervisor with " +
                  std::to_string(tool_list.size()) + " tools (allow_tools=" + bool_text(allow_tools) +
                  ", model_role=" + role_text + ")");
  }
  if (!graph) throw std::runtime_error("Supervisor not initialized; cannot execute task");

  const auto t_invoke = std::chrono::steady_clock::now();
  // Second check, for a cancellation during compilation. It stands outside the try block, so the
  // exception goes straight to the caller without an error line.
  check_cancel(token);

  core::AgentState responses;
  std::string reply;
  try {
    responses = graph->invoke({.messages = init_msgs}, *config);
    reply = responses.messages.empty() ? "" : message_text(responses.messages.back().content());
    if (module_logger()->should_log(debug)) log(debug, "Supervisor responses: " + responses.repr());
  } catch (const std::exception& e) {
    // Has to come before the logging: a cancellation must leave as an exception and not be
    // reported as an error or answered with the apology.
    utils::rethrow_if_cancelled(std::current_exception());
    core::log_exception(module_logger(), err,
                        "Exception in run_task for task '" + cut(task_preview, 60) + "': " + e.what(),
                        std::current_exception());
    // The failure path returns before the message log, so the counter keeps its value.
    return RunTaskResult{.reply = std::string(run_task_apology), .responses = std::nullopt};
  }

  const auto& msgs = responses.messages;
  const size_t payload = payload_chars(msgs);
  const size_t calls = tool_call_count(msgs);
  const long long invoke_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - t_invoke)
                                  .count();
  log(info, "timing: invoke_ms=" + std::to_string(invoke_ms) + " task_chars=" + std::to_string(chars(task_preview)) +
                " reply_chars=" + std::to_string(chars(reply)) + " response_messages=" + std::to_string(msgs.size()) +
                " response_payload_chars=" + std::to_string(payload) + " tool_calls=" + std::to_string(calls));

  // A caller that asked for the full state skips the message log, and the counter does not move.
  if (core::truthy(additional)) return RunTaskResult{.reply = reply, .responses = responses};

  // The counter is read before the message log and moves to this run's length after it (a log
  // that fails leaves it where it was).
  size_t from;
  {
    std::lock_guard<std::mutex> guard(state_mu_);
    from = curr_counter_;
  }
  // With the counter at 5 and a run of 2 messages the loop body is not entered; the counter then
  // becomes 2.
  for (size_t i = from; i < msgs.size(); ++i) {
    const Message& m = msgs[i];
    // Empty text marks a message that may carry only tool calls; these are logged at info level,
    // while messages with content get a debug preview.
    if (m.content().is_string() && m.content().get<std::string>().empty()) {
      const Json& akw = m.additional_kwargs();
      if (akw.is_object() && akw.contains("tool_calls")) {
        const Json& recs = akw["tool_calls"];
        // A record without "function" throws out of the run, since this code is outside the try
        // block, and the counter update below is then skipped.
        auto one = [&](const Json& rec) {
          if (!rec.is_object() || !rec.contains("function"))
            throw utils::KeyError("'function'");
          log(info, "tool call: " + core::py_str(rec["function"]));
        };
        if (recs.is_array())
          for (const Json& rec : recs) one(rec);
        else
          one(recs);
      }
    } else if (module_logger()->should_log(debug)) {
      std::string text = core::py_str(m.content());
      // Cuts at 60 bytes, possibly inside a multi-byte character; the escaping works byte by byte,
      // so the log line stays plain ASCII.
      log(debug, "intermediate message: " + bytes_literal(text.substr(0, std::min<size_t>(60, text.size()))) + "...");
    }
  }
  {
    std::lock_guard<std::mutex> guard(state_mu_);
    // The lock is not held while logging, so with concurrent runs the last one to get here decides
    // the value.
    curr_counter_ = msgs.size();
  }
  log(info, "run_task completed: reply: " + cut(reply, 120));
  return RunTaskResult{.reply = reply, .responses = std::nullopt};
}

size_t Orchestrator::curr_counter() const {
  std::lock_guard<std::mutex> guard(state_mu_);
  return curr_counter_;
}

}  // namespace corvantis::agents
