#include "corvantis/agents/orchestrator.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "corvantis/stores/memory/constants.hpp"
#include "corvantis/agents/memory/gistwright.hpp"
#include "corvantis/stores/memory/types.hpp"
#include "corvantis/utils/memory_tools.hpp"
#include "corvantis/clients/chat_openai.hpp"
#include "corvantis/common/hashing.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/stores/kgraph/factory.hpp"
#include "corvantis/kgraph/providers/duckdb_sqlite/triplefold.hpp"
#include "corvantis/llm/mindmint.hpp"
#include "corvantis/common/exceptions.hpp"
#include "corvantis/stores/vectorstores/factory.hpp"
#include "corvantis/vectorstores/providers/embedding_clients.hpp"
#include "corvantis/vectorstores/providers/faiss_store.hpp"
#include "testing/fake_milvus.hpp"
#include "testing/fake_openai.hpp"
#include "testing/log_capture.hpp"
#include "testing/scripted_chat_model.hpp"
#include "testing/support.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace corvantis::agents {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using corvantis::testing::EnvGuard;
using corvantis::testing::FakeOpenAI;
using corvantis::testing::LogCapture;
using corvantis::testing::TempDir;

const char* kModLogger = "corvantis.agents.orchestrator";

// Cancels a token when a log line containing `needle` is written: a deterministic way to cancel
// a request at one of its checkpoints.
class CancelOnLine : public spdlog::sinks::base_sink<std::mutex> {
 public:
  CancelOnLine(std::shared_ptr<CancellationToken> token, std::string needle)
      : token_(std::move(token)), needle_(std::move(needle)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string text(msg.payload.data(), msg.payload.size());
    if (text.find(needle_) != std::string::npos) token_->cancel();
  }
  void flush_() override {}

 private:
  std::shared_ptr<CancellationToken> token_;
  std::string needle_;
};

// While it lives, the sink is attached. The token's own "Cancellation signalled" line is silenced:
// the sink runs under the shared sink's lock, and a line written from inside it would wait for
// that lock for ever.
struct SinkGuard {
  explicit SinkGuard(std::shared_ptr<spdlog::sinks::sink> s) : sink(std::move(s)) {
    core::log_sinks()->add_sink(sink);
  }
  ~SinkGuard() { core::log_sinks()->remove_sink(sink); }
  static void quiet_token_logger() { core::get_logger("corvantis.cancellation")->set_level(spdlog::level::off); }
  std::shared_ptr<spdlog::sinks::sink> sink;
};

std::string plan_json(const std::string& goal, const Json& tasks) {
  return Json{{"goal", goal}, {"tasks", tasks}}.dump();
}

Json subtask(const std::string& id, const std::string& description, const std::vector<std::string>& tools,
             const std::string& prompt) {
  return Json{{"id", id}, {"description", description}, {"tool_names", tools}, {"system_prompt", prompt},
              {"depends_on", Json::array()}};
}

Json rule(Json match, Json reply) { return Json{{"match", std::move(match)}, {"reply", std::move(reply)}}; }

const Json kCalcCall = Json{{"content", ""},
                            {"tool_calls", Json::array({Json{{"id", "call_1"},
                                                             {"name", "calculator"},
                                                             {"arguments", Json{{"__arg1", "6*7"}}}}})}};

// The text of the first message of a role in a recorded chat body.
std::string message_of(const Json& body, const std::string& role, size_t nth = 0) {
  size_t seen = 0;
  for (const Json& m : body["messages"]) {
    if (m["role"] == role) {
      if (seen++ == nth) return m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
    }
  }
  return "<none>";
}

std::vector<std::string> tool_names_of(const Json& body) {
  std::vector<std::string> out;
  if (!body.contains("tools")) return out;
  for (const Json& t : body["tools"]) out.push_back(t["function"]["name"]);
  return out;
}

// The tools of the shipped tool directory, by name: the calculator and the memory tools.
const std::vector<std::string> kShippedTools = {
    "calculator",       "delete_banterhold", "delete_commonvault", "delete_guildvault", "delete_personvault",
    "save_banterhold",  "save_commonvault",  "save_guildvault",    "save_personvault",  "search_banterhold",
    "search_commonvault", "search_guildvault", "search_personvault", "summarize_any_memory"};

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> names_of(const std::vector<core::ToolPtr>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t->name());
  return out;
}

// The requests of the orchestrator's agents. Loading the shipped memory tools installs the memory
// summary, whose digest of the user's stored documents asks the model of the registered
// configuration (the orchestrator's, "fake-gpt", after a ping of its client) in requests of one
// message; those are left out here.
std::vector<Json> agent_requests(const FakeOpenAI& fake) {
  std::vector<Json> out;
  for (const Json& r : fake.chat_requests())
    if (r.value("model", "") == "fake-gpt" && r.at("messages").size() > 1) out.push_back(r);
  return out;
}

// The digest of the fixture's one stored document ("Acme ships on Tuesdays.", user u1 of acme), as
// the fake service answers the summary request; the rule goes first in a script.
const std::string kDigest = "Digest: Acme ships on Tuesdays.";
const Json kSummaryRequest = {{"system_contains", "Summarize the following document"},
                              {"any_message_contains", "Acme ships on Tuesdays."}};
Json digest_rule() { return rule(kSummaryRequest, {{"content", kDigest}}); }

// A memory tool stand-in: the orchestrator only compares names.
core::ToolPtr named_tool(const std::string& name, const std::string& description = "A tool.") {
  return core::Tool::make(name, [name](const std::string& q) { return Json(name + ":" + q); }, description);
}

class OrchestratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clients and digests cached by an earlier test of this process point at another service.
    llm::mindmint::Mindmint::reset();
    memory::gistwright::clear_summary_cache();
    // The graphs of an earlier test of this process live in other temporary directories.
    kgraph::KGraphFactory::get_instance().reset();
    kgraph::providers::duckdb_sqlite::DuckSqliteGraph::_forget_instance();
    fake.start();
    guards.push_back(std::make_unique<EnvGuard>("OPENAI_API_KEY", "test-key"));
    guards.push_back(std::make_unique<EnvGuard>("OPENAI_BASE_URL", fake.base_url()));
    guards.push_back(std::make_unique<EnvGuard>("CV_DISABLE_MEMORY_SUMMARY", std::nullopt));
    guards.push_back(std::make_unique<EnvGuard>("CV_MEMORY_SUMMARY_TTL", std::nullopt));
    guards.push_back(std::make_unique<EnvGuard>("CV_CONFIG_FILE", std::nullopt));
    config.llm.provider = "openai";
    config.llm.model_name = "fake-gpt";
    config.org_id = "acme";
    config.data_dir = (dir.path() / "data").string();
    config.vector_store.provider = "faiss";
    config.vector_store.index_path = (dir.path() / "faiss_index").string();
    std::filesystem::create_directories(*config.data_dir);
    make_index(*config.vector_store.index_path);
    registry = std::make_unique<registry::Kitroster>(config);
    registry->load_tools_from_directory();
    // The shipped memory tools install their summarizer once per process, when their module is
    // first imported; a test that replaces it puts this one back.
    shipped_summarizer = tools::memory_summarizer();
    llm = std::make_shared<core::ChatOpenAI>(
        core::ChatOpenAIOptions{.model = "fake-gpt", .api_key = "test-key", .base_url = fake.base_url()});
    fake.clear_requests();
  }
  void TearDown() override {
    tools::set_memory_summarizer(shipped_summarizer);
    Orchestrator::reset();
  }

  static void make_index(const std::string& path) {
    auto embedder = vectorstores::providers::make_openai_embeddings(std::nullopt);
    auto store = vectorstores::providers::FaissStore::from_documents(
        {core::Document{.page_content = "Acme ships on Tuesdays.", .metadata = {{"user_id", "u1"}, {"org_id", "acme"}}}},
        embedder);
    store->save_local(path);
  }

  std::unique_ptr<Orchestrator> make(OrchestratorOptions o = {}) {
    if (!o.config) o.config = config;
    if (!o.llm) o.llm = llm;
    auto orch = std::make_unique<Orchestrator>(*registry, std::move(o));
    fake.clear_requests();
    return orch;
  }

  Json identity(const std::string& level = "2") {
    return Json{{"configurable", {{"user_id", "u1"}, {"thread_id", "t1"}, {"org_id", "acme"},
                                  {"security_level", level}}}};
  }

  TempDir dir;
  FakeOpenAI fake;
  std::vector<std::unique_ptr<EnvGuard>> guards;
  utils::AgentConfig config;
  std::unique_ptr<registry::Kitroster> registry;
  tools::MemorySummarizer shipped_summarizer;
  std::shared_ptr<const core::ChatModel> llm;
};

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
  for (size_t i = 0; i < policy.size(); ++i) expected_policy += (i ? "\n" : "") + policy[i];
  expected_policy += "\n";
  EXPECT_EQ(std::string(micropolicy_prompt), expected_policy);
  EXPECT_EQ(std::string(no_memory_prompt_text),
            "You are an AI Agent executing a single-turn task. Do not read, write, or summarize any memory. Rely only "
            "on the task content and non-memory tools. Keep responses concise.");
}

// Runs this test program again with an environment and one test, returning its output.
std::string run_self(const std::string& test, const std::vector<std::string>& env) {
  auto r = corvantis::testing::run_process(
      {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
       "--gtest_filter=" + test},
      env);
  return r.out;
}

TEST(OrchestratorModule, DISABLED_PrintRecursionLimit) {
  try {
    std::cout << "LIMIT=" << Orchestrator::default_recursion_limit() << "\n";
  } catch (const utils::ValueError& e) {
    std::cout << "ERROR=" << e.what() << "\n";
  }
}

TEST(OrchestratorModule, RecursionLimitIsReadWhenTheLibraryLoads) {
  const std::string t = "OrchestratorModule.DISABLED_PrintRecursionLimit";
  EXPECT_THAT(run_self(t, {}), HasSubstr("LIMIT=40\n"));
  EXPECT_THAT(run_self(t, {"CV_RECURSION_LIMIT= 25 "}), HasSubstr("LIMIT=25\n"));
  EXPECT_THAT(run_self(t, {"CV_RECURSION_LIMIT=abc"}),
              HasSubstr("ERROR=invalid literal for int() with base 10: 'abc'\n"));
  EXPECT_THAT(run_self(t, {"CV_RECURSION_LIMIT=2.5"}), HasSubstr("ERROR=invalid literal"));
  // Changing the environment later changes nothing: the value was read once.
  EnvGuard g("CV_RECURSION_LIMIT", "7");
  EXPECT_EQ(Orchestrator::default_recursion_limit(), 40);
}

// ---------------------------------------------------------------------------------------------
// Message normalisation.

TEST(OrchestratorNormalisation, ContentToText) {
  EXPECT_EQ(Orchestrator::_content_to_text(Json()), "");
  EXPECT_EQ(Orchestrator::_content_to_text(Json("plain")), "plain");
  std::string cafe = "caf\xc3\xa9";
  EXPECT_EQ(Orchestrator::_content_to_text(Json::binary({cafe.begin(), cafe.end()})), cafe);
  EXPECT_EQ(Orchestrator::_content_to_text(Json::binary({'a', 0xff, 'b'})), "a\xef\xbf\xbd" "b");
  Json parts = Json::array({Json{{"type", "text"}, {"text", "first"}}, Json{{"type", "text"}, {"text", nullptr}},
                            Json("second")});
  EXPECT_EQ(Orchestrator::_content_to_text(parts), "first\nsecond");
  EXPECT_EQ(Orchestrator::_content_to_text(Json::array({Json{{"text", "t"}, {"content", "c"}}})), "t");
  EXPECT_EQ(Orchestrator::_content_to_text(Json::array({Json{{"content", "c"}}})), "c");
  EXPECT_EQ(Orchestrator::_content_to_text(Json::array({Json{{"type", "image_url"}, {"url", "x"}}})),
            "{'type': 'image_url', 'url': 'x'}");
  EXPECT_EQ(Orchestrator::_content_to_text(Json{{"text", "whole"}}), "{'text': 'whole'}");
  EXPECT_EQ(Orchestrator::_content_to_text(Json(42)), "42");
  EXPECT_EQ(Orchestrator::_content_to_text(Json::array()), "");
  EXPECT_EQ(Orchestrator::_content_to_text(Json::array({Json::array({"a"})})), "['a']");
}

TEST(OrchestratorNormalisation, NormalizeTaskInput) {
  EXPECT_EQ(Orchestrator::_normalize_task_input(Json("hi")), Json::parse(R"([{"role":"user","content":"hi"}])"));
  EXPECT_EQ(Orchestrator::_normalize_task_input(Json::array()), Json::parse(R"([{"role":"user","content":""}])"));
  EXPECT_EQ(Orchestrator::_normalize_task_input(Json{{"role", "SYSTEM"}, {"content", "x"}}),
            Json::parse(R"([{"role":"SYSTEM","content":"x"}])"));
  EXPECT_EQ(Orchestrator::_normalize_task_input(Json::array({Json{{"role", nullptr}, {"content", "a"}},
                                                              Json{{"role", ""}, {"content", "b"}}, Json(5)})),
            Json::parse(R"([{"role":"user","content":"a"},{"role":"user","content":"b"},{"role":"user","content":"5"}])"));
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
  EXPECT_EQ(kept[0].content(), parts);
  // Roles in any letter case.
  auto msgs = Orchestrator::_coerce_task_messages(Json::array(
      {Json{{"role", "System"}, {"content", "s"}}, Json{{"role", "AI"}, {"content", "a"}},
       Json{{"role", "Assistant"}, {"content", "b"}}, Json{{"role", "tool"}, {"content", "t"}},
       Json{{"role", "human"}, {"content", "h"}}, Json{{"role", "other"}, {"content", "o"}}}));
  std::vector<std::string> kinds;
  for (const auto& m : msgs) kinds.push_back(m.class_name());
  EXPECT_EQ(kinds, (std::vector<std::string>{"SystemMessage", "AIMessage", "AIMessage", "HumanMessage", "HumanMessage",
                                             "HumanMessage"}));
  // A text becomes one human message; a later element that is not a mapping fails.
  auto one = Orchestrator::_coerce_task_messages(Json("task"));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_TRUE(one[0].is_human());
  EXPECT_THROW(Orchestrator::_coerce_task_messages(Json::array({Json{{"role", "user"}, {"content", "a"}}, Json("b")})),
               utils::TypeError);
}

class LogDetails : public OrchestratorTest {};

TEST_F(LogDetails, ToolCallsOutputsAndRepliesAreLoggedWithCuts) {
  auto orch = make();
  LogCapture logs;
  core::AIMessage call("", {core::ToolCall{.id = "c1", .name = "calculator", .args = Json{{"__arg1", "1+1"}}}});
  core::ToolMessage out500(std::string(500, 'x'), "c1", std::string("calculator"));
  core::ToolMessage out501(std::string(501, 'y'), "c1");
  core::AIMessage reply("done");
  orch->_log_execution_details({.messages = {core::HumanMessage("q"), call, out500, out501, reply}}, "u", "t");
  auto lines = logs.messages(kModLogger);
  ASSERT_EQ(lines.size(), 4u);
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
  for (const char* n : {"search_commonvault", "search_guildvault", "search_banterhold", "search_personvault"})
    reg.register_tool(named_tool(n, std::string("Search ") + n));
  auto model = std::make_shared<corvantis::testing::ScriptedChatModel>("m");
  std::vector<core::ToolPtr> tools{named_tool("web_search", "Search the web")};
  auto agent = make_specialist({.name = "research_agent", .tools = &tools, .llm = model, .registry = &reg});
  ASSERT_EQ(tools.size(), 5u);
  EXPECT_EQ(agent->tools().size(), 5u);
  EXPECT_EQ(agent->name(), "research_agent");
  EXPECT_TRUE(agent->checkpointer() != nullptr);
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
  EXPECT_EQ(t3.size(), 4u);
  EXPECT_THAT(*a3->prompt(), StartsWith("You are a  agent.\n"));
  std::vector<core::ToolPtr> t4;
  auto a4 = make_specialist({.name = "SQL_database_expert", .tools = &t4, .llm = model, .registry = &reg});
  EXPECT_THAT(*a4->prompt(), StartsWith("You are a SQL database agent."));
  EXPECT_THAT(*a4->prompt(), ::testing::EndsWith("other text.Do not assume or ask the user for the Database schema. "
                                                 "First use a query to determine this."));
  std::vector<core::ToolPtr> t5;
  auto a5 = make_specialist({.name = "SQL_database_expert", .tools = &t5, .llm = model, .prompt = "given",
                             .registry = &reg});
  EXPECT_EQ(*a5->prompt(), "given");
  EXPECT_EQ(t5.size(), 4u);
}

class Construction : public OrchestratorTest {};

TEST_F(Construction, OrderLogLinesAndFields) {
  auto standin = named_tool("search_banterhold");
  registry->register_tool(standin);
  registry->register_tool(named_tool("memory_probe"));
  LogCapture logs;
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
  ASSERT_GE(lines.size(), expected_prefix.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + expected_prefix.size()), expected_prefix);
  EXPECT_TRUE(logs.contains("Orchestrator initialized with API info: {}"));
  EXPECT_FALSE(logs.contains("DEGRADED"));
  EXPECT_EQ(orch->base_prompt(), std::string(single_agent_prompt));
  EXPECT_EQ(orch->formatter_llm(), orch->base_llm());
  EXPECT_EQ(orch->llm_model(), "fake-gpt");
  EXPECT_EQ(orch->mem_ttl(), 90);
  EXPECT_EQ(orch->curr_counter(), 0u);
  ASSERT_TRUE(orch->supervisor());
  EXPECT_EQ(orch->supervisor()->name(), "supervisor");
  // The master tools are the registry's, in its order: the shipped calculator and memory tools
  // (the stand-in replaced the shipped search_banterhold in its place), then the probe.
  const std::vector<std::string> master = names_of(orch->master_tools());
  EXPECT_EQ(master, registry->list_tools());
  std::vector<std::string> all = kShippedTools;
  all.push_back("memory_probe");
  EXPECT_EQ(sorted(master), sorted(all));
  EXPECT_EQ(master.back(), "memory_probe");
  EXPECT_EQ(std::count(orch->master_tools().begin(), orch->master_tools().end(), standin), 1);
  EXPECT_EQ(names_of(orch->non_memory_tools()), (std::vector<std::string>{"calculator", "memory_probe"}));
  // The routing mapping's memory agent gets the tools named after memory, in registry order.
  auto routing = registry->agent_tools();
  ASSERT_TRUE(routing);
  EXPECT_EQ(names_of((*routing)["memory_agent"]), (std::vector<std::string>{"summarize_any_memory", "memory_probe"}));
  EXPECT_EQ(names_of((*routing)["general_agent"]), master);
  EXPECT_EQ(tools::get_module_config()->org_id, config.org_id);
  // A second construction on the same registry finds the mapping.
  logs.clear();
  auto second = make();
  EXPECT_FALSE(logs.contains("mapping missing"));
  EXPECT_EQ(logs.count("Agent tool map keys: ['general_agent', 'memory_agent']"), 1u);
}

TEST_F(Construction, SettingsAndDeprecatedArguments) {
  LogCapture logs;
  {
    EnvGuard ttl("CV_MEMORY_SUMMARY_TTL", "15");
    EXPECT_EQ(make()->mem_ttl(), 15);
  }
  {
    EnvGuard ttl("CV_MEMORY_SUMMARY_TTL", "abc");
    EXPECT_EQ(make()->mem_ttl(), 90);
  }
  {
    EnvGuard ttl("CV_MEMORY_SUMMARY_TTL", "-3");
    EXPECT_EQ(make()->mem_ttl(), -3);
  }
  logs.clear();
  auto orch = make({.provider = "ollama", .llm_model = ""});
  EXPECT_TRUE(logs.contains("provider and llm_model parameters are deprecated. Set these in AgentConfig.llm instead."));
  EXPECT_EQ(orch->base_llm(), llm);          // the given model wins over the provider
  EXPECT_EQ(orch->llm_model(), "fake-gpt");  // an empty llm_model takes the configured name
  EXPECT_EQ(make({.llm_model = "other"})->llm_model(), "other");
  auto fmt = std::make_shared<corvantis::testing::ScriptedChatModel>("fmt-model");
  logs.clear();
  auto with_fmt = make({.formatter_llm = fmt});
  EXPECT_TRUE(logs.contains("Formatter LLM: fmt-model (same_as_base=False)"));
}

TEST_F(Construction, ModelsComeFromTheFactoryAndItsErrorsEndTheConstruction) {
  LogCapture logs;
  Orchestrator orch(*registry, {.config = config});
  EXPECT_EQ(orch.base_llm()->model_name(), "fake-gpt");
  auto reqs = fake.chat_requests();
  ASSERT_GE(reqs.size(), 1u);  // the factory's verification ping
  EXPECT_EQ(message_of(reqs[0], "user"), "ping");

  auto bad = config;
  bad.llm.provider = "nope";
  bad.fail_fast = false;
  logs.clear();
  try {
    Orchestrator o(*registry, {.config = bad});
    FAIL() << "expected ValueError";
  } catch (const utils::ValueError& e) {
    EXPECT_THAT(e.what(), StartsWith("Unknown LLM provider: "));
  }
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
    EXPECT_TRUE(e.cause() != nullptr);
  }
  EXPECT_FALSE(logs.contains("KnowledgeGraph"));

  // Without fail-fast, a failing vector store and a failing knowledge graph are both counted.
  auto degraded = missing;
  degraded.fail_fast = false;
  auto blocker = dir.path() / "blocker";
  std::ofstream(blocker) << "not a directory";
  degraded.data_dir = blocker.string();
  logs.clear();
  auto orch = make({.config = degraded});
  EXPECT_TRUE(logs.contains("Warm-up: VectorStore init failed (degraded mode): FAISS index not found"));
  EXPECT_TRUE(logs.contains("Warm-up: KnowledgeGraph init failed (degraded mode): "));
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
  const std::string digest_of_global = core::sha256_hex("global").substr(0, 16);
  const std::string tag = "_text_embedding_3_small";  // the embedding model's
  const std::vector<Case> cases = {
      {"acme", {"acme_acme" + tag, "acme_global" + tag}},
      {"global", {"global_global_" + digest_of_global + tag, "global_global" + tag}},
  };
  for (const auto& c : cases) {
    corvantis::testing::FakeMilvusServer milvus;
    milvus.start();
    auto on_milvus = config;
    on_milvus.org_id = c.org;
    on_milvus.vector_store.provider = "milvus";
    on_milvus.vector_store.milvus.uri = milvus.uri();
    on_milvus.vector_store.milvus.fallback_dim = 16;
    on_milvus.vector_store.milvus.timeout = 5.0;
    auto orch = make({.config = on_milvus});
    EXPECT_EQ(milvus.collections_named(), c.collections) << c.org;
  }
}

// ---------------------------------------------------------------------------------------------
// Shared instance.

class SharedInstance : public OrchestratorTest {};

TEST_F(SharedInstance, EightThreadsConstructOnce) {
  LogCapture logs;
  std::vector<std::shared_ptr<Orchestrator>> got(8);
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      got[i] = Orchestrator::get_instance({.kitroster = registry.get(), .llm = llm, .config = config});
    });
  go = true;
  for (auto& t : threads) t.join();
  for (auto& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_EQ(logs.count("Initializing Orchestrator"), 1u);
  // Later calls ignore their arguments; a directly built orchestrator is never the shared one.
  EXPECT_EQ(Orchestrator::get_instance(), got[0]);
  EXPECT_EQ(Orchestrator::get_instance({.base_prompt = "other"}), got[0]);
  auto direct = make();
  EXPECT_NE(Orchestrator::get_instance().get(), direct.get());
  // reset forgets it; the old object keeps working for whoever holds it.
  Orchestrator::reset();
  Orchestrator::reset();
  auto fresh = Orchestrator::get_instance({.kitroster = registry.get(), .llm = llm, .config = config});
  EXPECT_NE(fresh, got[0]);
  EXPECT_EQ(got[0]->_build_memory_summary(Json::object()), "");
}

TEST_F(SharedInstance, FailedConstructionLeavesTheSlotEmpty) {
  try {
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
  auto ok = Orchestrator::get_instance({.kitroster = registry.get(), .llm = llm, .config = config});
  EXPECT_TRUE(ok);
  EXPECT_EQ(Orchestrator::get_instance(), ok);
}

// ---------------------------------------------------------------------------------------------
// Planned request execution against the fake OpenAI-compatible service.

class Planned : public OrchestratorTest {};

TEST_F(Planned, OneSubtaskWithAToolCall) {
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
  EXPECT_EQ(run["recursion_limit"], 40);

  auto reqs = agent_requests(fake);
  ASSERT_EQ(reqs.size(), 3u);
  // The architect sees every master tool, the memory tools among them.
  EXPECT_THAT(message_of(reqs[0], "system"), HasSubstr("AVAILABLE TOOLS:\n"));
  for (const auto& name : kShippedTools) EXPECT_THAT(message_of(reqs[0], "system"), HasSubstr("\n" + name + ": "));
  EXPECT_EQ(message_of(reqs[0], "user"), "What is 6*7?");
  // The thread has no saved turns yet; the memory context is the digest of the user's documents.
  const std::string agent_prompt =
      "You are a precise calculator.\n\nTask Goal: Multiply 6 by 7\n\nMEMORY CONTEXT:\n" + kDigest;
  EXPECT_EQ(message_of(reqs[1], "system"), agent_prompt);
  EXPECT_EQ(message_of(reqs[1], "user"), "What is 6*7?");
  EXPECT_EQ(tool_names_of(reqs[1]), std::vector<std::string>{"calculator"});
  EXPECT_EQ(message_of(reqs[2], "tool"), "42");

  auto lines = logs.messages(kModLogger);
  EXPECT_EQ(lines.front(), "chat invoked: messages_count=1, additional=False");
  EXPECT_TRUE(logs.contains("[u1:t1] Processing Request (Org: acme): What is 6*7?..."));
  EXPECT_TRUE(logs.contains("[u1:t1] Architect Plan: Multiply (1 tasks)"));
  EXPECT_TRUE(logs.contains("[u1:t1] Agent system prompt length=" + std::to_string(agent_prompt.size()) +
                            " preview=You are a precise calculator."));
  EXPECT_TRUE(logs.contains("[u1:t1] Tool Call: calculator args={'__arg1': '6*7'}..."));
  EXPECT_TRUE(logs.contains("[u1:t1] Tool Output (calculator): 42"));
  EXPECT_TRUE(logs.contains("[u1:t1] Agent Response: 6 times 7 is 42...."));
  EXPECT_TRUE(logs.contains("timing: memory_summary_ms="));
  EXPECT_TRUE(logs.contains(" uid=u1 tid=t1 oid=acme len=" + std::to_string(kDigest.size())));
  EXPECT_FALSE(logs.contains("Memory summarization failed"));
  // The conversation was kept in the caller's checkpointer for the thread.
  EXPECT_EQ(saver->size(), 1u);
}

TEST_F(Planned, ThreeSubtasksReceiveEarlierOutputs) {
  Json tasks = Json::array({subtask("task_1", "Step one", {}, "You do step one."),
                            subtask("task_2", "Step two", {"no_such_tool"}, "You do step two."),
                            subtask("task_3", "Step three", {}, "You do step three.")});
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
  Json messages = Json::array({Json{{"role", "system"}, {"content", "Customer tier: gold"}},
                               Json{{"role", "system"}, {"content", "   "}},
                               Json{{"role", "user"}, {"content", "Do three things"}}});
  auto reply = orch->chat_reply(messages, {.config = &run, .checkpointer = std::make_shared<core::MemorySaver>()});
  EXPECT_EQ(reply, "out-3");
  auto reqs = agent_requests(fake);
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(message_of(reqs[0], "user"),
            "Do three things\n\nPRE-FETCHED CONTEXT (available to the executing agent):\nCustomer tier: gold");
  EXPECT_EQ(message_of(reqs[1], "system"),
            "Customer tier: gold\n\nYou do step one.\n\nYou are executing a subtask as part of a larger goal: Three "
            "steps.");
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
    std::string t;
    for (const Json& m : body["messages"])
      if (m["role"] == "user") t = m["content"];
    return t;
  };
  EXPECT_EQ(last_user(reqs[1]), "Task: Step one\n\nContext from previous steps:\n" + base);
  EXPECT_EQ(last_user(reqs[2]), "Task: Step two\n\nContext from previous steps:\n" + base + "\nOutput from task_1: out-1\n");
  EXPECT_EQ(last_user(reqs[3]), "Task: Step three\n\nContext from previous steps:\n" + base +
                                    "\nOutput from task_1: out-1\n\nOutput from task_2: out-2\n");
  EXPECT_TRUE(logs.contains("[u1:t1] Injected context length=19 preview=Customer tier: gold"));
  EXPECT_TRUE(logs.contains("[u1:t1] Executing Subtask: task_2 - Step two"));
  EXPECT_TRUE(logs.contains("[u1:t1] Architect Plan: Three steps (3 tasks)"));
}

// A plan of 10,000 subtasks (each would carry the outputs of all before it) is refused before
// any subtask runs; the request is answered by the fallback supervisor.
TEST_F(Planned, PlanLongerThanAllowedRunsNoSubtask) {
  Json tasks = Json::array();
  for (int i = 0; i < 10'000; ++i) tasks.push_back(subtask("task_" + std::to_string(i), "Step", {}, "You do a step."));
  fake.load_script(Json{{"rules", Json::array({rule({{"system_contains", "Agent Architect"}},
                                                    {{"content", plan_json("Many steps", tasks)}}),
                                               rule({{"last_message_contains", "Task: Step"}}, {{"content", "step-out"}})})},
                        {"default", {{"content", "supervised"}}}});
  auto orch = make();
  LogCapture logs;
  EXPECT_EQ(orch->process_request(Json("do everything")), "supervised");
  auto reqs = agent_requests(fake);
  ASSERT_EQ(reqs.size(), 2u);  // the architect, then the fallback supervisor
  for (const auto& r : reqs) EXPECT_THAT(message_of(r, "user"), Not(HasSubstr("Task: Step")));
  EXPECT_FALSE(logs.contains("Executing Subtask"));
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
  for (const char* blank : {" \t\n", "\u00a0", "\u3000", "\u2028\u205f\u0085"}) {
    LogCapture logs;
    Json messages = Json::array({{{"role", "system"}, {"content", blank}}, {{"role", "user"}, {"content", "hello"}}});
    EXPECT_EQ(orch->process_request(messages), "fine");
    EXPECT_FALSE(logs.contains("Injected context")) << core::repr_string(blank);
  }
  LogCapture logs;
  Json messages = Json::array({{{"role", "system"}, {"content", "\u3000x"}}, {{"role", "user"}, {"content", "hello"}}});
  EXPECT_EQ(orch->process_request(messages), "fine");
  EXPECT_TRUE(logs.contains("Injected context length=2 preview=\u3000x"));
}

TEST_F(Planned, OneSubtaskWithUnknownToolsWarnsAndUsesAllTools) {
  Json plan = Json::array({subtask("t", "d", {"ghost"}, "p")});
  fake.load_script(Json{{"rules", Json::array({rule({{"system_contains", "Agent Architect"}},
                                                    {{"content", plan_json("G", plan)}})})},
                        {"default", {{"content", "fine"}}}});
  auto orch = make();
  LogCapture logs;
  EXPECT_EQ(orch->process_request(Json("hello")), "fine");
  EXPECT_TRUE(logs.contains("[default:default] Architect requested tools ['ghost'] but none found. Using master tools."));
  EXPECT_TRUE(logs.contains("[default:default] Processing Request (Org: unknown): hello..."));
  auto reqs = agent_requests(fake);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(tool_names_of(reqs[1]), names_of(orch->master_tools()));
  EXPECT_EQ(sorted(tool_names_of(reqs[1])), kShippedTools);
}

TEST_F(Planned, EmptyPlanAndEmptyMappingConfig) {
  fake.load_script(Json{{"rules", Json::array({rule({{"system_contains", "Agent Architect"}},
                                                    {{"content", plan_json("Nothing", Json::array())}})})}});
  auto orch = make();
  LogCapture logs;
  Json run = Json::object();
  EXPECT_EQ(orch->chat_reply(Json::array({Json{{"role", "user"}, {"content", "x"}}}), {.config = &run}), "");
  EXPECT_EQ(run, (Json{{"recursion_limit", 40}}));
  EXPECT_TRUE(logs.contains("[unknown:unknown] Architect Plan: Nothing (0 tasks)"));
  EXPECT_TRUE(logs.contains("chat called without checkpointer. Creating temporary MemorySaver."));
  EXPECT_EQ(fake.chat_requests().size(), 1u);
  Json again = Json::object();
  auto with_output = orch->chat(Json::array({Json{{"role", "user"}, {"content", "x"}}}), {.config = &again, .additional = true});
  EXPECT_EQ(with_output.reply, "");  // the same reply text either way
  EXPECT_FALSE(with_output.output);
  EXPECT_TRUE(logs.contains("chat invoked: messages_count=1, additional=True"));
  Json limited = Json{{"recursion_limit", 5}};
  orch->process_request(Json("x"), {.config = &limited});
  EXPECT_EQ(limited["recursion_limit"], 5);
  EXPECT_THROW(orch->chat(Json("not a list"), {}), utils::TypeError);
  Json not_mapping = Json(3);
  EXPECT_THROW(orch->chat(Json::array(), {.config = &not_mapping}), utils::TypeError);
}

TEST_F(Planned, PlanningFailureFallsBackToTheSupervisor) {
  fake.load_script(Json{{"rules", Json::array({rule({{"system_contains", "Agent Architect"}},
                                                    {{"content", "I cannot plan this."}}),
                                               rule({{"system_contains", "You are an AI Agent with access"}},
                                                    {{"content", "fallback answer"}})})}});
  auto orch = make();
  LogCapture logs;
  Json run = identity();
  Json messages = Json::array({Json{{"role", "system"}, {"content", "ctx"}}, Json{{"role", "user"}, {"content", "hi"}}});
  EXPECT_EQ(orch->chat_reply(messages, {.config = &run}), "fallback answer");
  auto reqs = agent_requests(fake);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(message_of(reqs[1], "system"), std::string(single_agent_prompt));
  EXPECT_EQ(message_of(reqs[1], "system", 1), "ctx");  // the caller's whole input, system messages included
  EXPECT_EQ(message_of(reqs[1], "user"), "hi");
  EXPECT_EQ(tool_names_of(reqs[1]), names_of(orch->master_tools()));
  EXPECT_EQ(sorted(tool_names_of(reqs[1])), kShippedTools);
  EXPECT_TRUE(logs.contains("[u1:t1] Architect failed to plan: Failed to parse ExecutionPlan", spdlog::level::err));
  EXPECT_TRUE(logs.contains("[u1:t1] Agent Response: fallback answer..."));
}

TEST_F(Planned, DoubleFailureReturnsTheApology) {
  fake.load_script(Json{{"rules", Json::array({rule({{"system_contains", "Agent Architect"}},
                                                    {{"status", 500}, {"body", "planner down"}})})},
                        {"default", {{"status", 503}, {"body", "model down"}}}});
  auto orch = make();
  LogCapture logs;
  Json run = identity();
  EXPECT_EQ(orch->chat_reply(Json::array({Json{{"role", "user"}, {"content", "hi"}}}), {.config = &run}),
            std::string(planning_apology));
  EXPECT_TRUE(logs.contains("[u1:t1] Architect failed to plan: ", spdlog::level::err));
  EXPECT_TRUE(logs.contains("[u1:t1] Fallback supervisor failed: ", spdlog::level::err));
}

TEST_F(Planned, FailureOfASubtaskReachesTheCaller) {
  fake.load_script(Json{{"rules", Json::array({rule({{"system_contains", "Agent Architect"}},
                                                    {{"content", plan_json("G", Json::array({subtask(
                                                                                      "t", "d", {}, "p")}))}})})},
                        {"default", {{"status", 500}, {"body", "agent down"}}}});
  auto orch = make();
  EXPECT_ANY_THROW(orch->process_request(Json("hi")));
}

// A cancellation observed at each checkpoint: before planning, before the fallback graph, before
// the one-task invocation, at a subtask's start and before a subtask's invocation.
TEST_F(Planned, CancellationAtEachCheckpoint) {
  Json three = Json::array({subtask("task_1", "Step one", {}, "p1"), subtask("task_2", "Step two", {}, "p2")});
  Json one = Json::array({subtask("task_1", "Only", {}, "p")});
  struct Case {
    std::string name;
    Json plan;  // null: planning fails
    std::string cancel_on;
    size_t requests;  // requests of the orchestrator's model before the cancellation took effect
    std::string absent_line;
  };
  std::vector<Case> cases = {
      {"before planning", plan_json("G", one), "Processing Request", 0, "Architect Plan"},
      {"before the fallback", Json(), "Architect failed to plan", 1, "Fallback supervisor failed"},
      {"before the one-task agent", plan_json("G", one), "Agent system prompt", 1, "Agent Response"},
      {"at a subtask's start", plan_json("G", three), "Agent Response: out-1", 2, "Executing Subtask: task_2"},
      {"before a subtask's agent", plan_json("G", three), "Executing Subtask: task_2", 2, "out-2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.load_script(Json{{"rules", Json::array({rule({{"system_contains", "Agent Architect"}},
                                                      {{"content", c.plan.is_null() ? "no plan" : c.plan}}),
                                                 rule({{"last_message_contains", "Step one"}}, {{"content", "out-1"}}),
                                                 rule({{"last_message_contains", "Step two"}}, {{"content", "out-2"}})})},
                          {"default", {{"content", "answer"}}}});
    auto orch = make();
    fake.clear_requests();
    auto token = std::make_shared<CancellationToken>("u1", "t1");
    SinkGuard sink(std::make_shared<CancelOnLine>(token, c.cancel_on));
    LogCapture logs;
    SinkGuard::quiet_token_logger();
    Json run = identity();
    try {
      orch->chat_reply(Json::array({Json{{"role", "user"}, {"content", "Step one then two"}}}),
                       {.config = &run, .cancel_token = token});
      ADD_FAILURE() << "expected RequestCancelled";
    } catch (const utils::RequestCancelled& e) {
      EXPECT_STREQ(e.what(), "Request cancelled for user_id=u1, thread_id=t1");
    }
    EXPECT_EQ(agent_requests(fake).size(), c.requests);
    EXPECT_FALSE(logs.contains(c.absent_line));
    EXPECT_FALSE(logs.contains(std::string(planning_apology)));
  }
}

TEST_F(Planned, CancellationRaisedInsidePlanningIsNotAnsweredWithTheFallback) {
  auto model = std::make_shared<corvantis::testing::ScriptedChatModel>("scripted");
  model->push_throw(utils::RequestCancelled("u1", "t1"));
  auto orch = make({.llm = model});
  LogCapture logs;
  EXPECT_THROW(orch->process_request(Json("hi")), utils::RequestCancelled);
  EXPECT_FALSE(logs.contains("Architect failed to plan"));
}

// The token reaches the model's HTTP call: a model that answers late or never is left at once when
// the request is cancelled, and the cancelled call is neither answered with the fallback nor
// logged as a failure. (5 s tells an aborted call from one that waited 20 s; it is no target.)
TEST_F(Planned, CancellationEndsTheModelCallInFlight) {
  for (const Json& slow : {Json{{"content", "late"}, {"delay_ms", 20'000}}, Json{{"hang", true}}}) {
    for (const bool run_task : {false, true}) {
      SCOPED_TRACE(slow.dump() + (run_task ? " run_task" : " process_request"));
      fake.load_script(Json{{"default", slow}});
      auto orch = make();
      LogCapture logs;
      auto token = std::make_shared<CancellationToken>("u1", "t1");
      std::thread canceller([&] {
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
      const auto waited = std::chrono::steady_clock::now() - start;
      canceller.join();
      EXPECT_LT(waited, std::chrono::seconds(5));
      EXPECT_EQ(fake.chat_requests().size(), 1u);
      for (const char* failure : {"Architect failed to plan", "Fallback supervisor failed", "Exception in run_task"}) {
        EXPECT_FALSE(logs.contains(failure)) << failure;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Single-supervisor run.

class RunTask : public OrchestratorTest {
 protected:
  void SetUp() override {
    OrchestratorTest::SetUp();
    registry->register_tool(named_tool("search_banterhold", "Search thread memory"));
    registry->register_tool(named_tool("lookup", "Look something up"));
  }
};

TEST_F(RunTask, WithoutMemoryAndWithoutTools) {
  fake.load_script(Json{{"default", {{"content", "short answer"}}}});
  auto orch = make();
  LogCapture logs;
  auto r = orch->run_task(Json("Summarise the plan"), {});
  EXPECT_EQ(r.reply, "short answer");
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
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3), expected);
  EXPECT_FALSE(logs.contains("timing: memory_summary_ms"));
  EXPECT_TRUE(logs.contains(" task_chars=18 reply_chars=12 response_messages=2 response_payload_chars=30 tool_calls=0"));
  EXPECT_TRUE(logs.contains("run_task completed: reply: short answer"));
}

TEST_F(RunTask, AllowedToolsAreMemoryFreeAndInRegistryOrder) {
  fake.load_script(Json{{"default", {{"content", "ok"}}}});
  auto orch = make();
  LogCapture logs;
  orch->run_task(Json("t"), {.kwargs = {{"allow_tools", true}}});
  EXPECT_EQ(tool_names_of(fake.chat_requests().back()), (std::vector<std::string>{"calculator", "lookup"}));
  orch->run_task(Json("t"), {.kwargs = {{"allow_tools", true},
                                        {"allowed_tool_names", Json::array({"lookup", "search_banterhold", "x",
                                                                            "calculator"})}}});
  EXPECT_EQ(tool_names_of(fake.chat_requests().back()), (std::vector<std::string>{"calculator", "lookup"}));
  orch->run_task(Json("t"), {.kwargs = {{"allow_tools", false}, {"allowed_tool_names", Json::array({"lookup"})}}});
  EXPECT_TRUE(tool_names_of(fake.chat_requests().back()).empty());
  EXPECT_TRUE(logs.contains("run_task: using no-memory fake-gpt supervisor with 2 tools (allow_tools=True, "
                            "model_role=reasoning)"));
  EXPECT_THROW(orch->run_task(Json("t"), {.kwargs = {{"allowed_tool_names", "lookup"}}}), utils::TypeError);
  EXPECT_THROW(orch->run_task(Json("t"), {.kwargs = {{"model_role", 3}}}), utils::TypeError);
}

TEST_F(RunTask, WithMemoryAToolCallAndTheMessageLog) {
  fake.load_script(Json{{"rules", Json::array({digest_rule(),
                                               rule({{"last_role", "tool"}}, {{"content", "It is {last_message}."}}),
                                               rule({{"has_tools", true}, {"last_message_contains", "6*7"}}, kCalcCall)})},
                        {"default", {{"content", "plain"}}}});
  auto orch = make();
  LogCapture logs;
  Json run = identity();
  auto r = orch->run_task(Json("What is 6*7?"), {.kwargs = {{"use_memory", "false"}}, .config = &run});
  EXPECT_EQ(r.reply, "It is 42.");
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
  EXPECT_EQ(tool_names_of(reqs[0]), registry->list_tools());
  EXPECT_EQ(sorted(tool_names_of(reqs[0])), sorted(expected_tools));
  EXPECT_TRUE(logs.contains("Compiling supervisor with langchain.create_agent"));
  EXPECT_TRUE(logs.contains("run_task: using fresh supervisor with memory and 15 tools (model_role=reasoning)"));
  EXPECT_TRUE(logs.contains(" uid=u1 tid=t1 oid=acme len=" + std::to_string(kDigest.size())));
  EXPECT_TRUE(logs.contains("run_task: init_messages=2 "));
  EXPECT_TRUE(logs.contains(" response_messages=5 "));
  EXPECT_TRUE(logs.contains(" tool_calls=1"));
  EXPECT_TRUE(logs.contains("tool call: {'name': 'calculator', 'arguments': '{\"__arg1\":\"6*7\"}'}"));
  EXPECT_TRUE(logs.contains("intermediate message: b'MEMORY_CONTEXT:"));
  EXPECT_TRUE(logs.contains("intermediate message: b'What is 6*7?'..."));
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
  std::string type_name() const override { return "NamelessChatModel"; }

 protected:
  core::AIMessage do_invoke(const std::vector<core::Message>&, const core::InvokeOptions&) const override {
    return core::AIMessage(Json("nameless"));
  }
};

TEST_F(RunTask, FormatterLineShowsNoNameForAModelWithoutOne) {
  LogCapture logs;
  auto orch = make({.formatter_llm = std::make_shared<NamelessChatModel>()});
  EXPECT_EQ(logs.count("Formatter LLM:  (same_as_base=False)"), 1u) << logs.all_text();
}

TEST_F(RunTask, TheCounterMovesOnlyAfterTheMessageLog) {
  // A reply whose raw tool-call record has no "function": the message log fails on it.
  auto model = std::make_shared<corvantis::testing::ScriptedChatModel>("scripted-model");
  core::AIMessage broken(Json(""));
  broken.additional_kwargs = Json{{"tool_calls", Json::array({Json{{"id", "call_9"}}})}};
  model->push_reply(broken);
  model->push_text("fine");
  auto orch = make({.llm = model});
  EXPECT_THROW(orch->run_task(Json("first"), {}), utils::KeyError);
  EXPECT_EQ(orch->curr_counter(), 0u) << "a failed message log leaves the counter where it was";
  LogCapture logs;
  EXPECT_EQ(orch->run_task(Json("second"), {}).reply, "fine");
  EXPECT_TRUE(logs.contains("intermediate message: b'second'...")) << "the log starts from the old counter";
  EXPECT_EQ(orch->curr_counter(), 2u);
}

TEST_F(RunTask, AdditionalFormattingRoleAndMessageTasks) {
  fake.load_script(Json{{"default", {{"content", "reply from {last_message}"}}}});
  auto fmt = std::make_shared<core::ChatOpenAI>(
      core::ChatOpenAIOptions{.model = "fmt-model", .api_key = "test-key", .base_url = fake.base_url()});
  auto orch = make({.formatter_llm = fmt});
  LogCapture logs;
  auto r = orch->run_task(Json::array({Json{{"role", "system"}, {"content", "Be terse."}},
                                       Json{{"role", "user"}, {"content", "go"}}}),
                          {.kwargs = {{"additional", true}, {"model_role", "formatting"}}});
  EXPECT_EQ(r.reply, "reply from go");
  ASSERT_TRUE(r.output);
  EXPECT_EQ((*r.output)["messages"].size(), 3u);
  auto req = fake.chat_requests().back();
  EXPECT_EQ(req["model"], "fmt-model");
  EXPECT_EQ(message_of(req, "system", 1), "Be terse.");
  EXPECT_FALSE(logs.contains("run_task completed"));
  EXPECT_EQ(orch->curr_counter(), 0u);
  // "Formatting" with a capital letter is not the formatting role.
  orch->run_task(Json("x"), {.kwargs = {{"model_role", "Formatting"}}});
  EXPECT_EQ(fake.chat_requests().back()["model"], "fake-gpt");
  // A list of message objects becomes human messages holding their text forms.
  auto res = orch->run_supervisor(std::vector<core::Message>{core::SystemMessage("sys")}, {});
  EXPECT_EQ(message_of(fake.chat_requests().back(), "user"), core::Message(core::SystemMessage("sys")).str());
  EXPECT_FALSE(res.responses);
}

TEST_F(RunTask, FailuresAndCancellation) {
  fake.load_script(Json{{"default", {{"status", 500}, {"body", "down"}}}});
  auto orch = make();
  LogCapture logs;
  auto r = orch->run_task(Json("a task that fails"), {.kwargs = {{"additional", true}}});
  EXPECT_EQ(r.reply, std::string(run_task_apology));
  EXPECT_FALSE(r.output);
  EXPECT_TRUE(logs.contains("Exception in run_task for task 'a task that fails': ", spdlog::level::err));

  for (const std::string& cancel_on : {std::string("run_task: init_messages"), std::string("run_task: using no-memory")}) {
    SCOPED_TRACE(cancel_on);
    fake.clear_requests();
    logs.clear();
    auto token = std::make_shared<CancellationToken>("1", "1");
    SinkGuard sink(std::make_shared<CancelOnLine>(token, cancel_on));
    SinkGuard::quiet_token_logger();
    EXPECT_THROW(orch->run_task(Json("t"), {.cancel_token = token}), utils::RequestCancelled);
    EXPECT_TRUE(fake.chat_requests().empty());
    EXPECT_FALSE(logs.contains("Exception in run_task"));
    EXPECT_FALSE(logs.contains("timing: invoke_ms"));
    EXPECT_EQ(logs.contains("run_task: using no-memory"), cancel_on != "run_task: init_messages");
  }
  // Raised inside the graph: it reaches the caller, no ERROR line.
  auto model = std::make_shared<corvantis::testing::ScriptedChatModel>("scripted");
  model->push_throw(utils::RequestCancelled("1", "1"));
  auto o2 = make({.llm = model});
  logs.clear();
  EXPECT_THROW(o2->run_task(Json("t"), {}), utils::RequestCancelled);
  EXPECT_FALSE(logs.contains("Exception in run_task"));
}

TEST_F(RunTask, RepliesFromOtherContentKinds) {
  auto model = std::make_shared<corvantis::testing::ScriptedChatModel>("scripted");
  model->push_reply(core::AIMessage(Json::binary({'o', 'k', 0xff})));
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
  for (const char* on : {"1", "TRUE", "Yes", "on", "True"}) {
    EnvGuard g("CV_DISABLE_MEMORY_SUMMARY", on);
    EXPECT_EQ(orch->_build_memory_summary(identity()), "") << on;
  }
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(orch->mem_cache_entries(), 0u);
  for (const char* off : {" on", "2", "off", "enabled"}) {
    EnvGuard g("CV_DISABLE_MEMORY_SUMMARY", off);
    orch->_build_memory_summary(Json{{"configurable", {{"user_id", std::string("x") + off}}}});
  }
  EXPECT_EQ(calls, 4);
}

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
  clock += 89.9;
  orch->_build_memory_summary(identity("2"));
  EXPECT_EQ(seen.size(), 1u);  // fresh entry: one lookup
  orch->_build_memory_summary(identity("5"));
  EXPECT_EQ(seen.size(), 2u);  // another security level is another entry
  EXPECT_EQ(orch->mem_cache_entries(), 2u);
  clock += 0.1;  // exactly the time-to-live after the first entry
  orch->_build_memory_summary(identity("2"));
  EXPECT_EQ(seen.size(), 3u);
  clock += 200;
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
  EXPECT_TRUE(logs.contains(" uid=42 tid= oid= len=5"));
  EXPECT_THROW(orch->_build_memory_summary(Json("x")), utils::TypeError);
  EXPECT_THROW(orch->_build_memory_summary(Json{{"configurable", 1}}), utils::TypeError);
}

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
  EXPECT_EQ(orch->_build_memory_summary(identity()), "");
  EXPECT_TRUE(logs.contains("Memory summarization failed: boom", spdlog::level::warn));
  EXPECT_TRUE(logs.contains(" uid=u1 tid=t1 oid=acme len=0"));
  tools::set_memory_summarizer(
      [](const std::string&, const Json&) -> std::string { throw utils::RequestCancelled("u9", "t9"); });
  EXPECT_EQ(orch->_build_memory_summary(identity()), "");  // the cached empty entry answers
  logs.clear();
  EXPECT_THROW(orch->_build_memory_summary(identity("3")), utils::RequestCancelled);
  EXPECT_FALSE(logs.contains("Memory summarization failed"));
}

// The thread summary of the memory tool and the digest of the user's stored documents (a real
// FAISS index, summarised through the fake model) reach the one-task agent's system prompt.
TEST_F(MemorySummary, ThreadSummaryAndDigestReachTheOneTaskAgent) {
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
  const std::string summary = "Thread: asked about shipping.\nDigest: Acme ships on Tuesdays.";
  EXPECT_TRUE(logs.contains(" uid=u1 tid=t1 oid=acme len=" + std::to_string(summary.size())));
  auto reqs = fake.chat_requests();
  ASSERT_GE(reqs.size(), 2u);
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
