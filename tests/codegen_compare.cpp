// Shared comparison of the source parser and validator with CPython's reference records.
#include "tests/codegen_compare.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <tuple>
#include <unistd.h>

#include "corvantis/code_gen/lintwarden.hpp"
#include "corvantis/code_gen/pyast.hpp"
#include "corvantis/code_gen/sourcesift.hpp"
#include "corvantis/common/textform.hpp"
#include "testing/support.hpp"

namespace corvantis::codegen_compare {

namespace fs = std::filesystem;
namespace pyast = corvantis::code_gen::pyast;
using corvantis::code_gen::Lintwarden;
using corvantis::code_gen::Sourcesift;
using corvantis::testing::run_process;


// python3 from the PATH (the process runner does not search it).
std::string python() {
  // An unset PATH falls back to three standard directories. A PATH that is set but empty yields no
  // entries at all, so the loop is skipped and the bare name is returned.
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::istringstream in(dirs);
  std::string d;
  while (std::getline(in, d, ':')) {
    // An empty entry between two colons means the current directory, so "/a::/b" tries
    // "/a/python3", "./python3" and "/b/python3" in that order, and the first executable match
    // wins.
    fs::path p = fs::path(d.empty() ? "." : d) / "python3";
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return "python3";  // not found: running it fails and the test reports that loudly
}

// Walks root recursively, passing over directories it may not read, and keeps regular files whose
// extension is exactly ".py". With skip_site set, installed third-party packages are left out.
std::vector<std::string> py_files(const fs::path& root, bool skip_site) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied);
       it != fs::recursive_directory_iterator(); ++it) {
    const auto& p = it->path();
    if (it->is_directory() && skip_site && (p.filename() == "site-packages" || p.filename() == "dist-packages")) {
      // Without this call, the continue would skip only the directory entry itself and the
      // iterator would still descend into it.
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file() && p.extension() == ".py") out.push_back(p.string());
  }
  // Directory iteration order is unspecified; sorting makes runs over the same tree visit files in
  // the same order.
  std::sort(out.begin(), out.end());
  return out;
}

// Hands the script a list file with one path per line, so a path must not contain a newline, and
// reads back one JSON record per non-empty output line. If the script fails, the running test is
// marked failed and the result is empty, so a caller looping over it compares nothing.
std::vector<Json> reference(const std::vector<std::string>& files) {
  corvantis::testing::TempDir dir;
  fs::path list = dir.path() / "files.txt";
  {
    // The inner scope closes the stream, which flushes the list to disk before the child process
    // opens it.
    std::ofstream f(list);
    for (const auto& p : files) f << p << "\n";
  }
  fs::path script = corvantis::testing::source_dir() / "tests" / "codegen_reference.py";
  auto r = run_process({python(), script.string(), "--list", list.string()});
  std::vector<Json> out;
  if (r.exit_code != 0) {
    ADD_FAILURE() << "reference scans failed (exit " << r.exit_code << "): " << r.err.substr(0, 2000);
    return out;
  }
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(Json::parse(line));
  return out;
}

namespace {

// The line of "... (<unknown>, line N)".
int line_of_error_text(const std::string& text) {
  // Returns -1 when the text does not end in a well-formed line suffix; callers use that as "no
  // line given".
  const std::string marker = "(<unknown>, line ";
  // The search runs from the end because the message before the suffix may itself quote similar
  // text.
  size_t at = text.rfind(marker);
  if (at == std::string::npos || text.empty() || text.back() != ')') return -1;
  std::string digits = text.substr(at + marker.size(), text.size() - 1 - at - marker.size());
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::stoi(digits);
}

// Builds an array of [key, value] pairs instead of an object, so comparing it with the reference
// also checks the order of the entries.
Json typed_metadata(const corvantis::code_gen::Metadata& md) {
  Json a = Json::array();
  for (const auto& [k, v] : md) a.push_back(Json::array({k, v.typed()}));
  return a;
}

Json entries_json(const std::vector<corvantis::code_gen::FunctionEntry>& fs) {
  Json a = Json::array();
  for (const auto& f : fs) a.push_back(f.to_json());
  return a;
}

Json classes_json(const std::vector<corvantis::code_gen::ClassEntry>& cs) {
  Json a = Json::array();
  for (const auto& c : cs) a.push_back(c.to_json());
  return a;
}

// The printed JSON with the items of the import list sorted (their order is not defined). Works
// on the text, since the JSON value type cannot hold every number Python prints.
std::string normalized_cli(const std::string& text) {
  // The match depends on the exact indentation of the printed JSON. An import list printed in
  // another layout, such as an empty "[]", does not match, and the text is returned unchanged.
  const std::string open = "\n    \"imports\": [\n", close = "\n    ],";
  size_t a = text.find(open);
  if (a == std::string::npos) return text;
  a += open.size();
  size_t b = text.find(close, a);
  if (b == std::string::npos) return text;
  std::vector<std::string> items;
  std::istringstream in(text.substr(a, b - a));
  std::string line;
  while (std::getline(in, line)) {
    // Every item but the last carries a comma. Stripping it before sorting and adding it back
    // while joining keeps the commas right whichever item ends up last: the lines "b", and "a"
    // become "a", and "b".
    if (!line.empty() && line.back() == ',') line.pop_back();
    items.push_back(line);
  }
  std::sort(items.begin(), items.end());
  std::string joined;
  for (size_t i = 0; i < items.size(); ++i) joined += (i ? ",\n" : "") + items[i];
  return text.substr(0, a) + joined + text.substr(b);
}

// corvantis-lintwarden's main, run in-process: (status, stdout, stderr).
std::tuple<int, std::string, std::string> run_validator_cli(const std::string& path) {
  std::ostringstream out, err;
  const char* argv[] = {"corvantis-lintwarden", path.c_str()};
  int code = corvantis::code_gen::lintwarden_main(2, argv, out, err);
  return {code, out.str(), err.str()};
}

}  // namespace

// Checks one file in three stages: reading, the source parser, then the validator. A read failure
// on either side ends the comparison, since there is no common text to go on with. Differences are
// collected in st instead of failing the test here, so the caller has to pass st to expect_clean
// for them to count.
void compare_one(const Json& ref, Stats& st) {
  const std::string path = ref["path"];
  ++st.files;
  std::string text;
  try {
    text = pyast::read_source_file(path);
  } catch (const std::exception& e) {
    // Failing to read is correct when the reference failed too; then the error type and message
    // must both agree.
    if (ref["read"]["ok"].get<bool>()) {
      st.mismatch(path, std::string("read failed: ") + e.what());
    } else {
      ++st.unreadable;
      if (pyast::error_type_name(e) != ref["read"]["error"].get<std::string>() || e.what() != ref["read"]["text"].get<std::string>())
        st.mismatch(path, std::string("read error differs: ") + e.what() + " vs " + ref["read"]["text"].get<std::string>());
      // The command line prints the error line.
      std::string cli = corvantis::code_gen::sourcesift_render(path);
      std::string want = "Error parsing file '" + path + "': " + ref["read"]["text"].get<std::string>();
      if (cli != want) st.mismatch(path, "command line differs: " + cli);
      // The validator's command line fails with status 1, the error on stderr only.
      auto [code, out, err] = run_validator_cli(path);
      if (code != 1 || !out.empty() || err.find(ref["read"]["text"].get<std::string>()) == std::string::npos)
        st.mismatch(path, "validator command line: status " + std::to_string(code) + ", " + err);
    }
    return;
  }
  if (!ref["read"]["ok"].get<bool>()) {
    st.mismatch(path, "read succeeded, reference failed with " + ref["read"]["text"].get<std::string>());
    return;
  }
  const Json& rp = ref["parse"];
  const Json& rv = ref["validate"];

  // Source parser.
  try {
    Sourcesift s(text);
    // Getting past the constructor means the text was accepted, so a reference that raised is
    // already a mismatch.
    if (!rp["ok"].get<bool>()) {
      st.mismatch(path, "parsed, reference raised " + rp["text"].get<std::string>());
    } else {
      auto r = s.parse();
      Json md = typed_metadata(r.metadata);
      if (md != rp["metadata"]) st.mismatch(path, "metadata " + md.dump() + " vs " + rp["metadata"].dump());
      // Sets drop order and duplicates, so only which modules are imported is compared.
      std::set<std::string> ours(r.imports.begin(), r.imports.end());
      std::set<std::string> theirs;
      for (const auto& i : rp["imports"]) theirs.insert(i.get<std::string>());
      if (ours != theirs) st.mismatch(path, "imports differ");
      if (entries_json(r.functions) != rp["functions"])
        st.mismatch(path, "functions " + entries_json(r.functions).dump().substr(0, 400));
      if (classes_json(r.classes) != rp["classes"]) st.mismatch(path, "classes " + classes_json(r.classes).dump().substr(0, 400));
      std::string cli = corvantis::code_gen::sourcesift_render(path);
      // A null "cli" means the reference parsed the file but could not print the result; the
      // command line must then give the matching error line.
      if (!rp["cli"].is_null()) {
        if (cli.rfind("Error parsing file", 0) == 0)
          st.mismatch(path, "command line failed: " + cli);
        else if (normalized_cli(cli) != normalized_cli(rp["cli"].get<std::string>()))
          st.mismatch(path, "command line JSON differs");
      } else {
        std::string want = "Error parsing file '" + path + "': " + rp["cli_error"].get<std::string>();
        if (cli != want) st.mismatch(path, "command line differs: " + cli.substr(0, 200) + " vs " + want);
      }
    }
  } catch (const pyast::SyntaxError& e) {
    if (rp["ok"].get<bool>()) {
      st.mismatch(path, std::string("rejected valid text: ") + e.what());
    } else {
      ++st.invalid;
      if (rp["error"].get<std::string>() != e.kind() && st.require_line)
        st.mismatch(path, std::string("error kind ") + e.kind() + " vs " + rp["error"].get<std::string>() + " (" + e.what() + ")");
      // A missing line number is taken as 0 here, whereas the validator check below uses -1 to
      // match line_of_error_text.
      const int want_line = rp["lineno"].is_null() ? 0 : rp["lineno"].get<int>();
      // Counted even when st.require_line is off, so the summary can show how often the lines
      // agree.
      if (want_line == e.lineno()) ++st.lines_equal;
      if (want_line != e.lineno()) {
        // Message texts are compared only once the lines agree: 3 against 4 can give a line
        // mismatch, while 3 against 3 goes on to the text.
        if (st.require_line) st.mismatch(path, std::string("error line: ") + e.what() + " vs " + rp["text"].get<std::string>());
      } else if (e.what() == rp["text"].get<std::string>()) {
        ++st.messages_equal;
      }
      else if (st.require_text)
        st.mismatch(path, std::string("error text: ") + e.what() + " vs " + rp["text"].get<std::string>());
    }
  } catch (const std::exception& e) {
    // For errors other than syntax errors only the type has to match the reference, not the
    // message.
    if (rp["ok"].get<bool>() || pyast::error_type_name(e) != rp["error"].get<std::string>())
      st.mismatch(path, std::string("unexpected error: ") + e.what());
  }

  // Source validator.
  try {
    Lintwarden v(text);
    Json report = v.validate();
    // An "error" key records that the reference validator itself failed; ours is then expected to
    // throw and be checked in the catch below.
    if (rv.contains("error")) {
      st.mismatch(path, "validator built, reference failed with " + rv["text"].get<std::string>());
      return;
    }
    if (report["syntax_valid"] != rv["syntax_valid"]) {
      st.mismatch(path, "syntax_valid differs: " + report["syntax_error"].get<std::string>());
      return;
    }
    if (report["missing_metadata"] != rv["missing_metadata"]) st.mismatch(path, "missing_metadata differs");
    auto [code, out, err] = run_validator_cli(path);
    // Source with a syntax error still has to exit with status 0, because the error is part of the
    // report; status 1 is expected above for unreadable files.
    if (code != 0 || !err.empty()) st.mismatch(path, "validator command line failed: " + err);
    if (rv.contains("cli") && out != rv["cli"].get<std::string>() + "\n")
      st.mismatch(path, "validator command line output differs: " + out.substr(0, 300));
    if (report["docstring_warnings"] != rv["docstring_warnings"]) st.mismatch(path, "docstring_warnings differ");
    if (!rv["syntax_valid"].get<bool>()) {
      const int want_line = rv["lineno"].is_null() ? -1 : rv["lineno"].get<int>();
      if (st.require_line && line_of_error_text(report["syntax_error"].get<std::string>()) != want_line)
        st.mismatch(path, "validator error line: " + report["syntax_error"].get<std::string>());
      if (st.require_text && report["syntax_error"] != rv["syntax_error"])
        st.mismatch(path, "validator error text: " + report["syntax_error"].get<std::string>() + " vs " +
                              rv["syntax_error"].get<std::string>());
    }
  } catch (const std::exception& e) {
    if (!rv.contains("error") || pyast::error_type_name(e) != rv["error"].get<std::string>())
      st.mismatch(path, std::string("validator failed: ") + e.what());
  }
}

void expect_clean(const Stats& st, const std::string& what) {
  std::string report;
  // Only the presence of the variable matters, not its value. Without it at most 60 mismatches are
  // listed, though the failure message still gives the full count.
  size_t limit = std::getenv("CODEGEN_ALL_MISMATCHES") ? st.mismatches.size() : 60;
  for (size_t i = 0; i < st.mismatches.size() && i < limit; ++i) report += "  " + st.mismatches[i] + "\n";
  EXPECT_TRUE(st.mismatches.empty()) << st.mismatches.size() << " mismatches in " << st.files << " files:\n" << report;
  // Printed on success as well, so the log shows how many files were really compared.
  std::cout << "[ compared ] " << what << ": " << st.files << " files, " << st.invalid << " with syntax errors ("
            << st.lines_equal << " on Python's line, " << st.messages_equal << " with Python's exact message), "
            << st.unreadable << " not UTF-8\n";
}


}  // namespace corvantis::codegen_compare
