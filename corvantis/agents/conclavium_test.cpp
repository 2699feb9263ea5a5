// The hierarchical orchestrator up to its plan (requests end to end: conclavium_workflow_test.cpp):
// construction, tool allocation, the registry tool adapter, specialist exchanges and JSON recovery,
// against the project's fake OpenAI-compatible service.
#include "corvantis/agents/conclavium_test_support.hpp"

namespace corvantis::agents {
namespace {

using namespace conclavium_test_support;

// ------------------------------------------------------------------ construction

TEST_F(HierTest, ModelConfigurationFromTheSettingsAndTheEnvironment) {
  // One row is one construction: toml is written as the settings file, environment is set around
  // it, and options are the caller's own arguments, so a row can set the same value in more than
  // one place and show which one wins.
  struct Case {
    std::string name;
    std::string toml;
    std::map<std::string, std::string> environment;
    HierarchicalOptions options;
    Json expected;  // the configuration, or {"error": substring}
  };
  // The key as a quoted TOML string, ready to be pasted into the settings text; the expected
  // configurations use the bare kKey.
  const std::string k = "\"" + kKey + "\"";
  // Timeouts end as whole seconds: the text "60" gives 60 and 7.9 is cut to 7, while true, inf and
  // "soon" are refused, each with its own message. "OpenAI" is refused as an argument, which keeps
  // its case, but accepted from LLM_PROVIDER, which is lower-cased first. The ollama rows expect
  // neither an api_key nor a timeout.
  const std::vector<Case> cases = {
      {"nothing", "", {}, {}, {{"error", "OPENAI_API_KEY is required for AutoGen OpenAI configuration."}}},
      {"key only", "OPENAI_API_KEY = " + k + "\n", {}, {},
       {{"config_list", {{{"model", "gpt-4o-mini"}, {"api_key", kKey}}}}, {"timeout", 120}}},
      {"base url and timeout text",
       "OPENAI_API_KEY = " + k + "\nOPENAI_BASE_URL = \"http://127.0.0.1:9/v1\"\nLLM_TIMEOUT = \"60\"\n", {}, {},
       {{"config_list", {{{"model", "gpt-4o-mini"}, {"api_key", kKey}, {"api_base", "http://127.0.0.1:9/v1"}}}},
        {"timeout", 60}}},
      {"fractional timeout", "OPENAI_API_KEY = " + k + "\nLLM_TIMEOUT = 7.9\n", {}, {},
       {{"config_list", {{{"model", "gpt-4o-mini"}, {"api_key", kKey}}}}, {"timeout", 7}}},
      {"environment", "", {{"OPENAI_API_KEY", kKey}, {"OPENAI_BASE_URL", "http://127.0.0.1:8/v1"}, {"LLM_TIMEOUT", "33"}},
       {}, {{"config_list", {{{"model", "gpt-4o-mini"}, {"api_key", kKey}, {"api_base", "http://127.0.0.1:8/v1"}}}},
            {"timeout", 33}}},
      {"settings before environment", "OPENAI_API_KEY = " + k + "\nLLM_TIMEOUT = 5\n",
       {{"OPENAI_API_KEY", "sk-env"}, {"LLM_TIMEOUT", "99"}}, {},
       {{"config_list", {{{"model", "gpt-4o-mini"}, {"api_key", kKey}}}}, {"timeout", 5}}},
      {"ollama", "", {}, {.provider = "ollama"},
       {{"config_list", {{{"model", "gemma2:9b"}, {"base_url", "http://127.0.0.1:11434"}, {"provider", "ollama"}}}}}},
      {"ollama settings", "\"OLLAMA.HOST\" = \"http://10.0.0.2:11434\"\n\"OLLAMA.MODEL\" = \"llama3\"\n", {},
       {.provider = "ollama"},
       {{"config_list", {{{"model", "llama3"}, {"base_url", "http://10.0.0.2:11434"}, {"provider", "ollama"}}}}}},
      {"given provider keeps its case", "OPENAI_API_KEY = " + k + "\n", {}, {.provider = "OpenAI"},
       {{"error", "Unsupported AutoGen provider 'OpenAI'. Provide llm_config explicitly."}}},
      {"configured provider is lower-cased", "LLM_PROVIDER = \"OpenAI\"\nOPENAI_API_KEY = " + k + "\n", {}, {},
       {{"config_list", {{{"model", "gpt-4o-mini"}, {"api_key", kKey}}}}, {"timeout", 120}}},
      {"empty provider is absent", "LLM_PROVIDER = \"ollama\"\n", {}, {.provider = ""},
       {{"config_list", {{{"model", "gemma2:9b"}, {"base_url", "http://127.0.0.1:11434"}, {"provider", "ollama"}}}}}},
      {"unknown configured provider", "LLM_PROVIDER = \"mistral\"\n", {}, {},
       {{"error", "Unsupported AutoGen provider 'mistral'. Provide llm_config explicitly."}}},
      {"model argument wins", "OPENAI_API_KEY = " + k + "\nOPENAI_MODEL = \"gpt-4.1\"\n", {}, {.llm_model = "gpt-4o"},
       {{"config_list", {{{"model", "gpt-4o"}, {"api_key", kKey}}}}, {"timeout", 120}}},
      {"configured model", "OPENAI_API_KEY = " + k + "\nOPENAI_MODEL = \"gpt-4.1\"\n", {}, {},
       {{"config_list", {{{"model", "gpt-4.1"}, {"api_key", kKey}}}}, {"timeout", 120}}},
      {"timeout not an integer", "OPENAI_API_KEY = " + k + "\nLLM_TIMEOUT = \"soon\"\n", {}, {},
       {{"error", "invalid literal for int() with base 10: 'soon'"}}},
      {"timeout not a number", "OPENAI_API_KEY = " + k + "\nLLM_TIMEOUT = true\n", {}, {},
       {{"error", "LLM_TIMEOUT must be an integer or integer text"}}},
      {"timeout infinite", "OPENAI_API_KEY = " + k + "\nLLM_TIMEOUT = inf\n", {}, {},
       {{"error", "LLM_TIMEOUT must be a finite number of seconds"}}},
      {"provider not text", "LLM_PROVIDER = 5\n", {}, {}, {{"error", "LLM_PROVIDER must be text"}}},
      {"given mapping, even empty", "", {}, {.llm_config = Json::object()}, Json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // ORG_ID is appended to the case's text, so a non-empty toml must end with a newline and must
    // not open a table, or the setting would no longer stand at the top level.
    write_settings(c.toml + "ORG_ID = \"acme\"\n");
    // The guards are kept in a vector so that they live until the end of the iteration, past the
    // construction below. A guard local to the inner loop would be gone before the orchestrator
    // reads the environment.
    std::vector<std::unique_ptr<EnvGuard>> guards;
    for (const auto& [n, v] : c.environment) guards.push_back(std::make_unique<EnvGuard>(n, v));
    // The key "error" marks a row that must fail; no expected configuration has a key of that
    // name.
    if (c.expected.contains("error")) {
      try {
        HierarchicalAutoGenOrchestrator h(*registry, c.options);
        // Reached only when the constructor did not throw. ADD_FAILURE records the failure without
        // leaving the test, so the remaining rows still run.
        ADD_FAILURE() << "constructed";
      } catch (const utils::Error& e) {
        EXPECT_THAT(e.what(), HasSubstr(c.expected["error"].get<std::string>()));
        EXPECT_THAT(e.what(), Not(HasSubstr("Hier#")));
      }
      continue;
    }
    HierarchicalAutoGenOrchestrator h(*registry, c.options);
    EXPECT_EQ(h.llm_config(), c.expected);
    EXPECT_EQ(h.llm_config().dump(), c.expected.dump());  // key order too
    EXPECT_EQ(h._current_identity()["org_id"], "acme");
  }
}

TEST_F(HierTest, ArgumentChecksComeBeforeAnythingIsBuiltAndTheLimitIsAtLeastOne) {
  LogCapture logs;
  EXPECT_THROW(HierarchicalAutoGenOrchestrator(*registry, {.llm_config = Json("gpt")}), utils::TypeError);
  // A successful construction logs this line, as the test of the construction identity checks, so
  // its absence shows that the bad llm_config was refused before that point.
  EXPECT_FALSE(logs.contains("initialized with API info"));
  // Limits below one are raised to one rather than refused: 0 and -3 both become 1, while 1 and 7
  // stay as given.
  for (const auto& [given, kept] : std::vector<std::pair<long long, long long>>{{0, 1}, {-3, 1}, {1, 1}, {7, 7}}) {
    EXPECT_EQ(make({.max_tools_per_agent = given})->max_tools_per_agent(), kept) << given;
  }
  EXPECT_EQ(make()->max_tools_per_agent(), 10);
}

TEST_F(HierTest, TheConfiguredOrganisationIsKeptInItsTextForm) {
  // A setting that is not text (a number, a truth value) names the organisation by its text form,
  // in the construction identity as in the identity of every request.
  const std::pair<std::string, std::string> cases[] = {{"ORG_ID = 5\n", "5"}, {"ORG_ID = true\n", "True"},
                                                       {"ORG_ID = \"acme\"\n", "acme"}};
  // The truth value becomes "True", with the capital of Python's text form, not the "true" of TOML
  // or JSON. Comparing with Json(text) also checks the type: a number 5 would not equal the string
  // "5".
  for (const auto& [toml, text] : cases) {
    SCOPED_TRACE(toml);
    write_settings(toml);
    auto h = make();
    EXPECT_EQ(h->_current_identity()["org_id"], Json(text));
    EXPECT_EQ(h->_tool_config_payload()["configurable"]["org_id"], Json(text));
    // An empty request names no organisation, so the one from the settings has to fill in.
    EXPECT_EQ(h->_resolve_identity(Json::object())["org_id"], Json(text));
  }
}

TEST_F(HierTest, CoordinatorSpecialistsAndTheConstructionIdentity) {
  write_settings("ORG_ID = \"acme\"\n");
  // The capture has to exist before make(), because the line it looks for is written during
  // construction.
  LogCapture logs;
  auto h = make();
  EXPECT_TRUE(logs.contains("HierarchicalAutoGenOrchestrator initialized with API info: {}"));
  EXPECT_EQ(h->logger()->name(), "HierarchicalAutoGenOrchestrator");
  // Addresses are compared: the orchestrator refers to the caller's registry and keeps no copy, so
  // the registry has to outlive it.
  EXPECT_EQ(&h->registry(), registry.get());
  // A fatal check, since the lines below dereference both pointers.
  ASSERT_TRUE(h->_orchestrator_agent() && h->_orchestrator_controller());
  EXPECT_EQ(h->_orchestrator_agent()->name(), "orchestrator");
  EXPECT_EQ(h->_orchestrator_agent()->system_message(),
            "You are the Corvantis orchestrator. Coordinate specialists using memory and knowledge graph tools.");
  EXPECT_EQ(h->_orchestrator_controller()->name(), "workflow_controller");
  EXPECT_EQ(h->_orchestrator_controller()->code_execution_config(), Json(false));
  // The order of the keys counts as well as their names; the allocation test below relies on it
  // when two roles are equally full.
  EXPECT_EQ(h->specialists().keys(), kRoleOrder);
  EXPECT_EQ(h->_tool_bindings().keys(), kRoleOrder);
  const std::vector<std::string> roles = {
      "Collect data from tools, search, and memory for downstream processing.",
      "Clean and transform retrieved data into structured insights.",
      "Prioritise actions leveraging memory, knowledge graph, and current goals.",
      "Assemble a final report or user-facing response summarising all outcomes."};
  // roles is read with the index of kRoleOrder, so a role added there needs its text at the same
  // place in roles, or roles[i] reads past the end.
  for (size_t i = 0; i < kRoleOrder.size(); ++i) {
    const SpecialistAgent& s = h->specialists().at(kRoleOrder[i]);
    EXPECT_EQ(s.name, kRoleOrder[i]);
    EXPECT_EQ(s.role, roles[i]);
    EXPECT_EQ(s.agent->name(), kRoleOrder[i]);
    EXPECT_EQ(s.agent->system_message(), roles[i]);
    EXPECT_EQ(s.agent->llm_config(), fake_config());
    EXPECT_EQ(s.controller->name(), kRoleOrder[i] + "_controller");
    EXPECT_EQ(s.controller->human_input_mode(), "NEVER");
    EXPECT_EQ(s.controller->code_execution_config(), Json(false));
    // No tool was registered before make(), so neither the record nor the assistant may list one.
    EXPECT_TRUE(s.tool_signatures.empty());
    EXPECT_TRUE(s.agent->function_names().empty());
  }
  const Json identity = Json{{"user_id", "system"}, {"thread_id", "shared"}, {"org_id", "acme"}, {"security_level", "system"}};
  // Comparing the dumped text checks the order of the keys too.
  EXPECT_EQ(h->_current_identity().dump(), identity.dump());
  Json payload = h->_tool_config_payload();
  EXPECT_EQ(payload.dump(), Json({{"configurable", identity}}).dump());
  // The payload belongs to the caller: changing it must not reach the identity held by the
  // orchestrator, or one tool call could alter the identity of the next.
  payload["configurable"]["user_id"] = "changed";
  EXPECT_EQ(h->_current_identity()["user_id"], "system");

  EXPECT_EQ(std::string(HierarchicalAutoGenOrchestrator::PLAN_PROMPT), kPlanPrompt);
}

// ------------------------------------------------------------------ allocation

TEST_F(HierTest, ToolsAreSpreadOverTheRolesByCueAndSoftCap) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> tools;  // name, description
    long long cap;
    std::vector<std::string> roles;  // per tool, in registry order
  };
  const std::string dr = "data_retrieval", dp = "data_processing", dm = "decision_making", og = "output_generation";
  // Makes n tools named search_0, search_1 and so on. Each carries the same cue for
  // data_retrieval, so only the cap can push one of them to another role.
  auto searches = [](int n) {
    std::vector<std::pair<std::string, std::string>> out;
    for (int i = 0; i < n; ++i) out.push_back({"search_" + std::to_string(i), "Finds things."});
    return out;
  };
  // Nine searches with cap two: 0 and 1 fill data_retrieval, 2 to 4 go to the three empty roles in
  // role order, and 5 to 7 bring those to two each. All roles are then full, so search_8 goes to
  // the first of the equally filled ones, data_retrieval, which ends with three. The cap steers
  // the spread but drops no tool.
  const std::vector<Case> cases = {
      {"first role wins", {{"web_report", "Makes reports from the web."}}, 10, {dr}},
      {"name is lower-cased", {{"MemorySearch", "Looks up."}}, 10, {dr}},
      {"description cue", {{"tool_a", "Will RENDER a chart."}}, 10, {og}},
      {"stem priorit in any case", {{"tool_b", "PRIORITIZE the backlog."}}, 10, {dm}},
      {"british spelling matches no cue", {{"tool_c", "Summarise text."}, {"tool_d", "Summarise more."}}, 10, {dr, dp}},
      {"no cue goes to the least filled", {{"fetch_a", "x"}, {"plain", "y"}, {"plain2", "z"}}, 10, {dr, dp, dm}},
      {"cap two, three searches", searches(3), 2, {dr, dr, dp}},
      {"cap two, five searches", searches(5), 2, {dr, dr, dp, dm, og}},
      {"cap two, nine searches", searches(9), 2, {dr, dr, dp, dm, og, dp, dm, og, dr}},
      {"cap one, five searches", searches(5), 1, {dr, dp, dm, og, dr}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an empty registry, or the tools of earlier cases would be allocated again.
    // Replacing it here is allowed only because the orchestrator of the previous iteration, which
    // refers to the old registry, is already gone.
    registry = std::make_unique<registry::Kitroster>(utils::AgentConfig{});
    // The order of registration is part of the input, since each placement depends on how full the
    // roles already are.
    for (const auto& [n, d] : c.tools) registry->register_tool(plain_tool(n, d));
    auto h = make({.llm_config = Json::object(), .max_tools_per_agent = c.cap});
    // One slot per tool, in the order of c.tools. A tool that no role received leaves its slot
    // empty and so fails the comparison with c.roles.
    std::vector<std::string> got(c.tools.size());
    size_t total = 0;
    for (const auto& [role, bindings] : h->_tool_bindings()) {
      for (const ToolBinding& b : bindings) {
        for (size_t i = 0; i < c.tools.size(); ++i)
          if (c.tools[i].first == b.tool->name()) got[i] = role;
        // Counts bindings, not tools. A tool bound to two roles would only overwrite its slot in
        // got, but it would push total above the number of tools.
        ++total;
        // Registered as a function of that role's assistant only, with its signature in the record.
        const SpecialistAgent& s = h->specialists().at(role);
        EXPECT_TRUE(s.agent->has_function(b.tool->name()));
        size_t holders = 0;
        // Asks all the specialists, not just this one, so a function registered with a second
        // assistant is found even if no binding records it.
        for (const auto& [r2, s2] : h->specialists()) holders += s2.agent->has_function(b.tool->name()) ? 1 : 0;
        EXPECT_EQ(holders, 1u);
        bool listed = false;
        for (const Json& sig : s.tool_signatures) listed |= sig["function"]["name"] == b.tool->name();
        EXPECT_TRUE(listed);
      }
    }
    EXPECT_EQ(total, c.tools.size());
    EXPECT_EQ(got, c.roles);
  }
  registry = std::make_unique<registry::Kitroster>(utils::AgentConfig{});
  auto empty = make();
  for (const auto& [role, bindings] : empty->_tool_bindings()) EXPECT_TRUE(bindings.empty()) << role;
}

// An empty model configuration: functions are registered, no signature is added to the agents,
// the records still list them, and an exchange answers without any request.
TEST_F(HierTest, AFalsyConfigurationRegistersFunctionsButNoSignatures) {
  Recorded rec;
  // Tools are allocated during construction, so the tool has to be registered before make().
  registry->register_tool(recording_tool("fetch_weather", kCitySchema, rec));
  auto h = make({.llm_config = Json::object()});
  const SpecialistAgent& s = h->specialists().at("data_retrieval");
  EXPECT_EQ(s.agent->model(), nullptr);
  EXPECT_TRUE(s.agent->has_function("fetch_weather"));
  EXPECT_TRUE(s.agent->tool_signatures().empty());
  // The record and the assistant differ on purpose here: the record still describes the tool,
  // while the assistant, having no model to offer it to, holds no signature.
  ASSERT_EQ(s.tool_signatures.size(), 1u);
  EXPECT_EQ(s.tool_signatures[0]["function"]["name"], "fetch_weather");
  // Cleared just before the exchange, so the check after it concerns this run alone.
  fake.clear_requests();
  auto [reply, record] = s.run("anything");
  EXPECT_EQ(reply, "");
  EXPECT_TRUE(fake.requests().empty());
}

// ------------------------------------------------------------------ the registry tool adapter

TEST_F(HierTest, TheAdapterHandsToolsTheRequestIdentityNeverTheModels) {
  write_settings("ORG_ID = \"acme\"\n");
  Recorded with, without, failing;
  auto h = make();
  const Json payload = h->_tool_config_payload();
  // An identity as a model might invent it in its arguments; it must be replaced or removed, never
  // passed on.
  const Json forged = Json{{"configurable", {{"user_id", "mallory"}, {"org_id", "evil"}}}};
  // The lambda holds h by reference, so h has to outlive each binding that calls it.
  auto factory = [&h] { return h->_tool_config_payload(); };

  ToolBinding wants{recording_tool("wants", kConfigSchema, with), factory};
  auto f = wants.as_callable();
  // The first call has no config and the second a forged one. Both must reach the tool with the
  // orchestrator's payload, so the adapter fills in the value when it is absent and overwrites it
  // when it is present.
  EXPECT_EQ(f(Json{{"city", "Paris"}}), "done");
  EXPECT_EQ(f(Json{{"city", "Rome"}, {"config", forged}}), "done");
  ASSERT_EQ(with.args.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(with.args[i]["config"], payload);
    EXPECT_EQ(with.run_configs[i], payload);
  }
  EXPECT_EQ(with.args[1]["city"], "Rome");

  ToolBinding plain{recording_tool("plain", kCitySchema, without, Json::array({1, 2})), factory};
  // This tool's schema takes no config, so the forged one is removed from the arguments and the
  // tool sees only the city. The real identity still arrives as the run configuration. The array
  // result comes back as JSON, not as text.
  EXPECT_EQ(plain.as_callable()(Json{{"city", "Oslo"}, {"config", forged}}), Json::array({1, 2}));
  ASSERT_EQ(without.args.size(), 1u);
  EXPECT_EQ(without.args[0], (Json{{"city", "Oslo"}}));
  EXPECT_EQ(without.run_configs[0], payload);
  // Arguments must be an object of named values. An array is refused before the tool runs, which
  // the unchanged count of one on the next line shows.
  EXPECT_THROW(plain.as_callable()(Json::array({"Oslo"})), utils::TypeError);
  EXPECT_EQ(without.args.size(), 1u);

  // Signatures: "config" is never advertised.
  const Json sig = wants.signature();
  EXPECT_EQ(sig["function"]["parameters"],
            (Json{{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}, {"required", {"city"}}}));
  EXPECT_EQ(sig["function"]["description"], "Records its calls.");

  // A failing tool: one warning with the traceback, the same error again.
  auto bad = core::StructuredTool::from_function("bad", "", Json::object(), [](const Json&, const Json&) -> Json {
    throw utils::KeyError("boom");
  });
  ToolBinding failing_binding{bad, factory};
  // The capture stays open through the signature calls below, so the later check for debug lines
  // covers them as well.
  LogCapture logs;
  EXPECT_THROW(failing_binding.as_callable()(Json::object()), utils::KeyError);
  const auto warnings = logs.messages(kLogger, spdlog::level::warn);
  // The adapter logs and throws the error again; a second warning would mean that the same failure
  // is reported twice.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], ::testing::StartsWith("Tool 'bad' invocation failed: boom"));
  EXPECT_THAT(warnings[0], HasSubstr("KeyError"));
  // An empty description falls back to the name; no schema gives the default parameters.
  const Json bad_sig = failing_binding.signature();
  EXPECT_EQ(bad_sig.dump(), Json({{"type", "function"},
                                  {"function",
                                   {{"name", "bad"},
                                    {"description", "bad"},
                                    {"parameters", {{"type", "object"}, {"properties", Json::object()}, {"required", Json::array()}}}}}})
                                .dump());
  // An empty schema gets the default parameters silently. The debug line is kept for a schema that
  // was given but cannot be used, as in the loop further down.
  EXPECT_TRUE(logs.messages(kLogger, spdlog::level::debug).empty());

  // Cancellation passes without the warning.
  auto cancelled = core::StructuredTool::from_function("stop", "s", Json::object(), [](const Json&, const Json&) -> Json {
    throw utils::RequestCancelled("u", "t");
  });
  // Drops the warning left by the failing tool, so the check below can ask for no message at any
  // level.
  logs.clear();
  const ToolBinding cancelled_binding{cancelled, factory};
  EXPECT_THROW(cancelled_binding.as_callable()(Json::object()), utils::RequestCancelled);
  EXPECT_TRUE(logs.messages(kLogger).empty());

  // A schema that cannot describe named arguments gets the default parameters and one debug line
  // naming the tool; a usable one is kept as given, without the line.
  const Json kDefaultParameters = {{"type", "object"}, {"properties", Json::object()}, {"required", Json::array()}};
  // The flag says whether the defaults are expected. The first three fail for properties that are
  // no object, a type other than object, and a required that is text instead of a list. The fourth
  // lacks a type and is still usable; it comes back without one added.
  const std::vector<std::pair<Json, bool>> schemas = {
      {Json{{"type", "object"}, {"properties", 5}}, true},
      {Json{{"type", "string"}}, true},
      {Json{{"type", "object"}, {"properties", Json::object()}, {"required", "city"}}, true},
      {Json{{"properties", {{"city", {{"type", "string"}}}}}}, false},
      {Json{{"title", "T"}, {"type", "object"}, {"properties", {{"n", {{"type", "integer"}}}}}, {"required", {"n"}}},
       false},
  };
  for (const auto& [schema, defaulted] : schemas) {
    // The capture is shared by all the rounds, so without this an earlier debug line would count
    // against a later schema.
    logs.clear();
    auto odd = core::StructuredTool::from_function("odd", "d", schema, [](const Json&, const Json&) -> Json { return 1; });
    const Json parameters = ToolBinding{odd, factory}.signature()["function"]["parameters"];
    EXPECT_EQ(parameters, defaulted ? kDefaultParameters : schema) << schema.dump();
    const auto debug = logs.messages(kLogger, spdlog::level::debug);
    EXPECT_EQ(debug, defaulted ? std::vector<std::string>{"Falling back to default schema for tool odd"}
                               : std::vector<std::string>{})
        << schema.dump();
  }

  // The free function adds nothing itself: null parameters are an error, and a bare object type is
  // used as it stands. The defaults therefore come from ToolBinding::signature, which has to
  // choose them before calling it.
  EXPECT_THROW(_tool_signature("n", "d", nullptr), utils::TypeError);
  EXPECT_EQ(_tool_signature("n", "d", Json{{"type", "object"}}).dump(),
            R"({"type":"function","function":{"name":"n","description":"d","parameters":{"type":"object"}}})");
}

// ------------------------------------------------------------------ specialist exchanges

TEST_F(HierTest, OneExchangeWithARegistryToolRound) {
  write_settings("ORG_ID = \"acme\"\n");
  // The rules go by the last message. The user's text about the weather is answered with a tool
  // call carrying a forged config; the tool's result is answered with the final text. "Something
  // else." meets neither rule and gets the default, which the second exchange below uses.
  fake.load_script(Json{
      {"rules", Json::array({rule({{"last_role", "user"}, {"tool_name", "fetch_weather"}, {"last_message_contains", "weather"}},
                                  {{"content", ""},
                                   {"tool_calls", Json::array({Json{{"id", "call_w"},
                                                                    {"name", "fetch_weather"},
                                                                    {"arguments",
                                                                     {{"city", "Paris"},
                                                                      {"config", {{"configurable", {{"user_id", "mallory"},
                                                                                                    {"org_id", "evil"}}}}}}}}})}}),
                             rule({{"last_role", "tool"}}, {{"content", " It is sunny in Paris. \n"}})})},
      {"default", {{"content", "plain answer"}}}});
  Recorded weather, report;
  registry->register_tool(recording_tool("fetch_weather", kConfigSchema, weather, "sunny"));
  registry->register_tool(recording_tool("write_report", kCitySchema, report));
  auto h = make();
  // Leaves only the requests of the exchange below, which are counted exactly.
  fake.clear_requests();
  const SpecialistAgent& s = h->specialists().at("data_retrieval");
  auto [reply, record] = s.run("Collect the weather in Paris.");
  EXPECT_EQ(reply, "It is sunny in Paris.");

  auto reqs = fake.chat_requests();
  // One request leads to the tool call and one carries its result back.
  ASSERT_EQ(reqs.size(), 2u);
  for (const Json& body : reqs) {
    // Two tools are registered but only one is offered: write_report belongs to another role, so
    // this specialist's model never sees it.
    ASSERT_EQ(body["tools"].size(), 1u);
    EXPECT_EQ(body["tools"][0], s.tool_signatures[0]);
    EXPECT_FALSE(body["tools"][0]["function"]["parameters"]["properties"].contains("config"));
  }
  EXPECT_EQ(reqs[0]["messages"][0]["content"], "Collect data from tools, search, and memory for downstream processing.");
  ASSERT_EQ(weather.args.size(), 1u);
  const Json expected_config =
      Json{{"configurable", {{"user_id", "system"}, {"thread_id", "shared"}, {"org_id", "acme"}, {"security_level", "system"}}}};
  // The arguments and the run configuration both carry the construction identity, although the
  // scripted call named mallory and evil.
  EXPECT_EQ(weather.args[0]["config"], expected_config);
  EXPECT_EQ(weather.run_configs[0], expected_config);
  EXPECT_TRUE(report.args.empty());

  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("chat_id", "history", "human_inputs"));
  std::vector<std::string> roles;
  for (const Json& m : record["history"]) roles.push_back(m["role"]);
  // The blank assistant message that carried the tool call stays in the history, between the
  // question and the tool's answer.
  EXPECT_THAT(roles, ElementsAre("user", "assistant", "tool", "assistant"));
  EXPECT_EQ(record["history"][0]["content"], "Collect the weather in Paris.");
  EXPECT_EQ(record["history"][2]["content"], "sunny");
  EXPECT_EQ(record["human_inputs"], Json::array());

  // The next exchange on the same specialist sees nothing of this one.
  fake.clear_requests();
  auto [second, second_record] = s.run("Something else.");
  EXPECT_EQ(second, "plain answer");
  reqs = fake.chat_requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Just the system message and the new question; anything left from the first exchange would make
  // the list longer.
  ASSERT_EQ(reqs[0]["messages"].size(), 2u);
  EXPECT_EQ(reqs[0]["messages"][1]["content"], "Something else.");
  EXPECT_EQ(second_record["history"].size(), 2u);
}

TEST_F(HierTest, TheReplyTextFallsBackThroughTheHistoryAndTheDefaultReply) {
  auto history = [](std::vector<Json> msgs) {
    core::ChatResult r;
    r.chat_history = Json(std::move(msgs));
    return r;
  };
  auto msg = [](const std::string& role, Json content) { return Json{{"role", role}, {"content", std::move(content)}}; };
  struct Case {
    std::string name;
    std::string summary;
    std::vector<Json> history;
    Json default_reply;
    std::string expected;
  };
  // The summary comes first, then the newest assistant or tool message that is not blank, then the
  // default reply if it is text. The first two are trimmed, but the default keeps its trailing
  // space. U+00A0, U+3000, U+2003 and U+2028 count as white space; U+200B does not and stays. The
  // literal is split before "done" because its d would otherwise be read as one more hex digit of
  // the escape.
  const std::vector<Case> cases = {
      {"summary trimmed", "  done \n", {}, "", "done"},
      {"unicode white space trimmed", "\xC2\xA0\xE3\x80\x80" "done\xE2\x80\x83\n", {}, "", "done"},
      {"non-ASCII text kept", "\xE2\x80\x8B" " caf\xC3\xA9\xE2\x80\xA8", {}, "", "\xE2\x80\x8B" " caf\xC3\xA9"},
      {"newest tool message", "", {msg("assistant", "ok"), msg("tool", 42)}, "", "42"},
      {"blank assistant skipped", "", {msg("assistant", "  ok  "), msg("assistant", "   ")}, "", "ok"},
      {"user messages only", "", {msg("user", "hi")}, "fallback ", "fallback "},
      {"user messages only, no default", "", {msg("user", "hi")}, "", ""},
      {"default that is not text", "", {msg("user", "hi")}, Json{{"a", 1}}, ""},
      {"list content", "", {msg("assistant", Json::array({"a", "b"}))}, "", "['a', 'b']"},
      {"entries that are no messages", "", {Json("text"), Json{{"role", "assistant"}}, msg("tool", nullptr)}, "", ""},
      {"other roles skipped", "", {msg("assistant", "kept"), msg("system", "not this")}, "", "kept"},
  };
  for (const Case& c : cases) {
    core::ChatResult r = history(c.history);
    r.summary = c.summary;
    EXPECT_EQ(SpecialistAgent::_reply_text(r, c.default_reply), c.expected) << c.name;
  }

  // Through a real exchange: an empty final answer after a tool round gives the tool's result.
  fake.load_script(Json{{"rules", Json::array({rule({{"last_role", "user"}},
                                                    {{"content", ""},
                                                     {"tool_calls", Json::array({Json{{"id", "c"},
                                                                                      {"name", "search_numbers"},
                                                                                      {"arguments", Json::object()}}})}}),
                                               rule({{"last_role", "tool"}}, {{"content", ""}})})}});
  Recorded rec;
  registry->register_tool(recording_tool("search_numbers", Json::object(), rec, 42));
  auto h = make();
  EXPECT_EQ(h->specialists().at("data_retrieval").run("numbers?").first, "42");
}

// ------------------------------------------------------------------ JSON recovery

TEST(SafeJsonLoads, FencesWhiteSpaceAndDepth) {
  const std::string obj = "{\"a\": 1}";
  // Builds depth opening brackets followed by as many closing ones, so the text is valid JSON and
  // only its depth can get it refused.
  auto nested = [](size_t depth) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += "[";
    for (size_t i = 0; i < depth; ++i) s += "]";
    return s;
  };
  // Null stands both for the text "null" and for anything unreadable, so a caller cannot tell the
  // two apart. Numbers, truth values and arrays are returned as they are, which leaves the check
  // for an object to the caller. Fences are removed, but an introductory sentence before the JSON
  // is not. Depth 128 is the last one accepted; 129 gives null, with or without a fence.
  const std::vector<std::pair<std::string, Json>> cases = {
      {obj, Json{{"a", 1}}},
      {"  \n" + obj + "\n ", Json{{"a", 1}}},
      {"```json\n" + obj + "\n```", Json{{"a", 1}}},
      {"```JSON\n" + obj + "\n```", Json{{"a", 1}}},
      {"```\n" + obj + "\n```", Json{{"a", 1}}},
      {"Here is the plan:\n" + obj, nullptr},
      {"[1, 2]", Json::array({1, 2})},
      {"42", 42},
      {"null", nullptr},
      {"true", true},
      {"", nullptr},
      {"```json", nullptr},
      {"not json", nullptr},
      {nested(128), Json::parse(nested(128))},
      {nested(129), nullptr},
      {"```json\n" + nested(129) + "\n```", nullptr},
  };
  // The failure text is cut to 40 characters, since the nested cases run to more than 250.
  for (const auto& [text, expected] : cases) EXPECT_EQ(_safe_json_loads(text), expected) << text.substr(0, 40);
  // Neither a crash nor a value, however deep.
  for (const std::string& deep : {testing::nested_json_arrays(testing::kMillionLevels),
                                  testing::nested_json_objects(testing::kMillionLevels),
                                  "```json\n" + testing::nested_json_objects(testing::kMillionLevels) + "\n```"}) {
    EXPECT_EQ(_safe_json_loads(deep), nullptr);
  }
}

// What Python's json module accepts beyond standard JSON is accepted too: the plan holds the
// values Python's would (a lone surrogate, which UTF-8 cannot hold, as U+FFFD).
TEST(SafeJsonLoads, NonFiniteNumbersAndLoneSurrogatesAsPythonReadsThem) {
  // The expected side is text because NaN never equals itself, so comparing the parsed values
  // would fail even when they are right. 1e400 is too large for a double and becomes Infinity.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"notes\": NaN}", "{\"notes\": NaN}"},
      {"```json\n{\"a\": [Infinity, -Infinity]}\n```", "{\"a\": [Infinity, -Infinity]}"},
      {"{\"big\": 1e400, \"small\": -1e400}", "{\"big\": Infinity, \"small\": -Infinity}"},
      {"{\"goal\": \"a\\ud800b\"}", "{\"goal\": \"a\\ufffdb\"}"},
  };
  for (const auto& [text, dumped] : cases) EXPECT_EQ(core::json_dumps(_safe_json_loads(text)), dumped) << text;
  // Accepting NaN as a value must not turn into accepting a text that merely begins with it.
  EXPECT_EQ(_safe_json_loads("NaN is not a plan"), nullptr);
  // The plan's values reach the specialists' instructions as Python's str() writes them.
  const Json plan = _safe_json_loads("{\"data_retrieval\": {\"goal\": NaN, \"inputs\": Infinity}}");
  const std::string text = HierarchicalAutoGenOrchestrator::_format_agent_instruction(
      "data_retrieval", plan, "q", Json{{"user_id", "u1"}}, nullptr);
  // The same two values are written in two ways in one instruction: nan and inf in the sentences,
  // as str() gives them, and NaN and Infinity in the JSON part checked next.
  EXPECT_NE(text.find("Task objective: nan\nPrimary inputs: inf\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"plan_goal\": NaN, \"plan_inputs\": Infinity"), std::string::npos) << text;
}

}  // namespace
}  // namespace corvantis::agents
