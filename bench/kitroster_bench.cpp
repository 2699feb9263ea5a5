// Tool registry: registration and lookup with 10,000 tools; loading 50 tool modules from a
// directory (copies of the shipped calculator module, each executed from its file).
#include <benchmark/benchmark.h>

#include <filesystem>

#include "corvantis/common/logging.hpp"
#include "corvantis/core/tools.hpp"
#include "corvantis/registry/kitroster.hpp"

namespace {
using namespace corvantis;
namespace fs = std::filesystem;

// Names run from tool_0 to tool_(n-1); BM_Lookup10k rebuilds the same pattern, so changing it only
// here would make the lookups ask for unregistered names.
std::vector<core::ToolPtr> make_tools(int n) {
  std::vector<core::ToolPtr> tools;
  tools.reserve(n);
  for (int i = 0; i < n; ++i)
    tools.push_back(core::Tool::make("tool_" + std::to_string(i), [](const std::string& s) -> Json { return s; },
                                     "Benchmark tool " + std::to_string(i)));
  return tools;
}

void BM_Register10k(benchmark::State& state) {
  core::set_log_level(spdlog::level::warn);
  // Built before the timed loop, so that creating names and callables is not charged to
  // registration.
  auto tools = make_tools(10000);
  for (auto _ : state) {
    // A fresh registry per iteration keeps every name new to it; its construction and destruction
    // are timed too.
    registry::Kitroster reg{utils::AgentConfig{}};
    for (auto& t : tools) reg.register_tool(t);
    benchmark::DoNotOptimize(reg.size());
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_Register10k)->Unit(benchmark::kMillisecond);

void BM_Lookup10k(benchmark::State& state) {
  core::set_log_level(spdlog::level::warn);
  registry::Kitroster reg{utils::AgentConfig{}};
  for (auto& t : make_tools(10000)) reg.register_tool(t);
  int i = 0;
  // Prepared up front so that the loop times no string building.
  const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (int k = 0; k < 10000; ++k) v.push_back("tool_" + std::to_string(k));
    return v;
  }();
  for (auto _ : state) {
    benchmark::DoNotOptimize(reg.get_tool(names[i]));
    // 7919 shares no factor with 10000, so the index jumps about (0, 7919, 5838, 3757) yet visits
    // all 10,000 names before repeating.
    i = (i + 7919) % 10000;
  }
  state.SetItemsProcessed(state.iterations());
}
// With 8 threads each one runs the whole function on its own registry, so no contention on a
// shared one is measured.
BENCHMARK(BM_Lookup10k)->Threads(1)->Threads(8);

void BM_Load50Modules(benchmark::State& state) {
  core::set_log_level(spdlog::level::warn);
  // The process id keeps simultaneous runs out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / ("corvantis-bench-tools-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path calc = fs::path(registry::Kitroster::shipped_tools_dir()) / "calculator.so";
  // Without overwrite_existing, a leftover copy would make copy_file throw.
  for (int i = 0; i < 50; ++i) fs::copy_file(calc, dir / ("calc_" + std::to_string(i) + ".so"), fs::copy_options::overwrite_existing);
  for (auto _ : state) {
    registry::Kitroster reg{utils::AgentConfig{}};
    reg._load_tools_from_single_directory(dir.string(), std::nullopt);
    benchmark::DoNotOptimize(reg.size());
  }
  fs::remove_all(dir);
  state.SetItemsProcessed(state.iterations() * 50);
}
BENCHMARK(BM_Load50Modules)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
