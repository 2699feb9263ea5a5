#pragma once
// VectorStoreFactory: the process-wide registry of vector-store providers.
//
// Providers register a creator under a name when their library loads:
//   static corvantis::vectorstores::VectorStoreFactory::Registrar reg(
//       "faiss", [](const utils::AgentConfig& c) { return std::make_shared<FAISSVectorStoreProvider>(c); });
// (the Milvus provider registers itself only when nothing holds its name, through
// register_provider_if_absent).
//
// get_provider(config) builds the provider named by config.vector_store.provider, once per
// configuration: equal configurations (secrets included) get the same object for the life of the
// process. Without a configuration it uses the module configuration (set_module_config) when one
// is registered, else AgentConfig::from_legacy_config(). When the provider is not registered, the
// factory loads its library from the directory of its own library: "faiss" ->
// libcorvantis_flatindexer.so, "milvus" -> libcorvantis_vellumark.so.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvantis/common/export.hpp"
#include "corvantis/utils/agent_config.hpp"
#include "corvantis/stores/vectorstores/base.hpp"

namespace corvantis::vectorstores {

// Options of VectorStoreFactory::Registrar.
struct ProviderRegistrarOptions {
  bool only_if_absent = false;
};

using ProviderCreator = std::function<std::shared_ptr<VectorStore>(const utils::AgentConfig& config)>;

class CORVANTIS_API VectorStoreFactory {
 public:
  // Records the creator under `name` (replacing an earlier one) and returns it.
  static ProviderCreator register_provider(const std::string& name, ProviderCreator creator);
  // Records it only when nothing is registered under `name`; true when it was recorded.
  static bool register_provider_if_absent(const std::string& name, ProviderCreator creator);
  static void unregister_provider(const std::string& name);
  // The creator registered under `name`, or nullopt. A pure lookup: loads nothing.
  static std::optional<ProviderCreator> get_provider_cls(const std::string& name);
  static std::vector<std::string> provider_names();

  // Library file loaded on demand for a provider name (a file name in the factory's directory,
  // or an absolute path). "faiss" and "milvus" are preset.
  static void set_provider_library(const std::string& name, const std::string& library);
  // Loads the provider's library when `name` is not registered; true when it is registered
  // afterwards. Failures are logged at warning, never thrown.
  static bool ensure_provider(const std::string& name);

  // The provider for this configuration (see above). Throws ValueError
  // "Unknown vector store provider: <name>" when it is neither registered nor loadable; a
  // creator's failure reaches the caller and nothing is cached.
  static std::shared_ptr<VectorStore> get_provider(const std::optional<utils::AgentConfig>& config = std::nullopt);
  // The default store: get_provider() then its get_store({}).
  static std::shared_ptr<BackingStore> get_store();

  // Forgets the providers built so far (tests; objects handed out stay alive).
  static void reset();

  using RegistrarOptions = ProviderRegistrarOptions;
  // Registers a provider from a static object of the provider's library. With only_if_absent,
  // an existing registration stays, and any failure is logged at error
  // ("Failed to register <name> provider with factory registry") instead of thrown.
  struct CORVANTIS_API Registrar {
    Registrar(const std::string& name, ProviderCreator creator, RegistrarOptions options = {});
    bool registered = false;
  };
};

}  // namespace corvantis::vectorstores
