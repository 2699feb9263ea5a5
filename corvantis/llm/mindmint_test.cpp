// The LLM client factory: building, pinging and caching clients, the cache key, key checks and
// unknown providers, the temperature, construction failures and verification.
#include "corvantis/llm/mindmint_test_support.hpp"

namespace corvantis::llm::mindmint {
namespace {

using namespace mindmint_test_support;

// --- build, ping, cache ---------------------------------------------------------------------

TEST_F(MindmintTest, FirstUseBuildsAndPingsThenLaterCallsHitTheCache) {
  Builders b;
  AgentConfig cfg = config_for("openai", "gpt-4.1", {{"openai", "sk-live-123456"}});
  LogCapture logs;
  auto first = Mindmint::get_llm_model({.config = &cfg});
  ASSERT_EQ(b.count(), 1u);
  auto fake = b.builds()[0].client;
  EXPECT_EQ(fake->calls(), 1);
  // The ping: one human message "ping".
  auto ping = fake->first_request();
  ASSERT_EQ(ping.size(), 1u);
  EXPECT_TRUE(ping[0].is_human());
  EXPECT_EQ(ping[0].text(), "ping");
  EXPECT_EQ(b.builds()[0].api_key, "sk-live-123456");
  EXPECT_EQ(b.builds()[0].model, "gpt-4.1");

  auto msgs = logs.messages(kLogger);
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0], "Creating LLM: provider=openai model=gpt-4.1");
  EXPECT_EQ(msgs[1], "LLM ping: verifying openai/gpt-4.1 ...");
  EXPECT_THAT(msgs[2], MatchesRegex("LLM ping ok: openai/gpt-4\\.1 responded in [0-9]+ms"));
  for (const auto& r : logs.records()) {
    if (r.logger == kLogger) {
      EXPECT_EQ(r.level, spdlog::level::info) << r.message;
    }
  }

  logs.clear();
  auto second = Mindmint::get_llm_model({.config = &cfg, .provider = "openai", .llm_model = "gpt-4.1"});
  EXPECT_EQ(second, first);
  EXPECT_EQ(fake->calls(), 1);  // no new ping
  EXPECT_EQ(b.count(), 1u);
  EXPECT_THAT(logs.messages(kLogger), ElementsAre("Mindmint cache hit: provider=openai model=gpt-4.1"));
  EXPECT_EQ(logs.records()[0].level, spdlog::level::debug);

  ASSERT_EQ(Mindmint::cached_keys().size(), 1u);
  EXPECT_EQ(Mindmint::cached_keys()[0], (CacheKey{"openai", "gpt-4.1", "sk-live-123456"}));
  EXPECT_THAT(logs.all_text(), Not(HasSubstr("sk-live")));
}

TEST_F(MindmintTest, KeyIsProviderModelAndApiKeyButNotTheApiBase) {
  Builders b;
  AgentConfig k1 = config_for("openai", "gpt-4.1", {{"openai", "sk-one-0001"}});
  AgentConfig k2 = config_for("openai", "gpt-4.1", {{"openai", "sk-two-0002"}});
  auto a = Mindmint::get_llm_model({.config = &k1});
  auto c = Mindmint::get_llm_model({.config = &k2});
  EXPECT_NE(a, c);  // another key: another client
  EXPECT_EQ(b.count(), 2u);

  AgentConfig ol = config_for("ollama", "llama3", {});
  auto o1 = Mindmint::get_llm_model({.config = &ol, .api_base = "http://127.0.0.1:1111"});
  auto o2 = Mindmint::get_llm_model({.config = &ol, .api_base = "http://127.0.0.1:2222"});
  EXPECT_EQ(o1, o2);
  ASSERT_EQ(b.count(), 3u);
  EXPECT_EQ(b.builds()[2].base_url, "http://127.0.0.1:1111");
  // No key for ollama: the key part is the empty text.
  EXPECT_EQ(Mindmint::cached_keys()[2], (CacheKey{"ollama", "llama3", ""}));
}

TEST_F(MindmintTest, EmptyArgumentsCountAsNotGiven) {
  Builders b;
  AgentConfig cfg = config_for("ollama", "qwen3", {}, "http://127.0.0.1:3333");
  Mindmint::get_llm_model({.config = &cfg, .provider = "", .llm_model = "", .api_base = ""});
  ASSERT_EQ(b.count(), 1u);
  EXPECT_EQ(b.builds()[0].provider, "ollama");
  EXPECT_EQ(b.builds()[0].model, "qwen3");
  EXPECT_EQ(b.builds()[0].base_url, "http://127.0.0.1:3333");
}

TEST_F(MindmintTest, OllamaDefaultsStayOutOfTheKey) {
  Builders b;
  AgentConfig cfg = config_for("ollama", std::nullopt, {{"ollama", "ol-key"}});
  LogCapture logs;
  Mindmint::get_llm_model({.config = &cfg});
  ASSERT_EQ(b.count(), 1u);
  EXPECT_EQ(b.builds()[0].model, "gemma3:27b");
  EXPECT_EQ(b.builds()[0].base_url, "http://127.0.0.1:11434");
  // The configuration is asked for the ollama key; it is the third part of the key.
  EXPECT_EQ(Mindmint::cached_keys()[0], (CacheKey{"ollama", "None", "ol-key"}));
  EXPECT_TRUE(logs.contains("LLM ping: verifying ollama/None ..."));
  // Naming the default model is another key: a second build and ping.
  Mindmint::get_llm_model({.config = &cfg, .llm_model = "gemma3:27b"});
  EXPECT_EQ(b.count(), 2u);
}

// --- key checks and unknown providers --------------------------------------------------------

struct FailureCase {
  std::optional<std::string> provider;
  std::string message;
  bool remove_grok = false;
  bool remove_gemini = false;
  bool configuration_error = false;
};

TEST_F(MindmintTest, KeyChecksAndUnknownProvidersFailBeforeAnyBuild) {
  const std::vector<FailureCase> cases = {
      {"openai", "OPENAI_API_KEY must be provided for OpenAI LLM."},
      {"grok", "XAI_API_KEY must be provided for Grok LLM."},
      {"gemini", "GEMINI_API_KEY must be provided for Gemini LLM."},
      {"OpenAI", "Unknown LLM provider: OpenAI"},
      {" openai", "Unknown LLM provider:  openai"},
      {std::nullopt, "Unknown LLM provider: None"},
      // Grok tests its key before binding its component; Gemini binds first.
      {"grok", "XAI_API_KEY must be provided for Grok LLM.", true, false},
      {"gemini", "LLM client component not available: GeminiLLM", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Builders b;
    if (c.remove_grok || c.remove_gemini) {
      ClientComponents comps = Mindmint::components();
      if (c.remove_grok) comps.grok = nullptr;
      if (c.remove_gemini) comps.gemini = nullptr;
      Mindmint::set_components(comps);
    }
    AgentConfig cfg = config_for(c.provider, "m1", {});
    LogCapture logs;
    try {
      Mindmint::get_llm_model({.config = &cfg});
      ADD_FAILURE() << "no error";
    } catch (const utils::ConfigurationError& e) {
      EXPECT_TRUE(c.configuration_error);
      EXPECT_EQ(std::string(e.what()), c.message);
    } catch (const ValueError& e) {
      EXPECT_FALSE(c.configuration_error);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(b.count(), 0u);
    EXPECT_EQ(Mindmint::cache_size(), 0u);
    // Only the "Creating LLM" line: the key checks log nothing.
    EXPECT_THAT(logs.messages(kLogger), ElementsAre("Creating LLM: provider=" + c.provider.value_or("None") + " model=m1"));
  }
}

// --- temperature ---------------------------------------------------------------------------------

TEST_F(MindmintTest, TemperatureIsPassedOnlyToModelsThatTakeOne) {
  struct Case {
    std::optional<std::string> setting;
    std::string model;
    std::optional<double> expected;
  };
  const std::vector<Case> cases = {
      {"0.3", "gpt-4.1", 0.3},         {"0.3", "gpt-4o-mini", std::nullopt}, {"0.3", "O1-preview", std::nullopt},
      {"0.3", "o3", std::nullopt},     {"0.3", "o10-x", std::nullopt},       {" 1e-1 ", "gpt-4.1-mini", 0.1},
      {std::nullopt, "gpt-4.1", std::nullopt}, {"", "gpt-4.1", std::nullopt},
      {"warm", "o3-mini", std::nullopt},  // a restricted model ignores even an unusable value
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting.value_or("<unset>") + " " + c.model);
    Mindmint::reset();
    EnvGuard t("TEMPERATURE", c.setting);
    Builders b;
    AgentConfig cfg = config_for("openai", c.model, {{"openai", "sk-t"}});
    Mindmint::get_llm_model({.config = &cfg});
    ASSERT_EQ(b.count(), 1u);
    EXPECT_EQ(b.builds()[0].temperature, c.expected);
  }
}

TEST_F(MindmintTest, UnusableTemperatureFailsTheOpenAIBuild) {
  for (const std::string setting : {"warm", "   "}) {
    SCOPED_TRACE(setting);
    EnvGuard t("TEMPERATURE", setting);
    Builders b;
    AgentConfig cfg = config_for("openai", "gpt-4.1", {{"openai", "sk-t"}});
    LogCapture logs;
    const std::string expected = "could not convert string to float: '" + setting + "'";
    try {
      Mindmint::get_llm_model({.config = &cfg});
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), expected);
    }
    EXPECT_TRUE(logs.contains("Failed to create OpenAI LLM: " + expected, spdlog::level::err));
    EXPECT_EQ(b.count(), 0u);
    EXPECT_EQ(Mindmint::cache_size(), 0u);
  }
}

// --- construction failures ----------------------------------------------------------------------

TEST_F(MindmintTest, ConstructionErrorsAreLoggedPerProviderAndRaisedWithoutTheKey) {
  Builders b;
  b.before_build = [](const std::string& provider) {
    if (provider == "ollama") throw utils::TypeError("cannot build ollama at http://admin:pw-1@10.0.0.1:11434/");
    throw utils::TypeError("cannot build " + provider + " with key sk-secret-777");
  };
  struct Case {
    std::string provider;
    std::optional<std::string> error_line;
  };
  const std::vector<Case> cases = {
      // A server address in the text has its userinfo masked in the log line.
      {"ollama", "Failed to create ChatOllama LLM: cannot build ollama at http://admin:***@10.0.0.1:11434/"},
      {"openai", "Failed to create OpenAI LLM: cannot build openai with key ***"},
      {"grok", std::nullopt},
      {"gemini", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    AgentConfig cfg = config_for(c.provider, "m", {{"openai", "sk-secret-777"}, {"grok", "sk-secret-777"},
                                                   {"gemini", "sk-secret-777"}});
    LogCapture logs;
    try {
      Mindmint::get_llm_model({.config = &cfg});
      ADD_FAILURE() << "no error";
    } catch (const utils::TypeError& e) {  // the same error type reaches the caller
      if (c.provider == "ollama") {
        EXPECT_EQ(std::string(e.what()), "cannot build ollama at http://admin:pw-1@10.0.0.1:11434/");
      } else {
        EXPECT_EQ(std::string(e.what()), "cannot build " + c.provider + " with key ***");
      }
    }
    auto errors = logs.messages(kLogger, spdlog::level::err);
    if (c.error_line) {
      EXPECT_THAT(errors, ElementsAre(*c.error_line));
    } else {
      EXPECT_TRUE(errors.empty());
    }
    EXPECT_EQ(Mindmint::cache_size(), 0u);
    EXPECT_THAT(logs.all_text(), Not(HasSubstr("sk-secret")));
    EXPECT_THAT(logs.all_text(), Not(HasSubstr("pw-1")));
  }
}

// --- verification ---------------------------------------------------------------------------------

TEST_F(MindmintTest, VerifyRefusesAMissingClientSilently) {
  LogCapture logs;
  try {
    Mindmint::verify_llm(nullptr, "openai", "gpt-4o");
    ADD_FAILURE() << "no error";
  } catch (const InitializationError& e) {
    EXPECT_EQ(e.component(), "Mindmint");
    EXPECT_EQ(e.message(), "LLM creation returned None for openai/gpt-4o");
    EXPECT_EQ(e.cause(), nullptr);
  }
  EXPECT_TRUE(logs.messages(kLogger).empty());
}

TEST_F(MindmintTest, VerifyAcceptsAnyAnswerIncludingAnEmptyOne) {
  auto empty = std::make_shared<FakeChat>("e", [](const auto&) { return core::AIMessage(""); });
  LogCapture logs;
  Mindmint::verify_llm(empty, "openai", "gpt-4o");
  auto msgs = logs.messages(kLogger, spdlog::level::info);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0], "LLM ping: verifying openai/gpt-4o ...");
  EXPECT_THAT(msgs[1], HasSubstr("LLM ping ok: openai/gpt-4o responded in "));
  EXPECT_EQ(empty->calls(), 1);
}

TEST_F(MindmintTest, FailedPingLogsElapsedMillisecondsAndRaisesWithTheCause) {
  auto failing = std::make_shared<FakeChat>("f", [](const auto&) -> core::AIMessage {
    std::this_thread::sleep_for(std::chrono::milliseconds(13));
    throw std::runtime_error("boom");
  });
  LogCapture logs;
  try {
    Mindmint::verify_llm(failing, "openai", "gpt-4o");
    ADD_FAILURE() << "no error";
  } catch (const InitializationError& e) {
    EXPECT_EQ(e.component(), "Mindmint");
    EXPECT_EQ(std::string(e.what()), "LLM ping failed for openai/gpt-4o: boom");
    ASSERT_NE(e.cause(), nullptr);
    try {
      std::rethrow_exception(e.cause());
    } catch (const std::runtime_error& cause) {
      EXPECT_EQ(std::string(cause.what()), "boom");
    }
  }
  auto errors = logs.messages(kLogger, spdlog::level::err);
  ASSERT_EQ(errors.size(), 1u);
  ASSERT_THAT(errors[0], MatchesRegex("LLM ping failed for openai/gpt-4o after [0-9]+ms: boom"));
  const std::string prefix = "LLM ping failed for openai/gpt-4o after ";
  EXPECT_GE(std::stoi(errors[0].substr(prefix.size())), 13);

  // An error with an empty text gives a message ending in ": ".
  auto silent = std::make_shared<FakeChat>("s", [](const auto&) -> core::AIMessage { throw std::runtime_error(""); });
  try {
    Mindmint::verify_llm(silent, "grok", "None");
    ADD_FAILURE() << "no error";
  } catch (const InitializationError& e) {
    EXPECT_EQ(std::string(e.what()), "LLM ping failed for grok/None: ");
  }
}

TEST_F(MindmintTest, CancellationPassesThroughVerificationUnlogged) {
  auto cancelled = std::make_shared<FakeChat>("c", [](const auto&) -> core::AIMessage {
    throw utils::RequestCancelled("u1", "t1");
  });
  LogCapture logs;
  EXPECT_THROW(Mindmint::verify_llm(cancelled, "openai", "gpt-4o"), utils::RequestCancelled);
  EXPECT_TRUE(logs.messages(kLogger, spdlog::level::err).empty());
}

TEST_F(MindmintTest, FailedPingCachesNothingAndTheRetryPingsAgain) {
  Builders b;
  std::atomic<bool> fail{true};
  b.behaviour = [&](const std::string&, const std::optional<std::string>&) -> FakeChat::Behaviour {
    return [&](const auto&) -> core::AIMessage {
      if (fail) throw utils::Error("service unavailable for sk-Vb6Nq2Rw");
      return core::AIMessage("pong");
    };
  };
  AgentConfig cfg = config_for("openai", "gpt-4.1", {{"openai", "sk-Vb6Nq2Rw"}});
  LogCapture logs;
  try {
    Mindmint::get_llm_model({.config = &cfg});
    ADD_FAILURE() << "no error";
  } catch (const InitializationError& e) {
    EXPECT_EQ(std::string(e.what()), "LLM ping failed for openai/gpt-4.1: service unavailable for ***");
    // The cause carries no key either.
    try {
      std::rethrow_exception(e.cause());
    } catch (const std::exception& cause) {
      EXPECT_EQ(std::string(cause.what()), "service unavailable for ***");
    }
  }
  EXPECT_EQ(Mindmint::cache_size(), 0u);
  EXPECT_THAT(logs.all_text(), Not(HasSubstr("sk-Vb6Nq2Rw")));
  EXPECT_TRUE(logs.contains("LLM ping failed for openai/gpt-4.1 after "));

  fail = false;
  auto client = Mindmint::get_llm_model({.config = &cfg});
  ASSERT_EQ(b.count(), 2u);  // built and pinged again
  EXPECT_EQ(b.builds()[1].client->calls(), 1);
  EXPECT_EQ(Mindmint::cache_size(), 1u);
}

}  // namespace
}  // namespace corvantis::llm::mindmint
