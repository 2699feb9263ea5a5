#pragma once
// The Ollama chat adapter: the chat-model client both LLM factories build for the provider
// "ollama". It is ChatOllama with four additions:
//   - it implements chat() (and generate()) of the LLM interface Modelcontract;
//   - bind_tools() records the tools on the instance and returns that same instance, so an
//     agent builder that binds tools accepts an Ollama model, while nothing of the tools ever
//     reaches the Ollama server;
//   - invoke() logs the model and the kind of input, then the elapsed time and the reply size;
//   - construction logs the model and the server address (URL userinfo masked).
//
//   auto llm = std::make_shared<Herdlink>(core::ChatOllamaOptions{.model = "gemma3:27b",
//                                                                  .base_url = "http://127.0.0.1:11434"});
//   std::string answer = llm->chat({core::HumanMessage("hi")}, Json::object());
//
// Logger "corvantis.llm.herdlink".
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvantis/core/chat_model.hpp"
#include "corvantis/clients/chat_ollama.hpp"
#include "corvantis/common/export.hpp"
#include "corvantis/core/tools.hpp"
#include "corvantis/llm/modelcontract.hpp"

namespace corvantis::llm {

class CORVANTIS_API Herdlink : public core::ChatOllama, public Modelcontract {
 public:
  // Every option goes unchanged to ChatOllama; then "Herdlink initialized: model=<model>
  // base_url=<base_url>" is logged at info. A failing construction logs nothing.
  explicit Herdlink(core::ChatOllamaOptions options = {});
  ~Herdlink() override;

  std::string type_name() const override { return "Herdlink"; }

  // The batch generation of the chat client stays available under its own name.
  using core::ChatModel::generate;

  // One chat turn: the reply's content text for `messages`. `options` (a mapping) are passed on
  // to the chat client: "config" as the run configuration, "stop" as stop sequences, every other
  // entry as a provider option. Logs "Herdlink.chat: messages=<n>" at debug and no invoke lines.
  // A reply whose content is not text is a TypeError.
  std::string chat(const std::vector<core::Message>& messages, const Json& options) const override;

  // The prompt answered as one human message through the chat client (no invoke lines); the
  // reply's content text. Nothing in the system calls it; it completes the interface.
  std::string generate(const std::string& prompt, const Json& options) const override;

  // The tools of the most recent bind_tools(), by name in order of first appearance (a later
  // tool of the same name replaces the earlier one in its entry); nullopt before any binding.
  std::optional<std::vector<std::pair<std::string, core::ToolPtr>>> tool_map() const;

  // Runnable form of invoke (prompt values, messages, texts, message lists): logged like invoke
  // with the kind of the input value.
  core::RunValue run(const core::RunValue& input, const Json& config) const override;

 protected:
  core::AIMessage do_invoke(const std::vector<core::Message>& messages,
                            const core::InvokeOptions& options) const override;
  // Records the tools and returns this same instance (it must be owned by a shared_ptr).
  std::shared_ptr<core::ChatModel> do_bind_tools(const std::vector<core::ToolPtr>& tools,
                                                 const core::BindToolsOptions& options) const override;

 private:
  core::AIMessage invoke_logged(const std::vector<core::Message>& messages, const core::InvokeOptions& options,
                                const std::string& input_type) const;

  // Replaced whole by each binding; the lock only keeps a concurrent binding and reading safe.
  mutable std::mutex tools_mu_;
  mutable std::optional<std::vector<std::pair<std::string, core::ToolPtr>>> tool_map_;
};

}  // namespace corvantis::llm
