#include "corvantis/llm/mindmint.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "corvantis/common/exceptions.hpp"
#include "testing/fake_gemini.hpp"
#include "testing/fake_ollama.hpp"
#include "testing/fake_openai.hpp"
#include "testing/log_capture.hpp"
#include "testing/support.hpp"

namespace corvantis::llm::mindmint {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using corvantis::testing::EnvGuard;
using corvantis::testing::FakeGemini;
using corvantis::testing::FakeOllama;
using corvantis::testing::FakeOpenAI;
using corvantis::testing::LogCapture;
using corvantis::testing::TempDir;
using utils::AgentConfig;
using utils::InitializationError;
using utils::ValueError;

constexpr const char* kLogger = "corvantis.llm.mindmint";

// A gate a fake model's ping can wait on, to hold the factory's build lock for as long as a
// test needs.
class Gate {
 public:
  void wait_open() {
    std::unique_lock l(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(l, [&] { return open_; });
  }
  bool wait_for_waiter(std::chrono::milliseconds timeout) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return waiting_ > 0; });
  }
  void open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

// True once the thread `tid` of this process has been seen waiting on a futex (a mutex) several
// times in a row: it is queued on a lock rather than still on its way to one.
bool wait_until_blocked(pid_t tid, std::chrono::seconds timeout = std::chrono::seconds(20)) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/wchan";
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int streak = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream f(path);
    std::string where;
    f >> where;
    streak = where.find("futex") != std::string::npos ? streak + 1 : 0;
    if (streak >= 5) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Runs `f` on a new thread and publishes that thread's id.
template <class F>
auto async_with_tid(std::atomic<pid_t>& tid, F f) {
  return std::async(std::launch::async, [&tid, f] {
    tid = ::gettid();
    return f();
  });
}

pid_t tid_of(const std::atomic<pid_t>& tid) {
  while (tid.load() == 0) std::this_thread::yield();
  return tid.load();
}

// An in-process chat model: answers "pong", or runs a scripted behaviour on each call.
class FakeChat : public core::ChatModel {
 public:
  using Behaviour = std::function<core::AIMessage(const std::vector<core::Message>&)>;
  explicit FakeChat(std::string label, Behaviour behaviour = {}) : label_(std::move(label)), behaviour_(std::move(behaviour)) {}
  std::string type_name() const override { return "FakeChat"; }
  std::string model_name() const override { return label_; }
  int calls() const { return calls_.load(); }
  std::vector<core::Message> first_request() const {
    std::lock_guard l(mu_);
    return first_;
  }

 protected:
  core::AIMessage do_invoke(const std::vector<core::Message>& messages, const core::InvokeOptions&) const override {
    {
      std::lock_guard l(mu_);
      if (calls_ == 0) first_ = messages;
    }
    ++calls_;
    if (behaviour_) return behaviour_(messages);
    return core::AIMessage("pong");
  }

 private:
  std::string label_;
  Behaviour behaviour_;
  mutable std::atomic<int> calls_{0};
  mutable std::mutex mu_;
  mutable std::vector<core::Message> first_;
};

// What the factory asked the builders for.
struct Build {
  std::string provider;
  std::optional<std::string> model;
  std::string base_url;
  std::string api_key;
  std::optional<double> temperature;
  std::shared_ptr<FakeChat> client;
};

// Installs builders that make FakeChat clients and record every build. `behaviour` (per model
// name) scripts the clients' answers.
class Builders {
 public:
  Builders() { install(); }
  ~Builders() { Mindmint::set_components(ClientComponents::standard()); }

  std::function<FakeChat::Behaviour(const std::string& provider, const std::optional<std::string>& model)> behaviour;
  std::function<void(const std::string& provider)> before_build;  // may throw

  std::vector<Build> builds() const {
    std::lock_guard l(mu_);
    return builds_;
  }
  size_t count() const { return builds().size(); }

  std::shared_ptr<core::ChatModel> make(Build b) {
    if (before_build) before_build(b.provider);
    b.client = std::make_shared<FakeChat>(b.provider + "/" + b.model.value_or("None"),
                                          behaviour ? behaviour(b.provider, b.model) : FakeChat::Behaviour{});
    std::lock_guard l(mu_);
    builds_.push_back(b);
    return b.client;
  }

  void install() {
    ClientComponents c;
    c.ollama = [this](const std::string& model, const std::string& base_url) {
      return make(Build{"ollama", model, base_url, "", std::nullopt, nullptr});
    };
    c.openai = [this](const std::optional<std::string>& model, const std::string& key, std::optional<double> t) {
      return make(Build{"openai", model, "", key, t, nullptr});
    };
    c.grok = [this](const std::optional<std::string>& model, const std::string& key) {
      return make(Build{"grok", model, "", key, std::nullopt, nullptr});
    };
    c.gemini = [this](const std::optional<std::string>& model, const std::string& key) {
      return make(Build{"gemini", model, "", key, std::nullopt, nullptr});
    };
    Mindmint::set_components(c);
  }

 private:
  mutable std::mutex mu_;
  std::vector<Build> builds_;
};

AgentConfig config_for(std::optional<std::string> provider, std::optional<std::string> model,
                       std::map<std::string, std::string> keys = {}, std::optional<std::string> api_base = {}) {
  AgentConfig c;
  c.llm.provider = std::move(provider);
  c.llm.model_name = std::move(model);
  c.llm.api_base = std::move(api_base);
  c.api_keys_from_env = false;
  for (auto& [p, k] : keys) c.api_keys[p] = utils::SecretStr(k);
  return c;
}

class MindmintTest : public ::testing::Test {
 protected:
  void SetUp() override { Mindmint::reset(); }
  void TearDown() override { Mindmint::reset(); }
  EnvGuard temperature_{"TEMPERATURE", std::nullopt};
};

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
