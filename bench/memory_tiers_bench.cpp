// The organisation memory against the caching wrapper underneath it, side by side in one run.
//
// Setup: a FAISS index (hash embeddings, 128 dimensions) holding 10,000 items of organisation
// "acme" as Guildvault writes them (user_id SYSTEM_USER_ID, org_id, role_level, created_at), loaded
// by the FAISS provider that the factory hands out, and Guildvault("acme") over it.
//
// Add: Guildvault::add_semantic_item(text) against CachingVectorProvider::add_documents with an
// equal document (same metadata keys, the tier's id, allow_update false, org_id). Target: the tier
// costs at most 1.5x the wrapper call.
// Search: Guildvault::semantic_search(query) against CachingVectorProvider::similarity_search with
// the same options (k 8, org_id, caller_role_level 10, user_id SYSTEM_USER_ID), every query new, so
// every call misses the query cache. Target: at most 1.2x.
//
// Rounds alternate which side goes first; the report gives each round and the median per-call
// time of each side over the rounds, and the ratio of the medians. Adds are timed in the calling
// thread's CPU time, searches (FAISS may search on several threads) in wall time. Queued
// additions are not flushed during the rounds (long flush interval): a flush beside one side's
// round would be charged to that side.
//
//   bench_memory_tiers [--rounds=15] [--adds=300] [--searches=40]   (per round and side; Google
//                                                                    Benchmark's --benchmark_* flags are ignored)
// Ends with status 3 when a target is missed.
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_rounds.hpp"
#include "corvantis/stores/memory/constants.hpp"
#include "corvantis/agents/memory/guildvault.hpp"
#include "corvantis/stores/memory/types.hpp"
#include "corvantis/utils/memory_tools.hpp"
#include "corvantis/cache/stashmere.hpp"
#include "corvantis/common/exit_hooks.hpp"
#include "corvantis/common/hashing.hpp"
#include "corvantis/stores/vectorstores/factory.hpp"
#include "corvantis/vectorstores/providers/faiss_store.hpp"
#include "corvantis/vectorstores/providers/flatindexer.hpp"

namespace {

namespace fs = std::filesystem;
using corvantis::Json;
using corvantis::core::Document;
using namespace corvantis::vectorstores::providers;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// CPU time of the calling thread: an add runs entirely on it, and other processes on a shared
// machine do not inflate it.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

using corvantis_bench::median;

}  // namespace

int main(int argc, char** argv) {
  int rounds = 15;
  int adds = 300;
  int searches = 40;
  if (!corvantis_bench::take_count_options(argc, argv, {{"rounds", &rounds}, {"adds", &adds}, {"searches", &searches}}))
    return 2;
  setenv("CV_DISABLE_OPENAI_EMBEDDINGS", "1", 1);
  // The queued additions stay queued: a flush (a FAISS write and a save of the whole store) running
  // beside one side's round would be measured as that side's cost.
  setenv("CV_CACHE_FLUSH_S", "3600", 1);
  setenv("CV_CACHE_BATCH", "1000000", 1);
  unsetenv("OPENAI_API_KEY");
  unsetenv("CV_OPENAI_API_KEY");
  char tmpl[] = "/tmp/memory_tiers_bench_XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  const std::string system_user(corvantis::agents::memory::SYSTEM_USER_ID);

  auto emb = std::make_shared<corvantis::cache::detail::HashEmbeddings>();
  {
    std::vector<Document> docs;
    std::vector<std::string> ids;
    for (int i = 0; i < 10000; ++i) {
      const std::string text = "organisation record number " + std::to_string(i);
      docs.push_back({text,
                      Json{{"role_level", i % 4},
                           {"created_at", corvantis::agents::memory::utc_now_created_at()},
                           {"user_id", system_user},
                           {"org_id", "acme"}},
                      std::nullopt});
      ids.push_back(corvantis::core::sha256_hex("acme|" + text));
    }
    FaissStore::from_documents(docs, emb, {.ids = ids})->save_local((dir / "faiss_index").string());
  }
  corvantis::vectorstores::VectorStoreFactory::register_provider(
      "faiss_bench", [emb](const corvantis::utils::AgentConfig& c) -> std::shared_ptr<corvantis::vectorstores::VectorStore> {
        return std::make_shared<FAISSVectorStoreProvider>(c, emb);
      });
  corvantis::utils::AgentConfig config;
  config.data_dir = (dir / "data").string();
  config.cache_dir = (dir / "cache").string();
  config.vector_store.provider = "faiss_bench";
  config.vector_store.index_path = (dir / "faiss_index").string();
  config.api_keys_from_env = false;
  corvantis::agents::tools::set_module_config(config);

  corvantis::agents::memory::Guildvault org("acme");
  auto wrapper = org.caching_provider();
  // The flush thread writes the first queued item at once; let it, so that later items stay queued.
  org.add_semantic_item("warm up");
  while (wrapper->flusher().pending_count() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));

  // ---- add
  std::vector<double> tier_add, wrapper_add;
  for (int r = 0; r < rounds; ++r) {
    auto run_tier = [&] {
      const double t0 = thread_cpu_seconds();
      for (int i = 0; i < adds; ++i)
        org.add_semantic_item("tier item " + std::to_string(r) + "-" + std::to_string(i), Json{{"role_level", 1}});
      return (thread_cpu_seconds() - t0) / adds;
    };
    auto run_wrapper = [&] {
      const double t0 = thread_cpu_seconds();
      for (int i = 0; i < adds; ++i) {
        const std::string text = "wrap item " + std::to_string(r) + "-" + std::to_string(i);
        const std::string id = corvantis::core::sha256_hex("acme|" + text);
        Json meta = {{"role_level", 1},
                     {"created_at", corvantis::agents::memory::utc_now_created_at()},
                     {"user_id", system_user},
                     {"org_id", "acme"}};
        wrapper->add_documents({Document{text, std::move(meta), id}},
                               {.ids = std::vector<std::string>{id}, .allow_update = false, .org_id = "acme"});
      }
      return (thread_cpu_seconds() - t0) / adds;
    };
    const auto [t, w] = corvantis_bench::in_turn(r, run_tier, run_wrapper);
    std::printf("add round %d: Guildvault %.2f us, wrapper %.2f us, ratio %.2f\n", r, t * 1e6, w * 1e6, t / w);
    tier_add.push_back(t);
    wrapper_add.push_back(w);
  }
  const double add_ratio = median(tier_add) / median(wrapper_add);
  std::printf("add median: Guildvault %.2f us, wrapper %.2f us, ratio %.2f (target <= 1.5)\n",
              median(tier_add) * 1e6, median(wrapper_add) * 1e6, add_ratio);

  // ---- search on cache misses
  const corvantis::vectorstores::SearchOptions opts{
      .k = 8, .org_id = "acme", .caller_role_level = 10, .user_id = system_user};
  std::vector<double> tier_search, wrapper_search;
  size_t hits = 0;
  for (int r = 0; r < rounds; ++r) {
    auto run_tier = [&] {
      const auto t0 = Clock::now();
      for (int i = 0; i < searches; ++i)
        hits += org.semantic_search("tier query " + std::to_string(r) + "-" + std::to_string(i)).size();
      return seconds_since(t0) / searches;
    };
    auto run_wrapper = [&] {
      const auto t0 = Clock::now();
      for (int i = 0; i < searches; ++i)
        hits += wrapper->similarity_search("wrap query " + std::to_string(r) + "-" + std::to_string(i), opts).size();
      return seconds_since(t0) / searches;
    };
    const auto [t, w] = corvantis_bench::in_turn(r, run_tier, run_wrapper);
    std::printf("search round %d: Guildvault %.1f us, wrapper %.1f us, ratio %.3f\n", r, t * 1e6, w * 1e6, t / w);
    tier_search.push_back(t);
    wrapper_search.push_back(w);
  }
  const double search_ratio = median(tier_search) / median(wrapper_search);
  std::printf("search median: Guildvault %.1f us, wrapper %.1f us, ratio %.3f (target <= 1.2); %zu hits\n",
              median(tier_search) * 1e6, median(wrapper_search) * 1e6, search_ratio, hits);

  corvantis::core::run_exit_hooks();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return add_ratio <= 1.5 && search_ratio <= 1.2 ? 0 : 3;
}
