#pragma once
// Prompt templates with {name} placeholders.
//
//   auto t = PromptTemplate::from_template("Summarise:\n{code}\n");
//   t->format({{"code", "int f() { return 1; }"}});      // braces in the value stay as they are
//
//   auto chat = ChatPromptTemplate::from_messages({{"system", planning_prompt}, {"human", "{task}"}});
//   std::vector<Message> msgs = chat->format_messages({{"tools_desc", d}, {"task", t}, {"format_instructions", f}});
//
// Template syntax: "{name}" is a placeholder (the name is everything between the braces, which
// must be non-empty and hold no brace); "{{" and "}}" stand for literal braces. A lone "}" or an
// unclosed "{" is refused with ValueError when the template is built. Formatting is one pass over
// the template: inserted values are never scanned again, so braces inside a value are kept
// literally. A value that is not a text is inserted in its text form (py_str). Variables the
// template does not use are ignored; a missing one is a KeyError naming it.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvantis/common/export.hpp"
#include "corvantis/common/json.hpp"
#include "corvantis/core/messages.hpp"
#include "corvantis/core/runnable.hpp"

namespace corvantis::core {

class CORVANTIS_API PromptTemplate : public Runnable {
 public:
  // `input_variables`: when given, exactly the placeholders of the template that are not partial
  // variables must be listed (ValueError otherwise); when absent they are taken from the
  // template in order of first appearance. `partial_variables`: a mapping of values filled in
  // ahead of time.
  explicit PromptTemplate(std::string template_text,
                          std::optional<std::vector<std::string>> input_variables = std::nullopt,
                          Json partial_variables = Json::object());
  ~PromptTemplate() override;

  static std::shared_ptr<PromptTemplate> from_template(std::string template_text);
  static std::shared_ptr<PromptTemplate> make(std::string template_text, std::vector<std::string> input_variables,
                                              Json partial_variables = Json::object());

  const std::string& template_text() const { return template_; }
  // Placeholders still to be given, in order of first appearance.
  const std::vector<std::string>& input_variables() const { return input_variables_; }
  const Json& partial_variables() const { return partial_; }

  // The filled text. `variables` must be a mapping (TypeError otherwise).
  std::string format(const Json& variables) const;
  PromptValue format_prompt(const Json& variables) const;
  // A new template with more variables filled in ahead of time.
  std::shared_ptr<PromptTemplate> partial(const Json& variables) const;

  // Runnable: a mapping of variables in (a text is accepted when the template has exactly one
  // input variable); the PromptValue (text) out.
  RunValue run(const RunValue& input, const Json& config) const override;
  std::string runnable_name() const override;

  // One piece of a parsed template: literal text, or a placeholder name.
  struct Piece {
    bool is_variable = false;
    std::string text;
  };
  const std::vector<Piece>& pieces() const { return pieces_; }

 private:
  std::string template_;
  std::vector<Piece> pieces_;
  std::vector<std::string> input_variables_;
  Json partial_;
};

// Parses a template into pieces (ValueError for a lone "}" or an unclosed or empty "{").
CORVANTIS_API std::vector<PromptTemplate::Piece> parse_template(const std::string& template_text);

// One entry of a chat prompt: a message template with its role, a fixed message, or a
// placeholder for a list of messages given at format time.
class CORVANTIS_API ChatPromptPart {
 public:
  // Role: "system"; "human" or "user"; "ai" or "assistant"; "placeholder" (the template is then
  // "{variable}" and names the messages variable). ValueError for any other role.
  ChatPromptPart(std::string role, std::string template_text);
  ChatPromptPart(Message fixed);  // NOLINT: implicit by design

  static ChatPromptPart placeholder(std::string variable_name, bool optional = false);

  enum class Kind { message_template, fixed_message, placeholder };
  Kind kind() const { return kind_; }
  const std::string& role() const { return role_; }
  const std::shared_ptr<const PromptTemplate>& prompt() const { return prompt_; }
  const std::optional<Message>& fixed() const { return fixed_; }
  const std::string& variable_name() const { return variable_; }
  bool optional() const { return optional_; }

 private:
  ChatPromptPart() = default;
  Kind kind_ = Kind::message_template;
  std::string role_;
  std::shared_ptr<const PromptTemplate> prompt_;
  std::optional<Message> fixed_;
  std::string variable_;
  bool optional_ = false;
};

using MessageVariables = std::map<std::string, std::vector<Message>>;

class CORVANTIS_API ChatPromptTemplate : public Runnable {
 public:
  explicit ChatPromptTemplate(std::vector<ChatPromptPart> parts, Json partial_variables = Json::object());
  ~ChatPromptTemplate() override;

  static std::shared_ptr<ChatPromptTemplate> from_messages(std::vector<ChatPromptPart> parts);

  // Variables still to be given (template placeholders and non-optional message placeholders),
  // in order of first appearance.
  std::vector<std::string> input_variables() const;
  const std::vector<ChatPromptPart>& parts() const { return parts_; }

  // The messages, each template filled with `variables`. A message placeholder takes its
  // messages from `message_variables`, else from `variables` (a list of wire-form messages
  // {"role", "content"} or of [role, content] pairs); a missing non-optional one is a KeyError.
  std::vector<Message> format_messages(const Json& variables) const;
  std::vector<Message> format_messages(const Json& variables, const MessageVariables& message_variables) const;
  PromptValue format_prompt(const Json& variables) const;
  // All messages joined as one text ("System: ...\nHuman: ...").
  std::string format(const Json& variables) const;
  std::shared_ptr<ChatPromptTemplate> partial(const Json& variables) const;

  // Runnable: a mapping of variables in; the PromptValue (messages) out.
  RunValue run(const RunValue& input, const Json& config) const override;
  std::string runnable_name() const override;

 private:
  Json merged(const Json& variables) const;
  std::vector<ChatPromptPart> parts_;
  Json partial_;
};

}  // namespace corvantis::core
