// What the supervisor orchestrator's tests share: the fixture over the fake OpenAI-compatible
// service, a FAISS index and the shipped tools, the cancelling log sink, and helpers that read
// recorded chat requests.
#pragma once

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

namespace corvantis::agents::orchestrator_test_support {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using corvantis::testing::EnvGuard;
using corvantis::testing::FakeOpenAI;
using corvantis::testing::LogCapture;
using corvantis::testing::TempDir;

inline const char* kModLogger = "corvantis.agents.orchestrator";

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

inline std::string plan_json(const std::string& goal, const Json& tasks) {
  return Json{{"goal", goal}, {"tasks", tasks}}.dump();
}

inline Json subtask(const std::string& id, const std::string& description, const std::vector<std::string>& tools,
             const std::string& prompt) {
  return Json{{"id", id}, {"description", description}, {"tool_names", tools}, {"system_prompt", prompt},
              {"depends_on", Json::array()}};
}

inline Json rule(Json match, Json reply) { return Json{{"match", std::move(match)}, {"reply", std::move(reply)}}; }

inline const Json kCalcCall = Json{{"content", ""},
                            {"tool_calls", Json::array({Json{{"id", "call_1"},
                                                             {"name", "calculator"},
                                                             {"arguments", Json{{"__arg1", "6*7"}}}}})}};

// The text of the first message of a role in a recorded chat body.
inline std::string message_of(const Json& body, const std::string& role, size_t nth = 0) {
  size_t seen = 0;
  for (const Json& m : body["messages"]) {
    if (m["role"] == role) {
      if (seen++ == nth) return m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
    }
  }
  return "<none>";
}

inline std::vector<std::string> tool_names_of(const Json& body) {
  std::vector<std::string> out;
  if (!body.contains("tools")) return out;
  for (const Json& t : body["tools"]) out.push_back(t["function"]["name"]);
  return out;
}

// The tools of the shipped tool directory, by name: the calculator and the memory tools.
inline const std::vector<std::string> kShippedTools = {
    "calculator",       "delete_banterhold", "delete_commonvault", "delete_guildvault", "delete_personvault",
    "save_banterhold",  "save_commonvault",  "save_guildvault",    "save_personvault",  "search_banterhold",
    "search_commonvault", "search_guildvault", "search_personvault", "summarize_any_memory"};

inline std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

inline std::vector<std::string> names_of(const std::vector<core::ToolPtr>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t->name());
  return out;
}

// The requests of the orchestrator's agents. Loading the shipped memory tools installs the memory
// summary, whose digest of the user's stored documents asks the model of the registered
// configuration (the orchestrator's, "fake-gpt", after a ping of its client) in requests of one
// message; those are left out here.
inline std::vector<Json> agent_requests(const FakeOpenAI& fake) {
  std::vector<Json> out;
  for (const Json& r : fake.chat_requests())
    if (r.value("model", "") == "fake-gpt" && r.at("messages").size() > 1) out.push_back(r);
  return out;
}

// The digest of the fixture's one stored document ("Acme ships on Tuesdays.", user u1 of acme), as
// the fake service answers the summary request; the rule goes first in a script.
inline const std::string kDigest = "Digest: Acme ships on Tuesdays.";
inline const Json kSummaryRequest = {{"system_contains", "Summarize the following document"},
                              {"any_message_contains", "Acme ships on Tuesdays."}};
inline Json digest_rule() { return rule(kSummaryRequest, {{"content", kDigest}}); }

// A memory tool stand-in: the orchestrator only compares names.
inline core::ToolPtr named_tool(const std::string& name, const std::string& description = "A tool.") {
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

}  // namespace corvantis::agents::orchestrator_test_support
