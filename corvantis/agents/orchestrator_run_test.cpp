// The supervisor orchestrator: the single-supervisor run and the memory summary.
#include "corvantis/agents/orchestrator_test_support.hpp"

namespace corvantis::agents {
namespace {

using namespace orchestrator_test_support;

// ---------------------------------------------------------------------------------------------
// Single-supervisor run.

class RunTask : public OrchestratorTest {
 protected:
  // The base set-up goes first because the registry is used right after it. One memory tool and
  // one memory-free tool are added, so that the tests can tell which of them a run passes on.
  void SetUp() override {
    OrchestratorTest::SetUp();
    registry->register_tool(named_tool("search_banterhold", "Search thread memory"));
    registry->register_tool(named_tool("lookup", "Look something up"));
  }
};

// The plainest run: no kwargs and no config, so the defaults apply. It pins the exact first three
// log lines and the single request sent to the model.
TEST_F(RunTask, WithoutMemoryAndWithoutTools) {
  fake.load_script(Json{{"default", {{"content", "short answer"}}}});
  auto orch = make();
  LogCapture logs;
  auto r = orch->run_task(Json("Summarise the plan"), {});
  EXPECT_EQ(r.reply, "short answer");
  // No output, because "additional" was not given.
  EXPECT_FALSE(r.output);
  auto reqs = fake.chat_requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(message_of(reqs[0], "system"), std::string(no_memory_prompt_text));
  EXPECT_EQ(message_of(reqs[0], "user"), "Summarise the plan");
  EXPECT_FALSE(reqs[0].contains("tools"));
  auto lines = logs.messages(kModLogger);
  std::vector<std::string> expected = {
      "run_task invoked: additional=False, use_memory=False, model_role=reasoning, active_model=fake-gpt, "
      "task=Summarise the plan",
      "run_task: init_messages=1 init_payload_chars=18 task_chars=18",
      "run_task: using no-memory fake-gpt supervisor with 0 tools (allow_tools=False, model_role=reasoning)"};
  // Must be an ASSERT: the next line takes begin() + 3, which would run past the end of a shorter
  // list.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3), expected);
  EXPECT_FALSE(logs.contains("timing: memory_summary_ms"));
  // The counts come from the returned state: the task (18) and the reply (12) make two messages
  // and 30 characters. The system prompt is not part of that state.
  EXPECT_TRUE(logs.contains(" task_chars=18 reply_chars=12 response_messages=2 response_payload_chars=30 tool_calls=0"));
  EXPECT_TRUE(logs.contains("run_task completed: reply: short answer"));
}

// Checks three cases in turn: tools allowed without a list, tools allowed with a list, and a list
// given while tools are not allowed.
TEST_F(RunTask, AllowedToolsAreMemoryFreeAndInRegistryOrder) {
  fake.load_script(Json{{"default", {{"content", "ok"}}}});
  auto orch = make();
  LogCapture logs;
  orch->run_task(Json("t"), {.kwargs = {{"allow_tools", true}}});
  EXPECT_EQ(tool_names_of(fake.chat_requests().back()), (std::vector<std::string>{"calculator", "lookup"}));
  // The list names a memory tool and an unknown tool, and puts "lookup" before "calculator". The
  // first two are dropped and the order sent is still that of the registry.
  orch->run_task(Json("t"), {.kwargs = {{"allow_tools", true},
                                        {"allowed_tool_names", Json::array({"lookup", "search_banterhold", "x",
                                                                            "calculator"})}}});
  EXPECT_EQ(tool_names_of(fake.chat_requests().back()), (std::vector<std::string>{"calculator", "lookup"}));
  // allow_tools decides first: with it off, the listed name has no effect.
  orch->run_task(Json("t"), {.kwargs = {{"allow_tools", false}, {"allowed_tool_names", Json::array({"lookup"})}}});
  EXPECT_TRUE(tool_names_of(fake.chat_requests().back()).empty());
  EXPECT_TRUE(logs.contains("run_task: using no-memory fake-gpt supervisor with 2 tools (allow_tools=True, "
                            "model_role=reasoning)"));
  // A plain string is refused instead of being taken as a list of one name. Both bad arguments
  // raise to the caller and are not turned into the apology reply.
  EXPECT_THROW(orch->run_task(Json("t"), {.kwargs = {{"allowed_tool_names", "lookup"}}}), utils::TypeError);
  EXPECT_THROW(orch->run_task(Json("t"), {.kwargs = {{"model_role", 3}}}), utils::TypeError);
}

TEST_F(RunTask, WithMemoryAToolCallAndTheMessageLog) {
  // The first agent request offers tools and ends with "6*7", so the model answers with a
  // calculator call. The second ends with the tool's result, 42, which fills the placeholder and
  // gives "It is 42."
  fake.load_script(Json{{"rules", Json::array({digest_rule(),
                                               rule({{"last_role", "tool"}}, {{"content", "It is {last_message}."}}),
                                               rule({{"has_tools", true}, {"last_message_contains", "6*7"}}, kCalcCall)})},
                        {"default", {{"content", "plain"}}}});
  auto orch = make();
  LogCapture logs;
  Json run = identity();
  // The text "false" is deliberate test data: being a non-empty string it is truthy, so this run
  // uses memory.
  auto r = orch->run_task(Json("What is 6*7?"), {.kwargs = {{"use_memory", "false"}}, .config = &run});
  EXPECT_EQ(r.reply, "It is 42.");
  // The caller's own config object was completed in place.
  EXPECT_EQ(run["recursion_limit"], 40);
  auto reqs = agent_requests(fake);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(message_of(reqs[0], "system"), std::string(single_agent_prompt));
  // The memory summary (the digest of the user's documents) comes as a system message of its own.
  EXPECT_EQ(message_of(reqs[0], "system", 1), "MEMORY_CONTEXT:\n" + kDigest);
  EXPECT_EQ(message_of(reqs[0], "user"), "What is 6*7?");
  // All registry tools, memory tools included, in registry order.
  std::vector<std::string> expected_tools = kShippedTools;
  expected_tools.push_back("lookup");
  // The first comparison fixes the order, which follows the registry; the second fixes the set of
  // names, whatever their order.
  EXPECT_EQ(tool_names_of(reqs[0]), registry->list_tools());
  EXPECT_EQ(sorted(tool_names_of(reqs[0])), sorted(expected_tools));
  EXPECT_TRUE(logs.contains("Compiling supervisor with langchain.create_agent"));
  EXPECT_TRUE(logs.contains("run_task: using fresh supervisor with memory and 15 tools (model_role=reasoning)"));
  EXPECT_TRUE(logs.contains(" uid=u1 tid=t1 oid=acme len=" + std::to_string(kDigest.size())));
  // Two initial messages: the memory context and the user's question.
  EXPECT_TRUE(logs.contains("run_task: init_messages=2 "));
  // Five messages: memory context, question, tool call, tool result and final answer.
  EXPECT_TRUE(logs.contains(" response_messages=5 "));
  EXPECT_TRUE(logs.contains(" tool_calls=1"));
  // The tool-call message has empty text, so it is logged through its call record, in Python dict
  // form.
  EXPECT_TRUE(logs.contains("tool call: {'name': 'calculator', 'arguments': '{\"__arg1\":\"6*7\"}'}"));
  EXPECT_TRUE(logs.contains("intermediate message: b'MEMORY_CONTEXT:"));
  EXPECT_TRUE(logs.contains("intermediate message: b'What is 6*7?'..."));
  // The counter now equals the length of this run's list, 5.
  EXPECT_EQ(orch->curr_counter(), 5u);
  // The next run's list is shorter: nothing is visited, the counter takes its length.
  logs.clear();
  orch->run_task(Json("hello"), {});
  EXPECT_FALSE(logs.contains("intermediate message:"));
  EXPECT_EQ(orch->curr_counter(), 2u);
}

// A chat model that declares no model name.
class NamelessChatModel : public core::ChatModel {
 public:
  // Overrides the type name but not the model name, so the name comes from the base class.
  std::string type_name() const override { return "NamelessChatModel"; }

 protected:
  core::AIMessage do_invoke(const std::vector<core::Message>&, const core::InvokeOptions&) const override {
    return core::AIMessage(Json("nameless"));
  }
};

TEST_F(RunTask, FormatterLineShowsNoNameForAModelWithoutOne) {
  // The capture starts before make(), because the checked line is written while the orchestrator
  // is being built.
  LogCapture logs;
  auto orch = make({.formatter_llm = std::make_shared<NamelessChatModel>()});
  // The two spaces after the colon surround the empty model name.
  EXPECT_EQ(logs.count("Formatter LLM:  (same_as_base=False)"), 1u) << logs.all_text();
}

TEST_F(RunTask, TheCounterMovesOnlyAfterTheMessageLog) {
  // A reply whose raw tool-call record has no "function": the message log fails on it.
  auto model = std::make_shared<corvantis::testing::ScriptedChatModel>("scripted-model");
  // The content has to be empty: a message with text would only be previewed, and its tool-call
  // record would not be looked at by the message log.
  core::AIMessage broken(Json(""));
  broken.additional_kwargs = Json{{"tool_calls", Json::array({Json{{"id", "call_9"}}})}};
  // Replies are used in the order pushed: the broken one answers the first run, "fine" the second.
  model->push_reply(broken);
  model->push_text("fine");
  auto orch = make({.llm = model});
  // The model call itself succeeds; the error comes from the message log after it, so the caller
  // gets the exception and not the apology.
  EXPECT_THROW(orch->run_task(Json("first"), {}), utils::KeyError);
  EXPECT_EQ(orch->curr_counter(), 0u) << "a failed message log leaves the counter where it was";
  LogCapture logs;
  EXPECT_EQ(orch->run_task(Json("second"), {}).reply, "fine");
  // With the counter still at 0 the log begins at message 0, the task. Had it moved to 2, this
  // two-message run would have logged nothing.
  EXPECT_TRUE(logs.contains("intermediate message: b'second'...")) << "the log starts from the old counter";
  EXPECT_EQ(orch->curr_counter(), 2u);
}

TEST_F(RunTask, AdditionalFormattingRoleAndMessageTasks) {
  fake.load_script(Json{{"default", {{"content", "reply from {last_message}"}}}});
  // A distinct model name lets the checks below see which of the two models got the request.
  auto fmt = std::make_shared<core::ChatOpenAI>(
      core::ChatOpenAIOptions{.model = "fmt-model", .api_key = "test-key", .base_url = fake.base_url()});
  auto orch = make({.formatter_llm = fmt});
  LogCapture logs;
  auto r = orch->run_task(Json::array({Json{{"role", "system"}, {"content", "Be terse."}},
                                       Json{{"role", "user"}, {"content", "go"}}}),
                          {.kwargs = {{"additional", true}, {"model_role", "formatting"}}});
  EXPECT_EQ(r.reply, "reply from go");
  ASSERT_TRUE(r.output);
  // Three messages: the given system message, the user message and the reply.
  EXPECT_EQ((*r.output)["messages"].size(), 3u);
  auto req = fake.chat_requests().back();
  EXPECT_EQ(req["model"], "fmt-model");
  // Index 1, since the agent's own prompt is the first system message of the request.
  EXPECT_EQ(message_of(req, "system", 1), "Be terse.");
  // A run with "additional" returns before the message log, hence no completion line and a counter
  // still at 0.
  EXPECT_FALSE(logs.contains("run_task completed"));
  EXPECT_EQ(orch->curr_counter(), 0u);
  // "Formatting" with a capital letter is not the formatting role.
  orch->run_task(Json("x"), {.kwargs = {{"model_role", "Formatting"}}});
  EXPECT_EQ(fake.chat_requests().back()["model"], "fake-gpt");
  // A list of message objects becomes human messages holding their text forms.
  auto res = orch->run_supervisor(std::vector<core::Message>{core::SystemMessage("sys")}, {});
  // The system message is not sent under its own role: its text form arrives as the user's
  // message.
  EXPECT_EQ(message_of(fake.chat_requests().back(), "user"), core::Message(core::SystemMessage("sys")).str());
  EXPECT_FALSE(res.responses);
}

TEST_F(RunTask, FailuresAndCancellation) {
  fake.load_script(Json{{"default", {{"status", 500}, {"body", "down"}}}});
  auto orch = make();
  LogCapture logs;
  // Even with "additional" set, a failed run gives the apology and no output.
  auto r = orch->run_task(Json("a task that fails"), {.kwargs = {{"additional", true}}});
  EXPECT_EQ(r.reply, std::string(run_task_apology));
  EXPECT_FALSE(r.output);
  EXPECT_TRUE(logs.contains("Exception in run_task for task 'a task that fails': ", spdlog::level::err));

  // The token is cancelled at the moment the given line is logged. The first line comes just
  // before the check ahead of compilation, the second just before the check ahead of the model
  // call, so each round exercises one check.
  for (const std::string& cancel_on : {std::string("run_task: init_messages"), std::string("run_task: using no-memory")}) {
    SCOPED_TRACE(cancel_on);
    fake.clear_requests();
    logs.clear();
    auto token = std::make_shared<CancellationToken>("1", "1");
    SinkGuard sink(std::make_shared<CancelOnLine>(token, cancel_on));
    SinkGuard::quiet_token_logger();
    EXPECT_THROW(orch->run_task(Json("t"), {.cancel_token = token}), utils::RequestCancelled);
    // In both rounds the run stops before a request reaches the model.
    EXPECT_TRUE(fake.chat_requests().empty());
    EXPECT_FALSE(logs.contains("Exception in run_task"));
    EXPECT_FALSE(logs.contains("timing: invoke_ms"));
    // Tells the two stopping points apart: the supervisor line is missing when the run stopped
    // before compilation.
    EXPECT_EQ(logs.contains("run_task: using no-memory"), cancel_on != "run_task: init_messages");
  }
  // Raised inside the graph: it reaches the caller, no ERROR line.
  auto model = std::make_shared<corvantis::testing::ScriptedChatModel>("scripted");
  // Here the exception comes from the model call, inside the try block, so it tests the rethrow in
  // the handler and not the two checks.
  model->push_throw(utils::RequestCancelled("1", "1"));
  auto o2 = make({.llm = model});
  logs.clear();
  EXPECT_THROW(o2->run_task(Json("t"), {}), utils::RequestCancelled);
  EXPECT_FALSE(logs.contains("Exception in run_task"));
}

TEST_F(RunTask, RepliesFromOtherContentKinds) {
  auto model = std::make_shared<corvantis::testing::ScriptedChatModel>("scripted");
  // The byte 0xff is not valid UTF-8, so the reply holds the replacement character U+FFFD, encoded
  // as ef bf bd.
  model->push_reply(core::AIMessage(Json::binary({'o', 'k', 0xff})));
  // List content is not joined into plain text; the reply is its Python text form.
  model->push_reply(core::AIMessage(Json::array({Json{{"type", "text"}, {"text", "a"}}})));
  auto orch = make({.llm = model});
  EXPECT_EQ(orch->run_task(Json("t"), {}).reply, "ok\xef\xbf\xbd");
  EXPECT_EQ(orch->run_task(Json("t"), {}).reply, "[{'type': 'text', 'text': 'a'}]");
}

// ---------------------------------------------------------------------------------------------
// Memory summary.

class MemorySummary : public OrchestratorTest {};

TEST_F(MemorySummary, DisableSwitchIsReadOnEveryCall) {
  auto orch = make();
  int calls = 0;
  tools::set_memory_summarizer([&](const std::string&, const Json&) {
    ++calls;
    return std::string("notes");
  });
  // The mixed spellings show that letter case does not matter.
  for (const char* on : {"1", "TRUE", "Yes", "on", "True"}) {
    EnvGuard g("CV_DISABLE_MEMORY_SUMMARY", on);
    EXPECT_EQ(orch->_build_memory_summary(identity()), "") << on;
  }
  // While switched off, the summarizer is not called and nothing is cached, so a later call starts
  // afresh.
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(orch->mem_cache_entries(), 0u);
  // Values that do not switch the summary off; " on" shows that surrounding space is not trimmed.
  for (const char* off : {" on", "2", "off", "enabled"}) {
    EnvGuard g("CV_DISABLE_MEMORY_SUMMARY", off);
    // Each round uses another user id, so no cached entry can answer and the count reaches four.
    orch->_build_memory_summary(Json{{"configurable", {{"user_id", std::string("x") + off}}}});
  }
  EXPECT_EQ(calls, 4);
}

// The clock is replaced by a local variable, so entries age without waiting. The list of configs
// seen by the summarizer shows which calls were computed and which came from the cache.
TEST_F(MemorySummary, CacheTimeToLiveAndKeys) {
  auto orch = make();
  double clock = 1000.0;
  orch->set_clock([&] { return clock; });
  std::vector<Json> seen;
  tools::set_memory_summarizer([&](const std::string& level, const Json& cfg) {
    EXPECT_EQ(level, "thread");
    seen.push_back(cfg);
    return std::string("notes");
  });
  LogCapture logs;
  orch->_build_memory_summary(identity("2"));
  ASSERT_EQ(seen.size(), 1u);
  // The request's level goes along: the thread summary holds only turns at or below it.
  EXPECT_EQ(seen[0], (Json{{"configurable",
                            {{"user_id", "u1"}, {"thread_id", "t1"}, {"org_id", "acme"}, {"security_level", 2}}}}));
  // The first entry is now 89.9 seconds old and still answers.
  clock += 89.9;
  orch->_build_memory_summary(identity("2"));
  EXPECT_EQ(seen.size(), 1u);  // fresh entry: one lookup
  orch->_build_memory_summary(identity("5"));
  EXPECT_EQ(seen.size(), 2u);  // another security level is another entry
  EXPECT_EQ(orch->mem_cache_entries(), 2u);
  // At an age of 90 seconds the entry no longer counts as fresh, so the next call computes again.
  clock += 0.1;  // exactly the time-to-live after the first entry
  orch->_build_memory_summary(identity("2"));
  EXPECT_EQ(seen.size(), 3u);
  // Both stored entries are now far past their time to live.
  clock += 200;
  // A numeric id is turned into text before it reaches the summarizer.
  orch->_build_memory_summary(Json{{"configurable", {{"user_id", 42}}}});
  EXPECT_EQ(seen.back()["configurable"]["user_id"], "42");
  EXPECT_EQ(seen.back()["configurable"]["security_level"], 0);  // none given: level 0
  // A given id is kept whatever its truth value: user 0 is the user "0", not nobody.
  orch->_build_memory_summary(Json{{"configurable", {{"user_id", 0}, {"org_id", 0}}}});
  EXPECT_EQ(seen.back()["configurable"]["user_id"], "0");
  EXPECT_EQ(seen.back()["configurable"]["org_id"], "0");
  // Stale entries are dropped when a new one is stored.
  EXPECT_EQ(orch->mem_cache_entries(), 2u);
  EXPECT_TRUE(logs.contains("timing: memory_summary_ms="));
  // Ids that were not given appear as empty text; the length 5 is that of "notes".
  EXPECT_TRUE(logs.contains(" uid=42 tid= oid= len=5"));
  EXPECT_THROW(orch->_build_memory_summary(Json("x")), utils::TypeError);
  EXPECT_THROW(orch->_build_memory_summary(Json{{"configurable", 1}}), utils::TypeError);
}

// With a time to live of 0 an entry is stale at age 0, so the second call computes again. The
// entry is still stored, and as both calls share a key there is one.
TEST_F(MemorySummary, ZeroTimeToLiveComputesEveryTime) {
  EnvGuard ttl("CV_MEMORY_SUMMARY_TTL", "0");
  auto orch = make();
  int calls = 0;
  tools::set_memory_summarizer([&](const std::string&, const Json&) {
    ++calls;
    return std::string();
  });
  orch->_build_memory_summary(identity());
  orch->_build_memory_summary(identity());
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(orch->mem_cache_entries(), 1u);
}

TEST_F(MemorySummary, FailuresGiveAnEmptySummaryButCancellationPropagates) {
  auto orch = make();
  LogCapture logs;
  tools::set_memory_summarizer([](const std::string&, const Json&) -> std::string { throw utils::ValueError("boom"); });
  // The failure is logged as a warning and the empty result is cached, which the next call relies
  // on.
  EXPECT_EQ(orch->_build_memory_summary(identity()), "");
  EXPECT_TRUE(logs.contains("Memory summarization failed: boom", spdlog::level::warn));
  EXPECT_TRUE(logs.contains(" uid=u1 tid=t1 oid=acme len=0"));
  tools::set_memory_summarizer(
      [](const std::string&, const Json&) -> std::string { throw utils::RequestCancelled("u9", "t9"); });
  EXPECT_EQ(orch->_build_memory_summary(identity()), "");  // the cached empty entry answers
  logs.clear();
  // Another security level means another cache key, so the summarizer really runs and its
  // cancellation gets through.
  EXPECT_THROW(orch->_build_memory_summary(identity("3")), utils::RequestCancelled);
  EXPECT_FALSE(logs.contains("Memory summarization failed"));
}

// The thread summary of the memory tool and the digest of the user's stored documents (a real
// FAISS index, summarised through the fake model) reach the one-task agent's system prompt.
TEST_F(MemorySummary, ThreadSummaryAndDigestReachTheOneTaskAgent) {
  // The planning request gets a plan with a single subtask, the digest request gets the digest,
  // and the task agent's own request falls to the default answer.
  fake.load_script(Json{
      {"rules", Json::array({rule({{"system_contains", "Agent Architect"}},
                                  {{"content", plan_json("Answer", Json::array({subtask("task_1", "Answer the user", {},
                                                                                        "You answer.")}))}}),
                             // The digest asks the model of the registered configuration.
                             digest_rule()})},
      {"default", {{"content", "Tuesday."}}}});
  EnvGuard provider("LLM_PROVIDER", "openai");
  auto orch = make();
  tools::set_memory_summarizer([](const std::string&, const Json&) { return std::string("Thread: asked about shipping."); });
  LogCapture logs;
  Json run = identity();
  EXPECT_EQ(orch->chat_reply(Json::array({Json{{"role", "user"}, {"content", "When do we ship?"}}}), {.config = &run}),
            "Tuesday.");
  // The thread summary comes first and the digest second, separated by one line break; the logged
  // length covers both.
  const std::string summary = "Thread: asked about shipping.\nDigest: Acme ships on Tuesdays.";
  EXPECT_TRUE(logs.contains(" uid=u1 tid=t1 oid=acme len=" + std::to_string(summary.size())));
  auto reqs = fake.chat_requests();
  ASSERT_GE(reqs.size(), 2u);
  // The last request is the task agent's. Its prompt is built from the subtask's own prompt, the
  // goal and the memory summary, in that order.
  EXPECT_EQ(message_of(reqs.back(), "system"), "You answer.\n\nTask Goal: Answer the user\n\nMEMORY CONTEXT:\n" + summary);
  EXPECT_EQ(message_of(reqs.back(), "user"), "When do we ship?");
  // A colleague of the same organisation gets neither the thread summary's owner's documents nor
  // the digest of them.
  fake.clear_requests();
  Json colleague = Json{{"configurable", {{"user_id", "u2"}, {"thread_id", "t9"}, {"org_id", "acme"}}}};
  std::string other = orch->_build_memory_summary(colleague);
  EXPECT_EQ(other, "Thread: asked about shipping.");
}

}  // namespace
}  // namespace corvantis::agents
