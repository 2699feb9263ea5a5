// A host process for the exit tests of the caching vector provider.
//   stashmere_vector_child faiss <index_dir> <cache_root> <n>
//     wraps the FAISS provider loaded from index_dir (named by the module configuration), adds n
//     documents, prints their ids and returns from main: the exit hooks flush and save.
//   stashmere_vector_child milvus <uri> <cache_root> <n>
//     wraps the Milvus provider at uri, adds n documents, runs the exit hooks itself (as a host
//     ending on a signal does) and prints the caching layer's captured log lines.
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "corvantis/utils/memory_tools.hpp"
#include "corvantis/cache/stashmere.hpp"
#include "corvantis/common/exit_hooks.hpp"
#include "corvantis/vectorstores/providers/flatindexer.hpp"
#include "corvantis/vectorstores/providers/vellumark.hpp"
#include "testing/log_capture.hpp"

int main(int argc, char** argv) {
  using namespace corvantis;
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s faiss|milvus <path-or-uri> <cache_root> <n>\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const int n = std::stoi(argv[4]);
  std::shared_ptr<vectorstores::VectorStore> remote;
  utils::AgentConfig config;
  if (mode == "faiss") {
    config.vector_store.index_path = argv[2];
    agents::tools::set_module_config(config);
    remote = std::make_shared<vectorstores::providers::FAISSVectorStoreProvider>(
        config, std::make_shared<cache::detail::HashEmbeddings>());
  } else {
    config.org_id = "acme";
    config.vector_store.milvus.uri = argv[2];
    config.vector_store.milvus.fallback_dim = 16;
    config.vector_store.milvus.timeout = 5.0;
    config.api_keys_from_env = false;
    remote = std::make_shared<vectorstores::providers::MilvusVectorStoreProvider>(config);
  }
  auto cached = cache::CachingVectorProvider::create(remote, {.cache_dir = std::string(argv[3])});
  auto capture = mode == "milvus" ? std::make_unique<testing::LogCapture>(spdlog::level::info) : nullptr;
  for (int i = 0; i < n; ++i) {
    auto ids = cached->add_documents({core::Document{"document number " + std::to_string(i), Json::object(), std::nullopt}},
                                     {.org_id = mode == "milvus" ? std::optional<std::string>("acme") : std::nullopt});
    std::cout << ids[0] << "\n";
  }
  std::cout.flush();
  if (capture) {
    core::run_exit_hooks();
    for (const auto& m : capture->messages(cache::kLoggerName)) std::cout << m << "\n";
  }
  return 0;
}
