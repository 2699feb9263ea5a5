#pragma once
// The client context of the request being served: a mapping from text keys to plain values that
// describes the calling client, bound per thread so that code serving one request can read it
// without having it passed through every call.
//
//   auto ctx = ClientContext::make({{"client", "web"}, {"ip", "10.0.0.1"}});
//   {
//     ClientContextScope scope(ctx);            // bound for this block, restored afterwards
//     get_client_context()->get("client");      // "web"
//   }
//   set_client_context(ctx);                    // bound until overwritten
//   clear_client_context();                     // bound to a fresh empty mapping
//
// Mappings are shared by reference: set stores the caller's object itself and get returns the
// bound object itself, so a change made through any holder is seen by every thread that reads
// that object. A thread that has bound nothing reads the one shared default mapping. Every
// operation of a ClientContext takes its own lock, so that shared objects (the default above
// all) stay sound when several threads write to them at once.
//
// Each thread starts unbound. To give a worker thread the binding its creator has, capture it
// with current_client_context_binding() and enter a ClientContextScope with it in the worker.
#include <cstddef>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "corvantis/common/export.hpp"
#include "corvantis/common/json.hpp"

namespace corvantis::context {

// The name the context-local variable reports.
inline constexpr const char* kClientContextVarName = "client_context";

// A mapping from text keys to plain values, safe for concurrent use.
class CORVANTIS_API ClientContext {
 public:
  ClientContext() = default;
  // `object` must be a JSON object; anything else is refused with TypeError naming `context`.
  explicit ClientContext(Json object);
  static std::shared_ptr<ClientContext> make(Json object = Json::object());

  ClientContext(const ClientContext&) = delete;
  ClientContext& operator=(const ClientContext&) = delete;

  std::optional<Json> get(const std::string& key) const;
  Json get(const std::string& key, Json fallback) const;
  bool contains(const std::string& key) const;
  void set(const std::string& key, Json value);
  // Sets every key of `object` (a JSON object, else TypeError naming `object`).
  void update(const Json& object);
  bool erase(const std::string& key);
  void clear();
  size_t size() const;
  bool empty() const;
  std::vector<std::string> keys() const;
  // A copy of the whole mapping, in insertion order.
  Json to_json() const;

 private:
  mutable std::shared_mutex mu_;
  Json data_ = Json::object();
};

using ClientContextPtr = std::shared_ptr<ClientContext>;

// Binds `context` (the object itself) in the current thread. A null pointer is refused with
// TypeError naming `context`, and the binding stays as it was.
CORVANTIS_API void set_client_context(ClientContextPtr context);

// The mapping bound in the current thread, or the shared default when nothing is bound. Never null.
CORVANTIS_API ClientContextPtr get_client_context();

// Binds a new empty mapping (never the shared default), made afresh on every call.
CORVANTIS_API void clear_client_context();

// The state of the current thread's binding: unbound (nullopt) or bound to a mapping.
using ClientContextBinding = std::optional<ClientContextPtr>;
CORVANTIS_API ClientContextBinding current_client_context_binding();

// Binds `context` for the lifetime of the scope object; its destruction (normal exit, early
// return or exception) restores exactly the state before entry, bound or unbound, discarding
// bindings made inside. Scopes nest. Must be destroyed on the thread that made it.
class CORVANTIS_API ClientContextScope {
 public:
  // Null is refused with TypeError naming `context` before anything is bound.
  explicit ClientContextScope(ClientContextPtr context);
  // Enters a captured binding (an unbound one leaves the thread unbound inside the scope).
  explicit ClientContextScope(const ClientContextBinding& binding);
  ~ClientContextScope();
  ClientContextScope(const ClientContextScope&) = delete;
  ClientContextScope& operator=(const ClientContextScope&) = delete;

 private:
  ClientContextBinding previous_;
};

// Runs `block` inside a ClientContextScope(context) and returns its result; exceptions of the
// block propagate unchanged after the restore.
template <class F>
decltype(auto) client_context_scope(ClientContextPtr context, F&& block) {
  ClientContextScope scope(std::move(context));
  return std::forward<F>(block)();
}

}  // namespace corvantis::context
