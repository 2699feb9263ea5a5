// The LLM client factory: the warning without configuration, role selection, resets, concurrent
// first use and cache hits beside a slow ping, and the real clients against the fake services.
#include "corvantis/llm/mindmint_test_support.hpp"

namespace corvantis::llm::mindmint {
namespace {

using namespace mindmint_test_support;

// --- no configuration -----------------------------------------------------------------------------

TEST_F(MindmintTest, MissingConfigWarnsOncePerCallingLine) {
  TempDir dir;
  const auto file = dir.path() / "settings.toml";
  std::ofstream(file) << "LLM_PROVIDER = \"ollama\"\n\"OLLAMA.MODEL\" = \"tiny\"\n";
  EnvGuard cfg_file("CV_CONFIG_FILE", file.string());
  Builders b;
  LogCapture logs;
  const std::string warning =
      "Mindmint.get_llm_model() without config is deprecated. Pass AgentConfig explicitly or use "
      "AgentConfig.from_legacy_config().";
  // One line called again and again warns once; another line warns once more; a caller that names
  // a line already warned for is not warned again.
  std::vector<std::shared_ptr<core::ChatModel>> got;
  for (int i = 0; i < 3; ++i) got.push_back(Mindmint::get_llm_model());
  EXPECT_EQ(logs.count(warning), 1u);
  auto second = Mindmint::get_llm_model();
  EXPECT_EQ(logs.count(warning), 2u);
  const std::source_location here = std::source_location::current();
  Mindmint::get_llm_model({}, here);
  Mindmint::get_llm_model({}, here);
  EXPECT_EQ(logs.count(warning), 3u);
  auto first = got.front();
  EXPECT_EQ(first, second);
  for (const auto& m : got) EXPECT_EQ(m, first);
  ASSERT_EQ(b.count(), 1u);
  EXPECT_EQ(b.builds()[0].model, "tiny");
  EXPECT_TRUE(logs.contains("Mindmint cache hit: provider=ollama model=tiny"));
}

// --- role selection -------------------------------------------------------------------------------

TEST_F(MindmintTest, FormattingRoleTakesTheFormatterWhenOneIsConfigured) {
  Builders b;
  AgentConfig cfg = config_for("ollama", "main-model", {{"openai", "sk-fmt"}});
  cfg.llm_formatter = utils::LLMSettings{"openai", "gpt-4.1-mini", std::nullopt};
  LogCapture logs;
  Mindmint::get_llm_by_role(cfg, "formatting");
  ASSERT_EQ(b.count(), 1u);
  EXPECT_EQ(b.builds()[0].provider, "openai");
  EXPECT_EQ(b.builds()[0].model, "gpt-4.1-mini");
  EXPECT_TRUE(logs.contains("get_llm_by_role: role=formatting provider=openai model=gpt-4.1-mini", spdlog::level::info));

  // Any other spelling or role: the primary model, with the debug line.
  for (const std::string role : {"Formatting", "reasoning", "summary"}) {
    SCOPED_TRACE(role);
    logs.clear();
    Mindmint::get_llm_by_role(cfg, role);
    EXPECT_TRUE(logs.contains("get_llm_by_role: role=" + role + " using primary LLM", spdlog::level::debug));
  }
  ASSERT_EQ(b.count(), 2u);
  EXPECT_EQ(b.builds()[1].provider, "ollama");
  EXPECT_EQ(b.builds()[1].model, "main-model");

  // A formatter with empty fields is filled from the primary settings by get_llm_model.
  cfg.llm_formatter = utils::LLMSettings{"", "", std::nullopt};
  auto primary = Mindmint::get_llm_by_role(cfg, "formatting");
  EXPECT_EQ(b.count(), 2u);
  EXPECT_EQ(primary, b.builds()[1].client);
}

TEST_F(MindmintTest, FormattingWithoutFormatterSelectsThePrimaryModel) {
  Builders b;
  AgentConfig cfg = config_for("ollama", "main-model", {});
  LogCapture logs;
  Mindmint::get_llm_by_role(cfg, "formatting");
  EXPECT_TRUE(logs.contains("get_llm_by_role: role=formatting using primary LLM", spdlog::level::debug));
  EXPECT_FALSE(logs.contains("get_llm_by_role: role=formatting provider="));
  EXPECT_EQ(b.builds().at(0).model, "main-model");
}

TEST_F(MindmintTest, RoleSelectionWithoutConfigUsesLegacySettingsWithoutWarning) {
  TempDir dir;
  const auto file = dir.path() / "settings.toml";
  std::ofstream(file) << "LLM_PROVIDER = \"ollama\"\n\"OLLAMA.MODEL\" = \"legacy-model\"\n";
  EnvGuard cfg_file("CV_CONFIG_FILE", file.string());
  Builders b;
  LogCapture logs;
  Mindmint::get_llm_by_role(nullptr);
  EXPECT_FALSE(logs.contains("deprecated"));
  EXPECT_EQ(b.builds().at(0).model, "legacy-model");
}

// --- resets ---------------------------------------------------------------------------------------

TEST_F(MindmintTest, ResetProviderDropsOneProviderCaseInsensitively) {
  Builders b;
  AgentConfig cfg = config_for("openai", "gpt-4.1", {{"openai", "sk-r"}});
  Mindmint::get_llm_model({.config = &cfg});
  Mindmint::get_llm_model({.config = &cfg, .llm_model = "gpt-4.1-mini"});
  Mindmint::get_llm_model({.config = &cfg, .provider = "ollama"});
  ASSERT_EQ(Mindmint::cache_size(), 3u);

  LogCapture logs;
  Mindmint::reset_provider("OpenAI");
  EXPECT_THAT(logs.messages(kLogger), ElementsAre("Mindmint: cleared 2 cached instance(s) for provider 'openai'"));
  ASSERT_EQ(Mindmint::cache_size(), 1u);
  EXPECT_EQ(Mindmint::cached_keys()[0].provider, "ollama");

  logs.clear();
  Mindmint::reset_provider("grok");  // nothing cached for it: nothing logged
  EXPECT_TRUE(logs.messages(kLogger).empty());

  // The next request for a dropped key builds and pings a new client.
  auto again = Mindmint::get_llm_model({.config = &cfg});
  EXPECT_EQ(b.count(), 4u);
  EXPECT_EQ(b.builds()[3].client->calls(), 1);
}

TEST_F(MindmintTest, ResetClearsEverythingAndAlwaysLogs) {
  Builders b;
  AgentConfig cfg = config_for("ollama", "m", {});
  auto held = Mindmint::get_llm_model({.config = &cfg});
  LogCapture logs;
  Mindmint::reset();
  EXPECT_EQ(Mindmint::cache_size(), 0u);
  Mindmint::reset();  // already empty: the line is written again
  EXPECT_EQ(logs.count("Mindmint: all cached LLM instances cleared"), 2u);
  // A dropped client is only forgotten: its holder may go on using it.
  EXPECT_EQ(held->invoke({core::HumanMessage("hi")}).text(), "pong");
  EXPECT_NE(Mindmint::get_llm_model({.config = &cfg}), held);
}

// --- concurrency ----------------------------------------------------------------------------------

TEST_F(MindmintTest, TwoThreadsAskingForTheSameNewClientCauseOnePing) {
  Builders b;
  Gate gate;
  b.behaviour = [&](const std::string&, const std::optional<std::string>&) -> FakeChat::Behaviour {
    return [&](const auto&) {
      gate.wait_open();
      return core::AIMessage("pong");
    };
  };
  AgentConfig cfg = config_for("ollama", "shared", {});
  LogCapture logs;
  auto first = std::async(std::launch::async, [&] { return Mindmint::get_llm_model({.config = &cfg}); });
  ASSERT_TRUE(gate.wait_for_waiter(std::chrono::seconds(10)));  // the first thread is pinging
  std::atomic<pid_t> second_tid{0};
  auto second = async_with_tid(second_tid, [&] { return Mindmint::get_llm_model({.config = &cfg}); });
  // The second thread misses the lock-free lookup and queues on the build lock.
  ASSERT_TRUE(wait_until_blocked(tid_of(second_tid)));
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  gate.open();
  auto a = first.get();
  auto c = second.get();
  EXPECT_EQ(a, c);
  ASSERT_EQ(b.count(), 1u);
  EXPECT_EQ(b.builds()[0].client->calls(), 1);
  EXPECT_EQ(logs.count("LLM ping: verifying ollama/shared ..."), 1u);
  EXPECT_EQ(logs.count("Mindmint cache hit (lock): provider=ollama model=shared"), 1u);
}

// What the factory allows: a lookup that hits never waits for the build lock, so a cached
// client is returned while another key's ping is in flight. Builds, pings and resets are
// serialised under that one lock: a request for another new key, and a reset, wait until the
// ping in flight has ended, and the client being verified enters the cache before the reset runs.
TEST_F(MindmintTest, CacheHitIsNotBlockedBehindASlowPingOfAnotherKey) {
  Builders b;
  Gate gate;
  std::atomic<bool> slow_done{false};
  std::atomic<bool> other_built_before_slow_done{false};
  b.behaviour = [&](const std::string&, const std::optional<std::string>& model) -> FakeChat::Behaviour {
    if (model == "slow") {
      return [&](const auto&) {
        gate.wait_open();
        slow_done = true;
        return core::AIMessage("pong");
      };
    }
    return {};
  };
  b.before_build = [&](const std::string&) {
    // Records whether any build starts while the slow ping is still in flight.
    if (!slow_done && b.count() >= 2) other_built_before_slow_done = true;
  };
  AgentConfig cfg = config_for("ollama", "cached", {});
  auto cached = Mindmint::get_llm_model({.config = &cfg});
  ASSERT_EQ(b.count(), 1u);

  auto slow = std::async(std::launch::async, [&] { return Mindmint::get_llm_model({.config = &cfg, .llm_model = "slow"}); });
  ASSERT_TRUE(gate.wait_for_waiter(std::chrono::seconds(10)));  // the slow ping holds the build lock

  // A hit for the cached key returns while the slow ping is still in flight.
  auto hit = std::async(std::launch::async, [&] { return Mindmint::get_llm_model({.config = &cfg}); });
  ASSERT_EQ(hit.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(hit.get(), cached);
  EXPECT_FALSE(slow_done.load());

  // A new key and a reset wait for the build lock.
  std::atomic<pid_t> other_tid{0};
  std::atomic<pid_t> reset_tid{0};
  auto other = async_with_tid(other_tid, [&] { return Mindmint::get_llm_model({.config = &cfg, .llm_model = "other"}); });
  auto reset = async_with_tid(reset_tid, [&] {
    Mindmint::reset_provider("ollama");
    return 0;
  });
  ASSERT_TRUE(wait_until_blocked(tid_of(other_tid)));
  ASSERT_TRUE(wait_until_blocked(tid_of(reset_tid)));
  EXPECT_EQ(other.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(reset.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_FALSE(slow_done.load());

  gate.open();
  auto slow_client = slow.get();
  other.get();
  reset.get();
  EXPECT_FALSE(other_built_before_slow_done.load());
  EXPECT_EQ(b.count(), 3u);
}

// --- against the fake services ----------------------------------------------------------------

class MindmintServiceTest : public ::testing::Test {
 protected:
  MindmintServiceTest() {
    openai_.start();
    ollama_.start();
    gemini_.start();
    env_.push_back(std::make_unique<EnvGuard>("OPENAI_BASE_URL", openai_.base_url()));
    env_.push_back(std::make_unique<EnvGuard>("XAI_API_BASE", openai_.base_url()));
    env_.push_back(std::make_unique<EnvGuard>("GEMINI_BASE_URL", gemini_.base_url()));
    env_.push_back(std::make_unique<EnvGuard>("TEMPERATURE", std::nullopt));
    env_.push_back(std::make_unique<EnvGuard>("LLM_TIMEOUT", std::nullopt));
    Mindmint::set_components(ClientComponents::standard());
    Mindmint::reset();
  }
  ~MindmintServiceTest() override { Mindmint::reset(); }

  AgentConfig config(const std::string& provider, const std::string& model) {
    AgentConfig c = config_for(provider, model,
                               {{"openai", "sk-Fk4Oa9Zq"}, {"grok", "xai-Gk5Rz8Wd"}, {"gemini", "gm-Gm3Hy7Qc"}});
    if (provider == "ollama") c.llm.api_base = ollama_.base_url();
    return c;
  }

  // The text of the last message of each request one provider's fake received.
  std::vector<std::string> last_messages(const std::string& provider) {
    std::vector<std::string> out;
    if (provider == "gemini") {
      for (const auto& r : gemini_.generate_requests()) {
        out.push_back(r["contents"].back()["parts"][0]["text"].get<std::string>());
      }
    } else {
      for (const auto& r : (provider == "ollama" ? ollama_.chat_requests() : openai_.chat_requests())) {
        out.push_back(r["messages"].back()["content"].get<std::string>());
      }
    }
    return out;
  }

  FakeOpenAI openai_;
  FakeOllama ollama_;
  FakeGemini gemini_;
  std::vector<std::unique_ptr<EnvGuard>> env_;
};

TEST_F(MindmintServiceTest, EachProviderIsPingedOnceOnFirstUse) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"openai", "gpt-4.1"}, {"ollama", "gemma3:27b"}, {"grok", "grok-3"}, {"gemini", "gemini-2.5-flash"}};
  for (const auto& [provider, model] : cases) {
    SCOPED_TRACE(provider);
    openai_.clear_requests();
    gemini_.clear_requests();
    AgentConfig cfg = config(provider, model);
    LogCapture logs;
    auto client = Mindmint::get_llm_model({.config = &cfg});
    EXPECT_THAT(last_messages(provider), ElementsAre("ping"));
    // The key travelled to the service, in a header.
    if (provider == "openai") {
      EXPECT_EQ(openai_.requests().at(0).api_key(), "sk-Fk4Oa9Zq");
    } else if (provider == "grok") {
      EXPECT_EQ(openai_.requests().at(0).api_key(), "xai-Gk5Rz8Wd");
    } else if (provider == "gemini") {
      EXPECT_EQ(gemini_.requests().at(0).api_key(), "gm-Gm3Hy7Qc");
    }
    EXPECT_TRUE(logs.contains("LLM ping ok: " + provider + "/" + model + " responded in "));
    auto again = Mindmint::get_llm_model({.config = &cfg});
    EXPECT_EQ(again, client);
    EXPECT_EQ(last_messages(provider).size(), 1u);  // no second ping
    EXPECT_TRUE(logs.contains("Mindmint cache hit: provider=" + provider + " model=" + model));
    for (const char* key : {"sk-Fk4Oa9Zq", "xai-Gk5Rz8Wd", "gm-Gm3Hy7Qc"}) {
      EXPECT_THAT(logs.all_text(), Not(HasSubstr(key)));
    }
  }
  EXPECT_EQ(Mindmint::cache_size(), 4u);
}

TEST_F(MindmintServiceTest, FailedPingCachesNothingAndNeverShowsTheKey) {
  openai_.set_failure(401, R"({"error":{"message":"Incorrect API key provided: {api_key}"}})");
  AgentConfig cfg = config("openai", "gpt-4.1");
  LogCapture logs;
  try {
    Mindmint::get_llm_model({.config = &cfg});
    ADD_FAILURE() << "no error";
  } catch (const InitializationError& e) {
    const std::string what = e.what();
    EXPECT_EQ(what.rfind("LLM ping failed for openai/gpt-4.1: HTTP 401", 0), 0u) << what;
    EXPECT_THAT(utils::describe_exception(e), Not(HasSubstr("sk-Fk4Oa9Zq")));
    EXPECT_NE(e.cause(), nullptr);
  }
  EXPECT_EQ(Mindmint::cache_size(), 0u);
  auto errors = logs.messages(kLogger, spdlog::level::err);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], MatchesRegex("LLM ping failed for openai/gpt-4\\.1 after [0-9]+ms: HTTP 401.*"));
  EXPECT_THAT(logs.all_text(), Not(HasSubstr("sk-Fk4Oa9Zq")));

  // The retry goes through every step again, ping included.
  openai_.clear_failure();
  auto client = Mindmint::get_llm_model({.config = &cfg});
  EXPECT_EQ(last_messages("openai"), (std::vector<std::string>{"ping", "ping"}));
  EXPECT_EQ(Mindmint::cache_size(), 1u);
}

TEST_F(MindmintServiceTest, UnreachableOllamaFailsVerification) {
  AgentConfig cfg = config("ollama", "gemma3:27b");
  ollama_.stop();
  EXPECT_THROW(Mindmint::get_llm_model({.config = &cfg}), InitializationError);
  EXPECT_EQ(Mindmint::cache_size(), 0u);
}

TEST_F(MindmintServiceTest, TwoThreadsCauseOnePingAtTheService) {
  openai_.set_default(Json{{"content", "pong"}, {"delay_ms", 300}});
  AgentConfig cfg = config("openai", "gpt-4.1");
  auto a = std::async(std::launch::async, [&] { return Mindmint::get_llm_model({.config = &cfg}); });
  ASSERT_TRUE(openai_.wait_for_requests(1, std::chrono::seconds(10)));
  auto b = std::async(std::launch::async, [&] { return Mindmint::get_llm_model({.config = &cfg}); });
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(openai_.requests().size(), 1u);
}

// The same allowance as CacheHitIsNotBlockedBehindASlowPingOfAnotherKey, with a service that
// holds the ping of one model unanswered: a hit for another key returns at once.
TEST_F(MindmintServiceTest, CacheHitReturnsWhileAnotherPingHangsAtTheService) {
  AgentConfig cfg = config("openai", "gpt-4.1");
  auto cached = Mindmint::get_llm_model({.config = &cfg});
  openai_.add_rule(Json{{"model", "slow-model"}}, Json{{"hang", true}});
  auto slow = std::async(std::launch::async,
                         [&] { return Mindmint::get_llm_model({.config = &cfg, .llm_model = "slow-model"}); });
  ASSERT_TRUE(openai_.wait_for_requests(2, std::chrono::seconds(10)));  // the slow ping is in flight
  auto hit = std::async(std::launch::async, [&] { return Mindmint::get_llm_model({.config = &cfg}); });
  ASSERT_EQ(hit.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(hit.get(), cached);
  EXPECT_EQ(slow.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  openai_.stop();  // the held ping ends without an answer
  EXPECT_THROW(slow.get(), InitializationError);
  EXPECT_EQ(Mindmint::cache_size(), 1u);
}

}  // namespace
}  // namespace corvantis::llm::mindmint
