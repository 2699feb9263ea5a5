#pragma once
// The hierarchical multi-agent orchestrator: one coordinator with its workflow controller, and one
// specialist (an assistant with a controller of its own) for each of the four roles
// "data_retrieval", "data_processing", "decision_making", "output_generation" (always in this
// order). The registry's tools are spread over the roles at construction and called through
// adapters that hand them the running request's identity.
//
//   registry::Kitroster tools(config);
//   HierarchicalAutoGenOrchestrator h(tools, {.provider = "openai", .llm_model = "gpt-4o-mini"});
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
// Calls are plain blocking calls on the caller's thread. The orchestrator is neither copyable nor
// movable (its agents hold functions bound to it).
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "corvantis/agents/actorshell.hpp"
#include "corvantis/core/conversable.hpp"
#include "corvantis/core/export.hpp"
#include "corvantis/core/json.hpp"
#include "corvantis/core/tools.hpp"
#include "corvantis/registry/kitroster.hpp"
#include "corvantis/utils/config.hpp"

namespace corvantis::kgraph {
class KGraphFactory;
class KGraphBase;
}  // namespace corvantis::kgraph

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
// The cue words of a role, in order.
CORVANTIS_API const std::vector<std::string>& cue_words(const std::string& role);
}  // namespace conclavium

// The function signature of one callable: {"type": "function", "function": {"name",
// "description", "parameters"}}. TypeError when `parameters` is not a mapping.
CORVANTIS_API Json _tool_signature(const std::string& name, const std::string& description, const Json& parameters);

// The JSON value of a model's text, or null: decoded as it is, else after trimming and deleting
// "```json" fences (any letter case) at line starts and "```" at line ends. JSON null, text that
// is still not JSON, and JSON nested deeper than 128 levels give null.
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
  // "required": []} when it has none).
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

// The request's fact-graph access, bound to one user and organisation. Every operation asks the
// factory for the graph anew.
struct CORVANTIS_API KnowledgeGraphToolset {
  std::string user_id;
  std::string org_id;
  kgraph::KGraphFactory* factory = nullptr;  // null: KGraphFactory::get_instance() at first use

  std::shared_ptr<kgraph::KGraphBase> _graph() const;
  // Records the fact under this toolset's user and organisation: the metadata's own "user_id" and
  // "org_id" are replaced (a model must not write facts for someone else). TypeError when
  // `metadata` is neither null nor a mapping.
  std::string upsert_fact(const std::string& subject, const std::string& predicate, const std::string& obj,
                          const Json& metadata = nullptr) const;
  // Facts of this user and organisation that the store finds for the query.
  std::vector<Json> search(const std::string& query, int k = 5) const;
  // The walk from an entity, depth clamped into 1..5, following only this user's and
  // organisation's facts.
  std::vector<Json> neighbours(const std::string& entity, int depth = 2) const;
};

// A mapping from role key to a value that keeps insertion order (the role order).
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

// The request's memory access; its tiers arrive with the request workflow.
struct MemoryToolset;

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

  // Not available yet: NotImplementedError.
  AgentResult run_task(const Json& task, const RunTaskOptions& options) override;
  AgentResult chat(const Json& messages, const ChatOptions& options) override;

  registry::Kitroster& registry() const { return registry_; }
  long long max_tools_per_agent() const { return max_tools_per_agent_; }
  const utils::Config& config() const { return config_; }
  const Json& llm_config() const { return llm_config_; }
  const std::shared_ptr<core::AssistantAgent>& _orchestrator_agent() const { return orchestrator_agent_; }
  const std::shared_ptr<core::UserProxyAgent>& _orchestrator_controller() const { return orchestrator_controller_; }
  const RoleMap<SpecialistAgent>& specialists() const { return specialists_; }
  const RoleMap<std::vector<ToolBinding>>& _tool_bindings() const { return tool_bindings_; }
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
  mutable std::mutex identity_mu_;
  Json current_identity_;
};

}  // namespace corvantis::agents
