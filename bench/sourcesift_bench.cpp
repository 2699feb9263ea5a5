// Sourcesift::parse over every .py file of the machine's CPython standard library, side by
// side with the reference scans on CPython's own ast module (tests/codegen_reference.py
// --bench), timed inside the interpreter so that its start-up is not counted. Both sides are
// single-threaded and measured in process CPU time; they alternate for five rounds and each
// side's best round counts. The throughput ratio is printed at the end.
//
// Beside it, one row per pathological shape of small file (a large dict display with
// duplicate keys, a huge hexadecimal or binary literal, many decimal literals at Python's
// 4300-digit limit, many metadata assignments): the scan and the command line's JSON output,
// against ast plus json.dumps, alternating for three rounds; each row's ratio is its time over
// CPython's.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "bench/bench_rounds.hpp"
#include "corvantis/code_gen/pyast.hpp"
#include "corvantis/code_gen/sourcesift.hpp"
#include "corvantis/common/json.hpp"
#include "corvantis/common/logging.hpp"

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
    std::string dir = corvantis_bench::capture_output(c.python + " -c \"import sysconfig; print(sysconfig.get_paths()['stdlib'])\"");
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

// One timed pass of the reference scans (inside the interpreter, so its start-up is not counted).
double python_round(const Corpus& c) {
  fs::path script = fs::path(CORVANTIS_SOURCE_DIR) / "tests" / "codegen_reference.py";
  std::string out = corvantis_bench::capture_output(c.python + " " + script.string() + " --bench 1 --list " + c.list_file.string());
  return corvantis::Json::parse(out)["seconds"].get<double>();
}

// One timed pass of Sourcesift::parse over the corpus.
double sourcesift_round(const Corpus& c) {
  size_t functions = 0;
  double start = corvantis_bench::process_cpu_seconds();
  for (const auto& t : c.texts) {
    auto r = Sourcesift(t).parse();
    functions += r.functions.size();
  }
  double seconds = corvantis_bench::process_cpu_seconds() - start;
  benchmark::DoNotOptimize(functions);
  return seconds;
}

// The two sides take turns, round by round, so that a slow spell of a shared machine falls on
// both alike; each side's best round counts.
void BM_SideBySide(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    double python = python_round(c);
    double ours = sourcesift_round(c);
    g_python_bps = std::max(g_python_bps, static_cast<double>(c.bytes) / python);
    g_ours_bps = std::max(g_ours_bps, static_cast<double>(c.bytes) / ours);
    state.SetIterationTime(ours);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
  state.counters["files"] = static_cast<double>(c.texts.size());
  state.counters["python_MBps"] = g_python_bps / 1e6;
  state.counters["sourcesift_MBps"] = g_ours_bps / 1e6;
}

struct Shape {
  const char* name;
  std::string (*make)();
};

std::string dict_100k() {
  std::string s = "__meta__ = {";
  for (int i = 0; i < 100000; ++i) {
    if (i) s += ", ";
    // Every tenth key repeats an earlier one; numbers of three kinds that compare equal.
    if (i % 10 == 9)
      s += std::to_string(i % 1000) + ".0: " + std::to_string(i);
    else
      s += "'key" + std::to_string(i) + "': " + std::to_string(i);
  }
  return s + "}\n";
}
std::string hex_400k() { return "__hex__ = 0x" + std::string(400000, 'f') + "\n"; }
std::string binary_1m() {
  std::string s = "__bin__ = 0b";
  for (int i = 0; i < 1000000; ++i) s += (i % 3 ? '1' : '0');
  return s + "\n";
}
std::string decimals_at_limit() {
  std::string s;
  for (int i = 0; i < 200; ++i) s += "__d" + std::to_string(i) + "__ = " + std::string(4300, static_cast<char>('1' + i % 9)) + "\n";
  return s;
}
std::string metadata_100k() {
  std::string s;
  for (int i = 0; i < 100000; ++i) s += "__m" + std::to_string(i % 50000) + "__ = " + std::to_string(i) + "\n";
  return s;
}

const Shape kShapes[] = {
    {"dict_100k_entries", dict_100k},         {"hex_literal_400KB", hex_400k},
    {"binary_literal_1MB", binary_1m},        {"decimal_literals_at_limit", decimals_at_limit},
    {"metadata_100k_assignments", metadata_100k},
};

// The scan and the command line's output of one text (the error line where JSON cannot hold it).
double shape_round_ours(const std::string& text) {
  double start = corvantis_bench::process_cpu_seconds();
  size_t out = 0;
  try {
    auto r = Sourcesift(text).parse();
    try {
      out = r.to_json_text(4).size();
    } catch (const std::exception& e) {
      out = std::string(e.what()).size();
    }
  } catch (const std::exception& e) {
    out = std::string(e.what()).size();
  }
  benchmark::DoNotOptimize(out);
  return corvantis_bench::process_cpu_seconds() - start;
}

void BM_Shape(benchmark::State& state) {
  const Corpus& c = corpus();
  const Shape& shape = kShapes[state.range(0)];
  const std::string text = shape.make();
  fs::path file = fs::temp_directory_path() / ("sourcesift_shape_" + std::to_string(::getpid()) + ".py");
  fs::path list = fs::temp_directory_path() / ("sourcesift_shape_" + std::to_string(::getpid()) + ".txt");
  std::ofstream(file, std::ios::binary) << text;
  std::ofstream(list) << file.string() << "\n";
  fs::path script = fs::path(CORVANTIS_SOURCE_DIR) / "tests" / "codegen_reference.py";
  double best_python = 1e300, best_ours = 1e300;
  for (auto _ : state) {
    std::string out = corvantis_bench::capture_output(c.python + " " + script.string() + " --bench-print 1 --list " + list.string());
    best_python = std::min(best_python, corvantis::Json::parse(out)["seconds"].get<double>());
    double ours = shape_round_ours(text);
    best_ours = std::min(best_ours, ours);
    state.SetIterationTime(ours);
  }
  state.SetLabel(shape.name);
  state.counters["bytes"] = static_cast<double>(text.size());
  state.counters["python_ms"] = best_python * 1e3;
  state.counters["sourcesift_ms"] = best_ours * 1e3;
  state.counters["time_vs_python"] = best_ours / best_python;
  std::error_code ec;
  fs::remove(file, ec);
  fs::remove(list, ec);
}

}  // namespace

BENCHMARK(BM_Shape)->DenseRange(0, static_cast<int>(std::size(kShapes)) - 1)->UseManualTime()->Iterations(3)->Unit(
    benchmark::kMillisecond);
BENCHMARK(BM_SideBySide)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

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
