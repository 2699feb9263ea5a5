#include "corvantis/llm/mindcast.hpp"

#include <gtest/gtest.h>
