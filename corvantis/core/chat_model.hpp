#pragma once
// corvantis/core/: the framework stand-ins (documents, messages, tools, prompts, output parsers,
// the chat-model interface, the ReAct agent); uses common/, net/ and utils/.
//
// The chat-model interface that every model client implements (ChatOpenAI, ChatXAI, ChatOllama,
// Gemini, test fakes), and the text-completion base `LLM`.
//
//   std::shared_ptr<ChatModel> model = ...;               // always owned by a shared_ptr
//   AIMessage reply = model->invoke({SystemMessage("be brief"), HumanMessage("hi")});
//   auto with_tools = model->bind_tools({search_tool});   // a new model; `model` is unchanged
//   AIMessage call = with_tools->invoke(messages, run_config);
//
// Implementing a client: derive from ChatModel and override do_invoke() (and model_name(),
// type_name()). do_invoke() receives the bound tools in options.tools as OpenAI tool definitions;
// a client sends them if its service supports tools. Implementations must be safe to call from
// several threads at once: factories cache one client and share it.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvantis/common/export.hpp"
#include "corvantis/common/json.hpp"
#include "corvantis/core/messages.hpp"
#include "corvantis/core/runnable.hpp"
#include "corvantis/core/tools.hpp"

namespace corvantis::core {

// Options of one model call.
struct InvokeOptions {
  Json config = Json::object();       // the run configuration (RunConfig): "configurable", "recursion_limit", ...
  std::vector<std::string> stop{};    // stop sequences; empty: none
  Json tools = Json::array();         // tool definitions offered to the model (OpenAI form)
  Json tool_choice = nullptr;         // null: the service's default; "auto", "required", "none" or a definition
  std::optional<bool> parallel_tool_calls{};
  Json extra = Json::object();        // further provider options (temperature, max_tokens, ...), sent unchanged
};

// Options of bind_tools.
struct BindToolsOptions {
  Json tool_choice = nullptr;
  std::optional<bool> parallel_tool_calls{};
  Json extra = Json::object();  // merged into every call's InvokeOptions::extra
};

// One generated answer of a batch.
struct CORVANTIS_API Generation {
  std::string text;
  Json generation_info = nullptr;
  std::optional<AIMessage> message;  // set by chat models
};

// Result of a batch generation: one list of generations per input, in input order.
struct CORVANTIS_API LLMResult {
  std::vector<std::vector<Generation>> generations;
  Json llm_output = nullptr;
};

class CORVANTIS_API ChatModel : public Runnable {
 public:
  ~ChatModel() override;

  // Sends one conversation and returns the model's reply. Failures of the service raise.
  AIMessage invoke(const std::vector<Message>& messages) const;
  AIMessage invoke(const std::vector<Message>& messages, const Json& config) const;
  AIMessage invoke(const std::vector<Message>& messages, const InvokeOptions& options) const;

  // Batch form: one reply per conversation, in order, each as a one-element generation list
  // holding the reply's text and message.
  LLMResult generate(const std::vector<std::vector<Message>>& conversations) const;
  LLMResult generate(const std::vector<std::vector<Message>>& conversations, const InvokeOptions& options) const;

  // A model that offers `tools` on every call. Never changes this model (which a factory may
  // cache and share): the result is a new object holding this one; binding again on the result
  // replaces the tools. The receiver must be owned by a shared_ptr.
  std::shared_ptr<ChatModel> bind_tools(const std::vector<ToolPtr>& tools) const;
  std::shared_ptr<ChatModel> bind_tools(const std::vector<ToolPtr>& tools, const BindToolsOptions& options) const;

  // The model name as the service knows it ("gpt-4o-mini"); by default type_name().
  virtual std::string model_name() const;
  // Short class name of the client ("ChatOpenAI").
  virtual std::string type_name() const;
  // The tool definitions this model offers on every call (empty unless bound).
  virtual Json bound_tools() const;

  // Runnable: a PromptValue, a list of messages (Json array of wire messages), a Message or a
  // text in; the AIMessage reply out.
  RunValue run(const RunValue& input, const Json& config) const override;
  std::string runnable_name() const override;

 protected:
  // The model call itself.
  virtual AIMessage do_invoke(const std::vector<Message>& messages, const InvokeOptions& options) const = 0;
  // Batch generation; the default calls do_invoke once per conversation, in order.
  virtual LLMResult do_generate(const std::vector<std::vector<Message>>& conversations,
                                const InvokeOptions& options) const;
  // Tool binding; the default returns a BoundChatModel over this model.
  virtual std::shared_ptr<ChatModel> do_bind_tools(const std::vector<ToolPtr>& tools,
                                                   const BindToolsOptions& options) const;

};

using ChatModelPtr = std::shared_ptr<const ChatModel>;

// A model with tools bound: every call goes to the wrapped model with the tool definitions (and
// bind options) added to its options. Binding again binds to the wrapped model, not on top.
class CORVANTIS_API BoundChatModel : public ChatModel {
 public:
  BoundChatModel(std::shared_ptr<const ChatModel> inner, Json tool_definitions, BindToolsOptions options);
  ~BoundChatModel() override;

  const std::shared_ptr<const ChatModel>& inner() const { return inner_; }
  std::string model_name() const override;
  std::string type_name() const override;
  Json bound_tools() const override;

 protected:
  AIMessage do_invoke(const std::vector<Message>& messages, const InvokeOptions& options) const override;
  LLMResult do_generate(const std::vector<std::vector<Message>>& conversations,
                        const InvokeOptions& options) const override;
  std::shared_ptr<ChatModel> do_bind_tools(const std::vector<ToolPtr>& tools,
                                           const BindToolsOptions& options) const override;

 private:
  InvokeOptions merged(const InvokeOptions& options) const;

  std::shared_ptr<const ChatModel> inner_;
  Json tools_;
  BindToolsOptions options_;
};

// The text-completion base: prompt texts in, texts out. Implement call() (one prompt) and
// llm_type(); generate_prompts() defaults to calling call() once per prompt, in order.
class CORVANTIS_API LLM : public Runnable {
 public:
  ~LLM() override;

  // One prompt, one answer (through generate()).
  std::string invoke(const std::string& prompt) const;
  std::string invoke(const std::string& prompt, const InvokeOptions& options) const;
  // One one-element generation list per prompt, in prompt order. The first failure ends the batch.
  LLMResult generate(const std::vector<std::string>& prompts) const;
  LLMResult generate(const std::vector<std::string>& prompts, const InvokeOptions& options) const;

  // The kind of model ("grok").
  virtual std::string llm_type() const = 0;
  // Parameters that identify the model ({"model_name": ...}); empty by default.
  virtual Json identifying_params() const;
  virtual std::string model_name() const;

  // Runnable: a PromptValue, a text, or a message in; the answer text (Json text) out.
  RunValue run(const RunValue& input, const Json& config) const override;
  std::string runnable_name() const override;

 protected:
  // The answer to one prompt; options.stop holds the stop sequences.
  virtual std::string call(const std::string& prompt, const InvokeOptions& options) const = 0;
  virtual LLMResult generate_prompts(const std::vector<std::string>& prompts, const InvokeOptions& options) const;
};

}  // namespace corvantis::core
