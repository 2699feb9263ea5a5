#pragma once
// The ReAct tool-calling agent: the model is called with the conversation; while its reply asks
// for tools, the tools run and their results go back to the model; the first reply without tool
// calls ends the run.
//
//   auto saver = std::make_shared<MemorySaver>();
//   auto agent = create_react_agent({.model = model, .tools = tools, .prompt = "You are ...",
//                                    .checkpointer = saver, .name = "supervisor"});
//   Json config = {{"configurable", {{"thread_id", "t1"}, {"user_id", "u1"}}}, {"recursion_limit", 40}};
//   AgentState out = agent->invoke({.messages = {HumanMessage("hi")}}, config);
//   std::string reply = out.messages.back().text();
//
// Steps: each model call and each round of tool calls is one step; a run that would take more
// steps than config["recursion_limit"] (default 25) fails with GraphRecursionError.
// Tools: each requested tool runs with its arguments and the whole run configuration, in the
// order of the calls; its result becomes a ToolMessage answering the call's id. A tool that
// fails, an unknown tool name, or arguments that are not valid JSON become a ToolMessage with
// status "error" and an error text, and the model sees it. RequestCancelled raised by a tool or
// the model always reaches the caller. Model failures reach the caller unchanged.
// Checkpointer: with one, the conversation of config["configurable"]["thread_id"] (and
// "checkpoint_ns", default "") is loaded before the run and the new input appended to it; the
// state is stored after each complete step, never with tool calls that have no result. Without
// a thread id the run keeps no state.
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
#include "corvantis/core/messages.hpp"
#include "corvantis/core/tools.hpp"
#include "corvantis/common/exceptions.hpp"

namespace corvantis::core {

// The run took more steps than its recursion limit allows.
class CORVANTIS_API GraphRecursionError : public utils::Error {
 public:
  explicit GraphRecursionError(long long limit);
  ~GraphRecursionError() override;
  long long limit() const noexcept { return limit_; }

 private:
  long long limit_;
};

// The agent's state: the conversation, and any further keys a caller put in (carried unchanged).
struct CORVANTIS_API AgentState {
  std::vector<Message> messages{};
  Json extra = Json::object();

  // Display form: {'messages': [HumanMessage(content='hi'), ...]} plus the extra keys.
  std::string repr() const;
};

// Where agent state is kept between runs, per conversation thread. Implementations are
// thread-safe.
class CORVANTIS_API Checkpointer {
 public:
  virtual ~Checkpointer();
  virtual std::optional<AgentState> get(const std::string& thread_id, const std::string& checkpoint_ns) const = 0;
  virtual void put(const std::string& thread_id, const std::string& checkpoint_ns, const AgentState& state) = 0;
};

// Keeps the latest state of each thread in memory, for the life of the object.
class CORVANTIS_API MemorySaver : public Checkpointer {
 public:
  MemorySaver();
  ~MemorySaver() override;
  std::optional<AgentState> get(const std::string& thread_id, const std::string& checkpoint_ns) const override;
  void put(const std::string& thread_id, const std::string& checkpoint_ns, const AgentState& state) override;
  // Number of threads with a stored state.
  size_t size() const;
  // Number of states stored for one thread so far (every put counts).
  size_t put_count(const std::string& thread_id, const std::string& checkpoint_ns = "") const;
  void delete_thread(const std::string& thread_id);

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, AgentState> states_;
  std::map<std::pair<std::string, std::string>, size_t> puts_;
};

// What create_react_agent builds an agent from (the builder's keyword arguments).
struct ReactAgentSpec {
  std::shared_ptr<const ChatModel> model{};
  std::vector<ToolPtr> tools{};
  std::optional<std::string> prompt{};          // system prompt put before the conversation on every model call
  std::shared_ptr<Checkpointer> checkpointer{};  // null: no state between runs
  std::optional<std::string> name{};           // the agent's name; set as `name` of its AI messages
};

class CORVANTIS_API ReactAgent {
 public:
  using ValueCallback = std::function<void(const AgentState&)>;

  explicit ReactAgent(ReactAgentSpec spec);

  // Runs to the end and returns the final state (the whole conversation of the thread).
  AgentState invoke(const AgentState& input) const;
  AgentState invoke(const AgentState& input, const Json& config) const;

  // Like invoke, calling `on_value` with the state at the start and after every step.
  AgentState stream(const AgentState& input, const Json& config, const ValueCallback& on_value) const;
  // The same states as a list.
  std::vector<AgentState> stream_values(const AgentState& input, const Json& config) const;

  // The stored state of the configuration's thread (empty without checkpointer or thread id).
  AgentState get_state(const Json& config) const;

  const std::string& name() const { return name_; }
  const std::optional<std::string>& prompt() const { return spec_.prompt; }
  const std::vector<ToolPtr>& tools() const { return spec_.tools; }
  const std::shared_ptr<const ChatModel>& model() const { return spec_.model; }
  // The model the agent calls: `model()` with the tools bound (the same object without tools).
  const std::shared_ptr<const ChatModel>& bound_model() const { return bound_; }
  const std::shared_ptr<Checkpointer>& checkpointer() const { return spec_.checkpointer; }

  static constexpr long long kDefaultRecursionLimit = 25;

 private:
  AgentState run(const AgentState& input, const Json& config, const ValueCallback* on_value) const;
  std::vector<Message> run_tools(const AIMessage& call, const Json& config) const;

  ReactAgentSpec spec_;
  std::string name_;
  std::shared_ptr<const ChatModel> bound_;
  std::map<std::string, ToolPtr> by_name_;
};

// Builds the agent. ValueError for a null model or null tool; tools are offered to the model
// through bind_tools (the model itself is not changed).
CORVANTIS_API std::shared_ptr<ReactAgent> create_react_agent(ReactAgentSpec spec);

// The text of a tool's result as its ToolMessage carries it: a text as is, anything else as JSON;
// malformed UTF-8 sequences replaced by U+FFFD.
CORVANTIS_API std::string tool_result_text(const Json& result);

}  // namespace corvantis::core
