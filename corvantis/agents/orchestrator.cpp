// The supervisor orchestrator: load-time settings, the module logger and the helpers the
// orchestrator's sources share, and construction (models, architect, tool lists, supervisor).
// The other parts of the class live beside this file; orchestrator_internal.hpp lists them.
//
// Thread rules: the load-time setting is read once when the library loads and never changes.
// A constructor runs on one thread; once built, an orchestrator's construction fields are only
// read, so their accessors take no lock.
#include "corvantis/agents/orchestrator.hpp"

#include <cstdlib>
#include <map>
#include <set>

#include "corvantis/agents/orchestrator_internal.hpp"
#include "corvantis/utils/memory_tools.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/llm/mindmint.hpp"
#include "corvantis/common/exceptions.hpp"

namespace corvantis::agents {

namespace {

// ---------------------------------------------------------------------------------------------
// Settings read when the library loads.

struct RecursionSetting {
  // Holds the parsed limit, or nothing when the text was not an integer; `error` then carries the
  // message to throw later.
  std::optional<long long> value;
  std::string error;
};

// Records a bad value instead of throwing, because an exception leaving the initialiser of a
// namespace-scope variable would terminate the process. The error surfaces in
// default_recursion_limit().
RecursionSetting read_recursion_limit() {
  const char* v = std::getenv("CV_RECURSION_LIMIT");
  // Only an unset variable gives 40. One set to an empty text is handed to the parser as it is.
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
  // A function-local static is created on first use and its initialisation is thread-safe, so
  // callers do not depend on the order in which sources are initialised.
  static core::Logger logger = core::get_logger("corvantis.agents.orchestrator");
  return logger;
}

void log(spdlog::level::level_enum level, const std::string& text) {
  // The text is passed as an argument and not as the format, so braces in it, such as those of
  // logged JSON, are not read as placeholders.
  module_logger()->log(level, "{}", text);
}

std::string prefix(const std::string& user_id, const std::string& thread_id) {
  return "[" + user_id + ":" + thread_id + "] ";
}

std::string cut(const std::string& text, size_t n) { return core::utf8_prefix(text, n); }
size_t chars(const std::string& text) { return core::utf8_length(text); }

std::string bool_text(bool b) { return b ? "True" : "False"; }

// A null tool answers an empty name, which the constructor's de-duplication uses to drop it.
std::string tool_name(const core::ToolPtr& t) { return t ? t->name() : ""; }

// Returns a reference into `config` or to `empty`, so both must outlive the result; a temporary
// passed for either would leave it dangling.
const Json& configurable_of(const Json& config, const Json& empty) {
  auto it = config.find("configurable");
  if (it == config.end()) return empty;
  if (!it->is_object()) throw utils::TypeError("config['configurable'] must be a mapping");
  return *it;
}

Json default_run_config() {
  return Json{{"configurable", {{"user_id", "1"}, {"thread_id", "1"}, {"org_id", "NA"}, {"security_level", "1"}}}};
}

// Changes the caller's mapping in place and keeps a limit that is already there. A null Json is
// refused too, so a default has to be put in before this call. The load-time error can surface
// here, but only when the limit is absent.
void complete_run_config(Json& config) {
  if (!config.is_object()) throw utils::TypeError("config must be a mapping or None");
  if (!config.contains("recursion_limit")) config["recursion_limit"] = Orchestrator::default_recursion_limit();
}

void check_cancel(const std::shared_ptr<const CancellationToken>& token) {
  // No token means the request cannot be cancelled, and the check does nothing.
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
  // The error kept at load time is thrown here, on each call, since the stored setting does not
  // change.
  if (!kRecursionLimit.value) throw utils::ValueError(kRecursionLimit.error);
  return *kRecursionLimit.value;
}

namespace {
// The module's load-time settings must be usable before anything of the class runs.
const char* checked_class_name() {
  // Called for its exception alone. It runs while the base class argument is evaluated, so a bad
  // setting stops construction before any member exists.
  Orchestrator::default_recursion_limit();
  return "Orchestrator";
}
}  // namespace

// The order of steps matters: config_ is stored before the models are chosen from it, base_llm_
// before the formatter, the architect and the supervisor that use it, and base_prompt_ and
// master_tools_ before load_orchestrator() reads them. The registry is kept as a pointer, so it
// must outlive the orchestrator. A failure to list the tools for master_tools_ or to compile the
// supervisor is logged and survived; exceptions from the other steps reach the caller.
Orchestrator::Orchestrator(registry::Kitroster& kitroster, OrchestratorOptions o)
    : Actorshell(checked_class_name()) {
  curr_counter_ = 0;
  log(info, "Initializing Orchestrator");
  if (!o.config) {
    log(warn, "Orchestrator() without config is deprecated. Pass AgentConfig explicitly.");
    o.config = utils::AgentConfig::from_legacy_config();
  }
  // The warning changes nothing: both values still take effect below.
  if (o.provider || o.llm_model)
    log(warn, "provider and llm_model parameters are deprecated. Set these in AgentConfig.llm instead.");
  config_ = *o.config;
  auto opt_text = [](const std::optional<std::string>& v) { return v ? *v : std::string("None"); };
  log(info, "Using AgentConfig: provider=" + opt_text(config_.llm.provider) + ", model=" +
                opt_text(config_.llm.model_name));
  // Hands the configuration to the memory tools, whose module setting is shared. Building another
  // orchestrator with a different configuration replaces it for both.
  tools::set_module_config(config_);
  registry_ = &kitroster;

  // Agent routing mapping.
  auto routing = registry_->agent_tools();
  // Without a mapping, a default one is built: general_agent gets the full list and memory_agent
  // those tools whose name contains "memory", so a tool can be in both. It is stored back in the
  // registry, where later users of the same registry can find it.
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

  // An empty prompt counts as none given and selects the default.
  base_prompt_ = (o.base_prompt && !o.base_prompt->empty()) ? *o.base_prompt : std::string(single_agent_prompt);

  if (o.llm) {
    base_llm_ = o.llm;
  } else {
    // Points at the member and not at `o.config`, which is gone once the constructor returns.
    base_llm_ = llm::mindmint::Mindmint::get_llm_model(
        {.config = &config_, .provider = o.provider, .llm_model = o.llm_model});
  }
  // An explicit formatter wins. Otherwise the base model is shared, unless the configuration has a
  // formatter section, in which case a client for the "formatting" role is requested.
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
    // same_as_base compares pointers, so two separate clients of the same model are reported as
    // False.
    log(info, "Formatter LLM: " + formatter_name + " (same_as_base=" + bool_text(formatter_llm_ == base_llm_) + ")");
  }

  // Just a label, which need not match base_llm_: with both `llm` and llm_model "x" given, this is
  // "x" whatever model `llm` runs.
  llm_model_ = (o.llm_model && !o.llm_model->empty()) ? *o.llm_model : config_.llm.model_name.value_or("");
  architect_ = std::make_shared<AgentArchitect>(base_llm_);

  mem_cache_.clear();
  {
    const char* ttl = std::getenv("CV_MEMORY_SUMMARY_TTL");
    // Time-to-live in seconds. Unlike the recursion limit, a text that does not parse is no error:
    // "abc" gives 90, just as an unset variable does, while "5" gives 5.
    auto n = core::parse_int(ttl ? ttl : "90");
    mem_ttl_ = n ? *n : 90;
  }
  log(info, "Orchestrator initialized (Stateless Mode)");

  std::vector<core::ToolPtr> tool_list;
  try {
    tool_list = registry_->as_langchain_tools();
  } catch (const std::exception&) {
    // Must come first in this broad handler; otherwise a cancellation would be logged as a loading
    // failure and construction would carry on.
    utils::rethrow_if_cancelled(std::current_exception());
    core::log_exception(module_logger(), warn, "Failed to load tools from registry", std::current_exception());
    tool_list.clear();
  }
  // Keeps the first tool of each name, in registry order, and drops null and nameless ones:
  // search, add, search, null becomes search, add.
  std::set<std::string> seen;
  for (const auto& t : tool_list) {
    std::string name = tool_name(t);
    if (name.empty() || seen.count(name)) continue;
    seen.insert(name);
    master_tools_.push_back(t);
  }
  // Splits by exact name against the fixed set, so a tool outside that set counts as memory-free
  // whatever it does.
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
    // Construction goes on without a supervisor, so supervisor() can return null and its callers
    // must check.
    supervisor_ = nullptr;
    core::log_exception(module_logger(), warn, std::string("Supervisor initialization skipped: ") + e.what(),
                        std::current_exception());
  }


  // Outside any try block, so an exception from here ends construction. The module configuration
  // and a routing mapping stored in the registry stay changed even then.
  warm_up(config_);
}

Orchestrator::~Orchestrator() = default;

// ---------------------------------------------------------------------------------------------
// Fields.

const utils::AgentConfig& Orchestrator::config() const { return config_; }
// The registry comes back modifiable from a const method, because only the pointer is const here
// and not what it points to.
registry::Kitroster& Orchestrator::registry() const { return *registry_; }
const std::string& Orchestrator::base_prompt() const { return base_prompt_; }
// Like the accessors around it, this returns a reference to a member; copy the pointer to keep the
// model beyond the orchestrator's life.
const std::shared_ptr<const core::ChatModel>& Orchestrator::base_llm() const { return base_llm_; }
const std::shared_ptr<const core::ChatModel>& Orchestrator::formatter_llm() const { return formatter_llm_; }
const std::string& Orchestrator::llm_model() const { return llm_model_; }
const std::shared_ptr<AgentArchitect>& Orchestrator::architect() const { return architect_; }
const std::vector<core::ToolPtr>& Orchestrator::master_tools() const { return master_tools_; }
const std::vector<core::ToolPtr>& Orchestrator::non_memory_tools() const { return non_memory_tools_; }
const std::string& Orchestrator::no_memory_prompt() const { return no_memory_prompt_; }
const std::shared_ptr<core::ReactAgent>& Orchestrator::supervisor() const { return supervisor_; }
long long Orchestrator::mem_ttl() const { return mem_ttl_; }

}  // namespace corvantis::agents
