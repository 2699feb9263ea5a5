/*
 * Runs a conversation between a model and its tools, alternating model steps and tool steps until
 * a reply asks for no tool or the step limit is passed. The state starts from the saved thread, if
 * there is one, and grows by the input, each reply and the tool results. The invoke and stream
 * methods all go through run and differ in whether a callback sees the state after each step. Tool
 * failures go back to the model as error messages, while cancellation and errors thrown by the
 * model end the run. State is saved only at points where the tool calls of the last reply have
 * been handled.
 */
#include "corvantis/core/react_agent.hpp"

#include "corvantis/common/logging.hpp"
#include "corvantis/common/textform.hpp"

namespace corvantis::core {

using utils::TypeError;
using utils::ValueError;

namespace {

const Logger& logger() {
  static const Logger l = get_logger("corvantis.core.react_agent");
  return l;
}

// Names come out in map order, that is sorted, not in the order the tools were given.
std::string join_names(const std::map<std::string, ToolPtr>& tools) {
  std::string out;
  for (const auto& [n, t] : tools) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// An absent or null limit means the default. Other non-integers are refused rather than rounded,
// and zero is refused because even a run without tools needs one step.
long long recursion_limit_of(const Json& config) {
  if (!config.is_object()) return ReactAgent::kDefaultRecursionLimit;
  auto it = config.find("recursion_limit");
  if (it == config.end() || it->is_null()) return ReactAgent::kDefaultRecursionLimit;
  if (!it->is_number_integer()) {
    throw TypeError("recursion_limit must be an integer, got " + std::string(it->type_name()));
  }
  long long v = it->get<long long>();
  if (v < 1) throw ValueError("recursion_limit must be at least 1, got " + std::to_string(v));
  return v;
}

// (thread id, namespace) of the run, or nullopt when the configuration names no thread.
std::optional<std::pair<std::string, std::string>> thread_of(const Json& config) {
  if (!config.is_object()) return std::nullopt;
  auto c = config.find("configurable");
  if (c == config.end() || !c->is_object()) return std::nullopt;
  auto t = c->find("thread_id");
  if (t == c->end() || t->is_null()) return std::nullopt;
  // Ids that are not text are converted, so 7 and "7" name the same thread.
  std::string thread = t->is_string() ? t->get<std::string>() : py_str(*t);
  std::string ns;
  // A missing or non-text namespace falls back to the empty one, which is a key of its own in the
  // saver.
  if (auto n = c->find("checkpoint_ns"); n != c->end() && n->is_string()) ns = n->get<std::string>();
  return std::make_pair(std::move(thread), std::move(ns));
}

}  // namespace

GraphRecursionError::GraphRecursionError(long long limit)
    : utils::Error("Recursion limit of " + std::to_string(limit) +
                   " reached without hitting a stop condition; raise \"recursion_limit\" in the run "
                   "configuration to allow more steps"),
      limit_(limit) {}
GraphRecursionError::~GraphRecursionError() = default;

std::string AgentState::repr() const {
  std::string out = "{'messages': " + repr_messages(messages);
  if (extra.is_object()) {
    for (auto it = extra.begin(); it != extra.end(); ++it) {
      // Messages are already printed from their own field, so an entry of that name in extra would
      // show up twice.
      if (it.key() == "messages") continue;
      out += ", " + repr_string(it.key()) + ": " + py_repr(it.value());
    }
  }
  return out + "}";
}

// --- MemorySaver --------------------------------------------------------------------------------

Checkpointer::~Checkpointer() = default;

MemorySaver::MemorySaver() = default;
MemorySaver::~MemorySaver() = default;

// Returns a copy made under the lock, so the caller can change it without touching the stored
// state.
std::optional<AgentState> MemorySaver::get(const std::string& thread_id, const std::string& checkpoint_ns) const {
  std::lock_guard lock(mu_);
  auto it = states_.find({thread_id, checkpoint_ns});
  if (it == states_.end()) return std::nullopt;
  return it->second;
}

// Replaces the whole state for this thread and namespace; nothing is merged. The count goes up
// under the same lock, so the two maps stay in step.
void MemorySaver::put(const std::string& thread_id, const std::string& checkpoint_ns, const AgentState& state) {
  std::lock_guard lock(mu_);
  states_[{thread_id, checkpoint_ns}] = state;
  ++puts_[{thread_id, checkpoint_ns}];
}

// Counts pairs of thread and namespace, so one thread with two namespaces counts as two.
size_t MemorySaver::size() const {
  std::lock_guard lock(mu_);
  return states_.size();
}

size_t MemorySaver::put_count(const std::string& thread_id, const std::string& checkpoint_ns) const {
  std::lock_guard lock(mu_);
  auto it = puts_.find({thread_id, checkpoint_ns});
  return it == puts_.end() ? 0 : it->second;
}

// Removes the thread in all its namespaces and its put counts with it, so put_count starts again
// from zero.
void MemorySaver::delete_thread(const std::string& thread_id) {
  std::lock_guard lock(mu_);
  for (auto it = states_.begin(); it != states_.end();) {
    // erase returns the next valid iterator; advancing the erased one would be undefined
    // behaviour.
    it = it->first.first == thread_id ? states_.erase(it) : std::next(it);
  }
  for (auto it = puts_.begin(); it != puts_.end();) {
    it = it->first.first == thread_id ? puts_.erase(it) : std::next(it);
  }
}

// --- ReactAgent ---------------------------------------------------------------------------------

std::string tool_result_text(const Json& result) {
  // A text result is passed on without JSON quotes, and anything else is written as JSON with
  // non-ASCII characters kept readable.
  std::string text = result.is_string() ? result.get<std::string>() : json_dumps(result, {.ensure_ascii = false});
  // A tool may hand back bytes that are not UTF-8 (a file, a process output); the conversation
  // travels as JSON, so malformed sequences become U+FFFD here instead of failing the request.
  if (!utf8_valid(text)) text = utf8_encode(utf8_decode(text));
  return text;
}

ReactAgent::ReactAgent(ReactAgentSpec spec) : spec_(std::move(spec)) {
  if (!spec_.model) throw ValueError("create_react_agent needs a model");
  for (const auto& t : spec_.tools) {
    if (!t) throw ValueError("create_react_agent: tools must not hold a null tool");
    // When two tools share a name, the later one replaces the earlier here and answers the calls.
    by_name_[t->name()] = t;
  }
  name_ = spec_.name.value_or("agent");
  // Without tools the model is used as given, so bind_tools is never called with an empty list.
  bound_ = spec_.tools.empty() ? spec_.model : std::shared_ptr<const ChatModel>(spec_.model->bind_tools(spec_.tools));
}

AgentState ReactAgent::invoke(const AgentState& input) const { return run(input, Json::object(), nullptr); }

AgentState ReactAgent::invoke(const AgentState& input, const Json& config) const { return run(input, config, nullptr); }

AgentState ReactAgent::stream(const AgentState& input, const Json& config, const ValueCallback& on_value) const {
  // An empty callback becomes a null pointer, so run needs just one test before each report.
  return run(input, config, on_value ? &on_value : nullptr);
}

std::vector<AgentState> ReactAgent::stream_values(const AgentState& input, const Json& config) const {
  std::vector<AgentState> out;
  // Each state must be copied, because run passes the same object every time and keeps appending
  // to it. If run throws, the collected states are lost with the exception.
  ValueCallback cb = [&](const AgentState& s) { out.push_back(s); };
  run(input, config, &cb);
  return out;
}

// Gives an empty state when there is no checkpointer, no thread in the config, or nothing saved
// for it, so these cases look alike to the caller.
AgentState ReactAgent::get_state(const Json& config) const {
  auto thread = thread_of(config);
  if (!spec_.checkpointer || !thread) return AgentState{};
  return spec_.checkpointer->get(thread->first, thread->second).value_or(AgentState{});
}

// Calls run one after another in the order of the reply, and a failure does not stop the later
// ones. Results carry the call id, which ties each answer to its call.
std::vector<Message> ReactAgent::run_tools(const AIMessage& call_msg, const Json& config) const {
  std::vector<Message> out;
  for (const auto& call : call_msg.tool_calls) {
    auto it = by_name_.find(call.name);
    // The model can name a tool that does not exist. The answer lists the valid names so that it
    // can choose again in the next step.
    if (it == by_name_.end()) {
      out.push_back(ToolMessage("Error: " + call.name + " is not a valid tool, try one of [" + join_names(by_name_) + "].",
                                call.id, call.name, "error"));
      continue;
    }
    try {
      Json result = it->second->invoke(call.args, config);
      out.push_back(ToolMessage(tool_result_text(result), call.id, call.name));
    } catch (const utils::RequestCancelled&) {
      throw;
    } catch (const std::exception& e) {
      logger()->debug("tool {} failed: {}", call.name, utils::describe_exception(e));
      out.push_back(ToolMessage("Error: " + utils::exception_type_name(e) + ": " + e.what() +
                                    "\nPlease fix your mistakes.",
                                call.id, call.name, "error"));
    }
  }
  // A call whose arguments were not valid JSON still gets an answer, so the conversation never
  // holds a tool call without its result.
  for (const auto& bad : call_msg.invalid_tool_calls) {
    // Without an id there is no call to address an answer to. The wants_tools test in run uses the
    // same condition, and the two must stay alike.
    if (bad.id.empty()) continue;
    out.push_back(ToolMessage("Error: the arguments of the call to " + bad.name + " are not a valid JSON object (" +
                                  bad.error + ")\nPlease fix your mistakes.",
                              bad.id, bad.name, "error"));
  }
  return out;
}

AgentState ReactAgent::run(const AgentState& input, const Json& config_in, const ValueCallback* on_value) const {
  const Json config = config_in.is_null() ? Json::object() : config_in;
  if (!config.is_object()) throw TypeError("config must be a mapping, got " + std::string(config.type_name()));
  // Read before any state is loaded or model called, so a bad limit fails without side effects.
  const long long limit = recursion_limit_of(config);
  // Set only when a checkpointer exists, so testing thread alone is enough before using the
  // checkpointer below.
  const auto thread = spec_.checkpointer ? thread_of(config) : std::nullopt;

  AgentState state;
  if (thread) {
    if (auto saved = spec_.checkpointer->get(thread->first, thread->second)) state = std::move(*saved);
  }
  // New input is appended after the restored history, while extra values replace saved ones key by
  // key.
  state.messages.insert(state.messages.end(), input.messages.begin(), input.messages.end());
  if (input.extra.is_object()) {
    for (auto it = input.extra.begin(); it != input.extra.end(); ++it) state.extra[it.key()] = it.value();
  }
  // The first report shows the state before any model step. A run with one tool round reports four
  // times: input, reply, tool results and final reply.
  if (on_value) (*on_value)(state);

  auto save = [&] {
    if (thread) spec_.checkpointer->put(thread->first, thread->second, state);
  };

  InvokeOptions options;
  options.config = config;
  // Model and tool steps each count as one. A single tool round takes three steps: model, tool,
  // model. A limit of 2 therefore throws before the second model call, after the tool results were
  // saved.
  long long steps = 0;
  while (true) {
    // Model step.
    if (++steps > limit) throw GraphRecursionError(limit);
    std::vector<Message> to_model;
    to_model.reserve(state.messages.size() + 1);
    // The system prompt is put in front of each request but not into state, so it is neither saved
    // nor repeated when a thread continues.
    if (spec_.prompt) to_model.push_back(SystemMessage(*spec_.prompt));
    to_model.insert(to_model.end(), state.messages.begin(), state.messages.end());
    AIMessage reply = bound_->invoke(to_model, options);
    if (spec_.name) reply.name = *spec_.name;
    // Invalid calls count too if they have an id, so the model sees the error and can retry. A
    // reply whose only calls are invalid ones without an id ends the run.
    const bool wants_tools = !reply.tool_calls.empty() ||
                             std::any_of(reply.invalid_tool_calls.begin(), reply.invalid_tool_calls.end(),
                                         [](const InvalidToolCall& c) { return !c.id.empty(); });
    state.messages.push_back(reply);
    if (!wants_tools) {
      save();
      if (on_value) (*on_value)(state);
      return state;
    }
    // Reported but not saved, since the reply still waits for its tool results. If the run stops
    // here, the checkpoint keeps the state before this reply.
    if (on_value) (*on_value)(state);

    // Tool step.
    if (++steps > limit) throw GraphRecursionError(limit);
    std::vector<Message> results = run_tools(reply, config);
    state.messages.insert(state.messages.end(), results.begin(), results.end());
    // Saved before the report, so a callback that throws does not lose the finished tool round.
    save();
    if (on_value) (*on_value)(state);
  }
}

std::shared_ptr<ReactAgent> create_react_agent(ReactAgentSpec spec) {
  return std::make_shared<ReactAgent>(std::move(spec));
}

}  // namespace corvantis::core
