// The supervisor orchestrator: planned request execution against the fake OpenAI-compatible
// service, with its fallbacks and cancellation checkpoints.
#include "corvantis/agents/orchestrator_test_support.hpp"

namespace corvantis::agents {
namespace {

using namespace orchestrator_test_support;

// ---------------------------------------------------------------------------------------------
// Planned request execution against the fake OpenAI-compatible service.

class Planned : public OrchestratorTest {};

TEST_F(Planned, OneSubtaskWithAToolCall) {
  // The rule for a tool result stands ahead of the one for requests with tools: the agent's second
  // request satisfies both and has to get the final answer, not another tool call.
  fake.load_script(Json{
      {"rules", Json::array({digest_rule(),
                             rule({{"system_contains", "Agent Architect"}},
                                  {{"content", plan_json("Multiply", Json::array({subtask(
                                                                         "task_1", "Multiply 6 by 7", {"calculator"},
                                                                         "You are a precise calculator.")}))}}),
                             rule({{"last_role", "tool"}}, {{"content", "6 times 7 is {last_message}."}}),
                             rule({{"has_tools", true}}, kCalcCall)})}});
  auto orch = make();
  LogCapture logs;
  Json run = identity();
  auto saver = std::make_shared<core::MemorySaver>();
  auto result = orch->chat(Json::array({Json{{"role", "user"}, {"content", "What is 6*7?"}}}),
                           {.config = &run, .checkpointer = saver});
  EXPECT_EQ(result.reply, "6 times 7 is 42.");
  // The limit was missing from the caller's mapping, and complete_run_config wrote it there.
  EXPECT_EQ(run["recursion_limit"], 40);

  auto reqs = agent_requests(fake);
  // The architect, the agent's first turn, which asks for the tool, and its second turn, which has
  // the result.
  ASSERT_EQ(reqs.size(), 3u);
  // The architect sees every master tool, the memory tools among them.
  EXPECT_THAT(message_of(reqs[0], "system"), HasSubstr("AVAILABLE TOOLS:\n"));
  // The newline in front shows that each tool's description starts on a line of its own.
  for (const auto& name : kShippedTools) EXPECT_THAT(message_of(reqs[0], "system"), HasSubstr("\n" + name + ": "));
  // No system message was sent, so the architect's task is the bare text with no context section.
  EXPECT_EQ(message_of(reqs[0], "user"), "What is 6*7?");
  // The thread has no saved turns yet; the memory context is the digest of the user's documents.
  const std::string agent_prompt =
      "You are a precise calculator.\n\nTask Goal: Multiply 6 by 7\n\nMEMORY CONTEXT:\n" + kDigest;
  // Compared whole, so the order of prompt, goal and memory and the blank lines between them are
  // all fixed here.
  EXPECT_EQ(message_of(reqs[1], "system"), agent_prompt);
  EXPECT_EQ(message_of(reqs[1], "user"), "What is 6*7?");
  EXPECT_EQ(tool_names_of(reqs[1]), std::vector<std::string>{"calculator"});
  EXPECT_EQ(message_of(reqs[2], "tool"), "42");

  auto lines = logs.messages(kModLogger);
  // chat_reply logs before it delegates, which makes this the first line of the module logger.
  EXPECT_EQ(lines.front(), "chat invoked: messages_count=1, additional=False");
  // The dots are added even though the text is far shorter than the 100 code points allowed.
  EXPECT_TRUE(logs.contains("[u1:t1] Processing Request (Org: acme): What is 6*7?..."));
  EXPECT_TRUE(logs.contains("[u1:t1] Architect Plan: Multiply (1 tasks)"));
  // The code logs a length in code points while size() counts bytes; the two agree as long as the
  // expected prompt is plain ASCII.
  EXPECT_TRUE(logs.contains("[u1:t1] Agent system prompt length=" + std::to_string(agent_prompt.size()) +
                            " preview=You are a precise calculator."));
  EXPECT_TRUE(logs.contains("[u1:t1] Tool Call: calculator args={'__arg1': '6*7'}..."));
  EXPECT_TRUE(logs.contains("[u1:t1] Tool Output (calculator): 42"));
  // Four dots: the reply's own full stop, then the three that the log line adds.
  EXPECT_TRUE(logs.contains("[u1:t1] Agent Response: 6 times 7 is 42...."));
  EXPECT_TRUE(logs.contains("timing: memory_summary_ms="));
  EXPECT_TRUE(logs.contains(" uid=u1 tid=t1 oid=acme len=" + std::to_string(kDigest.size())));
  EXPECT_FALSE(logs.contains("Memory summarization failed"));
  // The conversation was kept in the caller's checkpointer for the thread.
  EXPECT_EQ(saver->size(), 1u);
}

TEST_F(Planned, ThreeSubtasksReceiveEarlierOutputs) {
  // The three subtasks differ in their tools: the first and last ask for none, the second for one
  // that does not exist.
  Json tasks = Json::array({subtask("task_1", "Step one", {}, "You do step one."),
                            subtask("task_2", "Step two", {"no_such_tool"}, "You do step two."),
                            subtask("task_3", "Step three", {}, "You do step three.")});
  // Each subtask is recognised by the "Task: " opening of its own message. Earlier outputs are
  // also in that message, but under "Output from", so they can't trigger another subtask's rule.
  fake.load_script(Json{{"rules", Json::array({digest_rule(),
                                               rule({{"system_contains", "Agent Architect"}},
                                                    {{"content", plan_json("Three steps", tasks)}}),
                                               rule({{"last_message_contains", "Task: Step one"}}, {{"content", "out-1"}}),
                                               rule({{"last_message_contains", "Task: Step two"}}, {{"content", "out-2"}}),
                                               rule({{"last_message_contains", "Task: Step three"}},
                                                    {{"content", "out-3"}})})}});
  auto orch = make();
  LogCapture logs;
  Json run = identity();
  // Of the two system messages only the first has visible text; the blank one must leave no trace
  // in any prompt.
  Json messages = Json::array({Json{{"role", "system"}, {"content", "Customer tier: gold"}},
                               Json{{"role", "system"}, {"content", "   "}},
                               Json{{"role", "user"}, {"content", "Do three things"}}});
  auto reply = orch->chat_reply(messages, {.config = &run, .checkpointer = std::make_shared<core::MemorySaver>()});
  // The last subtask's output is the whole reply; the earlier ones are not joined to it.
  EXPECT_EQ(reply, "out-3");
  auto reqs = agent_requests(fake);
  // One request for the architect and one for each of the three subtasks, as no tool is called.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(message_of(reqs[0], "user"),
            "Do three things\n\nPRE-FETCHED CONTEXT (available to the executing agent):\nCustomer tier: gold");
  // The injected context opens the system prompt, then the subtask's own prompt, then the overall
  // goal with a full stop added.
  EXPECT_EQ(message_of(reqs[1], "system"),
            "Customer tier: gold\n\nYou do step one.\n\nYou are executing a subtask as part of a larger goal: Three "
            "steps.");
  // A subtask that names no tools gets none; the change to all master tools is for names that
  // match nothing.
  EXPECT_TRUE(tool_names_of(reqs[1]).empty());
  // An unknown tool name gives all master tools, without a warning in this path.
  EXPECT_EQ(tool_names_of(reqs[2]), names_of(orch->master_tools()));
  EXPECT_EQ(sorted(tool_names_of(reqs[2])), kShippedTools);
  EXPECT_FALSE(logs.contains("but none found"));
  // The memory context (the digest of the user's documents) comes before the injected context.
  const std::string base =
      "Original Request: Do three things\n\nMEMORY CONTEXT:\n" + kDigest + "\n\nCustomer tier: gold\n";
  // Subtasks share the caller's checkpointer and thread, so each one sees the thread so far; its
  // own message is the last one.
  auto last_user = [](const Json& body) {
    // Each user message overwrites the one before, so what remains is the last.
    std::string t;
    for (const Json& m : body["messages"])
      if (m["role"] == "user") t = m["content"];
    return t;
  };
  EXPECT_EQ(last_user(reqs[1]), "Task: Step one\n\nContext from previous steps:\n" + base);
  // The second message is the common base plus the first output. The next one adds the second
  // output after it, which shows that outputs accumulate rather than replace each other.
  EXPECT_EQ(last_user(reqs[2]), "Task: Step two\n\nContext from previous steps:\n" + base + "\nOutput from task_1: out-1\n");
  EXPECT_EQ(last_user(reqs[3]), "Task: Step three\n\nContext from previous steps:\n" + base +
                                    "\nOutput from task_1: out-1\n\nOutput from task_2: out-2\n");
  // "Customer tier: gold" has 19 characters, so the blank system message added neither text nor a
  // separator.
  EXPECT_TRUE(logs.contains("[u1:t1] Injected context length=19 preview=Customer tier: gold"));
  EXPECT_TRUE(logs.contains("[u1:t1] Executing Subtask: task_2 - Step two"));
  EXPECT_TRUE(logs.contains("[u1:t1] Architect Plan: Three steps (3 tasks)"));
}

// A plan of 10,000 subtasks (each would carry the outputs of all before it) is refused before
// any subtask runs; the request is answered by the fallback supervisor.
TEST_F(Planned, PlanLongerThanAllowedRunsNoSubtask) {
  Json tasks = Json::array();
  // Far above the limit of 100 named in the log line checked below, so the refusal doesn't hinge
  // on the exact boundary.
  for (int i = 0; i < 10'000; ++i) tasks.push_back(subtask("task_" + std::to_string(i), "Step", {}, "You do a step."));
  // If a subtask did run, it would be answered "step-out"; the default answer can only come from
  // the fallback supervisor.
  fake.load_script(Json{{"rules", Json::array({rule({{"system_contains", "Agent Architect"}},
                                                    {{"content", plan_json("Many steps", tasks)}}),
                                               rule({{"last_message_contains", "Task: Step"}}, {{"content", "step-out"}})})},
                        {"default", {{"content", "supervised"}}}});
  auto orch = make();
  LogCapture logs;
  // A plain text message with no configuration runs under the default user and thread.
  EXPECT_EQ(orch->process_request(Json("do everything")), "supervised");
  auto reqs = agent_requests(fake);
  ASSERT_EQ(reqs.size(), 2u);  // the architect, then the fallback supervisor
  for (const auto& r : reqs) EXPECT_THAT(message_of(r, "user"), Not(HasSubstr("Task: Step")));
  EXPECT_FALSE(logs.contains("Executing Subtask"));
  // The refusal is thrown inside the planning call, so its text reaches the log through the
  // fallback's failure line.
  EXPECT_TRUE(logs.contains("the plan has 10000 subtasks, more than the 100 allowed (CV_MAX_PLAN_TASKS)"));
  EXPECT_TRUE(logs.contains("Architect failed to plan: "));
}

TEST_F(Planned, SystemMessagesOfWhiteSpaceOnlyInjectNothing) {
  // A system message is context when its stripped text is not empty; white space is Unicode's.
  Json plan = Json::array({subtask("t", "d", {}, "p")});
  fake.load_script(Json{{"rules", Json::array({rule({{"system_contains", "Agent Architect"}},
                                                    {{"content", plan_json("G", plan)}})})},
                        {"default", {{"content", "fine"}}}});
  auto orch = make();
  // ASCII blanks, a no-break space, an ideographic space, then a line separator, a medium
  // mathematical space and a next-line control. A byte-wise test for ASCII blanks would let the
  // last three texts through as context.
  for (const char* blank : {" \t\n", "\u00a0", "\u3000", "\u2028\u205f\u0085"}) {
    // A new capture on each turn, so the check sees the lines of this text only.
    LogCapture logs;
    Json messages = Json::array({{{"role", "system"}, {"content", blank}}, {{"role", "user"}, {"content", "hello"}}});
    EXPECT_EQ(orch->process_request(messages), "fine");
    // On failure the blank text is shown in its repr form, since printed raw it would be hard to
    // tell from the others.
    EXPECT_FALSE(logs.contains("Injected context")) << core::repr_string(blank);
  }
  LogCapture logs;
  Json messages = Json::array({{{"role", "system"}, {"content", "\u3000x"}}, {{"role", "user"}, {"content", "hello"}}});
  EXPECT_EQ(orch->process_request(messages), "fine");
  // Length 2 is the ideographic space and the x: the text is kept unstripped and counted in code
  // points, not in its four bytes.
  EXPECT_TRUE(logs.contains("Injected context length=2 preview=\u3000x"));
}

TEST_F(Planned, OneSubtaskWithUnknownToolsWarnsAndUsesAllTools) {
  // The only name asked for is unknown, so nothing resolves and the single-subtask path warns
  // before it takes all tools.
  Json plan = Json::array({subtask("t", "d", {"ghost"}, "p")});
  // No digest rule is needed: the default configuration names no organisation, and without one no
  // digest is built.
  fake.load_script(Json{{"rules", Json::array({rule({{"system_contains", "Agent Architect"}},
                                                    {{"content", plan_json("G", plan)}})})},
                        {"default", {{"content", "fine"}}}});
  auto orch = make();
  LogCapture logs;
  EXPECT_EQ(orch->process_request(Json("hello")), "fine");
  EXPECT_TRUE(logs.contains("[default:default] Architect requested tools ['ghost'] but none found. Using master tools."));
  // The default configuration has a user and a thread but no organisation, which therefore reads
  // "unknown".
  EXPECT_TRUE(logs.contains("[default:default] Processing Request (Org: unknown): hello..."));
  auto reqs = agent_requests(fake);
  ASSERT_EQ(reqs.size(), 2u);
  // The names are compared in the orchestrator's own order first; the sorted comparison then
  // checks them against the shipped set.
  EXPECT_EQ(tool_names_of(reqs[1]), names_of(orch->master_tools()));
  EXPECT_EQ(sorted(tool_names_of(reqs[1])), kShippedTools);
}

TEST_F(Planned, EmptyPlanAndEmptyMappingConfig) {
  fake.load_script(Json{{"rules", Json::array({rule({{"system_contains", "Agent Architect"}},
                                                    {{"content", plan_json("Nothing", Json::array())}})})}});
  auto orch = make();
  LogCapture logs;
  // An empty mapping differs from no configuration: the "default" ids are not filled in, so the
  // log prefix below reads [unknown:unknown].
  Json run = Json::object();
  // With no subtasks the loop body does not run, and the reply is the empty text rather than an
  // error.
  EXPECT_EQ(orch->chat_reply(Json::array({Json{{"role", "user"}, {"content", "x"}}}), {.config = &run}), "");
  // The whole mapping is compared, so nothing but the limit was written into it.
  EXPECT_EQ(run, (Json{{"recursion_limit", 40}}));
  EXPECT_TRUE(logs.contains("[unknown:unknown] Architect Plan: Nothing (0 tasks)"));
  EXPECT_TRUE(logs.contains("chat called without checkpointer. Creating temporary MemorySaver."));
  // Only the architect was asked: an empty plan starts no agent, and with no organisation there is
  // no digest.
  EXPECT_EQ(fake.chat_requests().size(), 1u);
  // A new mapping, because the first one has already been given a limit.
  Json again = Json::object();
  auto with_output = orch->chat(Json::array({Json{{"role", "user"}, {"content", "x"}}}), {.config = &again, .additional = true});
  EXPECT_EQ(with_output.reply, "");  // the same reply text either way
  EXPECT_FALSE(with_output.output);
  EXPECT_TRUE(logs.contains("chat invoked: messages_count=1, additional=True"));
  Json limited = Json{{"recursion_limit", 5}};
  orch->process_request(Json("x"), {.config = &limited});
  // A limit the caller set is left alone; 40 is filled in only when the key is absent.
  EXPECT_EQ(limited["recursion_limit"], 5);
  EXPECT_THROW(orch->chat(Json("not a list"), {}), utils::TypeError);
  Json not_mapping = Json(3);
  // The message list is empty as well, which would be a ValueError later on. The TypeError shows
  // that the configuration is checked first.
  EXPECT_THROW(orch->chat(Json::array(), {.config = &not_mapping}), utils::TypeError);
}

TEST_F(Planned, PlanningFailureFallsBackToTheSupervisor) {
  // The architect's answer is prose that can't be parsed as a plan. The second rule matches the
  // opening of the supervisor's prompt, so its answer proves which agent replied.
  fake.load_script(Json{{"rules", Json::array({rule({{"system_contains", "Agent Architect"}},
                                                    {{"content", "I cannot plan this."}}),
                                               rule({{"system_contains", "You are an AI Agent with access"}},
                                                    {{"content", "fallback answer"}})})}});
  auto orch = make();
  LogCapture logs;
  Json run = identity();
  Json messages = Json::array({Json{{"role", "system"}, {"content", "ctx"}}, Json{{"role", "user"}, {"content", "hi"}}});
  // No checkpointer is given, so the fallback also runs on the temporary one made by chat_reply.
  EXPECT_EQ(orch->chat_reply(messages, {.config = &run}), "fallback answer");
  auto reqs = agent_requests(fake);
  ASSERT_EQ(reqs.size(), 2u);
  // Without a base prompt in the options, the supervisor runs on the built-in single-agent prompt,
  // ahead of the caller's own system message.
  EXPECT_EQ(message_of(reqs[1], "system"), std::string(single_agent_prompt));
  EXPECT_EQ(message_of(reqs[1], "system", 1), "ctx");  // the caller's whole input, system messages included
  EXPECT_EQ(message_of(reqs[1], "user"), "hi");
  EXPECT_EQ(tool_names_of(reqs[1]), names_of(orch->master_tools()));
  EXPECT_EQ(sorted(tool_names_of(reqs[1])), kShippedTools);
  // A planning failure is logged at error level although the request itself still succeeds.
  EXPECT_TRUE(logs.contains("[u1:t1] Architect failed to plan: Failed to parse ExecutionPlan", spdlog::level::err));
  EXPECT_TRUE(logs.contains("[u1:t1] Agent Response: fallback answer..."));
}

TEST_F(Planned, DoubleFailureReturnsTheApology) {
  // The architect fails with 500 and every other call with 503, so the fallback supervisor can't
  // answer either.
  fake.load_script(Json{{"rules", Json::array({rule({{"system_contains", "Agent Architect"}},
                                                    {{"status", 500}, {"body", "planner down"}})})},
                        {"default", {{"status", 503}, {"body", "model down"}}}});
  auto orch = make();
  LogCapture logs;
  Json run = identity();
  // The second failure is not thrown on: the caller gets the fixed apology as an ordinary reply,
  // and only the two error lines tell what happened.
  EXPECT_EQ(orch->chat_reply(Json::array({Json{{"role", "user"}, {"content", "hi"}}}), {.config = &run}),
            std::string(planning_apology));
  EXPECT_TRUE(logs.contains("[u1:t1] Architect failed to plan: ", spdlog::level::err));
  EXPECT_TRUE(logs.contains("[u1:t1] Fallback supervisor failed: ", spdlog::level::err));
}

TEST_F(Planned, FailureOfASubtaskReachesTheCaller) {
  // Planning succeeds here and the subtask's own call fails, outside the block that leads to the
  // fallback.
  fake.load_script(Json{{"rules", Json::array({rule({{"system_contains", "Agent Architect"}},
                                                    {{"content", plan_json("G", Json::array({subtask(
                                                                                      "t", "d", {}, "p")}))}})})},
                        {"default", {{"status", 500}, {"body", "agent down"}}}});
  auto orch = make();
  // Neither the supervisor nor the apology steps in. The type of the exception is left open, as it
  // is whatever the model call throws.
  EXPECT_ANY_THROW(orch->process_request(Json("hi")));
}

// A cancellation observed at each checkpoint: before planning, before the fallback graph, before
// the one-task invocation, at a subtask's start and before a subtask's invocation.
TEST_F(Planned, CancellationAtEachCheckpoint) {
  // Two subtasks are enough, since the cancellations fall between the end of the first and the
  // start of the second.
  Json three = Json::array({subtask("task_1", "Step one", {}, "p1"), subtask("task_2", "Step two", {}, "p2")});
  Json one = Json::array({subtask("task_1", "Only", {}, "p")});
  // One checkpoint: cancel_on is the log text at which the token is cancelled, and absent_line is
  // text that the run must not get as far as logging.
  struct Case {
    std::string name;
    Json plan;  // null: planning fails
    std::string cancel_on;
    size_t requests;  // requests of the orchestrator's model before the cancellation took effect
    std::string absent_line;
  };
  // Each trigger is a line logged between two checks, so just one check can be the first to
  // notice. "Agent Response: out-1" ends subtask one, leaving the check at the top of the loop;
  // "Executing Subtask: task_2" comes after that check, leaving the one before the agent's call.
  // Both have made 2 requests by then: the architect's and subtask one's.
  std::vector<Case> cases = {
      {"before planning", plan_json("G", one), "Processing Request", 0, "Architect Plan"},
      {"before the fallback", Json(), "Architect failed to plan", 1, "Fallback supervisor failed"},
      {"before the one-task agent", plan_json("G", one), "Agent system prompt", 1, "Agent Response"},
      {"at a subtask's start", plan_json("G", three), "Agent Response: out-1", 2, "Executing Subtask: task_2"},
      {"before a subtask's agent", plan_json("G", three), "Executing Subtask: task_2", 2, "out-2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null plan is turned into the text "no plan", which fails to parse and sends the run to the
    // fallback.
    fake.load_script(Json{{"rules", Json::array({rule({{"system_contains", "Agent Architect"}},
                                                      {{"content", c.plan.is_null() ? "no plan" : c.plan}}),
                                                 rule({{"last_message_contains", "Step one"}}, {{"content", "out-1"}}),
                                                 rule({{"last_message_contains", "Step two"}}, {{"content", "out-2"}})})},
                          {"default", {{"content", "answer"}}}});
    auto orch = make();
    // The count below must cover this case alone, so whatever was recorded before the run is
    // dropped.
    fake.clear_requests();
    auto token = std::make_shared<CancellationToken>("u1", "t1");
    // Cancelling from a log sink ties the cancellation to a known point of the run instead of to a
    // delay, so the cases don't depend on timing.
    SinkGuard sink(std::make_shared<CancelOnLine>(token, c.cancel_on));
    LogCapture logs;
    SinkGuard::quiet_token_logger();
    Json run = identity();
    try {
      orch->chat_reply(Json::array({Json{{"role", "user"}, {"content", "Step one then two"}}}),
                       {.config = &run, .cancel_token = token});
      // Reached only if the call returns normally. A plain EXPECT_THROW would catch that too, but
      // would not allow the message to be checked below.
      ADD_FAILURE() << "expected RequestCancelled";
    } catch (const utils::RequestCancelled& e) {
      EXPECT_STREQ(e.what(), "Request cancelled for user_id=u1, thread_id=t1");
    }
    EXPECT_EQ(agent_requests(fake).size(), c.requests);
    EXPECT_FALSE(logs.contains(c.absent_line));
    // Seen from outside, an apology would look like a normal reply, so a cancelled request must
    // not produce one.
    EXPECT_FALSE(logs.contains(std::string(planning_apology)));
  }
}

TEST_F(Planned, CancellationRaisedInsidePlanningIsNotAnsweredWithTheFallback) {
  auto model = std::make_shared<corvantis::testing::ScriptedChatModel>("scripted");
  // The model itself throws the cancellation and no token is given, so check_cancel has nothing to
  // notice. This reaches the branch in which fallback recognises the error handed to it.
  model->push_throw(utils::RequestCancelled("u1", "t1"));
  auto orch = make({.llm = model});
  LogCapture logs;
  EXPECT_THROW(orch->process_request(Json("hi")), utils::RequestCancelled);
  // fallback throws the cancellation again before it writes its failure line.
  EXPECT_FALSE(logs.contains("Architect failed to plan"));
}

// The token reaches the model's HTTP call: a model that answers late or never is left at once when
// the request is cancelled, and the cancelled call is neither answered with the fallback nor
// logged as a failure. (5 s tells an aborted call from one that waited 20 s; it is no target.)
TEST_F(Planned, CancellationEndsTheModelCallInFlight) {
  // One model would answer after 20 s, the other not at all; both runs must end because of the
  // token and not because an answer arrived.
  for (const Json& slow : {Json{{"content", "late"}, {"delay_ms", 20'000}}, Json{{"hang", true}}}) {
    // Both entry points are covered, as run_task does not go through process_request.
    for (const bool run_task : {false, true}) {
      SCOPED_TRACE(slow.dump() + (run_task ? " run_task" : " process_request"));
      fake.load_script(Json{{"default", slow}});
      auto orch = make();
      LogCapture logs;
      auto token = std::make_shared<CancellationToken>("u1", "t1");
      std::thread canceller([&] {
        // Waits until the service has received a call, so the cancellation hits one in flight and
        // not a check made before it. The 30 s only bounds the wait when no call comes.
        fake.wait_for_requests(1, std::chrono::seconds(30));
        token->cancel();
      });
      Json run = identity();
      const auto start = std::chrono::steady_clock::now();
      try {
        if (run_task) {
          orch->run_task(Json("a task"), {.config = &run, .cancel_token = token});
        } else {
          orch->process_request(Json("hi"), {.config = &run, .cancel_token = token});
        }
        ADD_FAILURE() << "expected RequestCancelled";
      } catch (const utils::RequestCancelled& e) {
        EXPECT_STREQ(e.what(), "Request cancelled for user_id=u1, thread_id=t1");
      }
      // Taken before the join, so the time the helper thread needs to finish is not counted.
      const auto waited = std::chrono::steady_clock::now() - start;
      // The thread uses the token and the fake service by reference, so it has to end before this
      // turn's locals go away.
      canceller.join();
      EXPECT_LT(waited, std::chrono::seconds(5));
      // Just the aborted call: it was not tried again, and no fallback call followed it.
      EXPECT_EQ(fake.chat_requests().size(), 1u);
      // The first two texts belong to planned requests and the third to run_task; all are checked
      // in both modes, since none may appear in either.
      for (const char* failure : {"Architect failed to plan", "Fallback supervisor failed", "Exception in run_task"}) {
        EXPECT_FALSE(logs.contains(failure)) << failure;
      }
    }
  }
}

}  // namespace
}  // namespace corvantis::agents
