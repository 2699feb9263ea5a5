#pragma once
// The supervisor orchestrator: the host's entry point for a chat turn or a task.
//
// Construction gathers, once, the configuration, the tool registry, the base and formatter
// models, the task-planning architect, the de-duplicated tool list and a supervisor graph, and
// warms up the vector store and the knowledge graph (fail-fast by default). Then:
//   - chat / process_request plan each request through the architect and run one ReAct agent per
//     planned subtask, with a cached memory summary as context; a failed planning step falls back
//     to one supervisor agent over all tools, and a failed fallback to a fixed apology;
//   - run_task answers a task with one freshly compiled supervisor agent, with the memory summary
//     and all tools, or without memory and only the memory-free tools the caller allows.
//
//   registry::Kitroster tools(config);
//   tools.load_tools_from_directory();
//   agents::Orchestrator orch(tools, {.config = config});
//   Json run = {{"configurable", {{"user_id", "u1"}, {"thread_id", "t1"}, {"org_id", "acme"},
//                                 {"security_level", "1"}}}};
//   std::string reply = orch.chat(Json::array({{{"role", "user"}, {"content", "6*7?"}}}),
//                                 {.config = &run, .checkpointer = saver, .cancel_token = token});
//
// Every operation logs through the module logger "corvantis.agents.orchestrator". Lines of
// planned execution begin with "[user:thread] "; timing lines begin with "timing: ".
// RequestCancelled always reaches the caller.
//
// Thread safety: one orchestrator serves any number of concurrent requests. Its construction
// fields never change; the memory-summary cache and the message counter are guarded.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "corvantis/agents/actorshell.hpp"
#include "corvantis/agents/architect.hpp"
#include "corvantis/cancellation.hpp"
#include "corvantis/core/chat_model.hpp"
#include "corvantis/common/export.hpp"
#include "corvantis/common/json.hpp"
#include "corvantis/common/logging.hpp"
#include "corvantis/core/messages.hpp"
#include "corvantis/core/react_agent.hpp"
#include "corvantis/core/tools.hpp"
#include "corvantis/registry/kitroster.hpp"
#include "corvantis/utils/agent_config.hpp"

namespace corvantis::agents {

// The module logger, "corvantis.agents.orchestrator".
CORVANTIS_API core::Logger orchestrator_logger();

// Default system prompt of the supervisor agent (and the prompt factory's fallback). Defined in
// this library, so a module that binds it loads the orchestrator.
CORVANTIS_API extern const std::string_view single_agent_prompt;

// Instruction to extract compliance rules from a text as a JSON array (no operation uses it).
inline constexpr std::string_view micropolicy_prompt =
    "\n"
    "You are an expert in extracting compliance rules from text and return them exclusively as a valid JSON "
    "array. \n"
    "\n"
    "Each JSON object in the array MUST include these keys:\n"
    "- \"rule\": (string) A short, concise title of the compliance rule.\n"
    "- \"description\": (string) A clear, detailed explanation of the compliance rule.\n"
    "- \"value\": (optional string) A specific numerical value or threshold explicitly mentioned in the rule.\n"
    "\n"
    "JSON Example:\n"
    "[{\n"
    "\"rule\": \"RSA encryption key length\",\n"
    "\"description\": \"Minimum acceptable RSA encryption key length\",\n"
    "\"value\": \"2048\"\n"
    "}]\n"
    "\n"
    "STRICT REQUIREMENTS:\n"
    "- You MUST respond ONLY with a valid JSON array.\n"
    "- You MUST NOT include any summaries, commentary, explanations, or additional text outside the JSON "
    "structure.\n"
    "- The description should be an actionable issue that can be used to CHECK if a rule is being enforced. For "
    "example, instead of \"name a security officer\", use something like \"verify there is a named security "
    "officer\"\n";

// The fixed prompt of a no-memory run.
inline constexpr std::string_view no_memory_prompt_text =
    "You are an AI Agent executing a single-turn task. Do not read, write, or summarize any memory. Rely only on "
    "the task content and non-memory tools. Keep responses concise.";

inline constexpr std::string_view planning_apology =
    "I encountered an error while planning the task. Please try again or contact support.";
inline constexpr std::string_view run_task_apology =
    "An error occurred while processing your request. Please try again or contact support.";

// The ReAct-agent builder every agent of this module is compiled with (core::create_react_agent).
CORVANTIS_API std::shared_ptr<core::ReactAgent> create_agent(core::ReactAgentSpec spec);

// Compiles a specialist agent: the caller's tools plus the shared registry's four memory-search
// tools (appended to `tools` itself, skipping names already there), with a prompt generated from
// the name and the tool list unless one is given, and a checkpointer of its own.
struct SpecialistOptions {
  std::string name = {};
  std::vector<core::ToolPtr>* tools = nullptr;  // required; grows by the memory-search tools
  std::shared_ptr<const core::ChatModel> llm = nullptr;
  std::optional<std::string> prompt = std::nullopt;
  // The registry to take the memory-search tools from; nullptr: Kitroster::get_instance().
  registry::Kitroster* registry = nullptr;
};
CORVANTIS_API std::shared_ptr<core::ReactAgent> make_specialist(const SpecialistOptions& options);
// The prompt make_specialist generates for a name and a (final) tool list.
CORVANTIS_API std::string specialist_prompt(const std::string& name, const std::vector<core::ToolPtr>& tools);

struct OrchestratorOptions {
  // nullopt: a deprecation warning, then AgentConfig::from_legacy_config().
  std::optional<utils::AgentConfig> config = std::nullopt;
  std::shared_ptr<const core::ChatModel> llm = nullptr;
  std::shared_ptr<const core::ChatModel> formatter_llm = nullptr;
  std::optional<std::string> base_prompt = std::nullopt;
  // Deprecated: steer the base model when no llm is given (and llm_model the llm_model field).
  std::optional<std::string> provider = std::nullopt;
  std::optional<std::string> llm_model = std::nullopt;
};

struct GetInstanceOptions {
  registry::Kitroster* kitroster = nullptr;  // required on the call that builds the shared instance
  std::shared_ptr<const core::ChatModel> llm = nullptr;
  std::optional<std::string> llm_model = std::nullopt;
  std::optional<std::string> base_prompt = std::nullopt;
  std::optional<utils::AgentConfig> config = std::nullopt;
};

struct LoadOrchestratorOptions {
  std::optional<std::vector<core::ToolPtr>> tools = std::nullopt;  // empty or none: master_tools
  std::optional<std::string> prompt = std::nullopt;                // empty or none: base_prompt
  std::string name = "supervisor";
  std::shared_ptr<core::Checkpointer> checkpointer = nullptr;
  std::shared_ptr<const core::ChatModel> llm = nullptr;  // none: base_llm
};

// `config` is the caller's run configuration, handed on (not copied); "recursion_limit" is written
// into it when absent. nullptr: a default mapping.
struct ProcessRequestOptions {
  std::shared_ptr<core::Checkpointer> checkpointer = nullptr;
  Json* config = nullptr;
  std::shared_ptr<const CancellationToken> cancel_token = nullptr;
};

// The reply of a single-supervisor run and, when asked for with "additional", the graph result.
struct RunTaskResult {
  std::string reply;
  std::optional<core::AgentState> responses;
};

class CORVANTIS_API Orchestrator : public Actorshell {
 public:
  // The 13 memory tool names.
  static const std::set<std::string>& memory_tool_names_set();

  Orchestrator(registry::Kitroster& kitroster, OrchestratorOptions options = {});
  ~Orchestrator() override;
  Orchestrator(const Orchestrator&) = delete;
  Orchestrator& operator=(const Orchestrator&) = delete;

  // The shared orchestrator, built on the first call under the class lock.
  static std::shared_ptr<Orchestrator> get_instance(const GetInstanceOptions& options = {});
  static void reset();
  // The class default of "recursion_limit", read from CV_RECURSION_LIMIT when the library loads
  // (40 when unset). ValueError when the setting was not an integer text.
  static long long default_recursion_limit();

  // Graph builders.
  std::shared_ptr<core::ReactAgent> load_orchestrator(const LoadOrchestratorOptions& options = {}) const;
  static std::shared_ptr<core::ReactAgent> create_agent(const std::string& name, std::vector<core::ToolPtr>& tools,
                                                        std::shared_ptr<const core::ChatModel> llm,
                                                        std::optional<std::string> prompt = std::nullopt);

  // Message normalisation and execution logging.
  static std::string _content_to_text(const Json& content);
  static Json _normalize_task_input(const Json& task_input);
  static Json _normalize_task_input(const std::vector<core::Message>& task_input);
  static std::vector<core::Message> _coerce_task_messages(const Json& task_input);
  static std::vector<core::Message> _coerce_task_messages(const std::vector<core::Message>& task_input);
  void _log_execution_details(const core::AgentState& response, const std::string& user_id,
                              const std::string& thread_id) const;

  // Planned request execution. `message`: a text or a list of role/content mappings.
  std::string process_request(const Json& message, const ProcessRequestOptions& options = {});
  // One chat turn: fills a default identity when no configuration is given and a temporary
  // in-memory checkpointer when none is given, then process_request. The reply is the same
  // whatever `additional` says. TypeError when `messages` is not a list or the configuration
  // not a mapping.
  AgentResult chat(const Json& messages, const ChatOptions& options) override;
  std::string chat_reply(const Json& messages, const ChatOptions& options = {});

  // Single-supervisor run. Keyword options (options.kwargs): "additional", "use_memory",
  // "allow_tools" (truth values), "allowed_tool_names" (a list or null; TypeError otherwise),
  // "model_role" (a text or null, default "reasoning"; TypeError otherwise); options.config and
  // options.cancel_token as in process_request. With "additional", output is the graph result as
  // {"messages": [wire messages]} (run_supervisor gives the state itself).
  AgentResult run_task(const Json& task, const RunTaskOptions& options) override;
  RunTaskResult run_supervisor(const Json& task, const RunTaskOptions& options = {});
  RunTaskResult run_supervisor(const std::vector<core::Message>& task, const RunTaskOptions& options = {});

  // Memory summary of the request's identity, cached for the time-to-live.
  std::string _build_memory_summary(const Json& config);

  // Fields.
  const utils::AgentConfig& config() const;
  registry::Kitroster& registry() const;
  const std::string& base_prompt() const;
  const std::shared_ptr<const core::ChatModel>& base_llm() const;
  const std::shared_ptr<const core::ChatModel>& formatter_llm() const;
  const std::string& llm_model() const;
  const std::shared_ptr<AgentArchitect>& architect() const;
  const std::vector<core::ToolPtr>& master_tools() const;
  const std::vector<core::ToolPtr>& non_memory_tools() const;
  const std::string& no_memory_prompt() const;
  const std::shared_ptr<core::ReactAgent>& supervisor() const;
  long long mem_ttl() const;
  size_t mem_cache_entries() const;
  size_t curr_counter() const;

  // The monotonic clock of the memory-summary cache, in seconds; replaceable for tests.
  using Clock = std::function<double()>;
  void set_clock(Clock clock);

 private:
  struct Request;
  double now() const;
  RunTaskResult run_task_impl(const Json* task_json, const std::vector<core::Message>* task_msgs,
                              const RunTaskOptions& options);
  std::string fallback(const Json& message, Request& r, const std::exception_ptr& error);

  using CacheKey = std::tuple<std::string, std::string, std::string, std::string>;

  utils::AgentConfig config_;
  registry::Kitroster* registry_ = nullptr;
  std::string base_prompt_;
  std::shared_ptr<const core::ChatModel> base_llm_;
  std::shared_ptr<const core::ChatModel> formatter_llm_;
  std::string llm_model_;
  std::shared_ptr<AgentArchitect> architect_;
  long long mem_ttl_ = 90;
  std::vector<core::ToolPtr> master_tools_;
  std::vector<core::ToolPtr> non_memory_tools_;
  std::string no_memory_prompt_;
  std::shared_ptr<core::ReactAgent> supervisor_;

  mutable std::mutex state_mu_;  // guards the cache, the message counter and the clock
  std::map<CacheKey, std::pair<double, std::string>> mem_cache_;
  size_t curr_counter_ = 0;
  Clock clock_;
};

}  // namespace corvantis::agents
