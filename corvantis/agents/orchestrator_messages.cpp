// Message handling of the orchestrator: the text of a message content, task input (a text, a
// mapping, a list of either, or messages) normalised to role/content entries and coerced to
// messages, and the log lines of an agent run's tool calls, tool outputs and answers.
//
// Thread rules: pure functions of their arguments, apart from the log lines.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "corvantis/agents/orchestrator.hpp"
#include "corvantis/agents/orchestrator_internal.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/common/exceptions.hpp"

namespace corvantis::agents {

namespace orchestrator_detail {

// UTF-8 with every malformed sequence replaced by U+FFFD.
std::string decode_bytes(const Json::binary_t& bytes) {
  std::string s(bytes.begin(), bytes.end());
  // Valid bytes are returned unchanged; only malformed input pays for the round trip through code
  // points, where the decoder puts the replacement characters in.
  if (core::utf8_valid(s)) return s;
  return core::utf8_encode(core::utf8_decode(s));
}

// Text of a value whose kind is tested: text as itself, bytes decoded, anything else its text form.
std::string message_text(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (content.is_binary()) return decode_bytes(content.get_binary());
  // Null and lists get no special care here: a list becomes its whole text form, whereas
  // _content_to_text gives "" for null and joins a list's parts.
  return core::py_str(content);
}

}  // namespace orchestrator_detail

using namespace orchestrator_detail;

// Flattens a content of any kind to one text. A list is joined part by part with newlines:
// [{"text": "a"}, {"text": ""}, {"content": "b"}] gives "a\nb".
std::string Orchestrator::_content_to_text(const Json& content) {
  if (content.is_null()) return "";
  if (content.is_string()) return content.get<std::string>();
  if (content.is_binary()) return decode_bytes(content.get_binary());
  if (content.is_array()) {
    std::string out;
    bool first = true;
    for (const Json& part : content) {
      std::string piece;
      if (part.is_object() && part.contains("text")) {
        // A "text" key wins even when its value is empty or null, so {"text": "", "content": "x"}
        // yields an empty piece and "x" is not looked at.
        piece = core::truthy(part["text"]) ? core::py_str(part["text"]) : "";
      } else if (part.is_object() && part.contains("content")) {
        piece = core::truthy(part["content"]) ? core::py_str(part["content"]) : "";
      } else {
        piece = core::py_str(part);
      }
      // Skipping before the separator is written keeps empty parts from leaving blank lines.
      if (piece.empty()) continue;
      if (!first) out += "\n";
      out += piece;
      first = false;
    }
    return out;
  }
  return core::py_str(content);
}

namespace {
Json entry_of_mapping(const Json& item) {
  Json role = item.contains("role") ? item["role"] : Json("user");
  std::string content = Orchestrator::_content_to_text(item.contains("content") ? item["content"] : Json());
  // A role that is present but empty or null also becomes "user". Any other value takes its text
  // form, so a role of 7 leaves here as "7", a text that _coerce_task_messages accepts and turns
  // into a human message.
  return Json{{"role", core::truthy(role) ? core::py_str(role) : std::string("user")}, {"content", content}};
}
}  // namespace

Json Orchestrator::_normalize_task_input(const Json& task_input) {
  Json out = Json::array();
  if (task_input.is_array()) {
    for (const Json& item : task_input) {
      if (item.is_object())
        out.push_back(entry_of_mapping(item));
      else
        out.push_back(Json{{"role", "user"}, {"content", _content_to_text(item)}});
    }
  } else if (task_input.is_object()) {
    out.push_back(entry_of_mapping(task_input));
  } else {
    out.push_back(Json{{"role", "user"}, {"content", _content_to_text(task_input)}});
  }
  // Only an empty list arrives here with no entries. The blank user entry keeps the result
  // non-empty, so callers can count on at least one message.
  if (out.empty()) out.push_back(Json{{"role", "user"}, {"content", ""}});
  return out;
}

Json Orchestrator::_normalize_task_input(const std::vector<core::Message>& task_input) {
  Json out = Json::array();
  // Each entry is given the role "user", whatever kind the message was; only its text is kept.
  for (const auto& m : task_input) out.push_back(Json{{"role", "user"}, {"content", m.str()}});
  if (out.empty()) out.push_back(Json{{"role", "user"}, {"content", ""}});
  return out;
}

std::vector<core::Message> Orchestrator::_coerce_task_messages(const std::vector<core::Message>& task_input) {
  // Messages that are already typed pass through as they are, since normalising would reduce them
  // all to user text. Only the empty list goes on, and comes back as one blank human message.
  if (!task_input.empty()) return task_input;
  return _coerce_task_messages(_normalize_task_input(task_input));
}

std::vector<core::Message> Orchestrator::_coerce_task_messages(const Json& task_input) {
  Json entries;
  // Only the first element decides. With both keys there, the list is used as it stands and its
  // contents are not flattened to text; otherwise the whole list is normalised, as for ["hi",
  // {"role": "system", "content": "x"}].
  if (task_input.is_array() && !task_input.empty() && task_input[0].is_object() && task_input[0].contains("role") &&
      task_input[0].contains("content")) {
    entries = task_input;
  } else {
    entries = _normalize_task_input(task_input);
  }
  std::vector<core::Message> out;
  for (const Json& e : entries) {
    // Needed for a list taken unnormalised, where later elements have not been looked at yet.
    if (!e.is_object()) throw utils::TypeError("a task message must be a mapping with 'role' and 'content'");
    std::string role = "user";
    if (e.contains("role") && core::truthy(e["role"])) {
      if (!e["role"].is_string()) throw utils::TypeError("a task message's role must be a text");
      role = e["role"].get<std::string>();
      // Roles match in any letter case, so "System" makes a system message.
      std::transform(role.begin(), role.end(), role.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    }
    Json content = e.contains("content") ? e["content"] : Json("");
    // Every role not named here, "tool" included, ends up as a human message.
    if (role == "system")
      out.emplace_back(core::SystemMessage(content));
    else if (role == "assistant" || role == "ai")
      out.emplace_back(core::AIMessage(content));
    else
      out.emplace_back(core::HumanMessage(content));
  }
  return out;
}

void Orchestrator::_log_execution_details(const core::AgentState& response, const std::string& user_id,
                                          const std::string& thread_id) const {
  const std::string p = prefix(user_id, thread_id);
  for (const Message& m : response.messages) {
    const auto& calls = m.tool_calls();
    for (const auto& call : calls) {
      std::string args = core::py_str(call.args);
      // The dots follow every call, cut or not; a tool output below gets them only when it exceeds
      // 500 code points.
      log(info, p + "Tool Call: " + call.name + " args=" + cut(args, 200) + "...");
    }
    if (m.is_tool()) {
      std::string out = core::py_str(m.content());
      if (chars(out) > 500) out = cut(out, 500) + "...";
      log(info, p + "Tool Output (" + (m.name() ? *m.name() : std::string("None")) + "): " + out);
    }
    // An AI message that carries tool calls was already logged through them, so only one without
    // calls counts as an answer.
    if (m.is_ai() && calls.empty()) {
      log(info, p + "Agent Response: " + cut(core::py_str(m.content()), 200) + "...");
    }
  }
}

}  // namespace corvantis::agents
