// Probes around the real components: the FAISS provider over an index on disk, the Milvus
// provider against the project's fake Milvus server, the tool registry, and an OpenAI chat
// client against the project's fake OpenAI server.
#include <gtest/gtest.h>

#include "corvantis/clients/chat_openai.hpp"
#include "corvantis/common/hashing.hpp"
#include "corvantis/core/tools.hpp"
#include "corvantis/health/probes.hpp"
#include "corvantis/health/probes_chat.hpp"
#include "corvantis/registry/kitroster.hpp"
#include "corvantis/vectorstores/providers/flatindexer.hpp"
#include "corvantis/vectorstores/providers/vellumark.hpp"
#include "testing/fake_milvus.hpp"
#include "testing/fake_openai.hpp"
#include "testing/support.hpp"

namespace corvantis::health {
namespace {

using vectorstores::providers::Embedder;
using vectorstores::providers::FAISSVectorStoreProvider;
using vectorstores::providers::FaissStore;
using vectorstores::providers::MilvusVectorStoreProvider;

// Deterministic embedding from the text's digest (no service).
class DigestEmbedder : public Embedder {
 public:
  std::vector<float> embed_query(const std::string& text) override {
    std::string hex = core::sha256_hex(text);
    std::vector<float> v;
    for (int i = 0; i < 8; ++i) v.push_back(static_cast<float>(std::stoi(hex.substr(i * 2, 2), nullptr, 16)) / 255.0f);
    return v;
  }
  std::vector<std::vector<float>> embed_documents(const std::vector<std::string>& texts) override {
    std::vector<std::vector<float>> out;
    for (const auto& t : texts) out.push_back(embed_query(t));
    return out;
  }
};

TEST(ProbesOnComponents, FaissProviderIsHealthyWithoutStoreMap) {
  corvantis::testing::TempDir dir;
  auto emb = std::make_shared<DigestEmbedder>();
  FaissStore::from_documents({core::Document{.page_content = "hello", .metadata = {{"user_id", "u1"}}, .id = "d1"}}, emb)
      ->save_local(dir.str());
  utils::AgentConfig config;
  config.vector_store.index_path = dir.str();
  auto provider = std::make_shared<FAISSVectorStoreProvider>(config, emb);
  VectorStoreHealthProbe probe(provider, "faiss");
  ComponentHealth h = probe.check_health();
  EXPECT_EQ(h.name, "vectorstore.faiss");
  EXPECT_EQ(h.status, ComponentStatus::HEALTHY);
  EXPECT_FALSE(h.error.has_value());
  // The store's own class name (the FAISS store calls itself "FAISS").
  EXPECT_EQ(h.metadata, (Json{{"provider_class", "FAISSVectorStoreProvider"}, {"store_type", provider->store()->class_name()}}));
  EXPECT_EQ(h.metadata["store_type"], "FAISS");
}

TEST(ProbesOnComponents, MilvusProviderReportsItsCachedCollections) {
  corvantis::testing::EnvGuard a{"OPENAI_API_KEY", std::nullopt};
  corvantis::testing::EnvGuard b{"CV_OPENAI_API_KEY", std::nullopt};
  corvantis::testing::FakeMilvusServer server;
  server.start();
  utils::AgentConfig config;
  config.org_id = "acme";
  config.vector_store.milvus.uri = server.uri();
  config.vector_store.milvus.fallback_dim = 16;
  config.vector_store.milvus.timeout = 5.0;
  config.api_keys_from_env = false;
  auto provider = std::make_shared<MilvusVectorStoreProvider>(config);
  VectorStoreHealthProbe probe(provider, "milvus");
  ComponentHealth first = probe.check_health();
  EXPECT_EQ(first.status, ComponentStatus::HEALTHY) << first.error.value_or("");
  EXPECT_EQ(first.metadata["provider_class"], "MilvusVectorStoreProvider");
  EXPECT_EQ(first.metadata["store_type"], "MilvusStore");
  ASSERT_TRUE(first.metadata.contains("cached_collections"));
  EXPECT_GE(first.metadata["cached_collections"].get<int>(), 1);
  // The probe checks the shared collection of no organisation, the one data is written to; it
  // opens no collection of an organisation named "global".
  EXPECT_EQ(server.collections_named(), std::vector<std::string>{provider->build_collection_name("")});
  EXPECT_EQ(provider->build_collection_name(""), "acme_global_hash");
  provider->get_store({.org_id = "other"});
  ComponentHealth later = probe.check_health();
  EXPECT_GE(later.metadata["cached_collections"].get<int>(), first.metadata["cached_collections"].get<int>() + 1);
}

TEST(ProbesOnComponents, MilvusProviderThatCannotConnectIsUnhealthy) {
  corvantis::testing::EnvGuard a{"OPENAI_API_KEY", std::nullopt};
  corvantis::testing::EnvGuard b{"CV_OPENAI_API_KEY", std::nullopt};
  int port = 0;
  {
    corvantis::testing::FakeMilvusServer gone;
    gone.start();
    port = gone.port();
  }
  utils::AgentConfig config;
  config.vector_store.milvus.uri = "http://root:MilvusPw77@127.0.0.1:" + std::to_string(port);
  config.vector_store.milvus.fallback_dim = 16;
  config.vector_store.milvus.timeout = 2.0;
  config.api_keys_from_env = false;
  auto provider = std::make_shared<MilvusVectorStoreProvider>(config);
  ComponentHealth h = VectorStoreHealthProbe(provider, "milvus").check_health();
  EXPECT_EQ(h.status, ComponentStatus::UNHEALTHY);
  EXPECT_TRUE(h.error.has_value());
  EXPECT_EQ(h.metadata, (Json{{"provider_class", "MilvusVectorStoreProvider"}}));
  EXPECT_EQ(h.to_dict().dump().find("MilvusPw77"), std::string::npos);
}

core::ToolPtr tool_named(const std::string& name) {
  return std::make_shared<core::Tool>(name, [](const std::string& s) { return s; }, "echo " + name);
}

TEST(ProbesOnComponents, KitrosterCountsAndTruncates) {
  struct Case {
    int tools;
    ComponentStatus status;
    bool truncated;
  };
  for (Case c : {Case{0, ComponentStatus::DEGRADED, false}, Case{1, ComponentStatus::HEALTHY, false},
                 Case{20, ComponentStatus::HEALTHY, false}, Case{21, ComponentStatus::HEALTHY, true}}) {
    SCOPED_TRACE(c.tools);
    auto registry = std::make_shared<registry::Kitroster>(utils::AgentConfig{});
    for (int i = 0; i < c.tools; ++i) registry->register_tool(tool_named("tool_" + std::to_string(i)));
    KitrosterHealthProbe probe(registry);
    ComponentHealth h = probe.check_health({.timeout = 123.0});
    EXPECT_EQ(h.name, "kitroster");
    EXPECT_EQ(h.status, c.status);
    EXPECT_FALSE(h.error.has_value());
    EXPECT_EQ(h.metadata["tool_count"], c.tools);
    Json expected_names = Json::array();
    for (int i = 0; i < std::min(c.tools, 20); ++i) expected_names.push_back("tool_" + std::to_string(i));
    EXPECT_EQ(h.metadata["tool_names"], expected_names);
    EXPECT_EQ(h.metadata.contains("truncated"), c.truncated);
    if (c.truncated) {
      EXPECT_EQ(h.metadata["truncated"], true);
    }
    if (c.tools == 0) {
      EXPECT_EQ(h.metadata["warning"], "No tools loaded");
    } else {
      EXPECT_FALSE(h.metadata.contains("warning"));
    }
  }
}

TEST(ProbesOnComponents, KitrosterByReference) {
  registry::Kitroster registry(utils::AgentConfig{});
  registry.register_tool(tool_named("calc"));
  KitrosterHealthProbe probe(tool_listing(registry));
  EXPECT_EQ(probe.check_health().metadata["tool_names"], Json::array({"calc"}));
}

TEST(ProbesOnComponents, OpenAIClientPing) {
  corvantis::testing::FakeOpenAI fake;
  fake.set_default(Json{{"content", "pong!"}});
  fake.start();
  auto model = std::make_shared<core::ChatOpenAI>(core::ChatOpenAIOptions{
      .model = "fake-gpt", .api_key = "sk-probe-key-123", .base_url = fake.base_url(), .timeout = 5.0});

  ComponentHealth quiet = LLMHealthProbe(chat_client_view(model), "openai").check_health();
  EXPECT_EQ(quiet.status, ComponentStatus::HEALTHY);
  EXPECT_EQ(quiet.metadata, (Json{{"llm_class", "ChatOpenAI"}, {"model", "fake-gpt"}}));
  EXPECT_TRUE(fake.chat_requests().empty());

  ComponentHealth h = LLMHealthProbe(chat_client_view(model), "openai", {.ping = true}).check_health();
  EXPECT_EQ(h.name, "llm.openai");
  EXPECT_EQ(h.status, ComponentStatus::HEALTHY) << h.error.value_or("");
  EXPECT_EQ(h.metadata["ping_response_chars"], 5);
  auto requests = fake.chat_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["messages"], Json::parse(R"([{"role": "user", "content": "ping"}])"));
}

TEST(ProbesOnComponents, OpenAIClientFailingPing) {
  corvantis::testing::FakeOpenAI fake;
  fake.set_default(Json{{"status", 401}, {"body", "invalid key {api_key}"}});
  fake.start();
  auto model = std::make_shared<core::ChatOpenAI>(core::ChatOpenAIOptions{
      .model = "fake-gpt", .api_key = "sk-probe-key-123", .base_url = fake.base_url(), .timeout = 5.0});
  ComponentHealth h = LLMHealthProbe(chat_client_view(model), "openai", {.ping = true}).check_health();
  EXPECT_EQ(h.status, ComponentStatus::UNHEALTHY);
  ASSERT_TRUE(h.error.has_value());
  EXPECT_NE(h.error->find("401"), std::string::npos) << *h.error;
  EXPECT_EQ(h.to_dict().dump().find("sk-probe-key-123"), std::string::npos);
  EXPECT_EQ(h.metadata, (Json{{"llm_class", "ChatOpenAI"}, {"model", "fake-gpt"}}));
}

}  // namespace
}  // namespace corvantis::health
