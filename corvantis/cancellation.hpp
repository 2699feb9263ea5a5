#pragma once
// Request cancellation: a token per request (user id, conversation thread id) that any thread can
// cancel and that the serving code tests at its checkpoints, and the process-wide tracker through
// which a host reaches the token of a running request.
//
//   auto& tracker = RequestTracker::instance();
//   auto token = tracker.register_("u1", "t1");      // when the request begins
//   ... serving code: token->check();                 // throws RequestCancelled once cancelled
//   tracker.cancel("u1", "t1");                        // from any thread, when the user stops it
//   tracker.unregister("u1", "t1");                    // when the request has ended, however
//
// A CancellationScope carries a token into the HTTP layer: while it lives, every HTTP call of its
// thread ends in flight with RequestCancelled once the token is cancelled.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "corvantis/common/export.hpp"
#include "corvantis/net/http.hpp"
#include "corvantis/common/exceptions.hpp"

namespace corvantis {

// The error `CancellationToken::check` raises; one type for the whole project.
using utils::RequestCancelled;

// The cancellation state of one request. Shared by reference: every holder sees a cancel made
// through any of them. Cancelling is final.
class CORVANTIS_API CancellationToken {
 public:
  explicit CancellationToken(std::string user_id = "", std::string thread_id = "");

  // Writes "Cancellation signalled for user_id=<u> thread_id=<t>" (INFO), then sets the flag.
  // Any number of calls from any thread; each writes the line again.
  void cancel();
  bool is_cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }
  // Nothing while not cancelled; once cancelled throws RequestCancelled(user_id, thread_id) on
  // every call. Takes no lock and writes nothing.
  void check() const;

  // The ids are public fields of the token; the token reads them only in its log line and in
  // the error that check() raises.
  std::string user_id;
  std::string thread_id;

 private:
  std::atomic<bool> cancelled_{false};
};

using CancellationTokenPtr = std::shared_ptr<CancellationToken>;

// Makes `token` the cancellation of every HTTP call the constructing thread makes while the scope
// lives: a call starting after the cancel sends nothing, and a call in flight ends within about a
// second, both with the token's RequestCancelled (never an HTTP error, so never retried or
// reported as a failure of the service). A null token changes nothing. Scopes nest; destroy on
// the constructing thread.
class CORVANTIS_API CancellationScope {
 public:
  explicit CancellationScope(std::shared_ptr<const CancellationToken> token);
  ~CancellationScope();
  CancellationScope(const CancellationScope&) = delete;
  CancellationScope& operator=(const CancellationScope&) = delete;

 private:
  net::CancelCheckScope http_;
};

// Process-wide registry of the latest token per (user id, thread id). Keys are compared exactly
// (no trimming or case folding).
class CORVANTIS_API RequestTracker {
 public:
  // The one shared instance, made on first use.
  static RequestTracker& instance();

  // Makes a new token for the key and registers it; a token already registered under the key
  // is cancelled and displaced. Returns the very token registered.
  CancellationTokenPtr register_(const std::string& user_id, const std::string& thread_id);
  // Cancels the key's token (which stays registered); false when none is registered.
  bool cancel(const std::string& user_id, const std::string& thread_id);
  // Removes whatever token is registered under the key; a missing key is no error.
  void unregister(const std::string& user_id, const std::string& thread_id);
  // A token is registered under the key and is not cancelled.
  bool is_active(const std::string& user_id, const std::string& thread_id);

  RequestTracker(const RequestTracker&) = delete;
  RequestTracker& operator=(const RequestTracker&) = delete;

 private:
  RequestTracker() = default;
  using Key = std::pair<std::string, std::string>;
  std::mutex lock_;
  std::map<Key, CancellationTokenPtr> tokens_;
};

}  // namespace corvantis
