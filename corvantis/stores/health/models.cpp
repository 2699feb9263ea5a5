/*
 * Builds health snapshots and turns them into JSON mappings. make() rounds the latency and stamps
 * the time once, and to_dict() then formats the stored fields through to_string() and
 * iso8601_utc(), so repeated conversions of an unchanged snapshot agree.
 */
#include "corvantis/stores/health/models.hpp"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "corvantis/common/textform.hpp"
#include "corvantis/common/exceptions.hpp"

namespace corvantis::health {

std::string to_string(ComponentStatus status) {
  switch (status) {
    case ComponentStatus::HEALTHY:
      return "healthy";
    case ComponentStatus::DEGRADED:
      return "degraded";
    case ComponentStatus::UNHEALTHY:
      return "unhealthy";
  }
  // Reached only by a value outside the enumerators, which is reported as the worst status.
  return "unhealthy";
}

ComponentStatus component_status_from_string(const std::string& text) {
  std::string t;
  // Without the cast to unsigned char, a negative char would be undefined behaviour in
  // std::tolower.
  for (char c : text) t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t == "healthy") return ComponentStatus::HEALTHY;
  if (t == "degraded") return ComponentStatus::DEGRADED;
  if (t == "unhealthy") return ComponentStatus::UNHEALTHY;
  throw utils::ValueError("Unknown component status: " + core::repr_string(text));
}

// 12.344 is scaled to 1234.4, rounded to 1234 and returned as 12.34; NaN and infinities come back
// unchanged.
double round2(double value) {
  if (!std::isfinite(value)) return value;
  return std::round(value * 100.0) / 100.0;
}

std::string iso8601_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor rather than truncation keeps the microseconds non-negative before the epoch: -0.25 s
  // gives second -1 and 750000 microseconds.
  auto secs = floor<seconds>(t);
  auto micros = duration_cast<microseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char date[40];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  char out[64];
  std::snprintf(out, sizeof out, "%s.%06lld+00:00", date, static_cast<long long>(micros));
  return out;
}

ComponentHealth ComponentHealth::make(std::string name, ComponentStatus status, double latency_ms, Json metadata,
                                      std::optional<std::string> error) {
  ComponentHealth h;
  h.name = std::move(name);
  h.status = status;
  h.latency_ms = round2(latency_ms);
  h.last_checked = std::chrono::system_clock::now();
  h.error = std::move(error);
  // Null metadata becomes an empty mapping.
  h.metadata = metadata.is_null() ? Json::object() : std::move(metadata);
  return h;
}

Json ComponentHealth::to_dict() const {
  return Json{{"name", name},
              {"status", to_string(status)},
              {"latency_ms", latency_ms},
              {"last_checked", iso8601_utc(last_checked)},
              {"error", error ? Json(*error) : Json()},
              {"metadata", metadata}};
}

}  // namespace corvantis::health
