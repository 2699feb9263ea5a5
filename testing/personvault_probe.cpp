// A host process of the user memory for the tests that need a second process.
//   personvault_probe add    <data_dir> <index_dir> <cache_dir> <user_id> <org_id> <text>
//   personvault_probe search <data_dir> <index_dir> <cache_dir> <user_id> <org_id> <query> [level]
// The FAISS provider (hash embeddings) loads the index directory; "search" prints one hit per line.
#include <iostream>
#include <string>

#include "corvantis/agents/memory/personvault.hpp"
#include "corvantis/utils/memory_tools.hpp"
#include "corvantis/cache/stashmere.hpp"
#include "corvantis/vectorstores/factory.hpp"
#include "corvantis/vectorstores/providers/flatindexer.hpp"

int main(int argc, char** argv) {
  using namespace corvantis;
  if (argc < 8) {
    std::cerr << "usage: personvault_probe add|search data_dir index_dir cache_dir user_id org_id text [level]\n";
    return 2;
  }
  const std::string mode = argv[1];
  utils::AgentConfig config;
  config.data_dir = argv[2];
  config.vector_store.index_path = argv[3];
  config.cache_dir = argv[4];
  config.vector_store.provider = "faiss_hash";
  config.api_keys_from_env = false;
  vectorstores::VectorStoreFactory::register_provider(
      "faiss_hash", [](const utils::AgentConfig& c) -> std::shared_ptr<vectorstores::VectorStore> {
        return std::make_shared<vectorstores::providers::FAISSVectorStoreProvider>(
            c, std::make_shared<cache::detail::HashEmbeddings>());
      });
  agents::tools::set_module_config(config);
  try {
    agents::memory::Personvault memory(argv[5], std::string(argv[6]));
    if (mode == "add") {
      std::cout << memory.add_semantic_item(argv[7]) << "\n";
    } else {
      const std::int64_t level = argc > 8 ? std::stoll(argv[8]) : 0;
      for (const auto& text : memory.semantic_search(argv[7], {.caller_role_level = level, .k = 10}))
        std::cout << text << "\n";
    }
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
