/*
 * Checks how stored prompts resolve: exact keys, the default, builders and their options,
 * replacement, and use from several threads. The tests all write to the one process-wide store and
 * nothing resets it, so entries outlive the test that made them. Each test therefore uses keys of
 * its own, and a new test must not set a key that another expects to be unset.
 */
#include "corvantis/agents/cuemill.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "corvantis/agents/orchestrator.hpp"
#include "corvantis/common/exceptions.hpp"

namespace corvantis::agents {
namespace {

const std::string kDefault(single_agent_prompt);

TEST(Cuemill, UnsetKeysResolveToTheSupervisorPrompt) {
  auto& f = Cuemill::instance();
  EXPECT_EQ(f.get_prompt("nobody", "no-org", "openai"), kDefault);
  // Empty texts form a key like any other, not a wildcard.
  EXPECT_EQ(f.get_prompt("", "", ""), kDefault);
}

TEST(Cuemill, KeysAreExact) {
  auto& f = Cuemill::instance();
  f.update_prompt("u1", "acme", "openai", Json("acme prompt"));
  EXPECT_EQ(f.get_prompt("u1", "acme", "openai"), "acme prompt");
  EXPECT_EQ(f.get_prompt("u1", "acme", "OpenAI"), kDefault);
  EXPECT_EQ(f.get_prompt("u2", "acme", "openai"), kDefault);
  EXPECT_EQ(f.get_prompt("u1", "", "openai"), kDefault);
  EXPECT_EQ(f.get_prompt("u1", "acme ", "openai"), kDefault);
}

TEST(Cuemill, TextWithOptionsKeepsOnlyTheText) {
  auto& f = Cuemill::instance();
  f.update_prompt("u", "o", "t", Json("plain"), Json{{"who", "Ann"}});
  EXPECT_EQ(f.get_prompt("u", "o", "t"), "plain");
}

TEST(Cuemill, BuilderGetsAFreshCopyOfItsOptionsOnEveryLookup) {
  auto& f = Cuemill::instance();
  std::vector<Json> seen;
  // The stored builder refers to the local vector and stays in the store after this test, so no
  // other test may look up this key.
  f.update_prompt("u", "o", "builder",
                  Cuemill::Builder([&](const Json& opts) {
                    // The arriving options are recorded before the write below, so the vector
                    // shows what each call received.
                    seen.push_back(opts);
                    Json& mutable_opts = const_cast<Json&>(opts);
                    mutable_opts["who"] = "changed";  // must not reach the stored options
                    return Json("Hello " + seen.back()["who"].get<std::string>() + " in " +
                                seen.back()["place"].get<std::string>());
                  }),
                  Json{{"who", "Ann"}, {"place", "Oslo"}});
  EXPECT_EQ(f.get_prompt("u", "o", "builder"), "Hello Ann in Oslo");
  EXPECT_EQ(f.get_prompt("u", "o", "builder"), "Hello Ann in Oslo");
  ASSERT_EQ(seen.size(), 2u);
  // Had the first call's write reached the store, the second would have received "changed" instead
  // of "Ann".
  EXPECT_EQ(seen[1], (Json{{"who", "Ann"}, {"place", "Oslo"}}));
}

TEST(Cuemill, BuilderResultsAreTextOrNull) {
  auto& f = Cuemill::instance();
  f.update_prompt("u", "o", "none", Cuemill::Builder([](const Json&) { return Json(); }));
  EXPECT_EQ(f.get_prompt("u", "o", "none"), std::nullopt);
  f.update_prompt("u", "o", "number", Cuemill::Builder([](const Json&) { return Json(5); }));
  EXPECT_THROW(f.get_prompt("u", "o", "number"), utils::TypeError);
  // The explicit return type is needed: a lambda that only throws would deduce void, which does
  // not fit Builder.
  f.update_prompt("u", "o", "raises", Cuemill::Builder([](const Json&) -> Json { throw utils::KeyError("'x'"); }));
  EXPECT_THROW(f.get_prompt("u", "o", "raises"), utils::KeyError);
  // The failing entries are unchanged: they fail again the same way.
  EXPECT_THROW(f.get_prompt("u", "o", "number"), utils::TypeError);
}

TEST(Cuemill, NullRestoresTheDefaultAndOtherValuesShowTheirTextForm) {
  auto& f = Cuemill::instance();
  f.update_prompt("u", "o", "kinds", Json("first"));
  // The null replaces "first" as the entry's value; the key stays in the map.
  f.update_prompt("u", "o", "kinds", Json());
  EXPECT_EQ(f.get_prompt("u", "o", "kinds"), kDefault);
  f.update_prompt("u", "o", "kinds", Json(42));
  EXPECT_EQ(f.get_prompt("u", "o", "kinds"), "42");
  f.update_prompt("u", "o", "kinds", Json::array({"a", 1}));
  EXPECT_EQ(f.get_prompt("u", "o", "kinds"), "['a', 1]");
  // A later update replaces the entry, whatever the kinds.
  f.update_prompt("u", "o", "kinds", Cuemill::Builder([](const Json&) { return Json("built"); }));
  EXPECT_EQ(f.get_prompt("u", "o", "kinds"), "built");
  f.update_prompt("u", "o", "kinds", Json("text again"));
  EXPECT_EQ(f.get_prompt("u", "o", "kinds"), "text again");
}

TEST(Cuemill, OneSharedFactory) {
  Cuemill& a = Cuemill::instance();
  Cuemill& b = Cuemill::instance();
  EXPECT_EQ(&a, &b);
  a.update_prompt("shared", "o", "t", Json("seen through both"));
  EXPECT_EQ(b.get_prompt("shared", "o", "t"), "seen through both");
}

TEST(Cuemill, ConcurrentUpdatesAndLookups) {
  auto& f = Cuemill::instance();
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop changes it while earlier threads are
    // running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::string user = "user" + std::to_string(t);
        f.update_prompt(user, "o", "t", Json("p" + std::to_string(i)));
        auto got = f.get_prompt(user, "o", "t");
        if (!got || got->rfind("p", 0) != 0) ++bad;
        // Until some thread has written this key the default text comes back, so a missing value
        // is wrong in every interleaving.
        auto shared = f.get_prompt("race", "o", "t");
        if (!shared) ++bad;
        f.update_prompt("race", "o", "t", Json("r" + std::to_string(t)));
      }
    });
  }
  // Joining comes before the final checks so that all writes are finished and no thread outlives
  // the locals it refers to.
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  // Only thread 3 writes this key and its last pass has i = 199, so the result does not depend on
  // scheduling.
  EXPECT_EQ(f.get_prompt("user3", "o", "t"), "p199");
}

}  // namespace
}  // namespace corvantis::agents
