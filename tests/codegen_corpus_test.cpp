// Replays the corpora in tests/data/pycorpus/: small Python texts, each stored with the
// reference record CPython's ast gave for it (tests/codegen_reference.py; made by
// tests/codegen_corpus.py). Needs no Python at run time. The corpora hold mutated windows of
// standard-library files (texts one edit away from valid code, where the validator once
// accepted what Python rejects), pathological shapes (huge literals and displays), and a larger
// differential corpus of error lines and messages (errors.jsonl).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "corvantis/code_gen/pyast.hpp"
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

std::vector<Json> load_lines(const std::string& file) {
  fs::path p = corvantis::testing::source_dir() / "tests" / "data" / "pycorpus" / file;
  std::ifstream in(p, std::ios::binary);
  EXPECT_TRUE(in.good()) << p;
  std::vector<Json> out;
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(Json::parse(line));
  return out;
}

std::vector<Entry> load(const std::string& file) {
  std::vector<Entry> out;
  for (const Json& j : load_lines(file))
    out.push_back({j["name"].get<std::string>(), j["source"].get<std::string>(), j["ref"]});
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

namespace {

// The parser's verdict on a text in the corpus's form: null when accepted, else the error's
// kind, message and line.
Json our_verdict(const std::string& source) {
  namespace pyast = corvantis::code_gen::pyast;
  try {
    pyast::parse(source);
    return nullptr;
  } catch (const pyast::SyntaxError& e) {
    return Json{{"kind", e.kind()}, {"msg", e.msg()}, {"lineno", e.lineno()}};
  }
}

// CPython's message with the line numbers inside it ("... statement on line 3") blanked, so
// that a family of messages is counted once.
std::string family(std::string msg) {
  for (size_t i = 0; i < msg.size(); ++i)
    if (msg[i] >= '0' && msg[i] <= '9') {
      size_t j = i;
      while (j < msg.size() && msg[j] >= '0' && msg[j] <= '9') ++j;
      msg.replace(i, j - i, "N");
    }
  return msg;
}

// Families of errors whose place Python's parser defines without heuristics, so that every
// text of the corpus must get CPython's: a missing block (or a header Python fails on before
// it), an indent where no block opens, a named expression used as a target.
bool settled_family(const std::string& msg) {
  return msg.rfind("expected an indented block", 0) == 0 || msg == "unexpected indent" ||
         msg.find("named expression") != std::string::npos;
}

}  // namespace

// Every mutated window of errors.jsonl gets CPython's verdict; a rejected one gets CPython's
// error kind, message and line for the settled families, and for at least 97% of all.
TEST(CodegenCorpus, ErrorLinesAndMessagesMatchCPython) {
  auto entries = load_lines("errors.jsonl");
  ASSERT_GE(entries.size(), 3000u);
  size_t invalid = 0, verdicts_differ = 0, errors_differ = 0, settled_differ = 0;
  std::map<std::string, size_t> by_family;
  std::string report;
  for (const auto& e : entries) {
    const std::string name = e["name"];
    const Json& want = e["error"];
    Json got = our_verdict(e["source"].get<std::string>());
    if (!want.is_null()) ++invalid;
    if (want.is_null() != got.is_null()) {
      ++verdicts_differ;
      report += "  " + name + ": verdict " + got.dump() + " vs " + want.dump() + "\n";
      continue;
    }
    if (want.is_null()) continue;
    const int want_line = want["lineno"].is_null() ? 0 : want["lineno"].get<int>();
    if (got["kind"] != want["kind"] || got["msg"] != want["msg"] || got["lineno"].get<int>() != want_line) {
      ++errors_differ;
      ++by_family[family(want["msg"].get<std::string>())];
      if (settled_family(want["msg"].get<std::string>()) || settled_family(got["msg"].get<std::string>())) ++settled_differ;
      report += "  " + name + ": " + got["kind"].get<std::string>() + " \"" + got["msg"].get<std::string>() + "\" line " +
                std::to_string(got["lineno"].get<int>()) + " vs " + want["kind"].get<std::string>() + " \"" +
                want["msg"].get<std::string>() + "\" line " + std::to_string(want_line) + "\n";
    }
  }
  std::cout << "[ compared ] " << entries.size() << " mutated windows, " << invalid << " rejected by CPython; "
            << verdicts_differ << " verdicts and " << errors_differ << " errors (kind, message or line) differ\n";
  for (const auto& [f, n] : by_family) std::cout << "  " << n << " x CPython's \"" << f << "\"\n";
  if (std::getenv("CODEGEN_ALL_MISMATCHES")) std::cout << report;
  // Both outcomes are present, so the corpus tests the parser in both directions.
  EXPECT_GT(invalid, entries.size() / 2);
  EXPECT_LT(invalid, entries.size());
  EXPECT_EQ(verdicts_differ, 0u) << report;
  EXPECT_EQ(settled_differ, 0u) << report;
  EXPECT_LE(errors_differ * 100, invalid * 3) << report;
}
