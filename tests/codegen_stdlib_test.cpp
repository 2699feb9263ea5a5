// Compares the source parser and the source validator with reference scans written against
// CPython's own `ast` module (tests/codegen_reference.py, run now with python3): over every .py
// file of the machine's CPython standard library (in shards of about equal size, so that each
// test stays short under the sanitizers), over the files with syntax errors in
// tests/data/pysyntax/, and over a table of common mistakes whose error texts must be CPython's.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <numeric>

#include "tests/codegen_compare.hpp"
#include "testing/support.hpp"

namespace fs = std::filesystem;
using corvantis::Json;
using namespace corvantis::codegen_compare;

namespace {

constexpr int kShards = 32;

// The standard library directory of the reference interpreter; fails the test when python3
// cannot be run.
fs::path stdlib_dir() {
  auto r = corvantis::testing::run_process({python(), "-c", "import sysconfig; print(sysconfig.get_paths()['stdlib'])"});
  if (r.exit_code != 0)
    ADD_FAILURE() << "the reference interpreter python3 could not be run (exit " << r.exit_code << "): " << r.err;
  std::string p = r.out;
  while (!p.empty() && (p.back() == '\n' || p.back() == '\r')) p.pop_back();
  return p;
}

// Splits the files into shards of about equal bytes: largest first, each to the lightest shard.
// Every file lands in exactly one shard, so the shards together compare the whole library.
std::vector<std::vector<std::string>> shards(const std::vector<std::string>& files, int count) {
  std::vector<std::pair<uintmax_t, std::string>> sized;
  for (const auto& f : files) {
    std::error_code ec;
    uintmax_t size = fs::file_size(f, ec);
    sized.emplace_back(ec ? 0 : size, f);
  }
  std::stable_sort(sized.begin(), sized.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::vector<std::string>> out(static_cast<size_t>(count));
  std::vector<uintmax_t> load(static_cast<size_t>(count), 0);
  for (const auto& [size, f] : sized) {
    size_t k = static_cast<size_t>(std::min_element(load.begin(), load.end()) - load.begin());
    load[k] += size + 1;
    out[k].push_back(f);
  }
  return out;
}

Stats run_all(const std::vector<std::string>& files, bool require_text = false) {
  Stats st;
  st.require_text = require_text;
  std::vector<Json> refs = reference(files);
  EXPECT_EQ(refs.size(), files.size()) << "the reference scans did not report every file";
  for (const auto& r : refs) compare_one(r, st);
  return st;
}

class StandardLibrary : public ::testing::TestWithParam<int> {};

}  // namespace

TEST_P(StandardLibrary, MatchesPythonAst) {
  fs::path dir = stdlib_dir();
  ASSERT_FALSE(dir.empty());
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  std::vector<std::string> files = py_files(dir, true);
  ASSERT_GT(files.size(), 500u) << "too few standard library files under " << dir;
  auto parts = shards(files, kShards);
  size_t total = 0;
  for (const auto& p : parts) total += p.size();
  ASSERT_EQ(total, files.size());
  const auto& mine = parts[static_cast<size_t>(GetParam())];
  ASSERT_FALSE(mine.empty());
  Stats st = run_all(mine);
  expect_clean(st, "standard library shard " + std::to_string(GetParam()) + " of " + std::to_string(kShards));
  EXPECT_EQ(st.files, mine.size());
}

INSTANTIATE_TEST_SUITE_P(CodegenReference, StandardLibrary, ::testing::Range(0, kShards));

TEST(CodegenReference, SyntaxErrorFilesMatchPythonAst) {
  fs::path dir = corvantis::testing::source_dir() / "tests" / "data" / "pysyntax";
  std::vector<std::string> files = py_files(dir, false);
  ASSERT_GT(files.size(), 20u);
  Stats st = run_all(files);
  expect_clean(st, "syntax-error files");
  // Every file there is meant to be rejected (or unreadable).
  EXPECT_EQ(st.invalid + st.unreadable, st.files);
}

// Mistakes people commonly make, grouped by kind; the validator's error text must be CPython's
// exactly, line included.
TEST(CodegenReference, CommonMistakesGiveCPythonsTexts) {
  struct Group {
    const char* name;
    std::vector<const char*> sources;
  };
  const Group groups[] = {
#include "tests/codegen_mistakes.inc"
  };
  corvantis::testing::TempDir tmp;
  std::vector<std::string> files;
  for (const auto& g : groups) {
    int i = 0;
    for (const char* src : g.sources) {
      fs::path p = tmp.path() / (std::string(g.name) + "_" + std::to_string(++i) + ".py");
      std::ofstream(p, std::ios::binary) << src;
      files.push_back(p.string());
    }
  }
  ASSERT_GT(files.size(), 80u);
  Stats st = run_all(files, true);
  expect_clean(st, "common mistakes");
  EXPECT_EQ(st.invalid, st.files) << "every mistake is a syntax error";
  EXPECT_EQ(st.messages_equal, st.files);
}
