// The project's programs as a user runs them: bad command lines end with the usage and exit
// status 2 (never an abort), --help prints the usage, and the chat host reads the settings file
// it is given, answers Ctrl-C with exit status 130 and recalls a turn saved in its thread through
// the shipped memory tools.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvantis/common/json.hpp"
#include "corvantis/utils/agent_config.hpp"
#include "corvantis/utils/config.hpp"
#include "corvantis/vectorstores/providers/embedding_clients.hpp"
#include "corvantis/vectorstores/providers/faiss_store.hpp"
#include "corvantis/vectorstores/providers/flatindexer.hpp"
#include "testing/deep_json.hpp"
#include "testing/fake_milvus.hpp"
#include "testing/fake_openai.hpp"
#include "testing/support.hpp"

namespace corvantis {
namespace {
namespace fs = std::filesystem;
using testing::program_path;
using testing::run_process;

// Settings and keys of the machine running the tests must not reach the programs.
const std::vector<std::string> kUnset = {"CV_CONFIG_FILE", "OPENAI_API_KEY", "CV_OPENAI_API_KEY", "OPENAI_BASE_URL",
                                         "CV_DATA_DIR",    "MILVUS_URI",     "CV_VECTOR_STORE",   "CV_ORG_ID",
                                         "LLM_TIMEOUT",    "TEMPERATURE",    "CV_DISABLE_MEMORY_SUMMARY"};

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct BadCall {
  std::vector<std::string> args;
  int status;  // 2 for a bad command line, 0 for --help
};

// Runs each call in an empty working directory; checks the status, where the usage went, that
// nothing aborted and that nothing was created in the working directory.
void expect_usage_answers(const std::string& program, const std::string& usage_start, const std::vector<BadCall>& calls,
                          const std::string& stdin_text = "") {
  for (const auto& c : calls) {
    testing::TempDir cwd;
    std::vector<std::string> argv{program_path(program).string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string shown;
    for (auto& a : c.args) shown += " '" + a + "'";
    auto r = run_process(argv, {}, cwd.str(), stdin_text, kUnset);
    EXPECT_EQ(r.exit_code, c.status) << program << shown << "\nstdout: " << r.out << "\nstderr: " << r.err;
    const std::string& usage_stream = c.status == 0 ? r.out : r.err;
    EXPECT_NE(usage_stream.find(usage_start), std::string::npos) << program << shown << "\n" << r.out << r.err;
    if (c.status == 2) {
      EXPECT_EQ(r.out, "") << program << shown;
    }
    EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << program << shown;
    EXPECT_TRUE(fs::is_empty(cwd.path())) << program << shown << ": created files in the working directory";
  }
}

TEST(Programs, ProgramsWithoutArgumentsRefuseAnyAndAnswerHelp) {
  for (const char* p : {"corvantis-kitroster", "corvantis-prompts", "corvantis-aimsplitter", "corvantis-bootstrap"}) {
    expect_usage_answers(p, std::string("usage: ") + p,
                         {{{"--bogus"}, 2}, {{"extra"}, 2}, {{"--help", "x"}, 2}, {{"--help"}, 0}, {{"-h"}, 0}});
  }
}

TEST(Programs, RuntimeTourAnswersBadArgumentsWithUsage) {
  expect_usage_answers("runtime_tour", "usage: runtime_tour",
                       {{{"--help"}, 0}, {{"--bogus"}, 2}, {{"a", "b"}, 2}, {{""}, 2}});
}

TEST(Programs, HealthReportAnswersBadArgumentsWithUsage) {
  expect_usage_answers("health_report", "usage: health_report",
                       {{{"--help"}, 0},
                        {{"--bogus"}, 2},
                        {{"stray"}, 2},
                        {{"--timeout"}, 2},
                        {{"--timeout", "abc"}, 2},
                        {{"--timeout", "-1"}, 2},
                        {{"--timeout", "0"}, 2},
                        {{"--timeout", "nan"}, 2},
                        {{"--data-dir"}, 2},
                        {{"--data-dir", ""}, 2},
                        {{"--pg-dsn"}, 2},
                        {{"--data-dir", "d", "--pg-table"}, 2},
                        // A value that looks like an option is no value.
                        {{"--pg-dsn", "--bogus"}, 2},
                        {{"--pg-dsn", "--help"}, 2},
                        {{"--data-dir", "--timeout", "5"}, 2},
                        {{"--pg-table", "-x"}, 2}});
}

TEST(Programs, FakeServersAnswerBadArgumentsWithUsage) {
  for (const char* p : {"fake-openai", "fake-ollama", "fake-gemini", "fake-milvus"}) {
    expect_usage_answers(p, std::string("usage: ") + p,
                         {{{"--help"}, 0},
                          {{"--port", "abc"}, 2},
                          {{"--port", "70000"}, 2},
                          {{"--port", "-1"}, 2},
                          {{"--port"}, 2},
                          {{"--bogus"}, 2},
                          {{"--port", "--bogus"}, 2}});
  }
}

TEST(Programs, FakeServersReportABusyPort) {
  testing::FakeOpenAI holder;
  holder.start();
  const std::string port = std::to_string(holder.port());
  for (const char* p : {"fake-openai", "fake-ollama", "fake-gemini"}) {
    // With --stdin-lifetime a server that (wrongly) came up ends when its empty input closes.
    auto r = run_process({program_path(p).string(), "--port", port, "--stdin-lifetime"}, {}, "", "", kUnset);
    EXPECT_EQ(r.exit_code, 1) << p << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find("cannot listen on 127.0.0.1:" + port), std::string::npos) << p << "\n" << r.err;
  }
  auto r = run_process({program_path("fake-milvus").string(), "--port", port}, {}, "", "", kUnset);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("cannot listen on 127.0.0.1:" + port), std::string::npos) << r.err;
}

TEST(Programs, ChatHostAnswersBadArgumentsWithUsage) {
  expect_usage_answers("corvantis-chat-host", "usage: corvantis-chat-host",
                       {{{"--help"}, 0},
                        {{"--bogus", "q"}, 2},
                        {{"--security-level", "abc", "q"}, 2},
                        {{"--security-level", "-3", "q"}, 2},
                        {{"--security-level", "1.5", "q"}, 2},
                        {{"--security-level"}, 2},
                        {{"--user", "", "q"}, 2},
                        {{"--thread"}, 2},
                        {{""}, 2},
                        {{"   "}, 2},
                        {{"--user", "u"}, 2},  // no question: standard input is empty
                        {{"--user", "--thread", "t", "q"}, 2},
                        {{"--data-dir", "--show-steps", "q"}, 2}});
  expect_usage_answers("corvantis-chat-host", "usage: corvantis-chat-host", {{{}, 2}}, " \n\n");
  expect_usage_answers("corvantis-chat-host", "usage: corvantis-chat-host --hierarchical",
                       {{{"--hierarchical", "--help"}, 0},
                        {{"--hierarchical", "--bogus", "q"}, 2},
                        {{"--hierarchical", "--security-level", "abc", "q"}, 2},
                        {{"--hierarchical", "--org"}, 2},
                        {{"--hierarchical", "--org", "--user", "u", "q"}, 2},
                        {{"--hierarchical", "--user", "", "q"}, 2},
                        {{"--hierarchical", "  "}, 2}});
}

TEST(Programs, VellumarkAnswersBadArgumentsWithUsage) {
  expect_usage_answers("corvantis-vellumark", "usage: corvantis-vellumark",
                       {{{"--help"}, 0}, {{"-h"}, 0}, {{"--bogus"}, 2}, {{"--org"}, 2}, {{"extra"}, 2},
                        {{"--org", "--text", "x"}, 2}, {{"--query", "-v"}, 2}});
}

// ---- the chat host against the fake model and the fake Milvus ---------------------------------

// A question that has the planner send one task to the thread memory: the agent saves
// kSavedTurn there with the shipped tool save_banterhold and acknowledges it.
const std::string kNoteQuestion = "Please note my favourite number.";
const std::string kSavedTurn = "The user's favourite number is 42.";

Json chat_script(int architect_delay_ms = 0) {
  Json note_plan = {{"content", Json{{"goal", "Remember the number"},
                                     {"tasks", Json::array({Json{{"id", "task_1"},
                                                                 {"description", "Save the favourite number"},
                                                                 {"tool_names", Json::array({"save_banterhold"})},
                                                                 {"system_prompt", "You keep notes."},
                                                                 {"depends_on", Json::array()}}})}}
                                    .dump()}};
  Json note_rules = Json::array(
      {Json{{"match", {{"system_contains", "Agent Architect"}, {"last_message_contains", kNoteQuestion}}},
            {"reply", note_plan}},
       Json{{"match", {{"last_role", "tool"}, {"any_message_contains", kNoteQuestion}}},
            {"reply", {{"content", "Noted: {last_message}"}}}},
       Json{{"match",
             {{"has_tools", true}, {"tool_name", "save_banterhold"}, {"last_message_contains", kNoteQuestion}}},
            {"reply", {{"content", ""},
                       {"tool_calls", Json::array({Json{{"id", "call_note"},
                                                        {"name", "save_banterhold"},
                                                        {"arguments", {{"text", kSavedTurn}}}}})}}}}});
  Json plan_reply = {{"content",
                      "{\"goal\": \"Work out 6 * 7\", \"tasks\": [{\"id\": \"task_1\", \"description\": \"Multiply 6 by "
                      "7\", \"tool_names\": [\"calculator\"], \"system_prompt\": \"You are a careful arithmetic "
                      "agent.\", \"depends_on\": []}]}"}};
  if (architect_delay_ms) plan_reply["delay_ms"] = architect_delay_ms;
  Json rules = note_rules;
  rules.push_back(Json{{"match", {{"system_contains", "Agent Architect"}}}, {"reply", plan_reply}});
  rules.push_back(
      Json{{"match", {{"last_role", "tool"}}}, {"reply", {{"content", "6 multiplied by 7 is {last_message}."}}}});
  rules.push_back(Json{{"match", {{"has_tools", true}, {"tool_name", "calculator"}, {"last_role", "user"}}},
                       {"reply", {{"content", ""},
                                  {"tool_calls", Json::array({Json{{"id", "call_1"},
                                                                   {"name", "calculator"},
                                                                   {"arguments", {{"__arg1", "6*7"}}}}})}}}});
  return Json{{"rules", rules}, {"default", {{"content", "pong"}}}};
}

struct ChatHostWorld {
  testing::FakeOpenAI model;
  testing::FakeMilvusServer milvus{testing::FakeMilvusServer::Options{}};
  testing::TempDir cwd;
  fs::path data_dir;

  explicit ChatHostWorld(int architect_delay_ms = 0) {
    model.load_script(chat_script(architect_delay_ms));
    model.start();
    milvus.start();
    data_dir = cwd.path() / "from-settings-file" / "data";
    std::ofstream(cwd.path() / "corvantis.toml") << "LLM_PROVIDER = \"openai\"\n"
                                                 << "OPENAI_MODEL = \"demo-model\"\n"
                                                 << "DATA_DIR = \"" << data_dir.string() << "\"\n\n"
                                                 << "[MILVUS]\nURI = \"" << milvus.uri() << "\"\n";
  }
  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    extra.push_back("OPENAI_API_KEY=sk-Ch4Hs7Tq");
    extra.push_back("OPENAI_BASE_URL=" + model.base_url());
    return extra;
  }
};

// The one-task agent's system prompt in a recorded request ("" when it has none).
std::string system_prompt_of(const Json& request) {
  for (const auto& m : request.value("messages", Json::array()))
    if (m.value("role", "") == "system" && m["content"].is_string()) return m["content"].get<std::string>();
  return "";
}

TEST(ChatHost, ReadsTheSettingsFileAndRecallsASavedThreadTurnThroughTheShippedMemoryTools) {
  ChatHostWorld world;
  const std::vector<std::string> host = {program_path("corvantis-chat-host").string(), "--user", "u1", "--thread",
                                         "t1", "--org", "o1"};
  auto ask = [&](const std::string& question, std::vector<std::string> env = {}) {
    world.model.clear_requests();
    auto argv = host;
    argv.push_back(question);
    return run_process(argv, world.env(std::move(env)), world.cwd.str(), "", kUnset);
  };

  auto r = ask("What is 6 times 7?");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "6 multiplied by 7 is 42.\n");
  // The model and the data directory are the settings file's.
  auto requests = world.model.chat_requests();
  ASSERT_GE(requests.size(), 3u);
  for (const auto& req : requests) EXPECT_EQ(req.value("model", ""), "demo-model") << req.dump();
  EXPECT_TRUE(fs::is_directory(world.data_dir));
  EXPECT_FALSE(fs::exists(world.cwd.path() / "data")) << "the default data directory was used";
  // The shipped memory tools install the memory summary: it works, and with nothing stored yet
  // no prompt carries a memory context.
  EXPECT_EQ(r.err.find("Memory summarization failed"), std::string::npos) << r.err;
  for (const auto& req : requests) EXPECT_EQ(req.dump().find("MEMORY CONTEXT"), std::string::npos) << req.dump();
  EXPECT_EQ(r.err.find("sk-Ch4Hs7Tq"), std::string::npos);

  // A request of the same thread saves a turn with the shipped save_banterhold tool ...
  auto note = ask(kNoteQuestion);
  ASSERT_EQ(note.exit_code, 0) << note.err;
  EXPECT_EQ(note.out.rfind("Noted: ", 0), 0u) << note.out;
  EXPECT_EQ(note.err.find("Memory summarization failed"), std::string::npos) << note.err;

  // ... and the next request of that thread, in a new process, gets it in its memory context.
  auto later = ask("What is 6 times 7?");
  ASSERT_EQ(later.exit_code, 0) << later.err;
  EXPECT_EQ(later.out, "6 multiplied by 7 is 42.\n");
  EXPECT_EQ(later.err.find("Memory summarization failed"), std::string::npos) << later.err;
  bool recalled = false;
  for (const auto& req : world.model.chat_requests()) {
    const std::string prompt = system_prompt_of(req);
    if (prompt.rfind("You are a careful arithmetic agent.", 0) != 0) continue;
    EXPECT_NE(prompt.find("\n\nMEMORY CONTEXT:\n" + kSavedTurn), std::string::npos) << prompt;
    recalled = true;
  }
  EXPECT_TRUE(recalled) << "no request of the arithmetic agent";

  // Another thread of the same user does not see it.
  {
    world.model.clear_requests();
    auto argv = std::vector<std::string>{program_path("corvantis-chat-host").string(), "--user", "u1", "--thread",
                                         "t2", "--org", "o1", "What is 6 times 7?"};
    auto other = run_process(argv, world.env(), world.cwd.str(), "", kUnset);
    ASSERT_EQ(other.exit_code, 0) << other.err;
    for (const auto& req : world.model.chat_requests())
      EXPECT_EQ(req.dump().find(kSavedTurn), std::string::npos) << req.dump();
  }

  // With the summary switched off no prompt carries the saved turn, and nothing is warned about.
  auto quiet = ask("What is 6 times 7?", {"CV_DISABLE_MEMORY_SUMMARY=1"});
  ASSERT_EQ(quiet.exit_code, 0) << quiet.err;
  EXPECT_EQ(quiet.err.find("Memory summarization failed"), std::string::npos) << quiet.err;
  for (const auto& req : world.model.chat_requests())
    EXPECT_EQ(req.dump().find("MEMORY CONTEXT"), std::string::npos) << req.dump();
}

// A user or organisation id that spells another's directory name ("^alice" is Alice's, "^acme"
// Acme's) gets nothing of the other's thread through the shipped tools and the memory summary, in
// a host process started over the directories the victim's process wrote: whether those were
// prepared by this version or left by the previous one without the record. The victim keeps them.
TEST(ChatHost, AnIdSpellingAnothersDirectoryNameGetsNoneOfItsThread) {
  struct Case {
    std::string victim_user, victim_org, attacker_user, attacker_org;
  };
  const Case cases[] = {{"Alice", "o1", "^alice", "o1"}, {"alice", "Acme", "alice", "^acme"}};
  for (const bool record : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.attacker_user + "@" + c.attacker_org + (record ? " prepared" : " as the previous version left it"));
      ChatHostWorld world;
      auto ask = [&](const std::string& user, const std::string& org, const std::string& question) {
        world.model.clear_requests();
        return run_process({program_path("corvantis-chat-host").string(), "--user", user, "--thread", "t1", "--org",
                            org, question},
                           world.env(), world.cwd.str(), "", kUnset);
      };
      auto recalls_the_turn = [&] {
        for (const auto& req : world.model.chat_requests())
          if (req.dump().find(kSavedTurn) != std::string::npos) return true;
        return false;
      };
      auto note = ask(c.victim_user, c.victim_org, kNoteQuestion);
      ASSERT_EQ(note.exit_code, 0) << note.err;
      if (!record) {
        ASSERT_TRUE(fs::remove(world.data_dir / ".id-names"));
      }
      auto attack = ask(c.attacker_user, c.attacker_org, "What is 6 times 7?");
      ASSERT_EQ(attack.exit_code, 0) << attack.err;
      EXPECT_EQ(attack.out, "6 multiplied by 7 is 42.\n");
      EXPECT_FALSE(recalls_the_turn()) << "the attacker's requests carry the victim's turn";
      auto victim = ask(c.victim_user, c.victim_org, "What is 6 times 7?");
      ASSERT_EQ(victim.exit_code, 0) << victim.err;
      EXPECT_TRUE(recalls_the_turn()) << "the victim lost its turn";
    }
  }
}

// The hierarchical mode takes the model and the data directory from the settings file, never from
// the environment variables of the same names.
TEST(ChatHost, HierarchicalModeReadsTheSettingsFileNotTheEnvironment) {
  ChatHostWorld world;
  const fs::path env_data = world.cwd.path() / "from-environment";
  auto r = run_process({program_path("corvantis-chat-host").string(), "--hierarchical", "--user", "u1", "--thread",
                        "t1", "--org", "o1", "Hello there"},
                       world.env({"LLM_PROVIDER=ollama", "OPENAI_MODEL=env-model", "DATA_DIR=" + env_data.string()}),
                       world.cwd.str(), "", kUnset);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "pong\n");
  const auto requests = world.model.chat_requests();
  ASSERT_GE(requests.size(), 5u);  // the plan and the four stages
  for (const auto& req : requests) EXPECT_EQ(req.value("model", ""), "demo-model") << req.dump();
  EXPECT_TRUE(fs::is_directory(world.data_dir));
  EXPECT_FALSE(fs::exists(env_data));
  EXPECT_FALSE(fs::exists(world.cwd.path() / "data")) << "the default data directory was used";
  EXPECT_EQ(r.err.find("sk-Ch4Hs7Tq"), std::string::npos);
}

// JSON a model writes, nested a million levels deep, never ends the host other than through its
// normal error path. Tool-call arguments that deep are an invalid call the model hears about; an
// answer body that deep fails the call like an answer that is not JSON.
TEST(ChatHost, JsonNestedAMillionLevelsDeepFromTheModel) {
  const std::vector<std::vector<std::string>> modes = {{}, {"--hierarchical"}};
  auto run_host = [](const ChatHostWorld& world, const std::vector<std::string>& mode) {
    std::vector<std::string> argv = {program_path("corvantis-chat-host").string()};
    argv.insert(argv.end(), mode.begin(), mode.end());
    for (const char* a : {"--user", "u1", "--thread", "t1", "--org", "o1", "What is 6 times 7?"}) argv.push_back(a);
    return run_process(argv, world.env(), world.cwd.str(), "", kUnset);
  };
  for (const std::string& deep : {testing::nested_json_arrays(testing::kMillionLevels),
                                  testing::nested_json_objects(testing::kMillionLevels)}) {
    for (const auto& mode : modes) {
      const std::string name = (mode.empty() ? "plain" : "hierarchical") + std::string(deep[0] == '[' ? " arrays" : " objects");
      {
        // Every tool call carries the deep arguments; after the refusal the model answers.
        ChatHostWorld world;
        Json script = chat_script();
        for (auto& rule : script["rules"]) {
          auto& reply = rule["reply"];
          if (reply.contains("tool_calls"))
            for (auto& call : reply["tool_calls"]) call["arguments"] = deep;
        }
        script["rules"].insert(script["rules"].begin(),
                               Json{{"match", {{"has_tools", true}, {"last_role", "user"}}},
                                    {"reply", {{"content", ""},
                                               {"tool_calls", Json::array({Json{{"id", "call_deep"},
                                                                                {"name", "calculator"},
                                                                                {"arguments", deep}}})}}}});
        world.model.load_script(script);
        const auto r = run_host(world, mode);
        EXPECT_EQ(r.exit_code, 0) << name << "\n" << r.out << r.err.substr(0, 2000);
        EXPECT_FALSE(r.out.empty()) << name;
        bool told = false;
        for (const auto& req : world.model.chat_requests()) {
          for (const auto& m : req.value("messages", Json::array()))
            if (m.value("role", "") == "tool" && m["content"].is_string() &&
                m["content"].get<std::string>().find("nested deeper than") != std::string::npos)
              told = true;
        }
        EXPECT_TRUE(told) << name << ": the model never heard why its call was refused";
      }
      {
        // The answer body itself nested that deep: the host fails as for an unreadable answer.
        ChatHostWorld unreadable, deep_answer;
        unreadable.model.set_failure(200, "not json");
        deep_answer.model.set_failure(200, deep);
        const auto expected = run_host(unreadable, mode);
        const auto r = run_host(deep_answer, mode);
        EXPECT_EQ(r.exit_code, expected.exit_code) << name << "\n" << r.out << r.err.substr(0, 2000);
        EXPECT_EQ(r.out, expected.out) << name;
        EXPECT_NE(r.err.find("answer nests deeper than 512 levels"), std::string::npos) << name << "\n"
                                                                                       << r.err.substr(0, 2000);
        EXPECT_NE(expected.err.find("answer is not JSON"), std::string::npos) << name << "\n" << expected.err;
      }
    }
  }
}

TEST(ChatHost, AFirstStartOnFaissNeedsTheIndexTheHostCreates) {
  ChatHostWorld world;
  const fs::path settings = world.cwd.path() / "corvantis.toml";
  std::ofstream(settings, std::ios::app) << "\n[VECTOR_STORE]\nPROVIDER = \"faiss\"\n";
  const std::vector<std::string> argv{program_path("corvantis-chat-host").string(), "What is 6 times 7?"};
  auto first = run_process(argv, world.env(), world.cwd.str(), "", kUnset);
  EXPECT_EQ(first.exit_code, 1) << first.err;
  EXPECT_NE(first.err.find("FAISS index not found at '" + (world.data_dir / "faiss_index").string() + "'"),
            std::string::npos)
      << first.err;

  {
    // What the README shows a host doing once: the index where the provider will look for it,
    // built with the embedding the provider uses, seeded with the host's own first document.
    testing::EnvGuard key("OPENAI_API_KEY", "sk-Ch4Hs7Tq");
    testing::EnvGuard base("OPENAI_BASE_URL", world.model.base_url());
    using namespace vectorstores::providers;
    auto config = utils::AgentConfig::from_legacy_config(utils::load_config(settings.string()));
    const std::string path = FAISSVectorStoreProvider::index_path_for(config);
    EXPECT_EQ(path, (world.data_dir / "faiss_index").string());
    ASSERT_FALSE(fs::exists(path));
    auto store = FaissStore::from_documents(
        {core::Document{.page_content = "Support hours are 9 to 17 CET.",
                        .metadata = {{"org_id", config.org_id.value_or("default")}}}},
        make_openai_embeddings(std::nullopt));
    store->save_local(path);
  }

  auto second = run_process(argv, world.env(), world.cwd.str(), "", kUnset);
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out, "6 multiplied by 7 is 42.\n");
}

// The child of this process running `comm_prefix`, or -1.
pid_t child_named(const std::string& comm_prefix) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = slurp(e.path() / "stat");
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    if (ppid == ::getpid() && stat.compare(open + 1, comm_prefix.size(), comm_prefix) == 0) return std::stoi(name);
  }
  return -1;
}

// A thread of `pid` other than the main one that does not block SIGINT (where the kernel may
// deliver a Ctrl-C), or the main thread when there is none.
pid_t thread_taking_sigint(pid_t pid) {
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    pid_t tid = std::stoi(e.path().filename().string());
    if (tid == pid) continue;
    std::istringstream status(slurp(e.path() / "status"));
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigBlk:", 0) != 0) continue;
      unsigned long long blocked = std::stoull(line.substr(7), nullptr, 16);
      if ((blocked & (1ull << (SIGINT - 1))) == 0) return tid;
    }
  }
  return pid;
}

TEST(ChatHost, CtrlCCancelsTheRunningRequestWhicheverThreadTakesIt) {
  ChatHostWorld world(/*architect_delay_ms=*/800);
  auto run = std::async(std::launch::async, [&] {
    return run_process({program_path("corvantis-chat-host").string(), "--user", "u1", "--thread", "t1",
                        "What is 6 times 7?"},
                       world.env(), world.cwd.str(), "", kUnset);
  });
  // Wait for the planning request (ping first, then the architect), then press Ctrl-C.
  ASSERT_TRUE(world.model.wait_for_requests(2, std::chrono::seconds(30)));
  pid_t pid = child_named("corvantis-chat");
  ASSERT_GT(pid, 0);
  pid_t tid = thread_taking_sigint(pid);
  ASSERT_EQ(::syscall(SYS_tgkill, pid, tid, SIGINT), 0);
  auto r = run.get();
  EXPECT_EQ(r.exit_code, 130) << "signal went to thread " << tid << " of " << pid << "\n" << r.out << r.err;
  EXPECT_NE(r.err.find("Request cancelled for user_id=u1, thread_id=t1"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("6 multiplied by 7"), std::string::npos) << r.out;
}

// Ctrl-C against a model that answers after 20 s or never: in both modes, during start-up (the
// model ping) and during the turn, the host ends the HTTP call in flight and exits with 130 long
// before the model would answer, never reporting the cancelled call as a failure of the model.
// The 5 s bound tells an aborted call from one that waited; it is no performance target.
TEST(ChatHost, CtrlCEndsTheModelCallInFlightDuringStartUpAndTheTurnInBothModes) {
  const std::string question = "What is 6 times 7?";
  struct Case {
    bool hierarchical;
    bool during_startup;
    Json slow_reply;
  };
  std::vector<Case> cases;
  for (bool hierarchical : {false, true})
    for (bool during_startup : {true, false})
      for (const Json& slow : {Json{{"content", "late"}, {"delay_ms", 20'000}}, Json{{"hang", true}}})
        cases.push_back({hierarchical, during_startup, slow});
  for (const Case& c : cases) {
    const std::string name = std::string(c.hierarchical ? "--hierarchical" : "default mode") +
                             (c.during_startup ? ", start-up, " : ", turn, ") + c.slow_reply.dump();
    ChatHostWorld world;
    // During start-up every chat request is slow (the first is the ping); during the turn only
    // those of the question are, so the start-up completes.
    world.model.load_script(c.during_startup
                                ? Json{{"default", c.slow_reply}}
                                : Json{{"rules", Json::array({Json{{"match", {{"any_message_contains", question}}},
                                                                   {"reply", c.slow_reply}}})},
                                       {"default", {{"content", "pong"}}}});
    std::vector<std::string> argv{program_path("corvantis-chat-host").string()};
    if (c.hierarchical) argv.push_back("--hierarchical");
    for (const char* a : {"--user", "u1", "--thread", "t1"}) argv.push_back(a);
    argv.push_back(question);
    auto run = std::async(std::launch::async, [&] {
      return run_process(argv, world.env(), world.cwd.str(), "", kUnset, std::chrono::seconds(90));
    });
    // Wait until the slow request is in flight.
    auto slow_request_sent = [&] {
      for (const auto& req : world.model.chat_requests()) {
        if (c.during_startup || req.dump().find(question) != std::string::npos) return true;
      }
      return false;
    };
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!slow_request_sent() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(slow_request_sent()) << name;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const pid_t pid = child_named("corvantis-chat");
    ASSERT_GT(pid, 0) << name;
    const auto interrupted = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(pid, SIGINT), 0) << name;
    auto r = run.get();
    const auto took = std::chrono::steady_clock::now() - interrupted;
    EXPECT_EQ(r.exit_code, 130) << name << "\n" << r.out << r.err;
    EXPECT_LT(took, std::chrono::seconds(5)) << name;
    EXPECT_NE(r.err.find("Request cancelled for user_id=u1, thread_id=t1"), std::string::npos) << name << "\n" << r.err;
    EXPECT_EQ(r.out.find("late"), std::string::npos) << name << "\n" << r.out;
    for (const char* failure : {"ping failed", "failed to plan", "Fallback supervisor failed", "timed out",
                                "corvantis-chat-host: "}) {
      EXPECT_EQ(r.err.find(failure), std::string::npos) << name << ": " << failure << "\n" << r.err;
    }
    if (c.during_startup) {
      // The turn never began.
      for (const auto& req : world.model.chat_requests())
        EXPECT_EQ(req.dump().find(question), std::string::npos) << name << "\n" << req.dump();
    }
  }
}

// A turn whose agent saves a text with the memory tool `tool` (the organisation's memory goes to
// Milvus through the write-behind cache), and whose last model turn answers after
// `answer_delay_ms`.
Json memory_save_script(const std::string& question, int answer_delay_ms, const std::string& tool = "save_guildvault") {
  Json plan = {{"content", Json{{"goal", "Remember"},
                                {"tasks", Json::array({Json{{"id", "task_1"},
                                                            {"description", "Save the note"},
                                                            {"tool_names", Json::array({tool})},
                                                            {"system_prompt", "You keep notes."},
                                                            {"depends_on", Json::array()}}})}}
                               .dump()}};
  Json answer = {{"content", "Saved."}};
  if (answer_delay_ms > 0) answer["delay_ms"] = answer_delay_ms;
  Json rules = Json::array(
      {Json{{"match", {{"system_contains", "Agent Architect"}, {"last_message_contains", question}}}, {"reply", plan}},
       Json{{"match", {{"last_role", "tool"}}}, {"reply", answer}},
       Json{{"match", {{"has_tools", true}, {"tool_name", tool}, {"last_role", "user"}}},
            {"reply", {{"content", ""},
                       {"tool_calls", Json::array({Json{{"id", "call_pv"},
                                                        {"name", tool},
                                                        {"arguments", {{"text", "The user likes tea."}}}}})}}}}});
  return Json{{"rules", rules}, {"default", {{"content", "Saved."}}}};
}

bool milvus_saw(const testing::FakeMilvusServer& milvus, const std::string& path) {
  for (const auto& p : milvus.request_paths())
    if (p == path) return true;
  return false;
}

// A Ctrl-C while the exit hooks wait on a silent Milvus for the final flush ends the wait within a
// second (the bound below is generous; it tells an ended wait from the 30 s one), counts what
// was not flushed and exits with 130.
TEST(ChatHost, CtrlCDuringTheExitFlushEndsTheWaitAndCountsWhatWasNotFlushed) {
  const std::string question = "Remember that I like tea.";
  ChatHostWorld world;
  world.model.load_script(memory_save_script(question, 0));
  world.milvus.inject_failure({.path = "/v2/vectordb/entities/upsert", .message = "late", .times = 1000,
                               .hold_ms = 120'000});
  auto run = std::async(std::launch::async, [&] {
    return run_process({program_path("corvantis-chat-host").string(), "--user", "u1", "--thread", "t1", question},
                       world.env({"CV_CACHE_EXIT_WAIT_S=30", "CV_LOG_LEVEL=warning"}), world.cwd.str(), "", kUnset,
                       std::chrono::seconds(90));
  });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!milvus_saw(world.milvus, "/v2/vectordb/entities/upsert") && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(milvus_saw(world.milvus, "/v2/vectordb/entities/upsert"));
  // The turn ends at once after the save; then main returns and the exit flush waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const pid_t pid = child_named("corvantis-chat");
  ASSERT_GT(pid, 0);
  const auto interrupted = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  auto r = run.get();
  const auto took = std::chrono::steady_clock::now() - interrupted;
  EXPECT_EQ(r.exit_code, 130) << r.out << r.err;
  EXPECT_LT(took, std::chrono::seconds(10)) << r.err;
  EXPECT_EQ(r.out, "Saved.\n") << r.err;
  EXPECT_NE(r.err.find("VSFlush: exit wait interrupted; 1 pending items not flushed"), std::string::npos) << r.err;
}

// SIGTERM (what service managers send) is taken like Ctrl-C: the request ends, the exit hooks run
// (the cache's flush threads are stopped and flushed) and the status is 143.
TEST(ChatHost, SigtermEndsTheRequestAndRunsTheExitFlush) {
  const std::string question = "Remember that I like coffee.";
  for (bool hierarchical : {false, true}) {
    ChatHostWorld world;
    world.model.load_script(memory_save_script(question, 20'000));
    std::vector<std::string> argv{program_path("corvantis-chat-host").string()};
    if (hierarchical) argv.push_back("--hierarchical");
    for (const std::string& a : {std::string("--user"), std::string("u1"), std::string("--thread"), std::string("t1"), question})
      argv.push_back(a);
    auto run = std::async(std::launch::async, [&] {
      return run_process(argv, world.env({"CV_LOG_LEVEL=info"}), world.cwd.str(), "", kUnset, std::chrono::seconds(90));
    });
    // Wait until the slow last model turn is in flight (the tool has run).
    auto slow_turn_sent = [&] {
      for (const auto& req : world.model.chat_requests())
        for (const auto& m : req.value("messages", Json::array()))
          if (m.value("role", "") == "tool") return true;
      return false;
    };
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!slow_turn_sent() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (hierarchical && !slow_turn_sent()) {
      // The hierarchical mode may plan differently: a signal during any model call will do.
      ASSERT_TRUE(world.model.wait_for_requests(2, std::chrono::seconds(1)));
    } else {
      ASSERT_TRUE(slow_turn_sent());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const pid_t pid = child_named("corvantis-chat");
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    auto r = run.get();
    EXPECT_EQ(r.exit_code, 143) << r.out << r.err;
    EXPECT_NE(r.err.find("Request cancelled for user_id=u1, thread_id=t1"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("VSFlush: stop requested"), std::string::npos) << hierarchical << "\n" << r.err;
    EXPECT_EQ(r.out.find("Saved."), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace corvantis
