#include "corvantis/code_gen/pyast.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>
#include <typeinfo>

#include "corvantis/code_gen/pyast_internal.hpp"
#include "corvantis/common/textform.hpp"
#include "testing/support.hpp"

namespace pyast = corvantis::code_gen::pyast;
using corvantis::Json;
using pyast::Literal;

namespace {

Literal eval(const std::string& expr) { return pyast::literal_eval(expr); }
std::string typed(const std::string& expr) { return eval(expr).typed().dump(); }

}  // namespace

TEST(PyAst, ParsesEmptyText) { EXPECT_TRUE(pyast::parse("").body.empty()); }

TEST(PyAst, StatementKindsAndNames) {
  auto m = pyast::parse(
      "import os.path as p, sys\n"
      "from . import y\n"
      "from ..sub.mod import x\n"
      "from __future__ import annotations\n"
      "x: int = 1\n"
      "x += 1\n"
      "a = b = 2\n"
      "@dec\n"
      "def f(): pass\n"
      "async def g(): pass\n"
      "class C(Base):\n"
      "    def m(self): pass\n"
      "if x:\n"
      "    import json\n"
      "else:\n"
      "    import csv\n");
  ASSERT_EQ(m.body.size(), 11u);
  using K = pyast::Stmt::Kind;
  EXPECT_EQ(m.body[0].kind, K::Import);
  EXPECT_EQ(m.body[0].names, (std::vector<std::string>{"os.path", "sys"}));
  EXPECT_EQ(m.body[1].kind, K::ImportFrom);
  EXPECT_FALSE(m.body[1].module.has_value());
  EXPECT_EQ(m.body[1].level, 1);
  EXPECT_EQ(m.body[2].module, "sub.mod");
  EXPECT_EQ(m.body[2].level, 2);
  EXPECT_EQ(m.body[3].module, "__future__");
  EXPECT_EQ(m.body[4].kind, K::AnnAssign);
  EXPECT_EQ(m.body[5].kind, K::AugAssign);
  EXPECT_EQ(m.body[6].kind, K::Assign);
  EXPECT_EQ(m.body[6].targets.size(), 2u);
  EXPECT_EQ(m.body[7].kind, K::FunctionDef);
  EXPECT_EQ(m.body[7].name, "f");
  EXPECT_EQ(m.body[8].kind, K::AsyncFunctionDef);
  EXPECT_EQ(m.body[9].kind, K::ClassDef);
  ASSERT_EQ(m.body[9].body.size(), 1u);
  EXPECT_EQ(m.body[9].body[0].name, "m");
  EXPECT_EQ(m.body[10].kind, K::Other);
  std::vector<std::string> nested;
  pyast::walk(m, [&](const pyast::Stmt& s) {
    if (s.kind == K::Import && !s.names.empty()) nested.push_back(s.names[0]);
  });
  EXPECT_EQ(nested, (std::vector<std::string>{"os.path", "json", "csv"}));
}

// Names holding non-ASCII characters are stored in NFKC form, as CPython's parser stores them;
// ASCII names as written. Each row's name is what Python 3.11's ast gives.
TEST(PyAst, IdentifiersAreNormalisedAsPythonDoes) {
  struct Case {
    const char* name;
    const char* stored;
  } cases[] = {
      {"__\uff56\uff45\uff52\uff53\uff49\uff4f\uff4e__", "__version__"},  // fullwidth letters
      {"\ufb01", "fi"},                                               // a ligature
      {"\u210c", "H"},                                                // a letter-like symbol
      {"\u01c5", "D\u017e"},                                         // a titlecase digraph
      {"\uff49\uff46", "if"},                                        // no keyword once stored
      {"caf\u00e9", "caf\u00e9"},                                    // already normal
      {"cafe\u0301", "caf\u00e9"},                                   // composed
      {"Plain_1", "Plain_1"},
  };
  for (const auto& c : cases) {
    const std::string n = c.name;
    auto m = pyast::parse(n + " = 1\ndef " + n + "(): pass\nclass " + n + ": pass\nimport " + n + "." + n +
                          "\nfrom ." + n + " import x\n");
    ASSERT_EQ(m.body.size(), 5u) << c.name;
    ASSERT_EQ(m.body[0].targets.size(), 1u);
    EXPECT_EQ(m.body[0].targets[0].id, c.stored);
    EXPECT_EQ(m.body[1].name, c.stored);
    EXPECT_EQ(m.body[2].name, c.stored);
    EXPECT_EQ(m.body[3].names, (std::vector<std::string>{std::string(c.stored) + "." + c.stored}));
    EXPECT_EQ(m.body[4].module, c.stored);
  }
}

// Inside bodies every statement keeps its kind and line; the first one of each body (the
// docstring candidate) also keeps its expressions, later ones do not.
TEST(PyAst, NestedStatementsKeepKinds) {
  auto m = pyast::parse(
      "def f():\n"
      "    'doc'\n"
      "    a = b = 1\n"
      "    x: int = 2\n"
      "    y: int\n"
      "    x += 3\n"
      "    g()\n"
      "    if x:\n"
      "        z = 4\n"
      "        w = 5\n"
      "v = [1, 2]\n");
  using K = pyast::Stmt::Kind;
  ASSERT_EQ(m.body.size(), 2u);
  const auto& f = m.body[0].body;
  ASSERT_EQ(f.size(), 7u);
  const K kinds[] = {K::Expr, K::Assign, K::AnnAssign, K::AnnAssign, K::AugAssign, K::Expr, K::Other};
  for (size_t i = 0; i < f.size(); ++i) {
    EXPECT_EQ(f[i].kind, kinds[i]) << i;
    EXPECT_EQ(f[i].lineno, static_cast<int>(i) + 2) << i;
  }
  ASSERT_TRUE(f[0].value.has_value());
  EXPECT_EQ(pyast::literal_eval(*f[0].value).text, "doc");
  EXPECT_FALSE(f[1].value.has_value());
  EXPECT_TRUE(f[1].targets.empty());
  ASSERT_EQ(f[6].body.size(), 2u);
  EXPECT_EQ(f[6].body[0].kind, K::Assign);
  ASSERT_TRUE(f[6].body[0].value.has_value());
  EXPECT_EQ(f[6].body[1].kind, K::Assign);
  EXPECT_FALSE(f[6].body[1].value.has_value());
  ASSERT_TRUE(m.body[1].value.has_value());
  EXPECT_EQ(pyast::literal_eval(*m.body[1].value).repr(), "[1, 2]");
}

TEST(PyAst, CleandocFollowsInspect) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},
      {"  One line.  ", "One line.  "},
      {"\n    Summary.\n\n    Details\n      indented\n    ", "Summary.\n\nDetails\n  indented"},
      {"First\n\tTabbed\n\t  more", "First\nTabbed\n  more"},
      {"A\n      x\n    \n    y", "A\n  x\n\ny"},
      {"A\n        x\n      \n    ", "A\nx"},  // whitespace lines count for nothing
      {"\n\n\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(pyast::cleandoc(c.in), c.out) << c.in;
}

TEST(PyAst, DocstringRule) {
  auto m = pyast::parse(
      "def a():\n    '''\n    Doc.\n      More.\n    '''\n"
      "def b():\n    x = 1\n"
      "def c():\n    ('paren' 'cat')\n"
      "def d():\n    f'{x}'\n"
      "def e():\n    b'bytes'\n"
      "class K:\n    \"\\u00e9\\N{LATIN SMALL LETTER A}\\x41\\101\"\n");
  EXPECT_EQ(pyast::get_docstring(m.body[0]), "Doc.\n  More.");
  EXPECT_EQ(pyast::get_docstring(m.body[0], false), "\n    Doc.\n      More.\n    ");
  EXPECT_FALSE(pyast::get_docstring(m.body[1]).has_value());
  EXPECT_EQ(pyast::get_docstring(m.body[2]), "parencat");
  EXPECT_FALSE(pyast::get_docstring(m.body[3]).has_value());
  EXPECT_FALSE(pyast::get_docstring(m.body[4]).has_value());
  EXPECT_EQ(pyast::get_docstring(m.body[5]), "\xC3\xA9" "aAA");
}

TEST(PyAst, LiteralEvalValues) {
  struct Case {
    const char* expr;
    const char* typed;
  };
  const Case cases[] = {
      {"1_000", R"({"int":"1000"})"},
      {"0x_FF", R"({"int":"255"})"},
      {"0o17", R"({"int":"15"})"},
      {"0b101", R"({"int":"5"})"},
      {"0xFFFFFFFFFFFFFFFFFFFF", R"({"int":"1208925819614629174706175"})"},
      {"-5", R"({"int":"-5"})"},
      {"+5", R"({"int":"5"})"},
      {"1.5e3", R"({"float":"1500.0"})"},
      {".5", R"({"float":"0.5"})"},
      {"1e999", R"({"float":"inf"})"},
      {"2j", R"({"complex":["0.0","2.0"]})"},
      {"1+2j", R"({"complex":["1.0","2.0"]})"},
      {"-(1)+2j", R"({"complex":["-1.0","2.0"]})"},
      {"-1.5-2j", R"({"complex":["-1.5","-2.0"]})"},
      {"'a' \"b\" '''c'''", R"({"str":"abc"})"},
      {"r'\\n'", R"({"str":"\\n"})"},
      {"'\\t\\x41\\u00e9'", R"({"str":"\tAé"})"},
      {"b'\\x00ab'", R"({"bytes":"006162"})"},
      {"None", "null"},
      {"True", "true"},
      {"...", R"({"ellipsis":null})"},
      {"(1, 'a')", R"({"tuple":[{"int":"1"},{"str":"a"}]})"},
      {"()", R"({"tuple":[]})"},
      {"[1, [2]]", R"({"list":[{"int":"1"},{"list":[{"int":"2"}]}]})"},
      {"{2, 1, 2}", R"({"set":[{"int":"1"},{"int":"2"}]})"},
      {"set()", R"({"set":[]})"},
      {"set(  # nothing\n)", R"({"set":[]})"},
      {"{'a': 1, 'a': 2, 1: 0, True: 3}", R"({"dict":[[{"str":"a"},{"int":"2"}],[{"int":"1"},{"int":"3"}]]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(typed(c.expr), c.typed) << c.expr;
}

TEST(PyAst, LiteralEvalRefusals) {
  const char* value_errors[] = {"f'{x}'", "x", "str(1)", "1 + 2", "-(1+2j)", "1j + 1", "-True", "{**a}",
                                "[*a]",   "~1", "not 1", "a.b",    "set(1)", "1 * 2",  "-(-1)",
                                "set(  # one\n  x)", "set(x=1)"};
  for (const char* e : value_errors) EXPECT_THROW(eval(e), corvantis::utils::ValueError) << e;
  // Unhashable set members and dict keys.
  EXPECT_THROW(eval("{[1]}"), corvantis::utils::TypeError);
  EXPECT_THROW(eval("{[1]: 2}"), corvantis::utils::TypeError);
}

TEST(PyAst, LiteralJsonForms) {
  EXPECT_EQ(corvantis::core::json_dumps(eval("(1, 'é', None, 2.5, {1: True, None: 'x'})").to_json()),
            R"([1, "\u00e9", null, 2.5, {"1": true, "null": "x"}])");
  struct Case {
    const char* expr;
    const char* message;
  };
  const Case refused[] = {
      {"b'x'", "Object of type bytes is not JSON serializable"},
      {"{1}", "Object of type set is not JSON serializable"},
      {"1j", "Object of type complex is not JSON serializable"},
      {"...", "Object of type ellipsis is not JSON serializable"},
      {"{(1,): 2}", "keys must be str, int, float, bool or None, not tuple"},
  };
  for (const auto& c : refused) {
    try {
      eval(c.expr).to_json();
      ADD_FAILURE() << c.expr;
    } catch (const corvantis::utils::TypeError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_EQ(eval("(1,)").repr(), "(1,)");
  EXPECT_EQ(eval("{'a': b'q\\n', 'c': [1.0, -0.0, 1e-05]}").repr(), "{'a': b'q\\n', 'c': [1.0, -0.0, 1e-05]}");
  EXPECT_EQ(eval("1+2j").repr(), "(1+2j)");
}

// Where the first error is a missing block, an indent where no block opens, a named expression
// as a target or a colon inside parentheses left open, CPython 3.11 reports it with its own
// message and line (the offset too where a table row gives one); a stray clause or a header
// Python cannot read is "invalid syntax" on its own line, whatever follows it.
TEST(PyAst, FirstErrorAsPythonFindsIt) {
  struct Case {
    const char* src;
    const char* kind;
    const char* msg;
    int line;
    int offset;  // 0: not compared
  };
  const Case cases[] = {
      {"try:\nx = 1\n", "IndentationError", "expected an indented block after 'try' statement on line 1", 2, 0},
      {"try:\n", "IndentationError", "expected an indented block after 'try' statement on line 1", 1, 0},
      {"if a:\nx = 1\n", "IndentationError", "expected an indented block after 'if' statement on line 1", 2, 0},
      {"for a in b:\nx\n", "IndentationError", "expected an indented block after 'for' statement on line 1", 2, 0},
      {"while a:\nx\n", "IndentationError", "expected an indented block after 'while' statement on line 1", 2, 0},
      {"with a as b:\nx\n", "IndentationError", "expected an indented block after 'with' statement on line 1", 2, 0},
      {"def f():\nx\n", "IndentationError", "expected an indented block after function definition on line 1", 2, 0},
      {"class A:\nx\n", "IndentationError", "expected an indented block after class definition on line 1", 2, 0},
      {"async def f():\nx\n", "IndentationError", "expected an indented block after function definition on line 1", 2, 0},
      {"async for a in b:\nx\n", "IndentationError", "expected an indented block after 'for' statement on line 1", 2, 0},
      {"async with a:\nx\n", "IndentationError", "expected an indented block after 'with' statement on line 1", 2, 0},
      {"if a:\n    b\nelse:\nx\n", "IndentationError", "expected an indented block after 'else' statement on line 3", 4, 0},
      {"if a:\n    b\nelif c:\nx\n", "IndentationError", "expected an indented block after 'elif' statement on line 3", 4, 0},
      {"for a in b:\n    c\nelse:\nx\n", "IndentationError", "expected an indented block after 'else' statement on line 3", 4, 0},
      {"try:\n    a\nexcept E as e:\nx\n", "IndentationError", "expected an indented block after 'except' statement on line 3", 4, 0},
      {"try:\n    a\nexcept* E:\nx\n", "IndentationError", "expected an indented block after 'except*' statement on line 3", 4, 0},
      {"try:\n    a\nfinally:\nx\n", "IndentationError", "expected an indented block after 'finally' statement on line 3", 4, 0},
      {"try:\n    a\nexcept E:\n    b\nelse:\nx\n", "IndentationError", "expected an indented block after 'else' statement on line 5", 6, 0},
      {"match a:\n    case 1:\n    x\n", "IndentationError", "expected an indented block after 'case' statement on line 2", 3, 0},
      {"try:\n    if a:\n        b\n    else:\n        # c\n    d()\nfinally:\n    e\n", "IndentationError", "expected an indented block after 'else' statement on line 4", 6, 0},
      {"class A:\n    def f(self):\n    x = 1\n", "IndentationError", "expected an indented block after function definition on line 2", 3, 0},
      {"else:\nx\n", "SyntaxError", "invalid syntax", 1, 0},
      {"else:\nelse:\n    try:\n", "SyntaxError", "invalid syntax", 1, 0},
      {"x = 1\nexcept E:\n", "SyntaxError", "invalid syntax", 2, 0},
      {"if a:\n    pass\n    else:\n    x\n", "SyntaxError", "invalid syntax", 3, 0},
      {"def (a):\nx\n", "SyntaxError", "invalid syntax", 1, 0},
      {"not try:\n    pass\n", "SyntaxError", "invalid syntax", 1, 0},
      {"x = 1:\ny\n", "SyntaxError", "invalid syntax", 1, 0},
      {"def f(self, ='strict'):\n", "SyntaxError", "invalid syntax", 1, 0},
      {"x = 'a' b\nif c:\n", "SyntaxError", "invalid syntax", 1, 0},
      {"    x = 1\ny = 2\n}\n", "IndentationError", "unexpected indent", 1, 0},
      {"    'a': b,\n'c': d\n", "IndentationError", "unexpected indent", 1, 0},
      {"    x = 1\ny = '''\n", "IndentationError", "unexpected indent", 1, 0},
      {"    f(x) if\ny\n", "IndentationError", "unexpected indent", 1, 0},
      {"  x.y(): int\n", "IndentationError", "unexpected indent", 1, 0},
      {"(a := 1) = 2\n", "SyntaxError", "cannot assign to named expression here. Maybe you meant '==' instead of '='?", 1, 0},
      {"((a := 1)) = 2\n", "SyntaxError", "cannot assign to named expression here. Maybe you meant '==' instead of '='?", 1, 0},
      {"x = (a := 1) = 2\n", "SyntaxError", "cannot assign to named expression", 1, 0},
      {"(a := 1) += 2\n", "SyntaxError", "'named expression' is an illegal expression for augmented assignment", 1, 0},
      {"for (a := 1) in b: pass\n", "SyntaxError", "cannot assign to named expression", 1, 0},
      {"[(a := 1)] = 2\n", "SyntaxError", "cannot assign to named expression", 1, 0},
      {"with x as (a := 1): pass\n", "SyntaxError", "cannot assign to named expression", 1, 0},
      {"if (a := 1) = 2: pass\n", "SyntaxError", "cannot assign to named expression here. Maybe you meant '==' instead of '='?", 1, 0},
      {"del (a := 1)\n", "SyntaxError", "cannot delete named expression", 1, 0},
      {"(a := 1): int = 2\n", "SyntaxError", "illegal target for annotation", 1, 0},
      {"def f(:\n", "SyntaxError", "invalid syntax", 1, 7},
      {"def f(:", "SyntaxError", "invalid syntax", 1, 7},
      {"def f(:\n    pass\n", "SyntaxError", "invalid syntax", 1, 7},
      {"def f(a,:\n", "SyntaxError", "invalid syntax", 1, 9},
      {"class A(:\n", "SyntaxError", "invalid syntax", 1, 9},
      {"indef f():\n    return 1\n", "SyntaxError", "invalid syntax", 1, 0},
      {"0x34: : 0x34,\n", "SyntaxError", "invalid syntax", 1, 0},
      {"* DR: x()\n", "SyntaxError", "invalid syntax", 1, 0},
      {"x(): int\n", "SyntaxError", "illegal target for annotation", 1, 0},
      {"a b: int\n", "SyntaxError", "invalid syntax", 1, 0},
      {"x(): = 1\n", "SyntaxError", "invalid syntax", 1, 0},
      {"try:\n    main()\n    rc yield = 0\n", "SyntaxError", "invalid syntax", 3, 0},
      {"try:\n    a\n    try:\n        b\n", "SyntaxError", "expected 'except' or 'finally' block", 4, 0},
      {"try:\n    a\nx = 1\n", "SyntaxError", "expected 'except' or 'finally' block", 3, 0},
      {"else:\n    x = max(0, int(t)\n", "SyntaxError", "invalid syntax", 1, 0},
      {"x = 1\nelif a:\n    y\n", "SyntaxError", "invalid syntax", 2, 0},
      {"try:\n    a\nelse:\n    b\n", "SyntaxError", "expected 'except' or 'finally' block", 3, 0},
      {"def f(self self):\n    pass\n", "SyntaxError", "invalid syntax", 1, 0},
      {"def f(*a b): pass\n", "SyntaxError", "invalid syntax", 1, 0},
      {"def f(a=1 b): pass\n", "SyntaxError", "invalid syntax. Perhaps you forgot a comma?", 1, 0},
      {"f(a await)\n", "SyntaxError", "invalid syntax", 1, 0},
      {"f(a await b)\n", "SyntaxError", "invalid syntax. Perhaps you forgot a comma?", 1, 0},
  };
  for (const auto& c : cases) {
    try {
      pyast::parse(c.src);
      ADD_FAILURE() << "accepted: " << c.src;
    } catch (const pyast::SyntaxError& e) {
      EXPECT_STREQ(e.kind(), c.kind) << c.src;
      EXPECT_EQ(e.msg(), c.msg) << c.src;
      EXPECT_EQ(e.lineno(), c.line) << c.src;
      if (c.offset) {
        EXPECT_EQ(e.offset(), c.offset) << c.src;
      }
    }
  }
}

// A starred expression standing alone as a statement is valid syntax for Python's parser (the
// compiler refuses it later), whatever follows the star; what binds looser than the star is not.
TEST(PyAst, StarredExpressionStatements) {
  for (const char* src : {"*'x'\n", "*1\n", "*(a)\n", "*-a\n", "*a.b\n", "*'a' + b\n", "*await x\n", "*None\n",
                          "* 'x'; y\n", "*[1,\n2]\n", "x = 1\n* '\\xad'     # soft hyphen\n"}) {
    EXPECT_NO_THROW(pyast::parse(src)) << src;
  }
  for (const char* src : {"*1 if a else b\n", "*1 < 2\n", "*not a\n", "**a\n", "*lambda: 1\n", "*yield\n"}) {
    try {
      pyast::parse(src);
      ADD_FAILURE() << "accepted: " << src;
    } catch (const pyast::SyntaxError& e) {
      EXPECT_EQ(e.msg(), "invalid syntax") << src;
      EXPECT_EQ(e.lineno(), 1) << src;
    }
  }
}

// Texts CPython 3.11 rejects, with its error class, message and line. (The comparison over the
// standard library and tests/data/pysyntax is in tests/codegen_stdlib_test.cpp.)
TEST(PyAst, SyntaxErrorsAsPythonReportsThem) {
  struct Case {
    const char* src;
    const char* kind;
    const char* what;
  };
  const Case cases[] = {
      {"if x:\n", "IndentationError", "expected an indented block after 'if' statement on line 1 (<unknown>, line 1)"},
      {"def f():\nreturn 1\n", "IndentationError",
       "expected an indented block after function definition on line 1 (<unknown>, line 2)"},
      {"x = 1\n    y = 2\n", "IndentationError", "unexpected indent (<unknown>, line 2)"},
      {"if x:\n    y\n  z\n", "IndentationError", "unindent does not match any outer indentation level (<unknown>, line 3)"},
      {"if x:\n\ty\n        z\n", "TabError", "inconsistent use of tabs and spaces in indentation (<unknown>, line 3)"},
      {"print 'x'\n", "SyntaxError", "Missing parentheses in call to 'print'. Did you mean print(...)? (<unknown>, line 1)"},
      {"x = 0777\n", "SyntaxError",
       "leading zeros in decimal integer literals are not permitted; use an 0o prefix for octal integers (<unknown>, line 1)"},
      {"x = ur'a'\n", "SyntaxError", "invalid syntax (<unknown>, line 1)"},
      {"x = (1,\n", "SyntaxError", "'(' was never closed (<unknown>, line 1)"},
      {"a = 'x\n", "SyntaxError", "unterminated string literal (detected at line 1) (<unknown>, line 1)"},
      {"x = f'{}'\n", "SyntaxError", "f-string: empty expression not allowed (<unknown>, line 1)"},
      {"del f()\n", "SyntaxError", "cannot delete function call (<unknown>, line 1)"},
      {"x = (1 2)\ny = 0777\n", "SyntaxError",
       "leading zeros in decimal integer literals are not permitted; use an 0o prefix for octal integers (<unknown>, line 2)"},
      {"type X = int\n", "SyntaxError", "invalid syntax (<unknown>, line 1)"},
  };
  for (const auto& c : cases) {
    try {
      pyast::parse(c.src);
      ADD_FAILURE() << "accepted: " << c.src;
    } catch (const pyast::SyntaxError& e) {
      EXPECT_STREQ(e.kind(), c.kind) << c.src;
      EXPECT_STREQ(e.what(), c.what) << c.src;
    }
  }
  try {
    pyast::parse(std::string("x = 1\0", 6));
    ADD_FAILURE() << "accepted text holding NUL";
  } catch (const pyast::SyntaxError& e) {
    EXPECT_STREQ(e.kind(), "SyntaxError");
    EXPECT_STREQ(e.what(), "source code string cannot contain null bytes");
    EXPECT_EQ(e.lineno(), 0);
  }
  EXPECT_THROW(pyast::parse("s = '\xff'\n"), pyast::UnicodeDecodeError);
}

// Python's reserved words are never names: the grammar would otherwise take "if" or "None" as an
// identifier wherever its keyword cannot stand, and build a tree without errors.
TEST(PyAst, ReservedWordsAreNeverNames) {
  const std::pair<const char*, int> cases[] = {
      {"x = if\n", 1},
      {"for None in y:\n    pass\n", 1},
      {"x = 1\nelse = 2\n", 2},
      {"d = {a: return}\n", 1},
      {"import None\n", 1},
      {"def None():\n    pass\n", 1},
      {"y = x.None\n", 1},
      {"f = lambda None: 0\n", 1},
      {"x = 1\nelse:\n    pass\n", 2},
      {"except = 3\n", 1},
      {"from None import x\n", 1},
      {"with a as None:\n    pass\n", 1},
      {"global None\n", 1},
      {"x = (1,\n     pass)\n", 2},
      {"class C:\n    def f(self):\n        return x.if_\n    y = z.in\n", 4},
      {"f(None=1)\n", 1},
      // The grammar also reads these two as names.
      {"x = await\n", 1},
      {"async = 1\n", 1},
      {"y = await - x\n", 1},
      {"f(async)\n", 1},
      {"async def f():\n    return await - x\n", 2},
  };
  for (const auto& [src, line] : cases) {
    try {
      pyast::parse(src);
      ADD_FAILURE() << "accepted: " << src;
    } catch (const pyast::SyntaxError& e) {
      EXPECT_STREQ(e.kind(), "SyntaxError") << src;
      EXPECT_EQ(e.lineno(), line) << src << " -> " << e.what();
    }
  }
  // Words that merely contain or resemble reserved words, and soft keywords, stay names.
  for (const char* src : {"if_ = None_ = Trueish = 1\n", "match = case = _ = type = print = exec = 1\n",
                          "x.match, x.type, x.print\n", "async def f():\n    await g()\n"})
    EXPECT_NO_THROW(pyast::parse(src)) << src;
}

// Rules Python applies inside expressions (argument order, lambda parameters, starred items,
// comprehension clauses, f-string fields) hold wherever the expression stands; texts that
// follow them parse. Error lines are Python's; the texts are Python's except where noted.
TEST(PyAst, ExpressionRulesHoldEverywhere) {
  struct Case {
    const char* src;
    const char* msg;  // nullptr: Python's wording is more specific than ours
    int line;
  };
  const Case invalid[] = {
      {"f(a=1, b)\n", "positional argument follows keyword argument", 1},
      {"f(**a, b)\n", "positional argument follows keyword argument unpacking", 1},
      {"f(**a, *b)\n", "iterable argument unpacking follows keyword argument unpacking", 1},
      {"f(x for x in y, 1)\n", nullptr, 1},
      {"[x for x in a, b]\n", "invalid syntax", 1},
      {"g = lambda a=1, b: 0\n", "non-default argument follows default argument", 1},
      {"g = lambda *a, *b: 0\n", "* argument may appear only once", 1},
      {"g = lambda *: 0\n", "named arguments must follow bare *", 1},
      {"g = lambda /: 0\n", nullptr, 1},
      {"g = lambda **k, a: 0\n", "arguments cannot follow var-keyword argument", 1},
      {"g = lambda (a, b): 0\n", nullptr, 1},
      {"x = [**a]\n", "invalid syntax", 1},
      {"x = {**a, b}\n", nullptr, 1},
      {"x = f\"{f(a=1, b)}\"\n", nullptr, 1},
      {"x = f\"{[y for y in a, b]}\"\n", nullptr, 1},
      {"g = lambda x=f(a=1, b): 0\n", "positional argument follows keyword argument", 1},
      {"class C(metaclass=M, B):\n    pass\n", "positional argument follows keyword argument", 1},
      {"@dec(a=1, b)\ndef f():\n    pass\n", "positional argument follows keyword argument", 1},
      {"def f(x=g(a=1, b)):\n    pass\n", "positional argument follows keyword argument", 1},
      {"x = (1,\n     f(k=2, 3))\n", "positional argument follows keyword argument", 2},
      {"x = {a: f(**k, z)}\n", "positional argument follows keyword argument unpacking", 1},
      {"f(*a, **b, c)\n", "positional argument follows keyword argument unpacking", 1},
      {"if x:\n    y = [f(a=1, b) for b in c]\n", "positional argument follows keyword argument", 2},
  };
  for (const auto& c : invalid) {
    try {
      pyast::parse(c.src);
      ADD_FAILURE() << "accepted: " << c.src;
    } catch (const pyast::SyntaxError& e) {
      EXPECT_EQ(e.lineno(), c.line) << c.src << " -> " << e.what();
      if (c.msg) {
        EXPECT_EQ(std::string(e.what()), std::string(c.msg) + " (<unknown>, line " + std::to_string(c.line) + ")") << c.src;
      }
    }
  }
  const char* valid[] = {
      "f(a, *b, c=1, **d)\n", "g = lambda *args, **kw: 0\n", "g = lambda a, /, b, *, c=1, **k: 0\n",
      "x = {**a, 'b': 1}\n", "x = [*a, *b]\n", "print(*a, sep='')\n", "y = sorted(x, key=lambda v: v[0])\n",
      "x = f\"{x!r:>{width}}\"\n", "x = f\"{len(a)}\"\n", "x = f\"{', '.join(x for x in y)}\"\n",
      "f(a=1, key=lambda x, y: x)\n", "g = lambda x=f(1, k=2), *, y: 0\n", "x = [(a, b) for a, b in c if a]\n",
      "f(a for a, b in c)\n", "d = {k: v for k, v in x}\n", "def f(a, b=1, *args, c, d=2, **kw):\n    pass\n",
      "x = 2 ** -y\n", "f(**{'a': 1})\n", "x = a if b else lambda: c\n",
  };
  for (const char* src : valid) EXPECT_NO_THROW(pyast::parse(src)) << src;
}

// The checking walk enters expressions only where the tokens show something it could reject.
// Mutated texts (tokens that expression rules are about, inserted, deleted or doubled) must get
// the same outcome, error and line as a walk that enters every expression.
TEST(PyAst, ExpressionScanAgreesWithTheWholeWalk) {
  const std::string base =
      "import os\n"
      "def f(a, b=1, *args, c, **kw):\n"
      "    g = lambda x, y=2, *r, z=3, **k: (x, y)\n"
      "    v = sorted(a, key=lambda t: t[0], reverse=True)\n"
      "    w = [i * 2 for i in range(10) if i]\n"
      "    d = {**kw, 'k': f\"{len(a)!r:>{b}}\", 'j': {*args}}\n"
      "    print(*args, sep='', end=f\"{', '.join(s for s in a)}\")\n"
      "    return h(a, *args, k=1, **kw) ** 2\n"
      "class C(B, metaclass=M):\n"
      "    x: int = 1\n"
      "    @dec(1, name='n')\n"
      "    def m(self, /, p, *, q=None):\n"
      "        return [y for y, z in self.items() for _ in z]\n";
  const char* pieces[] = {"=", ",", "*", "**", "(", ")", "[", "]", "{", "}", "lambda ", "for ", " in ", ":", "/",
                          "k=", "1", "f\"{a(b=1, c)}\"", " if ", "not ", "x for x in y", "await ", "async "};
  std::vector<size_t> spots;
  for (size_t i = 0; i < base.size(); ++i)
    if (std::string("=,*([{}]):/ ").find(base[i]) != std::string::npos) spots.push_back(i);
  uint64_t seed = 12345;
  auto next = [&seed](size_t n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<size_t>((seed >> 33) % n);
  };
  auto outcome = [](auto&& parse_fn, const std::string& src) -> std::string {
    try {
      parse_fn(src);
      return "ok";
    } catch (const pyast::SyntaxError& e) {
      return std::string(e.kind()) + ": " + e.what();
    } catch (const std::exception& e) {
      return std::string("other: ") + e.what();
    }
  };
  int rejected = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string src = base;
    for (int m = 0, edits = 1 + static_cast<int>(next(3)); m < edits; ++m) {
      size_t at = spots[next(spots.size())] % src.size();
      switch (next(3)) {
        case 0: src.insert(at, pieces[next(std::size(pieces))]); break;
        case 1: src.erase(at, 1); break;
        default: src.insert(at, src.substr(at, 1)); break;
      }
    }
    const std::string fast = outcome([](const std::string& t) { return pyast::parse(t); }, src);
    const std::string whole = outcome([](const std::string& t) { return pyast::detail::parse_checking_whole_tree(t); }, src);
    ASSERT_EQ(fast, whole) << src;
    rejected += fast != "ok";
  }
  // The mutations mostly produce invalid texts; both kinds must occur for the test to mean anything.
  EXPECT_GT(rejected, 1000);
  EXPECT_LT(rejected, 3000);
}

TEST(PyAst, AcceptsWhatPythonAccepts) {
  const char* valid[] = {
      "print >>sys.stderr, 'x'\n",
      "type(self).x = 1\n",
      "type = 5\n",
      "from __future__ import *\n",
      "(a): int = 1\n",
      "(a) += 1\n",
      "x = [1,\n2]\n",
      "def f():\n    (bar.\nbaz)\n",
      "x = 1if y else 2\n",
      "with (open(a) as f, open(b) as g):\n    pass\n",
      "match x:\n    case [1, *rest]:\n        pass\n",
      "try:\n    pass\nexcept* E:\n    pass\n",
      "x = f\"{a['k']!r:>{w}}\"\n",
      "s = 'a' \\\n    'b'\n",
      "x = 1\r\ny = 2\r",
      "lambda: (yield)\n",
      "f(*a, k=1, *b, **c)\n",
  };
  for (const char* src : valid) EXPECT_NO_THROW(pyast::parse(src)) << src;
}

// A line break outside brackets ends the logical line wherever the grammar could read on, an
// assignment expression stands unparenthesized only where Python takes one, and a starred item
// is never an operand. Both the token-guided walk and the whole walk must reject each text.
TEST(PyAst, LineEndsWalrusAndStarredOperands) {
  struct Case {
    const char* src;
    const char* what;
  };
  const Case rejected[] = {
      {"total = price -\ndiscount\n", "invalid syntax (<unknown>, line 1)"},
      {"x = a +\nb\n", "invalid syntax (<unknown>, line 1)"},
      {"x = not\nTrue\n", "invalid syntax (<unknown>, line 1)"},
      {"def f():\n    return a -\n    b\n", "invalid syntax (<unknown>, line 2)"},
      {"if True: x = 1 +\n2\n", "invalid syntax (<unknown>, line 1)"},
      {"a = 1\nb = 2 *\n3\n", "invalid syntax (<unknown>, line 2)"},
      {"x = a if b else\nc\n", "invalid syntax (<unknown>, line 1)"},
      {"if a +\n b:\n  pass\n", "invalid syntax (<unknown>, line 1)"},
      {"@dec +\nfoo\ndef f(): pass\n", "invalid syntax (<unknown>, line 1)"},
      {"import a,\nb\n", "invalid syntax (<unknown>, line 1)"},
      {"c:=vn\n", "invalid syntax (<unknown>, line 1)"},
      {"x = y := 1\n", "invalid syntax (<unknown>, line 1)"},
      {"f(a=b:=1)\n", "invalid syntax (<unknown>, line 1)"},
      {"[x for x in y if z := 1]\n", "invalid syntax (<unknown>, line 1)"},
      {"assert x := 1\n", "invalid syntax (<unknown>, line 1)"},
      {"{a: b:=1}\n", "invalid syntax (<unknown>, line 1)"},
      {"with a := b: pass\n", "invalid syntax (<unknown>, line 1)"},
      {"x = 1, y := 2\n", "invalid syntax (<unknown>, line 1)"},
      {"del x := 1\n", "invalid syntax (<unknown>, line 1)"},
      {"lambda: x := 1\n", "cannot use assignment expressions with lambda (<unknown>, line 1)"},
      {"x = 1 + * c.d\n", "invalid syntax (<unknown>, line 1)"},
      {"x = -*a\n", "invalid syntax (<unknown>, line 1)"},
      {"x = a if *b else c\n", "invalid syntax (<unknown>, line 1)"},
      {"x = not *a\n", "invalid syntax (<unknown>, line 1)"},
      {"f(x=*a)\n", "invalid syntax (<unknown>, line 1)"},
      {"x = (*a)\n", "cannot use starred expression here (<unknown>, line 1)"},
      {"x = {1: *a}\n", "cannot use a starred expression in a dictionary value (<unknown>, line 1)"},
      {"del *a, b\n", "cannot delete starred (<unknown>, line 1)"},
      {"raise E, 'msg'\n", "invalid syntax (<unknown>, line 1)"},
      {"f(,)\n", "invalid syntax (<unknown>, line 1)"},
      {"global a,\nb\n", "invalid syntax (<unknown>, line 1)"},
      {"def stopTest(self, test)\n:\n    pass\n", "expected ':' (<unknown>, line 1)"},
      {"def load_tests\n(*args):\n    return 1\n", "expected '(' (<unknown>, line 1)"},
      {"ts = ** self.cur.fetchone()[0]\n", "invalid syntax (<unknown>, line 1)"},
      {"a = struct.unpack:(fmt)[0]\n", "invalid syntax (<unknown>, line 1)"},
      {"\n@\nclassmethod\ndef f(cls):\n    pass\n", "invalid syntax (<unknown>, line 2)"},
      {"for x in a,\n b: pass\n", "expected ':' (<unknown>, line 1)"},
      {"x = f\"{a b}\"\n", "f-string: invalid syntax. Perhaps you forgot a comma? (<unknown>, line 1)"},
      {"x = {:}\n", "invalid syntax (<unknown>, line 1)"},
      {"async def f():\n    await await g()\n", "invalid syntax (<unknown>, line 2)"},
      {"def f(a) -> x +\n y:\n  pass\n", "expected ':' (<unknown>, line 1)"},
  };
  for (const auto& c : rejected) {
    for (bool whole : {false, true}) {
      try {
        whole ? pyast::detail::parse_checking_whole_tree(c.src) : pyast::parse(c.src);
        ADD_FAILURE() << "accepted: " << c.src;
      } catch (const pyast::SyntaxError& e) {
        EXPECT_STREQ(e.what(), c.what) << c.src;
      }
    }
  }
  const char* valid[] = {
      "if x := 1: pass\n", "while (y := f()) and (x := 2): pass\n", "if a:\n  pass\nelif b := 2:\n  pass\n",
      "f(x := 1, y)\n", "[x := 1, 2]\n", "{x := 1}\n", "(x := 1, 2)\n", "a[x := 1]\n", "[y := 1 for x in z]\n",
      "match x := 1:\n    case 1 if y := 2:\n        pass\n", "@x := y\ndef f(): pass\n", "@dec\n\ndef f(): pass\n",
      "@dec # c\n# d\ndef f(): pass\n", "class C(A,\n B): pass\n", "x = (a +\nb)\n", "x = a + \\\nb\n",
      "x = '''a\nb'''\n", "x += *a, b\n", "print(*a or b)\n", "x = [*a + b]\n", "x = *a + b, c\n", "x = a[*b]\n",
      "def f():\n    return *a, b\n", "for *a, b in c: pass\n", "for x in *a, b: pass\n", "x = (*a, b)\n",
      "f(*a, *b, **c)\n", "'lib2to3',\nDeprecationWarning,\nstacklevel=2,\n", "a = 1; b = 2 if c else 3\n",
      "try:\n  pass\nexcept *TypeError as e:\n  pass\n", "args = *args, *kwargs.values()\n", "x = f'{x:=10}'\n",
      "def f(*args: *tuple[int, str]): pass\n", "ok = x not in y, z\n", "f(a not in b)\n",
  };
  for (const char* src : valid) {
    EXPECT_NO_THROW(pyast::parse(src)) << src;
    EXPECT_NO_THROW(pyast::detail::parse_checking_whole_tree(src)) << src;
  }
}

// Integer literals of power-of-two bases convert in linear time and keep values beyond
// Python's 4300-digit limit for decimal text; decimal literals over the limit are Python's
// syntax error. Dict and set displays keep one entry per equal key (1 == 1.0 == True).
TEST(PyAst, IntegerLiteralsAndDuplicateKeys) {
  EXPECT_EQ(typed("0x" + std::string(40, 'f')), R"({"int":"1461501637330902918203684832716283019655932542975"})");
  EXPECT_EQ(typed("-0b" + std::string(70, '1')), R"({"int":"-1180591620717411303423"})");
  EXPECT_EQ(typed("0o0_017"), R"({"int":"15"})");
  EXPECT_EQ(typed("000"), R"({"int":"0"})");
  const std::string digits(4300, '7');
  EXPECT_EQ(typed(digits), R"({"int":")" + digits + R"("})");
  // 10**4300 has 4301 digits: beyond the limit, kept in hexadecimal.
  auto big = eval("0x" + std::string(5000, 'a'));
  EXPECT_TRUE(big.text.empty());
  EXPECT_EQ(big.typed()["int"].get<std::string>(), "0x" + std::string(5000, 'a'));
  try {
    big.to_json();
    ADD_FAILURE() << "an integer beyond the limit became JSON";
  } catch (const corvantis::utils::ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "Exceeds the limit (4300 digits) for integer string conversion; use sys.set_int_max_str_digits() to "
                 "increase the limit");
  }
  EXPECT_TRUE(eval("-0x" + std::string(5000, 'a')) == eval("-0x" + std::string(5000, 'a')));
  EXPECT_FALSE(eval("0x" + std::string(5000, 'a')) == eval("-0x" + std::string(5000, 'a')));
  for (const std::string& src : {"x = " + std::string(4301, '9') + "\n", "x = 1\ny = 1_" + std::string(4300, '2') + "\n"}) {
    try {
      pyast::parse(src);
      ADD_FAILURE() << "accepted a decimal literal over the limit";
    } catch (const pyast::SyntaxError& e) {
      EXPECT_EQ(e.msg(),
                "Exceeds the limit (4300 digits) for integer string conversion: value has 4301 digits; use "
                "sys.set_int_max_str_digits() to increase the limit - Consider hexadecimal for huge integer literals "
                "to avoid decimal conversion limits.");
    }
  }
  EXPECT_EQ(typed("{1: 'a', 1.0: 'b', True: 'c', '1': 'd', (1, 2): 'e', (1.0, 2): 'f', -0.0: 'g', 0: 'h'}"),
            R"({"dict":[[{"int":"1"},{"str":"c"}],[{"str":"1"},{"str":"d"}],[{"tuple":[{"int":"1"},{"int":"2"}]},{"str":"f"}],)"
            R"([{"float":"-0.0"},{"str":"h"}]]})");
  EXPECT_EQ(typed("{2, 2.0, 1j, 1j, 'a', b'a'}"),
            R"({"set":[{"bytes":"61"},{"complex":["0.0","1.0"]},{"int":"2"},{"str":"a"}]})");
  // A large display with many repeated keys.
  std::string dict = "{";
  for (int i = 0; i < 5000; ++i) dict += std::to_string(i % 500) + (i % 2 ? ".0" : "") + ": " + std::to_string(i) + ", ";
  auto d = eval(dict + "}");
  ASSERT_EQ(d.items.size(), 1000u);
  EXPECT_EQ(d.items[1].typed().dump(), R"({"int":"4500"})");
}

TEST(PyAst, ReadSourceFileAsTextMode) {
  corvantis::testing::TempDir dir;
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream f(dir.path() / name, std::ios::binary);
    f << bytes;
    return (dir.path() / name).string();
  };
  EXPECT_EQ(pyast::read_source_file(write("a.py", "x = 1\r\ny = 2\rz")), "x = 1\ny = 2\nz");
  try {
    pyast::read_source_file(write("b.py", "x = 'caf\xe9'\n"));
    ADD_FAILURE();
  } catch (const pyast::UnicodeDecodeError& e) {
    EXPECT_STREQ(e.what(), "'utf-8' codec can't decode byte 0xe9 in position 8: invalid continuation byte");
  }
  std::string missing = (dir.path() / "nope.py").string();
  try {
    pyast::read_source_file(missing);
    ADD_FAILURE();
  } catch (const pyast::OSError& e) {
    EXPECT_STREQ(e.kind(), "FileNotFoundError");
    EXPECT_EQ(std::string(e.what()), "[Errno 2] No such file or directory: '" + missing + "'");
  }
}

// Each thread parses with its own parser; results do not depend on other threads.
TEST(PyAst, ParsesFromSeveralThreads) {
  const std::string good = "import os\n__version__ = '1'\ndef f():\n    'Doc.'\n    return [x for x in range(3)]\n";
  const std::string bad = "def f(:\n    pass\n";
  std::atomic<int> ok{0}, errors{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto m = pyast::parse(good);
        if (m.body.size() == 3 && pyast::get_docstring(m.body[2]) == "Doc.") ++ok;
        try {
          pyast::parse(bad);
        } catch (const pyast::SyntaxError& e) {
          if (e.lineno() == 1) ++errors;
        }
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 800);
  EXPECT_EQ(errors.load(), 800);
}

// Texts above the arena limit are parsed with the ordinary allocator; both paths give the same
// tree, and parses after a large one are unaffected.
TEST(PyAst, LargeTextsParseOutsideTheArena) {
  std::string big;
  const std::string filler(200, 'a');
  for (int i = 0; big.size() <= pyast::detail::kArenaMaxSource; ++i)
    big += "def f" + std::to_string(i) + "():\n    '" + filler + "'\n";
  const size_t defs = static_cast<size_t>(std::count(big.begin(), big.end(), '\n')) / 2;
  EXPECT_EQ(pyast::parse(big).body.size(), defs);
  EXPECT_EQ(pyast::parse(big.substr(0, big.find("def f10():"))).body.size(), 10u);
  EXPECT_THROW(pyast::parse(big + "x = (\n"), pyast::SyntaxError);
  EXPECT_EQ(pyast::parse("import os\n").body.size(), 1u);
}

// Nesting deeper than Python's syntax tree allows fails cleanly (no stack exhaustion), as
// Python's RecursionError does; moderately deep nesting parses.
TEST(PyAst, DeepNestingIsARecursionError) {
  EXPECT_NO_THROW(pyast::parse("__x__ = " + std::string(2000, '-') + "1\n"));
  EXPECT_NO_THROW(pyast::parse("if " + std::string(2900, '-') + "1:\n    pass\n"));
  // Brackets nest at most 200 deep; deeper text is refused by that rule, whatever follows.
  EXPECT_THROW(pyast::parse("del " + std::string(100000, '(') + "a" + std::string(100000, ')') + "\n"),
               pyast::SyntaxError);
  EXPECT_EQ(eval(std::string(1, '-') + "1").typed().dump(), R"({"int":"-1"})");
  for (const std::string& src : {"__x__ = " + std::string(100000, '-') + "1\n",
                                 "x = 1" + [] {
                                   std::string s;
                                   for (int i = 0; i < 5000; ++i) s += "+1";
                                   return s;
                                 }() + "\n"}) {
    try {
      pyast::parse(src);
      ADD_FAILURE() << "accepted";
    } catch (const pyast::RecursionError& e) {
      EXPECT_STREQ(e.what(), "maximum recursion depth exceeded during ast construction");
    }
  }
}

// Depth is counted as in Python's tree: a chain of one boolean operator is one node however long
// (the grammar nests it to the left), each elif lies one level below the one before, and
// brackets nested past 200 are the tokenizer's error before any depth is counted.
TEST(PyAst, NestingIsCountedAsPythonsTreeNests) {
  auto chain = [](const char* op, int n) {
    std::string s = "x = a";
    for (int i = 1; i < n; ++i) s += std::string(" ") + op + " a";
    return s + "\n";
  };
  auto elifs = [](int n) {
    std::string s = "if a:\n    pass\n";
    for (int i = 0; i < n; ++i) s += "elif a:\n    pass\n";
    return s;
  };
  const std::string condition = "if " + chain("and", 3000).substr(4);
  for (const std::string& ok : {chain("and", 2984), chain("or", 10000), condition.substr(0, condition.size() - 1) + ":\n    pass\n", elifs(2000)})
    EXPECT_NO_THROW(pyast::parse(ok)) << ok.substr(0, 40);
  for (const std::string& deep : {elifs(3000), elifs(1000) + "elif " + std::string(2500, '-') + "a:\n    pass\n"}) {
    try {
      pyast::parse(deep);
      ADD_FAILURE() << "accepted " << deep.size() << " bytes";
    } catch (const pyast::RecursionError& e) {
      EXPECT_STREQ(e.what(), "maximum recursion depth exceeded during ast construction");
    }
  }
  for (const char* pair : {"()", "[]", "{}"}) {
    try {
      pyast::parse("x = " + std::string(2984, pair[0]) + std::string(2984, pair[1]) + "\n");
      ADD_FAILURE() << pair;
    } catch (const pyast::SyntaxError& e) {
      EXPECT_EQ(e.msg(), "too many nested parentheses") << pair;
      EXPECT_EQ(e.lineno(), 1);
    }
  }
}

// The literal parts of f-strings are decoded: bad escapes fail with Python's message, its
// positions (within the literal piece, non-ASCII characters counted as Python's decoder counts
// them) and its line (that of the token after the run of strings).
TEST(PyAst, FStringLiteralPartsAreDecoded) {
  struct Case {
    const char* src;
    const char* msg;  // nullptr: accepted
    int line;
  } cases[] = {
      {"x = f\"\\x4\"\n", "position 0-2: truncated \\xXX escape", 1},
      {"x = f\"\\x\"\n", "position 0-1: truncated \\xXX escape", 1},
      {"x = f\"\\u12\"\n", "position 0-3: truncated \\uXXXX escape", 1},
      {"x = f\"\\U00110000\"\n", "position 0-9: illegal Unicode character", 1},
      {"x = f\"\\N\"\n", "position 0-1: malformed \\N character escape", 1},
      {"x = f\"\\N{\"\n", "position 0-2: malformed \\N character escape", 1},
      {"x = f\"\\N{NO SUCH}\"\n", "position 0-10: unknown Unicode character name", 1},
      {"x = f\"{x:{y}\\x4}\"\n", "position 0-2: truncated \\xXX escape", 1},
      {"x = f\"a\\x4{y}\"\n", "position 1-3: truncated \\xXX escape", 1},
      {"x = f\"{{\\x4}}\"\n", "position 0-2: truncated \\xXX escape", 1},
      {"x = f\"\u00e9\\x4\"\n", "position 10-12: truncated \\xXX escape", 1},
      {"x = \"\u00e9\\x4\"\n", "position 10-12: truncated \\xXX escape", 1},
      {"x = (f\"\\x4\"\n f\"a\"\n)\n", "position 0-2: truncated \\xXX escape", 3},
      {"x = \"\"\"\n\n\\x4\"\"\"\n", "position 2-4: truncated \\xXX escape", 3},
      {"x = f\"\\x41{x:\\x41}\\N{DIGIT ONE}\"\n", nullptr, 0},
      {"x = rf\"\\x4{x}\"\n", nullptr, 0},
      {"x = f\"\\q\\{6}\"\n", nullptr, 0},
  };
  for (const auto& c : cases) {
    if (!c.msg) {
      EXPECT_NO_THROW(pyast::parse(c.src)) << c.src;
      continue;
    }
    try {
      pyast::parse(c.src);
      ADD_FAILURE() << "accepted " << c.src;
    } catch (const pyast::SyntaxError& e) {
      EXPECT_EQ(e.msg(), std::string("(unicode error) 'unicodeescape' codec can't decode bytes in ") + c.msg) << c.src;
      EXPECT_EQ(e.lineno(), c.line) << c.src;
    }
  }
}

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
