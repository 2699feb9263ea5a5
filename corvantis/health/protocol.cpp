/*
 * Derives a component's default name from its run-time type, so a subclass is named without
 * overriding anything.
 */
#include "corvantis/health/protocol.hpp"

#include <typeinfo>

#include "corvantis/stores/vectorstores/base.hpp"

namespace corvantis::health {

HealthCheckable::~HealthCheckable() = default;

std::string HealthCheckable::health_component_name() const {
  return vectorstores::short_class_name(typeid(*this));
}

}  // namespace corvantis::health
