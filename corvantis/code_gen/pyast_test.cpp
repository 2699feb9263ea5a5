#include "corvantis/code_gen/pyast.hpp"

#include <gtest/gtest.h>

namespace pyast = corvantis::code_gen::pyast;

TEST(PyAst, ParsesEmptyText) { EXPECT_TRUE(pyast::parse("").body.empty()); }
