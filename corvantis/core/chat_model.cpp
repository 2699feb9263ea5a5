/*
 * Routes the public calls of chat and text-completion models to a few virtual hooks. In ChatModel,
 * invoke() and run() end in do_invoke(), and generate() goes through do_generate(), which by
 * default loops over do_invoke(). BoundChatModel overrides those hooks to merge its stored tools
 * and options into each call before passing it to the wrapped model. In LLM, run() and invoke() go
 * through generate_prompts(), which by default loops over call().
 */
#include "corvantis/core/chat_model.hpp"

#include "corvantis/common/exceptions.hpp"

namespace corvantis::core {

using utils::TypeError;
using utils::ValueError;

namespace {

// Prompt values and messages are ruled out first, which leaves JSON. A string becomes one human
// message and an array is read as a message list; null, objects and numbers raise TypeError.
std::vector<Message> messages_of(const RunValue& input) {
  if (input.is_prompt()) return input.prompt().to_messages();
  if (input.is_message()) return {input.message()};
  const Json& j = input.json();
  if (j.is_string()) return {HumanMessage(j)};
  if (j.is_array()) return from_openai_messages(j);
  throw TypeError("a chat model takes a prompt value, a message, a text or a list of messages; got " +
                  std::string(j.type_name()));
}

// Narrower than messages_of(): a JSON array of messages is refused here, because there is no
// single text to take from it.
std::string prompt_text_of(const RunValue& input) {
  if (input.is_prompt()) return input.prompt().to_string();
  if (input.is_message()) return input.message().text();
  const Json& j = input.json();
  if (j.is_string()) return j.get<std::string>();
  throw TypeError("a text-completion model takes a prompt value or a text; got " + std::string(j.type_name()));
}

}  // namespace

// --- ChatModel ----------------------------------------------------------------------------------

ChatModel::~ChatModel() = default;

AIMessage ChatModel::invoke(const std::vector<Message>& messages) const { return do_invoke(messages, InvokeOptions{}); }

AIMessage ChatModel::invoke(const std::vector<Message>& messages, const Json& config) const {
  InvokeOptions o;
  // A null config becomes an empty object, so do_invoke() can look up keys without handling null.
  o.config = config.is_null() ? Json::object() : config;
  return do_invoke(messages, o);
}

AIMessage ChatModel::invoke(const std::vector<Message>& messages, const InvokeOptions& options) const {
  return do_invoke(messages, options);
}

LLMResult ChatModel::generate(const std::vector<std::vector<Message>>& conversations) const {
  return do_generate(conversations, InvokeOptions{});
}

LLMResult ChatModel::generate(const std::vector<std::vector<Message>>& conversations,
                              const InvokeOptions& options) const {
  return do_generate(conversations, options);
}

LLMResult ChatModel::do_generate(const std::vector<std::vector<Message>>& conversations,
                                 const InvokeOptions& options) const {
  LLMResult result;
  result.generations.reserve(conversations.size());
  for (const auto& conv : conversations) {
    // A throw here abandons the batch, and the replies already collected in result are lost with
    // it.
    AIMessage reply = do_invoke(conv, options);
    Generation g;
    // Must come before the move below, which may leave reply without its text.
    g.text = reply.text();
    g.message = std::move(reply);
    result.generations.push_back({std::move(g)});
  }
  return result;
}

std::shared_ptr<ChatModel> ChatModel::bind_tools(const std::vector<ToolPtr>& tools) const {
  return do_bind_tools(tools, BindToolsOptions{});
}

std::shared_ptr<ChatModel> ChatModel::bind_tools(const std::vector<ToolPtr>& tools,
                                                 const BindToolsOptions& options) const {
  return do_bind_tools(tools, options);
}

std::shared_ptr<ChatModel> ChatModel::do_bind_tools(const std::vector<ToolPtr>& tools,
                                                    const BindToolsOptions& options) const {
  // lock() gives null when no shared_ptr owns this model, for example one on the stack. The bound
  // model shares ownership, so the wrapped model lives at least as long.
  std::shared_ptr<const Runnable> self = weak_from_this().lock();
  if (!self) throw ValueError("bind_tools needs a model owned by a std::shared_ptr");
  return std::make_shared<BoundChatModel>(std::static_pointer_cast<const ChatModel>(self), tool_definitions(tools),
                                          options);
}

std::string ChatModel::model_name() const { return type_name(); }
std::string ChatModel::type_name() const { return "ChatModel"; }
Json ChatModel::bound_tools() const { return Json::array(); }

RunValue ChatModel::run(const RunValue& input, const Json& config) const {
  InvokeOptions o;
  o.config = config.is_null() ? Json::object() : config;
  return RunValue(do_invoke(messages_of(input), o));
}

std::string ChatModel::runnable_name() const { return type_name(); }

// --- BoundChatModel -----------------------------------------------------------------------------

BoundChatModel::BoundChatModel(std::shared_ptr<const ChatModel> inner, Json tool_definitions,
                               BindToolsOptions options)
    : inner_(std::move(inner)), tools_(std::move(tool_definitions)), options_(std::move(options)) {
  if (!inner_) throw ValueError("BoundChatModel needs a model");
  if (!tools_.is_array()) throw TypeError("tool_definitions must be a JSON array");
}

BoundChatModel::~BoundChatModel() = default;

std::string BoundChatModel::model_name() const { return inner_->model_name(); }
std::string BoundChatModel::type_name() const { return inner_->type_name(); }
Json BoundChatModel::bound_tools() const { return tools_; }

// Options of the call win over those given at binding. With bound extra {"temperature": 0,
// "max_tokens": 100} and call extra {"temperature": 1}, the result is {"temperature": 1,
// "max_tokens": 100}.
InvokeOptions BoundChatModel::merged(const InvokeOptions& options) const {
  InvokeOptions o = options;
  // An empty list counts as not given, so a call can't switch the bound tools off this way; a
  // tool_choice of "none" is not null and does survive the merge.
  if (o.tools.empty()) o.tools = tools_;
  if (o.tool_choice.is_null()) o.tool_choice = options_.tool_choice;
  // Tests whether a value is present, not what it is: an explicit false from the call is kept.
  if (!o.parallel_tool_calls) o.parallel_tool_calls = options_.parallel_tool_calls;
  if (options_.extra.is_object()) {
    for (auto it = options_.extra.begin(); it != options_.extra.end(); ++it) {
      if (!o.extra.contains(it.key())) o.extra[it.key()] = it.value();
    }
  }
  return o;
}

AIMessage BoundChatModel::do_invoke(const std::vector<Message>& messages, const InvokeOptions& options) const {
  // Uses the public invoke() because C++ does not allow calling the protected do_invoke() through
  // a pointer to the base class.
  return inner_->invoke(messages, merged(options));
}

LLMResult BoundChatModel::do_generate(const std::vector<std::vector<Message>>& conversations,
                                      const InvokeOptions& options) const {
  // Passes the batch on whole, so a do_generate() overridden by the wrapped model still takes
  // effect.
  return inner_->generate(conversations, merged(options));
}

std::shared_ptr<ChatModel> BoundChatModel::do_bind_tools(const std::vector<ToolPtr>& tools,
                                                         const BindToolsOptions& options) const {
  // Binds on the wrapped model, so this object's tools and bind options are both dropped: binding
  // [a] and then [b] offers only [b].
  return inner_->bind_tools(tools, options);
}

// --- LLM ----------------------------------------------------------------------------------------

LLM::~LLM() = default;

std::string LLM::invoke(const std::string& prompt) const { return invoke(prompt, InvokeOptions{}); }

std::string LLM::invoke(const std::string& prompt, const InvokeOptions& options) const {
  LLMResult r = generate_prompts({prompt}, options);
  // The default generate_prompts() returns one generation per prompt, so this covers overrides
  // that return none. The caller can't tell that case from an empty answer.
  if (r.generations.empty() || r.generations.front().empty()) return "";
  return r.generations.front().front().text;
}

LLMResult LLM::generate(const std::vector<std::string>& prompts) const {
  return generate_prompts(prompts, InvokeOptions{});
}

LLMResult LLM::generate(const std::vector<std::string>& prompts, const InvokeOptions& options) const {
  return generate_prompts(prompts, options);
}

LLMResult LLM::generate_prompts(const std::vector<std::string>& prompts, const InvokeOptions& options) const {
  LLMResult result;
  result.generations.reserve(prompts.size());
  for (const auto& p : prompts) {
    Generation g;
    // An exception from call() ends the loop; later prompts are not tried and earlier answers are
    // not returned.
    g.text = call(p, options);
    result.generations.push_back({std::move(g)});
  }
  return result;
}

Json LLM::identifying_params() const { return Json::object(); }
std::string LLM::model_name() const { return llm_type(); }

RunValue LLM::run(const RunValue& input, const Json& config) const {
  InvokeOptions o;
  o.config = config.is_null() ? Json::object() : config;
  // Wraps the answer as a JSON string; an answer that looks like JSON is not parsed.
  return RunValue(Json(invoke(prompt_text_of(input), o)));
}

std::string LLM::runnable_name() const { return llm_type(); }

}  // namespace corvantis::core
