#pragma once
// KGraphFactory: the process-wide factory of fact graphs, one graph per configuration.
//
//   auto graph = KGraphFactory::get_instance().get_kgraph();                      // default
//   auto graph = KGraphFactory::get_instance().get_kgraph(Json{{"DATA_DIR", d}});  // per data dir
//
// Configuration mapping (all keys optional):
//   "BACKEND"  backend name, default "duckdb_sqlite" (the DuckDB fact graph)
//   "DATA_DIR" data directory; default: the module configuration's data_dir, else the settings'
//              "DATA_DIR", else "./data"
//   "PERSIST_DIR" the graph's own directory; default DATA_DIR + "/kgraph"
// The resolved mapping (with BACKEND, DATA_DIR and PERSIST_DIR filled in, other keys kept) is
// what the backend's creator receives, and graphs are reused per resolved mapping.
//
// Backends register a creator when their library loads (KGraphFactory::Registrar). When the
// requested backend is not registered yet, the factory loads its library from the directory of
// its own library: "duckdb_sqlite" -> libcorvantis_triplefold.so.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvantis/common/export.hpp"
#include "corvantis/common/json.hpp"
#include "corvantis/stores/kgraph/base.hpp"

namespace corvantis::kgraph {

using KGraphCreator = std::function<std::shared_ptr<KGraphBase>(const Json& resolved_config)>;

inline constexpr const char* kDefaultKGraphBackend = "duckdb_sqlite";

class CORVANTIS_API KGraphFactory {
 public:
  static KGraphFactory& get_instance();

  // The graph for this configuration, built on first use. Throws ValueError for a backend that
  // is neither registered nor loadable; a creator's failure reaches the caller and the next call
  // tries again.
  std::shared_ptr<KGraphBase> get_kgraph(const std::optional<Json>& config = std::nullopt);

  // The configuration get_kgraph would use for `config`.
  Json resolve_config(const std::optional<Json>& config) const;

  // Registers (or replaces) the creator of a backend.
  static void register_backend(const std::string& name, KGraphCreator creator);
  static void unregister_backend(const std::string& name);
  static bool has_backend(const std::string& name);
  // Library file loaded on demand for a backend (a file name in the factory's directory, or an
  // absolute path). "duckdb_sqlite" is preset.
  static void set_backend_library(const std::string& name, const std::string& library);
  // Loads the backend's library when the backend is not registered; true when it is registered
  // afterwards.
  static bool ensure_backend(const std::string& name);

  // Forgets every graph built so far (tests; graphs already handed out stay alive).
  void reset();

  // Registers a creator from a static object of a backend's library.
  struct CORVANTIS_API Registrar {
    Registrar(const std::string& name, KGraphCreator creator);
  };

 private:
  KGraphFactory() = default;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::shared_ptr<KGraphBase>>> graphs_;  // key: canonical config
};

}  // namespace corvantis::kgraph
