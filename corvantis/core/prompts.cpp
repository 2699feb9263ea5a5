/*
 * Turns brace-marked text into prompts by splitting it into literal and placeholder pieces at
 * construction and joining those pieces with values at format time. Text and chat templates share
 * this path: parse_template builds the pieces, merge_mappings lays call-time values over the ones
 * fixed ahead, and fill joins the result. The chat template walks its parts in order and appends
 * the messages they yield, where a placeholder part may give none or several. Formatting leaves
 * the template object unchanged, and partial builds a new one. The run methods also accept a bare
 * value when exactly one variable is still open.
 */
#include "corvantis/core/prompts.hpp"

#include <algorithm>

#include "corvantis/common/textform.hpp"
#include "corvantis/common/exceptions.hpp"

namespace corvantis::core {

using utils::KeyError;
using utils::TypeError;
using utils::ValueError;

// Scans byte by byte, gathering literal text in lit until a placeholder or the end flushes it. For
// "{{{x}}}" the first two braces add a literal "{", the third opens placeholder x, and the last
// two add a literal "}", which gives three pieces. Positions in the errors are zero-based byte
// offsets. An empty template yields no pieces.
std::vector<PromptTemplate::Piece> parse_template(const std::string& t) {
  std::vector<PromptTemplate::Piece> out;
  std::string lit;
  // Skips empty literals, so adjacent placeholders such as "{a}{b}" give exactly two pieces. The
  // clear matters because a moved-from string has an unspecified value.
  auto flush = [&] {
    if (!lit.empty()) out.push_back({false, std::move(lit)});
    lit.clear();
  };
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c == '{') {
      // The doubled brace is tested before a placeholder is tried, so "{{name}}" is literal text
      // and never a variable.
      if (i + 1 < t.size() && t[i + 1] == '{') {
        lit += '{';
        ++i;
        continue;
      }
      // Searching for either brace catches nesting: in "{a{b}}" the next brace after the first is
      // another "{", which is refused just like a missing "}".
      size_t close = t.find_first_of("{}", i + 1);
      if (close == std::string::npos || t[close] == '{') {
        throw ValueError("Single '{' encountered in prompt template at position " + std::to_string(i));
      }
      std::string name = t.substr(i + 1, close - i - 1);
      if (name.empty()) {
        throw ValueError("Empty placeholder '{}' in prompt template at position " + std::to_string(i) +
                         "; placeholders need a name");
      }
      flush();
      out.push_back({true, std::move(name)});
      // Leaves i on the closing brace, and the loop increment then steps past it. Otherwise that
      // brace would be read as a lone "}".
      i = close;
    } else if (c == '}') {
      if (i + 1 < t.size() && t[i + 1] == '}') {
        lit += '}';
        ++i;
        continue;
      }
      throw ValueError("Single '}' encountered in prompt template at position " + std::to_string(i));
    } else {
      lit += c;
    }
  }
  flush();
  return out;
}

namespace {

// Names in order of first appearance without repeats, so "{b}{a}{b}" gives b, a. The linear search
// keeps that order, which a sorted set would lose.
std::vector<std::string> variables_of(const std::vector<PromptTemplate::Piece>& pieces) {
  std::vector<std::string> out;
  for (const auto& p : pieces) {
    if (p.is_variable && std::find(out.begin(), out.end(), p.text) == out.end()) out.push_back(p.text);
  }
  return out;
}

// Keys in over win over the same keys in base. A side that is not an object counts as empty, so
// the result is an object in every case and fill can search it by key.
Json merge_mappings(const Json& base, const Json& over) {
  Json out = base.is_object() ? base : Json::object();
  if (over.is_object()) {
    for (auto it = over.begin(); it != over.end(); ++it) out[it.key()] = it.value();
  }
  return out;
}

std::vector<std::string> keys_of(const Json& m) {
  std::vector<std::string> out;
  if (m.is_object()) {
    for (auto it = m.begin(); it != m.end(); ++it) out.push_back(it.key());
  }
  return out;
}

// Works on parsed pieces, not on the text, which is why braces inside a value are never taken for
// placeholders. The expected list serves the error message only and does not decide what is
// required.
std::string fill(const std::vector<PromptTemplate::Piece>& pieces, const Json& vars,
                 const std::vector<std::string>& expected) {
  std::string out;
  for (const auto& p : pieces) {
    if (!p.is_variable) {
      out += p.text;
      continue;
    }
    auto it = vars.find(p.text);
    if (it == vars.end()) {
      throw KeyError("Missing variable " + repr_string(p.text) + " for the prompt template; expected " +
                     repr_list(expected) + ", received " + repr_list(keys_of(vars)));
    }
    // Text goes in as it is, without quotes. A null value is present and therefore not missing: it
    // goes through py_str, and only an absent key raises KeyError.
    out += it->is_string() ? it->get<std::string>() : py_str(*it);
  }
  return out;
}

// A null is refused too, so callers with nothing to fill in must pass an empty object.
void require_mapping(const Json& variables) {
  if (!variables.is_object()) {
    throw TypeError("variables must be a mapping of variable names to values, got " +
                    std::string(variables.type_name()));
  }
}

}  // namespace

// --- PromptTemplate -----------------------------------------------------------------------------

PromptTemplate::PromptTemplate(std::string template_text, std::optional<std::vector<std::string>> input_variables,
                               Json partial_variables)
    : template_(std::move(template_text)), pieces_(parse_template(template_)), partial_(std::move(partial_variables)) {
  // Null is accepted as "no partial variables" and normalised here, so the later lookups can rely
  // on partial_ being an object.
  if (partial_.is_null()) partial_ = Json::object();
  if (!partial_.is_object()) throw TypeError("partial_variables must be a mapping");
  std::vector<std::string> needed;
  // A placeholder covered by a partial value is no longer needed. With "{a}-{b}" and a value for
  // a, needed holds just b.
  for (auto& v : variables_of(pieces_)) {
    if (!partial_.contains(v)) needed.push_back(v);
  }
  if (input_variables) {
    std::vector<std::string> given = *input_variables;
    // The comparison ignores order and repeats in the caller's list, so sorted copies are
    // compared. Needed has no repeats already, and the error message shows both lists unsorted.
    std::vector<std::string> a = given, b = needed;
    std::sort(a.begin(), a.end());
    a.erase(std::unique(a.begin(), a.end()), a.end());
    std::sort(b.begin(), b.end());
    if (a != b) {
      throw ValueError("input_variables " + repr_list(given) + " do not match the placeholders of the template " +
                       repr_list(needed));
    }
    // The caller's own order is kept here, which can differ from the order of appearance in the
    // template.
    input_variables_ = std::move(given);
  } else {
    input_variables_ = std::move(needed);
  }
}

PromptTemplate::~PromptTemplate() = default;

std::shared_ptr<PromptTemplate> PromptTemplate::from_template(std::string template_text) {
  return std::make_shared<PromptTemplate>(std::move(template_text));
}

std::shared_ptr<PromptTemplate> PromptTemplate::make(std::string template_text,
                                                     std::vector<std::string> input_variables,
                                                     Json partial_variables) {
  return std::make_shared<PromptTemplate>(std::move(template_text), std::move(input_variables),
                                          std::move(partial_variables));
}

// A call-time value replaces a partial value of the same name, because variables is the overriding
// side of the merge.
std::string PromptTemplate::format(const Json& variables) const {
  require_mapping(variables);
  return fill(pieces_, merge_mappings(partial_, variables), input_variables_);
}

PromptValue PromptTemplate::format_prompt(const Json& variables) const { return PromptValue(format(variables)); }

// Passing nullopt makes the constructor work out the open variables again from the larger partial
// mapping. Values given here replace earlier partial ones of the same name.
std::shared_ptr<PromptTemplate> PromptTemplate::partial(const Json& variables) const {
  require_mapping(variables);
  return std::make_shared<PromptTemplate>(template_, std::nullopt, merge_mappings(partial_, variables));
}

RunValue PromptTemplate::run(const RunValue& input, const Json&) const {
  const Json& j = input.json();
  // With the single open variable code, the input "abc" becomes {"code": "abc"}. An object is
  // always read as the mapping itself, even with one variable open. Other non-object input falls
  // through and gets the TypeError from format.
  if (!j.is_object() && input_variables_.size() == 1) return format_prompt(Json{{input_variables_[0], j}});
  return format_prompt(j);
}

std::string PromptTemplate::runnable_name() const { return "PromptTemplate"; }

// --- ChatPromptPart -----------------------------------------------------------------------------

ChatPromptPart::ChatPromptPart(std::string role, std::string template_text) {
  // The text is parsed like a normal template, then must be a single variable piece. "a {b}" has
  // two pieces and is refused. prompt_ stays null for this kind, so callers must check kind()
  // before using it.
  if (role == "placeholder") {
    auto pieces = parse_template(template_text);
    if (pieces.size() != 1 || !pieces[0].is_variable) {
      throw ValueError("a placeholder entry must be exactly one \"{variable}\", got " + repr_string(template_text));
    }
    kind_ = Kind::placeholder;
    variable_ = pieces[0].text;
    optional_ = true;  // like an optional placeholder: absent means no messages
    role_ = "placeholder";
    return;
  }
  // Aliases are folded before the check, so role() and make_message deal with just system, human
  // and ai.
  if (role == "user") role = "human";
  if (role == "assistant") role = "ai";
  if (role != "system" && role != "human" && role != "ai") {
    throw ValueError("Unexpected message role " + repr_string(role) +
                     " in a chat prompt; use system, human, user, ai, assistant or placeholder");
  }
  kind_ = Kind::message_template;
  role_ = std::move(role);
  // The template is parsed here, so malformed text fails while the chat prompt is being built and
  // not when it is formatted.
  prompt_ = std::make_shared<const PromptTemplate>(std::move(template_text));
}

// Members are initialised in declaration order, so role_ reads the type name before fixed_ takes
// the message by move. Declaring fixed_ ahead of role_ would make it read a moved-from message.
ChatPromptPart::ChatPromptPart(Message fixed) : kind_(Kind::fixed_message), role_(fixed.type_name()), fixed_(std::move(fixed)) {}

// Takes the bare variable name, without braces, and does not parse it. Unlike the "placeholder"
// role, the caller chooses whether absence is allowed.
ChatPromptPart ChatPromptPart::placeholder(std::string variable_name, bool optional) {
  if (variable_name.empty()) throw ValueError("a messages placeholder needs a variable name");
  ChatPromptPart p;
  p.kind_ = Kind::placeholder;
  p.role_ = "placeholder";
  p.variable_ = std::move(variable_name);
  p.optional_ = optional;
  return p;
}

// --- ChatPromptTemplate -------------------------------------------------------------------------

ChatPromptTemplate::ChatPromptTemplate(std::vector<ChatPromptPart> parts, Json partial_variables)
    : parts_(std::move(parts)), partial_(std::move(partial_variables)) {
  if (partial_.is_null()) partial_ = Json::object();
  if (!partial_.is_object()) throw TypeError("partial_variables must be a mapping");
}

ChatPromptTemplate::~ChatPromptTemplate() = default;

std::shared_ptr<ChatPromptTemplate> ChatPromptTemplate::from_messages(std::vector<ChatPromptPart> parts) {
  return std::make_shared<ChatPromptTemplate>(std::move(parts));
}

// Computed on each call from the parts and partial_. Optional placeholders are left out because
// formatting succeeds without them, though their messages are still used when given.
std::vector<std::string> ChatPromptTemplate::input_variables() const {
  std::vector<std::string> out;
  auto add = [&](const std::string& v) {
    if (!partial_.contains(v) && std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  };
  for (const auto& p : parts_) {
    if (p.kind() == ChatPromptPart::Kind::message_template) {
      for (const auto& v : p.prompt()->input_variables()) add(v);
    } else if (p.kind() == ChatPromptPart::Kind::placeholder && !p.optional()) {
      add(p.variable_name());
    }
  }
  return out;
}

Json ChatPromptTemplate::merged(const Json& variables) const {
  require_mapping(variables);
  return merge_mappings(partial_, variables);
}

namespace {

// Anything other than system or ai becomes a human message, so roles must be validated before they
// get here, as both callers ensure.
Message make_message(const std::string& role, std::string text) {
  if (role == "system") return SystemMessage(std::move(text));
  if (role == "ai") return AIMessage(std::move(text));
  return HumanMessage(std::move(text));
}

// Entries may mix both forms. A two-element array starting with a string is read as [role,
// content], and everything else is left to from_openai_message. An empty list gives no messages.
std::vector<Message> messages_from_variable(const std::string& name, const Json& v) {
  if (!v.is_array()) {
    throw TypeError("variable " + repr_string(name) + " must be a list of messages, got " + std::string(v.type_name()));
  }
  std::vector<Message> out;
  for (const auto& item : v) {
    if (item.is_array() && item.size() == 2 && item[0].is_string()) {
      std::string role = item[0].get<std::string>();
      if (role == "user") role = "human";
      if (role == "assistant") role = "ai";
      if (role != "system" && role != "human" && role != "ai") {
        throw ValueError("Unexpected message role " + repr_string(role) + " in variable " + repr_string(name));
      }
      out.push_back(make_message(role, item[1].is_string() ? item[1].get<std::string>() : py_str(item[1])));
    } else {
      out.push_back(from_openai_message(item));
    }
  }
  return out;
}

}  // namespace

std::vector<Message> ChatPromptTemplate::format_messages(const Json& variables) const {
  return format_messages(variables, MessageVariables{});
}

std::vector<Message> ChatPromptTemplate::format_messages(const Json& variables,
                                                         const MessageVariables& message_variables) const {
  // Merged once for the whole call, so all parts see the same values.
  const Json vars = merged(variables);
  std::vector<Message> out;
  for (const auto& p : parts_) {
    switch (p.kind()) {
      case ChatPromptPart::Kind::message_template:
        // The part's own template holds no partial values, so vars must cover its placeholders. An
        // error lists the open variables of the whole chat prompt, not just this part's.
        out.push_back(make_message(p.role(), fill(p.prompt()->pieces(), vars, input_variables())));
        break;
      case ChatPromptPart::Kind::fixed_message:
        out.push_back(*p.fixed());
        break;
      case ChatPromptPart::Kind::placeholder: {
        // Ready-made messages win over a JSON variable of the same name. An entry with an empty
        // list counts as given, so it satisfies a required placeholder and adds nothing.
        if (auto mv = message_variables.find(p.variable_name()); mv != message_variables.end()) {
          out.insert(out.end(), mv->second.begin(), mv->second.end());
        } else if (auto jv = vars.find(p.variable_name()); jv != vars.end()) {
          auto msgs = messages_from_variable(p.variable_name(), *jv);
          out.insert(out.end(), msgs.begin(), msgs.end());
        } else if (!p.optional()) {
          throw KeyError("Missing messages variable " + repr_string(p.variable_name()) + " for the chat prompt");
        }
        break;
      }
    }
  }
  return out;
}

PromptValue ChatPromptTemplate::format_prompt(const Json& variables) const {
  return PromptValue(format_messages(variables));
}

std::string ChatPromptTemplate::format(const Json& variables) const { return format_prompt(variables).to_string(); }

// The parts are copied, but their parsed templates are shared through pointers to const. A partial
// value can also fill a messages placeholder, as long as it is a list.
std::shared_ptr<ChatPromptTemplate> ChatPromptTemplate::partial(const Json& variables) const {
  return std::make_shared<ChatPromptTemplate>(parts_, merged(variables));
}

RunValue ChatPromptTemplate::run(const RunValue& input, const Json&) const {
  const Json& j = input.json();
  if (!j.is_object()) {
    auto vars = input_variables();
    // A bare list works as well when the one open variable is a messages placeholder, since a list
    // is not an object. With none or several open, format_prompt raises the TypeError.
    if (vars.size() == 1) return format_prompt(Json{{vars[0], j}});
  }
  return format_prompt(j);
}

std::string ChatPromptTemplate::runnable_name() const { return "ChatPromptTemplate"; }

}  // namespace corvantis::core
