// What the tests of the shipped memory tools share: the fixture that loads them from the shipped
// tool directory by the tool registry over the real tiers (FAISS provider with hash embeddings,
// DuckDB files in a temporary directory, or the fake Milvus service), and the supervisor
// orchestrator's model on the fake OpenAI service for the memory summary.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "corvantis/agents/conclavium.hpp"
#include "corvantis/agents/memory/commonvault.hpp"
#include "corvantis/stores/memory/constants.hpp"
#include "corvantis/agents/memory/dialogclerk.hpp"
#include "corvantis/agents/memory/gistwright.hpp"
#include "corvantis/agents/memory/guildvault.hpp"
#include "corvantis/agents/memory/personvault.hpp"
#include "testing/tiers_test_env.hpp"
#include "corvantis/agents/orchestrator.hpp"
#include "corvantis/utils/memory_tools.hpp"
#include "corvantis/clients/chat_openai.hpp"
#include "corvantis/common/hashing.hpp"
#include "corvantis/stores/kgraph/factory.hpp"
#include "corvantis/llm/mindmint.hpp"
#include "corvantis/registry/kitroster.hpp"
#include "corvantis/common/exceptions.hpp"
#include "corvantis/stores/vectorstores/factory.hpp"
#include "corvantis/vectorstores/providers/vellumark.hpp"
#include "testing/fake_milvus.hpp"
#include "testing/fake_openai.hpp"

namespace corvantis::memory_tools_module_test {

namespace fs = std::filesystem;
using agents::memory::Guildvault;
using agents::memory::Personvault;
using agents::memory::tiers_test::eventually;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

inline const std::vector<std::string> kThirteen = {
    "save_banterhold",   "search_banterhold",   "delete_banterhold",  "save_personvault", "search_personvault",
    "delete_personvault", "save_guildvault",    "search_guildvault",  "delete_guildvault", "save_commonvault",
    "search_commonvault", "delete_commonvault", "summarize_any_memory"};

inline Json run_config(const std::string& user, const std::string& thread, const std::string& org, Json level = "0") {
  return Json{{"configurable", {{"user_id", user}, {"thread_id", thread}, {"org_id", org}, {"security_level", level}}}};
}

inline std::vector<std::string> texts(const Json& result) {
  std::vector<std::string> out;
  for (const auto& t : result) out.push_back(t.get<std::string>());
  return out;
}

inline const char* const kNothing = "No stored item found; a pending addition of it is void";

// The id a save tool gives a text for a request: that of the request's scope in the tier, at the
// request's level, and nothing else.
inline std::string item_id(const std::string& tier, const Json& cfg, const std::string& text) {
  const Json& c = cfg["configurable"];
  const std::int64_t level = c.contains("security_level") ? std::stoll(core::py_str(c["security_level"])) : 0;
  if (tier == "commonvault") return agents::memory::Commonvault::instance()._item_id(text, level);
  if (tier == "guildvault") return Guildvault(c["org_id"].get<std::string>())._item_id(text, level);
  return Personvault(c["user_id"].get<std::string>(), c["org_id"].get<std::string>())._item_id(text, level);
}

// The orchestrator's model on the fake service, with the memory summary on and no summary or
// model client kept from an earlier case.
struct SummaryModel {
  testing::FakeOpenAI fake;
  bool started = (fake.start(), true);
  testing::EnvGuard key{"OPENAI_API_KEY", "test-key"};
  testing::EnvGuard base{"OPENAI_BASE_URL", fake.base_url()};
  testing::EnvGuard on{"CV_DISABLE_MEMORY_SUMMARY", std::nullopt};
  SummaryModel() {
    llm::mindmint::Mindmint::reset();
    agents::memory::gistwright::clear_summary_cache();
  }
};

class MemoryToolsTest : public agents::memory::tiers_test::TierTest {
 protected:
  void SetUp() override {
    TierTest::SetUp();
    agents::memory::Commonvault::_forget_instance();  // built once per process: each case its own
    agents::tools::set_memory_summarizer({});
    use_faiss();
    registry = std::make_unique<registry::Kitroster>(config("faiss_hash"));
    registry->load_tools_from_directory();
    // The module installs its summarizer when it is first imported, once per process: the later
    // cases of a process get that one back, as a process of their own would install it.
    static agents::tools::MemorySummarizer shipped;
    if (agents::tools::has_memory_summarizer())
      shipped = agents::tools::memory_summarizer();
    else
      agents::tools::set_memory_summarizer(shipped);
  }
  void TearDown() override {
    agents::tools::set_memory_summarizer({});
    TierTest::TearDown();
  }
  Json call(const std::string& name, const Json& args, const Json& cfg) {
    auto tool = registry->get_tool(name);
    if (!tool) throw std::runtime_error("no tool " + name);
    return tool->invoke(args, cfg);
  }
  // The fake Milvus service as the factory's provider from here on (before any tier is built).
  void use_milvus(testing::FakeMilvusServer& server) {
    server.start();
    vectorstores::VectorStoreFactory::register_provider(
        "milvus_fake", [&server](const utils::AgentConfig& base) -> std::shared_ptr<vectorstores::VectorStore> {
          utils::AgentConfig c = base;
          c.vector_store.milvus.uri = server.uri();
          c.vector_store.milvus.fallback_dim = 16;
          c.vector_store.milvus.timeout = 5.0;
          return std::make_shared<vectorstores::providers::MilvusVectorStoreProvider>(c);
        });
    agents::tools::set_module_config(config("milvus_fake"));
    registry = std::make_unique<registry::Kitroster>(config("milvus_fake"));
    registry->load_tools_from_directory();
  }
  // How many documents with this id the provider's store of the organisation (none: the default
  // store) holds.
  std::size_t stored(const std::optional<std::string>& org, const std::string& id) {
    return vectorstores::VectorStoreFactory::get_provider()->get_store({.org_id = org})->get_by_ids({id}).size();
  }
  // One supervisor chat turn of a one-task plan against the fake service, which answers `answer`
  // to everything but the planner; the fake's requests start with this turn's.
  auto chat_once(testing::FakeOpenAI& fake, const std::string& answer, Json run,
                               const std::string& question) {
    const std::string plan =
        Json{{"goal", "Answer"},
             {"tasks", Json::array({Json{{"id", "task_1"}, {"description", "Answer the question"},
                                         {"tool_names", Json::array()}, {"system_prompt", "You answer briefly."},
                                         {"depends_on", Json::array()}}})}}
            .dump();
    fake.load_script(Json{{"rules", Json::array({Json{{"match", {{"system_contains", "Agent Architect"}}},
                                                      {"reply", {{"content", plan}}}}})},
                          {"default", {{"content", answer}}}});
    auto llm_client = std::make_shared<core::ChatOpenAI>(
        core::ChatOpenAIOptions{.model = "fake-gpt", .api_key = "test-key", .base_url = fake.base_url()});
    auto conf = config("faiss_hash");
    conf.llm.provider = "openai";
    conf.llm.model_name = "fake-gpt";
    // The memory summary builds its model from this configuration, which reads no key from the
    // environment.
    conf.api_keys["openai"] = utils::SecretStr("test-key");
    agents::Orchestrator orch(*registry, {.config = conf, .llm = llm_client});
    fake.clear_requests();
    return orch.chat(Json::array({Json{{"role", "user"}, {"content", question}}}), {.config = &run});
  }
  void level_table();
  void colliding_scopes(bool faiss);
  void earlier_ids(const std::optional<std::string>& org);
  void save_replies(bool faiss);
  void facts_and_items();
  void fact_levels();
  std::unique_ptr<registry::Kitroster> registry;
};

}  // namespace corvantis::memory_tools_module_test
