#pragma once
// What the tests of the DuckDB fact graph share (triplefold_test.cpp and the
// triplefold_<part>_test.cpp beside it, one test binary): metadata and row helpers, log levels,
// the once-per-process guard, and the fixture of a graph over an in-memory default store.
//
// The graph is one instance per process: every test that builds it starts with
// REQUIRE_FRESH_PROCESS(), which skips it when another test of the process built one already
// (ctest runs each test in a process of its own).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "corvantis/common/exceptions.hpp"
#include "corvantis/db/duck.hpp"
#include "corvantis/kgraph/providers/duckdb_sqlite/triplefold.hpp"
#include "testing/log_capture.hpp"
#include "testing/memory_store_double.hpp"
#include "testing/support.hpp"

namespace corvantis::kgraph::providers::duckdb_sqlite::triplefold_testing {

namespace fs = std::filesystem;
using core::Document;
using testing_double::install_default_store;
using testing_double::install_failing_provider;
using testing_double::MemoryBackingStore;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;
using Graph = DuckSqliteGraph;

constexpr const char* kLogger = DuckSqliteGraph::kLoggerName;
constexpr int kDebug = spdlog::level::debug;
constexpr int kInfo = spdlog::level::info;
constexpr int kWarn = spdlog::level::warn;
constexpr int kErr = spdlog::level::err;

// The graph can be built once per process (one flag for every file of the binary).
inline bool claim_process() {
  static std::atomic<bool> used{false};
  return !used.exchange(true);
}
#define REQUIRE_FRESH_PROCESS()                                                                              \
  do {                                                                                                       \
    if (!::corvantis::kgraph::providers::duckdb_sqlite::triplefold_testing::claim_process())                 \
      GTEST_SKIP() << "needs a process of its own (run via ctest)";                                          \
  } while (0)

inline Json md(std::initializer_list<std::pair<const char*, Json>> items) {
  Json j = Json::object();
  for (const auto& [k, v] : items) j[k] = v;
  return j;
}

inline std::string repeat(const std::string& s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

inline int64_t row_count(Graph& g) { return g.conn()->query_value("SELECT count(*) FROM facts")->as_int(); }

inline int64_t created_at_micros(Graph& g, const std::string& id) {
  return g.conn()->query("SELECT created_at FROM facts WHERE id = ?", {id})[0][0].as_timestamp().micros;
}

inline void set_created_at(Graph& g, const std::string& id, int64_t micros) {
  g.conn()->execute("UPDATE facts SET created_at = ? WHERE id = ?", {db::Timestamp{micros, false}, id});
}

constexpr int64_t kHour = 3'600'000'000LL;
constexpr int64_t kDay = 24 * kHour;

class GraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_FRESH_PROCESS();
    store = std::make_shared<MemoryBackingStore>();
    install_default_store("kg_memory_test", store);
    graph = Graph::create(dir.str());
  }
  corvantis::testing::TempDir dir;
  std::shared_ptr<MemoryBackingStore> store;
  std::shared_ptr<Graph> graph;
};

}  // namespace corvantis::kgraph::providers::duckdb_sqlite::triplefold_testing
