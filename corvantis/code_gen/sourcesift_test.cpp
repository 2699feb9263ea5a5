#include "corvantis/code_gen/sourcesift.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "corvantis/common/textform.hpp"
#include "testing/log_capture.hpp"
#include "testing/support.hpp"

using corvantis::Json;
using corvantis::code_gen::Sourcesift;
using corvantis::testing::LogCapture;
namespace pyast = corvantis::code_gen::pyast;

namespace {

Json metadata_json(const std::string& code) {
  Json out = Json::object();
  for (const auto& [k, v] : Sourcesift(code).get_metadata()) out[k] = v.typed();
  return out;
}

std::string write_file(const corvantis::testing::TempDir& dir, const std::string& name, const std::string& bytes) {
  std::ofstream f(dir.path() / name, std::ios::binary);
  f << bytes;
  return (dir.path() / name).string();
}

}  // namespace

TEST(Sourcesift, EmptyText) {
  auto r = Sourcesift("").parse();
  EXPECT_TRUE(r.metadata.empty());
  EXPECT_TRUE(r.imports.empty());
  EXPECT_TRUE(r.functions.empty());
  EXPECT_TRUE(r.classes.empty());
  EXPECT_EQ(corvantis::core::json_dumps(r.to_json(), {.indent = 4}),
            "{\n    \"metadata\": {},\n    \"imports\": [],\n    \"functions\": [],\n    \"classes\": []\n}");
}

TEST(Sourcesift, MetadataScan) {
  // Later assignments replace the value; the key keeps its first position.
  EXPECT_EQ(metadata_json("__version__ = 1\n__author__ = 2\n__version__ = 3\n").dump(),
            R"({"__version__":{"int":"3"},"__author__":{"int":"2"}})");
  EXPECT_EQ(metadata_json("__version__ = str(1)\n__all__ = ('a', 'b')\n").dump(),
            R"({"__version__":null,"__all__":{"tuple":[{"str":"a"},{"str":"b"}]}})");
  // Only plain one-target assignments of names beginning and ending with "__", at top level.
  EXPECT_EQ(metadata_json("__version__: str = '1'\n"
                          "__version__ = __author__ = 1\n"
                          "__version__, __author__ = 1, 2\n"
                          "__version__ += 1\n"
                          "if True:\n    __a__ = 1\n"
                          "try:\n    __b__ = 1\nexcept E:\n    __c__ = 1\n"
                          "def f():\n    __d__ = 1\n"
                          "_x_ = 1\n__y = 1\nz__ = 1\n")
                .dump(),
            "{}");
  EXPECT_EQ(metadata_json("__ = 1\n___ = 2\n__init__ = None\n").dump(),
            R"({"__":{"int":"1"},"___":{"int":"2"},"__init__":null})");
  // A name in fullwidth letters is the same name (NFKC), so it replaces the plain one's value.
  EXPECT_EQ(metadata_json("__version__ = '0'\n__\uff56\uff45\uff52\uff53\uff49\uff4f\uff4e__ = '1'\n"
                          "__\uff41uthor__ = 'me'\n")
                .dump(),
            R"({"__version__":{"str":"1"},"__author__":{"str":"me"}})");
  auto fs = Sourcesift("def \uff46(): pass\nclass \uff23:\n    def \ufb01(self): pass\n").parse();
  ASSERT_EQ(fs.functions.size(), 1u);
  EXPECT_EQ(fs.functions[0].name, "f");
  ASSERT_EQ(fs.classes.size(), 1u);
  EXPECT_EQ(fs.classes[0].to_json().dump(), R"({"name":"C","docstring":null,"methods":[{"name":"fi","docstring":null}]})");
}

TEST(Sourcesift, Imports) {
  Sourcesift s(
      "import os.path as p\n"
      "import os.path\n"
      "def f():\n    from typing import List\n"
      "from .sub import x\n"
      "from . import y\n"
      "class C:\n    import json\n"
      "try:\n    import csv\nexcept ImportError:\n    from io import StringIO\n");
  auto imports = s.get_imports();
  std::sort(imports.begin(), imports.end());
  EXPECT_EQ(imports, (std::vector<std::string>{"csv", "io", "json", "os.path", "sub", "typing"}));
}

TEST(Sourcesift, FunctionsAndClasses) {
  Sourcesift s(
      "def top():\n    '''\n    Top.\n\n      indented\n    '''\n"
      "async def later():\n    'async'\n"
      "@decorator\ndef decorated():\n    return 1\n"
      "if True:\n    def hidden(): pass\n"
      "def outer():\n    def inner(): pass\n"
      "class K:\n"
      "    'Doc.'\n"
      "    def __init__(self): pass\n"
      "    @staticmethod\n    def s(): 'static'\n"
      "    async def a(self): pass\n"
      "    class Nested:\n        def n(self): pass\n"
      "    if True:\n        def cond(self): pass\n");
  auto fs = s.get_functions();
  ASSERT_EQ(fs.size(), 3u);
  EXPECT_EQ(fs[0].name, "top");
  EXPECT_EQ(fs[0].docstring, "Top.\n\n  indented");
  EXPECT_EQ(fs[1].name, "decorated");
  EXPECT_FALSE(fs[1].docstring.has_value());
  EXPECT_EQ(fs[2].name, "outer");
  auto cs = s.get_classes();
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_EQ(cs[0].name, "K");
  EXPECT_EQ(cs[0].docstring, "Doc.");
  ASSERT_EQ(cs[0].methods.size(), 2u);
  EXPECT_EQ(cs[0].methods[0].name, "__init__");
  EXPECT_EQ(cs[0].methods[1].name, "s");
  EXPECT_EQ(cs[0].methods[1].docstring, "static");
  EXPECT_EQ(cs[0].to_json().dump(),
            R"({"name":"K","docstring":"Doc.","methods":[{"name":"__init__","docstring":null},{"name":"s","docstring":"static"}]})");
}

TEST(Sourcesift, SyntaxErrorIsLoggedAndThrown) {
  LogCapture logs;
  try {
    Sourcesift s("def f(:\n    pass\n");
    FAIL() << "no error";
  } catch (const pyast::SyntaxError& e) {
    EXPECT_EQ(e.lineno(), 1);
    auto errors = logs.messages("corvantis.code_gen.sourcesift", spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind(std::string("Failed to parse code: ") + e.what(), 0), 0u) << errors[0];
  }
  EXPECT_EQ(logs.count("Initializing Sourcesift"), 1u);
  EXPECT_EQ(logs.count("Parsed AST tree successfully"), 0u);
}

TEST(Sourcesift, ParseFileLogsInOrder) {
  corvantis::testing::TempDir dir;
  std::string path = write_file(dir, "m.py", "__version__ = '1.0'\nimport os\ndef f():\n    'Doc.'\n");
  LogCapture logs;
  auto r = corvantis::code_gen::parse_file(path);
  EXPECT_EQ(r.metadata.size(), 1u);
  auto msgs = logs.messages("corvantis.code_gen.sourcesift");
  ASSERT_EQ(msgs.size(), 8u);
  const char* expected[] = {"Initializing Sourcesift",      "Parsed AST tree successfully",
                            "Running full code parse",      "Extracting metadata from code",
                            "Extracting imports from code", "Extracting functions from code",
                            "Extracting classes from code"};
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(msgs[i], expected[i]);
  EXPECT_EQ(msgs[7],
            "Parse result: {'metadata': {'__version__': '1.0'}, 'imports': ['os'], 'functions': [{'name': 'f', "
            "'docstring': 'Doc.'}], 'classes': []}");
}

TEST(SourcesiftProgram, CommandLine) {
  corvantis::testing::TempDir dir;
  std::string prog = corvantis::testing::program_path("corvantis-sourcesift").string();
  // Usage.
  auto r = corvantis::testing::run_process({prog});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Usage: " + prog + " <file_path>\n");
  // JSON with four-space indent and \u escapes; a second argument is ignored.
  std::string good = write_file(dir, "good.py", "__author__ = 'Zoë'\n__version__ = (1, 2)\nclass C:\n    pass\n");
  r = corvantis::testing::run_process({prog, good, "/nonexistent/other.py"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "{\n    \"metadata\": {\n        \"__author__\": \"Zo\\u00eb\",\n        \"__version__\": [\n            1,\n"
            "            2\n        ]\n    },\n    \"imports\": [],\n    \"functions\": [],\n    \"classes\": [\n"
            "        {\n            \"name\": \"C\",\n            \"docstring\": null,\n            \"methods\": []\n"
            "        }\n    ]\n}\n");
  // A missing file, a syntax error and bytes metadata print the error line; the status stays 0.
  std::string missing = (dir.path() / "missing.py").string();
  r = corvantis::testing::run_process({prog, missing});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Error parsing file '" + missing + "': [Errno 2] No such file or directory: '" + missing + "'\n");
  std::string bad = write_file(dir, "bad.py", "x = 0777\n");
  r = corvantis::testing::run_process({prog, bad}, {}, "", "", {"CV_LOG_LEVEL"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "Error parsing file '" + bad +
                "': leading zeros in decimal integer literals are not permitted; use an 0o prefix for octal integers "
                "(<unknown>, line 1)\n");
  std::string bytes = write_file(dir, "bytes.py", "__version__ = b'1.0'\n");
  EXPECT_EQ(corvantis::code_gen::parse_file(bytes).metadata.size(), 1u);  // the library returns normally
  r = corvantis::testing::run_process({prog, bytes});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Error parsing file '" + bytes + "': Object of type bytes is not JSON serializable\n");
}

TEST(SourcesiftProgram, InputIsBounded) {
  std::string prog = corvantis::testing::program_path("corvantis-sourcesift").string();
  auto r = corvantis::testing::run_process({prog, "/dev/zero"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Error parsing file '/dev/zero': [Errno 27] File too large: '/dev/zero'\n");
}

// Integers print exactly at any width, as Python's json writes them; an integer beyond Python's
// 4300-digit limit for decimal text makes the command line print Python's error line instead.
TEST(SourcesiftProgram, IntegersPrintExactly) {
  corvantis::testing::TempDir dir;
  std::string prog = corvantis::testing::program_path("corvantis-sourcesift").string();
  std::string wide = write_file(dir, "wide.py",
                                "__big__ = 123456789012345678901234567890\n"
                                "__ints__ = [18446744073709551616, -9223372036854775809, 0x" +
                                    std::string(40, 'f') + "]\n");
  auto r = corvantis::testing::run_process({prog, wide});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "{\n    \"metadata\": {\n        \"__big__\": 123456789012345678901234567890,\n        \"__ints__\": [\n"
            "            18446744073709551616,\n            -9223372036854775809,\n"
            "            1461501637330902918203684832716283019655932542975\n        ]\n    },\n"
            "    \"imports\": [],\n    \"functions\": [],\n    \"classes\": []\n}\n");
  std::string huge = write_file(dir, "huge.py", "__hex__ = 0x" + std::string(5000, 'f') + "\n");
  r = corvantis::testing::run_process({prog, huge});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Error parsing file '" + huge +
                       "': Exceeds the limit (4300 digits) for integer string conversion; use "
                       "sys.set_int_max_str_digits() to increase the limit\n");
  // The library keeps the value: its typed form is hexadecimal.
  auto md = Sourcesift("__hex__ = -0x" + std::string(5000, 'f') + "\n").get_metadata();
  ASSERT_EQ(md.size(), 1u);
  EXPECT_EQ(md[0].second.typed()["int"].get<std::string>(), "-0x" + std::string(5000, 'f'));
}

// Sources the tokenizer refuses cost memory within a small multiple of their size: the program,
// limited to 256 MiB of address space, reads each of these 1-4 MB texts and prints Python's
// error for it (building the grammar's tree of such a text took hundreds of bytes per byte, and
// the limit turned that into an allocation failure). The last text has an unexpected indent
// before its brackets, which Python reports first. The tokenizer takes the texts with a syntax
// error on every line, and the grammar's recovery from each error cost as much: only the
// first error is reported, also inside one block and after 110 KB of valid statements, and in
// one long logical line (statements after ';', the items of a list or of a call, with its bracket
// closed or left open, continuation lines after a backslash). Chains
// that nest without brackets far past the depth limit ("- - - 1", "not not a", "2**2**2",
// "lambda: lambda: 1", "a if b else a if b else c") cost the grammar as much per link.
TEST(SourcesiftProgram, RefusedSourcesStayWithinAMemoryBound) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#endif
  corvantis::testing::TempDir dir;
  const std::string prog = corvantis::testing::program_path("corvantis-sourcesift").string();
  std::string lines;
  for (int i = 0; i < 1'000'000; ++i) lines += "a\n";
  auto repeated = [](const std::string& line, size_t bytes) {
    std::string out;
    while (out.size() + line.size() <= bytes) out += line;
    return out;
  };
  auto chain = [](const std::string& link, size_t bytes, const std::string& end) {
    std::string out = "x = ";
    while (out.size() + link.size() <= bytes) out += link;
    return out + end + "\n";
  };
  const char* depth = "maximum recursion depth exceeded during ast construction";
  const struct {
    const char* name;
    std::string text;
    const char* error;
  } cases[] = {
      {"minus_chain.py", chain("-", 2 << 20, "1"), depth},
      {"invert_chain.py", chain("~", 2 << 20, "1"), depth},
      {"power_chain.py", chain("2**", 2 << 20, "2"), depth},
      {"not_chain.py", chain("not ", 4 << 20, "a"), depth},
      {"lambda_chain.py", chain("lambda:", 4 << 20, "1"), depth},
      {"conditional_chain.py", chain("a if b else ", 4 << 20, "c"), depth},
      // "await await": Python's parser fails there, and builds no tree whose depth could fail.
      {"await_chain.py", "async def f():\n    " + chain("await ", 6 << 20, "a"), "invalid syntax (<unknown>, line 2)"},
      {"star_run.py", chain("*", 2 << 20, "a"), "invalid syntax (<unknown>, line 1)"},
      {"power_run.py", chain("** ", 2 << 20, "b"), "invalid syntax (<unknown>, line 1)"},
      {"comma_run.py", chain(",", 2 << 20, ""), "invalid syntax (<unknown>, line 1)"},
      {"at_run.py", chain("@", 2 << 20, ""), "invalid syntax (<unknown>, line 1)"},
      {"dot_run.py", chain(". ", 2 << 20, ""), "invalid syntax (<unknown>, line 1)"},
      {"colon_run.py", chain(":", 2 << 20, ""), "invalid syntax (<unknown>, line 1)"},
      {"brackets.py", "x = " + std::string(500'000, '[') + std::string(500'000, ']'),
       "too many nested parentheses (<unknown>, line 1)"},
      {"parens.py", std::string(4'000'000, '('), "too many nested parentheses (<unknown>, line 1)"},
      {"open_string.py", "x = \"\"\"\n" + lines,
       "unterminated triple-quoted string literal (detected at line 1000001) (<unknown>, line 1)"},
      {"indent_then_parens.py", " x = 1\n" + std::string(4'000'000, '('), "unexpected indent (<unknown>, line 1)"},
      {"name_name_lines.py", repeated("a b\n", 1 << 20), "invalid syntax (<unknown>, line 1)"},
      {"tuple_no_comma.py", repeated("x = (1 2)\n", 1 << 20),
       "invalid syntax. Perhaps you forgot a comma? (<unknown>, line 1)"},
      {"else_lines.py", repeated("else:\n", 1 << 20), "invalid syntax (<unknown>, line 1)"},
      {"in_one_block.py", "def f():\n" + repeated(" a b\n", 2 << 20), "invalid syntax (<unknown>, line 2)"},
      {"valid_then_errors.py", repeated("x = (1, 2)\n", 10'000 * 11) + repeated("a b\n", 1 << 20),
       "invalid syntax (<unknown>, line 10001)"},
      {"statements_on_one_line.py", repeated("a b; ", 2 << 20) + "\n", "invalid syntax (<unknown>, line 1)"},
      {"list_items.py", "x = [\n" + repeated("a b,\n", 2 << 20) + "]\n",
       "invalid syntax. Perhaps you forgot a comma? (<unknown>, line 2)"},
      {"call_arguments.py", "f(" + repeated("a b, ", 4 << 20) + ")\n",
       "invalid syntax. Perhaps you forgot a comma? (<unknown>, line 1)"},
      {"call_left_open.py", "f(" + repeated("a b, ", 2 << 20) + "\n",
       "invalid syntax. Perhaps you forgot a comma? (<unknown>, line 1)"},
      {"continued_lines.py", repeated("a b \\\n", 1 << 20) + "\n", "invalid syntax (<unknown>, line 1)"},
  };
  for (const auto& c : cases) {
    const std::string path = write_file(dir, c.name, c.text);
    auto r = corvantis::testing::run_process({"/usr/bin/prlimit", "--as=" + std::to_string(256 << 20), prog, path});
    EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "Error parsing file '" + path + "': " + c.error + "\n") << c.name;
  }
}
