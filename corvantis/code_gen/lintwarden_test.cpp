/*
 * Pins down the validator on three levels: the single checks on small Python texts, the full
 * report with its log lines, and the built program run as a separate process on real files. The
 * in-process tests read the public `tree` and `syntax_error` members directly, and some change
 * them to reach states that parsing alone does not give. The program tests compare exit status,
 * standard output and standard error, since callers see nothing else.
 */
#include "corvantis/code_gen/lintwarden.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "corvantis/code_gen/pyast.hpp"
#include "corvantis/common/textform.hpp"
#include "testing/log_capture.hpp"
#include "testing/support.hpp"

using corvantis::Json;
using corvantis::code_gen::Lintwarden;
using corvantis::testing::LogCapture;
using Strings = std::vector<std::string>;

TEST(Lintwarden, EmptyTextIsValid) {
  Lintwarden v("");
  Json r = v.validate();
  // Comparing the dumped text fixes the order of the keys as well as their values. Empty text
  // parses, so only the two default metadata names are reported.
  EXPECT_EQ(r.dump(), R"({"syntax_valid":true,"syntax_error":"","missing_metadata":["__author__","__version__"],"docstring_warnings":[]})");
  EXPECT_FALSE(v.syntax_error.has_value());
  EXPECT_TRUE(v.tree.has_value());
}

TEST(Lintwarden, MetadataFinding) {
  EXPECT_EQ(Lintwarden("__author__ = 'me'\n__version__ = get_version()\n").validate_metadata(), Strings{});
  // None of these forms counts as metadata: an annotated assignment, an assignment with two
  // targets, and one inside an `if`. Both names are therefore still missing.
  EXPECT_EQ(Lintwarden("__version__: str = '1'\n__author__ = __version__ = 1\nif x:\n    __author__ = 'a'\n")
                .validate_metadata(),
            (Strings{"__author__", "__version__"}));
  // Names are compared in NFKC form, as Python stores them.
  EXPECT_EQ(Lintwarden("__\uff56\uff45\uff52\uff53\uff49\uff4f\uff4e__ = \"1\"\n__\uff41uthor__ = 'me'\n")
                .validate_metadata(),
            Strings{});
  Lintwarden v("__version__ = '1'\n");
  // An explicit empty list must not fall back to the default names, or `__author__` would be
  // reported here.
  EXPECT_EQ(v.validate_metadata(Strings{}), Strings{});
  // The repeated `__x__` comes back twice, because the result follows the requested list entry by
  // entry.
  EXPECT_EQ(v.validate_metadata(Strings{"__x__", "__version__", "__x__"}), (Strings{"__x__", "__x__"}));
}

TEST(Lintwarden, DocstringWarnings) {
  // The undocumented `__init__` gives no warning while `m` beside it does.
  EXPECT_EQ(Lintwarden("class A:\n    'Doc.'\n    def __init__(self): pass\n    def m(self): pass\n").validate_docstrings(),
            Strings{"Method 'A.m' is missing a docstring."});
  EXPECT_EQ(Lintwarden("class B:\n    def m(self):\n        'Doc.'\n").validate_docstrings(),
            Strings{"Class 'B' is missing a docstring."});
  // Warnings follow the source order, with a class reported before its methods.
  EXPECT_EQ(Lintwarden("def f(): pass\nclass C:\n    def m(self): pass\n").validate_docstrings(),
            (Strings{"Function 'f' is missing a docstring.", "Class 'C' is missing a docstring.",
                     "Method 'C.m' is missing a docstring."}));
  // The `async def` gives no warning, while a decorator does not hide the function under it.
  EXPECT_EQ(Lintwarden("async def a(): pass\n@dec\ndef d(): pass\n").validate_docstrings(),
            Strings{"Function 'd' is missing a docstring."});
  // An empty docstring counts as missing; __init__ is exempt only as a method; other special
  // methods and nested definitions are (not) examined as described.
  EXPECT_EQ(Lintwarden("def __init__():\n    ''\nclass D:\n    '   '\n    def __eq__(self, o): pass\n"
                       "    class N:\n        def n(self): pass\n    if x:\n        def c(self): pass\n")
                .validate_docstrings(),
            (Strings{"Function '__init__' is missing a docstring.", "Class 'D' is missing a docstring.",
                     "Method 'D.__eq__' is missing a docstring."}));
}

TEST(Lintwarden, SyntaxErrorReport) {
  LogCapture logs;
  Lintwarden v("def f(:\n    pass\n");
  // Must be fatal: the lines below dereference the optional.
  ASSERT_TRUE(v.syntax_error.has_value());
  EXPECT_FALSE(v.tree.has_value());
  Json r = v.validate();
  EXPECT_FALSE(r["syntax_valid"].get<bool>());
  EXPECT_EQ(r["syntax_error"], *v.syntax_error);
  EXPECT_EQ(r["missing_metadata"], Json::array());
  EXPECT_EQ(r["docstring_warnings"], Json::array());
  EXPECT_EQ(logs.count("Syntax error during parsing: " + *v.syntax_error), 1u);
  EXPECT_EQ(logs.count("Syntax validation failed: " + *v.syntax_error), 1u);
  // The zero counts show that validate() never called the two checks; empty lists in the report
  // alone could not tell that from checks that found nothing.
  EXPECT_EQ(logs.count("Validating metadata fields in code"), 0u);
  EXPECT_EQ(logs.count("Validating docstrings in functions and classes"), 0u);
  // On the same instance the other findings report as described.
  EXPECT_EQ(v.validate_metadata(), (Strings{"__author__", "__version__"}));
  // An empty result here means the check was skipped, not that docstrings are present; the warning
  // in the log is what tells the two apart.
  EXPECT_EQ(v.validate_docstrings(), Strings{});
  EXPECT_EQ(logs.count("Skipping docstring validation due to parse errors"), 1u);
  // Without a stored text the message is the fixed one.
  v.syntax_error = "";
  EXPECT_EQ(v.validate_syntax(), std::make_pair(false, std::string("Unknown syntax error.")));
}

TEST(Lintwarden, ReparseKeepsEarlierErrorOnSuccess) {
  Lintwarden v("x = (\n");
  ASSERT_TRUE(v.syntax_error.has_value());
  std::string first = *v.syntax_error;
  // Assigning `code` changes nothing until parse_code() runs; `tree` and `syntax_error` still
  // describe the old text up to then.
  v.code = "x = 1\n";
  v.parse_code();
  EXPECT_TRUE(v.tree.has_value());
  EXPECT_EQ(v.syntax_error, first);
  EXPECT_TRUE(v.validate_syntax().first);  // validity comes from the tree alone
}

// Python rejects text holding NUL with a syntax error that has no line: the report carries its
// text alone, and the command line prints the report and ends normally.
TEST(Lintwarden, NulBytesAreASyntaxError) {
  // The explicit length of 7 keeps the NUL and the line break after it; built from the literal
  // alone, the string would end after `x = 1`, which is valid.
  Lintwarden v(std::string("x = 1\0\n", 7));
  EXPECT_FALSE(v.tree.has_value());
  Json r = v.validate();
  EXPECT_EQ(r.dump(), R"({"syntax_valid":false,"syntax_error":"source code string cannot contain null bytes",)"
                      R"("missing_metadata":[],"docstring_warnings":[]})");

  corvantis::testing::TempDir dir;
  std::string path = (dir.path() / "nul.py").string();
  {
    std::ofstream f(path, std::ios::binary);
    f << std::string("def f():\n    return 1\0\n", 24);
  }
  auto run = corvantis::testing::run_process({corvantis::testing::program_path("corvantis-lintwarden").string(), path});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err.find("Traceback"), std::string::npos) << run.err;
  EXPECT_EQ(run.out,
            "{\n    \"syntax_valid\": false,\n    \"syntax_error\": \"source code string cannot contain null bytes\",\n"
            "    \"missing_metadata\": [],\n    \"docstring_warnings\": []\n}\n");
}

// Devices that never end and files past the limit are refused once the limit was read, never
// read until memory runs out.
TEST(LintwardenProgram, InputIsBounded) {
  std::string prog = corvantis::testing::program_path("corvantis-lintwarden").string();
  // Both devices deliver NUL bytes without end. The expected error is the one about size, so the
  // limit takes effect before the text reaches the parser, which would have complained of null
  // bytes instead.
  for (const char* device : {"/dev/full", "/dev/zero"}) {
    auto r = corvantis::testing::run_process({prog, device});
    EXPECT_EQ(r.exit_code, 1) << device;
    EXPECT_EQ(r.out, "") << device;
    EXPECT_NE(r.err.find(std::string("OSError: [Errno 27] File too large: '") + device + "'"), std::string::npos)
        << device << ": " << r.err;
  }
  corvantis::testing::TempDir dir;
  const std::string big = (dir.path() / "big.py").string();
  {
    std::ofstream f(big);
    // The file is 7 bytes over the limit: 6 for the first line, the limit itself in `#`, and the
    // last line break. Its content is an ordinary statement and a comment, so size is the only
    // ground for refusing it.
    f << "x = 1\n" << std::string(corvantis::code_gen::pyast::kMaxSourceFileBytes, '#') << "\n";
  }
  EXPECT_THROW(corvantis::code_gen::validate_file(big), corvantis::code_gen::pyast::OSError);
}

TEST(LintwardenProgram, CommandLine) {
  corvantis::testing::TempDir dir;
  std::string prog = corvantis::testing::program_path("corvantis-lintwarden").string();
  auto r = corvantis::testing::run_process({prog});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Usage: " + prog + " <file_path>\n");

  std::string path = (dir.path() / "m.py").string();
  {
    std::ofstream f(path);
    f << "__author__ = 'Zoë'\ndef f():\n    pass\n";
  }
  // Only the first path is used. Opening the second, which does not exist, would end the run with
  // status 1.
  r = corvantis::testing::run_process({prog, path, "/nonexistent/second.py"});
  EXPECT_EQ(r.exit_code, 0);
  // The non-ASCII author value does not show up, since the report lists names that are missing and
  // never the values found.
  EXPECT_EQ(r.out,
            "{\n    \"syntax_valid\": true,\n    \"syntax_error\": \"\",\n    \"missing_metadata\": [\n"
            "        \"__version__\"\n    ],\n    \"docstring_warnings\": [\n"
            "        \"Function 'f' is missing a docstring.\"\n    ]\n}\n");

  std::string missing = (dir.path() / "missing.py").string();
  r = corvantis::testing::run_process({prog, missing});
  EXPECT_EQ(r.exit_code, 1);
  // Standard output stays empty on failure, so a consumer of the JSON never gets a partial report.
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("FileNotFoundError: [Errno 2] No such file or directory: '" + missing + "'"), std::string::npos)
      << r.err;
}
