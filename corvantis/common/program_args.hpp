#pragma once
// Command-line reading shared by the project's programs. Every program answers a bad command
// line (an unknown option, an option without its value, a value it cannot read, arguments it
// does not take, an option whose value looks like another option) with its usage on standard
// error and exit status 2, and "--help" / "-h" with
// its usage on standard output and exit status 0; it never aborts on its arguments.
//
//   ProgramArgs args(argc, argv, "usage: corvantis-x [--port N] [FILE]");
//   while (args.next()) {
//     if (args.is("--port")) { if (!args.int_value(port, 0, 65535)) return args.bad(); }
//     else if (args.is_help()) return args.help();
//     else if (args.is_option()) return args.bad();
//     else files.push_back(args.current());
//   }
//
// Header only: programs link nothing more for it.
#include <cmath>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "corvantis/common/textform.hpp"

namespace corvantis::core {

class ProgramArgs {
 public:
  ProgramArgs(int argc, char** argv, std::string usage, std::ostream& out = std::cout, std::ostream& err = std::cerr)
      : argc_(argc), argv_(argv), usage_(std::move(usage)), out_(out), err_(err) {}

  // Moves to the next argument; false when there is none left.
  bool next() {
    if (i_ + 1 >= argc_) return false;
    ++i_;
    return true;
  }
  const char* current() const { return argv_[i_]; }
  bool is(std::string_view option) const { return option == current(); }
  bool is_help() const { return is("--help") || is("-h"); }
  // An argument starting with "-" (a lone "-" is an operand, as for standard input).
  bool is_option() const { return current()[0] == '-' && current()[1] != '\0'; }

  // Whether an argument would be read as an option rather than as a value: it starts with "-",
  // is not a lone "-" (standard input) and is not a negative number ("-1", "-2.5", "-.5").
  static bool looks_like_option(std::string_view a) {
    if (a.size() < 2 || a[0] != '-') return false;
    std::string_view n = a.substr(1);
    const auto dot = n.find('.');
    const std::string_view whole = n.substr(0, dot);
    const std::string_view frac = dot == std::string_view::npos ? std::string_view{} : n.substr(dot + 1);
    const auto digits = [](std::string_view d) {
      for (char c : d)
        if (c < '0' || c > '9') return false;
      return true;
    };
    const bool number = dot == std::string_view::npos ? digits(whole) : (digits(whole) && !frac.empty() && digits(frac));
    return !number;
  }

  // The value following the current option; false (after reporting it) when there is none, or
  // when the next argument is an option ("--pg-dsn --bogus" gives no value to --pg-dsn).
  bool text_value(std::string& out) {
    if (i_ + 1 >= argc_ || looks_like_option(argv_[i_ + 1]))
      return fail(std::string("option ") + current() + " needs a value");
    out = argv_[++i_];
    return true;
  }
  // A non-empty text value.
  bool nonempty_value(std::string& out) {
    const std::string option = current();
    std::string v;
    if (!text_value(v)) return false;
    if (v.empty()) return fail("option " + option + " needs a non-empty value");
    out = std::move(v);
    return true;
  }
  // An integer value within [lo, hi].
  bool int_value(long long& out, long long lo, long long hi) {
    const std::string option = current();
    std::string v;
    if (!text_value(v)) return false;
    auto parsed = parse_int(v);
    if (!parsed || *parsed < lo || *parsed > hi)
      return fail("option " + option + " needs an integer from " + std::to_string(lo) + " to " + std::to_string(hi) +
                  ", got '" + v + "'");
    out = *parsed;
    return true;
  }
  // A finite number of seconds greater than zero.
  bool seconds_value(double& out) {
    const std::string option = current();
    std::string v;
    if (!text_value(v)) return false;
    auto parsed = parse_float(v);
    if (!parsed || !std::isfinite(*parsed) || *parsed <= 0)
      return fail("option " + option + " needs a positive number of seconds, got '" + v + "'");
    out = *parsed;
    return true;
  }

  // Reports a bad command line: the reason (when one was recorded), the usage, exit status 2.
  int bad() {
    if (reason_.empty() && argc_ > 0 && i_ > 0 && i_ < argc_) reason_ = std::string("unexpected argument ") + current();
    if (!reason_.empty()) err_ << program() << ": " << reason_ << "\n";
    err_ << usage_ << "\n";
    return 2;
  }
  int bad(const std::string& reason) {
    reason_ = reason;
    return bad();
  }
  // The usage on standard output, exit status 0.
  int help() {
    out_ << usage_ << "\n";
    return 0;
  }

  // For programs that take no arguments: nullopt when none were given, else the exit status to
  // end with (0 after --help, 2 otherwise).
  std::optional<int> refuse_any() {
    if (!next()) return std::nullopt;
    if (is_help() && argc_ == 2) return help();
    return bad();
  }

 private:
  bool fail(std::string reason) {
    reason_ = std::move(reason);
    return false;
  }
  std::string program() const {
    std::string_view p = argc_ > 0 && argv_[0] ? argv_[0] : "program";
    auto slash = p.rfind('/');
    return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
  }

  int argc_;
  char** argv_;
  int i_ = 0;
  std::string usage_;
  std::ostream& out_;
  std::ostream& err_;
  std::string reason_;
};

}  // namespace corvantis::core
