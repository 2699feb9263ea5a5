// Loading a settings file (utils::Config) side by side with CPython's tomllib on the same files:
// 80,000 keys in one table and 300,000 tables of one key each. The two sides take turns round
// by round, the one going first changing each round; each side is timed in processor time,
// CPython inside its interpreter so that its start-up is not counted. Prints each file's median
// ratio (ours over tomllib's) with the lowest and highest round's ratio, and ends with status 3
// when a median is more than three times tomllib's time.
//
//   bench_settings [--rounds=N (default 5)]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_rounds.hpp"
#include "corvantis/utils/config.hpp"

namespace fs = std::filesystem;

namespace {

struct Shape {
  const char* name;
  std::string text;
};

std::string many_keys(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "key_" + std::to_string(i) + " = \"value " + std::to_string(i) + "\"\n";
  return s;
}

std::string many_tables(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "[t" + std::to_string(i) + "]\nx = " + std::to_string(i) + "\n";
  return s;
}

// Seconds of tomllib.load on `path` inside the interpreter; negative when it failed.
double tomllib_seconds(const fs::path& path) {
  const std::string out = corvantis_bench::capture_output(
      "python3 -c 'import sys, time, tomllib\n"
      "f = open(sys.argv[1], \"rb\")\n"
      "t = time.process_time(); d = tomllib.load(f); t = time.process_time() - t\n"
      "print(t, len(d))' " +
      path.string());
  return out.empty() ? -1 : std::atof(out.c_str());
}

double ours_seconds(const fs::path& path, size_t* members) {
  const double start = corvantis_bench::process_cpu_seconds();
  const corvantis::utils::Config config(path);
  *members = config.raw().size();
  return corvantis_bench::process_cpu_seconds() - start;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  if (!corvantis_bench::take_count_options(argc, argv, {{"rounds", &rounds}})) return 2;
  const fs::path dir = fs::temp_directory_path() / ("corvantis-settings-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const Shape shapes[] = {{"80000_keys", many_keys(80'000)}, {"300000_tables", many_tables(300'000)}};
  bool met = true;
  for (const Shape& shape : shapes) {
    const fs::path path = dir / (std::string(shape.name) + ".toml");
    std::ofstream(path, std::ios::binary) << shape.text;
    std::vector<double> ours, python, ratios;
    for (int r = 0; r < rounds; ++r) {
      size_t members = 0;
      const auto [o, p] = corvantis_bench::in_turn(r, [&] { return ours_seconds(path, &members); },
                                                    [&] { return tomllib_seconds(path); });
      if (p <= 0) {
        std::fprintf(stderr, "python3 with tomllib did not read %s\n", path.c_str());
        fs::remove_all(dir);
        return 1;
      }
      ours.push_back(o);
      python.push_back(p);
      ratios.push_back(o / p);
    }
    const double ratio = corvantis_bench::median(ours) / corvantis_bench::median(python);
    std::printf("%-14s %8.1f KB  ours %8.1f ms  tomllib %8.1f ms  (medians of %d rounds)  ratio %.2f"
                "  (rounds %.2f-%.2f)%s\n",
                shape.name, shape.text.size() / 1024.0, corvantis_bench::median(ours) * 1e3,
                corvantis_bench::median(python) * 1e3, rounds, ratio,
                *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
                ratio <= 3.0 ? "" : "  MISSED: target is at most 3x tomllib");
    met = met && ratio <= 3.0;
  }
  fs::remove_all(dir);
  return met ? 0 : 3;
}
