/*
 * Checks cancellation from the single token up to HTTP calls in flight. The token tests cover the
 * flag, the error and the log line; the tracker tests cover displacement, exact keys, removal and
 * races between threads; the last test runs a real HTTP client against a fake model server. Log
 * lines are compared literally, so their wording and order are part of what is tested. The tracker
 * is one instance for the whole process, so the tests use keys of their own and unregister those
 * they leave registered.
 */
#include "corvantis/cancellation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "testing/fake_openai.hpp"
#include "testing/log_capture.hpp"

namespace corvantis {
namespace {

using corvantis::testing::LogCapture;

// Narrows the capture to this module's logger, so that lines from other loggers cannot upset the
// exact list comparisons.
std::vector<std::string> lines(const LogCapture& cap) { return cap.messages("corvantis.cancellation"); }

TEST(CancellationToken, FreshTokenChecksCleanly) {
  CancellationToken token("u1", "t1");
  EXPECT_FALSE(token.is_cancelled());
  EXPECT_NO_THROW(token.check());
  EXPECT_EQ(token.user_id, "u1");
  EXPECT_EQ(token.thread_id, "t1");
}

TEST(CancellationToken, DefaultTokenRaisesWithEmptyIds) {
  CancellationToken token;
  token.cancel();
  try {
    token.check();
    // FAIL() records a failure and returns from the test; it throws nothing, so the handler below
    // cannot swallow it.
    FAIL() << "check did not raise";
  } catch (const RequestCancelled& e) {
    EXPECT_STREQ(e.what(), "Request cancelled for user_id=, thread_id=");
    EXPECT_EQ(e.user_id(), "");
    EXPECT_EQ(e.thread_id(), "");
  }
}

TEST(CancellationToken, CancelledCheckRaisesEveryTimeAndIsAnError) {
  CancellationToken token("u1", "t1");
  token.cancel();
  // check() only reads the flag and does not reset it, so a request that catches the error once is
  // stopped again at its next checkpoint.
  for (int i = 0; i < 3; ++i) EXPECT_THROW(token.check(), RequestCancelled);
  // A broad handler of the package's errors sees it too.
  EXPECT_THROW(token.check(), utils::Error);
  try {
    token.check();
  } catch (const RequestCancelled& e) {
    EXPECT_STREQ(e.what(), "Request cancelled for user_id=u1, thread_id=t1");
  }
}

TEST(CancellationToken, CheckUsesCurrentIds) {
  CancellationToken token("u1", "t1");
  // The ids are read when the error is thrown, not when the token is made, so the error names u2
  // although the token was constructed with u1.
  token.user_id = "u2";
  token.cancel();
  try {
    token.check();
    FAIL();
  } catch (const RequestCancelled& e) {
    EXPECT_EQ(e.user_id(), "u2");
  }
}

TEST(CancellationToken, EachCancelWritesTheSignalLine) {
  LogCapture cap;
  CancellationToken token("u1", "t1");
  token.cancel();
  token.cancel();
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_EQ(lines(cap), (std::vector<std::string>{"Cancellation signalled for user_id=u1 thread_id=t1",
                                                  "Cancellation signalled for user_id=u1 thread_id=t1"}));
  EXPECT_EQ(cap.records().at(0).level, spdlog::level::info);
}

TEST(RequestTracker, IsOneSharedInstance) {
  auto& a = RequestTracker::instance();
  auto& b = RequestTracker::instance();
  EXPECT_EQ(&a, &b);
  auto token = a.register_("shared-u", "shared-t");
  EXPECT_TRUE(b.is_active("shared-u", "shared-t"));
  EXPECT_TRUE(b.cancel("shared-u", "shared-t"));
  EXPECT_TRUE(token->is_cancelled());
  // The tracker outlives the test, so the key is removed to keep it from being found by later
  // tests in the same process.
  a.unregister("shared-u", "shared-t");
}

TEST(RequestTracker, SecondRegisterDisplacesAndCancelsTheFirst) {
  auto& tracker = RequestTracker::instance();
  LogCapture cap;
  auto first = tracker.register_("u1", "t1");
  // Drops the first registration's line, so the list below holds only what the second register_()
  // writes.
  cap.clear();
  auto second = tracker.register_("u1", "t1");
  EXPECT_NE(first, second);
  EXPECT_TRUE(first->is_cancelled());
  EXPECT_THROW(first->check(), RequestCancelled);
  EXPECT_FALSE(second->is_cancelled());
  EXPECT_TRUE(tracker.is_active("u1", "t1"));
  // The order follows register_(): the old token's cancel logs first, then the replacement, and
  // the registration line comes after the lock is released.
  EXPECT_EQ(lines(cap), (std::vector<std::string>{
                            "Cancellation signalled for user_id=u1 thread_id=t1",
                            "Replaced existing token for ('u1', 't1') (old request will be cancelled)",
                            "Registered cancellation token for user_id=u1 thread_id=t1",
                        }));
  tracker.unregister("u1", "t1");
}

TEST(RequestTracker, RegisterOverCancelledTokenCancelsItAgain) {
  auto& tracker = RequestTracker::instance();
  auto first = tracker.register_("u1", "t2");
  EXPECT_TRUE(tracker.cancel("u1", "t2"));
  // Capturing starts after the explicit cancel, so the one signal line counted below comes from
  // register_(), which cancels the displaced token without asking whether it already was.
  LogCapture cap;
  auto second = tracker.register_("u1", "t2");
  EXPECT_EQ(cap.count("Cancellation signalled for user_id=u1 thread_id=t2"), 1u);
  EXPECT_EQ(cap.count("Replaced existing token for ('u1', 't2') (old request will be cancelled)"), 1u);
  EXPECT_TRUE(tracker.is_active("u1", "t2"));
  tracker.unregister("u1", "t2");
}

TEST(RequestTracker, CancelMissWritesLineAndRegistersNothing) {
  auto& tracker = RequestTracker::instance();
  LogCapture cap;
  EXPECT_FALSE(tracker.cancel("nobody", "nothing"));
  EXPECT_EQ(lines(cap), (std::vector<std::string>{"No active token found for ('nobody', 'nothing'); cancel is a no-op"}));
  EXPECT_FALSE(tracker.is_active("nobody", "nothing"));
}

TEST(RequestTracker, CancelKeepsTokenRegisteredUntilUnregister) {
  auto& tracker = RequestTracker::instance();
  auto token = tracker.register_("u3", "t3");
  LogCapture cap;
  EXPECT_TRUE(tracker.cancel("u3", "t3"));
  EXPECT_FALSE(tracker.is_active("u3", "t3"));
  EXPECT_TRUE(tracker.cancel("u3", "t3"));  // still registered
  // Both cancels found the token, and each wrote the line again although the flag was already set.
  EXPECT_EQ(cap.count("Cancellation signalled for user_id=u3 thread_id=t3"), 2u);
  tracker.unregister("u3", "t3");
  EXPECT_FALSE(tracker.cancel("u3", "t3"));
  EXPECT_EQ(cap.count("Unregistered token for ('u3', 't3')"), 1u);
  EXPECT_EQ(cap.records().back().level, spdlog::level::info);  // the miss line after unregister
}

TEST(RequestTracker, KeysAreComparedExactly) {
  auto& tracker = RequestTracker::instance();
  auto token = tracker.register_("u1", "t9");
  EXPECT_FALSE(tracker.cancel("U1", "t9"));
  EXPECT_FALSE(tracker.cancel("u1", "t9 "));
  EXPECT_FALSE(token->is_cancelled());
  EXPECT_TRUE(tracker.is_active("u1", "t9"));
  tracker.unregister("u1", "t9");
}

TEST(RequestTracker, LateUnregisterRemovesTheNewerToken) {
  auto& tracker = RequestTracker::instance();
  auto a = tracker.register_("u5", "t5");
  auto b = tracker.register_("u5", "t5");
  // Removal goes by key, not by token: the entry now holds b, so b is dropped without being
  // cancelled. From here the tracker cannot reach it, and only a holder such as this test can
  // cancel it.
  tracker.unregister("u5", "t5");  // request A ends
  EXPECT_FALSE(tracker.is_active("u5", "t5"));
  EXPECT_FALSE(b->is_cancelled());
  EXPECT_FALSE(tracker.cancel("u5", "t5"));
  b->cancel();
  EXPECT_THROW(b->check(), RequestCancelled);
}

TEST(RequestTracker, UnregisterOfUnknownKeyStillLogsAtDebug) {
  LogCapture cap;
  RequestTracker::instance().unregister("ghost", "thread");
  auto recs = cap.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].message, "Unregistered token for ('ghost', 'thread')");
  EXPECT_EQ(recs[0].level, spdlog::level::debug);
}

TEST(RequestTracker, EightThreadsRegisterCancelAndCheck) {
  auto& tracker = RequestTracker::instance();
  constexpr int kThreads = 8, kRounds = 200;
  // Workers count mismatches in an atomic, and the total is asserted once after the join.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // With a key per thread no other thread can interfere, so every result in this part is
      // predictable and can be checked.
      const std::string own = "thread-" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        // A key of its own: the full life of a request.
        auto token = tracker.register_("stress", own);
        if (!tracker.is_active("stress", own)) ++wrong;
        if (!tracker.cancel("stress", own)) ++wrong;
        try {
          token->check();
          ++wrong;
        } catch (const RequestCancelled&) {
        }
        tracker.unregister("stress", own);
        // A key every thread fights over.
        auto shared = tracker.register_("stress", "contended");
        // The token hit here may belong to another thread that registered in between, so the
        // results on this key are not checked inside the loop; this part is there to provoke
        // races.
        tracker.cancel("stress", "contended");
        (void)shared->is_cancelled();
        tracker.is_active("stress", "contended");
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // Exactly one token remains registered for the contended key, and it was cancelled by someone.
  EXPECT_FALSE(tracker.is_active("stress", "contended"));
  // Each thread cancels after it registers, so whichever registered last also cancelled that last
  // token. A true result shows that it is still in the map, cancelled or not.
  EXPECT_TRUE(tracker.cancel("stress", "contended"));
  tracker.unregister("stress", "contended");
}

TEST(RequestTracker, ConcurrentRegisterLeavesExactlyOneActiveToken) {
  auto& tracker = RequestTracker::instance();
  constexpr int kThreads = 8;
  // Sized before the threads start: each writes only its own slot, so the vector needs no lock.
  std::vector<CancellationTokenPtr> tokens(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] { tokens[t] = tracker.register_("race", "one"); });
  for (auto& th : threads) th.join();
  int active = 0;
  for (auto& tok : tokens) active += tok->is_cancelled() ? 0 : 1;
  // The lock puts the eight registrations in some order, and each one cancels its predecessor.
  // That leaves seven cancelled tokens and one active, whichever thread came last.
  EXPECT_EQ(active, 1);
  EXPECT_TRUE(tracker.is_active("race", "one"));
  tracker.unregister("race", "one");
}

// A scope carries the token into the HTTP layer: a model that answers late or never does not hold
// the request once it is cancelled. The bound is far below the model's delay; it tells an aborted
// call from one that waited for the answer, not how fast the abort is.
TEST(CancellationScope, EndsAnHttpCallInFlightWithTheTokensError) {
  struct Case {
    const char* name;
    Json reply;
  };
  for (const Case& c : {Case{"answers after 20 s", Json{{"content", "late"}, {"delay_ms", 20'000}}},
                        Case{"never answers", Json{{"hang", true}}}}) {
    testing::FakeOpenAI model;
    model.load_script(Json{{"default", c.reply}});
    model.start();
    net::HttpClient http;
    // A fresh token for each case, because a cancelled one cannot be reused.
    auto token = std::make_shared<CancellationToken>("u1", "t1");
    std::thread canceller([&] {
      // Waiting for the request to reach the server, and then 200 ms more, makes the cancel hit a
      // call in flight. An earlier cancel would test the other path, where nothing is sent.
      model.wait_for_requests(1, std::chrono::seconds(30));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      token->cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    try {
      const CancellationScope scope(token);
      http.post_json(model.base_url() + "/chat/completions", Json{{"model", "m"}, {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})}});
      ADD_FAILURE() << c.name << ": the call returned";
    } catch (const RequestCancelled& e) {
      EXPECT_EQ(e.user_id(), "u1");
      EXPECT_EQ(e.thread_id(), "t1");
    } catch (const std::exception& e) {
      // Other exceptions are recorded here and not let out, so the join below is still reached;
      // destroying a joinable std::thread would terminate the process.
      ADD_FAILURE() << c.name << ": " << utils::describe_exception(e);
    }
    // Taken before the join, so that time spent waiting for the canceller is not counted.
    const auto waited = std::chrono::steady_clock::now() - start;
    canceller.join();
    EXPECT_LT(waited, std::chrono::seconds(5)) << c.name;
    // A single request shows that the cancelled call was not retried.
    EXPECT_EQ(model.requests().size(), 1u) << c.name;

    // Once cancelled, a call sends nothing; without a scope the thread's calls are unaffected.
    model.clear_requests();
    // The server now answers without delay, so an exception below comes from the token and not
    // from a slow reply.
    model.load_script(Json{{"default", {{"content", "ok"}}}});
    {
      const CancellationScope scope(token);
      EXPECT_THROW(http.get_json(model.base_url() + "/models"), RequestCancelled) << c.name;
    }
    EXPECT_TRUE(model.requests().empty()) << c.name;
    EXPECT_NO_THROW(http.get_json(model.base_url() + "/models")) << c.name;
    // An inner scope without a token leaves the outer one in force.
    {
      const CancellationScope outer(token);
      const CancellationScope inner(nullptr);
      EXPECT_THROW(http.get_json(model.base_url() + "/models"), RequestCancelled) << c.name;
    }
  }
}

}  // namespace
}  // namespace corvantis
