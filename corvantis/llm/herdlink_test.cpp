#include "corvantis/llm/herdlink.hpp"

#include <gtest/gtest.h>
