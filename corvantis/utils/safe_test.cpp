/*
 * Checks the guarded call from the outside: what it returns, what reaches the log and what is
 * thrown. Each case runs a small lambda through it with a template, then compares the captured
 * lines or the escaping error. Tables of templates cover the field syntax, the text format
 * specifiers and the error kinds. Where an error escapes, the cases also check that nothing was
 * logged, or that the original error is still nested inside.
 */
#include "corvantis/utils/safe.hpp"

#include <gtest/gtest.h>

#include "testing/log_capture.hpp"

namespace corvantis::utils {
namespace {

using corvantis::testing::LogCapture;

// lines() asks the capture for the messages of the one logger handed to the calls, so the tests
// can compare complete lists.
class SafeCallTest : public ::testing::Test {
 protected:
  core::Logger logger = core::get_logger("host.jobs");
  LogCapture cap;
  std::vector<std::string> lines() const { return cap.messages("host.jobs"); }
};

TEST_F(SafeCallTest, ReturnsTheResultUnchangedAndLogsNothing) {
  // 0 and false are valid results: the optional must hold them and not be empty as it is after a
  // failure.
  EXPECT_EQ(safe_call([] { return 0; }, logger, "x {e}"), std::optional<int>(0));
  EXPECT_EQ(safe_call([] { return false; }, logger, "x {e}"), std::optional<bool>(false));
  EXPECT_EQ(safe_call([] { return std::string("ok"); }, logger, "x {e}"), std::optional<std::string>("ok"));
  int calls = 0;
  // A void function gives no optional to inspect, so the counter shows that it ran exactly once.
  safe_call([&] { ++calls; }, logger, "x {e}");
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(lines().empty());
}

TEST_F(SafeCallTest, FailureLogsOneErrorLineAndReturnsNothing) {
  auto r = safe_call([]() -> int { throw std::runtime_error("disk full"); }, logger, "Backup failed: {e}");
  EXPECT_FALSE(r.has_value());
  auto recs = cap.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].logger, "host.jobs");
  EXPECT_EQ(recs[0].level, spdlog::level::err);
  EXPECT_EQ(recs[0].message, "Backup failed: disk full");
}

TEST_F(SafeCallTest, ExcInfoAttachesTheTraceback) {
  safe_call([] { throw ValueError("disk full"); }, logger, "Backup failed: {e}", {.exc_info = true});
  auto msgs = lines();
  ASSERT_EQ(msgs.size(), 1u);
  // The error's type and text follow after a line break within the same message, which is why one
  // entry is still expected.
  EXPECT_EQ(msgs[0], "Backup failed: disk full\nValueError: disk full");
}

TEST_F(SafeCallTest, TemplateFieldsAndBraces) {
  struct Case {
    const char* tmpl;
    const char* want;
  } cases[] = {
      {"{e} and again {e}", "boom and again boom"},
      {"no fields at all", "no fields at all"},
      {"{{literal}} {e}", "{literal} boom"},
      {"{e!s}|{e!r}", "boom|RuntimeError('boom')"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // Clearing before each row lets the comparison below demand exactly one line, the one this
    // template produced.
    cap.clear();
    safe_call([] { throw std::runtime_error("boom"); }, logger, c.tmpl);
    EXPECT_EQ(lines(), std::vector<std::string>{c.want}) << c.tmpl;
  }
}

TEST_F(SafeCallTest, ConversionsTakeTextFormatSpecifications) {
  struct Case {
    const char* tmpl;
    const char* want;
  } cases[] = {
      {"[{e!s:>10}]", "[    disk \u00e9]"},
      {"[{e!s:<8}]", "[disk \u00e9  ]"},
      {"[{e!s:*^9}]", "[*disk \u00e9**]"},
      {"[{e!s:.3}]", "[dis]"},
      {"[{e!s:~>7.4}]", "[~~~disk]"},
      {"[{e!s:06}]", "[disk \u00e9]"},
      {"[{e!s:08}]", "[disk \u00e900]"},
      {"[{e!s:\u00b7>8s}]", "[\u00b7\u00b7disk \u00e9]"},
      {"[{e!s:}]", "[disk \u00e9]"},
      {"{e!a}", "ValueError('disk \\xe9')"},
      {"{e!r}", "ValueError('disk \u00e9')"},
      {"[{e!r:>22}]", "[  ValueError('disk \u00e9')]"},
      {"[{e!a:.10}]", "[ValueError]"},
  };
  for (const auto& c : cases) {
    cap.clear();
    safe_call([] { throw ValueError("disk \u00e9"); }, logger, c.tmpl);
    EXPECT_EQ(lines(), std::vector<std::string>{c.want}) << c.tmpl;
  }
  cap.clear();
  // Covers the two longer escapes, one character below U+10000 and one above it.
  safe_call([] { throw ValueError("\u6771\U0001F642"); }, logger, "{e!a}");
  EXPECT_EQ(lines(), std::vector<std::string>{"ValueError('\\u6771\\U0001f642')"});
}

TEST_F(SafeCallTest, TextFormatSpecificationErrorsAreTheLanguagesOwn) {
  // Each row stops at a different check of the specifier. "," fails because the type defaults to
  // 's', "10." because no digits follow the dot, and the row of twenty nines because the number
  // exceeds the limit for a width.
  struct Case {
    const char* tmpl;
    const char* message;
  } cases[] = {
      {"{e!s:=10}", "'=' alignment not allowed in string format specifier"},
      {"{e!s:+10}", "Sign not allowed in string format specifier"},
      {"{e!s:#10}", "Alternate form (#) not allowed in string format specifier"},
      {"{e!s:z}", "Negative zero coercion (z) not allowed in string format specifier"},
      {"{e!s:,}", "Cannot specify ',' with 's'."},
      {"{e!s:_}", "Cannot specify '_' with 's'."},
      {"{e!s:d}", "Unknown format code 'd' for object of type 'str'"},
      {"{e!s:xx}", "Invalid format specifier 'xx' for object of type 'str'"},
      {"{e!s:10.}", "Format specifier missing precision"},
      {"{e!s:99999999999999999999}", "Too many decimal digits in format string"},
  };
  for (const auto& c : cases) {
    cap.clear();
    try {
      safe_call([] { throw std::runtime_error("original"); }, logger, c.tmpl);
      // Reached only if the call swallowed the formatting error; the loop then goes on to the
      // remaining rows.
      ADD_FAILURE() << "no formatting error for " << c.tmpl;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.tmpl;
    }
    // Rendering fails before anything is written, so the log must stay empty.
    EXPECT_TRUE(lines().empty()) << c.tmpl;
  }
}

TEST_F(SafeCallTest, BadTemplateRaisesTheFormattingErrorWithTheCaughtOneNested) {
  // The kind depends on which part of the field fails: an unknown name is a KeyError, a specifier
  // on the unconverted error is a TypeError, and positional fields, stray braces, unknown
  // conversions and attribute access are ValueErrors.
  struct Case {
    const char* tmpl;
    int kind;  // 0 KeyError, 1 ValueError, 2 TypeError
  } cases[] = {
      {"failed: {x}", 0}, {"failed: {}", 1}, {"failed: {0}", 1}, {"failed: {e", 1},
      {"failed: }", 1},   {"{e!z}", 1},      {"{e:>10}", 2},     {"{e.args}", 1},
  };
  for (const auto& c : cases) {
    cap.clear();
    try {
      safe_call([] { throw std::runtime_error("original"); }, logger, c.tmpl);
      ADD_FAILURE() << "no formatting error for " << c.tmpl;
    } catch (const KeyError& e) {
      EXPECT_EQ(c.kind, 0) << c.tmpl;
      // Finding the original text in the description shows that the caught error travelled along
      // as the nested one.
      EXPECT_NE(describe_exception(e).find("RuntimeError: original"), std::string::npos) << describe_exception(e);
    } catch (const TypeError& e) {
      EXPECT_EQ(c.kind, 2) << c.tmpl;
      EXPECT_NE(describe_exception(e).find("RuntimeError: original"), std::string::npos) << describe_exception(e);
    } catch (const ValueError& e) {
      EXPECT_EQ(c.kind, 1) << c.tmpl;
      EXPECT_NE(describe_exception(e).find("RuntimeError: original"), std::string::npos) << describe_exception(e);
    }
    EXPECT_TRUE(lines().empty()) << c.tmpl;
  }
}

TEST_F(SafeCallTest, AFunctionThatCannotBeCalledIsCaughtAndLogged) {
  std::function<int()> empty;
  // Calling an empty std::function throws std::bad_function_call, which derives from
  // std::exception and so takes the normal logging path. The wording of its message, compared
  // below, is chosen by the standard library in use.
  auto r = safe_call(empty, logger, "call failed: {e}");
  EXPECT_FALSE(r.has_value());
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0], "call failed: bad_function_call");
}

TEST_F(SafeCallTest, CancellationAndNonErrorsPropagate) {
  // The cancellation is rethrown by its own handler, which comes before the one for
  // std::exception; the int matches neither handler and passes straight through.
  EXPECT_THROW(safe_call([] { throw RequestCancelled("u1", "t1"); }, logger, "x {e}"), RequestCancelled);
  EXPECT_THROW(safe_call([] { throw 42; }, logger, "x {e}"), int);
  EXPECT_TRUE(lines().empty());
}

TEST_F(SafeCallTest, AMissingLoggerLetsItsErrorThrough) {
  core::Logger none;
  // Success never touches the logger.
  EXPECT_EQ(safe_call([] { return 1; }, none, "failed: {e}"), std::optional<int>(1));
  try {
    // The template itself is valid here, so the TypeError can only come from the check for a
    // missing logger.
    safe_call([] { throw std::runtime_error("x"); }, none, "failed: {e}");
    FAIL() << "no error for a missing logger";
  } catch (const TypeError& e) {
    EXPECT_NE(std::string(e.what()).find("logger"), std::string::npos);
    EXPECT_NE(describe_exception(e).find("RuntimeError: x"), std::string::npos);
  }
}

}  // namespace
}  // namespace corvantis::utils
