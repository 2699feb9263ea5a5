// Redaction of secrets from service answers.
//  - BM_RedactHtml401: a 1.2 MB HTML 401 page that quotes a 500-character key now and then
//    (escaped, head and tail around masks) against that key: the whole page redacted.
//  - BM_RedactMaskRuns: 1.2 MB of "ab*** " (mask-like runs everywhere) against the same key.
//  - BM_RedactedExcerpt64MiB: the 500-character excerpt of a 64 MiB answer (only what can be
//    shown is read).
// Each is timed over several rounds; the spread (min, median, max in ms) is printed, and the
// program ends with status 3 when a median of the 1.2 MB cases is above the 50 ms target.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "corvantis/common/redaction.hpp"

namespace {

std::string make_key() {
  std::mt19937 rng(7);
  static const char* chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_#/?@&<\"' ";
  std::string key = "sk-";
  while (key.size() < 500) key += chars[rng() % 75];
  return key;
}

const std::string& key() {
  static const std::string k = make_key();
  return k;
}

std::string html_page() {
  std::string page = "<html><head><title>401 Unauthorized</title></head><body>\n";
  int n = 0;
  while (page.size() < 1'200'000) {
    page += "<p class=\"row\">Request " + std::to_string(n++) + " was refused: the credential &quot;";
    if (n % 50 == 0) page += key().substr(0, 8) + "****" + key().substr(key().size() - 4);
    else page += "unknown";
    page += "&quot; is not valid here; see the documentation at https://example.org/docs/auth.</p>\n";
  }
  return page + "</body></html>";
}

std::string mask_runs() {
  std::string text;
  while (text.size() < 1'200'000) text += "ab*** ";
  return text;
}

std::map<std::string, std::vector<double>> g_ms;

class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.iterations == 0 || r.run_type != Run::RT_Iteration) continue;
      g_ms[r.run_name.function_name].push_back(r.GetAdjustedRealTime());  // in the unit set below: ms
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

void BM_RedactHtml401(benchmark::State& state) {
  static const std::string page = html_page();
  for (auto _ : state) benchmark::DoNotOptimize(corvantis::core::redact_secrets(page, {key()}));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}

void BM_RedactMaskRuns(benchmark::State& state) {
  static const std::string text = mask_runs();
  for (auto _ : state) benchmark::DoNotOptimize(corvantis::core::redact_secrets(text, {key()}));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_RedactedExcerpt64MiB(benchmark::State& state) {
  static const std::string body = [] {
    std::string b = html_page();
    while (b.size() < (std::size_t{64} << 20)) b += b.substr(0, std::size_t{1} << 20);
    return b;
  }();
  for (auto _ : state) benchmark::DoNotOptimize(corvantis::core::redacted_excerpt(body, 500, {key()}));
}

// Rounds of one iteration each, so that the spread is that of single calls.
BENCHMARK(BM_RedactHtml401)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(15);
BENCHMARK(BM_RedactMaskRuns)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(15);
BENCHMARK(BM_RedactedExcerpt64MiB)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(15);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  bool missed = false;
  for (auto& [name, ms] : g_ms) {
    std::sort(ms.begin(), ms.end());
    const double median = ms[ms.size() / 2];
    std::printf("%s: %zu runs, min %.2f ms, median %.2f ms, max %.2f ms\n", name.c_str(), ms.size(), ms.front(),
                median, ms.back());
    if (name != "BM_RedactedExcerpt64MiB" && median > 50.0) missed = true;
  }
  if (missed) std::printf("target missed: redacting 1.2 MB against a 500-character key took more than 50 ms\n");
  return missed ? 3 : 0;
}
