// Texts the grammar is shown shortened (long nesting chains, operator runs) or judged by
// prefixes (long texts with errors) fare as when shown whole; and tables of texts whose first
// error lies among several (unexpected indents, depth, indentation continued by backslashes,
// operator runs, brackets left open) get CPython 3.11's own verdicts.
#include "corvantis/code_gen/pyast.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <typeinfo>

#include "corvantis/code_gen/pyast_internal.hpp"
#include "testing/support.hpp"

namespace pyast = corvantis::code_gen::pyast;
using corvantis::Json;

// How a text fares, as a comparable string: accepted, or the error's kind, message (with its
// line) and column, of the text shown to the grammar in one piece; `whole` shows the grammar long
// chains and runs as written.
static std::string parse_outcome(const std::string& src, bool whole) {
  try {
    if (whole) (void)pyast::detail::parse_showing_chains_whole(src);
    else (void)pyast::detail::parse_in_one_piece(src);
    return "accepted";
  } catch (const pyast::SyntaxError& e) {
    return std::string(typeid(e).name()) + "|" + e.what() + "|" + std::to_string(e.offset());
  } catch (const std::exception& e) {
    return std::string(typeid(e).name()) + "|" + e.what();
  }
}

static std::string repeat_text(const std::string& link, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += link;
  return s;
}

// A chain that nests without brackets far past the depth limit is shown to the grammar shortened;
// the text is refused as it is when shown whole, wherever the chain stands: the same error
// (kind, message, line and column) with any other error before it, after it on its line, or
// around it in the tokenizer's view.
TEST(PyAst, LongNestingChainsFailAsWhenShownWhole) {
  const struct {
    const char* link;
    const char* end;
  } chains[] = {{"-", "1"},       {"~", "1"},       {"+ ", "a"},  {"not ", "a"},  {"await ", "a"},
                {"2**", "2"},     {"lambda:", "1"}, {"a if b else ", "c"}, {"-\n", "1"}, {"-", "(1)"},
                {"not ", "in b"}, {"-", ""},        {"2**", ""},  {"lambda:", ""}};
  const std::string many = repeat_text("y = 1\n", 40);
  const struct {
    std::string before, after;
  } places[] = {{"x = ", "\n"},
                {"x = (", ")\n"},
                {"a b\nx = ", "\n"},
                {"x = ", " 2\n"},
                {"x = ", " $\n"},
                {"x = ", " 'open\n"},
                {" y = 1\nx = ", "\n"},
                {"def f(:\n    x = ", "\n"},
                {"x = [", "\n"},
                {"async def f():\n    x = ", "\n    return\n"},
                {"x = ", "\ndef g(a, a): pass\n"},
                {"x = 1\n", "\n  y\n"},
                {"a b\n" + many + "x = ", "\n" + many},
                {many + "x = ", "\n" + many + "a b\n" + many},
                {"", "\n"}};
  for (const auto& c : chains)
    for (const auto& p : places) {
      const std::string src = p.before + repeat_text(c.link, 7000) + c.end + p.after;
      EXPECT_EQ(parse_outcome(src, false), parse_outcome(src, true))
          << "chain of \"" << c.link << "\" between \"" << p.before << "\" and \"" << p.after << "\"";
    }
}

// A long run of one operator that never repeats in valid Python is shown to the grammar shortened;
// every such text is refused exactly as when shown whole.
TEST(PyAst, LongOperatorRunsFailAsWhenShownWhole) {
  const char* runs[] = {"*", "* ", "**", "** ", ",", ", ", "@", "@ ", ".", ". ", ":", ": ", "*\n"};
  const char* ends[] = {"a", "", "1)", " b", " = 1", "\n  y", " $", "]", " 'open"};
  const std::string many = repeat_text("y = 1\n", 40);
  const struct {
    std::string before, after;
  } places[] = {{"x = ", "\n"},
                {"x = a ", "\n"},
                {"x = (", ")\n"},
                {"f(", ")\n"},
                {"print(*a", ")\n"},
                {"x = [1", "]\n"},
                {"x = {", "}\n"},
                {"x[", "]\n"},
                {"x[a", "]\n"},
                {"if a", " pass\n"},
                {"f() = ", "\n"},
                {"a b\nx = ", "\n"},
                {" y = 1\nx = ", "\n"},
                {"def f(:\n    x = ", "\n"},
                {"def f(", "): pass\n"},
                {"lambda ", ": 1\n"},
                {"import a", "\n"},
                {"from a", " import b\n"},
                {"from . ", " import b\n"},
                {"from ...", " import b\n"},
                {"x = f'{a", "}'\n"},
                {"x = ", "\ndef g(a, a): pass\n"},
                {"x = 1\n", "\n  y\n"},
                {"x = (", "\n$)\n"},
                {"x = ", "\n$\n"},
                {"x = ", " b $\n"},
                {"a b\n" + many + "x = ", "\n" + many},
                {many + "x = ", "\n" + many + "a b\n" + many},
                {"", "\n"}};
  for (const char* r : runs)
    for (const char* e : ends)
      for (const auto& p : places) {
        const std::string src = p.before + repeat_text(r, 3000) + e + p.after;
        EXPECT_EQ(parse_outcome(src, false), parse_outcome(src, true))
            << "run of \"" << r << "\" ending \"" << e << "\" between \"" << p.before << "\" and \"" << p.after << "\"";
      }
}

static std::string outcome_of(const std::string& src, pyast::Module (*parse)(std::string_view)) {
  try {
    (void)parse(src);
    return "accepted";
  } catch (const pyast::SyntaxError& e) {
    return std::string(typeid(e).name()) + "|" + e.what() + "|" + std::to_string(e.offset());
  } catch (const std::exception& e) {
    return std::string(typeid(e).name()) + "|" + e.what();
  }
}

// A long text is shown to the grammar whole once, and one it fails on is then judged by prefixes
// (ended between statements, after ';' and ',', and at the lines of one logical line, and closed
// there: brackets, try statements): every such text is accepted or refused exactly as when
// shown whole (kind, message, line and column), with its error before, inside or after a try
// body, or in a long logical line; a valid text costs one parse.
TEST(PyAst, LongTextsFailInPrefixesAsWhenShownWhole) {
  const std::string stmt = "value = other.attribute\n";
  const struct {
    const char *item, *bad;
    std::string head, tail;
  } shapes[] = {
      {"value = other.attribute\n", "a b\n", "", ""},
      {"value = other.attribute\n", "x = (1 2)\n", "", ""},
      {"value = other.attribute\n", "  y = 1\n", "", ""},
      {"value = other.attribute\n", "else:\n", "", ""},
      {"value = other.attribute\n", "def f(:\n", "", ""},
      {"x = 1; ", "a b; ", "", "x = 1\n"},
      {"x = 1; ", "x = (1 2); ", "", "x = 1\n"},
      {"    1,\n", "    a b,\n", "x = [\n", "]\n"},
      {"    1,\n", "    a b c d,\n", "x = {\n", "}\n"},
      {"a, ", "a b, ", "f(", ")\n"},
      {"a, ", "a=, ", "f(", ")\n"},
      {"a, ", "*, ", "def f(", "): pass\n"},
      {"1 + \\\n", "a b + \\\n", "x = \\\n", "1\n"},
      {"a b \\\n", "a b \\\n", "", "\n"},
      {"a:b, ", "a:b c, ", "x = y[", "]\n"},
  };
  const struct {
    std::string head, indent, tail;
  } places[] = {{"", "", ""},
                {"try:\n", "    ", "finally:\n    pass\n"},
                {"def f():\n    try:\n", "        ", "    except E:\n        pass\n"},
                {"class C:\n", "    ", ""}};
  auto indented = [](const std::string& text, const std::string& by) {
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      end = end == std::string::npos ? text.size() : end + 1;
      out += by + text.substr(at, end - at);
      at = end;
    }
    return out;
  };
  for (const auto& s : shapes)
    for (const auto& p : places) {
      const int count = static_cast<int>((17u << 10) / std::strlen(s.item));
      for (int bad_at : {-1, 0, count / 2, count - 2}) {
        if (bad_at >= 0 && std::strcmp(s.item, s.bad) == 0) break;  // every item is an error already
        std::string body = s.head;
        for (int i = 0; i < count; ++i) body += i == bad_at ? s.bad : s.item;
        body += s.tail;
        const std::string src = p.head + indented(body, p.indent) + p.tail + stmt;
        const uint64_t before = pyast::detail::grammar_parses();
        const std::string got = outcome_of(src, pyast::parse);
        if (got == "accepted") {
          EXPECT_EQ(pyast::detail::grammar_parses() - before, 1u) << "valid text parsed more than once";
        }
        EXPECT_EQ(got, outcome_of(src, pyast::detail::parse_in_one_piece))
            << "\"" << s.bad << "\" at " << bad_at << " among \"" << s.item << "\" after \"" << p.head << "\"";
      }
    }
}

// ---- Comparison with CPython 3.11's own parser ----
// Each table below is generated, run through python3's ast.parse in one child process, and every
// text must get CPython's verdict: accepted, or the same kind of error with the same message on
// the same line.
namespace {

struct Verdict {
  std::string kind;  // "ok", "SyntaxError", "IndentationError", "TabError", "RecursionError", ...
  std::string msg;
  int line = 0;
  bool operator==(const Verdict&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Verdict& v) {
  return os << v.kind << " \"" << v.msg << "\" line " << v.line;
}

Verdict our_verdict(const std::string& src) {
  try {
    (void)pyast::parse(src);
    return {"ok", "", 0};
  } catch (const pyast::SyntaxError& e) {
    return {e.kind(), e.msg(), e.lineno()};
  } catch (const pyast::RecursionError&) {
    return {"RecursionError", "", 0};
  }
}

// Whether python3 is CPython 3.11, whose parser the verdicts come from.
bool cpython_311_present() {
  static const bool present = [] {
    auto r = corvantis::testing::run_process(
        {"/usr/bin/env", "python3", "-c",
         "import sys, platform\nsys.exit(0 if sys.version_info[:2] == (3, 11) and "
         "platform.python_implementation() == 'CPython' else 3)"});
    return r.exit_code == 0;
  }();
  return present;
}

std::vector<Verdict> cpython_verdicts(const std::vector<std::string>& texts) {
  static const char* const kScript =
      "import ast, json, sys\n"
      "out = []\n"
      "for s in json.load(sys.stdin):\n"
      "    try:\n"
      "        ast.parse(s)\n"
      "        out.append(['ok', '', 0])\n"
      "    except SyntaxError as e:\n"
      "        out.append([type(e).__name__, e.msg, e.lineno or 0])\n"
      "    except (RecursionError, MemoryError) as e:\n"
      "        out.append([type(e).__name__, '', 0])\n"
      "json.dump(out, sys.stdout)\n";
  Json in = Json::array();
  for (const std::string& t : texts) in.push_back(t);
  auto r = corvantis::testing::run_process({"/usr/bin/env", "python3", "-c", kScript}, {}, "", in.dump());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<Verdict> out;
  if (r.exit_code != 0) return out;
  for (const Json& v : Json::parse(r.out)) out.push_back({v[0].get<std::string>(), v[1].get<std::string>(), v[2].get<int>()});
  EXPECT_EQ(out.size(), texts.size());
  return out;
}

// Every text gets CPython's verdict; a failure shows the text (cut to `shown` characters).
void expect_cpython_verdicts(const std::vector<std::string>& texts, size_t shown = 160) {
  const std::vector<Verdict> want = cpython_verdicts(texts);
  size_t differ = 0;
  for (size_t i = 0; i < texts.size() && i < want.size(); ++i) {
    const Verdict got = our_verdict(texts[i]);
    if (got == want[i]) continue;
    if (++differ > 20) continue;  // the first ones say enough
    std::string t = texts[i].size() > shown ? texts[i].substr(0, shown) + "..." : texts[i];
    ADD_FAILURE() << "text " << corvantis::Json(t).dump() << " (" << texts[i].size() << " bytes): ours " << got
                  << ", CPython " << want[i];
  }
  EXPECT_EQ(differ, 0u) << "of " << texts.size() << " texts";
}

}  // namespace

// An indent where no block opens is Python's error as soon as its parser reaches it: no error
// further on (of the tokenizer above all: strings left open, stray or unmatched brackets, bad
// numbers, brackets nested too deep, brackets never closed) is reached. Inside blocks too, and
// after a decorator or a try body, where the text before is incomplete but not wrong. The
// reverse holds for the tokenizer's errors of indentation: the parser reaches them where the
// text before them parses, with its try statements still open there.
TEST(PyAst, IndentsWhereNoBlockOpensAsCPython) {
  if (!cpython_311_present()) GTEST_SKIP() << "python3 is not CPython 3.11";
  const std::string heads[] = {
      "x\n    x\n",
      "if x:\n    x\n        x\n",
      "if x:\n    x\n        x\n    else:\n",
      "if x:\n    x\n        x\n    elif y:\n",
      "if x:\n    x\n        x\n    x = 1\n",
      "def f():\n    x\n        x\n",
      "class C:\n  if x:\n    x\n      x\n",
      "for a in b:\n    x\n        x\n    else:\n",
      "try:\n    x\n        x\n    except E:\n",
      "try:\n    x\nexcept E:\n    x\n        x\n",
      "with a:\n    x\n  # c\n        x\n",
      "if x:\n    pass\nelse:\n    x\n        x\n",
      "async def f():\n    x\n        await x\n",
      "if x:\n    x\n        x = (1,\n",
      "if x:\n    x\n        )\n",
      "if x: y\n    z\n",
      "@d\n    def f(): pass\n",
      "@d\n@e\n    def f(): pass\n",
      "class C:\n    @d\n        def f(): pass\n",
      "try: x\n    y\n",
      "try:\n    x\n    try: y\n        z\n",
      "try:\n  try:\n    x\n      y\n  finally:\n    pass\n",
      "match x:\n    case 1:\n        x\n            y\n",
      "if x:\n    x = 1 2\n        y\n",
      // No indent: the tails' own errors of indentation.
      "try:\n    x\n",
      "def f():\n    try:\n        x\n",
      "if x:\n",
      "@d\n",
  };
  const std::string tails[] = {"",          "'''\n",      ")\n",     "'abc\n",     "1abc\n",       "x = (\n",
                               std::string(201, '(') + "\n", "    '''\n", "    x = (\n", "0777\n", "$\n",
                               "x = [)\n",  "  y\n",      "\"\"\"abc", "\\ x\n",     "x = 1 2\n",    "\ty\n",
                               "      y\n", "\xe2\x82\xac\n"};
  std::vector<std::string> texts;
  for (const std::string& h : heads)
    for (const std::string& t : tails) texts.push_back(h + t);
  expect_cpython_verdicts(texts);
}

// Python builds its syntax tree only of a text it parses: a nesting too deep for the tree is its
// error only where no other error lies anywhere in the text, before the deep nesting or after
// it, in the tokenizer's view or the parser's. Chains of 3,000 links (past the tree's depth, short
// of the parser's own stack) of each kind that nests, with an error before or after them.
TEST(PyAst, ErrorsAnywhereComeBeforeTheDepthAsCPython) {
  if (!cpython_311_present()) GTEST_SKIP() << "python3 is not CPython 3.11";
  constexpr int kLinks = 3000;
  const struct {
    const char *before, *link, *end;
  } chains[] = {{"x = ", "-", "1"},
                {"x = ", "not ", "x"},
                {"x = [", "~", "1]"},
                {"x = ", "a if b else ", "x"},
                {"if ", "not ", "x:\n    pass"},
                {"def f():\n    return ", "- ", "1"},
                {nullptr, "elif a:\n    a\n", nullptr}};
  const std::string before[] = {"x = 1 2\n", "def f(a, a): pass\n", "f(**a, b)\n", "x = 1\n  y\n", "if x:\npass\n",
                                "try:\n    x\ny\n", "'abc\n", "$\n", "def f(:\n    pass\n"};
  const std::string after[] = {"y = 1 2\n", "y = (\n", "y = [\n1,\n", "'''\n", ")\n", "$\n", "  y\n", "f(**a, b)\n",
                               "def f(a, a): pass\n", "try:\n    x\n", "y = 1abc\n", "if x:\n", "\ty\n", "\n", "\\ x\n"};
  std::vector<std::string> texts;
  for (const auto& c : chains) {
    const std::string chain = c.before ? c.before + repeat_text(c.link, kLinks) + c.end + "\n"
                                       : "if a:\n    pass\n" + repeat_text(c.link, kLinks);
    for (const std::string& b : before) texts.push_back(b + chain);
    for (const std::string& a : after) texts.push_back(chain + a);
  }
  texts.push_back("if a:\n    pass\n" + repeat_text("elif a:\n    a b\n", kLinks));
  texts.push_back("x = " + repeat_text("-", kLinks) + "(1 2)\n");
  texts.push_back("x = " + repeat_text("-", kLinks) + "f(**a, b)\n");
  expect_cpython_verdicts(texts, 80);
}

// A statement's indentation may be continued over lines by backslashes before anything but
// blanks: Python takes the column of the first backslash where it is not 0, else the blanks of
// every line together; a backslash there not ending its line is its error as soon as the
// parser reaches the line.
TEST(PyAst, IndentationContinuedByBackslashesAsCPython) {
  if (!cpython_311_present()) GTEST_SKIP() << "python3 is not CPython 3.11";
  const std::string blocks[] = {"class C:\n    x\n", "if x:\n    a\n", "def f():\n    a\n    if b:\n        c\n",
                                "x = 1\n",           "",              "if x:\n",
                                "try:\n    a\n",     "if x:\n\ta\n"};
  const std::string leads[] = {"\\\n",     "  \\\n",     "    \\\n", "\\\n\\\n",  "\\\n  \\\n",
                               "  \\\n  \\\n", "\t\\\n",   "\\\n\t",   "        \\\n", "\\ x\n",
                               "\\",       "\\\n\n",     "\\\n# c\n", "\f\\\n",   "  \\\n\f"};
  const std::string statements[] = {"    try: a\n    except E: b\n", "  b\n",         "    b\n",
                                    "b\n",                            "        b\n",  "    x = (1,\n  2)\n",
                                    "    if y:\n        z\nc\n",      "    x = \\\n  1\n    d\n", "\tb\n"};
  std::vector<std::string> texts;
  for (const std::string& b : blocks)
    for (const std::string& l : leads)
      for (const std::string& s : statements) texts.push_back(b + l + s);
  expect_cpython_verdicts(texts);
}

// A run of one operator that valid Python never repeats fails within its first three tokens, at
// the token Python's parser cannot take after the text before it, on that token's line, however
// long the run and however the grammar recovers from it; an error before the run's statement
// comes first, and one of the tokenizer's after it replaces it as in Python.
TEST(PyAst, OperatorRunsFailWhereCPythonFails) {
  if (!cpython_311_present()) GTEST_SKIP() << "python3 is not CPython 3.11";
  const char* on_one_line[] = {":", "*", "**", ",", "@", ". ", ": ", "* ", ", "};
  const char* over_lines[] = {":\n", "*\n", ".\n", "@\n", ",\n"};  // inside brackets only
  const int lengths[] = {3, 4, 14, 19, 200};
  const struct {
    const char *before, *after;
    bool in_brackets;
  } places[] = {{"def f():\n    return ", "", false},
                {"x = 1 2\ny = a ", "b", false},
                {"x = ", "b", false},
                {"x = a ", "b", false},
                {"if x:\n    y = a ", "b", false},
                {"x = 1 2\nf(a", ")", false},
                {"class C:\n    def f(self):\n        x = a ", " b\n    y = 1 2\n", false},
                {"def f(a", "): pass", false},
                {"x = 1\ny = 2\nz = a ", "\nw = 1 2\n", false},
                {"lambda a", ": 1", false},
                {"x = a ", " $\n", false},
                {"x = a ", " 'open\n", false},
                {"x = a ", "\n  y\n", false},
                {" x\ny = a ", "b", false},
                {"try:\n    x\ny = a ", "b", false},
                {"x = a ", "\n'''", false},
                {"x = a ", "\nif x:\n", false},
                {"def f(:\n    x = a ", "b", false},
                {"x = (a\n", "\nb)", true},
                {"f(", ")", true},
                {"x[", "]", true},
                {"x = [1,\n", "]", true},
                {"x = {a\n", "}", true},
                {"x = (1 2)\ny = (a\n", "\nb)", true},
                {"x = (a\n", "\n", true}};
  std::vector<std::string> texts;
  for (const auto& p : places) {
    std::vector<const char*> runs(std::begin(on_one_line), std::end(on_one_line));
    if (p.in_brackets) runs.insert(runs.end(), std::begin(over_lines), std::end(over_lines));
    for (const char* r : runs)
      for (int n : lengths) texts.push_back(p.before + repeat_text(r, n) + p.after);
  }
  expect_cpython_verdicts(texts);
}

// A bracket left open at the end of the text is Python's error where its parser fails on a later
// line than the bracket's; an error on an earlier line (inside a block around the bracket, or a
// decorator that no definition follows) comes first.
TEST(PyAst, BracketsLeftOpenAfterEarlierErrorsAsCPython) {
  if (!cpython_311_present()) GTEST_SKIP() << "python3 is not CPython 3.11";
  const std::string heads[] = {"if x:\n    x = 1 2\n",        "@d\n",
                               "def f():\n    a b\n    c = 1\n", "x = 1 2\n",
                               "if x:\n    pass\n",            "class C:\n    x = (1 2)\n",
                               "for a in b:\n    a b\n",        "if x:\n    a b\n    if y:\n        c\n"};
  const std::string indents[] = {"", "    ", "        "};
  const std::string tails[] = {"x = (\n", "x = [1,\n2\n", "f(a,\n", "x = {\n", "x = (1 2\n", "x = (a\nb\n"};
  std::vector<std::string> texts;
  for (const std::string& h : heads)
    for (const std::string& i : indents)
      for (const std::string& t : tails) texts.push_back(h + i + t);
  expect_cpython_verdicts(texts);
}

// Inside a bracket left open at the end of the text, a keyword no expression holds ("import",
// "try", "def", ...) on the bracket's own line is where Python's parser fails ("invalid
// syntax" there); on a later line the bracket is reported never closed. Also where the bracket
// stands in a try body (which then asks for no clause) and with statements after it.
TEST(PyAst, StatementKeywordsInBracketsLeftOpenAsCPython) {
  if (!cpython_311_present()) GTEST_SKIP() << "python3 is not CPython 3.11";
  const std::string heads[] = {"", "y = 1\n", "try:\n    ", "def f():\n    try:\n        ", "if x:\n    pass\n  "};
  const std::string brackets[] = {"x = (lambda: try", "x = (import",        "x = [1, del",
                                  "x = {a: return",   "f(*, class",         "x = (not try",
                                  "x = (yield pass",  "x = (a if b else def", "def f(import",
                                  "from a import (b, import", "x = [a for a in import", "if (a, try",
                                  "x = (a,\n b, try", "x = (\nimport",   "f(a,\n  b) + (c, while",
                                  "x = (\n    y = 2", "x = (1 2\n    y = 2"};
  const std::string tails[] = {"\n", "\nclass C:\n    pass\n", "\nexcept E:\n    pass\n"};
  std::vector<std::string> texts;
  for (const std::string& h : heads)
    for (const std::string& b : brackets)
      for (const std::string& t : tails) texts.push_back(h + b + t);
  expect_cpython_verdicts(texts);
}
