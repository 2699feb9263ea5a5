// The hierarchical orchestrator's construction: the model configuration from the settings, the
// coordinator and the four specialists with their registry tools, the construction identity and
// its accessors, one specialist exchange, and the text helpers the other parts share (declared in
// conclavium_internal.hpp). The request itself is in conclavium_workflow.cpp, the registry's
// adapter in conclavium_adapter.cpp, the request's toolsets in conclavium_toolsets.cpp.
//
// Threads: construction runs once on the building thread; the current identity is read and
// written under the identity lock; a specialist exchange runs on the caller's thread. The shared
// helpers are stateless (the module logger is made once).
#include "corvantis/agents/conclavium.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "corvantis/agents/conclavium_internal.hpp"
#include "corvantis/common/logging.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/common/exceptions.hpp"

namespace corvantis::agents {

using utils::TypeError;
using utils::ValueError;

namespace conclavium::detail {

// The static is set up on the first call, and the language makes that setup happen once even when
// several threads arrive together.
const core::Logger& module_logger() {
  static const core::Logger l = core::get_logger(conclavium::kLoggerName);
  return l;
}

// std::tolower is undefined for negative values other than EOF, so each byte goes through unsigned
// char first. In the default C locale bytes above 127 stay unchanged, which keeps UTF-8 text
// intact.
std::string lower_ascii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Surrounding white space removed (the Unicode white space a model may write).
std::string strip(const std::string& text) { return std::string(core::strip_space(text)); }

// A string is returned as it is, without quotes; other values go through py_str.
std::string text_form(const Json& v) { return v.is_string() ? v.get<std::string>() : core::py_str(v); }

}  // namespace conclavium::detail

using conclavium::detail::lower_ascii;
using conclavium::detail::strip;
using conclavium::detail::text_form;

namespace {

const char* const kCoordinatorMessage =
    "You are the Corvantis orchestrator. Coordinate specialists using memory and knowledge graph tools.";

// A setting of the store, else the environment variable, else the default.
Json setting_or_env(const utils::Config& config, const char* key, const char* env, const Json& fallback) {
  // A value in the store wins even when it is empty or null as JSON, as long as get returns one.
  // The environment is read only when the store has nothing.
  if (auto v = config.get(key)) return *v;
  if (env != nullptr) {
    const char* e = std::getenv(env);
    // An empty variable counts as unset. A value from here is always a JSON string, so callers
    // that need a number have to parse it, as timeout_seconds does.
    if (e != nullptr && *e != '\0') return Json(e);
  }
  return fallback;
}

long long timeout_seconds(const Json& v) {
  // Unsigned values come first because is_number_integer is true for them as well, and a huge one
  // read directly as long long would turn negative.
  if (v.is_number_unsigned()) {
    if (v.get<unsigned long long>() > 9000000000000000000ULL) throw ValueError("LLM_TIMEOUT is out of range");
    return static_cast<long long>(v.get<unsigned long long>());
  }
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    // For example 119.9 gives 119 and -0.5 gives 0. The range test is written as a negation
    // because comparisons with NaN are false, so NaN also ends in the throw.
    const double d = std::trunc(v.get<double>());
    // Truncated toward zero; NaN, infinities and reals outside the integer range are refused.
    if (!(d > -9.2e18 && d < 9.2e18)) throw ValueError("LLM_TIMEOUT must be a finite number of seconds");
    return static_cast<long long>(d);
  }
  if (v.is_string()) {
    if (auto p = core::parse_int(v.get<std::string>())) return *p;
    throw ValueError("invalid literal for int() with base 10: " + core::repr_string(v.get<std::string>()));
  }
  // Booleans, null, arrays and objects end here, since a JSON boolean does not count as a number.
  throw TypeError(std::string("LLM_TIMEOUT must be an integer or integer text, got ") + v.type_name());
}

bool non_empty(const std::optional<std::string>& s) { return s.has_value() && !s->empty(); }

}  // namespace

// --- SpecialistAgent ----------------------------------------------------------------------------

std::string SpecialistAgent::_reply_text(const core::ChatResult& result, const Json& default_auto_reply) {
  // The sources are tried in order: the summary, the newest usable history entry, then the agent's
  // default reply. If none has text the result is empty, and the caller has to allow for that.
  std::string text = strip(result.summary);
  if (text.empty() && result.chat_history.is_array()) {
    // Walks from the newest entry back. Entries that are not objects, or lack a role or content,
    // are skipped, as are roles other than assistant and tool.
    for (auto it = result.chat_history.rbegin(); it != result.chat_history.rend(); ++it) {
      if (!it->is_object()) continue;
      auto role = it->find("role");
      auto content = it->find("content");
      if (role == it->end() || content == it->end()) continue;
      if (*role != Json("assistant") && *role != Json("tool")) continue;
      if (!core::truthy(*content)) continue;
      text = strip(text_form(*content));
      // Content made only of white space passes the truthy test but is empty after strip, so the
      // search goes on to older entries.
      if (!text.empty()) break;
    }
  }
  // The default reply is taken unstripped, and only if it is a non-empty string; a default of
  // another type is ignored.
  if (text.empty() && default_auto_reply.is_string() && !default_auto_reply.get<std::string>().empty()) {
    text = default_auto_reply.get<std::string>();
  }
  return text;
}

std::pair<std::string, Json> SpecialistAgent::run(const std::string& instruction,
                                                  const SpecialistRunOptions& options) const {
  if (!agent || !controller) throw ValueError("SpecialistAgent '" + name + "' has no agent or controller");
  core::ChatResult result = controller->initiate_chat(*agent, {.message = instruction,
                                                               .silent = options.silent,
                                                               .summary_method = options.summary_method,
                                                               .max_turns = options.max_turns});
  // The text must be settled before the record is filled, because _reply_text reads the chat
  // history that is moved out of the result below.
  std::string text = strip(result.summary);
  if (text.empty()) text = _reply_text(result, agent->default_auto_reply());
  Json record = Json::object();
  record["chat_id"] = std::move(result.chat_id);
  record["history"] = std::move(result.chat_history);
  record["human_inputs"] = std::move(result.human_input);
  return {std::move(text), std::move(record)};
}

// --- HierarchicalAutoGenOrchestrator ------------------------------------------------------------

namespace {
// Argument checks that come before anything is built (the base writes its line first).
const char* checked_class_name(const HierarchicalOptions& options) {
  // Runs while the base class argument is evaluated, so a wrong type throws before the base or any
  // member exists. An absent configuration passes and is built from the settings later.
  if (options.llm_config && !options.llm_config->is_object()) {
    throw TypeError(std::string("llm_config must be a mapping, got ") + options.llm_config->type_name());
  }
  return "HierarchicalAutoGenOrchestrator";
}
}  // namespace

// llm_config_ is computed from config_, so config_ has to be declared before it in the class:
// members are set up in declaration order, whatever the order of this list. A tool limit below one
// is raised to one, so 0 and -5 both give 1.
HierarchicalAutoGenOrchestrator::HierarchicalAutoGenOrchestrator(registry::Kitroster& kitroster,
                                                                 HierarchicalOptions options)
    : Actorshell(checked_class_name(options)),
      registry_(kitroster),
      max_tools_per_agent_(std::max(1LL, options.max_tools_per_agent)),
      config_(),
      llm_config_(_resolve_llm_config(options.llm_config, options.provider, options.llm_model, config_)) {
  // Written without the identity lock, since no other thread can reach the object during
  // construction. These are the values in force until _set_current_identity replaces them.
  current_identity_ = Json{{"user_id", "system"},
                           {"thread_id", "shared"},
                           {"org_id", text_form(config_.get("ORG_ID", Json("default")))},
                           {"security_level", "system"}};
  _setup_agents();
}

HierarchicalAutoGenOrchestrator::~HierarchicalAutoGenOrchestrator() = default;


Json HierarchicalAutoGenOrchestrator::_resolve_llm_config(const std::optional<Json>& provided,
                                                          const std::optional<std::string>& provider,
                                                          const std::optional<std::string>& model_name,
                                                          const utils::Config& config) {
  // A given mapping is returned unchanged, even an empty one, and then neither the provider nor
  // the settings are looked at.
  if (provided && (provided->is_object() || *provided == Json(false))) return *provided;
  return _build_llm_config(provider, model_name, config);
}

Json HierarchicalAutoGenOrchestrator::_build_llm_config(const std::optional<std::string>& provider,
                                                        const std::optional<std::string>& model_name,
                                                        const utils::Config& config) {
  std::string name;
  if (non_empty(provider)) {
    name = *provider;
  } else {
    Json configured = config.get("LLM_PROVIDER", Json("openai"));
    if (!configured.is_string()) {
      throw TypeError(std::string("LLM_PROVIDER must be text, got ") + configured.type_name());
    }
    // Only the setting is lower-cased: LLM_PROVIDER=OpenAI selects "openai", while a provider
    // passed as an argument is compared as written.
    name = lower_ascii(configured.get<std::string>());
  }
  if (name == "openai") {
    const Json key = setting_or_env(config, "OPENAI_API_KEY", "OPENAI_API_KEY", Json(""));
    // The key is checked while the configuration is built, so a missing one stops construction and
    // does not surface first in a chat.
    if (!core::truthy(key)) throw ValueError("OPENAI_API_KEY is required for AutoGen OpenAI configuration.");
    const Json model = non_empty(model_name) ? Json(*model_name) : config.get("OPENAI_MODEL", Json("gpt-4o-mini"));
    const Json base = setting_or_env(config, "OPENAI_BASE_URL", "OPENAI_BASE_URL", Json(""));
    Json entry = Json{{"model", model}, {"api_key", key}};
    // api_base is left out when no URL is set, so the entry never carries an empty address.
    if (core::truthy(base)) entry["api_base"] = base;
    // Defaults to 120. The setting may be a number or text such as "90", and a value that cannot
    // be read throws here.
    const long long timeout = timeout_seconds(setting_or_env(config, "LLM_TIMEOUT", "LLM_TIMEOUT", Json(120)));
    return Json{{"config_list", Json::array({entry})}, {"timeout", timeout}};
  }
  if (name == "ollama") {
    const Json host = setting_or_env(config, "OLLAMA.HOST", "OLLAMA_HOST", Json(conclavium::kDefaultOllamaHost));
    const Json model = non_empty(model_name) ? Json(*model_name) : config.get("OLLAMA.MODEL", Json("gemma2:9b"));
    // This form carries no key and no timeout, so LLM_TIMEOUT has no effect on it.
    return Json{{"config_list", Json::array({Json{{"model", model}, {"base_url", host}, {"provider", "ollama"}}})}};
  }
  throw ValueError("Unsupported AutoGen provider '" + name + "'. Provide llm_config explicitly.");
}

registry::Kitroster& HierarchicalAutoGenOrchestrator::registry() const { return registry_; }
long long HierarchicalAutoGenOrchestrator::max_tools_per_agent() const { return max_tools_per_agent_; }
const utils::Config& HierarchicalAutoGenOrchestrator::config() const { return config_; }
const Json& HierarchicalAutoGenOrchestrator::llm_config() const { return llm_config_; }
const std::shared_ptr<core::AssistantAgent>& HierarchicalAutoGenOrchestrator::_orchestrator_agent() const {
  return orchestrator_agent_;
}
const std::shared_ptr<core::UserProxyAgent>& HierarchicalAutoGenOrchestrator::_orchestrator_controller() const {
  return orchestrator_controller_;
}
const RoleMap<SpecialistAgent>& HierarchicalAutoGenOrchestrator::specialists() const { return specialists_; }
const RoleMap<std::vector<ToolBinding>>& HierarchicalAutoGenOrchestrator::_tool_bindings() const {
  return tool_bindings_;
}

// Returns a copy made while the lock is held, so a caller's value does not change when another
// thread sets a new identity. A reference would escape the lock.
Json HierarchicalAutoGenOrchestrator::_current_identity() const {
  std::lock_guard lock(identity_mu_);
  return current_identity_;
}

void HierarchicalAutoGenOrchestrator::_set_current_identity(Json identity) {
  std::lock_guard lock(identity_mu_);
  current_identity_ = std::move(identity);
}

// Called once from the constructor, after llm_config_ is ready, because the coordinator and the
// specialists are all built with it.
void HierarchicalAutoGenOrchestrator::_setup_agents() {
  orchestrator_agent_ = std::make_shared<core::AssistantAgent>(
      core::AssistantAgentOptions{.name = "orchestrator", .llm_config = llm_config_, .system_message = kCoordinatorMessage});
  orchestrator_controller_ = std::make_shared<core::UserProxyAgent>(core::UserProxyAgentOptions{
      .name = "workflow_controller", .human_input_mode = "NEVER", .code_execution_config = false});
  // Must come before the loop, which looks up each role's tools in this map.
  tool_bindings_ = _allocate_tools();
  // kRoles and kRoleDescriptions are read by the same index, so a new role needs its description
  // at the same position in the other list.
  for (size_t i = 0; i < conclavium::kRoles.size(); ++i) {
    const std::string role = conclavium::kRoles[i];
    const std::string description = conclavium::kRoleDescriptions[i];
    auto assistant = std::make_shared<core::AssistantAgent>(
        core::AssistantAgentOptions{.name = role, .llm_config = llm_config_, .system_message = description});
    auto controller = std::make_shared<core::UserProxyAgent>(core::UserProxyAgentOptions{
        .name = role + "_controller", .human_input_mode = "NEVER", .code_execution_config = false});
    // Gives a role without tools an empty list to refer to. It is static so that the reference
    // below stays valid and no list is copied.
    static const std::vector<ToolBinding> kNone;
    const std::vector<ToolBinding>& bindings = tool_bindings_.contains(role) ? tool_bindings_.at(role) : kNone;
    std::vector<Json> signatures;
    if (!bindings.empty()) {
      std::vector<std::pair<std::string, std::optional<core::ConversableFunction>>> functions;
      for (const ToolBinding& b : bindings) functions.emplace_back(b.tool->name(), b.as_callable());
      assistant->register_function(functions);
      for (const ToolBinding& b : bindings) signatures.push_back(b.signature());
      // Signatures are announced to the model only when the agent has a model configuration. The
      // functions are registered either way, and the specialist record keeps the signatures in
      // both cases.
      if (core::truthy(assistant->llm_config())) {
        for (const Json& sig : signatures) assistant->update_tool_signature(sig, std::nullopt);
      }
    }
    // The local pointers and signatures are moved into the record, so they must not be used after
    // this statement. The description serves both as the record's role and as the agent's system
    // message.
    specialists_.insert_or_assign(role, SpecialistAgent{.name = role,
                                                        .role = description,
                                                        .agent = std::move(assistant),
                                                        .controller = std::move(controller),
                                                        .tool_signatures = std::move(signatures)});
  }
}

}  // namespace corvantis::agents
