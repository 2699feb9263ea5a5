#include "corvantis/core/messages.hpp"

#include <gtest/gtest.h>

namespace corvantis::core {
namespace {

TEST(Messages, KindsAndText) {
  Message m = HumanMessage("hi");
  EXPECT_EQ(m.type_name(), "human");
  EXPECT_EQ(m.text(), "hi");
}

}  // namespace
}  // namespace corvantis::core
