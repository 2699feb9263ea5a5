#pragma once
// Comparison of the source parser and the source validator with reference scans written
// against CPython's own `ast` module (tests/codegen_reference.py). The reference records come
// either from running that script now (needs python3) or from a corpus stored with them.
#include <filesystem>
#include <string>
#include <vector>

#include "corvantis/common/json.hpp"

namespace corvantis::codegen_compare {

struct Stats {
  size_t files = 0, invalid = 0, unreadable = 0, lines_equal = 0, messages_equal = 0;
  // Whether a syntax error's kind and line must be CPython's (otherwise only the verdict, valid
  // or not, must agree; the lines that agree are counted).
  bool require_line = true;
  // Whether a syntax error's text must be CPython's exactly.
  bool require_text = false;
  std::vector<std::string> mismatches;
  void mismatch(const std::string& path, const std::string& what) { mismatches.push_back(path + ": " + what); }
};

// python3 from the PATH.
std::string python();

// The reference records of the files, from tests/codegen_reference.py (fails the test when the
// script cannot run).
std::vector<Json> reference(const std::vector<std::string>& files);

// Compares one file with its reference record ("path" names the file to read).
void compare_one(const Json& ref, Stats& st);

// Fails the test with the mismatches, and prints the counts.
void expect_clean(const Stats& st, const std::string& what);

// Every .py file under `root` in path order, site-packages and dist-packages left out when asked.
std::vector<std::string> py_files(const std::filesystem::path& root, bool skip_site);

}  // namespace corvantis::codegen_compare
