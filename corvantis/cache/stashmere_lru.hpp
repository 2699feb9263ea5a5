#pragma once
// corvantis.cache.stashmere, its query cache: detail::Lru, the small LRU with a time to live that
// the vector wrapper keeps its search results in. A template, so it is all here.
//
// Thread rules: one mutex per cache guards every member; the clock is called outside it; the
// predicate of invalidate_if runs under it and must not call back into the cache.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "corvantis/cache/stashmere_settings.hpp"
#include "corvantis/common/json.hpp"
#include "corvantis/common/logging.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/common/exceptions.hpp"

namespace corvantis::cache::detail {

// A small query cache: key -> (stored wall time, value), bounded by a capacity (the least
// recently stored or hit key is evicted) and a time to live counted from the store. Keys are
// plain values (records are JSON arrays); values are kept as they are (a hit returns a copy of
// the stored handle, so store shared pointers for large values). Thread-safe: one lock per
// cache; predicates given to invalidate_if run under it and must not call back into the cache.
// A capacity below 1 stores nothing.
template <class V>
class Lru {
 public:
  using Clock = std::function<double()>;  // wall-clock seconds

  explicit Lru(std::int64_t cap = 256, std::int64_t ttl_s = 30, Clock wall_now = {})
      : cap_(cap), ttl_(ttl_s), now_(wall_now ? std::move(wall_now) : Clock(&wall_seconds)) {
    log_debug("_LRU initialized with cap={}, ttl_s={}", cap_, ttl_);
  }

  std::int64_t cap() const noexcept { return cap_; }
  std::int64_t ttl() const noexcept { return ttl_; }

  // The value stored under k, or nullopt when absent or older than ttl (then removed).
  std::optional<V> get(const Json& k) {
    const double now = now_();
    std::lock_guard lock(mu_);
    auto it = d_.find(k);
    if (it == d_.end()) {
      log_debug("_LRU.get: miss (key not present)");
      return std::nullopt;
    }
    if (now - it->second.at > static_cast<double>(ttl_)) {
      log_debug("_LRU.get: expired entry; deleting and returning miss");
      delete_locked(k);
      return std::nullopt;
    }
    order_.splice(order_.end(), order_, it->second.pos);
    log_debug("_LRU.get: hit (recency updated)");
    return it->second.value;
  }

  void set(const Json& k, V v) { set_locked_if(k, std::move(v), std::nullopt); }

  // Removes every key the predicate accepts (keys walked in insertion order); a predicate that
  // throws keeps its key and is logged. Returns the number removed.
  std::size_t invalidate_if(const std::function<bool(const Json&)>& predicate) {
    return invalidate_entries_if([&](const Json& key, const V&) { return predicate(key); });
  }
  // The same with a predicate that also sees the stored value (expired entries included).
  std::size_t invalidate_entries_if(const std::function<bool(const Json&, const V&)>& predicate) {
    std::lock_guard lock(mu_);
    ++generation_;
    std::vector<std::pair<std::uint64_t, Json>> snapshot;
    snapshot.reserve(d_.size());
    for (const auto& [key, e] : d_) snapshot.emplace_back(e.seq, key);
    std::sort(snapshot.begin(), snapshot.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::size_t removed = 0;
    for (const auto& [seq, key] : snapshot) {
      try {
        if (predicate(key, d_.at(key).value)) {
          delete_locked(key);
          ++removed;
        }
      } catch (const std::exception& e) {
        utils::rethrow_if_cancelled(std::current_exception());
        if (logger()->should_log(spdlog::level::debug))
          log_debug("_LRU.invalidate_if: predicate raised {}({}) for key={}", utils::exception_type_name(e),
                    core::repr_string(e.what()), key_repr(key));
      }
    }
    if (removed > 0) log_debug("_LRU.invalidate_if: removed={} entries", removed);
    return removed;
  }

  // Removes every record key (JSON array) whose leading items equal `prefix` (TypeError unless
  // prefix is an array).
  void invalidate_prefix(const Json& prefix) {
    if (!prefix.is_array()) throw utils::TypeError("invalidate_prefix: prefix must be a tuple");
    std::lock_guard lock(mu_);
    std::vector<Json> hits;
    for (const auto& [key, e] : d_) {
      if (!key.is_array() || key.size() < prefix.size()) continue;
      if (std::equal(prefix.begin(), prefix.end(), key.begin())) hits.push_back(key);
    }
    for (const auto& k : hits) delete_locked(k);
    if (logger()->should_log(spdlog::level::debug))
      log_debug("_LRU.invalidate_prefix: removed={} for prefix={}", hits.size(), key_repr(prefix));
  }

  // Invalidations so far. A search reads it before it looks at the data and stores its result
  // with set_if_generation, which stores nothing when an invalidation ran meanwhile.
  std::uint64_t generation() const {
    std::lock_guard lock(mu_);
    return generation_;
  }
  bool set_if_generation(const Json& k, V v, std::uint64_t generation) {
    return set_locked_if(k, std::move(v), generation);
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return d_.size();
  }
  // Keys, least recently used first.
  std::vector<Json> keys() const {
    std::lock_guard lock(mu_);
    return {order_.begin(), order_.end()};
  }
  bool contains(const Json& k) const {
    std::lock_guard lock(mu_);
    return d_.count(k) != 0;
  }

 private:
  struct Entry {
    double at;
    V value;
    std::list<Json>::iterator pos;
    std::uint64_t seq;
  };

  template <class... Args>
  static void log_debug(fmt::format_string<Args...> f, Args&&... args) {
    const auto& log = logger();
    if (log->should_log(spdlog::level::debug)) log->debug(f, std::forward<Args>(args)...);
  }

  bool set_locked_if(const Json& k, V v, std::optional<std::uint64_t> generation) {
    std::lock_guard lock(mu_);
    if (generation && *generation != generation_) return false;
    if (cap_ < 1) {
      log_debug("_LRU.set: capacity {} below 1; nothing stored", cap_);
      return false;
    }
    auto it = d_.find(k);
    if (it == d_.end() && static_cast<std::int64_t>(order_.size()) >= cap_) {
      Json oldest = order_.front();
      delete_locked(oldest);
      if (logger()->should_log(spdlog::level::debug))
        log_debug("_LRU.set: capacity reached; evicted oldest key={}", key_repr(oldest));
    }
    const double now = now_();
    if (it != d_.end()) {
      it->second.at = now;
      it->second.value = std::move(v);
      order_.splice(order_.end(), order_, it->second.pos);
    } else {
      order_.push_back(k);
      d_.emplace(k, Entry{now, std::move(v), std::prev(order_.end()), next_seq_++});
    }
    log_debug("_LRU.set: stored key; size={}/{}", order_.size(), cap_);
    return true;
  }

  void delete_locked(const Json& k) {
    auto it = d_.find(k);
    if (it == d_.end()) return;
    order_.erase(it->second.pos);
    d_.erase(it);
  }

  std::int64_t cap_;
  std::int64_t ttl_;
  Clock now_;
  mutable std::mutex mu_;
  std::map<Json, Entry> d_;
  std::list<Json> order_;
  std::uint64_t next_seq_ = 0;
  std::uint64_t generation_ = 0;
};

}  // namespace corvantis::cache::detail
