#pragma once
// The hierarchical multi-agent orchestrator: one coordinator with its workflow controller, and one
// specialist (an assistant with a controller of its own) for each of the four roles
// "data_retrieval", "data_processing", "decision_making", "output_generation" (always in this
// order). The registry's tools are spread over the roles at construction and called through
// adapters that hand them the running request's identity.
//
//   registry::Kitroster tools(config);
//   HierarchicalAutoGenOrchestrator h(tools, {.provider = "openai", .llm_model = "gpt-4o-mini"});
//   Json run_config = {{"configurable", {{"user_id", "u1"}, {"thread_id", "t1"}, {"org_id", "acme"}}}};
//   AgentResult r = h.chat(messages, {.config = &run_config, .additional = true});
//   // r.reply: the output stage's answer; r.output: {"plan", "stages": {role: {"output", "meta"}}}
//   auto [reply, record] = h.specialists().at("data_retrieval").run("Collect the figures.");
//   Json plan = h._plan_workflow("Summarise Q3", identity, nullptr, graph_tools);
//
// Model configuration: a given `llm_config` mapping is used as it is (an empty one means agents
// without a model); otherwise it is built from the settings (utils::Config): "LLM_PROVIDER"
// ("openai"), for OpenAI "OPENAI_API_KEY" (required), "OPENAI_MODEL" ("gpt-4o-mini"),
// "OPENAI_BASE_URL" and "LLM_TIMEOUT" (120), for Ollama "OLLAMA.HOST" (http://127.0.0.1:11434) and
// "OLLAMA.MODEL" ("gemma2:9b"). Key, base URL and time-out not in the settings come from the
// environment variables of the same names (OLLAMA_HOST for the Ollama host).
//
// Registry tools: a tool whose argument schema declares "config" always receives the request's
// run configuration {"configurable": identity} there, whatever the model wrote; elsewhere a
// model-written "config" is dropped; "config" is never advertised to the model. Every registry
// tool also gets that payload as its run configuration. No code is executed anywhere: the
// controllers only open exchanges.
//
// A request: identity from the run configuration, the request's memory and fact-graph toolsets,
// the coordinator's plan, then the four specialists one after another, each with its role's
// runtime tools (bound to the request's toolsets) registered only while its stage runs; they are
// removed when the stage ends, also when it fails. Facts the tools write always carry the
// request's user and organisation.
//
// Calls are plain blocking calls on the caller's thread; one request runs at a time per
// orchestrator (an instance lock; a nested call from inside a request fails at once). The
// orchestrator is neither copyable nor movable (its agents hold functions bound to it).
#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "corvantis/agents/actorshell.hpp"
#include "corvantis/clients/conversable.hpp"
#include "corvantis/common/export.hpp"
#include "corvantis/common/json.hpp"
#include "corvantis/core/tools.hpp"
#include "corvantis/stores/kgraph/factory.hpp"
#include "corvantis/registry/kitroster.hpp"
#include "corvantis/utils/config.hpp"

namespace corvantis::kgraph {
class KGraphFactory;
class KGraphBase;
}  // namespace corvantis::kgraph

namespace corvantis::agents::memory {
class Banterhold;
class Personvault;
class Guildvault;
class Commonvault;
}  // namespace corvantis::agents::memory

namespace corvantis::agents {

namespace conclavium {
inline constexpr const char* kLoggerName = "corvantis.agents.conclavium";
inline constexpr std::array<const char*, 4> kRoles = {"data_retrieval", "data_processing", "decision_making",
                                                       "output_generation"};
// System message of each role's assistant (and the `role` of its record), in role order.
inline constexpr std::array<const char*, 4> kRoleDescriptions = {
    "Collect data from tools, search, and memory for downstream processing.",
    "Clean and transform retrieved data into structured insights.",
    "Prioritise actions leveraging memory, knowledge graph, and current goals.",
    "Assemble a final report or user-facing response summarising all outcomes."};
inline constexpr const char* kDefaultOllamaHost = "http://127.0.0.1:11434";
// Deepest nesting of model-written JSON that is read as JSON.
inline constexpr size_t kMaxJsonDepth = 128;
// Characters of an instruction's JSON context that reach the specialist.
inline constexpr size_t kInstructionContextChars = 2000;
// The cue words of a role, in order.
CORVANTIS_API const std::vector<std::string>& cue_words(const std::string& role);
}  // namespace conclavium

// The function signature of one callable: {"type": "function", "function": {"name",
// "description", "parameters"}}. TypeError when `parameters` is not a mapping.
CORVANTIS_API Json _tool_signature(const std::string& name, const std::string& description, const Json& parameters);

// The JSON value of a model's text, or null: decoded as it is, else after trimming and deleting
// "```json" fences (any letter case) at line starts and "```" at line ends. Read as Python's json
// module reads JSON: NaN, Infinity and -Infinity, and reals beyond the double range (as
// infinities) are accepted, a lone surrogate escape becomes U+FFFD. JSON null, text that is
// still not JSON, and JSON nested deeper than 128 levels give null.
CORVANTIS_API Json _safe_json_loads(const std::string& candidate);

// One registry tool as a specialist sees it.
struct CORVANTIS_API ToolBinding {
  core::ToolPtr tool;
  std::function<Json()> config_factory;

  // The adapter registered on the assistant: named arguments (one mapping; anything else is a
  // TypeError) in, the tool's result out. "config" handling as in the header comment; a failing
  // tool is logged as the warning "Tool '<name>' invocation failed: <error>" with the traceback
  // and its error raised again (RequestCancelled passes without the warning). The callable
  // carries the binding's tool and configuration source.
  core::ConversableFunction as_callable() const;
  // The tool's function signature: description falls back to the name; parameters are the tool's
  // argument schema without "config" (the default {"type": "object", "properties": {},
  // "required": []} when it has none). A schema that cannot describe named arguments (a "type"
  // other than "object", "properties" that is no mapping, "required" that is no list) also gets
  // the default, with the debug line "Falling back to default schema for tool <name>".
  Json signature() const;
};

struct SpecialistRunOptions {
  bool silent = true;
  std::string summary_method = "last_msg";
  int max_turns = 1;
};

struct CORVANTIS_API SpecialistAgent {
  std::string name;
  std::string role;
  std::shared_ptr<core::AssistantAgent> agent;
  std::shared_ptr<core::UserProxyAgent> controller;
  std::vector<Json> tool_signatures{};

  // One exchange: the controller opens a chat with the assistant. Returns the reply text and the
  // exchange record {"chat_id", "history", "human_inputs"}. Failures reach the caller unchanged.
  std::pair<std::string, Json> run(const std::string& instruction, const SpecialistRunOptions& options = {}) const;

  // The reply text of a chat result: the summary trimmed; when that is empty, the newest
  // "assistant" or "tool" message of the history whose content gives a non-empty trimmed text;
  // when still empty, `default_auto_reply` if it is a non-empty text.
  static std::string _reply_text(const core::ChatResult& result, const Json& default_auto_reply);
};

// The largest k the runtime search tools take (their schemas' "maximum"); a larger one is refused.
inline constexpr int kMaxSearchK = 20;

// The request's fact-graph access, bound to one user, organisation and security level. The
// factory is taken when the record is built (the process-wide one unless given); every operation
// asks it for the graph anew. Every operation refuses the reserved user id of organisation-wide
// memory (memory::SYSTEM_USER_ID) with the memory tiers' ValueError before the graph is asked.
struct CORVANTIS_API KnowledgeGraphToolset {
  std::string user_id;
  std::string org_id;
  kgraph::KGraphFactory* factory = &kgraph::KGraphFactory::get_instance();
  // The request's security level: facts are written at it and read at or below it.
  std::int64_t security_level = 0;

  std::shared_ptr<kgraph::KGraphBase> _graph() const;
  // Records the fact under this toolset's user and organisation: the metadata's keys that the
  // stores read for access (memory::access_metadata_keys(): identity, scope, levels, the mirror's
  // mark) are dropped and "user_id", "org_id" and "role_level" (security_level) set, so a model
  // can neither write facts for someone else nor publish one beyond its user, organisation and
  // level. TypeError when `metadata` is neither null nor a mapping.
  std::string upsert_fact(const std::string& subject, const std::string& predicate, const std::string& obj,
                          const Json& metadata = nullptr) const;
  // Facts of this user and organisation at or below security_level that the store finds for the
  // query. ValueError for k outside 1..kMaxSearchK (before the graph is asked).
  std::vector<Json> search(const std::string& query, long long k = 5) const;
  // The walk from an entity, depth clamped into 1..5, following only this user's and
  // organisation's facts at or below security_level.
  std::vector<Json> neighbours(const std::string& entity, long long depth = 2) const;
};

// A mapping from role key to a value that keeps insertion order (the role order). A template for
// any value type, so it stays in the header.
template <class T>
class RoleMap {
 public:
  using value_type = std::pair<std::string, T>;
  const T& at(const std::string& key) const {
    for (const auto& e : entries_)
      if (e.first == key) return e.second;
    throw std::out_of_range("no entry for role '" + key + "'");
  }
  T& at(const std::string& key) { return const_cast<T&>(static_cast<const RoleMap&>(*this).at(key)); }
  bool contains(const std::string& key) const {
    for (const auto& e : entries_)
      if (e.first == key) return true;
    return false;
  }
  void insert_or_assign(const std::string& key, T value) {
    for (auto& e : entries_)
      if (e.first == key) {
        e.second = std::move(value);
        return;
      }
    entries_.emplace_back(key, std::move(value));
  }
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const auto& e : entries_) out.push_back(e.first);
    return out;
  }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::vector<value_type> entries_;
};

// The request's memory access over the four tiers, bound to one identity. Each tier is built on
// the first operation that needs it and kept for the toolset's life (a failed build leaves the
// slot empty and the next operation tries again); the global tier is the process-wide one.
// Searches: k below 1 is a ValueError before any tier is touched; larger values pass unchanged
// (values beyond the int range are capped there). The thread, user, organisation and global
// searches run at the toolset's security level, as the shipped memory tools do (a level that is
// not a number counts as 0, as does a missing one); save_thread stores at that level and
// clear_thread clears only the turns at or below it. Saves answer fixed confirmation texts. Failures of
// the tiers (ids that are not one directory name included: ValueError) reach the caller.
// Not thread-safe: one toolset belongs to one request.
struct CORVANTIS_API MemoryToolset {
  MemoryToolset(std::string user_id, std::string thread_id, std::string org_id,
                std::optional<std::string> security_level = std::nullopt);
  ~MemoryToolset();
  MemoryToolset(const MemoryToolset&) = delete;
  MemoryToolset& operator=(const MemoryToolset&) = delete;

  std::string user_id;
  std::string thread_id;
  std::string org_id;
  std::optional<std::string> security_level;

  // Tier accessors (built on first use).
  memory::Banterhold& _thread();
  memory::Personvault& _user();
  memory::Guildvault& _org();
  memory::Commonvault& _global();
  // Whether a tier slot is filled.
  bool _thread_built() const;
  bool _user_built() const;
  bool _org_built() const;
  bool _global_built() const;

  std::string save_thread(const std::string& text);  // "thread memory saved"
  std::vector<std::string> search_thread(const std::string& query, long long k = 5);
  std::string clear_thread();  // "thread memory cleared"
  std::string save_user(const std::string& text, long long role_level = 0);  // "user memory saved"
  std::vector<std::string> search_user(const std::string& query, long long k = 5);
  std::string save_org(const std::string& text);  // "org memory saved"
  std::vector<std::string> search_org(const std::string& query, long long k = 5);
  std::string save_global(const std::string& text);  // "global memory saved"
  std::vector<std::string> search_global(const std::string& query, long long k = 5);

  // "MemoryToolset(user_id='u', thread_id='t', org_id='o', security_level='2')": the identity
  // fields only.
  std::string str() const;

  // The request's security level as an integer (missing or unreadable: 0).
  long long request_level() const { return _caller_level(); }

 private:
  long long _caller_level() const;

  std::unique_ptr<memory::Banterhold> _thread_mem;
  std::unique_ptr<memory::Personvault> _user_mem;
  std::unique_ptr<memory::Guildvault> _org_mem;
  memory::Commonvault* _global_mem = nullptr;
};

// The runtime tool functions a stage's specialist gets for one request. Each takes the model's
// arguments as one mapping (or, positionally, a list in parameter order): a missing required
// argument, an unknown name, too many positional values or a value of the wrong type is a
// TypeError before the toolset is called. Texts must be texts, "metadata" a mapping or null;
// "k" and "depth" take an integer unchanged, a boolean as 0/1 and a real with its fraction
// dropped, while a real outside the 64-bit integer range (NaN, infinities) or anything else (a
// numeric text included) is a TypeError. Each function holds the toolsets it was made with and
// returns the toolset's result unchanged. The two save functions store at the request's level.
namespace conclavium::runtime {
using MemoryToolsPtr = std::shared_ptr<MemoryToolset>;
using GraphToolsPtr = std::shared_ptr<const KnowledgeGraphToolset>;
CORVANTIS_API core::ConversableFunction memory_thread_search(MemoryToolsPtr memory_tools);
CORVANTIS_API core::ConversableFunction memory_user_search(MemoryToolsPtr memory_tools);
CORVANTIS_API core::ConversableFunction memory_org_search(MemoryToolsPtr memory_tools);
CORVANTIS_API core::ConversableFunction memory_global_search(MemoryToolsPtr memory_tools);
CORVANTIS_API core::ConversableFunction kg_lookup(GraphToolsPtr knowledge_tools);
CORVANTIS_API core::ConversableFunction kg_search(GraphToolsPtr knowledge_tools);
CORVANTIS_API core::ConversableFunction kg_neighbours(GraphToolsPtr knowledge_tools);
CORVANTIS_API core::ConversableFunction kg_upsert(GraphToolsPtr knowledge_tools);
CORVANTIS_API core::ConversableFunction memory_thread_save(MemoryToolsPtr memory_tools);
CORVANTIS_API core::ConversableFunction memory_user_save(MemoryToolsPtr memory_tools);
// The integer value of a "k" or "depth" argument under the rules above.
CORVANTIS_API long long integer_argument(const char* name, const Json& value);
}  // namespace conclavium::runtime

// What one workflow run returns: the output stage's answer and, when asked for, the execution
// log {"plan", "stages": {role: {"output", "meta"}}}.
struct WorkflowResult {
  std::string output;
  std::optional<Json> execution_log = std::nullopt;
};

struct HierarchicalOptions {
  std::optional<Json> llm_config = std::nullopt;  // a mapping; absent: built from the settings
  std::optional<std::string> provider = std::nullopt;
  std::optional<std::string> llm_model = std::nullopt;
  long long max_tools_per_agent = 10;
};

class CORVANTIS_API HierarchicalAutoGenOrchestrator : public Actorshell {
 public:
  static constexpr const char* PLAN_PROMPT =
      "You are the lead coordinator for Corvantis.\n"
      "Summarise the user's objective, then break it into four stages: data_retrieval, data_processing, "
      "decision_making, output_generation.\n"
      "Return a compact JSON object with keys 'data_retrieval', 'data_processing', 'decision_making', "
      "'output_generation'.\n"
      "Each value must be an object containing 'goal' and 'inputs'.\n"
      "The 'inputs' value should be a short natural-language string combining relevant context.\n"
      "If additional loops are needed, describe them under an optional 'notes' field.";

  // TypeError for an llm_config that is not a mapping; ValueError for a missing OpenAI key or an
  // unsupported provider; errors of the settings, the agents or the registry reach the caller.
  explicit HierarchicalAutoGenOrchestrator(registry::Kitroster& kitroster, HierarchicalOptions options = {});
  ~HierarchicalAutoGenOrchestrator() override;
  HierarchicalAutoGenOrchestrator(HierarchicalAutoGenOrchestrator&&) = delete;
  HierarchicalAutoGenOrchestrator& operator=(HierarchicalAutoGenOrchestrator&&) = delete;

  // One request through the four-stage workflow, blocking the calling thread until it ends.
  // run_task: `task` must be text (TypeError); reads only options.config; returns the output
  // stage's answer (never the log). chat: `messages` a list (TypeError), the request text the last
  // message's "content" (the empty text for an empty list; a last message that is not a mapping
  // or whose content is not text is a TypeError, one without "content" a KeyError); with
  // options.additional the execution log is in AgentResult::output. A configuration that is
  // neither a mapping nor null is a TypeError. Every failure of the run reaches the caller.
  // One request runs at a time per orchestrator: a second caller waits for the first; a call made
  // from inside a running request of this orchestrator (a tool calling back) fails at once with
  // utils::Error instead of waiting for itself.
  AgentResult run_task(const Json& task, const RunTaskOptions& options) override;
  AgentResult chat(const Json& messages, const ChatOptions& options) override;

  // Checks the arguments (`user_message` text, `config` a mapping or null: TypeError) and returns
  // the run, which the caller starts by calling it. The run takes the instance lock (see above).
  std::function<WorkflowResult()> _execute_workflow(const Json& user_message, const Json& config = nullptr,
                                                    bool additional = false);

  // The request identity {"user_id", "thread_id", "org_id", "security_level"} (texts) from a run
  // configuration: its "configurable" entry when it has that key (whatever its value), else the
  // mapping itself; each key with a value there that is not null gives its text form (0, false and
  // "" included; for thread_id only a true value, so "", false, 0 or [] is "default"), every
  // absent or null key its default ("anonymous", "default", the setting "ORG_ID" or "default", "1"). The level is the decimal text of the integer it reads as (a real
  // rounded down; false, "" or text that is not an integer: "0"), never more than was given.
  Json _resolve_identity(const Json& config) const;

  // A stage's instruction from its plan entry, the request, the identity and the stage's extra
  // inputs (a mapping or null). TypeError when the plan, its entry for the role, the identity or
  // the extra inputs have the wrong kind.
  static std::string _format_agent_instruction(const std::string& role, const Json& plan, const std::string& user_message,
                                               const Json& identity, const Json& extra_inputs = nullptr);

  // Registers the role's runtime tools, bound to the request's toolsets, on the specialist's
  // assistant and returns their names in registration order (empty for a role without any). A
  // name that a registry tool already holds on that assistant is skipped with a warning. When a
  // registration fails part-way, what it registered is removed before the error leaves.
  std::vector<std::string> _inject_runtime_tools(const SpecialistAgent& specialist, const std::string& role,
                                                 const conclavium::runtime::MemoryToolsPtr& memory_tools,
                                                 const conclavium::runtime::GraphToolsPtr& knowledge_tools);
  // Removes the named tools from the specialist's assistant (functions, then signatures when it
  // has a model configuration; a signature that cannot be removed is logged at debug).
  static void _clear_runtime_tools(const SpecialistAgent& specialist, const std::vector<std::string>& names);

  registry::Kitroster& registry() const;
  long long max_tools_per_agent() const;
  const utils::Config& config() const;
  const Json& llm_config() const;
  const std::shared_ptr<core::AssistantAgent>& _orchestrator_agent() const;
  const std::shared_ptr<core::UserProxyAgent>& _orchestrator_controller() const;
  const RoleMap<SpecialistAgent>& specialists() const;
  const RoleMap<std::vector<ToolBinding>>& _tool_bindings() const;
  // A copy of the identity of the running request (the construction identity before any).
  Json _current_identity() const;

  // {"configurable": a copy of the current identity}.
  Json _tool_config_payload() const;

  // The condensed memory of the identity's user (own items) and organisation (organisation-wide
  // items) within its security level; the empty text when it cannot be made (logged at debug).
  std::string _memory_summary(const Json& identity) const;

  // The coordinator's four-stage plan, or the fallback plan when its exchange fails or its answer
  // is not a JSON object. TypeError when `identity` is not a mapping; "Orchestrator agents not
  // initialised" when the coordinator is missing; a failing graph preview reaches the caller.
  // `memory_tools` is accepted and not used.
  Json _plan_workflow(const std::string& user_message, const Json& identity, const MemoryToolset* memory_tools,
                      const KnowledgeGraphToolset& knowledge_tools);

  // The fallback plan for a request.
  static Json _fallback_plan(const std::string& user_message);
  // Model configuration (static forms of the construction steps).
  static Json _resolve_llm_config(const std::optional<Json>& provided, const std::optional<std::string>& provider,
                                  const std::optional<std::string>& model_name, const utils::Config& config);
  static Json _build_llm_config(const std::optional<std::string>& provider, const std::optional<std::string>& model_name,
                                const utils::Config& config);

 protected:
  void _set_current_identity(Json identity);

 private:
  void _setup_agents();
  RoleMap<std::vector<ToolBinding>> _allocate_tools() const;

  registry::Kitroster& registry_;
  long long max_tools_per_agent_;
  utils::Config config_;
  Json llm_config_;
  std::shared_ptr<core::AssistantAgent> orchestrator_agent_;
  std::shared_ptr<core::UserProxyAgent> orchestrator_controller_;
  RoleMap<SpecialistAgent> specialists_;
  RoleMap<std::vector<ToolBinding>> tool_bindings_;
  WorkflowResult _run_workflow(const std::string& user_message, const Json& config, bool additional);
  std::pair<std::string, Json> _run_stage(const std::string& role, const Json& plan, const std::string& user_message,
                                          const Json& identity, const conclavium::runtime::MemoryToolsPtr& memory_tools,
                                          const conclavium::runtime::GraphToolsPtr& knowledge_tools,
                                          const std::function<Json()>& extra_inputs, const SpecialistRunOptions& options);

  mutable std::mutex identity_mu_;
  Json current_identity_;
  // Serialises requests; `running_thread_` is the thread inside a request (the nested-call test).
  std::mutex request_mu_;
  std::atomic<std::thread::id> running_thread_{};
};

}  // namespace corvantis::agents
