#pragma once
// corvantis.cache.stashmere, its wrapper registry: one wrapper per wrapped object for the life of
// the process. Internal to the caching layer's sources (not installed, not included by stashmere.hpp).
//
// Thread rules: one mutex per registry guards it; `make` runs under it.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace corvantis::cache::detail {

// One wrapper per wrapped object: the registry of a wrapper class, keyed by the wrapped object's
// address. It holds its wrappers (and through them the wrapped objects) for good and is never
// destroyed, so wrappers and their flush threads live until the process ends.
template <class Wrapper, class Remote>
std::shared_ptr<Wrapper> registered_wrapper(const std::shared_ptr<Remote>& remote,
                                            const std::function<Wrapper*()>& make) {
  static std::mutex* mu = new std::mutex();
  static auto* instances = new std::unordered_map<const Remote*, std::shared_ptr<Wrapper>>();
  std::lock_guard lock(*mu);
  auto& slot = (*instances)[remote.get()];
  if (!slot) slot = std::shared_ptr<Wrapper>(make());
  return slot;
}

// One wrapper per store: the registry of a wrapper class keyed by a text naming the store (two
// wrapped objects over one store get one wrapper, made for the first). Held for good, as above.
// `made` tells whether this call made the wrapper.
template <class Wrapper>
std::shared_ptr<Wrapper> registered_wrapper_for_store(const std::string& store_key,
                                                      const std::function<Wrapper*()>& make, bool* made = nullptr) {
  static std::mutex* mu = new std::mutex();
  static auto* instances = new std::unordered_map<std::string, std::shared_ptr<Wrapper>>();
  std::lock_guard lock(*mu);
  auto& slot = (*instances)[store_key];
  if (made) *made = !slot;
  if (!slot) slot = std::shared_ptr<Wrapper>(make());
  return slot;
}

}  // namespace corvantis::cache::detail
