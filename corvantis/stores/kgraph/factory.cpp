/*
 * Completes a caller's configuration mapping, serialises it into a cache key, and either returns
 * the graph stored under that key or has the backend's creator build one. Creators and library
 * names sit in a process-wide table with its own mutex, while mu_ guards the built graphs.
 * get_kgraph takes mu_ first and the table's mutex inside it, so nothing run under the table's
 * mutex may call get_kgraph or reset.
 */
#include "corvantis/stores/kgraph/factory.hpp"

#include <map>

#include "corvantis/utils/memory_tools.hpp"
#include "corvantis/common/logging.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/utils/config.hpp"
#include "corvantis/common/exceptions.hpp"
#include "corvantis/stores/vectorstores/factory_loader.hpp"

namespace corvantis::kgraph {
namespace {

core::Logger& logger() {
  static core::Logger l = core::get_logger("corvantis.kgraph.factory");
  return l;
}

struct Backends {
  std::mutex mu;
  std::map<std::string, KGraphCreator> creators;
  std::map<std::string, std::string> libraries{{kDefaultKGraphBackend, "libcorvantis_triplefold.so"}};
};

Backends& backends() {
  static Backends* b = new Backends();  // never destroyed: libraries register during their own load
  return *b;
}

// Returns a copy, so the caller runs the creator after the table's mutex is released, and a
// concurrent unregister_backend cannot destroy it mid-call.
std::optional<KGraphCreator> find_creator(const std::string& name) {
  Backends& b = backends();
  std::lock_guard lock(b.mu);
  auto it = b.creators.find(name);
  if (it == b.creators.end()) return std::nullopt;
  return it->second;
}

// A missing key, a null and an empty text all come back empty, which resolve_config takes as "use
// the default"; a number such as 5 throws.
std::string text_entry(const Json& config, const char* key) {
  auto it = config.find(key);
  if (it == config.end() || it->is_null()) return std::string();
  if (!it->is_string()) throw utils::TypeError(std::string("kgraph configuration ") + key + " must be text");
  return it->get<std::string>();
}

}  // namespace

KGraphFactory& KGraphFactory::get_instance() {
  static KGraphFactory* instance = new KGraphFactory();  // lives until exit; graphs outlive callers
  return *instance;
}

Json KGraphFactory::resolve_config(const std::optional<Json>& config) const {
  Json resolved = Json::object();
  if (config.has_value() && !config->is_null()) {
    if (!config->is_object()) throw utils::TypeError("get_kgraph: config must be a mapping");
    resolved = *config;
  }
  std::string backend = text_entry(resolved, "BACKEND");
  if (backend.empty()) backend = kDefaultKGraphBackend;
  std::string data_dir = text_entry(resolved, "DATA_DIR");
  if (data_dir.empty()) {
    if (auto mc = agents::tools::get_module_config(); mc && mc->data_dir && !mc->data_dir->empty()) {
      data_dir = *mc->data_dir;
    }
  }
  if (data_dir.empty()) data_dir = utils::Config().get_string("DATA_DIR").value_or("");
  if (data_dir.empty()) data_dir = "./data";
  std::string persist_dir = text_entry(resolved, "PERSIST_DIR");
  if (persist_dir.empty()) persist_dir = data_dir + "/kgraph";
  // Defaults are written back so that an empty mapping and one spelling out the same values
  // serialise to the same key.
  resolved["BACKEND"] = backend;
  resolved["DATA_DIR"] = data_dir;
  resolved["PERSIST_DIR"] = persist_dir;
  return resolved;
}

std::shared_ptr<KGraphBase> KGraphFactory::get_kgraph(const std::optional<Json>& config) {
  Json resolved = resolve_config(config);
  const std::string backend = resolved["BACKEND"].get<std::string>();
  const std::string key = core::json_dumps(resolved, {.sort_keys = true, .compact = true});
  // Held through the build, so two threads asking for the same configuration get one graph. A
  // creator must not call get_kgraph or reset on this thread: the mutex is not recursive.
  std::lock_guard lock(mu_);
  for (const auto& [k, graph] : graphs_) {
    if (k == key) return graph;
  }
  if (!ensure_backend(backend)) throw utils::ValueError("Unknown knowledge graph backend: " + backend);
  auto creator = find_creator(backend);
  // Checked again because another thread may unregister the backend after ensure_backend has
  // returned.
  if (!creator) throw utils::ValueError("Unknown knowledge graph backend: " + backend);
  std::shared_ptr<KGraphBase> graph = (*creator)(resolved);
  if (!graph) throw utils::InitializationError("KGraphFactory", "knowledge graph backend " + backend + " returned no graph");
  graphs_.emplace_back(key, graph);
  logger()->info("Knowledge graph {} created for {}", graph->class_name(), resolved["PERSIST_DIR"].get<std::string>());
  return graph;
}

// Replacing a creator affects later builds; graphs already cached are still returned until reset.
void KGraphFactory::register_backend(const std::string& name, KGraphCreator creator) {
  if (name.empty()) throw utils::ValueError("a knowledge graph backend name must not be empty");
  if (!creator) throw utils::ValueError("register_backend: no creator given for " + name);
  Backends& b = backends();
  std::lock_guard lock(b.mu);
  b.creators[name] = std::move(creator);
}

void KGraphFactory::unregister_backend(const std::string& name) {
  Backends& b = backends();
  std::lock_guard lock(b.mu);
  b.creators.erase(name);
}

bool KGraphFactory::has_backend(const std::string& name) { return find_creator(name).has_value(); }

void KGraphFactory::set_backend_library(const std::string& name, const std::string& library) {
  Backends& b = backends();
  std::lock_guard lock(b.mu);
  b.libraries[name] = library;
}

// The library name is copied out in an inner scope so the mutex is free during the load: the
// library's Registrar calls register_backend, which locks the same mutex and would otherwise
// deadlock.
bool KGraphFactory::ensure_backend(const std::string& name) {
  if (has_backend(name)) return true;
  std::string library;
  {
    Backends& b = backends();
    std::lock_guard lock(b.mu);
    auto it = b.libraries.find(name);
    if (it == b.libraries.end()) return false;
    library = it->second;
  }
  return vectorstores::detail::load_library_for("knowledge graph backend", name, library,
                                                [&] { return has_backend(name); }, logger());
}

// Drops the cached graphs but leaves creators and library names, so the next get_kgraph builds
// anew.
void KGraphFactory::reset() {
  std::lock_guard lock(mu_);
  graphs_.clear();
}

KGraphFactory::Registrar::Registrar(const std::string& name, KGraphCreator creator) {
  register_backend(name, std::move(creator));
}

}  // namespace corvantis::kgraph
