// The supervisor orchestrator: load-time settings, the module logger and the helpers the
// orchestrator's sources share, and construction (models, architect, tool lists, supervisor).
// The other parts of the class follow, one section each (see orchestrator_internal.hpp).
//
// Thread rules: the load-time setting is read once when the library loads and never changes.
// A constructor runs on one thread; once built, an orchestrator's construction fields are only
// read, so their accessors take no lock.
#include "corvantis/agents/orchestrator.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvantis/agents/memory/constants.hpp"
#include "corvantis/agents/memory/gistwright.hpp"
#include "corvantis/agents/orchestrator_internal.hpp"
#include "corvantis/agents/tools/memory_tools.hpp"
#include "corvantis/core/textform.hpp"
#include "corvantis/llm/mindmint.hpp"
#include "corvantis/utils/exceptions.hpp"

namespace corvantis::agents {

namespace {

// ---------------------------------------------------------------------------------------------
// Settings read when the library loads.

struct RecursionSetting {
  std::optional<long long> value;
  std::string error;
};

RecursionSetting read_recursion_limit() {
  const char* v = std::getenv("CV_RECURSION_LIMIT");
  std::string text = v ? v : "40";
  if (auto n = core::parse_int(text)) return {*n, ""};
  return {std::nullopt, "invalid literal for int() with base 10: " + core::repr_string(text)};
}

const RecursionSetting kRecursionLimit = read_recursion_limit();

// Process-wide filter of the host's warnings: run-time warnings whose message begins with this
// text are silenced. Our warnings are log records; none of ours begins so, and nothing else
// reaches this module's logger, so there is nothing to install.
}  // namespace

// ---------------------------------------------------------------------------------------------
// Helpers shared by the orchestrator's sources.

namespace orchestrator_detail {

core::Logger& module_logger() {
  static core::Logger logger = core::get_logger("corvantis.agents.orchestrator");
  return logger;
}

void log(spdlog::level::level_enum level, const std::string& text) {
  module_logger()->log(level, "{}", text);
}

std::string prefix(const std::string& user_id, const std::string& thread_id) {
  return "[" + user_id + ":" + thread_id + "] ";
}

std::string cut(const std::string& text, size_t n) { return core::utf8_prefix(text, n); }
size_t chars(const std::string& text) { return core::utf8_length(text); }

std::string bool_text(bool b) { return b ? "True" : "False"; }

std::string tool_name(const core::ToolPtr& t) { return t ? t->name() : ""; }

const Json& configurable_of(const Json& config, const Json& empty) {
  auto it = config.find("configurable");
  if (it == config.end()) return empty;
  if (!it->is_object()) throw utils::TypeError("config['configurable'] must be a mapping");
  return *it;
}

void check_cancel(const std::shared_ptr<const CancellationToken>& token) {
  if (token) token->check();
}

}  // namespace orchestrator_detail

using namespace orchestrator_detail;

core::Logger orchestrator_logger() { return module_logger(); }

// ---------------------------------------------------------------------------------------------
// Construction.

const std::set<std::string>& Orchestrator::memory_tool_names_set() {
  static const std::set<std::string> names = {
      "save_banterhold",   "search_banterhold",   "delete_banterhold",   "save_personvault",
      "search_personvault", "delete_personvault", "save_guildvault",     "search_guildvault",
      "delete_guildvault", "save_commonvault",    "search_commonvault",  "delete_commonvault",
      "summarize_any_memory"};
  return names;
}

long long Orchestrator::default_recursion_limit() {
  if (!kRecursionLimit.value) throw utils::ValueError(kRecursionLimit.error);
  return *kRecursionLimit.value;
}

namespace {
// The module's load-time settings must be usable before anything of the class runs.
const char* checked_class_name() {
  Orchestrator::default_recursion_limit();
  return "Orchestrator";
}
}  // namespace

Orchestrator::Orchestrator(registry::Kitroster& kitroster, OrchestratorOptions o)
    : Actorshell(checked_class_name()) {
  curr_counter_ = 0;
  log(info, "Initializing Orchestrator");
  if (!o.config) {
    log(warn, "Orchestrator() without config is deprecated. Pass AgentConfig explicitly.");
    o.config = utils::AgentConfig::from_legacy_config();
  }
  if (o.provider || o.llm_model)
    log(warn, "provider and llm_model parameters are deprecated. Set these in AgentConfig.llm instead.");
  config_ = *o.config;
  auto opt_text = [](const std::optional<std::string>& v) { return v ? *v : std::string("None"); };
  log(info, "Using AgentConfig: provider=" + opt_text(config_.llm.provider) + ", model=" +
                opt_text(config_.llm.model_name));
  tools::set_module_config(config_);
  registry_ = &kitroster;

  // Agent routing mapping.
  auto routing = registry_->agent_tools();
  if (!routing) {
    log(info,
        "Tool registry 'agent_tools' mapping missing. specific agent routing will be disabled, but tools will be "
        "available to the supervisor.");
    std::vector<core::ToolPtr> all = registry_->as_langchain_tools();
    std::vector<core::ToolPtr> memory;
    for (const auto& t : all)
      if (t->name().find("memory") != std::string::npos) memory.push_back(t);
    routing = std::map<std::string, std::vector<core::ToolPtr>>{{"general_agent", all}, {"memory_agent", memory}};
    registry_->set_agent_tools(*routing);
  }
  std::vector<std::string> keys;
  for (const auto& [k, v] : *routing) keys.push_back(k);
  log(info, "Agent tool map keys: " + core::repr_list(keys));

  base_prompt_ = (o.base_prompt && !o.base_prompt->empty()) ? *o.base_prompt : std::string(single_agent_prompt);

  if (o.llm) {
    base_llm_ = o.llm;
  } else {
    base_llm_ = llm::mindmint::Mindmint::get_llm_model(
        {.config = &config_, .provider = o.provider, .llm_model = o.llm_model});
  }
  if (o.formatter_llm) {
    formatter_llm_ = o.formatter_llm;
  } else if (!config_.llm_formatter) {
    formatter_llm_ = base_llm_;
  } else {
    formatter_llm_ = llm::mindmint::Mindmint::get_llm_by_role(config_, "formatting");
  }
  {
    // A client that declares no model name answers its type name; the line then shows nothing.
    std::string formatter_name = formatter_llm_->model_name();
    if (formatter_name == formatter_llm_->type_name()) formatter_name.clear();
    log(info, "Formatter LLM: " + formatter_name + " (same_as_base=" + bool_text(formatter_llm_ == base_llm_) + ")");
  }

  llm_model_ = (o.llm_model && !o.llm_model->empty()) ? *o.llm_model : config_.llm.model_name.value_or("");
  architect_ = std::make_shared<AgentArchitect>(base_llm_);

  mem_cache_.clear();
  {
    const char* ttl = std::getenv("CV_MEMORY_SUMMARY_TTL");
    auto n = core::parse_int(ttl ? ttl : "90");
    mem_ttl_ = n ? *n : 90;
  }
  log(info, "Orchestrator initialized (Stateless Mode)");

  std::vector<core::ToolPtr> tool_list;
  try {
    tool_list = registry_->as_langchain_tools();
  } catch (const std::exception&) {
    utils::rethrow_if_cancelled(std::current_exception());
    core::log_exception(module_logger(), warn, "Failed to load tools from registry", std::current_exception());
    tool_list.clear();
  }
  std::set<std::string> seen;
  for (const auto& t : tool_list) {
    std::string name = tool_name(t);
    if (name.empty() || seen.count(name)) continue;
    seen.insert(name);
    master_tools_.push_back(t);
  }
  for (const auto& t : master_tools_)
    if (!memory_tool_names_set().count(tool_name(t))) non_memory_tools_.push_back(t);
  no_memory_prompt_ = std::string(no_memory_prompt_text);

  try {
    supervisor_ = load_orchestrator({.tools = master_tools_,
                                     .prompt = base_prompt_,
                                     .name = "supervisor",
                                     .checkpointer = std::make_shared<core::MemorySaver>()});
  } catch (const std::exception& e) {
    utils::rethrow_if_cancelled(std::current_exception());
    supervisor_ = nullptr;
    core::log_exception(module_logger(), warn, std::string("Supervisor initialization skipped: ") + e.what(),
                        std::current_exception());
  }


  warm_up(config_);
}

Orchestrator::~Orchestrator() = default;

}  // namespace corvantis::agents

// =============================================================================================
// Single-supervisor runs: run_task and run_supervisor answer a task with one freshly compiled
// supervisor agent, either with the memory summary and all tools, or without memory and only
// the memory-free tools the caller allows; then the timing line and the message log.
//
// Thread rules: any number of runs at once; each compiles its own agent. The message counter
// (which messages of the last run were logged) is read and moved under the state lock; the
// orchestrator's other fields are only read. The run's cancellation token is checked before the
// model call and also ends an HTTP call in flight (CancellationScope).
namespace corvantis::agents {

using namespace orchestrator_detail;

namespace {

// The display name of a model.
std::string model_display_name(const std::shared_ptr<const core::ChatModel>& model) {
  return model ? model->model_name() : "None";
}

std::string new_uuid_hex() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  uint64_t a = rng(), b = rng();
  a = (a & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;  // version 4
  b = (b & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;  // variant
  char buf[33];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(a),
                static_cast<unsigned long long>(b));
  return buf;
}

size_t payload_chars(const std::vector<Message>& msgs) {
  size_t n = 0;
  for (const auto& m : msgs) n += chars(message_text(m.content()));
  return n;
}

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
  RunTaskResult r = run_task_impl(&task, nullptr, options);
  AgentResult out{.reply = r.reply, .output = std::nullopt};
  if (r.responses) {
    Json state = r.responses->extra.is_object() ? r.responses->extra : Json::object();
    state["messages"] = core::to_openai_messages(r.responses->messages);
    out.output = state;
  }
  return out;
}

RunTaskResult Orchestrator::run_supervisor(const Json& task, const RunTaskOptions& options) {
  return run_task_impl(&task, nullptr, options);
}

RunTaskResult Orchestrator::run_supervisor(const std::vector<core::Message>& task, const RunTaskOptions& options) {
  return run_task_impl(nullptr, &task, options);
}

RunTaskResult Orchestrator::run_task_impl(const Json* task_json, const std::vector<core::Message>* task_msgs,
                                          const RunTaskOptions& options) {
  const Json& kw = options.kwargs.is_object() ? options.kwargs : Json::object();
  auto kwarg = [&](const char* key) -> std::optional<Json> {
    auto it = kw.find(key);
    if (it == kw.end()) return std::nullopt;
    return *it;
  };
  const Json additional = kwarg("additional").value_or(Json(false));
  const bool use_memory = core::truthy(kwarg("use_memory").value_or(Json(false)));
  const bool allow_tools = core::truthy(kwarg("allow_tools").value_or(Json(false)));
  const Json allowed_tool_names = kwarg("allowed_tool_names").value_or(Json());
  if (!allowed_tool_names.is_null() && !allowed_tool_names.is_array())
    throw utils::TypeError("allowed_tool_names must be a list or None");
  const Json model_role = kwarg("model_role").value_or(Json("reasoning"));
  if (!model_role.is_null() && !model_role.is_string()) throw utils::TypeError("model_role must be a text or None");
  const auto& token = options.cancel_token;
  const CancellationScope http_cancel(token);

  Json local;
  Json* config = options.config;
  if (!config || !core::truthy(*config)) {
    local = Json{{"configurable", {{"user_id", "1"}, {"thread_id", "1"}, {"org_id", "NA"}, {"security_level", "1"}}}};
    config = &local;
  }
  if (!config->is_object()) throw utils::TypeError("config must be a mapping or None");
  if (!config->contains("recursion_limit")) (*config)["recursion_limit"] = default_recursion_limit();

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

  std::string mem_summary = use_memory ? _build_memory_summary(*config) : "";
  std::vector<Message> init_msgs;
  if (!mem_summary.empty()) {
    if (chars(mem_summary) > 400000) mem_summary = cut(mem_summary, 400000);
    log(info, "run_task: use_memory: True mem_summary_len=" + std::to_string(chars(mem_summary)) +
                  " mem_cache_entries=" + std::to_string(mem_cache_entries()));
    init_msgs.emplace_back(core::SystemMessage("MEMORY_CONTEXT:\n" + mem_summary));
  }
  Json normalized = task_msgs ? _normalize_task_input(*task_msgs) : _normalize_task_input(*task_json);
  for (auto& m : _coerce_task_messages(normalized)) init_msgs.push_back(std::move(m));
  log(info, "run_task: init_messages=" + std::to_string(init_msgs.size()) + " init_payload_chars=" +
                std::to_string(payload_chars(init_msgs)) + " task_chars=" + std::to_string(chars(task_preview)));

  check_cancel(token);

  std::shared_ptr<core::ReactAgent> graph;
  if (use_memory) {
    graph = load_orchestrator({.tools = master_tools_,
                               .prompt = base_prompt_,
                               .name = "supervisor_" + new_uuid_hex(),
                               .checkpointer = std::make_shared<core::MemorySaver>(),
                               .llm = active});
    log(info, "run_task: using fresh supervisor with memory and " + std::to_string(master_tools_.size()) +
                  " tools (model_role=" + role_text + ")");
  } else {
    std::vector<core::ToolPtr> tool_list;
    if (allow_tools) {
      if (allowed_tool_names.is_array() && !allowed_tool_names.empty()) {
        std::set<std::string> name_set;
        for (const Json& n : allowed_tool_names) name_set.insert(core::py_str(n));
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
  check_cancel(token);

  core::AgentState responses;
  std::string reply;
  try {
    responses = graph->invoke({.messages = init_msgs}, *config);
    reply = responses.messages.empty() ? "" : message_text(responses.messages.back().content());
    if (module_logger()->should_log(debug)) log(debug, "Supervisor responses: " + responses.repr());
  } catch (const std::exception& e) {
    utils::rethrow_if_cancelled(std::current_exception());
    core::log_exception(module_logger(), err,
                        "Exception in run_task for task '" + cut(task_preview, 60) + "': " + e.what(),
                        std::current_exception());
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

  if (core::truthy(additional)) return RunTaskResult{.reply = reply, .responses = responses};

  // The counter is read before the message log and moves to this run's length after it (a log
  // that fails leaves it where it was).
  size_t from;
  {
    std::lock_guard<std::mutex> guard(state_mu_);
    from = curr_counter_;
  }
  for (size_t i = from; i < msgs.size(); ++i) {
    const Message& m = msgs[i];
    if (m.content().is_string() && m.content().get<std::string>().empty()) {
      const Json& akw = m.additional_kwargs();
      if (akw.is_object() && akw.contains("tool_calls")) {
        const Json& recs = akw["tool_calls"];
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
      log(debug, "intermediate message: " + bytes_literal(text.substr(0, std::min<size_t>(60, text.size()))) + "...");
    }
  }
  {
    std::lock_guard<std::mutex> guard(state_mu_);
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

// =============================================================================================
// The memory summary of a request's identity (user, thread, organisation, security level):
// the thread's summary and the digest of the user's and organisation's stored documents,
// cached per identity for the time-to-live (CV_MEMORY_SUMMARY_TTL, 90 s), on a monotonic clock
// a test may replace. CV_DISABLE_MEMORY_SUMMARY turns the summary off.
//
// Thread rules: the cache, the clock and the message counter are guarded by the orchestrator's
// state lock, held only to read or change them; the summary itself is built outside the lock,
// so two requests of one identity that miss at once both build it and the later one is kept.
namespace corvantis::agents {

using namespace orchestrator_detail;

namespace {

// The memory digest of the user's and organisation's stored documents.
std::string summarize_memory_digest(const Json& filter, const std::optional<std::string>& org_id, int max_tokens) {
  return memory::summarize_memory(std::optional<memory::SearchFilter>(filter),
                                  {.org_id = org_id, .max_tokens = max_tokens});
}

}  // namespace

size_t Orchestrator::mem_cache_entries() const {
  std::lock_guard<std::mutex> guard(state_mu_);
  return mem_cache_.size();
}

void Orchestrator::set_clock(Clock clock) {
  std::lock_guard<std::mutex> guard(state_mu_);
  clock_ = std::move(clock);
}

double Orchestrator::now() const {
  Clock c;
  {
    std::lock_guard<std::mutex> guard(state_mu_);
    c = clock_;
  }
  if (c) return c();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string Orchestrator::_build_memory_summary(const Json& config) {
  if (!config.is_object()) throw utils::TypeError("config must be a mapping");
  {
    const char* v = std::getenv("CV_DISABLE_MEMORY_SUMMARY");
    std::string s = v ? v : "false";
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (s == "1" || s == "true" || s == "yes" || s == "on") return "";
  }
  const Json empty = Json::object();
  const Json& c = configurable_of(config, empty);
  auto id = [&](const char* key) -> std::string {
    if (!c.contains(key) || !core::truthy(c[key])) return "";
    return core::py_str(c[key]);
  };
  const std::string user_id = id("user_id"), thread_id = id("thread_id"), org_id = id("org_id");
  const std::optional<long long> level = memory::security_level_of(c);
  const CacheKey key{user_id, thread_id, org_id, level ? std::to_string(*level) : std::string()};

  const double t_now = now();
  {
    std::lock_guard<std::mutex> guard(state_mu_);
    auto it = mem_cache_.find(key);
    if (it != mem_cache_.end() && t_now - it->second.first < static_cast<double>(mem_ttl_)) return it->second.second;
  }

  const auto start = std::chrono::steady_clock::now();
  std::string summary;
  try {
    Json args = Json{{"level", "thread"},
                     {"config", {{"configurable", {{"user_id", user_id}, {"thread_id", thread_id}, {"org_id", org_id}}}}}};
    std::string thread_summary = tools::summarize_any_memory(args);
    std::string digest;
    if (auto filter = memory::memory_digest_filter(user_id, org_id, level)) {
      std::optional<std::string> org = org_id.empty() ? std::nullopt : std::optional<std::string>(org_id);
      digest = summarize_memory_digest(*filter, org, 8000);
    }
    if (!thread_summary.empty()) summary = thread_summary;
    if (!digest.empty()) summary += (summary.empty() ? "" : "\n") + digest;
  } catch (const std::exception& e) {
    utils::rethrow_if_cancelled(std::current_exception());
    summary.clear();
    core::log_exception(module_logger(), warn, std::string("Memory summarization failed: ") + e.what(),
                        std::current_exception());
  }
  const long long ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  log(info, "timing: memory_summary_ms=" + std::to_string(ms) + " uid=" + user_id + " tid=" + thread_id +
                " oid=" + org_id + " len=" + std::to_string(chars(summary)));

  {
    std::lock_guard<std::mutex> guard(state_mu_);
    for (auto it = mem_cache_.begin(); it != mem_cache_.end();) {
      if (t_now - it->second.first >= static_cast<double>(mem_ttl_))
        it = mem_cache_.erase(it);
      else
        ++it;
    }
    mem_cache_[key] = {t_now, summary};
  }
  return summary;
}

}  // namespace corvantis::agents
