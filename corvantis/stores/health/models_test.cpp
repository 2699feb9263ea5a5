/*
 * Checks the status texts, the rounding and time stamp of make(), and the mapping built by
 * to_dict(). The mapping test fills a snapshot by hand with a fixed time so that the whole result
 * can be compared exactly.
 */
#include "corvantis/stores/health/models.hpp"

#include <gtest/gtest.h>

#include <string>

#include "corvantis/common/exceptions.hpp"

namespace corvantis::health {
namespace {


TEST(HealthModels, StatusTexts) {
  EXPECT_EQ(to_string(ComponentStatus::HEALTHY), "healthy");
  EXPECT_EQ(to_string(ComponentStatus::DEGRADED), "degraded");
  EXPECT_EQ(to_string(ComponentStatus::UNHEALTHY), "unhealthy");
  // Upper-case input shows that parsing ignores case, which is also what lets enumerator names
  // through.
  EXPECT_EQ(component_status_from_string("DEGRADED"), ComponentStatus::DEGRADED);
  EXPECT_EQ(component_status_from_string("healthy"), ComponentStatus::HEALTHY);
  EXPECT_THROW(component_status_from_string("fine"), utils::ValueError);
}

TEST(HealthModels, MakeRoundsLatencyAndStampsTime) {
  auto before = std::chrono::system_clock::now();
  // 4000.004 scales to 400000.4, which rounds down to 400000 and so gives 4000.0.
  auto h = ComponentHealth::make("vectorstore.milvus", ComponentStatus::DEGRADED, 4000.004,
                                 Json{{"provider_class", "MilvusVectorStoreProvider"}});
  EXPECT_DOUBLE_EQ(h.latency_ms, 4000.0);
  // Equality is allowed because both clock readings can fall on the same tick.
  EXPECT_GE(h.last_checked, before);
  EXPECT_FALSE(h.error.has_value());
  EXPECT_FALSE(h.is_healthy());
  // 1.005 has no exact binary form and lies just below the half; the small addition lifts it
  // clearly above, so the result is 1.01.
  EXPECT_DOUBLE_EQ(round2(1.005 + 1e-9), 1.01);
  EXPECT_DOUBLE_EQ(round2(12.344), 12.34);
  EXPECT_DOUBLE_EQ(round2(0.0), 0.0);
}

TEST(HealthModels, PlainMapping) {
  ComponentHealth h;
  h.name = "kgraph.duckdb_sqlite";
  h.status = ComponentStatus::UNHEALTHY;
  h.latency_ms = 1.25;
  // The last six digits, 123456, are the microseconds expected in the text below.
  h.last_checked = std::chrono::system_clock::time_point(std::chrono::microseconds(1769862600123456LL));
  h.error = "KGraph instance is None";
  h.metadata = Json{{"backend", "duckdb_sqlite"}};
  Json d = h.to_dict();
  EXPECT_EQ(d, (Json{{"name", "kgraph.duckdb_sqlite"},
                     {"status", "unhealthy"},
                     {"latency_ms", 1.25},
                     {"last_checked", "2026-01-31T12:30:00.123456+00:00"},
                     {"error", "KGraph instance is None"},
                     {"metadata", {{"backend", "duckdb_sqlite"}}}}));
  EXPECT_EQ(h.model_dump(), d);
  h.error.reset();
  EXPECT_TRUE(h.to_dict()["error"].is_null());
  // Whole seconds still show six digits of microseconds.
  EXPECT_EQ(iso8601_utc(std::chrono::system_clock::time_point(std::chrono::seconds(1769862600))),
            "2026-01-31T12:30:00.000000+00:00");
}

}  // namespace
}  // namespace corvantis::health
