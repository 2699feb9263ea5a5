// The parser's statements and names, literal values and their forms, docstrings, source files,
// threads, the arena and nesting depth. The errors Python reports are checked in
// pyast_errors_test.cpp, the bounds on the grammar's recovery in pyast_recovery_test.cpp.
#include "corvantis/code_gen/pyast.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "corvantis/code_gen/pyast_internal.hpp"
#include "corvantis/common/textform.hpp"
#include "testing/support.hpp"

namespace pyast = corvantis::code_gen::pyast;
using corvantis::Json;
using pyast::Literal;

namespace {

// Goes through the overload of literal_eval that takes source text; other tests below hand the
// same function an expression already held by a parsed statement.
Literal eval(const std::string& expr) { return pyast::literal_eval(expr); }
// The typed form tags each value with its Python type and writes numbers as strings, so 1, 1.0 and
// '1' stay apart as {"int":"1"}, {"float":"1.0"} and {"str":"1"}.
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
  // The checks below index up to body[10], so a wrong count has to stop the test here. The imports
  // under if and else are not counted, as they belong to the eleventh statement.
  ASSERT_EQ(m.body.size(), 11u);
  using K = pyast::Stmt::Kind;
  EXPECT_EQ(m.body[0].kind, K::Import);
  // A dotted module path stays one name, and the alias p does not appear in the list.
  EXPECT_EQ(m.body[0].names, (std::vector<std::string>{"os.path", "sys"}));
  EXPECT_EQ(m.body[1].kind, K::ImportFrom);
  // "from . import y" names no module at all, so the optional is empty and only the level of 1
  // says that the import is relative.
  EXPECT_FALSE(m.body[1].module.has_value());
  EXPECT_EQ(m.body[1].level, 1);
  EXPECT_EQ(m.body[2].module, "sub.mod");
  EXPECT_EQ(m.body[2].level, 2);
  EXPECT_EQ(m.body[3].module, "__future__");
  EXPECT_EQ(m.body[4].kind, K::AnnAssign);
  EXPECT_EQ(m.body[5].kind, K::AugAssign);
  EXPECT_EQ(m.body[6].kind, K::Assign);
  // A chained assignment is one statement with a target for each name, not two statements.
  EXPECT_EQ(m.body[6].targets.size(), 2u);
  EXPECT_EQ(m.body[7].kind, K::FunctionDef);
  EXPECT_EQ(m.body[7].name, "f");
  EXPECT_EQ(m.body[8].kind, K::AsyncFunctionDef);
  EXPECT_EQ(m.body[9].kind, K::ClassDef);
  ASSERT_EQ(m.body[9].body.size(), 1u);
  EXPECT_EQ(m.body[9].body[0].name, "m");
  // An if statement has no kind of its own here. Its nested statements are still reachable, which
  // the walk below relies on.
  EXPECT_EQ(m.body[10].kind, K::Other);
  std::vector<std::string> nested;
  // The walk descends into nested bodies in source order, so json from the if branch comes before
  // csv from the else branch. The from imports have the kind ImportFrom and are passed over.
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
  // Each spelling is put in five places: an assignment target, a function, a class, both halves of
  // a dotted import and a relative from import. A place that stored the raw spelling would fail
  // its own check below.
  for (const auto& c : cases) {
    const std::string n = c.name;
    auto m = pyast::parse(n + " = 1\ndef " + n + "(): pass\nclass " + n + ": pass\nimport " + n + "." + n +
                          "\nfrom ." + n + " import x\n");
    ASSERT_EQ(m.body.size(), 5u) << c.name;
    ASSERT_EQ(m.body[0].targets.size(), 1u);
    EXPECT_EQ(m.body[0].targets[0].id, c.stored);
    EXPECT_EQ(m.body[1].name, c.stored);
    EXPECT_EQ(m.body[2].name, c.stored);
    // Both halves of the dotted name are normalised and joined again with a plain dot, so the
    // ligature row gives "fi.fi".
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
  // The seven entries are the docstring, the chained assignment, the two annotated ones, x += 3,
  // the call and the if. The two assignments under the if are in its own body.
  ASSERT_EQ(f.size(), 7u);
  const K kinds[] = {K::Expr, K::Assign, K::AnnAssign, K::AnnAssign, K::AugAssign, K::Expr, K::Other};
  for (size_t i = 0; i < f.size(); ++i) {
    EXPECT_EQ(f[i].kind, kinds[i]) << i;
    EXPECT_EQ(f[i].lineno, static_cast<int>(i) + 2) << i;
  }
  ASSERT_TRUE(f[0].value.has_value());
  EXPECT_EQ(pyast::literal_eval(*f[0].value).text, "doc");
  // The second statement of the body has lost both its value and its targets. Code that needs the
  // expressions of such a statement cannot get them from this tree.
  EXPECT_FALSE(f[1].value.has_value());
  EXPECT_TRUE(f[1].targets.empty());
  ASSERT_EQ(f[6].body.size(), 2u);
  EXPECT_EQ(f[6].body[0].kind, K::Assign);
  // The rule holds for each body separately: z = 4 comes first under the if and keeps its value,
  // while w = 5 after it does not.
  ASSERT_TRUE(f[6].body[0].value.has_value());
  EXPECT_EQ(f[6].body[1].kind, K::Assign);
  EXPECT_FALSE(f[6].body[1].value.has_value());
  // The statement v is the second one of the module and still has its value, so the dropping
  // applies to nested bodies and not to the top level.
  ASSERT_TRUE(m.body[1].value.has_value());
  EXPECT_EQ(pyast::literal_eval(*m.body[1].value).repr(), "[1, 2]");
}

TEST(PyAst, CleandocFollowsInspect) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The first line loses its own leading blanks, and the other lines lose their smallest common
  // indentation. In "A\n      x\n    \n    y" the margins are 6 and 4, so 4 columns go and x keeps
  // two spaces. Tabs are expanded first: the tabbed row has margins of 8 and 10. Blank lines at
  // either end are removed, but trailing spaces on the only line of "  One line.  " stay.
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
  // Each definition tries one kind of first statement: a plain string, an assignment, a
  // parenthesised concatenation, an f-string, a bytes literal and a string full of escapes. Just
  // the first, third and last of them count as docstrings.
  auto m = pyast::parse(
      "def a():\n    '''\n    Doc.\n      More.\n    '''\n"
      "def b():\n    x = 1\n"
      "def c():\n    ('paren' 'cat')\n"
      "def d():\n    f'{x}'\n"
      "def e():\n    b'bytes'\n"
      "class K:\n    \"\\u00e9\\N{LATIN SMALL LETTER A}\\x41\\101\"\n");
  EXPECT_EQ(pyast::get_docstring(m.body[0]), "Doc.\n  More.");
  // Passing false skips the cleandoc step and returns the string's value with its line breaks and
  // indentation as written.
  EXPECT_EQ(pyast::get_docstring(m.body[0], false), "\n    Doc.\n      More.\n    ");
  EXPECT_FALSE(pyast::get_docstring(m.body[1]).has_value());
  EXPECT_EQ(pyast::get_docstring(m.body[2]), "parencat");
  EXPECT_FALSE(pyast::get_docstring(m.body[3]).has_value());
  EXPECT_FALSE(pyast::get_docstring(m.body[4]).has_value());
  // The expected text is split in two because a hex escape in C++ takes in every hex digit after
  // it, and the letters "aAA" would be read as part of \xA9. They come from the \N, \x41 and octal
  // \101 escapes.
  EXPECT_EQ(pyast::get_docstring(m.body[5]), "\xC3\xA9" "aAA");
}

TEST(PyAst, LiteralEvalValues) {
  struct Case {
    const char* expr;
    const char* typed;
  };
  // A float too large for a double becomes inf, as 1e999 shows. Set members come out in an order
  // that does not follow the source: {2, 1, 2} gives 1, then 2. In a dict an equal key keeps its
  // first spelling and takes the last value, so 1: 0 followed by True: 3 leaves the key 1 with the
  // value 3.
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
  // Only small differences separate these from accepted forms. A sum must be a real part followed
  // by an imaginary one, so "1+2j" passes while "1j + 1" and "1 + 2" do not. A sign needs a plain
  // number under it, which rules out "-True" and "-(-1)" though "-(1)+2j" is fine. The name set
  // may only be called with no arguments; a comment between the brackets does not count as one.
  const char* value_errors[] = {"f'{x}'", "x", "str(1)", "1 + 2", "-(1+2j)", "1j + 1", "-True", "{**a}",
                                "[*a]",   "~1", "not 1", "a.b",    "set(1)", "1 * 2",  "-(-1)",
                                "set(  # one\n  x)", "set(x=1)"};
  for (const char* e : value_errors) EXPECT_THROW(eval(e), corvantis::utils::ValueError) << e;
  // Unhashable set members and dict keys.
  EXPECT_THROW(eval("{[1]}"), corvantis::utils::TypeError);
  EXPECT_THROW(eval("{[1]: 2}"), corvantis::utils::TypeError);
}

TEST(PyAst, LiteralJsonForms) {
  // Plain JSON loses what the typed form keeps: the tuple turns into a list, and the dict keys 1
  // and None become the strings "1" and "null".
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
      // Reached only when to_json returned without throwing. The try block is used in place of
      // EXPECT_THROW because the message has to be compared as well.
      ADD_FAILURE() << c.expr;
    } catch (const corvantis::utils::TypeError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // A tuple of one element needs its trailing comma, or the text would read back as a bracketed
  // number.
  EXPECT_EQ(eval("(1,)").repr(), "(1,)");
  // The repr gives back the source text exactly, including the sign of -0.0 and the two-digit
  // exponent of 1e-05.
  EXPECT_EQ(eval("{'a': b'q\\n', 'c': [1.0, -0.0, 1e-05]}").repr(), "{'a': b'q\\n', 'c': [1.0, -0.0, 1e-05]}");
  EXPECT_EQ(eval("1+2j").repr(), "(1+2j)");
}

// Integer literals of power-of-two bases convert in linear time and keep values beyond
// Python's 4300-digit limit for decimal text; decimal literals over the limit are Python's
// syntax error. Dict and set displays keep one entry per equal key (1 == 1.0 == True).
TEST(PyAst, IntegerLiteralsAndDuplicateKeys) {
  // Forty f digits are 16**40 - 1, and the seventy ones in the next check are 2**70 - 1. Neither
  // fits a machine integer, so an overflow on the way would show in the digits.
  EXPECT_EQ(typed("0x" + std::string(40, 'f')), R"({"int":"1461501637330902918203684832716283019655932542975"})");
  EXPECT_EQ(typed("-0b" + std::string(70, '1')), R"({"int":"-1180591620717411303423"})");
  EXPECT_EQ(typed("0o0_017"), R"({"int":"15"})");
  EXPECT_EQ(typed("000"), R"({"int":"0"})");
  // Exactly 4300 digits is still within the limit; the loop further down checks that 4301 is not.
  const std::string digits(4300, '7');
  EXPECT_EQ(typed(digits), R"({"int":")" + digits + R"("})");
  // 10**4300 has 4301 digits: beyond the limit, kept in hexadecimal.
  auto big = eval("0x" + std::string(5000, 'a'));
  // The decimal text is empty for such a value, so code that reads text directly must expect this.
  // The typed form falls back to hexadecimal and loses nothing.
  EXPECT_TRUE(big.text.empty());
  EXPECT_EQ(big.typed()["int"].get<std::string>(), "0x" + std::string(5000, 'a'));
  try {
    // JSON numbers need decimal digits, so to_json has to refuse the value that typed() could
    // still write.
    big.to_json();
    ADD_FAILURE() << "an integer beyond the limit became JSON";
  } catch (const corvantis::utils::ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "Exceeds the limit (4300 digits) for integer string conversion; use sys.set_int_max_str_digits() to "
                 "increase the limit");
  }
  // Equality has to work without decimal text: two values of this size compare equal when sign and
  // digits agree, and the sign alone is enough to make them differ.
  EXPECT_TRUE(eval("-0x" + std::string(5000, 'a')) == eval("-0x" + std::string(5000, 'a')));
  EXPECT_FALSE(eval("0x" + std::string(5000, 'a')) == eval("-0x" + std::string(5000, 'a')));
  // Both literals have 4301 digits. The second is written 1_ followed by 4300 twos, which shows
  // that underscores are not counted. The error comes from parse itself, before anything asks for
  // the value.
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
  // The keys 1, 1.0 and True share one entry, which keeps the key 1 and ends with 'c'; the string
  // '1' stays separate. Tuples compare element by element, so (1.0, 2) overwrites the value of (1,
  // 2). Last, 0 equals -0.0 and replaces 'g' with 'h' under the key first written.
  EXPECT_EQ(typed("{1: 'a', 1.0: 'b', True: 'c', '1': 'd', (1, 2): 'e', (1.0, 2): 'f', -0.0: 'g', 0: 'h'}"),
            R"({"dict":[[{"int":"1"},{"str":"c"}],[{"str":"1"},{"str":"d"}],[{"tuple":[{"int":"1"},{"int":"2"}]},{"str":"f"}],)"
            R"([{"float":"-0.0"},{"str":"h"}]]})");
  EXPECT_EQ(typed("{2, 2.0, 1j, 1j, 'a', b'a'}"),
            R"({"set":[{"bytes":"61"},{"complex":["0.0","1.0"]},{"int":"2"},{"str":"a"}]})");
  // A large display with many repeated keys.
  std::string dict = "{";
  // The 5000 entries use 500 distinct keys, ten times each. Since 500 is even, i % 500 is odd
  // exactly when i is, so a given key has the same spelling each time.
  for (int i = 0; i < 5000; ++i) dict += std::to_string(i % 500) + (i % 2 ? ".0" : "") + ": " + std::to_string(i) + ", ";
  auto d = eval(dict + "}");
  // Keys and values alternate in items, so 500 entries make 1000 elements. Index 1 is the value of
  // key 0, last written at i = 4500.
  ASSERT_EQ(d.items.size(), 1000u);
  EXPECT_EQ(d.items[1].typed().dump(), R"({"int":"4500"})");
}

TEST(PyAst, ReadSourceFileAsTextMode) {
  corvantis::testing::TempDir dir;
  // Binary mode puts the carriage returns and the lone 0xe9 byte on disk unchanged on each
  // platform.
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream f(dir.path() / name, std::ios::binary);
    f << bytes;
    return (dir.path() / name).string();
  };
  EXPECT_EQ(pyast::read_source_file(write("a.py", "x = 1\r\ny = 2\rz")), "x = 1\ny = 2\nz");
  try {
    // The eight bytes of "x = 'caf" come first, which puts the bad byte at position 8. It
    // announces a longer sequence, but a quote follows it.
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
  // Four threads raise these counters at once, so they must be atomic. Checks on them wait until
  // the threads are joined.
  std::atomic<int> ok{0}, errors{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // Each of the 4 threads runs 200 rounds and each round can add one to both counters, which
      // gives the 800 expected below. Mixing good and bad text also shows that a failed parse
      // leaves the thread's next one intact.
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
  // The threads hold references to the locals of this test, so they must end before the counters
  // are read and before the function returns.
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 800);
  EXPECT_EQ(errors.load(), 800);
}

// Texts above the arena limit are parsed with the ordinary allocator; both paths give the same
// tree, and parses after a large one are unaffected.
TEST(PyAst, LargeTextsParseOutsideTheArena) {
  std::string big;
  const std::string filler(200, 'a');
  // The text grows one function at a time until it has just passed the limit, so the test follows
  // the constant if it changes.
  for (int i = 0; big.size() <= pyast::detail::kArenaMaxSource; ++i)
    big += "def f" + std::to_string(i) + "():\n    '" + filler + "'\n";
  // Each function takes two lines, hence half the line breaks is the number of statements to
  // expect.
  const size_t defs = static_cast<size_t>(std::count(big.begin(), big.end(), '\n')) / 2;
  EXPECT_EQ(pyast::parse(big).body.size(), defs);
  // Cutting in front of f10 leaves f0 to f9, ten functions parsed from a short text right after
  // the large one.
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
  // The two texts nest in opposite directions: the signs each hold the next one as operand, while
  // 1+1+1 is read as (1+1)+1 and grows to the left. Both kinds of depth must be counted.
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
  // Builds an assignment with n operands, so chain("and", 3) gives "x = a and a and a" and a line
  // break.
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
  // Cutting four characters removes "x = ", which turns the assignment into the condition of an
  // if. The line break at its end is dropped in the list below, where the colon follows.
  const std::string condition = "if " + chain("and", 3000).substr(4);
  for (const std::string& ok : {chain("and", 2984), chain("or", 10000), condition.substr(0, condition.size() - 1) + ":\n    pass\n", elifs(2000)})
    EXPECT_NO_THROW(pyast::parse(ok)) << ok.substr(0, 40);
  // In the second text neither part is too deep alone: 2000 elifs and 2900 signs are each accepted
  // in these tests. Together, 1000 elifs and 2500 signs pass the limit, so the depth must carry
  // over from statements into expressions.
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
      // The 201st opening bracket already stops the tokenizer, so the closing ones are never
      // reached and the error is a SyntaxError, not a RecursionError.
      pyast::parse("x = " + std::string(2984, pair[0]) + std::string(2984, pair[1]) + "\n");
      ADD_FAILURE() << pair;
    } catch (const pyast::SyntaxError& e) {
      EXPECT_EQ(e.msg(), "too many nested parentheses") << pair;
      EXPECT_EQ(e.lineno(), 1);
    }
  }
}
