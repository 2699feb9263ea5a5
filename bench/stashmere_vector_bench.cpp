// Caching vector provider against the providers it wraps, side by side in one run.
//
// Search: a repeated CachingVectorProvider::similarity_search (answered by the query cache after
// the first call) against FAISSVectorStoreProvider::similarity_search on the same provider, over
// 10,000 documents of 128 dimensions (local hash embedding), k = 5. Target: at least 20x faster.
//
// Add: acknowledged CachingVectorProvider::add_documents (one document per call, as the memory
// tiers add) against direct MilvusVectorStoreProvider::add_documents over the fake Milvus server
// on 127.0.0.1; also the time from the first cached add until the server holds all N documents,
// which must not exceed the time the direct adds take. Target: acknowledged rate at least 20x.
//
// The sides alternate in rounds (which side goes first alternates too); the best round of each
// side is reported.
//
//   bench_stashmere_vector [--rounds=5] [--searches=200] [--adds=200]   (per round and side; Google
//                                                                        Benchmark's --benchmark_* flags are ignored)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_rounds.hpp"
#include "corvantis/cache/stashmere.hpp"
#include "corvantis/common/exit_hooks.hpp"
#include "corvantis/vectorstores/providers/faiss_store.hpp"
#include "corvantis/vectorstores/providers/flatindexer.hpp"
#include "corvantis/vectorstores/providers/vellumark.hpp"
#include "testing/fake_milvus.hpp"

namespace {

namespace fs = std::filesystem;
using corvantis::Json;
using corvantis::cache::CachingVectorProvider;
using corvantis::core::Document;
using namespace corvantis::vectorstores::providers;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  int searches = 200;
  int adds = 200;
  if (!corvantis_bench::take_count_options(argc, argv, {{"rounds", &rounds}, {"searches", &searches}, {"adds", &adds}}))
    return 2;
  setenv("CV_DISABLE_OPENAI_EMBEDDINGS", "1", 1);
  setenv("CV_CACHE_FLUSH_S", "0.05", 1);
  unsetenv("OPENAI_API_KEY");
  unsetenv("CV_OPENAI_API_KEY");
  char tmpl[] = "/tmp/stashmere_vector_bench_XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;

  // ---- search: 10k documents, 128 dimensions
  auto emb = std::make_shared<corvantis::cache::detail::HashEmbeddings>();
  {
    std::vector<Document> docs;
    std::vector<std::string> ids;
    for (int i = 0; i < 10000; ++i) {
      docs.push_back({"stored document number " + std::to_string(i), Json{{"user_id", "u" + std::to_string(i % 10)}},
                      std::nullopt});
      ids.push_back("d" + std::to_string(i));
    }
    FaissStore::from_documents(docs, emb, {.ids = ids})->save_local((dir / "faiss_index").string());
  }
  corvantis::utils::AgentConfig config;
  config.vector_store.index_path = (dir / "faiss_index").string();
  auto faiss = std::make_shared<FAISSVectorStoreProvider>(config, emb);
  auto cached = CachingVectorProvider::create(faiss, {.cache_dir = (dir / "cache").string()});
  const corvantis::vectorstores::SearchOptions opts{.k = 5, .user_id = "u3"};
  double best_cached = 1e30, best_direct = 1e30;
  for (int r = 0; r < rounds; ++r) {
    auto run_cached = [&] {
      const auto t0 = Clock::now();
      for (int i = 0; i < searches; ++i) cached->similarity_search("what is stored here", opts);
      return seconds_since(t0) / searches;
    };
    auto run_direct = [&] {
      const auto t0 = Clock::now();
      for (int i = 0; i < searches; ++i) faiss->similarity_search("what is stored here", opts);
      return seconds_since(t0) / searches;
    };
    const auto [c, d] = corvantis_bench::in_turn(r, run_cached, run_direct);
    std::printf("search round %d: cached %.2f us, FAISS provider %.2f us\n", r, c * 1e6, d * 1e6);
    best_cached = std::min(best_cached, c);
    best_direct = std::min(best_direct, d);
  }
  std::printf("search best: cached %.2f us, FAISS provider %.2f us, ratio %.1fx (target >= 20x)\n",
              best_cached * 1e6, best_direct * 1e6, best_direct / best_cached);

  // ---- add: Milvus provider over the fake server
  corvantis::testing::FakeMilvusServer server;
  server.start();
  auto milvus_for = [&](const std::string& prefix) {
    corvantis::utils::AgentConfig c;
    c.org_id = prefix;
    c.vector_store.milvus.uri = server.uri();
    c.vector_store.milvus.fallback_dim = 128;
    c.vector_store.milvus.timeout = 10.0;
    c.api_keys_from_env = false;
    return std::make_shared<MilvusVectorStoreProvider>(c);
  };
  auto direct = milvus_for("direct");
  auto behind = milvus_for("cached");
  auto wrapper = CachingVectorProvider::create(behind, {.cache_dir = (dir / "cache").string()});
  // Warm both collections.
  direct->add_documents({{"warm", Json::object(), std::nullopt}}, {.ids = std::vector<std::string>{"warm"}});
  wrapper->add_documents({{"warm", Json::object(), std::nullopt}}, {.ids = std::vector<std::string>{"warm"}});
  auto cached_count = [&] {
    size_t n = 0;
    for (const auto& [org, name] : behind->collection_names()) n += server.entity_count(name);
    return n;
  };
  while (cached_count() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  double best_ack = 0, best_direct_rate = 0, worst_drain_over_direct = 0;
  size_t expected = 1;
  for (int r = 0; r < rounds; ++r) {
    auto run_direct = [&] {
      const auto t0 = Clock::now();
      for (int i = 0; i < adds; ++i) {
        const std::string id = "r" + std::to_string(r) + "-" + std::to_string(i);
        direct->add_documents({{"direct document " + id, Json::object(), std::nullopt}},
                              {.ids = std::vector<std::string>{id}});
      }
      return seconds_since(t0);
    };
    double ack = 0, drain = 0;
    auto run_cached = [&] {
      const auto t0 = Clock::now();
      for (int i = 0; i < adds; ++i) {
        const std::string id = "r" + std::to_string(r) + "-" + std::to_string(i);
        wrapper->add_documents({{"cached document " + id, Json::object(), std::nullopt}},
                               {.ids = std::vector<std::string>{id}});
      }
      ack = seconds_since(t0);
      expected += static_cast<size_t>(adds);
      while (cached_count() < expected) std::this_thread::sleep_for(std::chrono::microseconds(200));
      drain = seconds_since(t0);
    };
    double d = 0;
    corvantis_bench::in_turn(r, [&] { d = run_direct(); }, run_cached);
    std::printf("add round %d: direct %.0f docs/s (%.3f s), acknowledged %.0f docs/s, all on the server after %.3f s\n",
                r, adds / d, d, adds / ack, drain);
    best_direct_rate = std::max(best_direct_rate, adds / d);
    best_ack = std::max(best_ack, adds / ack);
    worst_drain_over_direct = std::max(worst_drain_over_direct, drain / d);
  }
  std::printf("add best: acknowledged %.0f docs/s, direct %.0f docs/s, ratio %.1fx (target >= 20x)\n", best_ack,
              best_direct_rate, best_ack / best_direct_rate);
  std::printf("add: time until the server holds all N / direct time, worst round: %.2f (target <= 1)\n",
              worst_drain_over_direct);
  corvantis::core::run_exit_hooks();
  server.stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
