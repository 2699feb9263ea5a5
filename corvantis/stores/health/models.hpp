#pragma once
// Health snapshots reported by the health probes.
#include <chrono>
#include <optional>
#include <string>

#include "corvantis/common/export.hpp"
#include "corvantis/common/json.hpp"

namespace corvantis::health {

enum class ComponentStatus { HEALTHY, DEGRADED, UNHEALTHY };

// "healthy", "degraded", "unhealthy".
CORVANTIS_API std::string to_string(ComponentStatus status);
// Reads those texts (any letter case) or the enumerator names; ValueError otherwise.
CORVANTIS_API ComponentStatus component_status_from_string(const std::string& text);

struct CORVANTIS_API ComponentHealth {
  std::string name = {};
  ComponentStatus status = ComponentStatus::HEALTHY;
  double latency_ms = 0.0;  // rounded to two decimals by make()
  std::chrono::system_clock::time_point last_checked = std::chrono::system_clock::now();
  std::optional<std::string> error = {};
  Json metadata = Json::object();

  // A snapshot with latency_ms rounded to two decimals and last_checked = now.
  static ComponentHealth make(std::string name, ComponentStatus status, double latency_ms,
                              Json metadata = Json::object(), std::optional<std::string> error = std::nullopt);

  bool is_healthy() const noexcept { return status == ComponentStatus::HEALTHY; }

  // Plain mapping: {"name", "status" ("healthy"/...), "latency_ms", "last_checked" (UTC ISO 8601
  // with offset, e.g. "2026-01-31T12:00:00.123456+00:00"), "error" (text or null), "metadata"}.
  Json to_dict() const;
  // The same mapping (the name the probes use for the conversion).
  Json model_dump() const { return to_dict(); }
};

// Rounds half away from zero to two decimals (as the latency is reported).
CORVANTIS_API double round2(double value);
// UTC ISO 8601 text with offset of a wall-clock time (microseconds).
CORVANTIS_API std::string iso8601_utc(std::chrono::system_clock::time_point t);

}  // namespace corvantis::health
