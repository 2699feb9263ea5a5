#include "corvantis/utils/agent_config.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "corvantis/common/logging.hpp"
#include "corvantis/utils/config.hpp"
#include "corvantis/common/exceptions.hpp"
#include "testing/log_capture.hpp"
#include "testing/support.hpp"

namespace corvantis::utils {
namespace {

using corvantis::testing::EnvGuard;

// Clears every environment variable from_legacy_config and get_api_key consult.
struct CleanEnv {
  EnvGuard a{"OPENAI_API_KEY", std::nullopt}, b{"CV_OPENAI_API_KEY", std::nullopt}, c{"XAI_API_KEY", std::nullopt},
      d{"GEMINI_API_KEY", std::nullopt}, e{"GOOGLE_API_KEY", std::nullopt}, f{"OPENAI_BASE_URL", std::nullopt},
      g{"CV_ORG_ID", std::nullopt}, h{"CV_DATA_DIR", std::nullopt}, i{"CV_CACHE_DIR", std::nullopt},
      j{"CV_TOOLS_DIR", std::nullopt}, k{"MILVUS_HOST", std::nullopt}, l{"MILVUS_PASSWORD", std::nullopt},
      m{"CV_VECTOR_STORE", std::nullopt}, n{"CV_FAIL_FAST", std::nullopt}, o{"MILVUS_PORT", std::nullopt},
      p{"CV_FAISS_INDEX_PATH", std::nullopt}, q{"CV_EMBEDDING_MODEL", std::nullopt}, r{"MILVUS_TOKEN", std::nullopt},
      s{"MILVUS_URI", std::nullopt};
};

TEST(AgentConfig, LegacyDefaults) {
  CleanEnv env;
  AgentConfig c = AgentConfig::from_legacy_config(Config::from_mapping(Json::object()));
  EXPECT_EQ(c.llm.provider, "openai");
  EXPECT_EQ(c.llm.model_name, "o4-mini");
  EXPECT_EQ(c.llm.api_base, std::nullopt);
  EXPECT_FALSE(c.llm_formatter.has_value());
  EXPECT_TRUE(c.fail_fast);
  EXPECT_EQ(c.org_id, "default");
  EXPECT_EQ(c.data_dir, "./data");
  EXPECT_EQ(c.cache_dir, "./data/cache");
  EXPECT_EQ(c.tools_dir, std::nullopt);
  EXPECT_EQ(c.embedding.model_name, std::nullopt);
  EXPECT_EQ(c.vector_store.provider, "milvus");
  EXPECT_EQ(c.vector_store.index_path, std::nullopt);
  EXPECT_EQ(c.vector_store.milvus.host, std::nullopt);
  EXPECT_FALSE(c.vector_store.milvus.extra.has_value());
  EXPECT_EQ(c.get_api_key("openai"), "");
}

TEST(AgentConfig, LegacyFromSettingsWithDottedKeys) {
  CleanEnv env;
  Json raw = {{"LLM_PROVIDER", "ollama"},
              {"OLLAMA", {{"HOST", "http://127.0.0.1:9999"}, {"MODEL", "llama3"}}},
              {"FORMATTER", {{"PROVIDER", "openai"}, {"MODEL", "gpt-4.1"}}},
              {"ORG_ID", "acme"},
              {"DATA_DIR", "/srv/data"},
              {"TOOLS_DIR", "/srv/tools"},
              {"FAIL_FAST", false},
              {"EMBEDDING_MODEL", "text-embedding-3-small"},
              {"VECTOR_STORE", {{"PROVIDER", "faiss"}, {"INDEX_PATH", "/srv/idx"}}},
              {"MILVUS",
               {{"HOST", "db.local"},
                {"PORT", 19531},
                {"SECURE", "true"},
                {"USER", "svc"},
                {"PASSWORD", "pw-secret"},
                {"TOKEN", "tok-secret"},
                {"TIMEOUT", 2.5},
                {"AUTO_ID", false},
                {"FALLBACK_DIM", "384"},
                {"EXTRA", {{"search_params", {{"nprobe", 8}}}}}}}};
  AgentConfig c = AgentConfig::from_legacy_config(Config::from_mapping(raw));
  EXPECT_EQ(c.llm.provider, "ollama");
  EXPECT_EQ(c.llm.model_name, "llama3");
  EXPECT_EQ(c.llm.api_base, "http://127.0.0.1:9999");
  ASSERT_TRUE(c.llm_formatter.has_value());
  EXPECT_EQ(c.llm_formatter->provider, "openai");
  EXPECT_EQ(c.llm_formatter->model_name, "gpt-4.1");
  EXPECT_FALSE(c.fail_fast);
  EXPECT_EQ(c.org_id, "acme");
  EXPECT_EQ(c.data_dir, "/srv/data");
  EXPECT_EQ(c.cache_dir, "/srv/data/cache");
  EXPECT_EQ(c.tools_dir, "/srv/tools");
  EXPECT_EQ(c.embedding.model_name, "text-embedding-3-small");
  EXPECT_EQ(c.vector_store.provider, "faiss");
  EXPECT_EQ(c.vector_store.index_path, "/srv/idx");
  const MilvusSettings& m = c.vector_store.milvus;
  EXPECT_EQ(m.host, "db.local");
  EXPECT_EQ(m.port, 19531);
  EXPECT_TRUE(m.secure);
  EXPECT_EQ(m.user, "svc");
  ASSERT_TRUE(m.password.has_value());
  EXPECT_EQ(m.password->get_secret_value(), "pw-secret");
  EXPECT_EQ(m.token->get_secret_value(), "tok-secret");
  EXPECT_EQ(m.timeout, 2.5);
  EXPECT_EQ(m.auto_id, false);
  EXPECT_EQ(m.fallback_dim, 384);
  EXPECT_EQ(m.extra_get("search_params"), (Json{{"nprobe", 8}}));
  EXPECT_EQ(m.extra_get("index_params"), Json());
}

TEST(AgentConfig, LegacyModelPerProvider) {
  CleanEnv env;
  struct Case {
    const char* provider;
    const char* model;
  } cases[] = {{"openai", "o4-mini"}, {"ollama", "gemma3:27b"}, {"grok", "grok-2-1212"}, {"gemini", "gemini-3-pro-preview"}};
  for (const auto& cs : cases) {
    AgentConfig c = AgentConfig::from_legacy_config(Config::from_mapping(Json{{"LLM_PROVIDER", cs.provider}}));
    EXPECT_EQ(c.llm.provider, cs.provider);
    EXPECT_EQ(c.llm.model_name, cs.model) << cs.provider;
  }
}

TEST(AgentConfig, LegacyEnvironmentFallbacks) {
  CleanEnv env;
  EnvGuard k1("OPENAI_API_KEY", "sk-env"), k2("XAI_API_KEY", "xai-env"), k3("GOOGLE_API_KEY", "google-env"),
      org("CV_ORG_ID", "org-env"), host("MILVUS_HOST", "milvus-env"), base("OPENAI_BASE_URL", "http://127.0.0.1:1/v1");
  AgentConfig c = AgentConfig::from_legacy_config(Config::from_mapping(Json{{"XAI_API_KEY", "xai-settings"}}));
  EXPECT_EQ(c.get_api_key("openai"), "sk-env");
  EXPECT_EQ(c.get_api_key("grok"), "xai-settings");  // the setting comes first
  EXPECT_EQ(c.get_api_key("gemini"), "google-env");
  EXPECT_EQ(c.org_id, "org-env");
  EXPECT_EQ(c.vector_store.milvus.host, "milvus-env");
  EXPECT_EQ(c.llm.api_base, "http://127.0.0.1:1/v1");
}

TEST(AgentConfig, LegacyRejectsUnreadableNumbers) {
  CleanEnv env;
  EXPECT_THROW(AgentConfig::from_legacy_config(Config::from_mapping(Json{{"MILVUS", {{"PORT", "abc"}}}})),
               ConfigurationError);
  EXPECT_THROW(AgentConfig::from_legacy_config(Config::from_mapping(Json{{"FAIL_FAST", "maybe"}})), ConfigurationError);
}

TEST(AgentConfig, LegacyReadsTheSettingsFile) {
  CleanEnv env;
  corvantis::testing::TempDir dir;
  auto path = dir.path() / "s.toml";
  {
    std::ofstream out(path);
    out << "LLM_PROVIDER = \"grok\"\nGROK_MODEL = \"grok-3\"\n[MILVUS]\nURI = \"http://127.0.0.1:19530\"\n";
  }
  EnvGuard file("CV_CONFIG_FILE", path.string());
  AgentConfig c = AgentConfig::from_legacy_config();
  EXPECT_EQ(c.llm.provider, "grok");
  EXPECT_EQ(c.llm.model_name, "grok-3");
  EXPECT_EQ(c.vector_store.milvus.uri, "http://127.0.0.1:19530");
}

TEST(AgentConfig, GetApiKeyLookupOrder) {
  CleanEnv env;
  AgentConfig c;
  c.api_keys["openai"] = SecretStr("sk-map");
  EnvGuard k1("OPENAI_API_KEY", "sk-env"), k2("CV_OPENAI_API_KEY", "sk-cv"), k3("GEMINI_API_KEY", "gem-env"),
      k4("GOOGLE_API_KEY", "google-env"), k5("XAI_API_KEY", "xai-env");
  EXPECT_EQ(c.get_api_key("openai"), "sk-map");
  EXPECT_EQ(c.get_api_key("gemini"), "gem-env");
  EXPECT_EQ(c.get_api_key("grok"), "xai-env");
  EXPECT_EQ(c.get_api_key("ollama"), "");
  EXPECT_EQ(c.get_api_key(std::nullopt), "");
  EXPECT_EQ(c.get_api_key(""), "");
  c.api_keys.erase("openai");
  EXPECT_EQ(c.get_api_key("openai"), "sk-env");
  {
    EnvGuard unset("OPENAI_API_KEY", std::nullopt);
    EXPECT_EQ(c.get_api_key("openai"), "sk-cv");
  }
  c.api_keys_from_env = false;
  EXPECT_EQ(c.get_api_key("openai"), "");
}

AgentConfig config_with_secrets() {
  AgentConfig c;
  c.llm = {.provider = "openai", .model_name = "gpt-4.1", .api_base = std::nullopt};
  c.api_keys["openai"] = SecretStr("sk-MARKER-openai");
  c.api_keys["grok"] = SecretStr("xai-MARKER-grok");
  c.vector_store.milvus.host = "127.0.0.1";
  c.vector_store.milvus.user = "svc";
  c.vector_store.milvus.password = SecretStr("pw-MARKER-milvus");
  c.vector_store.milvus.token = SecretStr("tok-MARKER-milvus");
  return c;
}

void expect_masked(const std::string& text, const char* form) {
  EXPECT_EQ(text.find("MARKER"), std::string::npos) << form << ": " << text;
}

TEST(AgentConfig, SecretsAreMaskedInEveryPrintedForm) {
  AgentConfig c = config_with_secrets();
  // The plain values stay reachable on purpose.
  EXPECT_EQ(c.vector_store.milvus.password->get_secret_value(), "pw-MARKER-milvus");
  EXPECT_EQ(c.get_api_key("openai"), "sk-MARKER-openai");

  std::ostringstream os;
  os << c << " " << *c.vector_store.milvus.token;
  expect_masked(os.str(), "stream");
  expect_masked(fmt::format("{} {} {}", c, *c.vector_store.milvus.password, c.api_keys.at("grok")), "fmt");
  expect_masked(c.repr(), "repr");
  expect_masked(c.to_json().dump(), "to_json");
  expect_masked(Json(c.api_keys.at("openai")).dump(), "secret json");
  expect_masked(c.vector_store.milvus.password->repr(), "secret repr");
  expect_masked(c.fingerprint(), "fingerprint");
  {
    corvantis::testing::LogCapture capture;
    auto log = core::get_logger("corvantis.test.agent_config");
    log->info("config {} password {}", c, *c.vector_store.milvus.password);
    EXPECT_TRUE(capture.contains("config AgentConfig("));
    expect_masked(capture.all_text(), "log line");
  }
  // The mask stands where the secret was.
  EXPECT_EQ(c.to_json()["vector_store"]["milvus"]["password"], "**********");
  EXPECT_EQ(c.to_json()["api_keys"]["openai"], "**********");
  EXPECT_EQ(c.vector_store.milvus.token->repr(), "SecretStr('**********')");
  EXPECT_NE(c.repr().find("'password': '**********'"), std::string::npos) << c.repr();
  // An empty secret prints empty.
  EXPECT_EQ(SecretStr().str(), "");
  EXPECT_EQ(fmt::format("[{}]", SecretStr("")), "[]");
}

TEST(AgentConfig, ReprMasksPasswordsInsideUrls) {
  const std::vector<std::string> passwords = {"pw MARKER#1", "pw/MARKER?2", "p@ss\"MARKER'3", "MARKER4"};
  for (const std::string& pw : passwords) {
    SCOPED_TRACE(pw);
    AgentConfig c;
    c.llm.api_base = "https://user:" + pw + "@llm.example/v1";
    c.vector_store.milvus.uri = "http://root:" + pw + "@milvus:19530";
    c.data_dir = "s3://key:" + pw + "@bucket/data";
    c.vector_store.milvus.extra = Json{{"proxy", "http://u:" + pw + "@proxy:3128"}, {"db_password", pw},
                                       {"Auth_Token", pw}, {"timeout_s", 3}};
    const std::string printed = c.repr();
    expect_masked(printed, "repr");
    expect_masked(fmt::format("{}", c), "fmt");
    EXPECT_NE(printed.find("https://user:***@llm.example/v1"), std::string::npos) << printed;
    EXPECT_NE(printed.find("http://root:***@milvus:19530"), std::string::npos) << printed;
    EXPECT_NE(printed.find("'db_password': '**********'"), std::string::npos) << printed;
    EXPECT_NE(printed.find("'timeout_s': 3"), std::string::npos) << printed;
    // The settings themselves keep the plain values: the clients need them.
    EXPECT_EQ(*c.vector_store.milvus.uri, "http://root:" + pw + "@milvus:19530");
  }
}

TEST(AgentConfig, JsonFormRoundTripsEverythingButSecrets) {
  AgentConfig c = config_with_secrets();
  c.llm_formatter = LLMSettings{.provider = "ollama", .model_name = "m", .api_base = "http://127.0.0.1:11434"};
  c.org_id = "o1";
  c.fail_fast = false;
  c.vector_store.milvus.port = 19530;
  c.vector_store.milvus.extra = Json{{"index_params", "{\"metric_type\": \"IP\"}"}};
  AgentConfig back = AgentConfig::from_json(c.to_json());
  EXPECT_EQ(back.to_json(), c.to_json());
  EXPECT_EQ(back.llm_formatter->api_base, "http://127.0.0.1:11434");
  EXPECT_EQ(back.vector_store.milvus.extra, c.vector_store.milvus.extra);
  // Secrets went out masked, so the copy does not hold them.
  EXPECT_EQ(back.vector_store.milvus.password->get_secret_value(), "**********");
  EXPECT_NE(back.fingerprint(), c.fingerprint());
}

TEST(AgentConfig, FromJsonTakesPlainSecretsAndChecksTypes) {
  AgentConfig c = AgentConfig::from_json(Json{{"llm", {{"provider", "openai"}, {"model_name", "gpt"}}},
                                              {"api_keys", {{"openai", "sk-1"}}},
                                              {"vector_store", {{"milvus", {{"password", "pw"}, {"port", 1}}}}}});
  EXPECT_EQ(c.get_api_key("openai"), "sk-1");
  EXPECT_EQ(c.vector_store.milvus.password->get_secret_value(), "pw");
  EXPECT_EQ(c.vector_store.provider, "milvus");
  try {
    AgentConfig::from_json(Json{{"vector_store", {{"milvus", {{"port", "19530"}}}}}});
    FAIL() << "expected TypeError";
  } catch (const TypeError& e) {
    EXPECT_NE(std::string(e.what()).find("vector_store.milvus.port"), std::string::npos) << e.what();
  }
  EXPECT_THROW(AgentConfig::from_json(Json{{"llm", "openai"}}), TypeError);
  EXPECT_THROW(AgentConfig::from_json(Json::array()), TypeError);
}

TEST(AgentConfig, FingerprintFollowsEveryField) {
  AgentConfig a = config_with_secrets();
  AgentConfig b = config_with_secrets();
  EXPECT_EQ(a.fingerprint(), b.fingerprint());
  b.vector_store.milvus.password = SecretStr("another");
  EXPECT_NE(a.fingerprint(), b.fingerprint());
  b = config_with_secrets();
  b.data_dir = "/elsewhere";
  EXPECT_NE(a.fingerprint(), b.fingerprint());
  EXPECT_EQ(a.fingerprint().size(), 64u);
}

}  // namespace
}  // namespace corvantis::utils
