#pragma once
// Rounds of a side-by-side benchmark: benchmarks named "<comparison>/<side>/round:<r>", registered
// round by round so that the sides alternate; the reporter keeps each round's time per iteration
// by comparison and side, and the ratio is taken between the medians.
//
// Also the pieces of the hand-timed form (one benchmark iteration per round, the sides taking turns
// call by call within it): `timed_us`, `alternate_calls`, `take_rounds_and_turns` and
// `run_hand_timed`.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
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
      times[name.substr(0, first)][name.substr(first + 1, second - first - 1)].push_back(round_time(r));
    }
    ConsoleReporter::ReportRuns(runs);
  }

 protected:
  // The time per iteration kept for a round; wall-clock unless a reporter chooses otherwise.
  virtual double round_time(const Run& r) const { return r.GetAdjustedRealTime(); }
};

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The two sides of round `round`, the one going first changing from round to round: `a` then `b`
// on even rounds, `b` then `a` on odd ones. Returns the pair of their results unless they return
// nothing.
template <class A, class B>
auto in_turn(int round, A&& a, B&& b) {
  if constexpr (std::is_void_v<std::invoke_result_t<A&>>) {
    if (round % 2) {
      b();
      a();
    } else {
      a();
      b();
    }
  } else {
    std::pair<std::invoke_result_t<A&>, std::invoke_result_t<B&>> out;
    if (round % 2) {
      out.second = b();
      out.first = a();
    } else {
      out.first = a();
      out.second = b();
    }
    return out;
  }
}

// Microseconds of one call of `fn`.
inline double timed_us(const std::function<void()>& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

// One round of sides taking turns call by call, the starting side rotating so that no side always
// follows the same other side: `turns` calls of each, and each side's mean time per call in
// microseconds added to where its pair points (start it at zero).
template <size_t N>
void alternate_calls(const std::array<std::pair<double*, std::function<void()>>, N>& sides, int turns) {
  std::array<double, N> total{};
  for (int i = 0; i < turns; ++i) {
    for (size_t j = 0; j < N; ++j) {
      const size_t k = (i + j) % N;
      total[k] += timed_us(sides[k].second);
    }
  }
  for (size_t k = 0; k < N; ++k) *sides[k].first += total[k] / turns;
}

// Takes "--rounds=N" and "--turns=M" (each at least 1) out of the command line; returns the rest
// for benchmark::Initialize.
inline std::vector<char*> take_rounds_and_turns(int argc, char** argv, int& rounds, int& turns) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
      rounds = std::max(1, std::atoi(argv[i] + 9));
    } else if (std::strncmp(argv[i], "--turns=", 8) == 0) {
      turns = std::max(1, std::atoi(argv[i] + 8));
    } else {
      rest.push_back(argv[i]);
    }
  }
  return rest;
}

// Runs one hand-timed benchmark of `rounds` iterations (one per round) over the command line that
// take_rounds_and_turns left.
inline void run_hand_timed(const char* name, void (*fn)(benchmark::State&), int rounds, std::vector<char*> args) {
  benchmark::RegisterBenchmark(name, fn)->UseManualTime()->Iterations(rounds)->Unit(benchmark::kMicrosecond);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}

// Standard output of a shell command (empty when it cannot be started).
inline std::string capture_output(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

// Processor time of this process so far, in seconds.
inline double process_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A named count of a program that times by hand: "--<name>=N", N a whole number of at least
// `minimum`; `value` holds the default until the command line sets it.
struct CountOption {
  const char* name;
  int* value;
  int minimum = 1;
};

// Reads the command line of a program that times by hand. Google Benchmark's own flags
// ("--benchmark_..."), which bench/run.sh hands to every program, are accepted and change nothing;
// every other argument must be one of `options`. On anything else (a bare number too: counts are
// named) the usage is printed to stderr and false returned, so that a run never goes on with
// counts it did not ask for.
inline bool take_count_options(int argc, char** argv, std::initializer_list<CountOption> options) {
  const char* program = argc > 0 ? argv[0] : "bench";
  auto usage = [&] {
    std::fprintf(stderr, "usage: %s", program);
    for (const CountOption& o : options) std::fprintf(stderr, " [--%s=N (default %d)]", o.name, *o.value);
    std::fprintf(stderr, " [--benchmark_...: accepted, no effect]\n");
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--benchmark_", 0) == 0) continue;
    const CountOption* match = nullptr;
    std::string text;
    for (const CountOption& o : options) {
      const std::string prefix = std::string("--") + o.name + "=";
      if (arg.rfind(prefix, 0) == 0) {
        match = &o;
        text = arg.substr(prefix.size());
        break;
      }
    }
    if (match == nullptr) {
      std::fprintf(stderr, "%s: unknown argument '%s'\n", program, arg.c_str());
      usage();
      return false;
    }
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno == ERANGE || v < match->minimum || v > INT_MAX) {
      std::fprintf(stderr, "%s: --%s wants a whole number of at least %d, got '%s'\n", program, match->name,
                   match->minimum, text.c_str());
      usage();
      return false;
    }
    *match->value = static_cast<int>(v);
  }
  return true;
}

}  // namespace corvantis_bench
