// Context assembly against minimal references, in one run, the two sides alternating in rounds
// (round r of one side, then round r of the other); ratios are taken between the medians.
//
// - select_<N>: Briefloom::select_chunks (de-duplicate, order, pack) on N candidates (80 and
//   8,000; half of them repeat an earlier text, token counts precomputed) against ref: the same
//   three steps written plainly here (std::unordered_map, std::stable_sort, greedy pack).
//   Target: at most 1.25x.
// - build: Briefloom::build_context (k_per_tier 20) with a 10,000-turn thread and 1,000 items in
//   each long-term tier, warm, against searches: the four scored searches on tier objects built
//   once. Real FAISS provider with hash embeddings, real DuckDB files, temporary directory.
//   Target: at most 2x.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "corvantis/agents/memory/banterhold.hpp"
#include "corvantis/agents/memory/commonvault.hpp"
#include "corvantis/agents/memory/guildvault.hpp"
#include "corvantis/agents/memory/personvault.hpp"
#include "corvantis/stores/memory/types.hpp"
#include "corvantis/utils/memory_tools.hpp"
#include "corvantis/cache/stashmere.hpp"
#include "corvantis/context/briefloom.hpp"
#include "corvantis/context/tallykit.hpp"
#include "corvantis/common/exit_hooks.hpp"
#include "corvantis/common/logging.hpp"
#include "corvantis/stores/vectorstores/factory.hpp"
#include "corvantis/vectorstores/providers/faiss_store.hpp"
#include "corvantis/vectorstores/providers/flatindexer.hpp"
#include "bench/bench_rounds.hpp"

namespace {

namespace fs = std::filesystem;
using corvantis::Json;
using corvantis::context::Briefloom;
using corvantis::context::MemoryChunk;
namespace memory = corvantis::agents::memory;

// An odd count, so median() returns the middle round's own time (index 4 of the 9 sorted) instead
// of averaging two.
constexpr int kRounds = 9;
constexpr double kRoundSeconds = 0.1;
const std::vector<int> kSizes = {80, 8000};
constexpr int kThreadTurns = 10000;
constexpr int kTierItems = 1000;
// BM_Searches asks each tier for this many hits. It has to equal the per-tier k that build_context
// works with, or the two sides of the build ratio would do different amounts of searching.
constexpr int kK = 20;

// ---- select

std::vector<MemoryChunk> candidates(int n) {
  static const char* tiers[] = {"thread", "user", "org", "global"};
  // The fixed seed gives each run the same repeats and scores, so ratios from separate runs refer
  // to the same input.
  std::mt19937 rng(42);
  std::uniform_real_distribution<double> score(0.0, 3.0);
  std::vector<MemoryChunk> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    // Every second candidate repeats an earlier text.
    const int id = (i % 2 == 1) ? static_cast<int>(rng() % (i / 2 + 1)) : i / 2;
    // An odd i draws an id from those already used: i = 5 picks from 0..2, the texts of i = 0, 2
    // and 4. An even n therefore holds n / 2 distinct texts.
    std::string text = "memory item number " + std::to_string(id) + " about the quarterly planning meeting";
    // Counted before the next line moves the text away.
    const std::int64_t tokens = corvantis::context::count_tokens(text);
    // The tier index splits the list into four equal blocks: with n = 80, i = 0..19 is "thread",
    // 20..39 "user" and 60..79 "global".
    out.push_back({std::move(text), score(rng), tokens, tiers[(i * 4) / n]});
  }
  return out;
}

// Builds the list for n once and hands the same one to both sides. The reference stays valid when
// another size is added, since a std::map does not move its elements.
const std::vector<MemoryChunk>& cands(int n) {
  static std::map<int, std::vector<MemoryChunk>> all;
  auto it = all.find(n);
  if (it == all.end()) it = all.emplace(n, candidates(n)).first;
  return it->second;
}

// The budget takes about half of the distinct texts.
std::int64_t budget_of(int n) { return static_cast<std::int64_t>(n) / 4 * 10; }

// Works on pointers and string views into `cs`, which must stay unchanged during the call; only
// the texts that are picked get copied into the result.
std::vector<std::string> reference_select(const std::vector<MemoryChunk>& cs, std::int64_t budget) {
  std::unordered_map<std::string_view, std::size_t> pos;
  std::vector<const MemoryChunk*> order;
  for (const auto& c : cs) {
    // order.size() is read before the push below, so a new text is mapped to the slot its pointer
    // is about to take.
    auto [it, inserted] = pos.try_emplace(c.text, order.size());
    if (inserted) {
      order.push_back(&c);
    } else if (c.score > order[it->second]->score) {
      // The better-scored repeat takes over the slot of the first occurrence. On an equal score
      // the earlier chunk stays, and the slot number in `pos` remains right either way.
      order[it->second] = &c;
    }
  }
  // Stable, so chunks with equal scores keep the order in which their texts first appeared.
  std::stable_sort(order.begin(), order.end(), [](const MemoryChunk* a, const MemoryChunk* b) { return a->score > b->score; });
  std::vector<std::string> out;
  std::int64_t used = 0;
  for (const MemoryChunk* c : order) {
    // Skips instead of stopping, because a smaller chunk further down may still fit: with a budget
    // of 20 and counts 15, 8, 5 it takes 15, passes over 8 and takes 5.
    if (used + c->tokens > budget) continue;
    used += c->tokens;
    out.push_back(c->text);
  }
  return out;
}

void BM_Select(benchmark::State& state, int n) {
  const auto& cs = cands(n);
  for (auto _ : state) {
    // The budget is 200 tokens for n = 80 and 20,000 for n = 8,000; BM_SelectRef passes the same
    // value.
    auto sel = Briefloom::select_chunks(cs, budget_of(n));
    benchmark::DoNotOptimize(sel.chunks.data());
  }
}

void BM_SelectRef(benchmark::State& state, int n) {
  const auto& cs = cands(n);
  for (auto _ : state) {
    auto texts = reference_select(cs, budget_of(n));
    benchmark::DoNotOptimize(texts.data());
  }
}

// ---- build_context

fs::path g_dir;
// Serves both as the topics written into the stored texts and as the queries. Taken modulo 8, each
// topic occurs in 1,250 turns and in 125 items of each long-term tier.
const std::vector<std::string> kQueries = {"quarterly plan", "travel policy", "office hours", "budget review",
                                           "release notes", "customer feedback", "hiring plan", "security audit"};

// The store saved at the index path and the registered provider both get their embedder here, so
// their vectors are made the same way.
std::shared_ptr<corvantis::vectorstores::providers::Embedder> hash_embedding() {
  return std::make_shared<corvantis::cache::detail::HashEmbeddings>();
}

// Pointers, so that the objects can be made after the configuration is set and dropped before the
// directory is deleted. The global tier is absent because it is reached through
// Commonvault::instance().
struct Tiers {
  std::unique_ptr<memory::Banterhold> thread;
  std::unique_ptr<memory::Personvault> user;
  std::unique_ptr<memory::Guildvault> org;
};
Tiers g_tiers;
Briefloom g_loom(1000000);
// Shared by BM_Build and BM_Searches and never reset, so the queries keep rotating across rounds
// instead of restarting at the first one.
std::size_t g_q = 0;

void setup_tiers() {
  const std::string data = (g_dir / "data").string();
  const std::string index = (g_dir / "faiss_index").string();
  corvantis::vectorstores::providers::FaissStore(hash_embedding()).save_local(index);
  corvantis::vectorstores::VectorStoreFactory::register_provider(
      "faiss_hash", [](const corvantis::utils::AgentConfig& c) -> std::shared_ptr<corvantis::vectorstores::VectorStore> {
        return std::make_shared<corvantis::vectorstores::providers::FAISSVectorStoreProvider>(c, hash_embedding());
      });
  corvantis::utils::AgentConfig c;
  c.data_dir = data;
  c.cache_dir = (g_dir / "cache").string();
  c.org_id = "acme";
  c.vector_store.provider = "faiss_hash";
  c.vector_store.index_path = index;
  c.api_keys_from_env = false;
  // Comes before the first tier object: none of the constructors below is handed a directory or a
  // provider name.
  corvantis::agents::tools::set_module_config(c);

  g_tiers.thread = std::make_unique<memory::Banterhold>(
      memory::BanterholdOptions{.user_id = "u1", .thread_id = "t1", .org_id = "acme"});
  for (int i = 0; i < kThreadTurns; ++i)
    g_tiers.thread->add("turn " + std::to_string(i) + " on " + kQueries[i % kQueries.size()]);
  std::fprintf(stderr, "setup: thread of %d turns ready\n", kThreadTurns);
  g_tiers.user = std::make_unique<memory::Personvault>("u1", "acme");
  g_tiers.org = std::make_unique<memory::Guildvault>("acme");
  auto& global = memory::Commonvault::instance();
  // The user items in one batch with the metadata the user tier writes (its own add saves the
  // store after every item, which is not what is measured here).
  std::vector<corvantis::core::Document> user_docs;
  std::vector<std::string> user_ids;
  for (int i = 0; i < kTierItems; ++i) {
    const std::string text = "user note " + std::to_string(i) + " on " + kQueries[i % kQueries.size()];
    // Role levels cycle through 0, 1 and 2, and the measured calls ask with level 2, the highest
    // stored. Creation times step back a minute per item, so the last is 999 minutes (about 16.7
    // hours) old.
    user_docs.push_back({text, Json{{"user_id", "u1"}, {"org_id", "acme"}, {"role_level", i % 3},
                                    {"created_at", memory::created_at_text(std::chrono::system_clock::now() -
                                                                           std::chrono::minutes(i))}}});
    // Ids run parallel to user_docs and come from the tier's own id function, as the batch goes
    // directly to the provider.
    user_ids.push_back(g_tiers.user->_det_id(text));
  }
  g_tiers.user->remote_provider()->add_documents(user_docs, {.ids = user_ids, .org_id = "acme"});
  for (int i = 0; i < kTierItems; ++i) {
    const std::string topic = kQueries[i % kQueries.size()];
    g_tiers.org->add_semantic_item("org item " + std::to_string(i) + " on " + topic, Json{{"role_level", i % 3}});
    global.add_document("global item " + std::to_string(i) + " on " + topic);
  }
  std::fprintf(stderr, "setup: tier items added\n");
  // Organisation and global items are searched in the provider: wait for the flush.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < end) {
    // k equals the number of items, so a full count means that all of them can be found. Caller
    // level 10 lies above every stored level, and the global tier is queried only once the
    // organisation tier is complete.
    if (g_tiers.org->scored_search("org item 999", {.caller_role_level = 10, .k = kTierItems}).size() ==
            static_cast<std::size_t>(kTierItems) &&
        global.scored_search("global item", {.k = kTierItems}).size() == static_cast<std::size_t>(kTierItems))
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Reached after 120 seconds without full counts; stopping here keeps the build rounds from
  // running on partly filled tiers.
  throw std::runtime_error("the caching layer did not flush the tier items");
}

void BM_Build(benchmark::State& state) {
  for (auto _ : state) {
    const std::string& q = kQueries[g_q++ % kQueries.size()];
    auto texts = g_loom.build_context(q, {.thread_id = "t1", .user_id = "u1", .org_id = "acme", .user_role_level = 2});
    benchmark::DoNotOptimize(texts.data());
  }
}

// The reference for BM_Build: the same user, organisation, role level and query rotation, but only
// the four searches one after another, without assembling a context.
void BM_Searches(benchmark::State& state) {
  auto& global = memory::Commonvault::instance();
  for (auto _ : state) {
    const std::string& q = kQueries[g_q++ % kQueries.size()];
    auto a = g_tiers.thread->similarity_search_with_score(q, kK);
    auto b = g_tiers.user->scored_search(q, {.caller_role_level = 2, .k = kK});
    auto c = g_tiers.org->scored_search(q, {.caller_role_level = 2, .k = kK});
    auto d = global.scored_search(q, {.k = kK});
    benchmark::DoNotOptimize(a.data());
    benchmark::DoNotOptimize(b.data());
    benchmark::DoNotOptimize(c.data());
    benchmark::DoNotOptimize(d.data());
  }
}

using corvantis_bench::median;
using corvantis_bench::RoundReporter;

}  // namespace

int main(int argc, char** argv) {
  ::setenv("OMP_NUM_THREADS", "1", 1);
  ::setenv("CV_DISABLE_OPENAI_EMBEDDINGS", "1", 1);
  ::setenv("CV_THREAD_PERSIST_EVERY", "1000000000", 1);
  ::setenv("CV_CACHE_FLUSH_S", "0.05", 1);
  ::unsetenv("OPENAI_API_KEY");
  ::unsetenv("CV_OPENAI_API_KEY");
  ::unsetenv("CV_CONFIG_FILE");
  corvantis::core::set_log_level(spdlog::level::warn);
  char tmpl[] = "/tmp/briefloom_bench_XXXXXX";
  // mkdtemp writes the final name over the X's, which is why `tmpl` is a writable array and not a
  // pointer to a literal.
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  g_dir = tmpl;

  // Rounds form the outer loop, so the samples of each comparison are spread over the whole run.
  // RoundReporter splits the names at the slashes: "select_80/briefloom/round:0" is filed under
  // comparison "select_80", side "briefloom".
  for (int round = 0; round < kRounds; ++round) {
    const std::string suffix = "/round:" + std::to_string(round);
    for (int n : kSizes) {
      const std::string cmp = "select_" + std::to_string(n);
      benchmark::RegisterBenchmark((cmp + "/briefloom" + suffix).c_str(), BM_Select, n)
          ->MinTime(kRoundSeconds)->Unit(benchmark::kMicrosecond)->UseRealTime();
      benchmark::RegisterBenchmark((cmp + "/ref" + suffix).c_str(), BM_SelectRef, n)
          ->MinTime(kRoundSeconds)->Unit(benchmark::kMicrosecond)->UseRealTime();
    }
    benchmark::RegisterBenchmark(("build/briefloom" + suffix).c_str(), BM_Build)
        ->MinTime(kRoundSeconds)->Unit(benchmark::kMicrosecond)->UseRealTime();
    benchmark::RegisterBenchmark(("build/ref" + suffix).c_str(), BM_Searches)
        ->MinTime(kRoundSeconds)->Unit(benchmark::kMicrosecond)->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  for (int n : kSizes) cands(n);
  setup_tiers();
  std::fprintf(stderr, "setup: flushed\n");
  // Warm: one call before the rounds.
  {
    // The result is dropped and g_q is not advanced, so the measured rotation still begins at the
    // first query.
    g_loom.build_context("warm up", {.thread_id = "t1", .user_id = "u1", .org_id = "acme", .user_role_level = 2});
  }
  RoundReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  // Keys must match the comparison names registered above; a name without an entry prints a target
  // of 0.00. Targets are only printed and do not affect the exit status.
  const std::map<std::string, double> targets = {{"select_80", 1.25}, {"select_8000", 1.25}, {"build", 2.0}};
  for (const auto& [cmp, sides] : reporter.times) {
    auto ours = sides.find("briefloom");
    auto ref = sides.find("ref");
    // A command-line filter can leave out one side, and then there is no ratio to take.
    if (ours == sides.end() || ref == sides.end()) continue;
    const double o = median(ours->second), r = median(ref->second);
    const auto t = targets.find(cmp);
    std::printf("ratio %s: briefloom %.2f us / reference %.2f us = %.3fx (medians of %zu rounds; target <= %.2fx)\n",
                cmp.c_str(), o, r, o / r, ours->second.size(), t == targets.end() ? 0.0 : t->second);
  }
  benchmark::Shutdown();
  // Teardown order matters: the tier objects go first, then the exit hooks run, and the directory
  // is removed last, so that its files still exist during both.
  g_tiers = Tiers{};
  corvantis::core::run_exit_hooks();
  std::error_code ec;
  // With the error_code overload a failed removal does not throw, and the program still returns 0.
  fs::remove_all(g_dir, ec);
  return 0;
}
