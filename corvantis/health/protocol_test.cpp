/*
 * Exercises the base class through small probes: check_health hands its options to the protected
 * override, which records the timeout and builds a snapshot under the virtual name.
 */
#include "corvantis/health/protocol.hpp"

#include <gtest/gtest.h>

#include <type_traits>
#include <vector>

namespace corvantis::health {
namespace {

// Declares no check: stays abstract.
class NoCheck : public HealthCheckable {};

// Defines the check but not the name; records the timeouts it is given.
class PlainProbe : public HealthCheckable {
 public:
  std::vector<double> timeouts;

 protected:
  ComponentHealth do_check_health(const CheckOptions& options) override {
    timeouts.push_back(options.timeout);
    return ComponentHealth::make(health_component_name(), ComponentStatus::HEALTHY, 1.234);
  }
};

class NamedProbe : public PlainProbe {
 public:
  std::string health_component_name() const override { return "named"; }
};

TEST(HealthCheckable, BaseAndProbeWithoutCheckCannotBeInstantiated) {
  static_assert(std::is_abstract_v<HealthCheckable>);
  static_assert(std::is_abstract_v<NoCheck>);
  static_assert(!std::is_abstract_v<PlainProbe>);
  SUCCEED();
}

TEST(HealthCheckable, NameDefaultsToTheConcreteClassName) {
  PlainProbe plain;
  EXPECT_EQ(plain.health_component_name(), "PlainProbe");
  NamedProbe named;
  EXPECT_EQ(named.health_component_name(), "named");
  // Through a base reference the override still wins, because the name is virtual.
  const HealthCheckable& as_base = named;
  EXPECT_EQ(as_base.health_component_name(), "named");
}

TEST(HealthCheckable, TimeoutDefaultsToFiveSecondsAndIntegersCountAsReals) {
  PlainProbe probe;
  ComponentHealth h = probe.check_health();
  EXPECT_EQ(h.name, "PlainProbe");
  // The probe passes 1.234 and the snapshot is expected to hold 1.23, two decimals.
  EXPECT_DOUBLE_EQ(h.latency_ms, 1.23);
  // The constant 3 is exact as a double, so the braces accept it without a narrowing error.
  probe.check_health({.timeout = 3});
  probe.check_health({.timeout = 0.25});
  // Fatal on a wrong count, so the indexing below cannot run past the vector.
  ASSERT_EQ(probe.timeouts.size(), 3u);
  EXPECT_DOUBLE_EQ(probe.timeouts[0], 5.0);
  EXPECT_DOUBLE_EQ(probe.timeouts[1], 3.0);
  EXPECT_DOUBLE_EQ(probe.timeouts[2], 0.25);
}

}  // namespace
}  // namespace corvantis::health
