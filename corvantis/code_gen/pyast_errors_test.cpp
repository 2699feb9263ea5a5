// The errors of texts Python rejects: which one comes first, its class, message, line and
// offset as CPython 3.11 reports them, and the rules that hold inside expressions.
#include "corvantis/code_gen/pyast.hpp"

#include <gtest/gtest.h>

#include "corvantis/code_gen/pyast_internal.hpp"

namespace pyast = corvantis::code_gen::pyast;

// Where the first error is a missing block, an indent where no block opens, a named expression
// as a target or a colon inside parentheses left open, CPython 3.11 reports it with its own
// message and line (the offset too where a table row gives one); a stray clause or a header
// Python cannot read is "invalid syntax" on its own line, whatever follows it.
TEST(PyAst, FirstErrorAsPythonFindsIt) {
  // The table holds src as a C string, so a row's text ends at its first NUL. Each row stands for
  // a complete source text that is parsed by itself, with nothing carried over to the next.
  struct Case {
    const char* src;
    const char* kind;
    const char* msg;
    int line;
    // Where given, the offset counts columns from 1, which leaves 0 free as the marker. In "def
    // f(:" six characters precede the colon, so the offset is 7; in "def f(a,:" eight precede it,
    // so it is 9.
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
  // A failed row does not stop the loop, because the checks used here are the non-fatal kind. An
  // exception that is not a pyast::SyntaxError would leave the loop, though, and the rows after it
  // would not be tried.
  for (const auto& c : cases) {
    try {
      pyast::parse(c.src);
      // Reached only when parse returns without throwing. Without this line an accepted text would
      // skip the catch block and its checks, and the row would pass unnoticed.
      ADD_FAILURE() << "accepted: " << c.src;
    } catch (const pyast::SyntaxError& e) {
      // EXPECT_STREQ compares the characters; EXPECT_EQ on two C strings would compare their
      // addresses.
      EXPECT_STREQ(e.kind(), c.kind) << c.src;
      EXPECT_EQ(e.msg(), c.msg) << c.src;
      EXPECT_EQ(e.lineno(), c.line) << c.src;
      // Rows that give 0 still have their class, message and line checked above.
      if (c.offset) {
        EXPECT_EQ(e.offset(), c.offset) << c.src;
      }
    }
  }
}

// A starred expression standing alone as a statement is valid syntax for Python's parser (the
// compiler refuses it later), whatever follows the star; what binds looser than the star is not.
TEST(PyAst, StarredExpressionStatements) {
  // The star takes an operand at the level of bitwise or, which covers sums, unary minus,
  // attributes and await. The doubled backslash in the last text reaches Python as the four
  // characters \xad, so the source stays ASCII; its star also opens a second line, which must not
  // be read as a multiplication continuing the first.
  for (const char* src : {"*'x'\n", "*1\n", "*(a)\n", "*-a\n", "*a.b\n", "*'a' + b\n", "*await x\n", "*None\n",
                          "* 'x'; y\n", "*[1,\n2]\n", "x = 1\n* '\\xad'     # soft hyphen\n"}) {
    EXPECT_NO_THROW(pyast::parse(src)) << src;
  }
  // Comparisons, "not", conditionals, lambda and yield all bind looser than the star's operand.
  // "**a" fails for another reason: the two stars are one token, not a star applied to a starred
  // item.
  for (const char* src : {"*1 if a else b\n", "*1 < 2\n", "*not a\n", "**a\n", "*lambda: 1\n", "*yield\n"}) {
    try {
      pyast::parse(src);
      ADD_FAILURE() << "accepted: " << src;
    } catch (const pyast::SyntaxError& e) {
      // The bare wording is required here, so a more specific message for one of these texts would
      // fail the test as much as accepting it.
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
    // The full text of what(): the message followed by the file name and line in parentheses. One
    // comparison therefore checks both message and line, and the rows need no line field.
    // "<unknown>" is the name Python's ast.parse uses when it is given no file name.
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
      // A difference in the suffix fails here too, so a change to how what() is put together
      // affects this table even when message and line stay right.
      EXPECT_STREQ(e.what(), c.what) << c.src;
    }
  }
  try {
    // The explicit length of 6 keeps the NUL in the string: five characters of "x = 1" and the NUL
    // itself. Built from the literal alone, the string would stop at the NUL and hold a valid
    // assignment. This is why the case stands outside the table.
    pyast::parse(std::string("x = 1\0", 6));
    ADD_FAILURE() << "accepted text holding NUL";
  } catch (const pyast::SyntaxError& e) {
    EXPECT_STREQ(e.kind(), "SyntaxError");
    // This error has no "(<unknown>, line N)" suffix, since the text is refused as a whole and not
    // at a place in it; the line number of 0 below says the same.
    EXPECT_STREQ(e.what(), "source code string cannot contain null bytes");
    EXPECT_EQ(e.lineno(), 0);
  }
  // The byte 0xFF cannot occur in UTF-8, so the text fails as undecodable input, with a type of
  // its own, even though the byte sits inside a string literal.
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
      // The wording is not compared in this test, so the failure output adds what() to show which
      // error was raised instead.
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
    // A null pointer leaves the wording open, but the text must still be rejected on the given
    // line.
    const char* msg;  // nullptr: Python's wording is more specific than ours
    int line;
  };
  // Many rows put the same faulty call, f(a=1, b), in a different place: a lambda default, a
  // parameter default, a dictionary value, a list comprehension, an f-string field. Class bases
  // and decorators follow the same argument order. A rule checked only for calls in plain
  // statements would pass the first rows and miss these.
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
      // The guard is needed as well as convenient: building a std::string from a null pointer is
      // undefined behaviour.
      if (c.msg) {
        EXPECT_EQ(std::string(e.what()), std::string(c.msg) + " (<unknown>, line " + std::to_string(c.line) + ")") << c.src;
      }
    }
  }
  // These sit close to the rejected texts, to catch a check that is too eager. In "f(a=1,
  // key=lambda x, y: x)" the second comma belongs to the lambda's parameters, so y is not a
  // positional argument after a keyword. In "f(a for a, b in c)" the comma is in the loop target,
  // where a tuple may stand bare, unlike in the iterable of "[x for x in a, b]".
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
  // The base text is valid and brings together the constructs with rules of their own: parameter
  // lists, lambdas, comprehensions, unpacking, nested f-string fields, class keywords and
  // decorators. A small edit can therefore break one rule while the rest of the text stays intact.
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
  // Words carry a trailing space, and some a leading one, so that they do not merge with the text
  // around them. The f-string piece holds a call that breaks the argument order, which puts an
  // error inside a field wherever it lands as an expression.
  const char* pieces[] = {"=", ",", "*", "**", "(", ")", "[", "]", "{", "}", "lambda ", "for ", " in ", ":", "/",
                          "k=", "1", "f\"{a(b=1, c)}\"", " if ", "not ", "x for x in y", "await ", "async "};
  // Byte offsets of punctuation and spaces in the base text, so that edits fall at token borders
  // more than inside names. They are computed once, so after a first edit has moved the text a
  // later one may land elsewhere, which is harmless here.
  std::vector<size_t> spots;
  for (size_t i = 0; i < base.size(); ++i)
    if (std::string("=,*([{}]):/ ").find(base[i]) != std::string::npos) spots.push_back(i);
  // The fixed seed makes each run produce the same texts, so a failure can be repeated.
  uint64_t seed = 12345;
  // A linear congruential generator that relies on unsigned arithmetic wrapping at 64 bits. The
  // low bits of such a generator repeat quickly, so the top 31 are used. The result lies from 0 to
  // n - 1, and n must not be 0. The seed is captured by reference, so that each call advances it.
  auto next = [&seed](size_t n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<size_t>((seed >> 33) % n);
  };
  // Reduces a parse to a string that can be compared: "ok", or the error class with what(), which
  // holds the message and line. The returned tree is dropped, so two walks that accept a text
  // count as agreeing whatever they built. Other standard exceptions become strings too, so a
  // failure of that kind in one walk shows up as a difference.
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
    // The number of edits, from 1 to 3, is drawn in the loop's initializer and so once per round;
    // in the condition it would be drawn again before each edit.
    for (int m = 0, edits = 1 + static_cast<int>(next(3)); m < edits; ++m) {
      // The offsets come from the base text, and deletions can leave src shorter than that, so the
      // remainder keeps the position inside the string. At most three characters are removed per
      // round, so src is not empty and the division is valid.
      size_t at = spots[next(spots.size())] % src.size();
      // One of three edits at the chosen position: insert a piece before it, delete one character,
      // or double the character there. Doubling turns "*" into "**" and ":" into "::", which gives
      // other tokens rather than mere repeats.
      switch (next(3)) {
        case 0: src.insert(at, pieces[next(std::size(pieces))]); break;
        case 1: src.erase(at, 1); break;
        default: src.insert(at, src.substr(at, 1)); break;
      }
    }
    const std::string fast = outcome([](const std::string& t) { return pyast::parse(t); }, src);
    const std::string whole = outcome([](const std::string& t) { return pyast::detail::parse_checking_whole_tree(t); }, src);
    // Unlike the table tests this assertion is fatal: the first disagreement ends the test and
    // prints the mutated text, rather than repeating one cause over many rounds.
    ASSERT_EQ(fast, whole) << src;
    rejected += fast != "ok";
  }
  // The mutations mostly produce invalid texts; both kinds must occur for the test to mean anything.
  EXPECT_GT(rejected, 1000);
  // Together with the lower bound this requires at least one accepted text among the 3000.
  EXPECT_LT(rejected, 3000);
}

// Unusual but valid texts, which a parser stricter than Python would refuse. Only acceptance is
// checked, not the tree that results.
TEST(PyAst, AcceptsWhatPythonAccepts) {
  // Some rows are valid only to the parser: "print >>sys.stderr, 'x'" reads as a tuple whose first
  // item is a shift, and the compiler, not the parser, refuses the star import from __future__.
  // Others test the tokenizer: "1if" is a number followed by a keyword, and one text mixes "\r\n"
  // with a final lone "\r". In "f(*a, k=1, *b, **c)" a starred argument may follow a keyword
  // argument, though a plain one may not.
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
  // What precedes the line break decides the message. In "if a +\n b:" the operator lacks its
  // operand, which is invalid syntax. In "for x in a,\n b: pass" the trailing comma already
  // completes a tuple, so what is missing is the colon. The starred rows differ likewise: a star
  // after an operator is invalid syntax, while "(*a)" and a starred dictionary value have messages
  // of their own.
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
    // Both walks are held to the same expected text, so a shortcut that skips an expression it
    // ought to enter shows up as an accepted text in the pass with whole set to false.
    for (bool whole : {false, true}) {
      try {
        // The conditional merely selects which parser to call; its result is discarded, since only
        // the exception matters.
        whole ? pyast::detail::parse_checking_whole_tree(c.src) : pyast::parse(c.src);
        ADD_FAILURE() << "accepted: " << c.src;
      } catch (const pyast::SyntaxError& e) {
        EXPECT_STREQ(e.what(), c.what) << c.src;
      }
    }
  }
  // In "f'{x:=10}'" the colon opens a format specification of "=10", so there is no assignment
  // expression. The text starting with 'lib2to3' is three statements, each ended by its line break
  // after a trailing comma, and the last assigns a tuple of one. "print(*a or b)" is accepted
  // because a star in call arguments takes a full expression, unlike the star of a statement. A
  // backslash before the line break joins two lines, as brackets do.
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
  // Acceptance is checked with both walks too, since a rule applied too widely could sit in either
  // of them.
  for (const char* src : valid) {
    EXPECT_NO_THROW(pyast::parse(src)) << src;
    EXPECT_NO_THROW(pyast::detail::parse_checking_whole_tree(src)) << src;
  }
}

// The literal parts of f-strings are decoded: bad escapes fail with Python's message, its
// positions (within the literal piece, non-ASCII characters counted as Python's decoder counts
// them) and its line (that of the token after the run of strings).
TEST(PyAst, FStringLiteralPartsAreDecoded) {
  // Positions count from 0 within a literal piece. In "a\x4{y}" the backslash is at 1 and the
  // digit at 3, giving 1-3. After a doubled brace or a field a new piece begins, so "{{\x4}}" and
  // "{x:{y}\x4}" both give 0-2. The one accented letter takes ten positions, which moves the
  // following escape to 10-12, in plain strings as in f-strings.
  struct Case {
    const char* src;
    // Holds only the part that differs between rows; the common beginning of the message is added
    // where it is compared.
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
    // Accepted rows end here, because the comparison below would append a null pointer to a
    // string. They show where decoding is lenient or absent: a raw f-string keeps "\x4" as
    // written, an unknown escape such as "\q" is kept, and a backslash before a brace does not
    // stop the field from opening.
    if (!c.msg) {
      EXPECT_NO_THROW(pyast::parse(c.src)) << c.src;
      continue;
    }
    try {
      pyast::parse(c.src);
      ADD_FAILURE() << "accepted " << c.src;
    } catch (const pyast::SyntaxError& e) {
      // For the first row this yields "(unicode error) 'unicodeescape' codec can't decode bytes in
      // position 0-2: truncated \xXX escape".
      EXPECT_EQ(e.msg(), std::string("(unicode error) 'unicodeescape' codec can't decode bytes in ") + c.msg) << c.src;
      EXPECT_EQ(e.lineno(), c.line) << c.src;
    }
  }
}
