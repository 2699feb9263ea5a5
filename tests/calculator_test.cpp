// The shipped calculator tool as a model reaches it: every expression gives a value or an error
// result (an exception the agent turns into an error message), never a crash, whatever its length
// or nesting.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "corvantis/common/textform.hpp"
#include "corvantis/registry/tool_module.hpp"

namespace {

using corvantis::Json;

corvantis::core::ToolPtr load_calculator() {
  void* lib = dlopen(CALCULATOR_MODULE, RTLD_NOW | RTLD_LOCAL);
  if (!lib) throw std::runtime_error(std::string("cannot load the calculator: ") + dlerror());
  auto entry = reinterpret_cast<corvantis::registry::ToolModuleEntry>(
      dlsym(lib, corvantis::registry::kToolModuleEntryPoint));
  if (!entry) throw std::runtime_error("calculator module without entry point");
  corvantis::registry::ToolModuleSink sink;
  entry(sink);
  if (sink.bindings().size() != 1) throw std::runtime_error("calculator module binds no single tool");
  return sink.bindings()[0].second;  // the library stays loaded for the process
}

// The value as text, or "error" for an error result.
std::string evaluate(const corvantis::core::ToolPtr& calc, const std::string& expr) {
  try {
    return calc->invoke(Json(expr)).get<std::string>();
  } catch (const std::exception&) {
    return "error";
  }
}

struct Entry {
  std::string expr;
  std::string expected;  // "error" when the expression must be refused
};

std::vector<Entry> corpus() {
  std::ifstream in(CALCULATOR_CORPUS);
  if (!in) throw std::runtime_error("calculator corpus is missing");
  std::vector<Entry> out;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::string expr = line, expected = "error";
    if (auto tab = line.find('\t'); tab != std::string::npos) {
      expr = line.substr(0, tab);
      expected = line.substr(tab + 1);
    }
    for (auto [code, ch] : {std::pair{"\\n", '\n'}, std::pair{"\\t", '\t'}, std::pair{"\\r", '\r'},
                            std::pair{"\\f", '\f'}, std::pair{"\\v", '\v'}, std::pair{"\\0", '\0'}}) {
      for (size_t at = expr.find(code); at != std::string::npos; at = expr.find(code, at + 1)) expr.replace(at, 2, 1, ch);
    }
    out.push_back({expr, expected});
  }
  return out;
}

TEST(Calculator, CorpusGivesItsValuesAndErrors) {
  const auto calc = load_calculator();
  const auto entries = corpus();
  ASSERT_GT(entries.size(), 30u);
  for (const Entry& e : entries) EXPECT_EQ(evaluate(calc, e.expr), e.expected) << "expression: " << e.expr;
}

// The error text of an expression the tool refuses, or "" when it answers.
std::string error_of(const corvantis::core::ToolPtr& calc, const std::string& expr) {
  try {
    calc->invoke(Json(expr));
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Expressions with the results CPython 3.11 gives (python_table.tsv, written once by
// make_python_table.py): exact integers of any size, Python's float semantics for / // % **, and
// refusals that name their cause where Python raises or a float would be infinite or complex.
TEST(Calculator, AgreesWithPython) {
  const auto calc = load_calculator();
  std::ifstream in(CALCULATOR_PYTHON_TABLE);
  ASSERT_TRUE(in) << "calculator table is missing";
  size_t rows = 0, refusals = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const auto tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    const std::string expr = line.substr(0, tab), expected = line.substr(tab + 1);
    ++rows;
    if (expected.rfind("error:", 0) != 0) {
      EXPECT_EQ(evaluate(calc, expr), expected) << "expression: " << expr << "\nerror: " << error_of(calc, expr);
      continue;
    }
    ++refusals;
    const std::string cause = expected.substr(6), error = error_of(calc, expr);
    ASSERT_FALSE(error.empty()) << "no error for " << expr << ", value " << evaluate(calc, expr);
    EXPECT_EQ(error.rfind("invalid expression: ", 0), 0u) << error;
    if (cause == "invalid") {
      for (const char* arithmetic : {"division by zero", "overflow", "complex"}) {
        EXPECT_EQ(error.find(arithmetic), std::string::npos) << expr << ": " << error;
      }
    } else {
      EXPECT_NE(error.find(cause), std::string::npos) << expr << ": " << error;
    }
  }
  EXPECT_GT(rows, 500u);
  EXPECT_GT(refusals, 40u);
}

// An error quotes the whole character it stopped at, escapes what is not printable, and stays
// valid UTF-8 without NUL whatever the expression holds.
TEST(Calculator, ErrorsQuoteWholeCharactersAsValidText) {
  const auto calc = load_calculator();
  const struct {
    std::string expr;
    std::string error;
  } cases[] = {
      {"1+\xC3\xA9", "invalid expression: unexpected '\xC3\xA9'"},
      {"1+\xE2\x82\xAC", "invalid expression: unexpected '\xE2\x82\xAC'"},
      {"1+\xF0\x9F\x98\x80", "invalid expression: unexpected '\xF0\x9F\x98\x80'"},
      {"1+\xC3", "invalid expression: unexpected '\\xc3'"},
      {"1+\xC3(", "invalid expression: unexpected '\\xc3'"},
      {"1+\xFF", "invalid expression: unexpected '\\xff'"},
      {"1 +\v2", "invalid expression: unexpected '\\x0b'"},
      {"1+\x01", "invalid expression: unexpected '\\x01'"},
      {"1 2\x7F", "invalid expression: unexpected '2'"},
      {std::string("1+2\0", 4), "invalid expression: source code string cannot contain null bytes"},
      {std::string("1+\0\xC3", 4), "invalid expression: source code string cannot contain null bytes"},
      {"1+\n2", "invalid expression: unexpected '\\n'"},
      {"\n 1", "invalid expression: unexpected indent"},
  };
  for (const auto& c : cases) {
    const std::string error = error_of(calc, c.expr);
    EXPECT_EQ(error, c.error);
    EXPECT_TRUE(corvantis::core::utf8_valid(error)) << error;
    EXPECT_EQ(error.find('\0'), std::string::npos);
  }
}

// Integers are exact up to a bound on their size, and a result known to exceed it is refused
// before it is computed (9**9**9 would take minutes and gigabytes).
TEST(Calculator, IntegerResultsAreExactWithinABoundCheckedBeforeComputing) {
  const auto calc = load_calculator();
  // A literal as long as the input allows is exact.
  EXPECT_EQ(evaluate(calc, std::string(9'998, '9') + "+1"), "1" + std::string(9'998, '0'));
  const std::string big = evaluate(calc, "2**99999");
  EXPECT_EQ(big.size(), 30'103u);
  EXPECT_EQ(big.substr(0, 6), "499501");
  EXPECT_EQ(evaluate(calc, "2**99999 // 2**99998"), "2");
  // Bases whose powers never grow, with exponents far beyond the bound.
  EXPECT_EQ(evaluate(calc, "1 ** (10**1000)"), "1");
  EXPECT_EQ(evaluate(calc, "(-1) ** (10**1000 + 1)"), "-1");
  EXPECT_EQ(evaluate(calc, "0 ** (10**1000)"), "0");
  for (const std::string expr : {"9**9**9", "2**100000", "2**(2**64)", "(2**60000)*(2**60000)", "10**10**10",
                                 "(2**99999)*2", "2**99999+2**99999", "-(2**99999)-2**99999", "7**(10**1000)"}) {
    const std::string error = error_of(calc, expr);
    EXPECT_NE(error.find("integer result too large"), std::string::npos) << expr << ": " << error;
  }
}

// What crashed the host before: one recursion per leading sign or per "**" grew the stack without
// limit. Each of these shapes is a value or an error result at every length.
TEST(Calculator, PathologicalShapesNeverCrash) {
  const auto calc = load_calculator();
  auto repeat = [](const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  // Within the length limit: long sign and power chains evaluate as loops.
  EXPECT_EQ(evaluate(calc, repeat("-", 9'998) + "1"), "1");
  EXPECT_EQ(evaluate(calc, repeat("-", 9'999) + "1"), "-1");
  EXPECT_EQ(evaluate(calc, repeat("+-", 4'000) + "7"), "7");
  EXPECT_EQ(evaluate(calc, repeat("1**", 3'000) + "1"), "1");
  EXPECT_EQ(evaluate(calc, repeat("2**-", 2'000) + "1"), evaluate(calc, repeat("2**-", 2'000) + "1"));
  EXPECT_EQ(evaluate(calc, repeat("1+", 4'000) + "1"), "4001");
  // Parentheses are limited in depth.
  EXPECT_EQ(evaluate(calc, repeat("(", 200) + "1" + repeat(")", 200)), "1");
  EXPECT_EQ(evaluate(calc, repeat("(", 201) + "1" + repeat(")", 201)), "error");
  EXPECT_EQ(evaluate(calc, repeat("(-", 4'000) + "1"), "error");
  EXPECT_EQ(evaluate(calc, repeat("2**(", 2'000) + "1"), "error");
  // Over-long expressions (the 150k dashes of a hostile model among them) are error results.
  for (const std::string& big :
       {repeat("-", 150'000) + "1", repeat("2**", 60'000) + "2", repeat("(", 100'000), repeat("1+", 50'000) + "1"}) {
    try {
      calc->invoke(Json(big));
      ADD_FAILURE() << "no error for " << big.size() << " characters";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find("expression is too long"), std::string::npos) << e.what();
    }
  }
}

// Deterministic mutations of the corpus (insert, delete, duplicate and swap characters and
// slices): whatever comes out, the tool answers.
TEST(Calculator, MutatedCorpusNeverCrashes) {
  const auto calc = load_calculator();
  const auto entries = corpus();
  const std::string alphabet = "0123456789.+-*/%()_ e\t";
  std::mt19937 rng(20261217);
  size_t values = 0, errors = 0;
  for (int round = 0; round < 4'000; ++round) {
    std::string s = entries[rng() % entries.size()].expr;
    const int edits = 1 + static_cast<int>(rng() % 6);
    for (int k = 0; k < edits; ++k) {
      const size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
      switch (rng() % 5) {
        case 0: s.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        case 1: if (at < s.size()) s.erase(at, 1); break;
        case 2: s.insert(at, s.substr(0, at)); break;  // duplicates a prefix: grows chains and nesting
        case 3: if (s.size() > 1) std::swap(s[rng() % s.size()], s[rng() % s.size()]); break;
        default: s.insert(at, std::string(rng() % 64, "-+(*"[rng() % 4])); break;
      }
    }
    (evaluate(calc, s) == "error" ? errors : values) += 1;
  }
  EXPECT_GT(values, 0u);
  EXPECT_GT(errors, 0u);
}

}  // namespace
