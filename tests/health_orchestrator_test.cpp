// End to end: the orchestrator probe around a real supervisor orchestrator (OpenAI client against
// the fake OpenAI service, FAISS store, shipped tools), with the registry and model probes as
// children.
#include <gtest/gtest.h>

#include <filesystem>

#include "corvantis/agents/orchestrator.hpp"
#include "corvantis/clients/chat_openai.hpp"
#include "corvantis/health/probes.hpp"
#include "corvantis/health/probes_chat.hpp"
#include "corvantis/llm/mindmint.hpp"
#include "corvantis/registry/kitroster.hpp"
#include "corvantis/vectorstores/providers/embedding_clients.hpp"
#include "corvantis/vectorstores/providers/faiss_store.hpp"
#include "testing/fake_openai.hpp"
#include "testing/support.hpp"

namespace corvantis {
namespace {

using corvantis::testing::EnvGuard;
using health::ComponentHealth;
using health::ComponentStatus;

// Each test gets a chat model and a tool registry wired to a local fake OpenAI service and to a
// one-document FAISS index in a temporary directory. SetUp builds these in dependency order:
// service, environment, config, index, registry, model. The test then wraps an orchestrator made
// from them in health probes and checks the combined report, first with working children and then
// with an empty registry and no model.
class HealthOfOrchestrator : public ::testing::Test {
 protected:
  void SetUp() override {
    llm::mindmint::Mindmint::reset();
    fake.start();
    // These come before the embedder is made: it is given no options, so the key and base URL
    // reach it from here only through the environment.
    guards.push_back(std::make_unique<EnvGuard>("OPENAI_API_KEY", "test-key"));
    guards.push_back(std::make_unique<EnvGuard>("OPENAI_BASE_URL", fake.base_url()));
    guards.push_back(std::make_unique<EnvGuard>("CV_CONFIG_FILE", std::nullopt));
    config.llm.provider = "openai";
    config.llm.model_name = "fake-gpt";
    config.org_id = "acme";
    config.data_dir = (dir.path() / "data").string();
    config.vector_store.provider = "faiss";
    config.vector_store.index_path = (dir.path() / "faiss_index").string();
    std::filesystem::create_directories(*config.data_dir);
    auto embedder = vectorstores::providers::make_openai_embeddings(std::nullopt);
    // The index is saved to the path the config names, and before the registry is built from that
    // config.
    vectorstores::providers::FaissStore::from_documents(
        {core::Document{.page_content = "Acme ships on Tuesdays.", .metadata = {{"user_id", "u1"}}}}, embedder)
        ->save_local(*config.vector_store.index_path);
    registry = std::make_shared<registry::Kitroster>(config);
    registry->load_tools_from_directory();
    core::ChatOpenAIOptions options;
    options.model = "fake-gpt";
    options.api_key = "test-key";
    options.base_url = fake.base_url();
    model = std::make_shared<core::ChatOpenAI>(options);
  }
  // Runs after the test body's local orchestrator and probes are gone, but while the fixture's
  // members still exist.
  void TearDown() override { agents::Orchestrator::reset(); }

  // Members are destroyed in reverse order, so the model and registry go before the environment
  // guards, the fake service and the directory holding the index.
  corvantis::testing::TempDir dir;
  corvantis::testing::FakeOpenAI fake;
  std::vector<std::unique_ptr<EnvGuard>> guards;
  utils::AgentConfig config;
  std::shared_ptr<registry::Kitroster> registry;
  std::shared_ptr<core::ChatOpenAI> model;
};

TEST_F(HealthOfOrchestrator, ReportsTheRealOrchestratorAndItsChildren) {
  auto orchestrator = std::make_shared<agents::Orchestrator>(*registry, agents::OrchestratorOptions{.config = config, .llm = model});
  auto tools_probe = std::make_shared<health::KitrosterHealthProbe>(registry);
  auto llm_probe = std::make_shared<health::LLMHealthProbe>(health::chat_client_view(model), "openai");
  // The order of the children matters: the report lists the registry at index 0 and the model at
  // index 1.
  health::OrchestratorHealthProbe probe(health::orchestrator_view(orchestrator), {tools_probe, llm_probe});

  ComponentHealth h = probe.check_health({.timeout = 2});
  EXPECT_EQ(h.name, "orchestrator");
  EXPECT_EQ(h.status, ComponentStatus::HEALTHY) << h.to_dict().dump();
  EXPECT_FALSE(h.error.has_value());
  // Nothing here initializes the orchestrator, and it still counts as HEALTHY.
  EXPECT_EQ(h.metadata["initialized"], false);
  // Compared with the live object, so the check holds whether or not a supervisor was built.
  EXPECT_EQ(h.metadata["has_supervisor"], orchestrator->supervisor() != nullptr);
  EXPECT_EQ(h.metadata["has_llm"], true);
  EXPECT_EQ(h.metadata["tool_count"], orchestrator->master_tools().size());
  EXPECT_EQ(h.metadata["model"], "fake-gpt");
  // An ASSERT, so that a wrong count stops the test before the children are indexed.
  ASSERT_EQ(h.metadata["sub_components"].size(), 2u);
  EXPECT_EQ(h.metadata["sub_components"][0]["name"], "kitroster");
  EXPECT_EQ(h.metadata["sub_components"][1]["name"], "llm.openai");
  EXPECT_EQ(h.metadata["sub_components"][1]["metadata"]["model"], "fake-gpt");

  // An empty registry makes the registry child DEGRADED, which leaves the orchestrator HEALTHY;
  // a failing child (no model) makes it DEGRADED.
  auto empty = std::make_shared<registry::Kitroster>(config);
  // A null client is accepted at construction; the problem appears only as the child's error when
  // checked.
  auto none_llm = std::make_shared<health::LLMHealthProbe>(nullptr);
  health::OrchestratorHealthProbe mixed(health::orchestrator_view(orchestrator),
                                        {std::make_shared<health::KitrosterHealthProbe>(empty), none_llm});
  ComponentHealth m = mixed.check_health();
  EXPECT_EQ(m.status, ComponentStatus::DEGRADED);
  EXPECT_EQ(m.metadata["sub_components"][0]["status"], "degraded");
  EXPECT_EQ(m.metadata["sub_components"][1]["error"], "LLM instance is None");
}

}  // namespace
}  // namespace corvantis
