/*
 * Keeps the process-wide tables of provider creators, their library files and the providers
 * already built. A lookup turns the configuration into a key, returns the cached provider if there
 * is one, and otherwise finds the creator, loading its library first if needed, and builds the
 * object. A loaded library fills the table itself, through static Registrar objects that call back
 * into the registration functions. That is why the lock on the creator table must be free while a
 * library loads.
 */
#include "corvantis/stores/vectorstores/factory.hpp"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <utility>

#include "corvantis/utils/memory_tools.hpp"
#include "corvantis/common/logging.hpp"
#include "corvantis/common/exceptions.hpp"
#include "corvantis/stores/vectorstores/factory_loader.hpp"

namespace corvantis::vectorstores {

namespace detail {

// Asks the loader which file contains this very function and cuts the path after its last slash:
// "/opt/app/lib/x.so" gives "/opt/app/lib/". When the file is unknown or has no slash the result
// is empty, and load_plugin_library then hands dlopen a bare file name, which it looks up on the
// system's library search path.
std::string own_library_dir() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&own_library_dir), &info) == 0 || info.dli_fname == nullptr) return std::string();
  std::string path = info.dli_fname;
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string load_plugin_library(const std::string& library) {
  // Serialises loads; recursive because a library that loads may itself ask for another one.
  static std::recursive_mutex load_mu;
  std::lock_guard lock(load_mu);
  std::string path = (!library.empty() && library[0] == '/') ? library : own_library_dir() + library;
  // Clears any error left by an earlier call, so the text read after a failure belongs to this
  // dlopen.
  dlerror();
  // RTLD_NOW makes a library with unresolved symbols fail here, where it can be reported, and not
  // at some later call. RTLD_GLOBAL offers its symbols to libraries loaded after it.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (handle == nullptr) {
    const char* err = dlerror();
    return err != nullptr ? std::string(err) : std::string("cannot load ") + path;
  }
  return std::string();  // the handle is kept: providers live until exit
}

bool load_library_for(const std::string& kind, const std::string& name, const std::string& library,
                      const std::function<bool()>& registered, const core::Logger& logger) {
  std::string error = load_plugin_library(library);
  if (!error.empty()) {
    logger->warn("Could not load the library of {} {}: {}", kind, name, error);
    return false;
  }
  // Opening the file is not enough: the library must also have registered the expected name, so
  // the caller's check is asked again after the load.
  if (registered()) return true;
  logger->warn("Library {} registered no {} named {}", library, kind, name);
  return false;
}

}  // namespace detail

namespace {

// Created at first use, so it is ready even for a Registrar that runs during static
// initialisation.
core::Logger& logger() {
  static core::Logger l = core::get_logger("corvantis.vectorstores.factory");
  return l;
}

// Each lock guards its own fields. get_provider lets go of key_mu before it takes build_mu, and
// takes mu for short lookups while holding build_mu; code that holds mu must therefore not wait
// for build_mu. Since build_mu is held while a creator runs and is not recursive, a creator must
// not call get_provider or reset.
struct Registry {
  std::mutex mu;  // creators and libraries
  std::map<std::string, ProviderCreator> creators;
  std::map<std::string, std::string> libraries{{"faiss", "libcorvantis_flatindexer.so"},
                                               {"milvus", "libcorvantis_vellumark.so"}};
  std::mutex build_mu;  // held while a provider is built, so one object is built per configuration
  std::map<std::string, std::shared_ptr<VectorStore>> providers;  // key: provider name + fingerprint
  // The key of the last module configuration looked up. That configuration is an immutable object
  // shared by every caller until it is replaced, and memories built per request look their
  // provider up through it each time: its fingerprint is taken once per object.
  std::mutex key_mu;
  // Weak, so the registry does not keep a replaced configuration alive. It still identifies the
  // object reliably: the control block lasts as long as this pointer, so a new configuration
  // cannot be mistaken for the old one, as could happen with a raw address.
  std::weak_ptr<const utils::AgentConfig> keyed_config;
  std::string keyed_config_key;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: libraries register during their own load
  return *r;
}

}  // namespace

// Replacing a creator does not touch providers already built: get_provider looks in its cache
// before it looks for a creator.
ProviderCreator VectorStoreFactory::register_provider(const std::string& name, ProviderCreator creator) {
  if (name.empty()) throw utils::ValueError("a provider name must not be empty");
  if (!creator) throw utils::ValueError("register_provider: no creator given for " + name);
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.creators[name] = creator;
  return creator;
}

bool VectorStoreFactory::register_provider_if_absent(const std::string& name, ProviderCreator creator) {
  if (name.empty()) throw utils::ValueError("a provider name must not be empty");
  if (!creator) throw utils::ValueError("register_provider: no creator given for " + name);
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  // emplace leaves an existing entry alone and reports whether it inserted. Check and insert
  // happen under one lock, so of two libraries racing for a name exactly one gets true.
  return r.creators.emplace(name, std::move(creator)).second;
}

void VectorStoreFactory::unregister_provider(const std::string& name) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.creators.erase(name);
}

std::optional<ProviderCreator> VectorStoreFactory::get_provider_cls(const std::string& name) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.creators.find(name);
  if (it == r.creators.end()) return std::nullopt;
  // Hands out a copy, so the caller can run the creator after the lock is released.
  return it->second;
}

std::vector<std::string> VectorStoreFactory::provider_names() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  std::vector<std::string> out;
  for (const auto& [name, creator] : r.creators) out.push_back(name);
  return out;
}

void VectorStoreFactory::set_provider_library(const std::string& name, const std::string& library) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.libraries[name] = library;
}

bool VectorStoreFactory::ensure_provider(const std::string& name) {
  if (get_provider_cls(name).has_value()) return true;
  std::string library;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.libraries.find(name);
    if (it == r.libraries.end()) return false;
    // Copied out so that the lock ends with this block. The load below runs the library's
    // Registrar on this same thread, and that needs the same lock.
    library = it->second;
  }
  return detail::load_library_for("vector store provider", name, library,
                                  [&] { return get_provider_cls(name).has_value(); }, logger());
}

std::shared_ptr<VectorStore> VectorStoreFactory::get_provider(const std::optional<utils::AgentConfig>& config) {
  Registry& r = registry();
  std::shared_ptr<const utils::AgentConfig> effective;
  std::string key;
  if (config.has_value()) {
    effective = std::make_shared<const utils::AgentConfig>(*config);
  } else if (auto module_config = agents::tools::get_module_config()) {
    effective = std::move(module_config);
    std::lock_guard key_lock(r.key_mu);
    // Neither pointer ordering before the other means both share one owner, that is, the same
    // configuration object. This also works when the stored pointer has expired or was never set.
    if (!r.keyed_config.owner_before(effective) && !effective.owner_before(r.keyed_config)) {
      key = r.keyed_config_key;
    } else {
      key = effective->vector_store.provider + "|" + effective->fingerprint();
      r.keyed_config = effective;
      r.keyed_config_key = key;
    }
  } else {
    effective = std::make_shared<const utils::AgentConfig>(utils::AgentConfig::from_legacy_config());
  }
  const std::string& name = effective->vector_store.provider;
  // Still empty for an explicit or legacy configuration. Keys built the same way in both places
  // let an explicit configuration find the provider made from an equal module configuration.
  if (key.empty()) key = name + "|" + effective->fingerprint();
  // Held from the cache lookup to the insert: a second caller with the same key waits here and
  // then finds the finished object. Callers with other keys wait as well.
  std::lock_guard build_lock(r.build_mu);
  if (auto it = r.providers.find(key); it != r.providers.end()) return it->second;
  if (!ensure_provider(name)) throw utils::ValueError("Unknown vector store provider: " + name);
  auto creator = get_provider_cls(name);
  // Looked up again because another thread may unregister the name after ensure_provider returned
  // true.
  if (!creator) throw utils::ValueError("Unknown vector store provider: " + name);
  std::shared_ptr<VectorStore> provider = (*creator)(*effective);
  if (!provider) throw utils::VectorStoreError("vector store provider " + name + " returned no object");
  r.providers.emplace(key, provider);
  logger()->info("Vector store provider {} created ({})", name, provider->class_name());
  return provider;
}

std::shared_ptr<BackingStore> VectorStoreFactory::get_store() { return get_provider()->get_store(GetStoreOptions{}); }

// Waits for a build in progress. Creators and library names stay, so the next lookup builds
// afresh.
void VectorStoreFactory::reset() {
  Registry& r = registry();
  std::lock_guard build_lock(r.build_mu);
  r.providers.clear();
}

VectorStoreFactory::Registrar::Registrar(const std::string& name, ProviderCreator creator, RegistrarOptions options) {
  if (!options.only_if_absent) {
    register_provider(name, std::move(creator));
    registered = true;
    return;
  }
  // An exception that leaves the initialisation of a static object ends the process. Here it is
  // logged instead, and registered stays false.
  try {
    registered = register_provider_if_absent(name, std::move(creator));
  } catch (const std::exception& e) {
    core::log_exception(logger(), spdlog::level::err, "Failed to register " + name + " provider with factory registry", e);
  }
}

}  // namespace corvantis::vectorstores
