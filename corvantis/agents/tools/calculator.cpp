// Shipped tool module "calculator": evaluates an arithmetic expression.
//
// Numbers (integers and decimals), + - * / // % **, unary signs and parentheses. Nothing else is
// accepted: the expression is parsed by this small evaluator, never executed as code.
#include <cmath>
#include <stdexcept>
#include <string>

#include "corvantis/core/textform.hpp"
#include "corvantis/registry/tool_module.hpp"

namespace {

class Parser {
 public:
  explicit Parser(const std::string& s) : s_(s) {}

  double parse() {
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
  double unary() {
    if (eat("-")) return -unary();
    if (eat("+")) return unary();
    return power();
  }
  double power() {
    double base = atom();
    if (eat("**")) return std::pow(base, unary());
    return base;
  }
  double atom() {
    if (++depth_ > 200) fail("nested too deeply");
    skip();
    double v;
    if (eat("(")) {
      v = expr();
      if (!eat(")")) fail("missing ')'");
    } else {
      size_t start = i_;
      while (i_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[i_])) || s_[i_] == '.' || s_[i_] == '_')) ++i_;
      auto num = corvantis::core::parse_float(s_.substr(start, i_ - start));
      if (start == i_ || !num) fail(start < s_.size() ? "unexpected '" + std::string(1, s_[start]) + "'" : "unexpected end");
      v = *num;
    }
    --depth_;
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
