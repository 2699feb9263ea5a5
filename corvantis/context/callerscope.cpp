/*
 * Keeps one optional pointer to a JSON mapping for each thread and guards the contents of each
 * mapping with that mapping's own lock. Readers get the thread's mapping, or a process-wide one
 * when the optional is empty. Setting, clearing and scoping replace the thread's pointer and leave
 * the mapping it pointed to untouched. The pointer is thread_local and needs no lock, while a
 * mapping can be reached from several threads at once.
 */
#include "corvantis/context/callerscope.hpp"

#include <mutex>

#include "corvantis/common/exceptions.hpp"

namespace corvantis::context {
namespace {

// The one default mapping, made when the library is loaded and shared by every thread that has
// bound nothing. Never destroyed.
const ClientContextPtr& default_context() {
  static const ClientContextPtr* d = new ClientContextPtr(std::make_shared<ClientContext>());
  return *d;
}
[[maybe_unused]] const ClientContextPtr& made_at_load = default_context();

// The current thread's binding.
thread_local ClientContextBinding binding;

void require_context(const ClientContextPtr& context) {
  if (!context) throw utils::TypeError("context must be a mapping, not None");
}

}  // namespace

ClientContext::ClientContext(Json object) {
  if (!object.is_object()) throw utils::TypeError("context must be a mapping, not " + std::string(object.type_name()));
  data_ = std::move(object);
}

std::shared_ptr<ClientContext> ClientContext::make(Json object) {
  return std::make_shared<ClientContext>(std::move(object));
}

std::optional<Json> ClientContext::get(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return *it;
}

// The stored value is copied while the lock is held, so a later set or erase cannot change what
// the caller received.
Json ClientContext::get(const std::string& key, Json fallback) const {
  std::shared_lock lock(mu_);
  auto it = data_.find(key);
  return it == data_.end() ? std::move(fallback) : *it;
}

bool ClientContext::contains(const std::string& key) const {
  std::shared_lock lock(mu_);
  return data_.contains(key);
}

void ClientContext::set(const std::string& key, Json value) {
  std::unique_lock lock(mu_);
  data_[key] = std::move(value);
}

// A value that is not an object is refused before the lock is taken. One exclusive lock then
// covers the whole loop, so a reader sees none or all of the new keys.
void ClientContext::update(const Json& object) {
  if (!object.is_object()) throw utils::TypeError("object must be a mapping, not " + std::string(object.type_name()));
  std::unique_lock lock(mu_);
  for (auto it = object.begin(); it != object.end(); ++it) data_[it.key()] = it.value();
}

bool ClientContext::erase(const std::string& key) {
  std::unique_lock lock(mu_);
  return data_.erase(key) > 0;
}

void ClientContext::clear() {
  std::unique_lock lock(mu_);
  data_ = Json::object();
}

size_t ClientContext::size() const {
  std::shared_lock lock(mu_);
  return data_.size();
}

// The lock is taken inside size(). Taking mu_ here as well would lock it twice on one thread,
// which std::shared_mutex does not allow.
bool ClientContext::empty() const { return size() == 0; }

std::vector<std::string> ClientContext::keys() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (auto it = data_.begin(); it != data_.end(); ++it) out.push_back(it.key());
  return out;
}

Json ClientContext::to_json() const {
  std::shared_lock lock(mu_);
  return data_;
}

void set_client_context(ClientContextPtr context) {
  require_context(context);
  binding = std::move(context);
}

ClientContextPtr get_client_context() { return binding ? *binding : default_context(); }

void clear_client_context() { binding = std::make_shared<ClientContext>(); }

ClientContextBinding current_client_context_binding() { return binding; }

ClientContextScope::ClientContextScope(ClientContextPtr context) {
  require_context(context);
  // The null check comes first: if it throws, no destructor runs for this object, so the thread
  // must still hold its old binding.
  previous_ = binding;
  binding = std::move(context);
}

ClientContextScope::ClientContextScope(const ClientContextBinding& entered) {
  if (entered) require_context(*entered);
  previous_ = binding;
  binding = entered;
}

ClientContextScope::~ClientContextScope() { binding = std::move(previous_); }

}  // namespace corvantis::context
