// Sourcesift::parse over every .py file of the machine's CPython standard library, side by
// side with the reference scans on CPython's own ast module (tests/codegen_reference.py
// --bench), timed inside the interpreter so that its start-up is not counted. Both sides are
// single-threaded and measured in process CPU time, each by its best round, so that other load on
// a shared machine does not count; the throughput ratio is printed at the end.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "corvantis/code_gen/pyast.hpp"
#include "corvantis/code_gen/sourcesift.hpp"
#include "corvantis/core/json.hpp"
#include "corvantis/core/logging.hpp"

namespace fs = std::filesystem;
using corvantis::code_gen::Sourcesift;

namespace {

std::string find_python() {
  const char* path = std::getenv("PATH");
  std::istringstream in(path ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string d;
  while (std::getline(in, d, ':')) {
    fs::path p = fs::path(d.empty() ? "." : d) / "python3";
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return "";
}

std::string capture(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

struct Corpus {
  std::string python;
  fs::path list_file;
  std::vector<std::string> texts;  // files that read as UTF-8 and parse
  size_t bytes = 0;
};

const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus c;
    c.python = find_python();
    if (c.python.empty()) {
      std::cerr << "python3 not found on PATH: the reference side cannot run\n";
      std::exit(2);
    }
    std::string dir = capture(c.python + " -c \"import sysconfig; print(sysconfig.get_paths()['stdlib'])\"");
    while (!dir.empty() && (dir.back() == '\n' || dir.back() == '\r')) dir.pop_back();
    std::vector<std::string> files;
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied);
         it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_directory() && (it->path().filename() == "site-packages" || it->path().filename() == "dist-packages")) {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file() && it->path().extension() == ".py") files.push_back(it->path().string());
    }
    std::sort(files.begin(), files.end());
    c.list_file = fs::temp_directory_path() / ("sourcesift_bench_" + std::to_string(::getpid()) + ".txt");
    std::ofstream lf(c.list_file);
    for (const auto& p : files) {
      try {
        std::string t = corvantis::code_gen::pyast::read_source_file(p);
        corvantis::code_gen::pyast::parse(t);
        c.bytes += t.size();
        c.texts.push_back(std::move(t));
        lf << p << "\n";
      } catch (const std::exception&) {
      }
    }
    return c;
  }();
  return c;
}

double g_python_bps = 0, g_ours_bps = 0;

double cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_PythonAstReference(benchmark::State& state) {
  const Corpus& c = corpus();
  fs::path script = fs::path(CORVANTIS_SOURCE_DIR) / "tests" / "codegen_reference.py";
  for (auto _ : state) {
    // Best of three rounds inside one interpreter.
    std::string out = capture(c.python + " " + script.string() + " --bench 3 --list " + c.list_file.string());
    auto j = corvantis::Json::parse(out);
    double seconds = j["seconds"].get<double>();
    state.SetIterationTime(seconds);
    g_python_bps = std::max(g_python_bps, j["bytes_per_second"].get<double>());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
  state.counters["files"] = static_cast<double>(c.texts.size());
}

void BM_SourcesiftParse(benchmark::State& state) {
  const Corpus& c = corpus();
  size_t functions = 0;
  for (auto _ : state) {
    double start = cpu_seconds();
    for (const auto& t : c.texts) {
      auto r = Sourcesift(t).parse();
      functions += r.functions.size();
    }
    double seconds = cpu_seconds() - start;
    state.SetIterationTime(seconds);
    g_ours_bps = std::max(g_ours_bps, static_cast<double>(c.bytes) / seconds);
  }
  benchmark::DoNotOptimize(functions);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
  state.counters["files"] = static_cast<double>(c.texts.size());
}

}  // namespace

BENCHMARK(BM_PythonAstReference)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SourcesiftParse)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  corvantis::core::set_log_level(spdlog::level::err);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_python_bps > 0 && g_ours_bps > 0)
    std::printf("Sourcesift::parse throughput / Python ast reference scans (best rounds): %.2fx (%.1f MB/s vs %.1f MB/s)\n",
                g_ours_bps / g_python_bps, g_ours_bps / 1e6, g_python_bps / 1e6);
  std::error_code ec;
  fs::remove(corpus().list_file, ec);
  return 0;
}
