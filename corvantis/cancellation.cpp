/*
 * Cancellation here is cooperative: cancelling sets an atomic flag on a shared token, and the work
 * stops when a later check() sees the flag and throws. RequestTracker maps a pair of ids to the
 * latest token under one mutex, so another thread can reach a running request by its ids alone.
 * CancellationScope passes the same check() to the HTTP layer as a callback, which lets blocked
 * calls end too.
 */
#include "corvantis/cancellation.hpp"

#include "corvantis/common/logging.hpp"
#include "corvantis/common/textform.hpp"

namespace corvantis {
namespace {

// Never destroyed, so a token cancelled from an exit hook can still log.
const core::Logger& logger() {
  static const core::Logger* log = new core::Logger(core::get_logger("corvantis.cancellation"));
  return *log;
}

// Formats the key as a quoted tuple for log lines, for example ('u1', 't1'), so empty ids and
// stray spaces stay visible.
std::string key_text(const std::string& user_id, const std::string& thread_id) {
  return core::repr_tuple({Json(user_id), Json(thread_id)});
}

}  // namespace

CancellationToken::CancellationToken(std::string user_id_, std::string thread_id_)
    : user_id(std::move(user_id_)), thread_id(std::move(thread_id_)) {}

void CancellationToken::cancel() {
  logger()->info("Cancellation signalled for user_id={} thread_id={}", user_id, thread_id);
  // The release store pairs with the acquire load in is_cancelled(): a thread that sees the flag
  // also sees what the cancelling thread wrote before it.
  cancelled_.store(true, std::memory_order_release);
}

void CancellationToken::check() const {
  if (is_cancelled()) throw RequestCancelled(user_id, thread_id);
}

// The callback holds its own share of the token. A null token yields an empty function, since a
// callback would dereference null.
CancellationScope::CancellationScope(std::shared_ptr<const CancellationToken> token)
    : http_(token ? std::function<void()>([token = std::move(token)] { token->check(); }) : std::function<void()>()) {}
CancellationScope::~CancellationScope() = default;

RequestTracker& RequestTracker::instance() {
  // Made once under the initialisation guard of a function-local static; never reset.
  static RequestTracker* shared = new RequestTracker();
  return *shared;
}

CancellationTokenPtr RequestTracker::register_(const std::string& user_id, const std::string& thread_id) {
  auto token = std::make_shared<CancellationToken>(user_id, thread_id);
  Key key{user_id, thread_id};
  {
    std::lock_guard lock(lock_);
    auto it = tokens_.find(key);
    if (it != tokens_.end()) {
      // Cancelled while the lock is held, so nobody can find the new token in the map before the
      // old one is cancelled.
      it->second->cancel();
      logger()->info("Replaced existing token for {} (old request will be cancelled)", key_text(user_id, thread_id));
      it->second = token;
    } else {
      tokens_.emplace(std::move(key), token);
    }
  }
  logger()->info("Registered cancellation token for user_id={} thread_id={}", user_id, thread_id);
  return token;
}

bool RequestTracker::cancel(const std::string& user_id, const std::string& thread_id) {
  CancellationTokenPtr token;
  {
    std::lock_guard lock(lock_);
    auto it = tokens_.find(Key{user_id, thread_id});
    // The copied pointer keeps the token alive once the lock is released, even if another thread
    // unregisters the key meanwhile.
    if (it != tokens_.end()) token = it->second;
  }
  if (!token) {
    logger()->info("No active token found for {}; cancel is a no-op", key_text(user_id, thread_id));
    return false;
  }
  token->cancel();
  return true;
}

void RequestTracker::unregister(const std::string& user_id, const std::string& thread_id) {
  {
    std::lock_guard lock(lock_);
    tokens_.erase(Key{user_id, thread_id});
  }
  logger()->debug("Unregistered token for {}", key_text(user_id, thread_id));
}

bool RequestTracker::is_active(const std::string& user_id, const std::string& thread_id) {
  CancellationTokenPtr token;
  {
    std::lock_guard lock(lock_);
    auto it = tokens_.find(Key{user_id, thread_id});
    if (it != tokens_.end()) token = it->second;
  }
  return token && !token->is_cancelled();
}

}  // namespace corvantis
