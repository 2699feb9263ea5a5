/*
 * Runs a conversation between agents that share one message history. The initiating agent appends
 * human messages, and the recipient extends the same vector with its replies, calling its chat
 * model and its registered functions in turn until a reply asks for no more tools. The
 * configuration picks the model client once, at construction; an agent without one answers with
 * its default reply. One mutex guards the functions, the tool signatures and the default reply,
 * and the reply loop reads them afresh through locking accessors, so changes made during a chat
 * take effect at the next read.
 */
#include "corvantis/clients/conversable.hpp"

#include <cmath>

#include "corvantis/clients/chat_ollama.hpp"
#include "corvantis/clients/chat_openai.hpp"
#include "corvantis/core/messages.hpp"
#include "corvantis/core/react_agent.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/common/exceptions.hpp"

namespace corvantis::core {

using utils::KeyError;
using utils::TypeError;
using utils::ValueError;

namespace {

const Logger& logger() {
  static const Logger l = get_logger("corvantis.core.conversable");
  return l;
}

// An absent key and an explicit null both give nullopt, while an empty string comes back as a
// value, so callers can tell "not set" from "set to empty".
std::optional<std::string> text_entry(const Json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw TypeError(std::string("llm_config: \"") + key + "\" must be text");
  return it->get<std::string>();
}

std::optional<double> timeout_of(const Json& config) {
  auto it = config.find("timeout");
  if (it == config.end() || it->is_null()) return std::nullopt;
  if (!it->is_number() || it->is_boolean()) throw TypeError("llm_config: \"timeout\" must be a number of seconds");
  const double t = it->get<double>();
  // The finite test is needed besides the sign test, since positive infinity would pass t <= 0;
  // zero is refused too.
  if (!std::isfinite(t) || t <= 0) throw ValueError("llm_config: \"timeout\" must be a positive number of seconds");
  return t;
}

// The client of a truthy configuration. Error texts name fields, never values: the entry holds
// the key.
std::shared_ptr<const ChatModel> client_for(const Json& config) {
  if (!config.is_object()) throw TypeError("llm_config must be a mapping or false");
  auto list = config.find("config_list");
  if (list == config.end() || !list->is_array() || list->empty()) {
    throw ValueError("llm_config needs a non-empty \"config_list\"");
  }
  // Only the first entry chooses the client; later ones are neither read nor checked.
  const Json& entry = list->front();
  if (!entry.is_object()) throw TypeError("llm_config: each \"config_list\" entry must be a mapping");
  // The timeout comes from the outer mapping, not from the entry, and applies to either client.
  const std::optional<double> timeout = timeout_of(config);
  const std::optional<std::string> provider = text_entry(entry, "provider");
  if (provider && *provider == "ollama") {
    return std::make_shared<ChatOllama>(ChatOllamaOptions{
        .model = text_entry(entry, "model"), .base_url = text_entry(entry, "base_url"), .timeout = timeout});
  }
  // A missing or empty provider falls through to the OpenAI client.
  if (provider && !provider->empty() && *provider != "openai") {
    throw ValueError("llm_config: unsupported provider '" + *provider + "'");
  }
  // "api_base" wins over "base_url", which is consulted only when the former is absent or null. An
  // empty "api_base" still counts as set.
  std::optional<std::string> base = text_entry(entry, "api_base");
  if (!base) base = text_entry(entry, "base_url");
  return std::make_shared<ChatOpenAI>(ChatOpenAIOptions{.model = text_entry(entry, "model"),
                                                        .api_key = text_entry(entry, "api_key").value_or(""),
                                                        .base_url = base,
                                                        .timeout = timeout});
}

std::string content_text(const Json& content) {
  if (content.is_null()) return "";
  if (content.is_string()) return content.get<std::string>();
  return py_str(content);
}

// The raw argument text the service sent for a call (kept beside the parsed calls), or "{}".
std::string raw_arguments(const AIMessage& reply, const std::string& call_id) {
  auto calls = reply.additional_kwargs.find("tool_calls");
  if (calls != reply.additional_kwargs.end() && calls->is_array()) {
    for (const Json& c : *calls) {
      // A call without an id yields null here, which never equals the string being looked for, so
      // it is skipped.
      if (!c.is_object() || c.value("id", Json()) != Json(call_id)) continue;
      auto fn = c.find("function");
      if (fn != c.end() && fn->is_object()) {
        auto a = fn->find("arguments");
        if (a != fn->end() && a->is_string()) return a->get<std::string>();
      }
    }
  }
  return "{}";
}

}  // namespace

// Walks the value with an explicit stack, because recursion could exhaust the call stack on the
// very input this is meant to detect. A scalar has depth 0 and an outer container depth 1: {"a":
// [1]} reaches depth 2, so it exceeds a limit of 1 but not of 2.
bool json_nested_deeper_than(const Json& value, size_t limit) {
  if (!value.is_structured()) return false;
  std::vector<std::pair<const Json*, size_t>> stack{{&value, 1}};
  while (!stack.empty()) {
    // Copied out, not referenced, because the element is popped before it is used.
    auto [v, depth] = stack.back();
    stack.pop_back();
    if (depth > limit) return true;
    for (const Json& child : *v) {
      if (child.is_structured()) stack.emplace_back(&child, depth + 1);
    }
  }
  return false;
}

// --- ConversableAgent ---------------------------------------------------------------------------

ConversableAgent::ConversableAgent(std::string name, Json llm_config, std::string system_message,
                                   Json default_auto_reply)
    : name_(std::move(name)),
      llm_config_(std::move(llm_config)),
      system_message_(std::move(system_message)),
      default_auto_reply_(std::move(default_auto_reply)) {
  // Reads the member, as the parameter has already been moved from. Null, false and an empty
  // mapping leave the agent without a model; other falsy values, such as a number or a text, are
  // refused below.
  if (truthy(llm_config_)) {
    model_ = client_for(llm_config_);
  } else if (!llm_config_.is_null() && !llm_config_.is_boolean() && !llm_config_.is_object()) {
    throw TypeError("llm_config must be a mapping or false");
  }
}

ConversableAgent::~ConversableAgent() = default;

Json ConversableAgent::default_auto_reply() const {
  std::lock_guard lock(mu_);
  return default_auto_reply_;
}

void ConversableAgent::set_default_auto_reply(Json reply) {
  std::lock_guard lock(mu_);
  default_auto_reply_ = std::move(reply);
}

// An absent or empty function removes the name, and removing an unknown name does nothing. Pairs
// apply in order, so the last one for a repeated name wins. Registering does not announce the
// function to the model; that takes a signature from update_tool_signature.
void ConversableAgent::register_function(
    const std::vector<std::pair<std::string, std::optional<ConversableFunction>>>& function_map) {
  std::lock_guard lock(mu_);
  for (const auto& [name, fn] : function_map) {
    if (fn && *fn) {
      functions_[name] = std::make_shared<const ConversableFunction>(*fn);
    } else {
      functions_.erase(name);
    }
  }
}

void ConversableAgent::update_tool_signature(const Json& tool_sig, std::optional<bool> is_remove) {
  std::lock_guard lock(mu_);
  if (is_remove.value_or(false)) {
    if (!tool_sig.is_string()) throw TypeError("update_tool_signature: a removal takes the function name");
    const std::string name = tool_sig.get<std::string>();
    for (auto it = signatures_.begin(); it != signatures_.end(); ++it) {
      // The lookups rely on the shape checked before insertion, which also keeps names unique, so
      // the first match is the only one.
      if ((*it)["function"]["name"] == name) {
        signatures_.erase(it);
        return;
      }
    }
    throw KeyError("The agent config doesn't have tool " + repr_string(name) + ".");
  }
  if (!truthy(llm_config_)) throw ValueError("To update a tool signature, agent must have an llm_config");
  if (!tool_sig.is_object() || !tool_sig.contains("function") || !tool_sig["function"].is_object() ||
      !tool_sig["function"].contains("name") || !tool_sig["function"]["name"].is_string()) {
    throw TypeError("update_tool_signature: the signature must be {\"type\": \"function\", \"function\": {\"name\", ...}}");
  }
  const Json& name = tool_sig["function"]["name"];
  // Dropping the old signature of that name first makes this a replacement. The new one goes to
  // the end: updating a in [a, b] gives [b, a].
  for (auto it = signatures_.begin(); it != signatures_.end();) {
    it = (*it)["function"]["name"] == name ? signatures_.erase(it) : std::next(it);
  }
  signatures_.push_back(tool_sig);
}

std::vector<std::string> ConversableAgent::function_names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [n, f] : functions_) out.push_back(n);
  return out;
}

bool ConversableAgent::has_function(const std::string& name) const {
  std::lock_guard lock(mu_);
  return functions_.count(name) != 0;
}

Json ConversableAgent::tool_signatures() const {
  std::lock_guard lock(mu_);
  return signatures_;
}

// Hands out shared ownership so the function can run without the lock held, and stays alive even
// if it is replaced or unregistered during the call.
std::shared_ptr<const ConversableFunction> ConversableAgent::function_of(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = functions_.find(name);
  return it == functions_.end() ? nullptr : it->second;
}

// Appends to the history until a reply asks for no tools. If it throws, the messages appended so
// far remain in the history.
void ConversableAgent::reply_into(std::vector<Message>& history) {
  if (!model_) {
    AIMessage reply(default_auto_reply());
    reply.name = name_;
    history.push_back(reply);
    return;
  }
  for (int round = 0;; ++round) {
    // The system message goes only into this per-round copy, so it never shows up in the shared
    // history or in the chat result.
    std::vector<Message> to_model;
    to_model.reserve(history.size() + 1);
    if (!system_message_.empty()) to_model.push_back(SystemMessage(system_message_));
    to_model.insert(to_model.end(), history.begin(), history.end());
    InvokeOptions options;
    options.tools = tool_signatures();
    AIMessage reply = model_->invoke(to_model, options);
    reply.name = name_;
    // Arguments nested too deeply are never handed on (nor written again by the recursive JSON
    // writers): the call is kept as an invalid one with the service's own text.
    for (auto it = reply.tool_calls.begin(); it != reply.tool_calls.end();) {
      if (json_nested_deeper_than(it->args, kMaxArgumentDepth)) {
        // The invalid call must be built before the erase, since it reads the id and name through
        // the iterator.
        reply.invalid_tool_calls.push_back(InvalidToolCall{
            it->id, it->name, raw_arguments(reply, it->id),
            "the arguments are nested deeper than " + std::to_string(kMaxArgumentDepth) + " levels"});
        it = reply.tool_calls.erase(it);
      } else {
        ++it;
      }
    }
    // Invalid calls count as well, so that the model is told what was wrong and gets another round
    // to correct it.
    const bool wants_tools = !reply.tool_calls.empty() || !reply.invalid_tool_calls.empty();
    history.push_back(reply);
    if (!wants_tools) return;
    // Checked before any function of this round runs. With a limit of 2, rounds 0 and 1 run their
    // functions, and a third reply that still wants tools throws.
    if (round >= kMaxToolRounds) {
      throw utils::Error("Agent '" + name_ + "' still asked for tools after " + std::to_string(kMaxToolRounds) +
                         " rounds");
    }
    // Each call gets one tool message carrying its id, with failures reported as error text so
    // that one bad call does not end the conversation.
    for (const auto& call : reply.tool_calls) {
      std::shared_ptr<const ConversableFunction> fn = function_of(call.name);
      if (!fn) {
        history.push_back(ToolMessage("Error: Function " + call.name + " not found.", call.id, call.name, "error"));
        continue;
      }
      try {
        history.push_back(ToolMessage(tool_result_text((*fn)(call.args)), call.id, call.name));
      } catch (const utils::RequestCancelled&) {
        // Cancellation has to leave the loop; the general handler below would turn it into a tool
        // error and the chat would go on.
        throw;
      } catch (const std::exception& e) {
        logger()->debug("function {} of agent {} failed: {}", call.name, name_, utils::describe_exception(e));
        history.push_back(ToolMessage("Error: " + std::string(e.what()), call.id, call.name, "error"));
      }
    }
    for (const auto& bad : reply.invalid_tool_calls) {
      history.push_back(ToolMessage("Error: the arguments of the call to " + bad.name + " are not usable (" +
                                        bad.error + ")",
                                    bad.id, bad.name, "error"));
    }
  }
}

// Each turn adds one human message from this agent and then the recipient's replies. This agent's
// own model and functions are not used: after the first turn it speaks only its default reply.
// With max_turns of 2 the recipient is asked twice, first with the message, then with that
// default. No reply ends the chat early.
ChatResult ConversableAgent::initiate_chat(ConversableAgent& recipient, const InitiateChatOptions& options) {
  if (options.summary_method != "last_msg") {
    throw ValueError("Unsupported summary method " + repr_string(options.summary_method) + "; use 'last_msg'");
  }
  if (options.max_turns < 1) throw ValueError("max_turns must be at least 1");
  std::vector<Message> history;
  for (int turn = 0; turn < options.max_turns; ++turn) {
    HumanMessage opening(turn == 0 ? Json(options.message) : Json(content_text(default_auto_reply())));
    opening.name = name_;
    history.push_back(opening);
    recipient.reply_into(history);
  }
  ChatResult result;
  result.chat_id = options.chat_id;
  result.chat_history = to_openai_messages(history);
  // The history cannot be empty here: at least one turn has run, and the summary is the text of
  // the recipient's last reply.
  result.summary = content_text(history.back().content());
  return result;
}

// --- AssistantAgent / UserProxyAgent ------------------------------------------------------------

AssistantAgent::AssistantAgent(AssistantAgentOptions options)
    : ConversableAgent(std::move(options.name), std::move(options.llm_config), std::move(options.system_message),
                       Json("")) {}

AssistantAgent::~AssistantAgent() = default;

namespace {
// Validates inside the base initializer, so a refused option throws before any part of the agent
// is built. It returns a reference into the options, from which the base takes its own copy of the
// name.
const std::string& checked_name(const UserProxyAgentOptions& options) {
  if (options.human_input_mode != "NEVER") {
    throw ValueError("human_input_mode must be 'NEVER': this layer never asks a person for input");
  }
  // The type is tested first because get<bool> throws on other types; null or an empty mapping is
  // refused, not taken as false.
  if (!(options.code_execution_config.is_boolean() && !options.code_execution_config.get<bool>())) {
    throw ValueError("code_execution_config must be false: this layer executes no code");
  }
  return options.name;
}
}  // namespace

// Passes false as the configuration, so this agent has no model and, when it is the recipient,
// answers with its default reply, initially an empty text.
UserProxyAgent::UserProxyAgent(UserProxyAgentOptions options)
    : ConversableAgent(checked_name(options), false, "", Json("")),
      human_input_mode_(std::move(options.human_input_mode)),
      code_execution_config_(std::move(options.code_execution_config)) {}

UserProxyAgent::~UserProxyAgent() = default;

}  // namespace corvantis::core
