#include "corvantis/llm/mindcast.hpp"

#include "corvantis/common/redaction.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "corvantis/common/textform.hpp"
#include "corvantis/common/exceptions.hpp"
#include "testing/fake_gemini.hpp"
#include "testing/fake_ollama.hpp"
#include "testing/fake_openai.hpp"
#include "testing/log_capture.hpp"
#include "testing/support.hpp"

namespace corvantis::llm::mindcast {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using corvantis::testing::EnvGuard;
using corvantis::testing::FakeGemini;
using corvantis::testing::FakeOllama;
using corvantis::testing::FakeOpenAI;
using corvantis::testing::LogCapture;
using corvantis::testing::TempDir;

constexpr const char* kLogger = "corvantis.llm.mindcast";

// --- masking ----------------------------------------------------------------------------------

TEST(MindcastMaskTest, SecretLookingKeys) {
  for (const char* key : {"api_key", "OPENAI_API_KEY", "client_secret", "max_tokens", "tokenizer", "monkey",
                          "db_password", "PASS", "smtp_pwd", "credentials", "AUTH_HEADER", "private_pem",
                          "database_dsn", "Bearer_Auth"}) {
    EXPECT_TRUE(detail::is_secret_key(key)) << key;
  }
  for (const char* key : {"model", "OLLAMA.HOST", "LLM_PROVIDER", "DATA_DIR", "url", "1"}) {
    EXPECT_FALSE(detail::is_secret_key(key)) << key;
  }
}

TEST(MindcastMaskTest, MappingsListsAndNestedValues) {
  const Json settings = Json::parse(R"({
    "LLM_PROVIDER": "openai",
    "OPENAI_API_KEY": "sk-abc",
    "API_KEYS": {"openai": "sk-1", "grok": "xai-2"},
    "MILVUS": {"URI": "http://root:Milvus@127.0.0.1:19530", "PASSWORD": "pw", "PORT": 19530},
    "BROKERS": [{"url": "amqp://u:brokerpw@h//", "token": "t"}, "plain", 3],
    "max_tokens": 512,
    "limits": {"depth": [1, 2]}
  })");
  const Json masked = detail::mask_settings(settings);
  const Json expected = Json::parse(R"({
    "LLM_PROVIDER": "openai",
    "OPENAI_API_KEY": "***",
    "API_KEYS": "***",
    "MILVUS": {"URI": "http://root:***@127.0.0.1:19530", "PASSWORD": "***", "PORT": 19530},
    "BROKERS": [{"url": "amqp://u:***@h//", "token": "***"}, "plain", 3],
    "max_tokens": "***",
    "limits": {"depth": [1, 2]}
  })");
  EXPECT_EQ(masked, expected);
  // Keys keep their order.
  EXPECT_EQ(masked.begin().key(), "LLM_PROVIDER");
  EXPECT_EQ(detail::mask_settings(Json(5)), Json(5));
}

// --- the factory against the fake services ------------------------------------------------

class MindcastTest : public ::testing::Test {
 protected:
  MindcastTest() {
    openai_.start();
    ollama_.start();
    gemini_.start();
    env_.push_back(std::make_unique<EnvGuard>("CV_CONFIG_FILE", settings_file().string()));
    env_.push_back(std::make_unique<EnvGuard>("OPENAI_BASE_URL", openai_.base_url()));
    env_.push_back(std::make_unique<EnvGuard>("XAI_API_BASE", openai_.base_url()));
    env_.push_back(std::make_unique<EnvGuard>("GEMINI_BASE_URL", gemini_.base_url()));
    for (const char* name : {"OPENAI_API_KEY", "XAI_API_KEY", "GEMINI_API_KEY", "GOOGLE_API_KEY", "TEMPERATURE",
                             "LLM_TIMEOUT"}) {
      env_.push_back(std::make_unique<EnvGuard>(name, std::nullopt));
    }
    write_settings("");
    // Each case starts as a fresh process would, whether the cases run one per process or all
    // in one: the clients cached by an earlier case point at its fake servers, and the keys they
    // sent would be taken out of this case's log lines.
    detail::forget_cached_state();
    core::_forget_known_secrets();
  }
  ~MindcastTest() override {
    Mindmint::set_components(ClientComponents::standard());
    detail::forget_cached_state();
  }

  std::filesystem::path settings_file() const { return dir_.path() / "corvantis.toml"; }
  // The settings file: `extra` TOML lines after the Ollama host of the fake.
  void write_settings(const std::string& extra) {
    std::ofstream(settings_file()) << "\"OLLAMA.HOST\" = \"" << ollama_.base_url() << "\"\n" << extra;
  }
  // The settings line written by a call that fails for want of a key (it is written all the same).
  std::string sanitized_line(const std::string& extra, const LogCapture& logs) {
    write_settings(extra);
    EXPECT_THROW(Mindmint::get_llm_model("openai"), utils::ValueError);
    std::string line;
    for (const auto& m : logs.messages(kLogger)) {
      if (m.rfind("Loaded configuration (sanitized): ", 0) == 0) line = m;
    }
    return line;
  }

  TempDir dir_;
  FakeOpenAI openai_;
  FakeOllama ollama_;
  FakeGemini gemini_;
  std::vector<std::unique_ptr<EnvGuard>> env_;
};

TEST_F(MindcastTest, InstanceIsShared) { EXPECT_EQ(&Mindmint::instance(), &Mindmint::instance()); }

TEST_F(MindcastTest, ExplicitProviderRepeatsComeFromTheCacheAloneWithoutPing) {
  write_settings("OPENAI_API_KEY = \"sk-cast-1\"\nOPENAI_MODEL = \"gpt-4.1\"\n");
  LogCapture logs;
  auto first = Mindmint::get_llm_model("openai");
  auto msgs = logs.messages(kLogger);
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[0], "Getting LLM");
  EXPECT_THAT(msgs[1], HasSubstr("Loaded configuration (sanitized): "));
  EXPECT_EQ(msgs[2], "Creating LLM model of type: openai");
  EXPECT_EQ(msgs[3], "Using OpenAI model: gpt-4.1");
  EXPECT_EQ(logs.messages(kLogger, spdlog::level::debug), std::vector<std::string>{"Getting LLM"});
  EXPECT_EQ(logs.messages(kLogger, spdlog::level::info).size(), 3u);
  EXPECT_EQ(openai_.requests().size(), 0u);  // no verification ping

  logs.clear();
  auto second = Mindmint::instance().get_llm_model("openai");
  EXPECT_EQ(second, first);
  EXPECT_TRUE(logs.messages(kLogger).empty());
  EXPECT_EQ(Mindmint::cached_keys(), (std::vector<std::pair<std::string, std::string>>{{"openai", ""}}));

  // The client works against the service and carries the configured key.
  EXPECT_EQ(first->invoke({core::HumanMessage("hi")}).text(), "ok");
  EXPECT_EQ(openai_.requests().at(0).api_key(), "sk-cast-1");
  EXPECT_EQ(openai_.chat_requests().at(0)["model"], "gpt-4.1");
}

TEST_F(MindcastTest, WithoutProviderEveryCallReadsSettingsAndLogs) {
  write_settings("OPENAI_API_KEY = \"sk-cast-2\"\n");
  LogCapture logs;
  auto first = Mindmint::get_llm_model();
  logs.clear();
  auto second = Mindmint::get_llm_model();
  EXPECT_EQ(first, second);
  EXPECT_THAT(logs.messages(kLogger), ElementsAre("Getting LLM", "Creating LLM model of type: openai"));
  // The default model.
  first->invoke({core::HumanMessage("hi")});
  EXPECT_EQ(openai_.chat_requests().at(0)["model"], "o4-mini");

  // A change of LLM_PROVIDER changes the pair a call without provider resolves to.
  write_settings("LLM_PROVIDER = \"ollama\"\n");
  auto third = Mindmint::get_llm_model();
  EXPECT_NE(third, first);
  EXPECT_EQ(Mindmint::cached_keys().back(), (std::pair<std::string, std::string>{"ollama", ""}));
}

TEST_F(MindcastTest, ConfigurationLineIsWrittenOnceMaskedEvenWhenTheCallFails) {
  write_settings(
      "DATABASE_URL = \"postgresql://app:dbpass-77@db:5432/x\"\n"
      "BROKER_DSN = \"amqp://u:brokerpw@h//\"\n"
      "[MILVUS]\nURI = \"http://root:milvuspw@127.0.0.1:19530\"\nPASSWORD = \"milvus-pw-9\"\nTOKEN = \"tok-9\"\n");
  LogCapture logs;
  // No OPENAI_API_KEY: the call fails, and still uses up the configuration line.
  EXPECT_THROW(Mindmint::get_llm_model("openai"), utils::ValueError);
  EXPECT_THROW(Mindmint::get_llm_model("openai"), utils::ValueError);
  size_t config_lines = 0;
  std::string line;
  for (const auto& m : logs.messages(kLogger)) {
    if (m.rfind("Loaded configuration (sanitized): ", 0) == 0) {
      ++config_lines;
      line = m;
    }
  }
  EXPECT_EQ(config_lines, 1u);
  EXPECT_THAT(line, HasSubstr("'BROKER_DSN': '***'"));
  EXPECT_THAT(line, HasSubstr("'DATABASE_URL': 'postgresql://app:***@db:5432/x'"));
  EXPECT_THAT(line, HasSubstr("'URI': 'http://root:***@127.0.0.1:19530'"));
  EXPECT_THAT(line, HasSubstr("'PASSWORD': '***'"));
  for (const char* secret : {"dbpass-77", "brokerpw", "milvuspw", "milvus-pw-9", "tok-9"}) {
    EXPECT_THAT(logs.all_text(), Not(HasSubstr(secret))) << secret;
  }
}

// Secrets under keys not named like secrets: libpq strings, query parameters, URIs without a
// scheme whose password holds white space, a quote or "://", an "@" inside a query value.
TEST_F(MindcastTest, ConfigurationLineMasksConnectionStringsWhateverTheirKey) {
  LogCapture logs;
  const std::string line = sanitized_line(
      "PG_CONNINFO = \"host=db user=kg password=Lq8Rt2Vz sslmode=disable\"\n"
      "STORE = \"postgresql://kg@db/kg?sslmode=disable&password=Hx4Mn7Pc\"\n"
      "BROKER = \"guest:Wd3 Ys9\\\"Kb@rabbit:5672\"\n"
      "MIRROR = \"root:QZXJ://WKVQ@host:19530\"\n"
      "WEBHOOK = \"http://host/hook?token=Fj6Tp@Nc2Rv/Gh8Ls\"\n"
      "QUOTED = \"host=db password='Ae5 Bi6' user=x\"\n",
      logs);
  ASSERT_FALSE(line.empty());
  EXPECT_THAT(line, HasSubstr("'PG_CONNINFO': 'host=db user=kg password=*** sslmode=disable'"));
  EXPECT_THAT(line, HasSubstr("'MIRROR': 'root:***@host:19530'"));
  EXPECT_THAT(line, HasSubstr("'BROKER': 'guest:***@rabbit:5672'"));
  for (const char* piece : {"Lq8R", "Rt2V", "Hx4M", "Mn7P", "Wd3", "Ys9", "Kb@r", "QZXJ", "WKVQ", "Fj6T", "Nc2R", "Gh8L",
                            "Ae5", "Bi6"}) {
    EXPECT_THAT(logs.all_text(), Not(HasSubstr(piece))) << piece << "\n" << line;
  }
}

// Connection-string values masked as their own syntax reads them: a "name=value;" string's value
// runs to ";" (spaces and all), a libpq value past backslash-escaped spaces, quoted values past
// their escapes; the settings around them stay.
TEST_F(MindcastTest, ConfigurationLineMasksConnectionStringValuesAsTheirSyntaxReadsThem) {
  LogCapture logs;
  const std::string line = sanitized_line(
      "SQLSERVER = \"Server=db;User Id=kg;Password=Tr0ub 4dor&3x;Database=facts\"\n"
      "ODBC = \"Driver=pg;Password=Tr0ub 4dor&3x\"\n"
      "LIBPQ = 'host=db password=Tr0ub\\ 4dor\\ 3x user=kg'\n"
      "QUOTED = \"Server=db;Password=\\\"Wq5 \\\"\\\"Zx\\\";Database=facts\"\n",
      logs);
  ASSERT_FALSE(line.empty());
  EXPECT_THAT(line, HasSubstr("'SQLSERVER': 'Server=db;User Id=kg;Password=***;Database=facts'"));
  EXPECT_THAT(line, HasSubstr("'ODBC': 'Driver=pg;Password=***'"));
  EXPECT_THAT(line, HasSubstr("'LIBPQ': 'host=db password=*** user=kg'"));
  EXPECT_THAT(line, HasSubstr("'QUOTED': 'Server=db;Password=***;Database=facts'"));
  for (const char* piece : {"Tr0ub", "4dor", "&3x", "3x;", "Wq5", "Zx"}) {
    EXPECT_THAT(logs.all_text(), Not(HasSubstr(piece))) << piece << "\n" << line;
  }
}

// Credentials in the shapes of cloud connection strings, headers and JSON text under keys not
// named like secrets; ordinary values beside them stay.
TEST_F(MindcastTest, ConfigurationLineMasksCredentialShapesWhateverTheirKey) {
  LogCapture logs;
  const std::string line = sanitized_line(
      "STORAGE = \"DefaultEndpointsProtocol=https;AccountName=acc;AccountKey=Tq7Wv2Xy9Zb4Nc8Md3Lf==\"\n"
      "UPSTREAM = \"Basic YXBwOlNlY3JldFBhc3M5\"\n"
      "HEADERS = \"Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.Zk8Lm3Qp\"\n"
      "EXTRA = '{\"user\": \"app\", \"password\": \"Jw5Rk8Tn2\"}'\n"
      "YAML = \"password: Vb6Hs1Qx\"\n"
      "NOTE = \"Basic setup: the project plan\"\n",
      logs);
  ASSERT_FALSE(line.empty());
  EXPECT_THAT(line, HasSubstr("'STORAGE': 'DefaultEndpointsProtocol=https;AccountName=acc;AccountKey=***'"));
  EXPECT_THAT(line, HasSubstr("'UPSTREAM': 'Basic ***'"));
  EXPECT_THAT(line, HasSubstr("'HEADERS': 'Authorization: Bearer ***'"));
  EXPECT_THAT(line, HasSubstr("'EXTRA': '{\"user\": \"app\", \"password\": \"***\"}'"));
  EXPECT_THAT(line, HasSubstr("'YAML': 'password: ***'"));
  EXPECT_THAT(line, HasSubstr("'NOTE': 'Basic setup: the project plan'"));
  for (const char* piece : {"Tq7Wv2", "Md3Lf", "YXBwOlNl", "eyJhbGci", "Zk8Lm3Qp", "Jw5Rk8Tn2", "Vb6Hs1Qx"}) {
    EXPECT_THAT(logs.all_text(), Not(HasSubstr(piece))) << piece << "\n" << line;
  }
}

TEST_F(MindcastTest, KeyChecksPerProvider) {
  struct Case {
    std::string provider;
    std::string settings;
    std::vector<std::pair<std::string, std::string>> env;
    std::string message;
  };
  const std::vector<Case> cases = {
      // OpenAI reads the settings only: an environment key does not count.
      {"openai", "", {{"OPENAI_API_KEY", "sk-env"}}, "OPENAI_API_KEY must be provided for OpenAILLM LLM."},
      {"openai", "OPENAI_API_KEY = \"\"\n", {}, "OPENAI_API_KEY must be provided for OpenAILLM LLM."},
      {"grok", "XAI_API_KEY = \"\"\n", {}, "XAI_API_KEY must be provided for Grok LLM."},
      // No environment variable named GEMINI_API_KEY is read.
      {"gemini", "", {{"GEMINI_API_KEY", "g-env"}}, "GEMINI_API_KEY or GOOGLE_API_KEY must be provided for Gemini LLM."},
      {"OpenAI", "OPENAI_API_KEY = \"sk\"\n", {}, "Unknown LLM provider: OpenAI"},
      {"openai ", "OPENAI_API_KEY = \"sk\"\n", {}, "Unknown LLM provider: openai "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + " " + c.message);
    write_settings(c.settings);
    std::vector<std::unique_ptr<EnvGuard>> env;
    for (const auto& [k, v] : c.env) env.push_back(std::make_unique<EnvGuard>(k, v));
    LogCapture logs;
    try {
      Mindmint::get_llm_model(c.provider);
      ADD_FAILURE() << "no error";
    } catch (const utils::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // The key test comes before the "Using ... model" line.
    for (const auto& m : logs.messages(kLogger)) EXPECT_THAT(m, Not(HasSubstr("model: "))) << m;
    EXPECT_TRUE(logs.contains("Creating LLM model of type: " + c.provider));
  }
  EXPECT_TRUE(Mindmint::cached_keys().empty());
}

TEST_F(MindcastTest, GrokPrefersTheEnvironmentKeyAndGeminiFallsBackToIt) {
  write_settings("XAI_API_KEY = \"xai-settings\"\n");
  EnvGuard xai("XAI_API_KEY", "xai-environment");
  EnvGuard google("GOOGLE_API_KEY", "google-environment");
  LogCapture logs;
  auto grok = Mindmint::get_llm_model("grok");
  EXPECT_TRUE(logs.contains("Using Grok model: grok-2-1212"));
  grok->invoke({core::HumanMessage("hi")});
  EXPECT_EQ(openai_.requests().at(0).api_key(), "xai-environment");

  auto gemini = Mindmint::get_llm_model("gemini", "gemini-2.5-flash");
  EXPECT_TRUE(logs.contains("Using Gemini model: gemini-2.5-flash"));
  gemini->invoke({core::HumanMessage("hi")});
  ASSERT_EQ(gemini_.requests().size(), 1u);
  EXPECT_EQ(gemini_.requests()[0].api_key(), "google-environment");
  EXPECT_THAT(gemini_.requests()[0].path, HasSubstr("gemini-2.5-flash"));
  EXPECT_THAT(logs.all_text(), Not(HasSubstr("environment")));

  // Settings GEMINI_API_KEY, then GOOGLE_API_KEY, come before the environment.
  write_settings("GOOGLE_API_KEY = \"google-settings\"\n");
  auto other = Mindmint::get_llm_model("gemini", "gemini-other");
  other->invoke({core::HumanMessage("hi")});
  EXPECT_EQ(gemini_.requests().at(1).api_key(), "google-settings");
}

TEST_F(MindcastTest, OllamaUsesTheConfiguredModelWhateverIsRequested) {
  LogCapture logs;
  auto llm = Mindmint::get_llm_model("ollama", "llama3");
  EXPECT_TRUE(logs.contains("Using ChatOllama model: gemma3:27b"));
  EXPECT_EQ(Mindmint::cached_keys(), (std::vector<std::pair<std::string, std::string>>{{"ollama", "llama3"}}));
  llm->invoke({core::HumanMessage("hi")});
  EXPECT_EQ(ollama_.chat_requests().at(0)["model"], "gemma3:27b");
  EXPECT_EQ(Mindmint::get_llm_model("ollama", "llama3"), llm);
}

TEST_F(MindcastTest, TemperatureRule) {
  struct Case {
    std::optional<std::string> setting;
    std::string model;
    std::optional<double> expected;
  };
  const std::vector<Case> cases = {
      {"0.3", "gpt-4.1", 0.3},           {"0.3", "gpt-4o-mini", std::nullopt}, {"0.3", "O3-mini", std::nullopt},
      {"0.3", "", std::nullopt},  // the default o4-mini
      {"warm", "gpt-4.1-nano", std::nullopt},  // not a number: dropped without a word
      {" 2 ", "gpt-5", 2.0},
  };
  write_settings("OPENAI_API_KEY = \"sk-temp\"\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting.value_or("") + " " + c.model);
    EnvGuard t("TEMPERATURE", c.setting);
    LogCapture logs;
    auto llm = Mindmint::get_llm_model("openai", c.model);
    openai_.clear_requests();
    llm->invoke({core::HumanMessage("hi")});
    Json body = openai_.chat_requests().at(0);
    if (c.expected) {
      EXPECT_EQ(body["temperature"], *c.expected);
    } else {
      EXPECT_FALSE(body.contains("temperature"));
    }
    EXPECT_TRUE(logs.messages(kLogger, spdlog::level::err).empty());
    EXPECT_TRUE(logs.messages(kLogger, spdlog::level::warn).empty());
  }
}

TEST_F(MindcastTest, CachedPairIgnoresLaterSettingChanges) {
  write_settings("OPENAI_API_KEY = \"sk-a\"\nOPENAI_MODEL = \"gpt-4.1\"\n");
  auto first = Mindmint::get_llm_model();
  write_settings("OPENAI_API_KEY = \"sk-b\"\nOPENAI_MODEL = \"gpt-5\"\n");
  EXPECT_EQ(Mindmint::get_llm_model(), first);
  first->invoke({core::HumanMessage("hi")});
  EXPECT_EQ(openai_.requests().at(0).api_key(), "sk-a");
}

TEST_F(MindcastTest, FailedBuildsLeaveNoEntryAndAreLoggedWithoutTheKey) {
  write_settings("OPENAI_API_KEY = \"sk-never-shown\"\n");
  int attempts = 0;
  ClientComponents comps = ClientComponents::standard();
  comps.openai = [&](const std::optional<std::string>& model, const std::string& key,
                    std::optional<double>) -> std::shared_ptr<core::ChatModel> {
    if (++attempts == 1) throw utils::ValueError("rejected key " + key + " for " + model.value_or("?"));
    return ClientComponents::standard().openai(model, key, std::nullopt);
  };
  comps.ollama = [](const std::string&, const std::string&) -> std::shared_ptr<core::ChatModel> {
    throw utils::Error("no server at http://u:ollamapw@h:1");
  };
  Mindmint::set_components(comps);
  LogCapture logs;
  try {
    Mindmint::get_llm_model("openai");
    ADD_FAILURE() << "no error";
  } catch (const utils::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "rejected key *** for o4-mini");
  }
  EXPECT_TRUE(logs.contains("Failed to create OpenAI LLM: rejected key *** for o4-mini", spdlog::level::err));
  EXPECT_TRUE(Mindmint::cached_keys().empty());
  // The next call builds again and names the model again.
  logs.clear();
  auto llm = Mindmint::get_llm_model("openai");
  EXPECT_NE(llm, nullptr);
  EXPECT_EQ(attempts, 2);
  EXPECT_TRUE(logs.contains("Using OpenAI model: o4-mini"));

  EXPECT_THROW(Mindmint::get_llm_model("ollama"), utils::Error);
  EXPECT_TRUE(logs.contains("Failed to create ChatOllama LLM: no server at http://u:***@h:1", spdlog::level::err));
  EXPECT_THAT(logs.all_text(), Not(HasSubstr("sk-never-shown")));
  EXPECT_THAT(logs.all_text(), Not(HasSubstr("ollamapw")));
}

TEST_F(MindcastTest, MissingComponentFailsOnlyItsProviderBeforeTheKeyIsRead) {
  ClientComponents comps = ClientComponents::standard();
  comps.grok = nullptr;
  Mindmint::set_components(comps);
  try {
    Mindmint::get_llm_model("grok");  // no key anywhere: the lookup fails first
    ADD_FAILURE() << "no error";
  } catch (const utils::ConfigurationError& e) {
    EXPECT_EQ(std::string(e.what()), "LLM client component not available: LoggingChatXAI");
  }
  EXPECT_NE(Mindmint::get_llm_model("ollama"), nullptr);
}

TEST_F(MindcastTest, ProviderSettingMustBeText) {
  write_settings("LLM_PROVIDER = 5\n");
  LogCapture logs;
  EXPECT_THROW(Mindmint::get_llm_model(), utils::TypeError);
  EXPECT_TRUE(logs.contains("Getting LLM"));
  EXPECT_FALSE(logs.contains("Creating LLM model of type"));
  // An empty provider argument counts as not passed.
  write_settings("LLM_PROVIDER = \"ollama\"\n");
  EXPECT_NE(Mindmint::get_llm_model(""), nullptr);
  EXPECT_EQ(Mindmint::cached_keys().at(0).first, "ollama");
}

}  // namespace
}  // namespace corvantis::llm::mindcast
