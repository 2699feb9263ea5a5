/*
 * Checks the prompt generator twice over: in process against a scripted chat model that records
 * each call, and as the built program against a fake OpenAI-compatible server. The scripted model
 * supplies replies or errors queued beforehand, so a test can compare both the exact prompt sent
 * and the text returned. The program tests pass the server's address through environment variables
 * and judge the printed sections, the requests received and the exit status.
 */
#include "corvantis/code_gen/prompts.hpp"

#include <gtest/gtest.h>

#include "corvantis/common/exceptions.hpp"
#include "testing/fake_openai.hpp"
#include "testing/log_capture.hpp"
#include "testing/scripted_chat_model.hpp"
#include "testing/support.hpp"

using corvantis::Json;
using corvantis::code_gen::PromptGenerator;
using corvantis::testing::LogCapture;
using corvantis::testing::ScriptedChatModel;

namespace {

// Returns the text of a call's single message. The size expectation does not stop the test, so the
// empty case is handled to avoid indexing into an empty list.
std::string human_text(const ScriptedChatModel::Call& call) {
  EXPECT_EQ(call.messages.size(), 1u);
  return call.messages.empty() ? "" : call.messages[0].text();
}

}  // namespace

TEST(PromptGenerator, TemplatesInOrderWithTheCodePlaceholder) {
  auto model = std::make_shared<ScriptedChatModel>();
  LogCapture logs;
  PromptGenerator gen(model);
  ASSERT_EQ(gen.templates.size(), 4u);
  std::vector<std::string> keys;
  for (const auto& [k, t] : gen.templates) {
    keys.push_back(k);
    // `code` must be the only variable, because generate() supplies no other value.
    EXPECT_EQ(t->input_variables(), std::vector<std::string>{"code"});
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"refactor", "document", "summarize", "unit_tests"}));
  EXPECT_EQ(gen.templates[2].second->template_text(),
            "Summarize the functionality of the following code in a concise manner.\n\nCode:\n{code}\n\nSummary:");
  EXPECT_EQ(logs.count("Initializing PromptGenerator"), 1u);
  // Constructing the generator only prepares templates; the model is first contacted by
  // generate().
  EXPECT_EQ(model->call_count(), 0u);
}

TEST(PromptGenerator, SendsFilledTemplateAndReturnsTrimmedReply) {
  auto model = std::make_shared<ScriptedChatModel>();
  // White space surrounds the reply on both sides, in several kinds, while the spaces inside it
  // must survive the trimming.
  model->push_text("\n\n   def add(a, b): return a + b  \n\t");
  LogCapture logs;
  PromptGenerator gen(model);
  // Holds a dict comprehension and a quoted `{x}`, both of which look like template placeholders.
  const std::string code = "def f(d):\n    return {k: v for k, v in d.items()} or {'{x}': 1}";
  EXPECT_EQ(gen.generate("refactor", code), "def add(a, b): return a + b");
  ASSERT_EQ(model->call_count(), 1u);
  // Braces in the code reach the model intact; they are no placeholders.
  EXPECT_EQ(human_text(model->calls()[0]),
            "You are an expert software engineer. Refactor the following code to improve readability, performance, "
            "and maintainability while preserving its functionality.\n\nCode:\n" +
                code + "\n\nRefactored Code:");
  EXPECT_EQ(logs.count("Generating prompt for task: refactor"), 1u);
  // The debug line carries the trimmed reply.
  EXPECT_EQ(logs.count("PromptGenerator result for task 'refactor': def add(a, b): return a + b"), 1u);
}

TEST(PromptGenerator, EmptyCodeIsSentInsideTheTemplate) {
  auto model = std::make_shared<ScriptedChatModel>();
  model->push_text("nothing to test");
  PromptGenerator gen(model);
  EXPECT_EQ(gen.generate("unit_tests", ""), "nothing to test");
  // Three line breaks remain between the labels: one after `Code:` and two before `Unit Tests:`,
  // with the empty code between them.
  EXPECT_EQ(human_text(model->calls()[0]),
            "You are a software tester. Generate a set of unit tests for the following code. Cover typical use cases, "
            "edge cases, and error handling scenarios.\n\nCode:\n\n\nUnit Tests:");
}

TEST(PromptGenerator, UnknownTaskIsRefusedWithoutModelCall) {
  auto model = std::make_shared<ScriptedChatModel>();
  LogCapture logs;
  PromptGenerator gen(model);
  try {
    // Keys are compared exactly, so the capital R alone makes this task unknown.
    gen.generate("Refactor", "x = 1");
    FAIL() << "no error";
  } catch (const corvantis::utils::ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "Unsupported task 'Refactor'. Supported tasks are: ['refactor', 'document', 'summarize', 'unit_tests']");
  }
  // The refusal has to come before the model is asked; the scripted model has no reply queued
  // either.
  EXPECT_EQ(model->call_count(), 0u);
  EXPECT_EQ(logs.messages("corvantis.code_gen.prompts", spdlog::level::err),
            std::vector<std::string>{"Unsupported task 'Refactor' requested"});
}

TEST(PromptGenerator, ModelErrorsReachTheCaller) {
  auto model = std::make_shared<ScriptedChatModel>();
  // The same type that generate() throws for an unknown task, but here the task is valid, so the
  // error can only come from the model.
  model->push_throw(corvantis::utils::ValueError("service down"));
  PromptGenerator gen(model);
  EXPECT_THROW(gen.generate("document", "x = 1"), corvantis::utils::ValueError);
}

TEST(PromptGenerator, NonTextContentIsAnError) {
  auto model = std::make_shared<ScriptedChatModel>();
  // The content is a list with one text part. Although it holds text, it is not a string, and
  // generate() does not join parts.
  model->push_reply(corvantis::core::AIMessage(Json::array({Json{{"type", "text"}, {"text", "a"}}})));
  PromptGenerator gen(model);
  EXPECT_THROW(gen.generate("summarize", "x = 1"), corvantis::utils::TypeError);
}

// The program asks Mindmint for the configured model (OpenAI-compatible, here the fake service)
// and prints the four headers with the model's answers.
TEST(PromptsProgram, PrintsFourSectionsAgainstFakeOpenAI) {
  corvantis::testing::FakeOpenAI server;
  server.start();
  // Each rule looks for the label that closes one template, so the answer shows which prompt was
  // sent. A request that matches none, such as the verification ping, gets the default. Two
  // answers carry outer white space to show that the program prints them trimmed.
  server.load_script(Json::parse(R"({
    "rules": [
      {"match": {"last_message_contains": "Refactored Code:"}, "reply": {"content": "  def add(a, b):\n    return a + b\n"}},
      {"match": {"last_message_contains": "Documentation:"}, "reply": {"content": "Adds two numbers."}},
      {"match": {"last_message_contains": "Summary:"}, "reply": {"content": "\nSums a and b.\n"}},
      {"match": {"last_message_contains": "Unit Tests:"}, "reply": {"content": "assert add(1, 2) == 3"}}
    ],
    "default": {"content": "pong"}})"));
  // A fresh directory has no corvantis.toml, so no local settings file can change which model is
  // used.
  corvantis::testing::TempDir cwd;
  auto r = corvantis::testing::run_process(
      {corvantis::testing::program_path("corvantis-prompts").string()},
      {"OPENAI_API_KEY=sk-test", "OPENAI_BASE_URL=" + server.base_url(), "LLM_PROVIDER=openai"}, cwd.str(), "",
      {"CV_CONFIG_FILE", "TEMPERATURE"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "=== Refactored Code ===\ndef add(a, b):\n    return a + b\n"
            "\n=== Documentation ===\nAdds two numbers.\n"
            "\n=== Summary ===\nSums a and b.\n"
            "\n=== Unit Tests ===\nassert add(1, 2) == 3\n");
  // One verification ping, then the four prompts, each carrying the sample code.
  auto requests = server.chat_requests();
  ASSERT_EQ(requests.size(), 5u);
  // Starts at 1 to pass over the ping, which does not contain the sample.
  for (size_t i = 1; i < requests.size(); ++i) {
    std::string content = requests[i]["messages"][0]["content"];
    EXPECT_NE(content.find("Code:\ndef add(a, b):\n    return a + b\n\n"), std::string::npos) << content;
  }
}

TEST(PromptsProgram, ModelFailureEndsWithError) {
  corvantis::testing::FakeOpenAI server;
  server.start();
  // Every request fails, including the ping made while the model is being obtained.
  server.load_script(Json::parse(R"({"failure": {"status": 500, "body": "boom"}})"));
  corvantis::testing::TempDir cwd;
  auto r = corvantis::testing::run_process(
      {corvantis::testing::program_path("corvantis-prompts").string()},
      {"OPENAI_API_KEY=sk-test", "OPENAI_BASE_URL=" + server.base_url(), "LLM_PROVIDER=openai"}, cwd.str(), "",
      {"CV_CONFIG_FILE"});
  EXPECT_EQ(r.exit_code, 1);
  // No header appears, because the failure comes before prompts_demo() writes its first line.
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Traceback"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("sk-test"), std::string::npos) << "the key must not be shown";
}
