// The supervisor orchestrator: prompts and module settings, message normalisation, graph
// builders, construction and the shared instance.
#include "corvantis/agents/orchestrator_test_support.hpp"

namespace corvantis::agents {
namespace {

using namespace orchestrator_test_support;

// ---------------------------------------------------------------------------------------------
// Prompts and module settings.

TEST(OrchestratorModule, PromptsAreExact) {
  const std::vector<std::string> lines = {
      "You are an AI Agent with access to a variety of tools, including memory, to assist the user.",
      "For each task, think first, which tool? what args?",
      "A task may require outputs and tool calls from multiple tools. Please be aware of which tools to use at each "
      "step, determine if another tool needs to be used.",
      "If a tool was created by the request of the user, then you can invoke that tool.",
      "",
      "Memory Usage and Tool Guidelines:",
      "- Store ephemeral chat turns in *banterhold*.",
      "- Store personal prefs/emotions/values in *personvault* (profile for key-value, facts for triples, semantic for "
      "text).",
      "- Store organization for organization-specific things like policies/compliance/organizational facts and info in "
      "*guildvault*.",
      "- Store general/vendor-neutral facts/docs that apply across users and organizations in *commonvault* only when "
      "not user/org-specific.",
      "- Summarize long text (>1K chars) before storing via summarize_any_memory.",
      "- Query appropriate memory level before responding; enforce security_level filters.",
      "- Keep k small on searches; prefer summaries for long contexts.",
      "- Delegate complex memory tasks to specialist agents (e.g., compliance_agent).",
      "- Store org/user/thread data in their respective memory tools; use global memory only for vendor-neutral or "
      "public facts. Do NOT store sensitive information in global memory.",
      "If the user asks for a new AI Tool, Python Tool, or Python code, delegate to the code_gen_agent (which owns the "
      "python_tool_creator tool) first, if possible."};
  // Each line, the last one included, ends in a newline, so the prompt has to end in one too. A
  // changed word, blank line or trailing newline in the constant fails the comparison.
  std::string expected;
  for (const auto& l : lines) expected += l + "\n";
  EXPECT_EQ(std::string(single_agent_prompt), expected);

  const std::vector<std::string> policy = {
      "",
      "You are an expert in extracting compliance rules from text and return them exclusively as a valid JSON array. ",
      "",
      "Each JSON object in the array MUST include these keys:",
      "- \"rule\": (string) A short, concise title of the compliance rule.",
      "- \"description\": (string) A clear, detailed explanation of the compliance rule.",
      "- \"value\": (optional string) A specific numerical value or threshold explicitly mentioned in the rule.",
      "",
      "JSON Example:",
      "[{",
      "\"rule\": \"RSA encryption key length\",",
      "\"description\": \"Minimum acceptable RSA encryption key length\",",
      "\"value\": \"2048\"",
      "}]",
      "",
      "STRICT REQUIREMENTS:",
      "- You MUST respond ONLY with a valid JSON array.",
      "- You MUST NOT include any summaries, commentary, explanations, or additional text outside the JSON structure.",
      "- The description should be an actionable issue that can be used to CHECK if a rule is being enforced. For "
      "example, instead of \"name a security officer\", use something like \"verify there is a named security "
      "officer\""};
  std::string expected_policy;
  // The separator goes in front of each element but the first. The empty first element therefore
  // makes the text open with a newline: i=0 adds nothing, i=1 adds "\nYou are an expert...". The
  // single newline after the loop closes the last line.
  for (size_t i = 0; i < policy.size(); ++i) expected_policy += (i ? "\n" : "") + policy[i];
  expected_policy += "\n";
  EXPECT_EQ(std::string(micropolicy_prompt), expected_policy);
  // Unlike the two prompts above, this text has no newline at its end.
  EXPECT_EQ(std::string(no_memory_prompt_text),
            "You are an AI Agent executing a single-turn task. Do not read, write, or summarize any memory. Rely only "
            "on the task content and non-memory tools. Keep responses concise.");
}

// Runs this test program again with an environment and one test, returning its output.
std::string run_self(const std::string& test, const std::vector<std::string>& env) {
  // The limit is fixed for the life of a process, so another value can only be seen in a new one.
  // The link /proc/self/exe leads to the running test binary, which ties this helper to Linux. The
  // flag for disabled tests is needed because gtest would otherwise skip the target even when the
  // filter names it.
  auto r = corvantis::testing::run_process(
      {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
       "--gtest_filter=" + test},
      env);
  return r.out;
}

// The prefix keeps this out of normal runs. It asserts nothing and only prints a line for the
// parent process to search, so its LIMIT= and ERROR= forms must stay in step with the test below.
TEST(OrchestratorModule, DISABLED_PrintRecursionLimit) {
  try {
    // A malformed setting surfaces as a ValueError from this call, where it can be caught, and
    // does not stop the program while it loads.
    std::cout << "LIMIT=" << Orchestrator::default_recursion_limit() << "\n";
  } catch (const utils::ValueError& e) {
    std::cout << "ERROR=" << e.what() << "\n";
  }
}

TEST(OrchestratorModule, RecursionLimitIsReadWhenTheLibraryLoads) {
  // This must match the suite and test name above exactly. After a rename the filter would select
  // nothing, and the child would print neither LIMIT= nor ERROR=.
  const std::string t = "OrchestratorModule.DISABLED_PrintRecursionLimit";
  EXPECT_THAT(run_self(t, {}), HasSubstr("LIMIT=40\n"));
  // Blanks around the number are ignored, so " 25 " gives 25. The newline in the expected text
  // also stops a longer number such as 250 from matching.
  EXPECT_THAT(run_self(t, {"CV_RECURSION_LIMIT= 25 "}), HasSubstr("LIMIT=25\n"));
  EXPECT_THAT(run_self(t, {"CV_RECURSION_LIMIT=abc"}),
              HasSubstr("ERROR=invalid literal for int() with base 10: 'abc'\n"));
  // A fraction is refused and not cut down to 2.
  EXPECT_THAT(run_self(t, {"CV_RECURSION_LIMIT=2.5"}), HasSubstr("ERROR=invalid literal"));
  // Changing the environment later changes nothing: the value was read once.
  EnvGuard g("CV_RECURSION_LIMIT", "7");
  // The expected 40 is the default, so this check needs the test program itself to be started
  // without a different CV_RECURSION_LIMIT in its environment.
  EXPECT_EQ(Orchestrator::default_recursion_limit(), 40);
}

// ---------------------------------------------------------------------------------------------
// Message normalisation.

TEST(OrchestratorNormalisation, ContentToText) {
  // Null gives an empty text and not the word "None".
  EXPECT_EQ(Orchestrator::_content_to_text(Json()), "");
  EXPECT_EQ(Orchestrator::_content_to_text(Json("plain")), "plain");
  std::string cafe = "caf\xc3\xa9";
  EXPECT_EQ(Orchestrator::_content_to_text(Json::binary({cafe.begin(), cafe.end()})), cafe);
  // The byte 0xff can't occur in UTF-8, so it is replaced by U+FFFD, which is ef bf bd, and the
  // bytes around it survive. The literal is split before "b" because b is a hex digit and would be
  // read as part of the \xbd escape.
  EXPECT_EQ(Orchestrator::_content_to_text(Json::binary({'a', 0xff, 'b'})), "a\xef\xbf\xbd" "b");
  Json parts = Json::array({Json{{"type", "text"}, {"text", "first"}}, Json{{"type", "text"}, {"text", nullptr}},
                            Json("second")});
  // Three parts give two lines: the part whose text is null is dropped and leaves no blank line
  // between "first" and "second".
  EXPECT_EQ(Orchestrator::_content_to_text(parts), "first\nsecond");
  // When a part has both keys, "text" wins, and "content" is used only without it, as the next
  // check shows.
  EXPECT_EQ(Orchestrator::_content_to_text(Json::array({Json{{"text", "t"}, {"content", "c"}}})), "t");
  EXPECT_EQ(Orchestrator::_content_to_text(Json::array({Json{{"content", "c"}}})), "c");
  // A part with neither key is not lost: it is written out in Python's notation, with single
  // quotes.
  EXPECT_EQ(Orchestrator::_content_to_text(Json::array({Json{{"type", "image_url"}, {"url", "x"}}})),
            "{'type': 'image_url', 'url': 'x'}");
  // The "text" key is looked up only in mappings inside a list. A mapping passed by itself is
  // written out whole, even though it has that key.
  EXPECT_EQ(Orchestrator::_content_to_text(Json{{"text", "whole"}}), "{'text': 'whole'}");
  EXPECT_EQ(Orchestrator::_content_to_text(Json(42)), "42");
  EXPECT_EQ(Orchestrator::_content_to_text(Json::array()), "");
  // A list within the list is written out as one piece and not flattened to "a".
  EXPECT_EQ(Orchestrator::_content_to_text(Json::array({Json::array({"a"})})), "['a']");
}

TEST(OrchestratorNormalisation, NormalizeTaskInput) {
  EXPECT_EQ(Orchestrator::_normalize_task_input(Json("hi")), Json::parse(R"([{"role":"user","content":"hi"}])"));
  // An empty list still yields one user message with empty content, so the result has a message to
  // work on.
  EXPECT_EQ(Orchestrator::_normalize_task_input(Json::array()), Json::parse(R"([{"role":"user","content":""}])"));
  // A single mapping is wrapped in a list, and its role keeps its letter case here. Matching roles
  // in any case is left to _coerce_task_messages.
  EXPECT_EQ(Orchestrator::_normalize_task_input(Json{{"role", "SYSTEM"}, {"content", "x"}}),
            Json::parse(R"([{"role":"SYSTEM","content":"x"}])"));
  // Null and empty roles both become "user", and a bare value such as 5 becomes a user message
  // with the text "5".
  EXPECT_EQ(Orchestrator::_normalize_task_input(Json::array({Json{{"role", nullptr}, {"content", "a"}},
                                                              Json{{"role", ""}, {"content", "b"}}, Json(5)})),
            Json::parse(R"([{"role":"user","content":"a"},{"role":"user","content":"b"},{"role":"user","content":"5"}])"));
  // For message objects the content is the message's str() form, not its bare content, so the
  // expected value is built with the same call.
  EXPECT_EQ(Orchestrator::_normalize_task_input(std::vector<core::Message>{core::HumanMessage("hi")}),
            (Json::array({Json{{"role", "user"}, {"content", core::Message(core::HumanMessage("hi")).str()}}})));
}

TEST(OrchestratorNormalisation, CoerceTaskMessages) {
  std::vector<core::Message> conv{core::SystemMessage("s"), core::HumanMessage("h")};
  EXPECT_EQ(Orchestrator::_coerce_task_messages(conv), conv);
  // A list of role/content mappings is taken as it is: a list content stays a list.
  Json parts = Json::array({Json{{"text", "a"}}, Json{{"text", "b"}}});
  auto kept = Orchestrator::_coerce_task_messages(Json::array({Json{{"role", "user"}, {"content", parts}}}));
  ASSERT_EQ(kept.size(), 1u);
  // The content must still be the list of two parts. Joining it as _content_to_text does would
  // give "a\nb" and lose the structure.
  EXPECT_EQ(kept[0].content(), parts);
  // Roles in any letter case.
  auto msgs = Orchestrator::_coerce_task_messages(Json::array(
      {Json{{"role", "System"}, {"content", "s"}}, Json{{"role", "AI"}, {"content", "a"}},
       Json{{"role", "Assistant"}, {"content", "b"}}, Json{{"role", "tool"}, {"content", "t"}},
       Json{{"role", "human"}, {"content", "h"}}, Json{{"role", "other"}, {"content", "o"}}}));
  std::vector<std::string> kinds;
  for (const auto& m : msgs) kinds.push_back(m.class_name());
  // "AI" and "Assistant" both give an AIMessage. The role "tool" and the unknown "other" don't
  // fail but fall back to HumanMessage.
  EXPECT_EQ(kinds, (std::vector<std::string>{"SystemMessage", "AIMessage", "AIMessage", "HumanMessage", "HumanMessage",
                                             "HumanMessage"}));
  // A text becomes one human message; a later element that is not a mapping fails.
  auto one = Orchestrator::_coerce_task_messages(Json("task"));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_TRUE(one[0].is_human());
  EXPECT_THROW(Orchestrator::_coerce_task_messages(Json::array({Json{{"role", "user"}, {"content", "a"}}, Json("b")})),
               utils::TypeError);
}

// The empty subclass gives these tests a suite name of their own while they share the set-up of
// OrchestratorTest. The other fixtures derived from it below do the same.
class LogDetails : public OrchestratorTest {};

TEST_F(LogDetails, ToolCallsOutputsAndRepliesAreLoggedWithCuts) {
  auto orch = make();
  LogCapture logs;
  core::AIMessage call("", {core::ToolCall{.id = "c1", .name = "calculator", .args = Json{{"__arg1", "1+1"}}}});
  // The two outputs sit on either side of the cut. 500 characters are logged whole with no mark,
  // while 501 are cut to the first 500 and followed by "...".
  core::ToolMessage out500(std::string(500, 'x'), "c1", std::string("calculator"));
  // No tool name is given here, which the log line shows as "None".
  core::ToolMessage out501(std::string(501, 'y'), "c1");
  core::AIMessage reply("done");
  orch->_log_execution_details({.messages = {core::HumanMessage("q"), call, out500, out501, reply}}, "u", "t");
  auto lines = logs.messages(kModLogger);
  // Five messages give four lines. The human message is not logged, and the message carrying the
  // tool call has empty content, so it adds a Tool Call line but no Agent Response line.
  ASSERT_EQ(lines.size(), 4u);
  // For tool calls and replies the dots are there even when nothing was cut, unlike for tool
  // outputs.
  EXPECT_EQ(lines[0], "[u:t] Tool Call: calculator args={'__arg1': '1+1'}...");
  EXPECT_EQ(lines[1], "[u:t] Tool Output (calculator): " + std::string(500, 'x'));
  EXPECT_EQ(lines[2], "[u:t] Tool Output (None): " + std::string(500, 'y') + "...");
  EXPECT_EQ(lines[3], "[u:t] Agent Response: done...");
  logs.clear();
  orch->_log_execution_details({}, "u", "t");
  EXPECT_TRUE(logs.messages(kModLogger).empty());
}

// ---------------------------------------------------------------------------------------------
// Graph builders.

TEST(OrchestratorBuilders, SpecialistPromptAndMemoryTools) {
  utils::AgentConfig cfg;
  registry::Kitroster reg(cfg);
  // The generated prompt checked below lists these tools in the order of registration, after the
  // specialist's own tool.
  for (const char* n : {"search_commonvault", "search_guildvault", "search_banterhold", "search_personvault"})
    reg.register_tool(named_tool(n, std::string("Search ") + n));
  auto model = std::make_shared<corvantis::testing::ScriptedChatModel>("m");
  std::vector<core::ToolPtr> tools{named_tool("web_search", "Search the web")};
  auto agent = make_specialist({.name = "research_agent", .tools = &tools, .llm = model, .registry = &reg});
  // make_specialist gets a pointer to the list and adds the memory search tools to the caller's
  // own vector: 1 + 4 = 5. A caller that reuses the vector will find them in it.
  ASSERT_EQ(tools.size(), 5u);
  EXPECT_EQ(agent->tools().size(), 5u);
  EXPECT_EQ(agent->name(), "research_agent");
  EXPECT_TRUE(agent->checkpointer() != nullptr);
  // The name "research_agent" turns into the words "research agent" in the first sentence. Tool
  // lines are built from each tool's name and description, so a change to either alters the
  // prompt.
  EXPECT_EQ(*agent->prompt(),
            "You are a research agent.\n\nAVAILABLE TOOLS:\n- web_search: Search the web\n"
            "- search_commonvault: Search search_commonvault\n- search_guildvault: Search search_guildvault\n"
            "- search_banterhold: Search search_banterhold\n- search_personvault: Search search_personvault"
            "\n\nINSTRUCTIONS:\n- Assist ONLY with tasks related to the agent, or tasks that can be fulfilled by the "
            "tools provided.\n- After you're done with your tasks, respond to the supervisor directly.\n- Respond "
            "ONLY with the results of your work, do NOT include ANY other text.");

  std::vector<core::ToolPtr> has_banter{named_tool("search_banterhold", "mine")};
  auto a2 = Orchestrator::create_agent("agent", has_banter, model);
  (void)a2;
  std::vector<core::ToolPtr> t3{named_tool("search_banterhold", "mine")};
  auto a3 = make_specialist({.name = "agent", .tools = &t3, .llm = model, .registry = &reg});
  // The list already has a search_banterhold, so the registry's tool of that name is not added
  // beside it: 1 + 3 = 4, not 5.
  EXPECT_EQ(t3.size(), 4u);
  // The name "agent" leaves nothing to put before the final word, so two spaces remain in the
  // sentence.
  EXPECT_THAT(*a3->prompt(), StartsWith("You are a  agent.\n"));
  std::vector<core::ToolPtr> t4;
  auto a4 = make_specialist({.name = "SQL_database_expert", .tools = &t4, .llm = model, .registry = &reg});
  EXPECT_THAT(*a4->prompt(), StartsWith("You are a SQL database agent."));
  // This specialist gets an extra instruction at the end, joined directly to "other text." with no
  // space or line break between.
  EXPECT_THAT(*a4->prompt(), ::testing::EndsWith("other text.Do not assume or ask the user for the Database schema. "
                                                 "First use a query to determine this."));
  std::vector<core::ToolPtr> t5;
  auto a5 = make_specialist({.name = "SQL_database_expert", .tools = &t5, .llm = model, .prompt = "given",
                             .registry = &reg});
  // A given prompt replaces the generated text completely, including the tool list and the
  // database instruction. The memory tools are still added to the vector, which grows from 0 to 4.
  EXPECT_EQ(*a5->prompt(), "given");
  EXPECT_EQ(t5.size(), 4u);
}

class Construction : public OrchestratorTest {};

TEST_F(Construction, OrderLogLinesAndFields) {
  // The pointer is kept so that the master tools can later be searched for this very object and
  // not just for its name.
  auto standin = named_tool("search_banterhold");
  registry->register_tool(standin);
  registry->register_tool(named_tool("memory_probe"));
  LogCapture logs;
  // An empty base prompt counts as not given: the orchestrator falls back to single_agent_prompt,
  // as checked below.
  auto orch = make({.base_prompt = ""});
  auto lines = logs.messages(kModLogger);
  std::vector<std::string> expected_prefix = {
      "Initializing Orchestrator",
      "Using AgentConfig: provider=openai, model=fake-gpt",
      "Tool registry 'agent_tools' mapping missing. specific agent routing will be disabled, but tools will be "
      "available to the supervisor.",
      "Agent tool map keys: ['general_agent', 'memory_agent']",
      "Formatter LLM: fake-gpt (same_as_base=True)",
      "Orchestrator initialized (Stateless Mode)",
      "Compiling supervisor with langchain.create_agent"};
  // This has to be an ASSERT, because with fewer lines the iterator range in the next statement
  // would run past the end. Only the prefix is compared, so lines logged after it may vary.
  ASSERT_GE(lines.size(), expected_prefix.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + expected_prefix.size()), expected_prefix);
  EXPECT_TRUE(logs.contains("Orchestrator initialized with API info: {}"));
  EXPECT_FALSE(logs.contains("DEGRADED"));
  EXPECT_EQ(orch->base_prompt(), std::string(single_agent_prompt));
  EXPECT_EQ(orch->formatter_llm(), orch->base_llm());
  EXPECT_EQ(orch->llm_model(), "fake-gpt");
  EXPECT_EQ(orch->mem_ttl(), 90);
  EXPECT_EQ(orch->curr_counter(), 0u);
  // The test stops here on a null supervisor, since the next line dereferences it.
  ASSERT_TRUE(orch->supervisor());
  EXPECT_EQ(orch->supervisor()->name(), "supervisor");
  // The master tools are the registry's, in its order: the shipped calculator and memory tools
  // (the stand-in replaced the shipped search_banterhold in its place), then the probe.
  const std::vector<std::string> master = names_of(orch->master_tools());
  EXPECT_EQ(master, registry->list_tools());
  std::vector<std::string> all = kShippedTools;
  all.push_back("memory_probe");
  // Both sides are sorted because this check is about which tools are present. Their order is
  // covered by the comparison with list_tools above.
  EXPECT_EQ(sorted(master), sorted(all));
  EXPECT_EQ(master.back(), "memory_probe");
  EXPECT_EQ(std::count(orch->master_tools().begin(), orch->master_tools().end(), standin), 1);
  // The two groupings use different rules. memory_probe counts as a non-memory tool here, yet its
  // name puts it with the memory agent in the routing mapping. search_banterhold is the reverse:
  // left out here and not routed to the memory agent.
  EXPECT_EQ(names_of(orch->non_memory_tools()), (std::vector<std::string>{"calculator", "memory_probe"}));
  // The routing mapping's memory agent gets the tools named after memory, in registry order.
  auto routing = registry->agent_tools();
  ASSERT_TRUE(routing);
  EXPECT_EQ(names_of((*routing)["memory_agent"]), (std::vector<std::string>{"summarize_any_memory", "memory_probe"}));
  EXPECT_EQ(names_of((*routing)["general_agent"]), master);
  // Construction also hands its configuration to the tools module, which keeps it outside the
  // orchestrator object.
  EXPECT_EQ(tools::get_module_config()->org_id, config.org_id);
  // A second construction on the same registry finds the mapping.
  logs.clear();
  // The first construction stored its mapping in the registry, so this one logs the same keys
  // without the warning about a missing mapping.
  auto second = make();
  EXPECT_FALSE(logs.contains("mapping missing"));
  EXPECT_EQ(logs.count("Agent tool map keys: ['general_agent', 'memory_agent']"), 1u);
}

TEST_F(Construction, SettingsAndDeprecatedArguments) {
  LogCapture logs;
  {
    // Each value has a block of its own, so one guard has ended before the next begins. The
    // setting is read at construction, unlike the recursion limit, which is why make() must run
    // while the guard is alive.
    EnvGuard ttl("CV_MEMORY_SUMMARY_TTL", "15");
    EXPECT_EQ(make()->mem_ttl(), 15);
  }
  {
    EnvGuard ttl("CV_MEMORY_SUMMARY_TTL", "abc");
    // Text that is not a number falls back to the default of 90 without an error, where the
    // recursion limit would report a ValueError.
    EXPECT_EQ(make()->mem_ttl(), 90);
  }
  {
    EnvGuard ttl("CV_MEMORY_SUMMARY_TTL", "-3");
    // A negative number is taken as it is and not raised to zero or replaced by the default.
    EXPECT_EQ(make()->mem_ttl(), -3);
  }
  logs.clear();
  auto orch = make({.provider = "ollama", .llm_model = ""});
  EXPECT_TRUE(logs.contains("provider and llm_model parameters are deprecated. Set these in AgentConfig.llm instead."));
  EXPECT_EQ(orch->base_llm(), llm);          // the given model wins over the provider
  EXPECT_EQ(orch->llm_model(), "fake-gpt");  // an empty llm_model takes the configured name
  // A non-empty llm_model changes the reported name.
  EXPECT_EQ(make({.llm_model = "other"})->llm_model(), "other");
  auto fmt = std::make_shared<corvantis::testing::ScriptedChatModel>("fmt-model");
  logs.clear();
  auto with_fmt = make({.formatter_llm = fmt});
  EXPECT_TRUE(logs.contains("Formatter LLM: fmt-model (same_as_base=False)"));
}

TEST_F(Construction, ModelsComeFromTheFactoryAndItsErrorsEndTheConstruction) {
  LogCapture logs;
  // No model is passed, so the orchestrator has to get one from the factory, using the
  // configuration alone.
  Orchestrator orch(*registry, {.config = config});
  EXPECT_EQ(orch.base_llm()->model_name(), "fake-gpt");
  auto reqs = fake.chat_requests();
  ASSERT_GE(reqs.size(), 1u);  // the factory's verification ping
  EXPECT_EQ(message_of(reqs[0], "user"), "ping");

  auto bad = config;
  bad.llm.provider = "nope";
  // Degraded mode covers only the warm-up. With fail_fast off, an unknown provider still throws,
  // because there is no model to go on with.
  bad.fail_fast = false;
  logs.clear();
  try {
    Orchestrator o(*registry, {.config = bad});
    FAIL() << "expected ValueError";
  } catch (const utils::ValueError& e) {
    EXPECT_THAT(e.what(), StartsWith("Unknown LLM provider: "));
  }
  // The model is created before the warm-up, so neither a warm-up line nor the line reporting
  // success may appear.
  EXPECT_FALSE(logs.contains("Warm-up"));
  EXPECT_FALSE(logs.contains("Orchestrator initialized (Stateless Mode)"));
}

TEST_F(Construction, WarmUpFailFastAndDegradedMode) {
  kgraph::KGraphFactory::get_instance().reset();  // no graph of an earlier test in this process
  auto missing = config;
  missing.vector_store.index_path = (dir.path() / "no_index").string();
  LogCapture logs;
  try {
    make({.config = missing});
    FAIL() << "expected FatalInitializationError";
  } catch (const utils::FatalInitializationError& e) {
    EXPECT_EQ(e.component(), "VectorStore");
    EXPECT_THAT(e.what(), HasSubstr("FAISS index not found"));
    // The original error travels along as the cause, so a handler can still reach it behind the
    // fatal one.
    EXPECT_TRUE(e.cause() != nullptr);
  }
  // The vector store is opened first, and its failure ends the warm-up before the knowledge graph
  // is tried.
  EXPECT_FALSE(logs.contains("KnowledgeGraph"));

  // Without fail-fast, a failing vector store and a failing knowledge graph are both counted.
  auto degraded = missing;
  degraded.fail_fast = false;
  auto blocker = dir.path() / "blocker";
  // The temporary stream closes at the end of the statement, so the file is on disk before it is
  // used. As data_dir then names a regular file, no directory or file can be created beneath it,
  // which makes the knowledge graph fail.
  std::ofstream(blocker) << "not a directory";
  degraded.data_dir = blocker.string();
  logs.clear();
  auto orch = make({.config = degraded});
  EXPECT_TRUE(logs.contains("Warm-up: VectorStore init failed (degraded mode): FAISS index not found"));
  EXPECT_TRUE(logs.contains("Warm-up: KnowledgeGraph init failed (degraded mode): "));
  // The failure list keeps the order of the warm-up, so the vector store's message comes first.
  EXPECT_TRUE(logs.contains("Orchestrator initialized in DEGRADED mode with 2 failure(s): [\"FAISS index not found"));
}

// The warm-up opens the shared collection of no organisation and the configured organisation's,
// never a collection of an organisation named "global" that nobody configured; an organisation
// that is named "global" gets its own collection beside the shared one.
TEST_F(Construction, WarmUpOpensTheSharedAndTheConfiguredCollectionsOnly) {
  struct Case {
    std::string org;
    std::vector<std::string> collections;
  };
  // An organisation named "global" would otherwise get "global_global" plus the tag, the very name
  // of its shared collection. The first 16 hex digits of the name's SHA-256 digest keep the two
  // apart.
  const std::string digest_of_global = core::sha256_hex("global").substr(0, 16);
  const std::string tag = "_text_embedding_3_small";  // the embedding model's
  const std::vector<Case> cases = {
      {"acme", {"acme_acme" + tag, "acme_global" + tag}},
      {"global", {"global_global_" + digest_of_global + tag, "global_global" + tag}},
  };
  for (const auto& c : cases) {
    // Each case has a new server, so collections of the first can't show up in the second. It is
    // declared before the orchestrator and therefore outlives it, as locals are destroyed in
    // reverse order.
    corvantis::testing::FakeMilvusServer milvus;
    milvus.start();
    auto on_milvus = config;
    on_milvus.org_id = c.org;
    on_milvus.vector_store.provider = "milvus";
    on_milvus.vector_store.milvus.uri = milvus.uri();
    on_milvus.vector_store.milvus.fallback_dim = 16;
    on_milvus.vector_store.milvus.timeout = 5.0;
    auto orch = make({.config = on_milvus});
    // The whole list is compared, so one collection too many fails as surely as a missing one.
    EXPECT_EQ(milvus.collections_named(), c.collections) << c.org;
  }
}

// ---------------------------------------------------------------------------------------------
// Shared instance.

class SharedInstance : public OrchestratorTest {};

TEST_F(SharedInstance, EightThreadsConstructOnce) {
  LogCapture logs;
  // The vector has its full size from the start, so each thread writes only its own element, with
  // no lock and no reallocation under way.
  std::vector<std::shared_ptr<Orchestrator>> got(8);
  std::vector<std::thread> threads;
  // The flag holds the threads back until all eight exist. Without it the first could finish its
  // construction before the last is started, and the calls would hardly overlap.
  std::atomic<bool> go{false};
  // The index is captured by value because the loop goes on changing i while the threads run. The
  // rest is captured by reference, which is sound because the threads are joined within this test.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      got[i] = Orchestrator::get_instance({.kitroster = registry.get(), .llm = llm, .config = config});
    });
  go = true;
  // The results may be read only after every thread has been joined.
  for (auto& t : threads) t.join();
  for (auto& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_EQ(logs.count("Initializing Orchestrator"), 1u);
  // Later calls ignore their arguments; a directly built orchestrator is never the shared one.
  EXPECT_EQ(Orchestrator::get_instance(), got[0]);
  // No kitroster is needed once the instance exists, and the different prompt neither changes it
  // nor causes an error.
  EXPECT_EQ(Orchestrator::get_instance({.base_prompt = "other"}), got[0]);
  auto direct = make();
  EXPECT_NE(Orchestrator::get_instance().get(), direct.get());
  // reset forgets it; the old object keeps working for whoever holds it.
  Orchestrator::reset();
  // The second call finds nothing to forget and must do no harm.
  Orchestrator::reset();
  auto fresh = Orchestrator::get_instance({.kitroster = registry.get(), .llm = llm, .config = config});
  // The old object is still held in got, so the new one can't reuse its address and the comparison
  // is meaningful.
  EXPECT_NE(fresh, got[0]);
  EXPECT_EQ(got[0]->_build_memory_summary(Json::object()), "");
}

TEST_F(SharedInstance, FailedConstructionLeavesTheSlotEmpty) {
  try {
    // This needs an empty slot at the start. An instance left by an earlier test would be returned
    // without an error, and the test would reach FAIL().
    Orchestrator::get_instance();
    FAIL();
  } catch (const utils::ValueError& e) {
    EXPECT_STREQ(e.what(), "Orchestrator.get_instance requires kitroster on first call");
  }
  auto missing = config;
  missing.vector_store.index_path = (dir.path() / "no_index").string();
  EXPECT_THROW(Orchestrator::get_instance({.kitroster = registry.get(), .llm = llm, .config = missing}),
               utils::FatalInitializationError);
  EXPECT_THROW(Orchestrator::get_instance(), utils::ValueError);  // still empty
  // The earlier failures must not block later attempts: with a usable configuration the same call
  // succeeds and fills the slot, and the call without arguments then returns that instance.
  auto ok = Orchestrator::get_instance({.kitroster = registry.get(), .llm = llm, .config = config});
  EXPECT_TRUE(ok);
  EXPECT_EQ(Orchestrator::get_instance(), ok);
}

}  // namespace
}  // namespace corvantis::agents
