// The cache-hit path of Mindmint::get_llm_model on 1 and 8 threads (ns per call), next to the
// bare work any hit needs (the API-key lookup of the configuration and one map lookup under a
// shared lock), so the factory's own cost shows as a ratio.
#include <benchmark/benchmark.h>

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "corvantis/core/chat_model.hpp"
#include "corvantis/llm/mindmint.hpp"

namespace {

using corvantis::llm::mindmint::ClientComponents;
using corvantis::llm::mindmint::Mindmint;

// A model that answers every call at once: the ping costs nothing and needs no service.
class InstantModel : public corvantis::core::ChatModel {
 protected:
  corvantis::core::AIMessage do_invoke(const std::vector<corvantis::core::Message>&,
                                       const corvantis::core::InvokeOptions&) const override {
    return corvantis::core::AIMessage("pong");
  }
};

corvantis::utils::AgentConfig& bench_config() {
  static corvantis::utils::AgentConfig* cfg = [] {
    auto* c = new corvantis::utils::AgentConfig();
    c->llm.provider = "openai";
    c->llm.model_name = "gpt-4.1";
    c->api_keys_from_env = false;
    c->api_keys["openai"] = corvantis::utils::SecretStr("sk-bench-key-0123456789");
    ClientComponents comps;
    comps.openai = [](const std::optional<std::string>&, const std::string&, std::optional<double>) {
      return std::shared_ptr<corvantis::core::ChatModel>(std::make_shared<InstantModel>());
    };
    Mindmint::set_components(comps);
    Mindmint::get_llm_model({.config = c});  // build and ping once: every later call is a hit
    return c;
  }();
  return *cfg;
}

void BM_GetLlmModelCacheHit(benchmark::State& state) {
  const auto& cfg = bench_config();
  for (auto _ : state) {
    auto client = Mindmint::get_llm_model({.config = &cfg});
    benchmark::DoNotOptimize(client);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetLlmModelCacheHit)->Threads(1)->Threads(8)->UseRealTime();

// Baseline: what any hit must do at least.
struct BaselineCache {
  std::shared_mutex mu;
  std::unordered_map<std::string, std::shared_ptr<corvantis::core::ChatModel>> map;
};

BaselineCache& baseline() {
  static BaselineCache* b = [] {
    auto* c = new BaselineCache();
    c->map["openai|gpt-4.1|sk-bench-key-0123456789"] = std::make_shared<InstantModel>();
    return c;
  }();
  return *b;
}

void BM_BaselineKeyAndSharedLookup(benchmark::State& state) {
  const auto& cfg = bench_config();
  BaselineCache& b = baseline();
  for (auto _ : state) {
    std::string key = *cfg.llm.provider + "|" + *cfg.llm.model_name + "|" + cfg.get_api_key(cfg.llm.provider);
    std::shared_lock l(b.mu);
    auto client = b.map.find(key)->second;
    benchmark::DoNotOptimize(client);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselineKeyAndSharedLookup)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
