#pragma once
// corvantis.cache.stashmere, its flush threads: detail::FlushThread, the background writer each
// wrapper keeps ("VSFlush", "KGFlush"), and the exit handling they share (one deadline for all
// final flushes, one stop request that reaches every flush thread). A template over the queued
// item, so the thread's loop is here; the shared exit state is in stashmere_flush.cpp.
//
// Thread rules: enqueue, stop, wait_until and the accessors may be called from any thread; the
// flush function runs only on the flush thread, never under the thread's own lock, so it may
// enqueue. The exit hook of each thread runs on the thread that ends the process.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "corvantis/cache/stashmere_settings.hpp"
#include "corvantis/common/exit_hooks.hpp"
#include "corvantis/common/export.hpp"
#include "corvantis/common/logging.hpp"
#include "corvantis/common/textform.hpp"

namespace corvantis::cache::detail {

// Debug preview of a queued item: integers in decimal, texts quoted, records by type name.
inline std::string flush_item_preview(std::int64_t item) { return std::to_string(item); }
inline std::string flush_item_preview(const std::string& item) { return core::repr_string(item); }

// Names the calling thread, or a given one (at most 15 bytes are kept by the OS).
CORVANTIS_API void set_current_thread_name(const std::string& name);
CORVANTIS_API void set_thread_name(std::thread::native_handle_type thread, const std::string& name);

// Exit handling shared by every flush thread: the deadline of the final flushes (now plus `wait`
// seconds, fixed by the first caller), and the stop requests of all flush threads, so that the
// first exit hook to run starts every final flush at once.
CORVANTIS_API std::chrono::steady_clock::time_point exit_deadline(double wait_s);
// The deadline of the final flushes once an exit hook has fixed it; nullopt before.
CORVANTIS_API std::optional<std::chrono::steady_clock::time_point> exit_deadline_if_set();
CORVANTIS_API void register_exit_stop(std::function<void()> stop);
CORVANTIS_API void stop_all_at_exit();

// Thrown by a flush function that stopped before the end of its items because the process is
// ending (FlushThread::abandoned): `left` of them were not written and are not offered again. The
// thread counts them as not flushed.
class CORVANTIS_API FlushUnfinished : public std::runtime_error {
 public:
  explicit FlushUnfinished(std::size_t left);
  ~FlushUnfinished() override;
  std::size_t left() const noexcept { return left_; }

 private:
  std::size_t left_;
};

// The back-off after `failures` failed flushes in a row (1 for the first): twice the interval,
// doubled with each further failure, at most max(kMaxBackoffS, interval_s) seconds.
inline constexpr double kMaxBackoffS = 30.0;
CORVANTIS_API double flush_backoff_s(double interval_s, int failures);

// The background writer of a wrapper. Items queued with enqueue() are collected and handed, all
// pending at once and oldest first, to the flush function: as soon as the first items arrive,
// then whenever batch_size items are pending or interval_s seconds (steady clock) have passed
// since the last successful flush. A flush that throws is logged, its items stay pending and the
// thread backs off (flush_backoff_s: growing with each failure in a row, capped; a stop ends the
// back-off early) and tries them again, for as long as the process lives. After stop() the thread
// flushes what is pending and ends; during the exit (the exit deadline is set) a failing flush is
// tried again every moment until little time is left before the deadline, and the attempt that
// final_pass() marks is the last; what it leaves unwritten is counted in pending_count().
template <class Item>
class FlushThread {
 public:
  using FlushFn = std::function<void(std::vector<Item>)>;
  using Clock = std::function<double()>;  // steady seconds

  struct Options {
    Clock steady_now = {};
  };

  FlushThread(std::string name, FlushFn fn, double interval_s, std::int64_t batch_size, Options options = {})
      : name_(std::move(name)),
        fn_(std::move(fn)),
        interval_s_(interval_s),
        batch_size_(batch_size),
        now_(options.steady_now ? std::move(options.steady_now) : Clock(&steady_seconds)) {
    logger()->info("{}: initialized flusher with interval_s={}, batch_size={}", name_, core::repr_float(interval_s_),
                   batch_size_);
  }

  // A thread still running is stopped and joined (wrappers keep theirs for the process's life).
  ~FlushThread() {
    std::lock_guard join_lock(join_mu_);
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mu_);
        stop_ = true;
      }
      cv_.notify_all();
      thread_.join();
    }
  }
  FlushThread(const FlushThread&) = delete;
  FlushThread& operator=(const FlushThread&) = delete;

  const std::string& name() const noexcept { return name_; }
  double interval_s() const noexcept { return interval_s_; }
  std::int64_t batch_size() const noexcept { return batch_size_; }

  void start() {
    std::lock_guard lock(mu_);
    if (started_) return;
    started_ = true;
    thread_ = std::thread([this] { run(); });
    // Named here as well as in the thread, so the name is in place when start() returns.
    set_thread_name(thread_.native_handle(), name_);
  }

  void enqueue(Item item) {
    std::string preview;
    const bool debug = logger()->should_log(spdlog::level::debug);
    if (debug) preview = flush_item_preview(item);
    std::size_t q_len;
    bool late;
    {
      std::lock_guard lock(mu_);
      q_.push_back(std::move(item));
      q_len = q_.size();
      late = ended_;
    }
    cv_.notify_one();
    if (debug) logger()->debug("{}: enqueued item={}; q_len={}", name_, preview, q_len);
    // The loop has ended (after a stop): nothing will take this item any more.
    if (late) logger()->warn("{}: item queued after the flush thread ended; it will not be flushed", name_);
  }

  // Requests the end; returns at once.
  void stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    logger()->info("{}: stop requested", name_);
  }

  // Waits until the loop has ended (true, the thread is joined) or the deadline has passed.
  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    if (!started_) return true;
    if (!ended_cv_.wait_until(lock, deadline, [this] { return ended_; })) return false;
    lock.unlock();
    std::lock_guard join_lock(join_mu_);
    if (thread_.joinable()) thread_.join();
    return true;
  }

  // Items queued or taken by the loop and not yet flushed successfully; after the end, the items
  // the loop gave up (left by the final flush) plus any queued since.
  std::size_t pending_count() const {
    std::lock_guard lock(mu_);
    return q_.size() + taken_ + given_up_;
  }
  bool ended() const {
    std::lock_guard lock(mu_);
    return ended_;
  }
  bool stop_requested() const {
    std::lock_guard lock(mu_);
    return stop_;
  }
  // Inside the flush function: whether this call is the last one (a stop was requested before
  // the items were taken), so that items it cannot write will not be offered again.
  bool final_pass() const noexcept { return final_pass_.load(); }
  // Set when the exit wait is over while a flush still runs: a flush function that works item by
  // item stops starting new work, so that nothing is begun while the process ends.
  void abandon() noexcept { abandoned_.store(true); }
  bool abandoned() const noexcept { return abandoned_.load(); }

 private:
  // Waits are capped so that a huge interval never overflows the clock's duration type.
  static std::chrono::duration<double> wait_span(double seconds) {
    return std::chrono::duration<double>(std::clamp(seconds, 0.0, 86400.0));
  }

  // After a stop: whether a failing flush may be tried once more, `gap` seconds later, before the
  // exit deadline; the attempts stop while twice `gap` is left, so the last one has time to run.
  bool retry_before_exit(double gap) const {
    const auto deadline = exit_deadline_if_set();
    if (!deadline) return false;
    const double left = std::chrono::duration<double>(*deadline - std::chrono::steady_clock::now()).count();
    return left > 2 * gap && !abandoned_;
  }

  void run() {
    set_current_thread_name(name_);
    std::vector<Item> pending;
    std::optional<double> last;
    int failures = 0;  // failed flushes in a row
    const double exit_gap = std::clamp(interval_s_, 0.05, 0.25);
    for (;;) {
      std::vector<Item> taken;
      bool stop;
      {
        std::unique_lock lock(mu_);
        if (q_.empty() && !stop_) cv_.wait_for(lock, wait_span(interval_s_));
        taken.swap(q_);
        stop = stop_;
        taken_ += taken.size();
      }
      for (auto& it : taken) pending.push_back(std::move(it));
      const double now = now_();
      const bool due = !pending.empty() &&
                       (static_cast<std::int64_t>(pending.size()) >= batch_size_ || !last ||
                        now - *last >= interval_s_ || stop);
      if (due) {
        logger()->debug("{}: flushing batch size={} stop={}", name_, pending.size(), stop ? "True" : "False");
        bool ok = false;
        const bool retry_left = stop && retry_before_exit(exit_gap);
        std::optional<std::size_t> unfinished;
        final_pass_ = stop && !retry_left;
        try {
          fn_(pending);
          ok = true;
        } catch (const FlushUnfinished& e) {
          unfinished = e.left();
        } catch (const std::exception& e) {
          core::log_exception(logger(), spdlog::level::err, name_ + ": flush error: " + e.what(), e);
        }
        if (ok) {
          pending.clear();
          last = now;
          failures = 0;
          std::lock_guard lock(mu_);
          taken_ = 0;
        } else if (unfinished) {
          // The process is ending: what the flush left stays counted and is not offered again.
          pending.clear();
          std::lock_guard lock(mu_);
          given_up_ += *unfinished;
          taken_ = 0;
        } else if (retry_left) {
          // Exiting: the items are tried again after a moment, while the exit wait lasts.
          ++failures;
          std::this_thread::sleep_for(wait_span(exit_gap));
          continue;
        } else {
          ++failures;
          std::unique_lock lock(mu_);
          cv_.wait_for(lock, wait_span(flush_backoff_s(interval_s_, failures)), [this] { return stop_; });
        }
      }
      if (stop) {
        if (!pending.empty()) {
          // Not written by this process: counted for the exit report.
          logger()->debug("{}: stopping with {} pending items (dropping)", name_, pending.size());
          pending.clear();
          std::lock_guard lock(mu_);
          given_up_ += taken_;
          taken_ = 0;
        }
        // Items queued after the last take (a caller still writing while the process ends) get a
        // final flush of their own; the loop ends only with an empty queue.
        std::lock_guard lock(mu_);
        if (q_.empty() || abandoned_) {
          ended_ = true;
          break;
        }
      }
    }
    ended_cv_.notify_all();
  }

  const std::string name_;
  const FlushFn fn_;
  const double interval_s_;
  const std::int64_t batch_size_;
  const Clock now_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable ended_cv_;
  std::vector<Item> q_;
  std::size_t taken_ = 0;     // items the loop holds (pending) that have not been flushed
  std::size_t given_up_ = 0;  // items the loop gave up at the end, unwritten
  bool stop_ = false;
  bool started_ = false;
  bool ended_ = false;
  std::atomic<bool> final_pass_{false};  // written on the flush thread
  std::atomic<bool> abandoned_{false};
  std::mutex join_mu_;
  std::thread thread_;
};

// Starts a flush thread and registers its exit hook: the hook requests the stop of every flush
// thread, then waits for this one's final flush until the shared exit deadline
// (CV_CACHE_EXIT_WAIT_S) and logs at warning what is still pending then.
template <class Item>
void launch_flush_thread(const std::shared_ptr<FlushThread<Item>>& flusher, double exit_wait_s) {
  flusher->start();
  std::weak_ptr<FlushThread<Item>> weak = flusher;
  register_exit_stop([weak] {
    if (auto f = weak.lock()) f->stop();
  });
  core::register_exit_hook(flusher->name() + " stop", [flusher, exit_wait_s] {
    const auto deadline = exit_deadline(exit_wait_s);
    stop_all_at_exit();
    // In steps, so that a Ctrl-C or SIGTERM during the wait (core::interrupt_exit_wait) ends it.
    const bool ended = core::wait_for_exit_work(
        deadline, [&](std::chrono::steady_clock::time_point until) { return flusher->wait_until(until); });
    if (!ended) {
      // A flush that works item by item stops after the current one; a moment for that, so it is
      // not still writing while the process tears down.
      flusher->abandon();
      flusher->wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
    }
    // Whatever is still queued or being flushed now is not written by this process.
    const std::size_t pending = flusher->pending_count();
    if (!ended && core::exit_wait_interrupted())
      logger()->warn("{}: exit wait interrupted; {} pending items not flushed", flusher->name(), pending);
    else if (!ended || pending > 0)
      logger()->warn("{}: exit wait over; {} pending items not flushed", flusher->name(), pending);
  });
}

}  // namespace corvantis::cache::detail
