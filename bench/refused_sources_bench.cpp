// What refusing a hostile Python source costs: corvantis-sourcesift on each file, side by side
// with CPython's ast.parse on the same file, each run as a child process whose peak resident
// memory and processor time /usr/bin/time reports. The two sides take turns round by round, the
// one going first changing each round. Prints, per file, the medians of both sides with the
// ratios (ours over CPython's) and the lowest and highest round's ratio; ends with status 3 when
// a median ratio of memory or time is above three.
//
//   bench_refused_sources [--rounds=N (default 5)]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_rounds.hpp"

extern char** environ;
namespace fs = std::filesystem;

namespace {

struct Usage {
  double seconds = -1;  // user + system time
  double peak_mb = -1;  // peak resident set
  bool ok = false;
};

// Runs argv under /usr/bin/time with standard output and error sent to /dev/null; its peak
// resident set and processor time as time reports them. (A child spawned from this process
// directly would report at least this process's own peak: Linux carries the resident high-water
// mark of the image a process replaces at exec into the new one.)
Usage run_child(std::vector<std::string> args, const fs::path& report) {
  args.insert(args.begin(), {"/usr/bin/time", "-f", "%M %U %S", "-o", report.string()});
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  Usage u;
  if (rc != 0) return u;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return u;
  std::ifstream in(report);
  double kb = 0, user = 0, sys = 0;
  if (!(in >> kb >> user >> sys)) return u;
  u.ok = true;
  u.seconds = user + sys;
  u.peak_mb = kb / 1024.0;
  return u;
}

struct Shape {
  const char* name;
  std::string text;
};

std::vector<Shape> shapes() {
  std::string lines;
  for (int i = 0; i < 1'000'000; ++i) lines += "a\n";
  // A syntax error on every line (the tokenizer takes each), and a valid text of the same size.
  auto repeated = [](const std::string& line, size_t bytes = 1'000'000) {
    std::string out;
    while (out.size() + line.size() <= bytes) out += line;
    return out;
  };
  return {
      {"name_name_lines_1MB", repeated("a b\n")},
      {"tuple_no_comma_1MB", repeated("x = (1 2)\n")},
      {"else_lines_1MB", repeated("else:\n")},
      {"in_one_block_1MB", "def f():\n" + repeated("    a b\n")},
      {"valid_then_errors_1MB", repeated("x = (1, 2)\n", 500'000) + repeated("a b\n", 500'000)},
      {"valid_tuples_1MB", repeated("x = (1, 2)\n")},
      {"brackets_1MB", "x = " + std::string(500'000, '[') + std::string(500'000, ']')},
      {"brackets_2MB", "x = " + std::string(1'000'000, '[') + std::string(1'000'000, ']')},
      {"open_triple_quote_2MB", "x = \"\"\"\n" + lines},
      {"open_parens_4MB", std::string(4'000'000, '(')},
      {"indent_then_parens_4MB", " x = 1\n" + std::string(4'000'000, '(')},
      // Chains that nest without brackets far past the depth limit, and a valid text of the size.
      {"minus_chain_2MB", "x = " + std::string(2'000'000, '-') + "1\n"},
      {"invert_chain_1MB", "x = " + std::string(1'000'000, '~') + "1\n"},
      {"not_chain_1MB", "x = " + repeated("not ") + "a\n"},
      {"power_chain_1MB", "x = " + repeated("2**") + "2\n"},
      {"lambda_chain_1MB", "x = " + repeated("lambda:") + "1\n"},
      {"conditional_chain_1MB", "x = " + repeated("a if b else ") + "c\n"},
      {"await_chain_1MB", "async def f():\n    x = " + repeated("await ") + "a\n"},
      {"star_run_1MB", "x = " + std::string(1'000'000, '*') + "a\n"},
      {"power_run_1MB", "x = a " + repeated("** ") + "b\n"},
      {"times_run_1MB", "x = a " + repeated("* ") + "b\n"},
      {"dot_run_1MB", "x = " + repeated(". ") + "\n"},
      {"comma_run_1MB", "x = " + std::string(1'000'000, ',') + "\n"},
      {"colon_run_1MB", "x = " + std::string(1'000'000, ':') + "\n"},
      {"at_run_1MB", "x = " + std::string(1'000'000, '@') + "\n"},
      {"valid_negations_2MB", repeated("x = -1\n", 2'000'000)},
      // Errors inside one long logical line, and long texts wrapped whole in a try statement.
      {"continued_lines_1MB", repeated("a b \\\n") + "\n"},
      {"statements_one_line_2MB", repeated("a b; ", 2'000'000) + "\n"},
      {"list_items_1MB", "x = [\n" + repeated("a b,\n") + "]\n"},
      {"call_arguments_2MB", "f(" + repeated("a b, ", 2'000'000) + ")\n"},
      {"call_left_open_2MB", "f(" + repeated("a b, ", 2'000'000) + "\n"},
      {"in_try_body_1MB", "try:\n" + repeated("    a b\n") + "finally:\n    pass\n"},
      {"valid_try_body_2MB", "try:\n" + repeated("    x = (1, 2)\n", 2'000'000) + "finally:\n    pass\n"},
  };
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  if (!corvantis_bench::take_count_options(argc, argv, {{"rounds", &rounds}})) return 2;
  const std::string ours_program = (fs::read_symlink("/proc/self/exe").parent_path() / "corvantis-sourcesift").string();
  const fs::path dir = fs::temp_directory_path() / ("corvantis-refused-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  bool met = true;
  std::printf("%-24s %9s | %-28s | %-28s | %-22s | %s\n", "file", "size", "ours: peak MB, CPU s", "CPython: peak MB, CPU s",
              "memory ratio (rounds)", "time ratio (rounds)");
  for (const Shape& shape : shapes()) {
    const fs::path path = dir / (std::string(shape.name) + ".py");
    std::ofstream(path, std::ios::binary) << shape.text;
    std::vector<double> om, ot, pm, pt, mr, tr;
    for (int r = 0; r < rounds; ++r) {
      const auto [o, p] = corvantis_bench::in_turn(
          r, [&] { return run_child({ours_program, path.string()}, dir / "usage.txt"); },
          [&] {
            return run_child({"/usr/bin/env", "python3", "-c", "import ast, sys\ntry:\n    ast.parse(open(sys.argv[1]).read())\nexcept "
                                               "(SyntaxError, MemoryError, RecursionError):\n    pass\n",
                              path.string()},
                             dir / "usage.txt");
          });
      if (!o.ok || !p.ok) {
        std::fprintf(stderr, "%s: a side did not run to its end (ours %d, CPython %d)\n", shape.name, o.ok, p.ok);
        fs::remove_all(dir);
        return 1;
      }
      om.push_back(o.peak_mb);
      ot.push_back(o.seconds);
      pm.push_back(p.peak_mb);
      pt.push_back(p.seconds);
      mr.push_back(o.peak_mb / p.peak_mb);
      tr.push_back(o.seconds / std::max(p.seconds, 1e-3));
    }
    using corvantis_bench::median;
    const double memory_ratio = median(om) / median(pm);
    const double time_ratio = median(ot) / std::max(median(pt), 1e-3);
    std::printf("%-24s %6.1f MB | %9.1f MB, %6.3f s      | %9.1f MB, %6.3f s      | %5.2f (%.2f-%.2f)      | %5.2f (%.2f-%.2f)%s\n",
                shape.name, shape.text.size() / 1e6, median(om), median(ot), median(pm), median(pt), memory_ratio,
                *std::min_element(mr.begin(), mr.end()), *std::max_element(mr.begin(), mr.end()), time_ratio,
                *std::min_element(tr.begin(), tr.end()), *std::max_element(tr.begin(), tr.end()),
                memory_ratio <= 3.0 && time_ratio <= 3.0 ? "" : "  MISSED: target is at most 3x CPython");
    met = met && memory_ratio <= 3.0 && time_ratio <= 3.0;
  }
  std::printf("(medians of %d rounds)\n", rounds);
  fs::remove_all(dir);
  return met ? 0 : 3;
}
