// Shipped tool module "calculator": evaluates an arithmetic expression.
//
// Numbers (integers and decimals), + - * / // % **, unary signs and parentheses. Nothing else is
// accepted: the expression is parsed by this small evaluator, never executed as code.
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvantis/common/textform.hpp"
#include "corvantis/registry/tool_module.hpp"

namespace {

class Parser {
 public:
  explicit Parser(const std::string& s) : s_(s) {}

  // Longest expression evaluated; a longer one is refused before parsing.
  static constexpr size_t kMaxLength = 10'000;
  // Deepest nesting of parentheses. Parentheses are the one rule that recurses (sign and power
  // chains run as loops), so the stack use is bounded by this limit whatever the input.
  static constexpr int kMaxDepth = 200;

  double parse() {
    if (s_.size() > kMaxLength) {
      fail("expression is too long (" + std::to_string(s_.size()) + " characters, at most " +
           std::to_string(kMaxLength) + ")");
    }
    double v = expr();
    skip();
    if (i_ != s_.size()) fail("unexpected '" + std::string(1, s_[i_]) + "'");
    return v;
  }

 private:
  [[noreturn]] void fail(const std::string& why) { throw std::invalid_argument("invalid expression: " + why); }
  void skip() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  bool eat(const char* tok) {
    skip();
    size_t n = std::char_traits<char>::length(tok);
    if (s_.compare(i_, n, tok) == 0) {
      i_ += n;
      return true;
    }
    return false;
  }
  double expr() {
    double v = term();
    for (;;) {
      if (eat("+")) v += term();
      else if (eat("-")) v -= term();
      else return v;
    }
  }
  double term() {
    double v = unary();
    for (;;) {
      if (eat("//")) {
        double d = unary();
        if (d == 0) fail("division by zero");
        v = std::floor(v / d);
      } else if (eat("*")) {
        v *= unary();
      } else if (eat("/")) {
        double d = unary();
        if (d == 0) fail("division by zero");
        v /= d;
      } else if (eat("%")) {
        double d = unary();
        if (d == 0) fail("division by zero");
        v = v - d * std::floor(v / d);
      } else {
        return v;
      }
    }
  }
  // Leading signs: true when their number of "-" is odd. A loop, however many there are.
  bool signs() {
    bool negative = false;
    for (;;) {
      if (eat("-")) negative = !negative;
      else if (eat("+")) continue;
      else return negative;
    }
  }
  // unary := ("-" | "+")* power
  double unary() {
    const bool negative = signs();
    const double v = power();
    return negative ? -v : v;
  }
  // power := atom ("**" unary)?, right-associative: the chain a ** -b ** c is read as a loop and
  // folded from the right, each exponent taking the signs written before it.
  double power() {
    std::vector<double> bases{atom()};
    std::vector<bool> negated;  // negated[k]: signs before bases[k + 1]
    while (eat("**")) {
      negated.push_back(signs());
      bases.push_back(atom());
    }
    double v = bases.back();
    for (size_t k = bases.size() - 1; k-- > 0;) v = std::pow(bases[k], negated[k] ? -v : v);
    return v;
  }
  double atom() {
    skip();
    double v;
    if (eat("(")) {
      if (++depth_ > kMaxDepth) fail("nested too deeply");
      v = expr();
      if (!eat(")")) fail("missing ')'");
      --depth_;
    } else {
      size_t start = i_;
      while (i_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[i_])) || s_[i_] == '.' || s_[i_] == '_')) ++i_;
      auto num = corvantis::core::parse_float(s_.substr(start, i_ - start));
      if (start == i_ || !num) fail(start < s_.size() ? "unexpected '" + std::string(1, s_[start]) + "'" : "unexpected end");
      v = *num;
    }
    return v;
  }

  const std::string& s_;
  size_t i_ = 0;
  int depth_ = 0;
};

corvantis::Json calculate(const std::string& expression) {
  double v = Parser(expression).parse();
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9.007199254740992e15) {
    return std::to_string(static_cast<long long>(v));
  }
  return corvantis::core::repr_float(v);
}

}  // namespace

CORVANTIS_TOOL_MODULE(sink) {
  sink.add("calculator",
           corvantis::core::Tool::make("calculator", &calculate,
                                       "Evaluates an arithmetic expression (numbers, + - * / // % ** and "
                                       "parentheses) and returns the result as text."));
}
