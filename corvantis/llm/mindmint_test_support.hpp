// What the LLM client factory's tests share: an in-process chat model and builders that record
// every build, a gate that holds a ping, helpers that tell when a thread waits on a lock, and the
// fixture that starts each case with an empty cache.
#pragma once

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

namespace corvantis::llm::mindmint::mindmint_test_support {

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

inline constexpr const char* kLogger = "corvantis.llm.mindmint";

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
inline bool wait_until_blocked(pid_t tid, std::chrono::seconds timeout = std::chrono::seconds(20)) {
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

inline pid_t tid_of(const std::atomic<pid_t>& tid) {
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

inline AgentConfig config_for(std::optional<std::string> provider, std::optional<std::string> model,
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

}  // namespace corvantis::llm::mindmint::mindmint_test_support
