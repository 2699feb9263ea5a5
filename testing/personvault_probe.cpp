// A host process of the user memory for the tests that need a second process.
//   personvault_probe add    <data_dir> <index_dir> <cache_dir> <user_id> <org_id> <text>
//   personvault_probe search <data_dir> <index_dir> <cache_dir> <user_id> <org_id> <query> [level]
//   personvault_probe facts  <data_dir> <index_dir> <cache_dir> <users> <org_id> <n> [kill|landed-kill]
//   personvault_probe fact-search <data_dir> <index_dir> <cache_dir> <users> <org_id> <query> <k>
//   personvault_probe set-field <data_dir> <index_dir> <cache_dir> <user_id> <org_id> <key> <value>
//   personvault_probe get-field <data_dir> <index_dir> <cache_dir> <user_id> <org_id> <key>
// The FAISS provider (hash embeddings) loads the index directory; "search" prints one hit per line.
// "facts" builds the user memories of the comma-separated users in that order, then upserts n facts
// for each ("<user>-s<i>", "p", "o<i>"), prints the graph's database path and returns; with "kill"
// it kills itself with SIGKILL instead (run it with a long CV_CACHE_FLUSH_S so that the facts are
// still queued); with "landed-kill" it first waits until the graph holds every fact (replayed from
// the outbox), then kills itself. A user written "<user>@<dir>" is built with that data directory.
// "fact-search" prints, for each user, one line per fact found by fact_search: "<user> <subject>".
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "corvantis/agents/memory/personvault.hpp"
#include "corvantis/utils/memory_tools.hpp"
#include "corvantis/cache/stashmere.hpp"
#include "corvantis/stores/vectorstores/factory.hpp"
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
    if (mode == "facts" || mode == "fact-search") {
      std::vector<std::unique_ptr<agents::memory::Personvault>> memories;
      std::stringstream users(argv[5]);
      for (std::string user; std::getline(users, user, ',');) {
        agents::memory::PersonvaultOptions options;
        if (auto at = user.find('@'); at != std::string::npos) {
          options.data_dir = user.substr(at + 1);
          user.resize(at);
        }
        memories.push_back(std::make_unique<agents::memory::Personvault>(user, std::string(argv[6]), options));
      }
      if (mode == "fact-search") {
        for (auto& m : memories)
          for (const auto& hit : m->fact_search(argv[7], std::stoi(argv[8])))
            std::cout << m->user_id() << " " << hit.value("subject", "") << "\n";
        return 0;
      }
      const int n = std::stoi(argv[7]);
      for (auto& m : memories)
        for (int i = 0; i < n; ++i) m->upsert_fact(m->user_id() + "-s" + std::to_string(i), "p", "o" + std::to_string(i));
      const std::string end = argc > 8 ? argv[8] : "";
      if (end == "landed-kill") {
        for (auto& m : memories)
          while (m->caching_graph()->remote()->fetch_by_metadata({.org_id = m->org_id(), .filters = Json{{"user_id", m->user_id()}}}).size() <
                 static_cast<std::size_t>(n))
            usleep(10000);
      }
      if (end == "kill" || end == "landed-kill") {
        kill(getpid(), SIGKILL);
        pause();
      }
      if (!memories.empty()) std::cout << memories[0]->caching_graph()->remote()->db_path().value_or("") << "\n";
      return 0;
    }
    agents::memory::Personvault memory(argv[5], std::string(argv[6]));
    if (mode == "add") {
      std::cout << memory.add_semantic_item(argv[7]) << "\n";
    } else if (mode == "set-field" && argc > 8) {
      memory.set_profile_field(argv[7], Json(argv[8]));
    } else if (mode == "get-field") {
      std::cout << memory.get_profile_field(argv[7]).dump() << "\n";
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
