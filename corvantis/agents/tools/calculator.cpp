// Shipped tool module "calculator": evaluates an arithmetic expression.
//
// Numbers (integers and decimals), + - * / // % **, unary signs and parentheses. Nothing else is
// accepted: the expression is parsed by this small evaluator, never executed as code.
//
// The arithmetic is Python's: integers are exact at any size (GMP), a decimal is a double, an
// integer meeting a float becomes a float (refused when too large for one), `/` always gives a
// float (correctly rounded for two integers), `//` and `%` floor, an integer raised to a negative
// integer gives a float, and floats print in their shortest round-trip form ("7.0", "1e-05").
// Where Python raises, or a float would become infinite or complex, the result is an error naming
// the cause: division by zero, a result too large, a result that is not a real number.
#include <gmp.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvantis/common/textform.hpp"
#include "corvantis/registry/tool_module.hpp"

namespace {

[[noreturn]] void fail(const std::string& why) { throw std::invalid_argument("invalid expression: " + why); }

// Largest integer, in bits, that any step may produce (about 30,000 decimal digits). A product or
// power whose size is known to exceed it is refused before it is computed, so `9**9**9` costs
// nothing.
constexpr size_t kMaxIntBits = 100'000;

[[noreturn]] void too_large_int() {
  fail("integer result too large (more than " + std::to_string(kMaxIntBits) + " bits)");
}
[[noreturn]] void float_overflow() { fail("result too large for a float (overflow)"); }
[[noreturn]] void division_by_zero(const char* what) { fail(std::string("division by zero") + what); }

// An owned GMP integer.
class Int {
 public:
  Int() { mpz_init(v_); }
  Int(const Int& o) { mpz_init_set(v_, o.v_); }
  Int(Int&& o) noexcept {
    mpz_init(v_);
    mpz_swap(v_, o.v_);
  }
  Int& operator=(Int o) noexcept {
    mpz_swap(v_, o.v_);
    return *this;
  }
  ~Int() { mpz_clear(v_); }
  mpz_ptr get() { return v_; }
  mpz_srcptr get() const { return v_; }
  int sign() const { return mpz_sgn(v_); }
  // Bits of the magnitude; 0 for zero.
  size_t bits() const { return sign() == 0 ? 0 : mpz_sizeinbase(v_, 2); }
  std::string text() const {
    std::string out(mpz_sizeinbase(v_, 10) + 2, '\0');
    mpz_get_str(out.data(), 10, v_);
    out.resize(std::char_traits<char>::length(out.c_str()));
    return out;
  }

 private:
  mpz_t v_;
};

Int checked(Int v) {
  if (v.bits() > kMaxIntBits) too_large_int();
  return v;
}

// a / b for integers, correctly rounded to the nearest double (ties to even), as Python divides
// two ints: the quotient is taken to 55-56 significant bits (fewer in the subnormal range) with a
// sticky bit for any remainder, then rounded once. `overflow` names the error when the quotient
// does not fit a double.
double true_divide(const Int& a, const Int& b, const char* overflow) {
  constexpr int kMantDig = 53, kMaxExp = 1024, kMinExp = -1021;
  if (b.sign() == 0) division_by_zero("");
  const bool negate = (a.sign() < 0) != (b.sign() < 0);
  if (a.sign() == 0) return negate ? -0.0 : 0.0;
  Int A, B;
  mpz_abs(A.get(), a.get());
  mpz_abs(B.get(), b.get());
  const long diff = static_cast<long>(A.bits()) - static_cast<long>(B.bits());
  if (diff > kMaxExp) fail(overflow);
  if (diff < kMinExp - kMantDig - 1) return negate ? -0.0 : 0.0;
  const long shift = std::max(diff, static_cast<long>(kMinExp)) - kMantDig - 2;
  bool inexact = false;
  Int x;
  if (shift <= 0) {
    mpz_mul_2exp(x.get(), A.get(), static_cast<mp_bitcnt_t>(-shift));
  } else {
    mpz_fdiv_q_2exp(x.get(), A.get(), static_cast<mp_bitcnt_t>(shift));
    inexact = mpz_scan1(A.get(), 0) < static_cast<mp_bitcnt_t>(shift);
  }
  Int q, r;
  mpz_fdiv_qr(q.get(), r.get(), x.get(), B.get());
  if (r.sign() != 0) inexact = true;
  // q holds at most kMantDig + 3 bits here.
  const uint64_t qv = mpz_get_ui(q.get());
  const int x_size = static_cast<int>(std::bit_width(qv));
  const int extra_bits = std::max(x_size, static_cast<int>(kMinExp - shift)) - kMantDig;
  const uint64_t mask = uint64_t{1} << (extra_bits - 1);
  uint64_t low = qv | (inexact ? 1u : 0u);
  if ((low & mask) && (low & (3 * mask - 1))) low += mask;
  low &= ~(2 * mask - 1);
  const double dx = static_cast<double>(low);  // exact: at most 53 significant bits
  if (shift + x_size >= kMaxExp && (shift + x_size > kMaxExp || dx == std::ldexp(1.0, x_size))) fail(overflow);
  const double result = std::ldexp(dx, static_cast<int>(shift));
  return negate ? -result : result;
}

// A value: an exact integer or a double.
struct Num {
  bool is_int = true;
  Int i;
  double f = 0.0;

  static Num of(Int v) {
    Num n;
    n.i = std::move(v);
    return n;
  }
  static Num of(double v) {
    if (!std::isfinite(v)) float_overflow();
    Num n;
    n.is_int = false;
    n.f = v;
    return n;
  }
  // The value as a double, as Python's float(int): correctly rounded, refused when too large.
  double as_float() const {
    if (!is_int) return f;
    static const Int one = [] {
      Int o;
      mpz_set_ui(o.get(), 1);
      return o;
    }();
    return true_divide(i, one, "integer too large to convert to a float (overflow)");
  }
  std::string text() const { return is_int ? i.text() : corvantis::core::repr_float(f); }
};

Num negate(Num v) {
  if (v.is_int) {
    mpz_neg(v.i.get(), v.i.get());
    return v;
  }
  v.f = -v.f;
  return v;
}

Num add(const Num& a, const Num& b, bool subtract) {
  if (a.is_int && b.is_int) {
    Int r;
    (subtract ? mpz_sub : mpz_add)(r.get(), a.i.get(), b.i.get());
    return Num::of(checked(std::move(r)));
  }
  const double x = a.as_float(), y = b.as_float();
  return Num::of(subtract ? x - y : x + y);
}

Num multiply(const Num& a, const Num& b) {
  if (a.is_int && b.is_int) {
    // The product of an m-bit and an n-bit integer has at least m + n - 1 bits.
    if (a.i.sign() != 0 && b.i.sign() != 0 && a.i.bits() + b.i.bits() - 1 > kMaxIntBits) too_large_int();
    Int r;
    mpz_mul(r.get(), a.i.get(), b.i.get());
    return Num::of(checked(std::move(r)));
  }
  return Num::of(a.as_float() * b.as_float());
}

// Python's float floor division and modulo: fmod with the sign fixed up, so that
// 7.0 // 0.1 == 69.0 and 7 % 0.1 == 0.09999999999999962.
std::pair<double, double> float_divmod(double vx, double wx) {
  double mod = std::fmod(vx, wx);
  double div = (vx - mod) / wx;
  if (mod != 0.0) {
    if ((wx < 0) != (mod < 0)) {
      mod += wx;
      div -= 1.0;
    }
  } else {
    mod = std::copysign(0.0, wx);
  }
  double floordiv;
  if (div != 0.0) {
    floordiv = std::floor(div);
    if (div - floordiv > 0.5) floordiv += 1.0;
  } else {
    floordiv = std::copysign(0.0, vx / wx);
  }
  return {floordiv, mod};
}

Num divide(const Num& a, const Num& b) {
  if (a.is_int && b.is_int) {
    if (b.i.sign() == 0) division_by_zero("");
    return Num::of(true_divide(a.i, b.i, "integer division result too large for a float (overflow)"));
  }
  const double x = a.as_float(), y = b.as_float();
  if (y == 0.0) division_by_zero("");
  return Num::of(x / y);
}

Num floor_divide(const Num& a, const Num& b) {
  if (a.is_int && b.is_int) {
    if (b.i.sign() == 0) division_by_zero(" in //");
    Int r;
    mpz_fdiv_q(r.get(), a.i.get(), b.i.get());
    return Num::of(std::move(r));
  }
  const double x = a.as_float(), y = b.as_float();
  if (y == 0.0) division_by_zero(" in //");
  return Num::of(float_divmod(x, y).first);
}

Num modulo(const Num& a, const Num& b) {
  if (a.is_int && b.is_int) {
    if (b.i.sign() == 0) division_by_zero(" in %");
    Int r;
    mpz_fdiv_r(r.get(), a.i.get(), b.i.get());
    return Num::of(std::move(r));
  }
  const double x = a.as_float(), y = b.as_float();
  if (y == 0.0) division_by_zero(" in %");
  return Num::of(float_divmod(x, y).second);
}

bool is_odd_integer(double w) { return std::fmod(std::fabs(w), 2.0) == 1.0; }

// Python's float power on finite operands.
double float_power(double iv, double iw) {
  if (iw == 0.0) return 1.0;
  if (iv == 1.0) return 1.0;
  if (iv == 0.0) {
    if (iw < 0.0) division_by_zero(": zero cannot be raised to a negative power");
    return is_odd_integer(iw) ? iv : 0.0;
  }
  bool negate_result = false;
  if (iv < 0.0) {
    if (iw != std::floor(iw)) fail("a negative number raised to a fractional power is not a real number (complex)");
    iv = -iv;
    negate_result = is_odd_integer(iw);
  }
  if (iv == 1.0) return negate_result ? -1.0 : 1.0;
  double ix = std::pow(iv, iw);
  if (!std::isfinite(ix)) float_overflow();
  return negate_result ? -ix : ix;
}

Num power(const Num& a, const Num& b) {
  if (a.is_int && b.is_int && b.i.sign() >= 0) {
    const Int& base = a.i;
    Int r;
    if (base.sign() == 0) {
      mpz_set_ui(r.get(), b.i.sign() == 0 ? 1 : 0);
    } else if (mpz_cmpabs_ui(base.get(), 1) == 0) {
      mpz_set_si(r.get(), base.sign() < 0 && mpz_odd_p(b.i.get()) ? -1 : 1);
    } else {
      // |base| >= 2: the result has at least (bits(base) - 1) * exponent + 1 bits, which decides
      // before any work whether it fits.
      if (b.i.bits() > 32 || (base.bits() - 1) * mpz_get_ui(b.i.get()) > kMaxIntBits) too_large_int();
      mpz_pow_ui(r.get(), base.get(), mpz_get_ui(b.i.get()));
    }
    return Num::of(checked(std::move(r)));
  }
  // An integer to a negative integer power, or any float operand: a float power.
  return Num::of(float_power(a.as_float(), b.as_float()));
}

// Removes the underscores of a run of digits, each allowed only between two digits.
bool digits_without_underscores(std::string_view part, std::string& out) {
  for (size_t k = 0; k < part.size(); ++k) {
    if (part[k] == '_') {
      if (k == 0 || k + 1 == part.size() || part[k + 1] == '_') return false;
    } else {
      out += part[k];
    }
  }
  return true;
}

// A number as Python reads its literal: an integer (no leading zeros unless all digits are zero)
// or a decimal with digits on at least one side of the point; underscores only between digits.
Num number(std::string_view literal) {
  const std::string bad = "malformed number '" + std::string(literal) + "'";
  const auto dot = literal.find('.');
  if (dot == std::string_view::npos) {
    std::string digits;
    if (!digits_without_underscores(literal, digits) || digits.empty()) fail(bad);
    if (digits.size() > 1 && digits[0] == '0' && digits.find_first_not_of('0') != std::string::npos) {
      fail("leading zeros in an integer are not permitted ('" + std::string(literal) + "')");
    }
    Int v;
    mpz_set_str(v.get(), digits.c_str(), 10);
    return Num::of(checked(std::move(v)));
  }
  std::string whole, fraction;
  if (literal.find('.', dot + 1) != std::string_view::npos || !digits_without_underscores(literal.substr(0, dot), whole) ||
      !digits_without_underscores(literal.substr(dot + 1), fraction) || (whole.empty() && fraction.empty())) {
    fail(bad);
  }
  const std::string text = (whole.empty() ? "0" : whole) + "." + (fraction.empty() ? "0" : fraction);
  double v = 0.0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (end != text.data() + text.size()) fail(bad);
  if (ec == std::errc::result_out_of_range) {
    // Too large is an overflow; too small is zero, as Python reads it.
    if (whole.find_first_not_of('0') != std::string::npos) float_overflow();
    v = 0.0;
  }
  return Num::of(v);
}

// The character starting at s[i] as an error quotes it: a whole UTF-8 sequence ('é'), an
// escape for a control character ('\x0b', '\x00'), "\xc3" for a byte that starts no valid
// sequence. The message is always valid UTF-8 and holds no NUL.
std::string quoted_char(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  const size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n != 0 && i + n <= s.size() && corvantis::core::utf8_valid(s.substr(i, n))) {
    return corvantis::core::repr_string(s.substr(i, n));
  }
  static const char* const kHex = "0123456789abcdef";
  return std::string("'\\x") + kHex[c >> 4] + kHex[c & 0xF] + "'";
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\f'; }
bool is_newline(char c) { return c == '\n' || c == '\r'; }

class Parser {
 public:
  explicit Parser(const std::string& s) : s_(s) {}

  // Longest expression evaluated; a longer one is refused before parsing.
  static constexpr size_t kMaxLength = 10'000;
  // Deepest nesting of parentheses. Parentheses are the one rule that recurses (sign and power
  // chains run as loops), so the stack use is bounded by this limit whatever the input.
  static constexpr int kMaxDepth = 200;

  Num parse() {
    if (s_.size() > kMaxLength) {
      fail("expression is too long (" + std::to_string(s_.size()) + " characters, at most " +
           std::to_string(kMaxLength) + ")");
    }
    if (s_.find('\0') != std::string::npos) fail("source code string cannot contain null bytes");
    i_ = first_line();
    Num v = expr();
    skip();
    last_lines();
    return v;
  }

 private:
  // The layout is Python's for one expression: spaces, tabs and form feeds separate tokens; a
  // line break does so only inside parentheses. Blank lines may come before and after the
  // expression's line, which must not be indented; nothing else may follow it.
  void skip() {
    while (i_ < s_.size() && (is_blank(s_[i_]) || (depth_ > 0 && is_newline(s_[i_])))) ++i_;
  }
  size_t newline_end(size_t j) const { return s_[j] == '\r' && j + 1 < s_.size() && s_[j + 1] == '\n' ? j + 2 : j + 1; }
  // From j: past the blanks of a line, with the column they reach (a tab to the next multiple of
  // 8, a form feed back to 0).
  size_t indentation(size_t j, size_t& column) const {
    column = 0;
    for (; j < s_.size() && is_blank(s_[j]); ++j) {
      column = s_[j] == ' ' ? column + 1 : s_[j] == '\t' ? (column / 8 + 1) * 8 : 0;
    }
    return j;
  }
  // Where the expression starts: leading spaces and tabs dropped (as eval does), then blank lines.
  size_t first_line() const {
    size_t i = 0;
    while (i < s_.size() && (s_[i] == ' ' || s_[i] == '\t')) ++i;
    for (;;) {
      size_t column = 0;
      const size_t j = indentation(i, column);
      if (j == s_.size()) fail("unexpected end");
      if (!is_newline(s_[j])) {
        if (column > 0) fail("unexpected indent");
        return j;
      }
      i = newline_end(j);
    }
  }
  // After the expression: the end, or a line break followed by blank lines only.
  void last_lines() {
    if (i_ == s_.size()) return;
    if (!is_newline(s_[i_])) fail("unexpected " + quoted_char(s_, i_));
    i_ = newline_end(i_);
    for (;;) {
      size_t column = 0;
      const size_t j = indentation(i_, column);
      if (j == s_.size()) {
        if (column > 0) fail("unexpected indent");
        return;
      }
      if (!is_newline(s_[j])) fail(column > 0 ? std::string("unexpected indent") : "unexpected " + quoted_char(s_, j));
      i_ = newline_end(j);
    }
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
  Num expr() {
    Num v = term();
    for (;;) {
      if (eat("+")) v = add(v, term(), false);
      else if (eat("-")) v = add(v, term(), true);
      else return v;
    }
  }
  Num term() {
    Num v = unary();
    for (;;) {
      if (eat("//")) v = floor_divide(v, unary());
      else if (eat("*")) v = multiply(v, unary());
      else if (eat("/")) v = divide(v, unary());
      else if (eat("%")) v = modulo(v, unary());
      else return v;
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
  Num unary() {
    const bool negative = signs();
    Num v = power_chain();
    return negative ? negate(std::move(v)) : v;
  }
  // power := atom ("**" unary)?, right-associative: the chain a ** -b ** c is read as a loop and
  // folded from the right, each exponent taking the signs written before it.
  Num power_chain() {
    std::vector<Num> bases;
    bases.push_back(atom());
    std::vector<bool> negated;  // negated[k]: signs before bases[k + 1]
    while (eat("**")) {
      negated.push_back(signs());
      bases.push_back(atom());
    }
    Num v = std::move(bases.back());
    for (size_t k = bases.size() - 1; k-- > 0;) v = power(bases[k], negated[k] ? negate(std::move(v)) : std::move(v));
    return v;
  }
  Num atom() {
    skip();
    if (eat("(")) {
      if (++depth_ > kMaxDepth) fail("nested too deeply");
      Num v = expr();
      if (!eat(")")) fail("missing ')'");
      --depth_;
      return v;
    }
    size_t start = i_;
    while (i_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[i_])) || s_[i_] == '.' || s_[i_] == '_')) ++i_;
    if (start == i_) fail(start < s_.size() ? "unexpected " + quoted_char(s_, start) : "unexpected end");
    return number(std::string_view(s_).substr(start, i_ - start));
  }

  const std::string& s_;
  size_t i_ = 0;
  int depth_ = 0;
};

corvantis::Json calculate(const std::string& expression) { return Parser(expression).parse().text(); }

}  // namespace

CORVANTIS_TOOL_MODULE(sink) {
  sink.add("calculator",
           corvantis::core::Tool::make("calculator", &calculate,
                                       "Evaluates an arithmetic expression (numbers, + - * / // % ** and "
                                       "parentheses) exactly for integers of any size and returns the "
                                       "result as text."));
}
