/*
 * Checks text and chat templates through their public interface, from parsing and filling to use
 * as a runnable. The text cases compare whole output strings, while the chat cases check the
 * number, kind and text of the messages. Failure cases pin the exception type, which separates a
 * malformed template, a missing variable and a value of the wrong shape.
 */
#include "corvantis/core/prompts.hpp"

#include <gtest/gtest.h>

#include "corvantis/common/exceptions.hpp"

namespace corvantis::core {
namespace {

// Each case builds a fresh template, so the table covers parsing and filling together. The
// template text is printed on failure to tell the cases apart.
TEST(PromptTemplate, FormatTable) {
  struct Case {
    std::string tmpl;
    Json vars;
    std::string out;
  };
  std::vector<Case> cases = {
      {"Hello {name}!", Json{{"name", "Ann"}}, "Hello Ann!"},
      {"{a}{b}{a}", Json{{"a", "1"}, {"b", "2"}}, "121"},
      {"{{literal}} and {x}", Json{{"x", "v"}}, "{literal} and v"},
      {"}}{{", Json::object(), "}{"},
      {"{{{x}}}", Json{{"x", "v"}}, "{v}"},
      // Inserted text is never scanned again.
      {"Code:\n{code}\n", Json{{"code", "int f() { return {x}; }"}}, "Code:\nint f() { return {x}; }\n"},
      {"{x}", Json{{"x", "{{y}}"}}, "{{y}}"},
      // Non-text values in their text form; extra variables ignored.
      {"{n} {f} {b} {z} {l}", Json{{"n", 3}, {"f", 1.5}, {"b", true}, {"z", nullptr}, {"l", {"a", 1}}, {"extra", 0}},
       "3 1.5 True None ['a', 1]"},
      {"no placeholders", Json::object(), "no placeholders"},
      {"unicode {w} ü", Json{{"w", "é"}}, "unicode é ü"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PromptTemplate(c.tmpl).format(c.vars), c.out) << c.tmpl;
  }
}

TEST(PromptTemplate, MalformedTemplatesRefused) {
  // In order: a lone "}", an unclosed "{", a brace inside a name, an empty name, and a "}" as the
  // whole template. Construction alone must throw, without any call to format.
  for (std::string bad : {"a } b", "{open", "x {a{b}}", "{}", "}"}) {
    EXPECT_THROW(PromptTemplate{bad}, utils::ValueError) << bad;
  }
}

TEST(PromptTemplate, InputVariablesAndMissingOnes) {
  PromptTemplate t("{b} then {a} then {b}");
  // Order follows first appearance, so b comes before a, and the second b adds nothing.
  EXPECT_EQ(t.input_variables(), (std::vector<std::string>{"b", "a"}));
  try {
    t.format(Json{{"b", "x"}});
    FAIL();
  } catch (const utils::KeyError& e) {
    EXPECT_NE(std::string(e.what()).find("'a'"), std::string::npos) << e.what();
  }
  // A bare text is refused by format itself; the single-value shortcut belongs to run.
  EXPECT_THROW(t.format(Json("x")), utils::TypeError);
  // Declared input variables must match the placeholders.
  EXPECT_NO_THROW(PromptTemplate::make("{a}{b}", {"b", "a"}));
  // Both directions of mismatch are refused: a declared name the template lacks, and a placeholder
  // left undeclared.
  EXPECT_THROW(PromptTemplate::make("{a}", {"a", "b"}), utils::ValueError);
  EXPECT_THROW(PromptTemplate::make("{a}{b}", {"a"}), utils::ValueError);
}

TEST(PromptTemplate, PartialVariables) {
  auto t = PromptTemplate::from_template("{greeting}, {name}");
  auto p = t->partial(Json{{"greeting", "Hi"}});
  EXPECT_EQ(p->input_variables(), std::vector<std::string>{"name"});
  EXPECT_EQ(p->format(Json{{"name", "Bo"}}), "Hi, Bo");
  // A value given at format time beats the one fixed by partial.
  EXPECT_EQ(p->format(Json{{"name", "Bo"}, {"greeting", "Yo"}}), "Yo, Bo");
  EXPECT_EQ(t->input_variables().size(), 2u);  // the original is unchanged
  // Only b may be declared here, because a is already covered by the partial mapping.
  PromptTemplate with_partial("{a}-{b}", std::vector<std::string>{"b"}, Json{{"a", "A"}});
  EXPECT_EQ(with_partial.format(Json{{"b", "B"}}), "A-B");
}

TEST(PromptTemplate, RunnableGivesTextPrompt) {
  auto t = PromptTemplate::from_template("Summarize: {code}");
  // The braces in the value must come through unchanged, as with a direct call to format.
  RunValue v = t->invoke(Json{{"code", "x{y}"}});
  ASSERT_TRUE(v.is_prompt());
  EXPECT_TRUE(v.prompt().is_text());
  EXPECT_EQ(v.text(), "Summarize: x{y}");
  // A single input variable may be given as a bare text.
  EXPECT_EQ(t->invoke(Json("abc")).text(), "Summarize: abc");
  auto msgs = v.prompt().to_messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_TRUE(msgs[0].is_human());
}

TEST(ChatPromptTemplate, FormatMessagesSystemThenHuman) {
  auto t = ChatPromptTemplate::from_messages(
      {{"system", "Tools:\n{tools_desc}\n\n{format_instructions}\n"}, {"human", "{task}"}});
  // The names run across parts in order: both from the system text first, then the one from the
  // human text.
  EXPECT_EQ(t->input_variables(), (std::vector<std::string>{"tools_desc", "format_instructions", "task"}));
  auto msgs = t->format_messages(
      Json{{"tools_desc", "a: {b}"}, {"task", "do {it}"}, {"format_instructions", "{\"json\": true}"}});
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_TRUE(msgs[0].is_system());
  EXPECT_EQ(msgs[0].text(), "Tools:\na: {b}\n\n{\"json\": true}\n");
  EXPECT_TRUE(msgs[1].is_human());
  EXPECT_EQ(msgs[1].text(), "do {it}");
  // The system part is filled first and lacks tools_desc, so the call fails before the human part
  // is reached.
  EXPECT_THROW(t->format_messages(Json{{"task", "x"}}), utils::KeyError);
}

TEST(ChatPromptTemplate, RolesPlaceholdersAndFixedMessages) {
  auto t = ChatPromptTemplate::from_messages({
      {"system", "You are {who}."},
      ChatPromptPart::placeholder("history"),
      {"placeholder", "{scratch}"},
      {"user", "{q}"},
      {"assistant", "ok"},
      Message(HumanMessage("{not a placeholder}")),
  });
  // The optional scratch placeholder is not listed, and the fixed message adds no variable despite
  // its braces.
  EXPECT_EQ(t->input_variables(), (std::vector<std::string>{"who", "history", "q"}));
  MessageVariables mv{{"history", {HumanMessage("earlier"), AIMessage("reply")}}};
  auto msgs = t->format_messages(Json{{"who", "a bot"}, {"q", "now?"}}, mv);
  // One system message, two from history, none for the absent scratch, then the user, assistant
  // and fixed messages make six.
  ASSERT_EQ(msgs.size(), 6u);
  EXPECT_EQ(msgs[0].text(), "You are a bot.");
  EXPECT_EQ(msgs[1].text(), "earlier");
  EXPECT_TRUE(msgs[2].is_ai());
  EXPECT_TRUE(msgs[3].is_human());
  EXPECT_EQ(msgs[3].text(), "now?");
  EXPECT_TRUE(msgs[4].is_ai());
  EXPECT_EQ(msgs[5].text(), "{not a placeholder}");

  // Messages of a placeholder may come as wire-form JSON or [role, content] pairs.
  Json vars = {{"who", "w"},
               {"q", "q"},
               {"history", Json::array({Json{{"role", "user"}, {"content", "u"}}, Json::array({"ai", "a"})})}};
  // Without message variables, history is read from the JSON mapping, one entry in each accepted
  // form.
  auto msgs2 = t->format_messages(vars);
  ASSERT_EQ(msgs2.size(), 6u);
  EXPECT_TRUE(msgs2[1].is_human());
  EXPECT_TRUE(msgs2[2].is_ai());
  EXPECT_EQ(msgs2[2].text(), "a");
  // A required placeholder that is missing.
  EXPECT_THROW(t->format_messages(Json{{"who", "w"}, {"q", "q"}}), utils::KeyError);
  EXPECT_THROW(ChatPromptPart("wizard", "x"), utils::ValueError);
  // Literal text beside the variable makes two pieces, which a placeholder entry does not allow.
  EXPECT_THROW(ChatPromptPart("placeholder", "a {b}"), utils::ValueError);
}

TEST(ChatPromptTemplate, PartialAndFormatText) {
  auto t = ChatPromptTemplate::from_messages({{"system", "{a}"}, {"human", "{b}"}});
  auto p = t->partial(Json{{"a", "sys"}});
  EXPECT_EQ(p->input_variables(), std::vector<std::string>{"b"});
  // The system text comes from the partial value and the human text from the call, joined with
  // role labels.
  EXPECT_EQ(p->format(Json{{"b", "hum"}}), "System: sys\nHuman: hum");
  RunValue v = p->invoke(Json{{"b", "x"}});
  ASSERT_TRUE(v.is_prompt());
  // A chat prompt stays a list of messages when run, unlike the text template's result.
  EXPECT_FALSE(v.prompt().is_text());
  EXPECT_EQ(v.prompt().to_messages().size(), 2u);
}

}  // namespace
}  // namespace corvantis::core
