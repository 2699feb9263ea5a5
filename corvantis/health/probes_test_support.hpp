// What the probe tests with small doubles of the components share.
#pragma once

#include "corvantis/health/probes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <chrono>
#include <thread>

#include "corvantis/agents/orchestrator.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/health/probes_chat.hpp"
#include "corvantis/kgraph/aurora_text.hpp"

namespace corvantis::health::probes_test_support {

using namespace std::chrono_literals;

inline std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  return keys;
}

}  // namespace corvantis::health::probes_test_support
