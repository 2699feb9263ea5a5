// A host process for the exit tests of the caching vector provider. Both modes add n documents,
// print their ids and return from main, so the caching layer's exit hooks run from atexit.
//   stashmere_vector_child faiss <index_dir> <cache_root> <n>
//     wraps the FAISS provider loaded from index_dir (its own configuration; no module
//     configuration is set): the exit hooks flush and save where the provider loaded from.
//   stashmere_vector_child milvus <uri> <cache_root> <n>
//     wraps the Milvus provider at uri. Before it returns it prints "returning_at=" and the
//     monotonic clock in nanoseconds; after the exit hooks have run it prints the caching layer's
//     log lines of info level and above, one per line after "log: ".
//   stashmere_vector_child faiss-delete <index_dir> <cache_root> <id> exit|kill
//     wraps the FAISS provider loaded from index_dir, deletes the id through the wrapper, waits
//     until the flush thread holds nothing more, prints "deleted <count>" and then returns from
//     main (exit) or kills itself with SIGKILL (kill: no exit hook runs).
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "corvantis/cache/stashmere.hpp"
#include "corvantis/common/exit_hooks.hpp"
#include "corvantis/vectorstores/providers/flatindexer.hpp"
#include "corvantis/vectorstores/providers/vellumark.hpp"
#include "testing/log_capture.hpp"

namespace {

// Kept for the whole exit: read by the atexit handler registered first, which runs last.
corvantis::testing::LogCapture* capture = nullptr;

void print_captured() {
  if (!capture) return;
  for (const auto& m : capture->messages(corvantis::cache::kLoggerName)) std::printf("log: %s\n", m.c_str());
  std::fflush(stdout);
}

int delete_and_end(int argc, char** argv) {
  using namespace corvantis;
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s faiss-delete <index_dir> <cache_root> <id> exit|kill\n", argv[0]);
    return 2;
  }
  utils::AgentConfig config;
  config.vector_store.index_path = argv[2];
  auto remote = std::make_shared<vectorstores::providers::FAISSVectorStoreProvider>(
      config, std::make_shared<cache::detail::HashEmbeddings>());
  auto cached = cache::CachingVectorProvider::create(remote, {.cache_dir = std::string(argv[3])});
  const std::size_t n = cached->delete_({.ids = {argv[4]}});
  // The flush has run once nothing is queued or being flushed (bounded, so a fault ends the child).
  for (int i = 0; i < 2000 && cached->flusher().pending_count() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::cout << "deleted " << n << std::endl;
  if (std::string(argv[5]) == "kill") std::raise(SIGKILL);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvantis;
  if (argc > 1 && std::string(argv[1]) == "faiss-delete") return delete_and_end(argc, argv);
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s faiss|milvus <path-or-uri> <cache_root> <n>\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const int n = std::stoi(argv[4]);
  capture = new testing::LogCapture(spdlog::level::info);
  std::atexit(&print_captured);
  // A hook registered before the caching layer logs anything: the hook registry's atexit handler
  // then comes before every static of the caching layer, as in a host that set up other parts
  // first, so the layer's exit hooks run after those statics would have been destroyed.
  core::register_exit_hook("child", [] {});
  std::shared_ptr<vectorstores::VectorStore> remote;
  utils::AgentConfig config;
  if (mode == "faiss") {
    config.vector_store.index_path = argv[2];
    remote = std::make_shared<vectorstores::providers::FAISSVectorStoreProvider>(
        config, std::make_shared<cache::detail::HashEmbeddings>());
  } else {
    config.org_id = "acme";
    config.vector_store.milvus.uri = argv[2];
    config.vector_store.milvus.fallback_dim = 16;
    config.vector_store.milvus.timeout = 30.0;
    config.api_keys_from_env = false;
    remote = std::make_shared<vectorstores::providers::MilvusVectorStoreProvider>(config);
  }
  auto cached = cache::CachingVectorProvider::create(remote, {.cache_dir = std::string(argv[3])});
  for (int i = 0; i < n; ++i) {
    auto ids = cached->add_documents({core::Document{"document number " + std::to_string(i), Json::object(), std::nullopt}},
                                     {.org_id = mode == "milvus" ? std::optional<std::string>("acme") : std::nullopt});
    std::cout << ids[0] << "\n";
  }
  if (mode == "milvus") {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    std::cout << "returning_at=" << std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() << "\n";
  }
  std::cout.flush();
  return 0;
}
