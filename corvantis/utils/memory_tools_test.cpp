/*
 * Exercises the process-wide configuration and summarizer slots through their public functions.
 * Because the slots outlive each test, the tests put them into a known empty state at the start
 * where they rely on it and empty them again at the end. The cases cover replacement and
 * snapshots, concurrent access, and how the tool call handles defaults, bad input and errors from
 * the callback.
 */
#include "corvantis/utils/memory_tools.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "corvantis/common/exceptions.hpp"

namespace corvantis::agents::tools {
namespace {

TEST(ModuleConfig, UnsetThenLastRegisteredWins) {
  clear_module_config();
  EXPECT_EQ(get_module_config(), nullptr);
  utils::AgentConfig a;
  a.org_id = "first";
  set_module_config(a);
  auto got = get_module_config();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->org_id, "first");
  utils::AgentConfig b;
  b.org_id = "second";
  b.cache_dir = "/tmp/cache";
  set_module_config(b);
  EXPECT_EQ(get_module_config()->org_id, "second");
  EXPECT_EQ(get_module_config()->cache_dir, "/tmp/cache");
  // A reader keeps the snapshot it took.
  EXPECT_EQ(got->org_id, "first");
  clear_module_config();
  EXPECT_EQ(get_module_config(), nullptr);
}

TEST(ModuleConfig, ConcurrentWritersAndReaders) {
  clear_module_config();
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &bad] {
      for (int i = 0; i < 500; ++i) {
        utils::AgentConfig c;
        c.org_id = "org-" + std::to_string(t);
        c.data_dir = "/data/" + std::to_string(t);
        set_module_config(c);
        // The snapshot may come from any of the four threads, but its two fields must carry the
        // same number: "org-2" cut after 4 characters and "/data/2" cut after 6 both give "2".
        auto got = get_module_config();
        // Whatever snapshot we see is one whole configuration.
        if (!got || got->org_id->substr(4) != got->data_dir->substr(6)) bad = true;
      }
    });
  }
  // The threads hold a reference to bad, so they must end before it is read and before it goes out
  // of scope.
  for (auto& th : threads) th.join();
  EXPECT_FALSE(bad);
  clear_module_config();
}

TEST(SummarizeAnyMemory, UnavailableUntilInstalled) {
  // nullptr converts to an empty std::function, which the setter treats as removal.
  set_memory_summarizer(nullptr);
  EXPECT_FALSE(has_memory_summarizer());
  EXPECT_FALSE(static_cast<bool>(memory_summarizer()));
  try {
    summarize_any_memory(Json{{"level", "thread"}});
    FAIL() << "expected an error";
  } catch (const utils::Error& e) {
    EXPECT_STREQ(e.what(), "summarize_any_memory is not available: no memory summarizer is installed");
  }
}

TEST(SummarizeAnyMemory, PassesLevelAndRunConfigToTheHook) {
  std::string seen_level;
  Json seen_config;
  // This callback writes to locals of the test by reference, so it must not stay installed after
  // the test returns.
  set_memory_summarizer([&](const std::string& level, const Json& cfg) {
    seen_level = level;
    seen_config = cfg;
    return std::string("summary of ") + level;
  });
  EXPECT_TRUE(has_memory_summarizer());
  // The installed one can be taken and put back after a replacement.
  const MemorySummarizer installed = memory_summarizer();
  set_memory_summarizer([](const std::string&, const Json&) { return std::string("other"); });
  EXPECT_EQ(summarize_any_memory(Json::object()), "other");
  // The copy refers to the same locals, so seen_level and seen_config are recorded again from here
  // on.
  set_memory_summarizer(installed);
  Json cfg = {{"configurable", {{"user_id", "u1"}, {"thread_id", "t1"}, {"org_id", "o1"}}}};
  EXPECT_EQ(summarize_any_memory(Json{{"level", "thread"}, {"config", cfg}}), "summary of thread");
  EXPECT_EQ(seen_level, "thread");
  EXPECT_EQ(seen_config, cfg);
  // seen_config still holds cfg from the call before, so the next check shows that a fresh empty
  // object was passed.
  EXPECT_EQ(summarize_any_memory(Json::object()), "summary of thread");  // defaults
  EXPECT_EQ(seen_config, Json::object());
  EXPECT_THROW(summarize_any_memory(Json{{"level", 3}}), utils::TypeError);
  EXPECT_THROW(summarize_any_memory(Json{{"config", "x"}}), utils::TypeError);
  EXPECT_THROW(summarize_any_memory(Json::array()), utils::TypeError);
  // Errors of the hook reach the caller.
  set_memory_summarizer([](const std::string&, const Json&) -> std::string { throw utils::ValueError("boom"); });
  EXPECT_THROW(summarize_any_memory(Json{{"level", "user"}}), utils::ValueError);
  set_memory_summarizer(nullptr);
  EXPECT_FALSE(has_memory_summarizer());
}

}  // namespace
}  // namespace corvantis::agents::tools
