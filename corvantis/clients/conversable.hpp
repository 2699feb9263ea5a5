#pragma once
// Conversable agents: an assistant that answers with its model and runs the functions registered
// on it, and a controller (user proxy) that opens an exchange with it and collects the reply.
//
//   AssistantAgent helper({.name = "helper", .llm_config = Json{{"config_list", {{{"model", "gpt-4o-mini"},
//                                                                 {"api_key", key}}}}, {"timeout", 60}},
//                          .system_message = "You help."});
//   helper.register_function({{"lookup", [](const Json& kwargs) -> Json { return "found"; }}});
//   helper.update_tool_signature(lookup_signature, std::nullopt);   // offered to the model
//   UserProxyAgent controller({.name = "helper_controller"});
//   ChatResult r = controller.initiate_chat(helper, {.message = "Find x", .max_turns = 1});
//   r.summary;        // the assistant's last reply ("last_msg")
//   r.chat_history;   // [{"role": "user", ...}, {"role": "assistant", "tool_calls": ...}, {"role": "tool", ...}, ...]
//
// Model configuration (`llm_config`): falsy (false, null, {}) means no model: the agent answers
// with its default_auto_reply and sends no request. Otherwise a mapping with "config_list", a
// non-empty list whose first entry picks the client: {"model", "api_key", "api_base"} for an
// OpenAI-compatible service (core::ChatOpenAI; a missing key or base URL comes from the
// environment as for that client), or {"model", "base_url", "provider": "ollama"} for an Ollama
// server (core::ChatOllama); an optional top-level "timeout" (seconds) applies to either. Each
// agent keeps its own copy of the configuration, and functions and signatures registered on one
// agent stay with it. The API key never appears in a log line or an error text of this layer.
//
// One turn is the controller's message plus the assistant's whole reply: while the model's answer
// asks for tools, the registered functions run (in call order, each with the call's arguments as
// one mapping) and their results go back to the model; the first answer without tool calls ends
// the reply. A function that fails, an unknown function name, arguments that are not a JSON
// object or are nested deeper than kMaxArgumentDepth become a tool message with an error text
// that the model sees; RequestCancelled always reaches the caller. A reply that still asks for
// tools after kMaxToolRounds rounds fails the exchange. Model failures reach the caller unchanged.
//
// No code execution of any kind: a controller only opens the exchange and collects the reply; its
// code_execution_config must be false; a code block in a reply stays text. Only registered native
// functions run.
//
// Each exchange starts from an empty history: agents keep nothing of earlier exchanges.
// Registration and exchanges may happen from different threads; one agent's function map and
// signature list are guarded by a lock, and an exchange reads them at each model call.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvantis/core/chat_model.hpp"
#include "corvantis/common/export.hpp"
#include "corvantis/common/json.hpp"
#include "corvantis/common/logging.hpp"

namespace corvantis::core {

// A registered function: the model's arguments as one mapping in, the result out (a text goes to
// the model as is, anything else as JSON).
using ConversableFunction = std::function<Json(const Json& kwargs)>;

// Rounds of tool calls one reply may take.
inline constexpr int kMaxToolRounds = 10;
// Deepest nesting of tool-call arguments that a function is called with.
inline constexpr size_t kMaxArgumentDepth = 128;

// Whether a JSON value nests deeper than `limit` levels (a scalar is depth 0, [] or {} depth 1).
// Walks without recursion, so any value can be tested.
CORVANTIS_API bool json_nested_deeper_than(const Json& value, size_t limit);

// The result of one exchange.
struct CORVANTIS_API ChatResult {
  Json chat_id = nullptr;
  // The exchanged messages as the assistant sees them: the controller's messages with role
  // "user", the assistant's with role "assistant" (with "tool_calls" when it asked for tools), the
  // function results with role "tool".
  Json chat_history = Json::array();
  // "last_msg": the text of the last message of the exchange.
  std::string summary;
  Json cost = Json::object();
  // Human inputs collected during the exchange (always empty: input mode "NEVER").
  Json human_input = Json::array();
};

struct InitiateChatOptions {
  std::string message = {};
  bool silent = false;                      // nothing is printed either way
  std::string summary_method = "last_msg";  // the only method
  int max_turns = 1;                        // at least 1
  Json chat_id = nullptr;
};

class CORVANTIS_API ConversableAgent {
 public:
  virtual ~ConversableAgent();
  ConversableAgent(const ConversableAgent&) = delete;
  ConversableAgent& operator=(const ConversableAgent&) = delete;

  const std::string& name() const { return name_; }
  // The agent's own copy of its model configuration (false when it has none).
  const Json& llm_config() const { return llm_config_; }
  const std::string& system_message() const { return system_message_; }
  // The reply when the agent has no model (and, for an assistant, nothing else to say); a text
  // by default, any plain value allowed.
  Json default_auto_reply() const;
  void set_default_auto_reply(Json reply);
  // The model client built from the configuration (null without one).
  const std::shared_ptr<const ChatModel>& model() const { return model_; }

  // Adds or replaces functions by name; a name mapped to nullopt (or an empty function) is taken
  // out.
  void register_function(const std::vector<std::pair<std::string, std::optional<ConversableFunction>>>& function_map);
  // Adds or replaces (by function name) a signature {"type": "function", "function": {"name",
  // "description", "parameters"}} when `is_remove` is not true: ValueError when the agent has no
  // model configuration, TypeError for a malformed signature. With `is_remove` true,
  // `tool_sig` is the function name and that signature is removed: KeyError when there is none.
  void update_tool_signature(const Json& tool_sig, std::optional<bool> is_remove);

  // The names of the registered functions, in name order.
  std::vector<std::string> function_names() const;
  bool has_function(const std::string& name) const;
  // The signatures offered to the model, in registration order.
  Json tool_signatures() const;

  // Opens an exchange with `recipient` (see the header comment) and returns its result.
  // ValueError for a summary method other than "last_msg" or max_turns below 1.
  ChatResult initiate_chat(ConversableAgent& recipient, const InitiateChatOptions& options);

 protected:
  ConversableAgent(std::string name, Json llm_config, std::string system_message, Json default_auto_reply);

 private:
  // Appends this agent's reply to `history` (messages of the exchange, this agent's view).
  void reply_into(std::vector<Message>& history);
  std::shared_ptr<const ConversableFunction> function_of(const std::string& name) const;

  std::string name_;
  Json llm_config_;
  std::string system_message_;
  std::shared_ptr<const ChatModel> model_;
  mutable std::mutex mu_;
  Json default_auto_reply_;
  std::map<std::string, std::shared_ptr<const ConversableFunction>> functions_;
  Json signatures_ = Json::array();
};

struct AssistantAgentOptions {
  std::string name = {};
  Json llm_config = false;
  std::string system_message = "You are a helpful AI assistant.";
};

class CORVANTIS_API AssistantAgent : public ConversableAgent {
 public:
  // ValueError for a configuration that is neither falsy nor a usable "config_list" mapping, or
  // that its client refuses (no key anywhere, a bad time-out).
  explicit AssistantAgent(AssistantAgentOptions options);
  ~AssistantAgent() override;
};

struct UserProxyAgentOptions {
  std::string name = {};
  std::string human_input_mode = "NEVER";  // the only mode
  Json code_execution_config = false;      // the only value: no code is ever executed
};

class CORVANTIS_API UserProxyAgent : public ConversableAgent {
 public:
  // ValueError for another input mode or any code-execution configuration but false.
  explicit UserProxyAgent(UserProxyAgentOptions options);
  ~UserProxyAgent() override;
  const std::string& human_input_mode() const { return human_input_mode_; }
  const Json& code_execution_config() const { return code_execution_config_; }

 private:
  std::string human_input_mode_;
  Json code_execution_config_;
};

}  // namespace corvantis::core
