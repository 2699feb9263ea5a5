// The ThreadSanitizer build's suppressions (tsan_suppressions.cpp) hide what the prebuilt HTTP
// library of the fake services does inside itself, and nothing of ours: a data race in our own
// handler code, on the fake server's handler threads, still makes a program fail, while the same
// program with the update under a lock runs clean. Built in TSAN builds only.
#include <gtest/gtest.h>

#include <string>

#include "testing/support.hpp"

namespace corvantis::testing {
namespace {

struct ProbeCase {
  const char* mode;
  bool race_expected;
};

class TsanSuppressions : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(TsanSuppressions, RaceInOurHandlerIsReportedAndNothingElse) {
  const ProbeCase c = GetParam();
  // Every report is printed and the program runs on, then ends with status 66.
  const ProcessResult r = run_process({CORVANTIS_TSAN_RACE_PROBE, c.mode}, {"TSAN_OPTIONS=halt_on_error=0:exitcode=66"});
  EXPECT_NE(r.out.find("4 of 4 requests answered"), std::string::npos) << r.out << r.err;
  if (c.race_expected) {
    EXPECT_EQ(r.exit_code, 66) << r.err;
    EXPECT_NE(r.err.find("WARNING: ThreadSanitizer: data race"), std::string::npos) << r.err;
    // The report is the handlers' own update of the probe's counter.
    EXPECT_NE(r.err.find("g_handled"), std::string::npos) << r.err;
  } else {
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err.find("WARNING: ThreadSanitizer"), std::string::npos) << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Probe, TsanSuppressions,
                         ::testing::Values(ProbeCase{"racy", true}, ProbeCase{"locked", false}),
                         [](const ::testing::TestParamInfo<ProbeCase>& info) { return std::string(info.param.mode); });

}  // namespace
}  // namespace corvantis::testing
