#pragma once
// Rounds of a side-by-side benchmark: benchmarks named "<comparison>/<side>/round:<r>", registered
// round by round so that the sides alternate; the reporter keeps each round's time per iteration
// by comparison and side, and the ratio is taken between the medians.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace corvantis_bench {

class RoundReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, std::map<std::string, std::vector<double>>> times;  // comparison -> side -> rounds
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      const std::string name = r.run_name.function_name;  // "<comparison>/<side>/round:<r>"
      const auto first = name.find('/');
      const auto second = name.find('/', first + 1);
      if (first == std::string::npos || second == std::string::npos || r.iterations == 0) continue;
      times[name.substr(0, first)][name.substr(first + 1, second - first - 1)].push_back(r.GetAdjustedRealTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace corvantis_bench
