#include "corvantis/agents/memory/gistwright.hpp"

#include <gtest/gtest.h>

namespace corvantis::agents::memory {
namespace {

TEST(GistwrightEstimate, CharactersOverFourPlusOne) {
  EXPECT_EQ(gistwright::estimate_tokens(""), 1);
}

}  // namespace
}  // namespace corvantis::agents::memory
