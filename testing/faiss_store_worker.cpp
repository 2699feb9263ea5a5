// A process that shares a FAISS store directory with others, for the multi-process tests of
// FaissStore.
//
//   faiss_store_worker <dir> writer <name> <milliseconds>
//       loads the store, then until the time is up: adds one to three documents "<name>-<n>", now
//       and then deletes one of its own earlier documents, and saves. After each successful save
//       it prints "ack <id>" for every document added and "del <id>" for every document deleted.
//   faiss_store_worker <dir> reader <name> <milliseconds>
//       loads the store over and over; prints "fail <error>" for a load that fails and finally
//       "loads <count>".
// Exit status: 0 when every save or load succeeded, 1 otherwise, 2 for bad arguments.
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "corvantis/vectorstores/providers/faiss_store.hpp"
#include "corvantis/vectorstores/providers/hash_embeddings.hpp"

namespace {

using corvantis::vectorstores::providers::FaissStore;
using corvantis::vectorstores::providers::HashEmbeddings;

int writer(const std::string& dir, const std::string& name, std::chrono::steady_clock::time_point until) {
  auto emb = std::make_shared<HashEmbeddings>(HashEmbeddings::Options{.dim = 16});
  std::shared_ptr<FaissStore> store;
  try {
    store = FaissStore::load_local(dir, emb);
  } catch (const std::exception& e) {
    std::printf("fail load: %s\n", e.what());
    return 1;
  }
  std::vector<std::string> mine;
  int n = 0;
  for (int round = 0; std::chrono::steady_clock::now() < until; ++round) {
    std::vector<corvantis::core::Document> docs;
    std::vector<std::string> added, deleted;
    for (int j = 0; j <= round % 3; ++j) {
      const std::string id = name + "-" + std::to_string(n++);
      docs.push_back({.page_content = "note " + id, .metadata = {{"writer", name}}, .id = id});
      added.push_back(id);
    }
    try {
      store->add_documents(docs, {});
      if (round % 4 == 3 && !mine.empty()) {
        const std::string victim = mine[static_cast<size_t>(round) % mine.size()];
        if (store->delete_({victim}) == 1) deleted.push_back(victim);
      }
      store->save_local(dir);
    } catch (const std::exception& e) {
      std::printf("fail save: %s\n", e.what());
      return 1;
    }
    for (const auto& id : added) {
      std::printf("ack %s\n", id.c_str());
      mine.push_back(id);
    }
    for (const auto& id : deleted) {
      std::printf("del %s\n", id.c_str());
      std::erase(mine, id);
    }
    std::fflush(stdout);
  }
  return 0;
}

int reader(const std::string& dir, std::chrono::steady_clock::time_point until) {
  auto emb = std::make_shared<HashEmbeddings>(HashEmbeddings::Options{.dim = 16});
  long loads = 0, failures = 0;
  while (std::chrono::steady_clock::now() < until) {
    try {
      FaissStore::load_local(dir, emb);
      ++loads;
    } catch (const std::exception& e) {
      ++failures;
      std::printf("fail %s\n", e.what());
    }
  }
  std::printf("loads %ld\n", loads);
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: faiss_store_worker <dir> writer|reader <name> <milliseconds>\n");
    return 2;
  }
  const std::string dir = argv[1], role = argv[2], name = argv[3];
  long ms = 0;
  try {
    ms = std::stol(argv[4]);
  } catch (const std::exception&) {
    std::fprintf(stderr, "bad milliseconds: %s\n", argv[4]);
    return 2;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  if (role == "writer") return writer(dir, name, until);
  if (role == "reader") return reader(dir, until);
  std::fprintf(stderr, "unknown role: %s\n", role.c_str());
  return 2;
}
