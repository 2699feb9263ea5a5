/*
 * Checks the start-up guard both as a function and as the corvantis-bootstrap program. Cases where
 * run() exits are death tests, whose statements execute in a child process; the program cases
 * start the real binary and compare its two output streams and exit status.
 */
#include "corvantis/bootstrap.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "corvantis/common/exit_hooks.hpp"
#include "testing/support.hpp"

namespace corvantis::bootstrap {
namespace {

using corvantis::testing::EnvGuard;
using corvantis::testing::program_path;
using corvantis::testing::run_process;

constexpr const char* kMissingLine = "[Corvantis] Missing env vars: ['OPENAI_API_KEY']\n";

TEST(Bootstrap, PresentKeyReturnsAndWritesNothing) {
  for (const char* value : {"sk-test", ""}) {  // an empty value counts as present
    EnvGuard key("OPENAI_API_KEY", value);
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    run();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
}

TEST(BootstrapDeathTest, MissingKeyWritesTheLineAndExitsOne) {
  EnvGuard key("OPENAI_API_KEY", std::nullopt);
  // StrEq compares the whole of standard error, so the brackets are plain characters and extra
  // output fails the test.
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(1), ::testing::StrEq(kMissingLine));
}

TEST(BootstrapDeathTest, ExitIsOrderlyExitHooksStillRun) {
  EnvGuard key("OPENAI_API_KEY", std::nullopt);
  // The hook is registered inside the statement, so it exists only in the child. Its text must
  // follow the guard's line, which an exit that skips the hooks would not produce.
  EXPECT_EXIT(
      {
        core::register_exit_hook("test.marker", [] {
          const char msg[] = "exit hook ran\n";
          (void)!::write(STDERR_FILENO, msg, sizeof msg - 1);
        });
        run();
      },
      ::testing::ExitedWithCode(1), ::testing::StrEq(std::string(kMissingLine) + "exit hook ran\n"));
}

TEST(BootstrapDeathTest, EachCallTestsTheEnvironmentAfresh) {
  EnvGuard key("OPENAI_API_KEY", "set");
  EXPECT_EXIT(
      {
        run();  // passes
        ::unsetenv("OPENAI_API_KEY");
        run();  // now fails
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), ::testing::StrEq(kMissingLine));
  // The environment changes above happened in that test's child, so the variable is still set
  // here. Status 7 can only come from the statement's own exit, which proves that run() returned.
  EXPECT_EXIT(
      {
        ::unsetenv("OPENAI_API_KEY");
        ::setenv("OPENAI_API_KEY", "later", 1);
        run();
        std::exit(7);
      },
      ::testing::ExitedWithCode(7), ::testing::StrEq(""));
}

TEST(BootstrapProgram, WithoutTheKeyOnlyTheLineOnStderrAndStatusOne) {
  auto r = run_process({program_path("corvantis-bootstrap").string()}, {}, "", "", {"OPENAI_API_KEY"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kMissingLine);
}

TEST(BootstrapProgram, WithTheKeyPrintsCompletionAndStatusZero) {
  // The empty value has to pass here too, since the guard tests presence alone.
  for (const char* value : {"OPENAI_API_KEY=sk-x", "OPENAI_API_KEY="}) {
    auto r = run_process({program_path("corvantis-bootstrap").string()}, {value});
    EXPECT_EQ(r.exit_code, 0) << value;
    EXPECT_EQ(r.out, "Corvantis bootstrap completed successfully.\n") << value;
    EXPECT_EQ(r.err, "") << value;
  }
}

}  // namespace
}  // namespace corvantis::bootstrap
