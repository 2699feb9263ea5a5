// Replays the corpora in tests/data/pycorpus/: small Python texts, each stored with the
// reference record CPython's ast gave for it (tests/codegen_reference.py; made by
// tests/codegen_corpus.py). Needs no Python at run time. The corpora hold mutated windows of
// standard-library files (texts one edit away from valid code, where the validator once
// accepted what Python rejects) and pathological shapes (huge literals and displays).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/codegen_compare.hpp"
#include "testing/support.hpp"

namespace fs = std::filesystem;
using corvantis::Json;
using namespace corvantis::codegen_compare;

namespace {

struct Entry {
  std::string name;
  std::string source;
  Json ref;
};

std::vector<Entry> load(const std::string& file) {
  fs::path p = corvantis::testing::source_dir() / "tests" / "data" / "pycorpus" / file;
  std::ifstream in(p, std::ios::binary);
  EXPECT_TRUE(in.good()) << p;
  std::vector<Entry> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    Json j = Json::parse(line);
    out.push_back({j["name"].get<std::string>(), j["source"].get<std::string>(), j["ref"]});
  }
  return out;
}

// Writes each text to a file of its own and compares the parser's and validator's results, the
// command lines' output included, with the stored record.
Stats replay(const std::vector<Entry>& entries, bool require_line, bool require_text) {
  corvantis::testing::TempDir dir;
  Stats st;
  st.require_line = require_line;
  st.require_text = require_text;
  for (const auto& e : entries) {
    fs::path p = dir.path() / (e.name + ".py");
    std::ofstream(p, std::ios::binary) << e.source;
    Json ref = e.ref;
    ref["path"] = p.string();
    compare_one(ref, st);
  }
  return st;
}

}  // namespace

TEST(CodegenCorpus, MutatedStandardLibraryWindows) {
  auto entries = load("mutated.jsonl");
  ASSERT_GT(entries.size(), 300u);
  // The verdict (valid or not) must be CPython's for every text; where the grammar fails on
  // a line before Python does, the line reported may differ, so lines are counted.
  Stats st = replay(entries, false, false);
  expect_clean(st, "mutated windows");
  EXPECT_GE(st.lines_equal * 100, st.invalid * 97) << "error lines on CPython's line: " << st.lines_equal << " of " << st.invalid;
  // Mutations make most windows invalid; both outcomes must be present for the corpus to test
  // the validator in both directions.
  EXPECT_GT(st.invalid, entries.size() / 3);
  EXPECT_LT(st.invalid, entries.size());
}

TEST(CodegenCorpus, PathologicalShapes) {
  auto entries = load("pathological.jsonl");
  ASSERT_GT(entries.size(), 10u);
  Stats st = replay(entries, true, true);
  expect_clean(st, "pathological shapes");
}
