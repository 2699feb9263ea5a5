// The memory summary of a request's identity (user, thread, organisation, security level):
// the thread's summary and the digest of the user's and organisation's stored documents,
// cached per identity for the time-to-live (CV_MEMORY_SUMMARY_TTL, 90 s), on a monotonic clock
// a test may replace. CV_DISABLE_MEMORY_SUMMARY turns the summary off.
//
// Thread rules: the cache and the clock are guarded by the orchestrator's state lock (which also
// guards run_task's message counter), held only to read or change them. The summary itself is
// built outside the lock, so two requests of one identity that miss at once both build it and
// the later one is kept.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "corvantis/stores/memory/constants.hpp"
#include "corvantis/agents/memory/gistwright.hpp"
#include "corvantis/agents/orchestrator.hpp"
#include "corvantis/agents/orchestrator_internal.hpp"
#include "corvantis/utils/memory_tools.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/common/exceptions.hpp"

namespace corvantis::agents {

using namespace orchestrator_detail;

namespace {

// The memory digest of the user's and organisation's stored documents.
std::string summarize_memory_digest(const Json& filter, const std::optional<std::string>& org_id, int max_tokens) {
  return memory::summarize_memory(std::optional<memory::SearchFilter>(filter),
                                  {.org_id = org_id, .max_tokens = max_tokens});
}

}  // namespace

size_t Orchestrator::mem_cache_entries() const {
  std::lock_guard<std::mutex> guard(state_mu_);
  return mem_cache_.size();
}

void Orchestrator::set_clock(Clock clock) {
  std::lock_guard<std::mutex> guard(state_mu_);
  clock_ = std::move(clock);
}

double Orchestrator::now() const {
  Clock c;
  {
    std::lock_guard<std::mutex> guard(state_mu_);
    c = clock_;
  }
  if (c) return c();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string Orchestrator::_build_memory_summary(const Json& config) {
  if (!config.is_object()) throw utils::TypeError("config must be a mapping");
  {
    const char* v = std::getenv("CV_DISABLE_MEMORY_SUMMARY");
    std::string s = v ? v : "false";
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (s == "1" || s == "true" || s == "yes" || s == "on") return "";
  }
  const Json empty = Json::object();
  const Json& c = configurable_of(config, empty);
  // A given id is kept whatever its truth value (user 0 is the user "0"); absent and null are none.
  auto id = [&](const char* key) -> std::string {
    if (!c.contains(key) || c[key].is_null()) return "";
    return c[key].is_string() ? c[key].get<std::string>() : core::py_str(c[key]);
  };
  const std::string user_id = id("user_id"), thread_id = id("thread_id"), org_id = id("org_id");
  const std::optional<long long> level = memory::security_level_of(c);
  const CacheKey key{user_id, thread_id, org_id, level ? std::to_string(*level) : std::string()};

  const double t_now = now();
  {
    std::lock_guard<std::mutex> guard(state_mu_);
    auto it = mem_cache_.find(key);
    if (it != mem_cache_.end() && t_now - it->second.first < static_cast<double>(mem_ttl_)) return it->second.second;
  }

  const auto start = std::chrono::steady_clock::now();
  std::string summary;
  try {
    // The thread's turns at the request's level, as the searches read them.
    Json args = Json{{"level", "thread"},
                     {"config",
                      {{"configurable",
                        {{"user_id", user_id},
                         {"thread_id", thread_id},
                         {"org_id", org_id},
                         {"security_level", level.value_or(0)}}}}}};
    std::string thread_summary = tools::summarize_any_memory(args);
    std::string digest;
    // A request without a readable level reads at level 0, as the memory tools' searches do. A
    // request of no organisation gets no digest: a user id is unique only within one (the filter
    // refuses it too).
    if (!org_id.empty()) {
      if (auto filter = memory::memory_digest_filter(user_id, org_id, level.value_or(0)))
        digest = summarize_memory_digest(*filter, org_id, 8000);
    }
    if (!thread_summary.empty()) summary = thread_summary;
    if (!digest.empty()) summary += (summary.empty() ? "" : "\n") + digest;
  } catch (const std::exception& e) {
    utils::rethrow_if_cancelled(std::current_exception());
    summary.clear();
    core::log_exception(module_logger(), warn, std::string("Memory summarization failed: ") + e.what(),
                        std::current_exception());
  }
  const long long ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  log(info, "timing: memory_summary_ms=" + std::to_string(ms) + " uid=" + user_id + " tid=" + thread_id +
                " oid=" + org_id + " len=" + std::to_string(chars(summary)));

  {
    std::lock_guard<std::mutex> guard(state_mu_);
    for (auto it = mem_cache_.begin(); it != mem_cache_.end();) {
      if (t_now - it->second.first >= static_cast<double>(mem_ttl_))
        it = mem_cache_.erase(it);
      else
        ++it;
    }
    mem_cache_[key] = {t_now, summary};
  }
  return summary;
}

}  // namespace corvantis::agents
