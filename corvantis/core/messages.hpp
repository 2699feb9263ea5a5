#pragma once
// Chat messages: the conversation that flows between callers, chat models, agents and tools.
//
//   std::vector<Message> msgs{SystemMessage("be brief"), HumanMessage("hi")};
//   AIMessage reply = model->invoke(msgs);
//   if (!reply.tool_calls.empty()) { ... ToolMessage("42", reply.tool_calls[0].id) ... }
//
// The four kinds (SystemMessage, HumanMessage, AIMessage, ToolMessage) are plain structs with
// public fields. `Message` holds any one of them, immutable and shared, so copying a message or a
// whole conversation (agent state snapshots, checkpoints) only copies pointers.
//
// `content` is a Json value: normally a text, or a list of content parts ({"type": "text",
// "text": ...} and the like); `text()` gives the plain text either way.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvantis/common/export.hpp"
#include "corvantis/common/json.hpp"

namespace corvantis::core {

// One tool call requested by a model: `args` is the parsed argument mapping.
struct CORVANTIS_API ToolCall {
  std::string id;
  std::string name;
  Json args = Json::object();

  // {"name": ..., "args": {...}, "id": ..., "type": "tool_call"}
  Json to_json() const;
  bool operator==(const ToolCall&) const = default;
};

// A tool call whose arguments the model wrote as text that is not a JSON object.
struct CORVANTIS_API InvalidToolCall {
  std::string id;
  std::string name;
  std::string args;   // the raw argument text as received
  std::string error;  // why it could not be parsed

  Json to_json() const;
  bool operator==(const InvalidToolCall&) const = default;
};

// Fields every message kind has.
struct CORVANTIS_API BaseMessage {
  Json content = "";                        // a text, or a list of content parts
  std::optional<std::string> name;          // speaker or tool name, optional
  std::optional<std::string> id;            // message id, optional
  Json additional_kwargs = Json::object();  // provider-specific extras (raw "tool_calls" on AI replies)
  Json response_metadata = Json::object();  // provider response details (model name, finish reason, ...)

  // The content as plain text: a text is itself; a list of parts gives its text parts (plain
  // strings and the "text" of {"type": "text"} parts) joined without separator; null gives "".
  std::string text() const;
  bool operator==(const BaseMessage&) const = default;
};

struct CORVANTIS_API SystemMessage : BaseMessage {
  SystemMessage() = default;
  explicit SystemMessage(Json content);
  bool operator==(const SystemMessage&) const = default;
};

struct CORVANTIS_API HumanMessage : BaseMessage {
  HumanMessage() = default;
  explicit HumanMessage(Json content);
  bool operator==(const HumanMessage&) const = default;
};

// A model's reply. When built with tool calls, `additional_kwargs["tool_calls"]` also holds them
// in the raw form of the OpenAI wire format ([{"id", "type": "function", "function": {"name",
// "arguments": <JSON text>}}]), which is what callers that log a reply's requests read.
struct CORVANTIS_API AIMessage : BaseMessage {
  std::vector<ToolCall> tool_calls;
  std::vector<InvalidToolCall> invalid_tool_calls;
  Json usage_metadata = nullptr;  // {"input_tokens", "output_tokens", "total_tokens"} when known

  AIMessage() = default;
  explicit AIMessage(Json content, std::vector<ToolCall> tool_calls = {});
  bool operator==(const AIMessage&) const = default;
};

// The result of one tool call, answering the AI message's call with the same id.
struct CORVANTIS_API ToolMessage : BaseMessage {
  std::string tool_call_id;
  std::string status = "success";  // "success" or "error"
  Json artifact = nullptr;

  ToolMessage() = default;
  ToolMessage(Json content, std::string tool_call_id, std::optional<std::string> name = std::nullopt,
              std::string status = "success");
  bool operator==(const ToolMessage&) const = default;
};

enum class MessageType { system, human, ai, tool };

// Any one chat message. Immutable once built; copies share the same message.
class CORVANTIS_API Message {
 public:
  using Variant = std::variant<SystemMessage, HumanMessage, AIMessage, ToolMessage>;

  Message(SystemMessage m);  // NOLINT(google-explicit-constructor): implicit by design
  Message(HumanMessage m);   // NOLINT
  Message(AIMessage m);      // NOLINT
  Message(ToolMessage m);    // NOLINT

  MessageType type() const;
  // "system", "human", "ai" or "tool".
  std::string type_name() const;
  // "SystemMessage", "HumanMessage", "AIMessage" or "ToolMessage".
  std::string class_name() const;

  const BaseMessage& base() const;
  const Json& content() const { return base().content; }
  std::string text() const { return base().text(); }
  const std::optional<std::string>& name() const { return base().name; }
  const Json& additional_kwargs() const { return base().additional_kwargs; }

  bool is_system() const { return type() == MessageType::system; }
  bool is_human() const { return type() == MessageType::human; }
  bool is_ai() const { return type() == MessageType::ai; }
  bool is_tool() const { return type() == MessageType::tool; }

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(*v_);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(v_.get());
  }
  // The message as kind T; TypeError when it is another kind.
  template <class T>
  const T& as() const {
    if (const T* p = std::get_if<T>(v_.get())) return *p;
    throw_wrong_kind(T{});
  }

  // Tool calls of an AI message; empty for every other kind.
  const std::vector<ToolCall>& tool_calls() const;

  const Variant& variant() const { return *v_; }

  // Display form: the class name and its non-empty fields, e.g.
  // HumanMessage(content='hi') or AIMessage(content='', tool_calls=[{'name': 'f', ...}]).
  std::string repr() const;
  // Text form: the same fields without the class name: content='hi' additional_kwargs={} ...
  std::string str() const;

  bool operator==(const Message& other) const;

 private:
  template <class T>
  [[noreturn]] void throw_wrong_kind(const T&) const {
    throw_wrong_kind_named(std::is_same_v<T, SystemMessage>  ? "SystemMessage"
                           : std::is_same_v<T, HumanMessage> ? "HumanMessage"
                           : std::is_same_v<T, AIMessage>    ? "AIMessage"
                                                             : "ToolMessage");
  }
  [[noreturn]] void throw_wrong_kind_named(const char* wanted) const;

  std::shared_ptr<const Variant> v_;
};

using Messages = std::vector<Message>;

// --- OpenAI chat wire format -------------------------------------------------------------------

// One message as the chat-completions API takes it:
//   system -> {"role": "system", "content": ...}
//   human  -> {"role": "user", "content": ...}
//   ai     -> {"role": "assistant", "content": ... or null, "tool_calls": [...]} (tool calls only when present)
//   tool   -> {"role": "tool", "content": ..., "tool_call_id": ...}
// "name" is added when the message has one (not for tool messages, whose name is the tool's).
CORVANTIS_API Json to_openai_message(const Message& m);
CORVANTIS_API Json to_openai_messages(const std::vector<Message>& messages);

// Tool calls in the wire form: [{"id", "type": "function", "function": {"name", "arguments"}}],
// the arguments written as compact JSON text.
CORVANTIS_API Json to_openai_tool_calls(const std::vector<ToolCall>& calls);

// The assistant message of a chat-completions answer (choices[i].message) as an AIMessage: the
// content text (null becomes ""), `tool_calls` parsed from the wire form (arguments text parsed
// as JSON; an argument text that is not a JSON object becomes an InvalidToolCall), the raw wire
// tool calls kept in additional_kwargs["tool_calls"], and "refusal"/"function_call" kept there too.
CORVANTIS_API AIMessage ai_message_from_openai(const Json& wire_message);

// Any wire message back into a Message (by "role": system, user/human, assistant/ai, tool).
// ValueError for a missing or unknown role.
CORVANTIS_API Message from_openai_message(const Json& wire_message);
CORVANTIS_API std::vector<Message> from_openai_messages(const Json& wire_messages);

// Display form of a list of messages: [HumanMessage(content='hi'), ...].
CORVANTIS_API std::string repr_messages(const std::vector<Message>& messages);

}  // namespace corvantis::core
