#pragma once
// The contract of everything that can report its health to the host.
//
//   class MyProbe : public corvantis::health::HealthCheckable {
//    protected:
//     ComponentHealth do_check_health(const CheckOptions& options) override;
//   };
//   ComponentHealth snapshot = probe.check_health();                  // timeout 5.0 s
//   ComponentHealth quick = probe.check_health({.timeout = 1.0});
//
// check_health never raises for a failing component: the failure is reported inside the
// snapshot. The timeout is advisory; what a probe does with it is the probe's own rule.
#include <string>

#include "corvantis/common/export.hpp"
#include "corvantis/stores/health/models.hpp"

namespace corvantis::health {

struct CheckOptions {
  double timeout = 5.0;  // seconds
};

class CORVANTIS_API HealthCheckable {
 public:
  HealthCheckable() = default;
  virtual ~HealthCheckable();
  HealthCheckable(const HealthCheckable&) = delete;
  HealthCheckable& operator=(const HealthCheckable&) = delete;

  // One health snapshot of the component.
  ComponentHealth check_health(const CheckOptions& options = {}) { return do_check_health(options); }

  // Canonical name of the component among the host's monitored components; by default the
  // name of the object's concrete class.
  virtual std::string health_component_name() const;

 protected:
  virtual ComponentHealth do_check_health(const CheckOptions& options) = 0;
};

}  // namespace corvantis::health
