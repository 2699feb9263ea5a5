// corvantis.cache.stashmere, its flush threads: thread names and the exit state every flush
// thread shares (the one deadline of the final flushes and the stop requests), guarded by one
// mutex and never destroyed, so exit hooks find it whatever the order of static destruction.
#include "corvantis/cache/stashmere_flush.hpp"

#include <pthread.h>

namespace corvantis::cache::detail {

void set_current_thread_name(const std::string& name) { set_thread_name(pthread_self(), name); }

void set_thread_name(std::thread::native_handle_type thread, const std::string& name) {
  pthread_setname_np(thread, name.substr(0, 15).c_str());
}

FlushUnfinished::FlushUnfinished(std::size_t left)
    : std::runtime_error(std::to_string(left) + " items left unwritten at exit"), left_(left) {}
FlushUnfinished::~FlushUnfinished() = default;

double flush_backoff_s(double interval_s, int failures) {
  const double cap = std::max(kMaxBackoffS, interval_s);
  double wait = 2 * interval_s;
  for (int i = 1; i < failures && wait < cap; ++i) wait *= 2;
  return std::min(wait, cap);
}

namespace {
struct ExitState {
  std::mutex mu;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::vector<std::function<void()>> stops;
};
// Never destroyed: exit hooks find it alive whatever the order of static destruction.
ExitState& exit_state() {
  static ExitState* s = new ExitState();
  return *s;
}
}  // namespace

std::chrono::steady_clock::time_point exit_deadline(double wait_s) {
  auto& s = exit_state();
  std::lock_guard lock(s.mu);
  if (!s.deadline)
    s.deadline = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                     std::chrono::duration<double>(std::min(wait_s, 86400.0)));
  return *s.deadline;
}

std::optional<std::chrono::steady_clock::time_point> exit_deadline_if_set() {
  auto& s = exit_state();
  std::lock_guard lock(s.mu);
  return s.deadline;
}

void register_exit_stop(std::function<void()> stop) {
  auto& s = exit_state();
  std::lock_guard lock(s.mu);
  s.stops.push_back(std::move(stop));
}

void stop_all_at_exit() {
  std::vector<std::function<void()>> stops;
  {
    auto& s = exit_state();
    std::lock_guard lock(s.mu);
    stops.swap(s.stops);
  }
  for (auto& stop : stops) stop();
}

}  // namespace corvantis::cache::detail
