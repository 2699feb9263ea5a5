// Compares the source parser and the source validator with reference scans written against
// CPython's own `ast` module (tests/codegen_reference.py, run now with python3): over every .py
// file of the machine's CPython standard library (in shards of about equal size, so that each
// test stays short under the sanitizers), over the files with syntax errors in
// tests/data/pysyntax/, over a table of common mistakes whose error texts must be CPython's, and
// over long texts built to end the parser's prefixes at every kind of statement.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <numeric>
#include <sstream>

#include "corvantis/code_gen/pyast.hpp"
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

namespace {

// CPython's verdict on each file: "ok", or the error's type and line ("SyntaxError 12"), then
// after a tab its message and column.
std::vector<std::string> python_verdicts(const std::vector<std::string>& files) {
  corvantis::testing::TempDir dir;
  fs::path list = dir.path() / "files.txt";
  {
    std::ofstream f(list);
    for (const auto& p : files) f << p << "\n";
  }
  const char* script =
      "import ast, sys\n"
      "for path in open(sys.argv[1]).read().split('\\n'):\n"
      "    if not path: continue\n"
      "    try:\n"
      "        ast.parse(open(path, 'rb').read().decode('utf-8'))\n"
      "        print('ok')\n"
      "    except (SyntaxError, MemoryError, RecursionError) as e:\n"
      "        print(type(e).__name__, getattr(e, 'lineno', None) or 0, end='\\t')\n"
      "        print(getattr(e, 'msg', ''), getattr(e, 'offset', None) or 0, sep='\\t')\n";
  auto r = corvantis::testing::run_process({python(), "-c", script, list.string()});
  std::vector<std::string> out;
  if (r.exit_code != 0) {
    ADD_FAILURE() << "python3 could not judge the texts (exit " << r.exit_code << "): " << r.err.substr(0, 2000);
    return out;
  }
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

std::string our_verdict(const std::string& text) {
  namespace pyast = corvantis::code_gen::pyast;
  try {
    pyast::parse(text);
    return "ok";
  } catch (const pyast::SyntaxError& e) {
    return std::string(e.kind()) + " " + std::to_string(e.lineno()) + "\t" + e.msg() + "\t" + std::to_string(e.offset());
  } catch (const std::exception& e) {
    return pyast::error_type_name(e) + " 0\t\t0";
  }
}

// A verdict without its message and column.
std::string kind_and_line(const std::string& verdict) { return verdict.substr(0, verdict.find('\t')); }

// Every line of `text` that holds anything, indented by `by`.
std::string indented(const std::string& text, const std::string& by) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    if (text.compare(at, 1, "\n") != 0) out += by;
    out.append(text, at, end - at);
    at = end;
  }
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out;
}

std::string repeated(const std::string& line, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += line;
  return out;
}

// Inserts `line` (indented by `by`) before the first top-level statement of the module text
// `text` that starts at or after byte `at`.
std::string with_line_inserted(const std::string& text, size_t at, const std::string& line) {
  size_t p = at == 0 ? 0 : text.find('\n', at - 1);
  while (p != std::string::npos && p + 1 < text.size()) {
    const size_t s = p + 1;
    const std::string_view rest = std::string_view(text).substr(s, 6);
    if (rest.substr(0, 4) == "def " || rest.substr(0, 6) == "class " || rest.substr(0, 6) == "import")
      return text.substr(0, s) + line + text.substr(s);
    p = text.find('\n', s);
  }
  return text + line;
}

struct LongText {
  std::string name;
  std::string text;
  bool exact = false;  // also CPython's message and column
};

// The head of a module text up to the first top-level definition or import at or after `size`.
std::string module_head(const std::string& text, size_t size) {
  for (size_t p = text.find('\n', size); p != std::string::npos; p = text.find('\n', p + 1)) {
    const std::string_view rest = std::string_view(text).substr(p + 1, 6);
    if (rest.substr(0, 4) == "def " || rest == "class " || rest == "import") return text.substr(0, p + 1);
  }
  return text;
}

// The texts: standard-library modules wrapped whole in a try body and in a function, as they are
// and with an error inserted near each of several sizes; a long block of every kind of compound
// statement, valid, with an error inside it and with an error before it (so that a prefix ends
// inside the block); and a window of texts that move a short try statement, alone and inside a
// function, one statement further past an error each time, so that the prefix first looked at
// ends once at every statement of the try and around it.
std::vector<LongText> long_texts(const fs::path& stdlib) {
  std::vector<LongText> out;
  const std::string stmt = "value = other.attribute\n";  // 24 bytes
  for (const char* module : {"argparse.py", "tarfile.py"}) {
    std::ifstream in(stdlib / module, std::ios::binary);
    if (!in) continue;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const struct {
      const char* name;
      std::string head, indent, tail;
    } wraps[] = {{"try", "try:\n", "    ", "finally:\n    pass\n"}, {"def", "def wrapped():\n", "    ", ""}};
    const char* errors[] = {"a b\n", "x = (1 2)\n", "        y = 1\n", "else:\n"};
    for (const auto& w : wraps) {
      out.push_back({std::string(module) + "_in_" + w.name, w.head + indented(text, w.indent) + w.tail});
      for (size_t at : {size_t{16} << 10, size_t{40} << 10, size_t{70} << 10})
        for (size_t e = 0; e < std::size(errors); ++e)
          out.push_back({std::string(module) + "_in_" + w.name + "_error_" + std::to_string(e) + "_at_" + std::to_string(at),
                         w.head + indented(with_line_inserted(text, at, errors[e]), w.indent) + w.tail});
    }
  }
  // header, body indentation, what follows the body
  const struct {
    const char* head;
    const char* indent;
    const char* tail;
  } blocks[] = {
      {"if x:\n", "    ", ""},
      {"if x:\n    pass\nelif y:\n", "    ", "else:\n    pass\n"},
      {"if x:\n    pass\nelse:\n", "    ", ""},
      {"for x in y:\n", "    ", "else:\n    pass\n"},
      {"for x in y:\n    pass\nelse:\n", "    ", ""},
      {"while x:\n", "    ", ""},
      {"while x:\n    pass\nelse:\n", "    ", ""},
      {"try:\n", "    ", "except E:\n    pass\n"},
      {"try:\n", "    ", "finally:\n    pass\n"},
      {"try:\n", "    ", "except* E:\n    pass\n"},
      {"try:\n    pass\nexcept E:\n", "    ", "else:\n    pass\nfinally:\n    pass\n"},
      {"try:\n    pass\nexcept E:\n    pass\nelse:\n", "    ", ""},
      {"try:\n    pass\nfinally:\n", "    ", ""},
      {"with a as b, c:\n", "    ", ""},
      {"def f(a, b):\n", "    ", ""},
      {"async def f():\n", "    ", ""},
      {"async def f():\n    async for x in y:\n", "        ", ""},
      {"async def f():\n    async with a:\n", "        ", ""},
      {"class C(B):\n", "    ", ""},
      {"@decorator\ndef f():\n", "    ", ""},
      {"match x:\n    case 1:\n", "        ", "    case _:\n        pass\n"},
      {"def f():\n    try:\n", "        ", "    except E:\n        pass\n"},
      {"class C:\n    def f(self):\n        try:\n", "            ", "        finally:\n            pass\n"},
  };
  int n = 0;
  for (const auto& b : blocks) {
    const std::string name = "block_" + std::to_string(++n);
    const std::string body = repeated(b.indent + stmt, 1200);
    const std::string half = repeated(b.indent + stmt, 600);
    out.push_back({name, b.head + body + b.tail + stmt});
    out.push_back({name + "_error_inside", b.head + half + b.indent + "a b\n" + half + b.tail + stmt});
    out.push_back({name + "_error_before", repeated(stmt, 700) + "a b\n" + b.head + body + b.tail + stmt});
  }
  // Long logical lines (statements after ';', items of a display or of a call, continuation
  // lines, brackets left open), valid and with an error at several places, also inside a try
  // body.
  const struct {
    const char* name;
    const char *head, *item, *bad, *tail;
  } lines[] = {
      {"statements", "", "x = 1; ", "a b; ", "x = 1\n"},
      {"list", "x = [\n", "    1,\n", "    a b,\n", "]\n"},
      {"call", "f(", "a, ", "a b, ", ")\n"},
      {"continued", "x = \\\n", "1, \\\n", "a b, \\\n", "1\n"},
      {"subscripts", "x = y[", "a:b, ", "a:b c, ", "]\n"},
      {"call_left_open", "f(", "a, ", "a b, ", "\n"},
      {"list_left_open", "x = [\n", "    1,\n", "    a b,\n", "\n"},
  };
  for (const auto& l : lines)
    for (const bool in_try : {false, true}) {
      auto text = [&](int bad_at) {
        std::string body = l.head;
        for (int i = 0; i < 6000; ++i) body += i == bad_at ? l.bad : l.item;
        body += l.tail;
        return in_try ? "try:\n" + indented(body, "    ") + "finally:\n    pass\n" : body;
      };
      const std::string name = std::string("line_") + l.name + (in_try ? "_in_try" : "");
      out.push_back({name, text(-1)});
      for (int at : {0, 1500, 5900}) out.push_back({name + "_error_at_" + std::to_string(at), text(at)});
    }
  // A bracket left open on a line of its own in the middle of a module (before a definition or
  // an import), at sizes from 2 KiB to 200 KiB, at the top level and inside a function, a class
  // and a try body: CPython reports the bracket never closed, on its line and column.
  {
    std::string modules;
    for (const char* module : {"tarfile.py", "argparse.py"}) {
      std::ifstream in(stdlib / module, std::ios::binary);
      modules.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const struct {
      const char* name;
      std::string head, indent, tail;
    } places[] = {{"top", "", "", ""},
                  {"def", "def wrapped():\n", "    ", ""},
                  {"class", "class Wrapped:\n", "    ", ""},
                  {"try", "try:\n", "    ", "except E:\n    pass\n"}};
    for (size_t size : {size_t{2} << 10, size_t{5} << 10, size_t{9} << 10, size_t{17} << 10, size_t{40} << 10,
                        size_t{100} << 10, size_t{200} << 10}) {
      const std::string text = module_head(modules, size);
      for (const char* bracket : {"(", "[", "{"})
        for (const auto& p : places)
          for (const size_t at : {text.size() / 3, text.size() * 4 / 5}) {
            const std::string body = with_line_inserted(text, at, std::string("x = ") + bracket + "\n");
            out.push_back({std::string("open_") + bracket + "_" + std::to_string(size) + "_" + p.name + "_at_" +
                               std::to_string(at),
                           p.head + (p.indent.empty() ? body : indented(body, p.indent)) + p.tail, true});
          }
    }
  }
  for (int i = 0; i < 90; ++i) {
    const std::string gap = repeated(stmt, i);
    const std::string try_stmt = "try:\n" + repeated("    " + stmt, 10) + "except E:\n    pass\n";
    out.push_back({"window_" + std::to_string(i), repeated(stmt, 800) + "a b\n" + gap + try_stmt + repeated(stmt, 120)});
    if (i % 3 == 0)
      out.push_back({"window_in_def_" + std::to_string(i),
                     "def f():\n" + indented(repeated(stmt, 800) + "a b\n" + gap + try_stmt + repeated(stmt, 120), "    ")});
    if (i % 10 == 0)
      out.push_back({"window_valid_" + std::to_string(i),
                     "def f():\n" + indented(repeated(stmt, 800) + gap + try_stmt + repeated(stmt, 120), "    ")});
  }
  return out;
}

}  // namespace

// Long texts, valid and not, agree with CPython's ast: every valid one is accepted (whatever its
// size, and wherever the parser's prefixes of it end), every other one refused with CPython's
// kind of error on CPython's line (a bracket left open: also its message and column).
TEST(CodegenReference, LongTextsMatchPythonAstWhereverAPrefixEnds) {
  const fs::path dir = stdlib_dir();
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  const std::vector<LongText> texts = long_texts(dir);
  ASSERT_GT(texts.size(), 200u) << "the standard library lacks the modules the texts are built from";
  corvantis::testing::TempDir tmp;
  std::vector<std::string> files;
  for (const auto& t : texts) {
    fs::path p = tmp.path() / (t.name + ".py");
    std::ofstream(p, std::ios::binary) << t.text;
    files.push_back(p.string());
  }
  const std::vector<std::string> want = python_verdicts(files);
  ASSERT_EQ(want.size(), texts.size());
  size_t valid = 0, mismatches = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    // Longer than the texts the parser judges whole at once.
    ASSERT_GT(texts[i].text.size(), size_t{2} << 10) << texts[i].name;
    valid += want[i] == "ok";
    const std::string got = our_verdict(texts[i].text);
    const bool same = texts[i].exact ? got == want[i] : kind_and_line(got) == kind_and_line(want[i]);
    if (!same && ++mismatches <= 40) ADD_FAILURE() << texts[i].name << ": " << got << ", CPython: " << want[i];
  }
  EXPECT_EQ(mismatches, 0u);
  // Both verdicts occur, so the texts test both directions.
  EXPECT_GT(valid, 40u);
  EXPECT_LT(valid, texts.size() - 100);
}
