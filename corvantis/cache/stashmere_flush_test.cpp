// Tests of the caching layer's flush thread: batches, intervals on an injected steady clock,
// back-off after failures, stop and the final flush, with real threads and the log capture.
#include "corvantis/cache/stashmere.hpp"
#include "testing/stashmere_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/log_capture.hpp"

namespace corvantis::cache {
namespace {

using namespace test_support;

// ======================================================================= flush thread

// Records the flush function's calls; can block a call until released and fail on demand.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::int64_t>> calls;
  std::vector<double> call_times;
  int fail_next = 0;
  bool always_fail = false;
  bool block = false;
  bool in_call = false;

  void operator()(std::vector<std::int64_t> batch) {
    std::unique_lock lock(mu);
    calls.push_back(batch);
    call_times.push_back(detail::steady_seconds());
    in_call = true;
    cv.notify_all();
    cv.wait(lock, [&] { return !block; });
    in_call = false;
    if (always_fail || fail_next > 0) {
      if (fail_next > 0) --fail_next;
      throw utils::ValueError("remote down");
    }
  }
  size_t count() {
    std::lock_guard lock(mu);
    return calls.size();
  }
  bool wait_calls(size_t n, double seconds = 20) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return calls.size() >= n; });
  }
  void release() {
    {
      std::lock_guard lock(mu);
      block = false;
    }
    cv.notify_all();
  }
};

using Flusher = detail::FlushThread<std::int64_t>;

std::unique_ptr<Flusher> make_flusher(Recorder& rec, double interval, std::int64_t batch) {
  return std::make_unique<Flusher>("TestFlush", [&rec](std::vector<std::int64_t> b) { rec(std::move(b)); },
                                   interval, batch);
}

TEST(CacheFlushThread, FirstItemIsFlushedAtOnceAndNamesTheThread) {
  LogCapture logs;
  Recorder rec;
  auto f = make_flusher(rec, 60.0, 64);  // neither the interval nor the batch size could trigger it
  EXPECT_TRUE(logs.contains("TestFlush: initialized flusher with interval_s=60.0, batch_size=64"));
  f->start();
  f->enqueue(7);
  ASSERT_TRUE(rec.wait_calls(1));
  EXPECT_EQ(rec.calls[0], std::vector<std::int64_t>{7});
  EXPECT_EQ(threads_named("TestFlush"), 1u);
  EXPECT_TRUE(logs.contains("TestFlush: enqueued item=7; q_len="));
  EXPECT_TRUE(eventually([&] { return logs.contains("TestFlush: flushing batch size=1 stop=False"); }));
  // A later item waits for the interval (or batch size): stopping flushes it in one final call.
  f->enqueue(8);
  f->stop();
  EXPECT_TRUE(f->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  ASSERT_EQ(rec.count(), 2u);
  EXPECT_EQ(rec.calls[1], std::vector<std::int64_t>{8});
  EXPECT_TRUE(logs.contains("TestFlush: stop requested"));
  EXPECT_TRUE(logs.contains("TestFlush: flushing batch size=1 stop=True"));
}

TEST(CacheFlushThread, ItemsQueuedDuringAFlushGoOutTogetherInOneCall) {
  Recorder rec;
  rec.block = true;
  auto f = make_flusher(rec, 0.05, 64);
  f->start();
  f->enqueue(0);
  ASSERT_TRUE(rec.wait_calls(1));
  for (int i = 1; i <= 200; ++i) f->enqueue(i);
  EXPECT_EQ(f->pending_count(), 201u);
  rec.release();
  ASSERT_TRUE(rec.wait_calls(2));
  EXPECT_EQ(rec.calls[1].size(), 200u);
  EXPECT_EQ(rec.calls[1].front(), 1);
  EXPECT_EQ(rec.calls[1].back(), 200);
  EXPECT_TRUE(eventually([&] { return f->pending_count() == 0; }));
}

TEST(CacheFlushThread, FewerThanBatchItemsGoOutOnceTheIntervalHasPassed) {
  Recorder rec;
  const double interval = 0.1;
  auto f = make_flusher(rec, interval, 64);
  f->start();
  f->enqueue(1);
  ASSERT_TRUE(rec.wait_calls(1));
  const double first = rec.call_times[0];
  f->enqueue(2);
  f->enqueue(3);
  ASSERT_TRUE(rec.wait_calls(2));
  EXPECT_EQ(rec.calls[1], (std::vector<std::int64_t>{2, 3}));
  EXPECT_GE(rec.call_times[1] - first, interval * 0.9);
}

TEST(CacheFlushThread, AFailedFlushIsRetriedWithOldItemsFirstAfterTheBackOff) {
  LogCapture logs;
  Recorder rec;
  rec.fail_next = 1;
  const double interval = 0.1;
  auto f = make_flusher(rec, interval, 64);
  f->start();
  f->enqueue(1);
  f->enqueue(2);
  ASSERT_TRUE(rec.wait_calls(1));
  f->enqueue(3);
  ASSERT_TRUE(rec.wait_calls(2));
  // The first call may already have held 1 and 2, or only 1 (then 2 joined the retry).
  std::vector<std::int64_t> all = rec.calls[0];
  for (auto x : rec.calls[1])
    if (std::find(all.begin(), all.end(), x) == all.end()) all.push_back(x);
  EXPECT_EQ(std::vector<std::int64_t>(rec.calls[1].begin(), rec.calls[1].begin() + rec.calls[0].size()),
            rec.calls[0]);
  EXPECT_EQ(rec.calls[1].back(), 3);
  EXPECT_GE(rec.call_times[1] - rec.call_times[0], 2 * interval);
  EXPECT_EQ(logs.messages(kLoggerName, kErr).size(), 1u);
  EXPECT_TRUE(logs.contains("TestFlush: flush error: remote down", kErr));
  EXPECT_TRUE(eventually([&] { return f->pending_count() == 0; }));
}

TEST(CacheFlushThread, AfterStopExactlyOneMoreCallThenTheDroppingLine) {
  LogCapture logs;
  Recorder rec;
  rec.always_fail = true;
  auto f = make_flusher(rec, 0.05, 64);
  // Both queued before the thread starts, so that every call carries both (the first item is
  // otherwise flushed at once, alone, when the thread is quicker than the second enqueue).
  f->enqueue(1);
  f->enqueue(2);
  f->start();
  ASSERT_TRUE(rec.wait_calls(3));  // calls repeat without end, each with all items
  // Hold the next call, request the stop while it runs, then let it fail.
  {
    std::lock_guard lock(rec.mu);
    rec.block = true;
  }
  const size_t before = rec.count();
  ASSERT_TRUE(rec.wait_calls(before + 1));
  f->stop();
  rec.release();
  ASSERT_TRUE(f->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  // The call running at the stop, then exactly one more.
  EXPECT_EQ(rec.count(), before + 2);
  for (const auto& c : rec.calls) EXPECT_EQ(c, (std::vector<std::int64_t>{1, 2}));
  EXPECT_TRUE(logs.contains("TestFlush: stopping with 2 pending items (dropping)"));
  // An item queued after the end is accepted and never flushed.
  f->enqueue(9);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(rec.count(), before + 2);
}

// Once the exit deadline is set, a failing final flush is tried again while the exit wait lasts:
// a store that fails a few more times still gets everything, and only the attempt that cannot be
// followed by another is marked as the last.
TEST(CacheFlushThread, DuringTheExitWaitAFailingFinalFlushIsTriedAgain) {
  LogCapture logs;
  Recorder rec;
  rec.fail_next = 4;
  auto f = make_flusher(rec, 3600, 100000);
  f->enqueue(1);
  f->enqueue(2);
  const auto deadline = detail::exit_deadline(30.0);
  f->stop();
  f->start();
  ASSERT_TRUE(f->wait_until(deadline));
  ASSERT_EQ(rec.count(), 5u);
  for (const auto& c : rec.calls) EXPECT_EQ(c, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(f->pending_count(), 0u);
  EXPECT_FALSE(f->final_pass()) << "the last call was not the one without a further attempt";
  EXPECT_FALSE(logs.contains("(dropping)"));
}

// The back-off after failed flushes in a row: twice the interval, doubling, at most 30 s (or the
// interval, when that is longer).
TEST(CacheFlushThread, TheBackOffGrowsWithFailuresInARowUpToItsCap) {
  struct Case {
    double interval;
    int failures;
    double backoff;
  };
  for (const Case c : {Case{0.05, 1, 0.1}, Case{0.05, 2, 0.2}, Case{0.05, 5, 1.6}, Case{0.05, 40, 30.0},
                       Case{1.0, 4, 16.0}, Case{1.0, 5, 30.0}, Case{0.0, 3, 0.0}, Case{0.75, 1, 1.5},
                       Case{0.75, 2, 3.0}, Case{0.75, 3, 6.0}, Case{0.75, 5, 24.0}, Case{0.75, 6, 30.0},
                       Case{0.75, 1000000, 30.0}, Case{100, 1, 100.0}, Case{3600, 1, 3600.0}})
    EXPECT_DOUBLE_EQ(detail::flush_backoff_s(c.interval, c.failures), c.backoff) << c.interval << " " << c.failures;
}

// Items queued while the final flush runs get a flush of their own before the thread ends; an
// item queued after it ended is reported, not silently kept.
TEST(CacheFlushThread, ItemsQueuedDuringTheFinalFlushAreFlushedAndLaterOnesReported) {
  LogCapture logs;
  Recorder rec;
  auto t = make_flusher(rec, 3600, 100000);
  rec.block = true;
  t->enqueue(1);
  t->stop();   // before the thread starts: its first take is the final one
  t->start();
  ASSERT_TRUE(rec.wait_calls(1));
  t->enqueue(2);
  t->enqueue(3);
  rec.release();
  ASSERT_TRUE(t->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  {
    std::lock_guard lock(rec.mu);
    EXPECT_EQ(rec.calls, (std::vector<std::vector<std::int64_t>>{{1}, {2, 3}}));
  }
  EXPECT_EQ(t->pending_count(), 0u);
  t->enqueue(4);
  EXPECT_EQ(t->pending_count(), 1u);
  EXPECT_TRUE(logs.contains("TestFlush: item queued after the flush thread ended; it will not be flushed", kWarn));
}

TEST(CacheFlushThread, StopWithNothingPendingMakesNoCall) {
  Recorder rec;
  auto f = make_flusher(rec, 0.05, 64);
  f->start();
  f->stop();
  ASSERT_TRUE(f->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  EXPECT_EQ(rec.count(), 0u);
}

TEST(CacheFlushThread, StopEndsABackOffEarly) {
  Recorder rec;
  rec.always_fail = true;
  auto f = make_flusher(rec, 10.0, 64);  // back-off would be 20 s
  f->start();
  f->enqueue(1);
  ASSERT_TRUE(rec.wait_calls(1));
  const auto t0 = std::chrono::steady_clock::now();
  f->stop();
  ASSERT_TRUE(f->wait_until(t0 + std::chrono::seconds(15)));
  EXPECT_EQ(rec.count(), 2u);  // the final attempt after the stop
}

// A steady clock the test moves by hand. The loop reads it once per pass, so its readings tell
// the test that the loop has looked at what is pending.
struct ManualSteadyClock {
  std::mutex mu;
  std::condition_variable cv;
  double t = 500.0;
  std::size_t reads = 0;

  double now() {
    std::lock_guard lock(mu);
    ++reads;
    cv.notify_all();
    return t;
  }
  void advance(double seconds) {
    std::lock_guard lock(mu);
    t += seconds;
  }
  std::size_t read_count() {
    std::lock_guard lock(mu);
    return reads;
  }
  bool wait_reads(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return reads >= n; });
  }
};

// The interval is measured on the injected steady clock alone: an hour on it goes by in no real
// time, and whatever the wall clock does between passes is never consulted.
TEST(CacheFlushThread, TheIntervalRunsOnTheInjectedSteadyClock) {
  Recorder rec;
  ManualSteadyClock clock;
  const double interval = 3600;  // the loop only wakes for new items
  Flusher f("TestFlush", [&rec](std::vector<std::int64_t> b) { rec(std::move(b)); }, interval, 64,
            {.steady_now = [&clock] { return clock.now(); }});
  f.start();
  f.enqueue(1);
  ASSERT_TRUE(rec.wait_calls(1));  // the first item at once
  std::size_t reads = clock.read_count();
  f.enqueue(2);
  ASSERT_TRUE(clock.wait_reads(reads + 1));  // the loop saw item 2: not due
  EXPECT_EQ(rec.count(), 1u);
  EXPECT_EQ(f.pending_count(), 1u);
  clock.advance(interval / 2);
  reads = clock.read_count();
  f.enqueue(3);
  ASSERT_TRUE(clock.wait_reads(reads + 1));  // half an interval on the steady clock: still not due
  EXPECT_EQ(rec.count(), 1u);
  EXPECT_EQ(f.pending_count(), 2u);
  clock.advance(interval / 2);
  f.enqueue(4);
  ASSERT_TRUE(rec.wait_calls(2));  // a full interval since the last flush
  EXPECT_EQ(rec.calls[1], (std::vector<std::int64_t>{2, 3, 4}));
  f.stop();
  EXPECT_TRUE(f.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
}

TEST(CacheFlushThread, TextItemsArePreviewedQuoted) {
  LogCapture logs;
  std::vector<std::string> got;
  detail::FlushThread<std::string> f("TextFlush", [&](std::vector<std::string> b) { got = b; }, 0.05, 8);
  f.enqueue("a'b");
  EXPECT_TRUE(logs.contains("TextFlush: enqueued item=\"a'b\"; q_len=1"));
}

// A queued document is neither a text nor an integer: its preview is the quoted type name 'tuple'.
TEST(CacheFlushThread, RecordItemsArePreviewedByTypeName) {
  LogCapture logs;
  detail::FlushThread<detail::PendingAdd> f("DocFlush", [](std::vector<detail::PendingAdd>) {}, 0.05, 8);
  f.enqueue(detail::PendingAdd{});
  EXPECT_TRUE(logs.contains("DocFlush: enqueued item='tuple'; q_len=1"));
}

TEST(CacheFlushThread, FailuresInARowWaitLongerEachTimeAndASuccessStartsAgain) {
  Recorder rec;
  rec.fail_next = 3;
  const double interval = 0.02;
  auto f = make_flusher(rec, interval, 64);
  f->start();
  f->enqueue(1);
  ASSERT_TRUE(rec.wait_calls(4));
  // Gaps of at least 2, 4 and 8 intervals: the back-off grows (a floor, not a speed).
  EXPECT_GE(rec.call_times[1] - rec.call_times[0], 2 * interval);
  EXPECT_GE(rec.call_times[2] - rec.call_times[1], 4 * interval);
  EXPECT_GE(rec.call_times[3] - rec.call_times[2], 8 * interval);
  EXPECT_TRUE(eventually([&] { return f->pending_count() == 0; }));
  {
    std::lock_guard lock(rec.mu);
    rec.fail_next = 1;
  }
  f->enqueue(2);
  ASSERT_TRUE(rec.wait_calls(6));
  EXPECT_GE(rec.call_times[5] - rec.call_times[4], 2 * interval);
  f->stop();
  ASSERT_TRUE(f->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
}

}  // namespace
}  // namespace corvantis::cache
