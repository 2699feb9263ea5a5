/*
 * Implements the chat message kinds, their display forms and their conversion to and from the
 * OpenAI chat format. A Message wraps one kind in a shared constant variant, and the accessors,
 * equality, repr and conversions read through it. Outgoing messages are built by role from that
 * variant. Incoming JSON is dispatched on its role, and assistant replies go through a separate
 * parser that sorts tool calls into usable and invalid ones, so a bad argument text does not lose
 * the rest of the reply.
 */
#include "corvantis/core/messages.hpp"

#include "corvantis/common/textform.hpp"
#include "corvantis/common/exceptions.hpp"
#include "corvantis/common/json_parse.hpp"

namespace corvantis::core {

using utils::TypeError;
using utils::ValueError;

Json ToolCall::to_json() const {
  return Json{{"name", name}, {"args", args}, {"id", id}, {"type", "tool_call"}};
}

Json InvalidToolCall::to_json() const {
  return Json{{"name", name}, {"args", args}, {"id", id}, {"error", error}, {"type", "invalid_tool_call"}};
}

std::string BaseMessage::text() const {
  if (content.is_string()) return content.get<std::string>();
  if (content.is_null()) return "";
  if (content.is_array()) {
    std::string out;
    for (const auto& part : content) {
      if (part.is_string()) {
        out += part.get<std::string>();
      } else if (part.is_object()) {
        auto t = part.find("type");
        auto x = part.find("text");
        // Parts of other types are skipped silently: ["a", {"type": "image_url"}, {"type": "text",
        // "text": "b"}] gives "ab".
        if (t != part.end() && t->is_string() && *t == "text" && x != part.end() && x->is_string()) {
          out += x->get<std::string>();
        }
      }
    }
    return out;
  }
  // Reached by numbers, booleans and a bare object, which have no text of their own.
  return py_str(content);
}

// content is assigned in the body because a constructor's initializer list cannot name a member
// inherited from BaseMessage.
SystemMessage::SystemMessage(Json c) { content = std::move(c); }
HumanMessage::HumanMessage(Json c) { content = std::move(c); }

AIMessage::AIMessage(Json c, std::vector<ToolCall> calls) : tool_calls(std::move(calls)) {
  content = std::move(c);
  // The raw copy is made only here. Calls added to tool_calls after construction do not appear in
  // additional_kwargs.
  if (!tool_calls.empty()) additional_kwargs["tool_calls"] = to_openai_tool_calls(tool_calls);
}

ToolMessage::ToolMessage(Json c, std::string call_id, std::optional<std::string> tool_name, std::string st)
    : tool_call_id(std::move(call_id)), status(std::move(st)) {
  content = std::move(c);
  name = std::move(tool_name);
}

// --- Message ------------------------------------------------------------------------------------

Message::Message(SystemMessage m) : v_(std::make_shared<const Variant>(std::move(m))) {}
// The pointer is set by each constructor and not checked afterwards. Moving from a Message leaves
// it null, so a moved-from one must not be read before it is assigned again.
Message::Message(HumanMessage m) : v_(std::make_shared<const Variant>(std::move(m))) {}
Message::Message(AIMessage m) : v_(std::make_shared<const Variant>(std::move(m))) {}
Message::Message(ToolMessage m) : v_(std::make_shared<const Variant>(std::move(m))) {}

// The cases follow the order of the alternatives in Variant, as do the name tables in type_name
// and class_name. Reordering or adding a kind means changing all three.
MessageType Message::type() const {
  switch (v_->index()) {
    case 0:
      return MessageType::system;
    case 1:
      return MessageType::human;
    case 2:
      return MessageType::ai;
    default:
      return MessageType::tool;
  }
}

std::string Message::type_name() const {
  static const char* const names[] = {"system", "human", "ai", "tool"};
  return names[v_->index()];
}

std::string Message::class_name() const {
  static const char* const names[] = {"SystemMessage", "HumanMessage", "AIMessage", "ToolMessage"};
  return names[v_->index()];
}

const BaseMessage& Message::base() const {
  // The explicit return type is needed: it gives all four kinds one common result and avoids
  // returning a copy. The reference lives as long as some Message shares this variant.
  return std::visit([](const auto& m) -> const BaseMessage& { return m; }, *v_);
}

const std::vector<ToolCall>& Message::tool_calls() const {
  // Static, so the reference returned for other kinds stays valid after the call.
  static const std::vector<ToolCall> none;
  if (const auto* ai = std::get_if<AIMessage>(v_.get())) return ai->tool_calls;
  return none;
}

void Message::throw_wrong_kind_named(const char* wanted) const {
  throw TypeError(std::string("expected a ") + wanted + ", got a " + class_name());
}

// Copies share a pointer and compare equal at once; only separately built messages are compared
// field by field.
bool Message::operator==(const Message& other) const { return v_ == other.v_ || *v_ == *other.v_; }

namespace {

Json tool_calls_json(const std::vector<ToolCall>& calls) {
  Json out = Json::array();
  for (const auto& c : calls) out.push_back(c.to_json());
  return out;
}

// The fields of a message in display form, in a fixed order; `all` also lists empty mappings.
std::vector<std::string> fields(const Message& m, bool all) {
  std::vector<std::string> out;
  const BaseMessage& b = m.base();
  out.push_back("content=" + py_repr(b.content));
  if (all || !b.additional_kwargs.empty()) out.push_back("additional_kwargs=" + py_repr(b.additional_kwargs));
  if (all || !b.response_metadata.empty()) out.push_back("response_metadata=" + py_repr(b.response_metadata));
  // Unlike the mappings above, an unset name or id is left out even when `all` is true.
  if (b.name) out.push_back("name=" + repr_string(*b.name));
  if (b.id) out.push_back("id=" + repr_string(*b.id));
  if (const auto* ai = m.get_if<AIMessage>()) {
    if (all || !ai->tool_calls.empty()) out.push_back("tool_calls=" + py_repr(tool_calls_json(ai->tool_calls)));
    if (!ai->invalid_tool_calls.empty()) {
      Json inv = Json::array();
      for (const auto& c : ai->invalid_tool_calls) inv.push_back(c.to_json());
      out.push_back("invalid_tool_calls=" + py_repr(inv));
    }
    if (!ai->usage_metadata.is_null()) out.push_back("usage_metadata=" + py_repr(ai->usage_metadata));
  }
  if (const auto* tm = m.get_if<ToolMessage>()) {
    out.push_back("tool_call_id=" + repr_string(tm->tool_call_id));
    if (all || tm->status != "success") out.push_back("status=" + repr_string(tm->status));
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

// For ToolMessage("42", "c1") this lists content and tool_call_id, while str also lists the two
// empty mappings and the "success" status.
std::string Message::repr() const { return class_name() + "(" + join(fields(*this, false), ", ") + ")"; }

std::string Message::str() const { return join(fields(*this, true), " "); }

std::string repr_messages(const std::vector<Message>& messages) {
  std::vector<std::string> parts;
  parts.reserve(messages.size());
  for (const auto& m : messages) parts.push_back(m.repr());
  return "[" + join(parts, ", ") + "]";
}

// --- OpenAI wire format -------------------------------------------------------------------------

Json to_openai_tool_calls(const std::vector<ToolCall>& calls) {
  Json out = Json::array();
  for (const auto& c : calls) {
    // dump turns the arguments into text, so {"x": 1} is sent as a string holding {"x":1}, not as
    // a nested object.
    out.push_back(Json{{"id", c.id},
                       {"type", "function"},
                       {"function", Json{{"name", c.name}, {"arguments", c.args.dump()}}}});
  }
  return out;
}

Json to_openai_message(const Message& m) {
  const BaseMessage& b = m.base();
  Json out = Json::object();
  switch (m.type()) {
    case MessageType::system:
      out["role"] = "system";
      out["content"] = b.content;
      break;
    case MessageType::human:
      out["role"] = "user";
      out["content"] = b.content;
      break;
    case MessageType::ai: {
      const auto& ai = m.as<AIMessage>();
      out["role"] = "assistant";
      // Null, "" and [] all count as empty content.
      bool empty = b.content.is_null() || (b.content.is_string() && b.content.get<std::string>().empty()) ||
                   (b.content.is_array() && b.content.empty());
      bool has_calls = !ai.tool_calls.empty() || !ai.invalid_tool_calls.empty();
      // Empty content next to tool calls is sent as null. Without calls, null becomes "", while ""
      // and [] go out unchanged.
      out["content"] = (empty && has_calls) ? Json(nullptr) : (b.content.is_null() ? Json("") : b.content);
      if (has_calls) {
        Json calls = to_openai_tool_calls(ai.tool_calls);
        // Invalid calls are sent back too, after the valid ones, so that tool messages answering
        // their ids still have a matching call. Their args are already raw text and must not be
        // dumped, which would quote them a second time.
        for (const auto& c : ai.invalid_tool_calls) {
          calls.push_back(Json{{"id", c.id},
                               {"type", "function"},
                               {"function", Json{{"name", c.name}, {"arguments", c.args}}}});
        }
        out["tool_calls"] = std::move(calls);
      }
      break;
    }
    case MessageType::tool: {
      const auto& tm = m.as<ToolMessage>();
      out["role"] = "tool";
      out["content"] = b.content.is_null() ? Json("") : b.content;
      out["tool_call_id"] = tm.tool_call_id;
      // Returns early to skip the name step below, which is for the other kinds.
      return out;
    }
  }
  if (b.name) out["name"] = *b.name;
  return out;
}

Json to_openai_messages(const std::vector<Message>& messages) {
  Json out = Json::array();
  for (const auto& m : messages) out.push_back(to_openai_message(m));
  return out;
}

namespace {

// Tolerates loosely typed input: a missing or null field gives "", and a number such as 7 gives
// "7".
std::string text_field(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

}  // namespace

AIMessage ai_message_from_openai(const Json& wire) {
  if (!wire.is_object()) throw TypeError("wire_message must be a JSON object");
  AIMessage out;
  auto c = wire.find("content");
  out.content = (c == wire.end() || c->is_null()) ? Json("") : *c;
  if (auto n = wire.find("name"); n != wire.end() && n->is_string()) out.name = n->get<std::string>();
  auto tc = wire.find("tool_calls");
  if (tc != wire.end() && tc->is_array() && !tc->empty()) {
    // The raw array is kept whole, including entries the loop below skips because they are not
    // objects.
    out.additional_kwargs["tool_calls"] = *tc;
    for (const auto& call : *tc) {
      if (!call.is_object()) continue;
      std::string id = text_field(call, "id");
      // With no usable function object the call is still recorded, with an empty name and empty
      // arguments.
      Json fn = call.contains("function") && call["function"].is_object() ? call["function"] : Json::object();
      std::string name = text_field(fn, "name");
      auto a = fn.find("arguments");
      // Some replies may carry the arguments as an object already; they are taken as they are,
      // with no text to check or parse.
      if (a != fn.end() && a->is_object()) {
        out.tool_calls.push_back(ToolCall{id, name, *a});
        continue;
      }
      std::string raw = (a == fn.end() || a->is_null()) ? "" : (a->is_string() ? a->get<std::string>() : a->dump());
      // No argument text means a call without arguments, not an invalid one.
      if (raw.empty()) {
        out.tool_calls.push_back(ToolCall{id, name, Json::object()});
        continue;
      }
      // The depth and cost checks must come before parse_json, because they exist to keep such
      // text from being parsed at all. The raw text is kept with the reason.
      if (json_text_deeper_than(raw, kMaxJsonDepth)) {
        out.invalid_tool_calls.push_back(InvalidToolCall{
            id, name, raw, "the arguments are nested deeper than " + std::to_string(kMaxJsonDepth) + " levels"});
        continue;
      }
      if (json_text_too_costly(raw)) {
        out.invalid_tool_calls.push_back(
            InvalidToolCall{id, name, raw, "the arguments would take too much memory to read"});
        continue;
      }
      // With exceptions off, a syntax error comes back as a discarded value. So {"x": is reported
      // as not valid JSON, [1] parses but is not an object, and {"x":1} becomes a normal call.
      Json parsed = parse_json(raw, /*allow_exceptions=*/false);
      if (parsed.is_discarded()) {
        out.invalid_tool_calls.push_back(InvalidToolCall{id, name, raw, "the arguments are not valid JSON"});
      } else if (!parsed.is_object()) {
        out.invalid_tool_calls.push_back(InvalidToolCall{id, name, raw, "the arguments are not a JSON object"});
      } else {
        out.tool_calls.push_back(ToolCall{id, name, std::move(parsed)});
      }
    }
  }
  // A null value is treated like a missing key, so additional_kwargs holds these only when they
  // carry something.
  for (const char* key : {"function_call", "refusal"}) {
    auto it = wire.find(key);
    if (it != wire.end() && !it->is_null()) out.additional_kwargs[key] = *it;
  }
  return out;
}

Message from_openai_message(const Json& wire) {
  if (!wire.is_object()) throw TypeError("wire_message must be a JSON object");
  auto r = wire.find("role");
  if (r == wire.end() || !r->is_string()) throw ValueError("chat message without a role");
  const std::string role = r->get<std::string>();
  auto content = [&]() -> Json {
    auto c = wire.find("content");
    return (c == wire.end() || c->is_null()) ? Json("") : *c;
  };
  auto with_name = [&](BaseMessage& b) {
    if (auto n = wire.find("name"); n != wire.end() && n->is_string()) b.name = n->get<std::string>();
  };
  // Both roles become a SystemMessage, so a "developer" message converted back to the wire has the
  // role "system".
  if (role == "system" || role == "developer") {
    SystemMessage m(content());
    with_name(m);
    return m;
  }
  if (role == "user" || role == "human") {
    HumanMessage m(content());
    with_name(m);
    return m;
  }
  // Needs no with_name, since the parser reads the name itself.
  if (role == "assistant" || role == "ai") return ai_message_from_openai(wire);
  if (role == "tool") {
    // A missing tool_call_id gives an empty id instead of an error.
    ToolMessage m(content(), text_field(wire, "tool_call_id"));
    with_name(m);
    return m;
  }
  throw ValueError("Unknown chat message role: " + role);
}

std::vector<Message> from_openai_messages(const Json& wire) {
  if (!wire.is_array()) throw TypeError("wire_messages must be a JSON array");
  std::vector<Message> out;
  out.reserve(wire.size());
  // An entry that throws ends the whole conversion; the caller gets no partial list.
  for (const auto& m : wire) out.push_back(from_openai_message(m));
  return out;
}

}  // namespace corvantis::core
