/*
 * Tests the factory with a stub graph that keeps its configuration and echoes the options it is
 * given, then uses the same stub to check the base class's defaults. The factory, its backend
 * table and the module configuration are shared by the whole process, so what one test registers
 * or sets is visible to the next unless it is undone.
 */
#include "corvantis/stores/kgraph/factory.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "corvantis/utils/memory_tools.hpp"
#include "corvantis/common/exceptions.hpp"
#include "testing/support.hpp"

namespace corvantis::kgraph {
namespace {

class RecordingGraph : public KGraphBase {
 public:
  explicit RecordingGraph(Json cfg) : config(std::move(cfg)) {}
  std::string upsert_fact(const std::string& s, const std::string& p, const std::string& o, const Json&) override {
    return s + p + o;
  }
  // Puts the received options into the hit, so a test can read from the result which defaults
  // applied.
  std::vector<Json> search(const std::string&, const KGraphSearchOptions& o) override {
    return {Json{{"user_id", o.user_id.value_or("")}, {"org_id", o.org_id.value_or("")}, {"k", o.k}}};
  }
  std::vector<Json> get_neighbours(const std::string&, const NeighbourOptions& o) override { return {Json(o.depth)}; }
  void purge_expired(const PurgeOptions& o) override { purged_days = o.days; }
  std::int64_t delete_context(const DeleteContextOptions&) override { return 0; }
  std::vector<Json> fetch_by_metadata(const FetchByMetadataOptions&) override { return {}; }
  Json config;
  // Starts at a value the default purge does not use, so 90 can appear here only through
  // purge_expired.
  int purged_days = -1;
};

// Counts creator runs, not graphs handed out; a cache hit leaves it unchanged.
std::atomic<int> builds{0};

void register_rec() {
  KGraphFactory::register_backend("rec", [](const Json& cfg) {
    ++builds;
    return std::make_shared<RecordingGraph>(cfg);
  });
}

Json rec_config(const std::string& dir) { return Json{{"BACKEND", "rec"}, {"DATA_DIR", dir}}; }

TEST(KGraphFactory, OneGraphPerConfiguration) {
  register_rec();
  builds = 0;
  auto& f = KGraphFactory::get_instance();
  EXPECT_EQ(&f, &KGraphFactory::get_instance());
  auto a = f.get_kgraph(rec_config("/d1"));
  auto b = f.get_kgraph(rec_config("/d1"));
  auto c = f.get_kgraph(rec_config("/d2"));
  EXPECT_EQ(a.get(), b.get());
  EXPECT_NE(a.get(), c.get());
  // Three requests, two builds: "/d1" was built once and then served from the cache, and "/d2" has
  // a different key.
  EXPECT_EQ(builds, 2);
  auto* rec = dynamic_cast<RecordingGraph*>(a.get());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->config["DATA_DIR"], "/d1");
  EXPECT_EQ(rec->config["PERSIST_DIR"], "/d1/kgraph");
  EXPECT_EQ(rec->config["BACKEND"], "rec");
  // Key order of the caller's mapping does not matter.
  Json reordered = {{"DATA_DIR", "/d1"}, {"BACKEND", "rec"}};
  EXPECT_EQ(f.get_kgraph(reordered).get(), a.get());
  f.reset();
  // The variable a still owns the old graph, so its address cannot be reused and a different
  // pointer proves a rebuild.
  EXPECT_NE(f.get_kgraph(rec_config("/d1")).get(), a.get());
}

// Walks the sources of DATA_DIR from settings to module configuration to the caller's mapping,
// each overriding the one before, and then checks the fallback with none of them set.
TEST(KGraphFactory, ResolvesTheDataDirectory) {
  corvantis::testing::TempDir dir;
  auto settings = dir.path() / "s.toml";
  {
    // The inner scope closes the stream, so the text is on disk before the settings are read.
    std::ofstream out(settings);
    out << "DATA_DIR = \"/from/settings\"\n";
  }
  auto& f = KGraphFactory::get_instance();
  // A module configuration left by another test would take precedence over the settings file.
  agents::tools::clear_module_config();
  {
    corvantis::testing::EnvGuard file("CV_CONFIG_FILE", settings.string());
    Json r = f.resolve_config(std::nullopt);
    EXPECT_EQ(r["BACKEND"], "duckdb_sqlite");
    EXPECT_EQ(r["DATA_DIR"], "/from/settings");
    EXPECT_EQ(r["PERSIST_DIR"], "/from/settings/kgraph");
    utils::AgentConfig mc;
    mc.data_dir = "/from/module";
    agents::tools::set_module_config(mc);
    EXPECT_EQ(f.resolve_config(std::nullopt)["DATA_DIR"], "/from/module");
    EXPECT_EQ(f.resolve_config(Json{{"DATA_DIR", "/given"}})["DATA_DIR"], "/given");
    // A given PERSIST_DIR is kept as is, although DATA_DIR still resolves to "/from/module" here.
    EXPECT_EQ(f.resolve_config(Json{{"PERSIST_DIR", "/p"}})["PERSIST_DIR"], "/p");
    // Must be cleared before the next block, which would otherwise get "/from/module" instead of
    // "./data".
    agents::tools::clear_module_config();
  }
  {
    corvantis::testing::EnvGuard file("CV_CONFIG_FILE", "");
    auto old = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());  // no corvantis.toml here
    Json r = f.resolve_config(Json::object());
    // The working directory belongs to the whole process, so it is put back before the checks,
    // which need only the resolved mapping.
    std::filesystem::current_path(old);
    EXPECT_EQ(r["DATA_DIR"], "./data");
    EXPECT_EQ(r["PERSIST_DIR"], "./data/kgraph");
  }
  EXPECT_THROW(f.resolve_config(Json::array()), utils::TypeError);
  EXPECT_THROW(f.resolve_config(Json{{"DATA_DIR", 5}}), utils::TypeError);
}

TEST(KGraphFactory, UnknownBackendAndFailingCreator) {
  auto& f = KGraphFactory::get_instance();
  try {
    // "nope" has neither a creator nor a library name, so ensure_backend returns false without
    // trying a load.
    f.get_kgraph(Json{{"BACKEND", "nope"}, {"DATA_DIR", "/x"}});
    FAIL() << "expected ValueError";
  } catch (const utils::ValueError& e) {
    EXPECT_STREQ(e.what(), "Unknown knowledge graph backend: nope");
  }
  int attempts = 0;
  // The lambda refers to the local attempts, so this backend has to be unregistered before the
  // test returns.
  KGraphFactory::register_backend("flaky", [&](const Json& cfg) -> std::shared_ptr<KGraphBase> {
    if (++attempts == 1) throw utils::InitializationError("flaky", "cannot open");
    return std::make_shared<RecordingGraph>(cfg);
  });
  Json cfg = {{"BACKEND", "flaky"}, {"DATA_DIR", "/x"}};
  EXPECT_THROW(f.get_kgraph(cfg), utils::InitializationError);
  // The exception left mu_ unlocked and no cache entry behind, so the creator runs a second time
  // and succeeds.
  EXPECT_NE(f.get_kgraph(cfg), nullptr);  // retried
  EXPECT_EQ(attempts, 2);
  EXPECT_TRUE(KGraphFactory::has_backend("flaky"));
  KGraphFactory::unregister_backend("flaky");
  EXPECT_FALSE(KGraphFactory::has_backend("flaky"));
}

TEST(KGraphFactory, LoadsABackendsLibraryOnDemand) {
  // Shows that the creator used below can come only from loading the library.
  EXPECT_FALSE(KGraphFactory::has_backend("testgraph"));
  KGraphFactory::set_backend_library("testgraph", "libcorvantis_testgraph_plugin.so");
  auto g = KGraphFactory::get_instance().get_kgraph(Json{{"BACKEND", "testgraph"}, {"DATA_DIR", "/data/t"}});
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->class_name(), "TestGraph");
  EXPECT_EQ(g->upsert_fact("a", "b", "c", Json::object()), "a|b|c");
  auto hits = g->search("q", {});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["PERSIST_DIR"], "/data/t/kgraph");
  KGraphFactory::set_backend_library("ghost", "libcorvantis_no_such_graph.so");
  // A failed load is reported as false here; get_kgraph turns the same result into a ValueError.
  EXPECT_FALSE(KGraphFactory::ensure_backend("ghost"));
}

TEST(KGraphBase, OptionsDefaultsAndOptionalOperations) {
  RecordingGraph g(Json::object());
  // Only the two ids are set, so k keeps the default of the options struct, 5.
  auto hit = g.search("q", {.user_id = "u1", .org_id = "o1"})[0];
  EXPECT_EQ(hit["k"], 5);
  EXPECT_EQ(hit["user_id"], "u1");
  EXPECT_EQ(g.get_neighbours("e", {})[0], 2);
  g.purge_expired({});
  EXPECT_EQ(g.purged_days, 90);
  // The stub overrides none of the operations checked from here on, so these are the base class's
  // own answers for a graph without a connection.
  EXPECT_FALSE(g.has_conn());
  EXPECT_THROW(g.conn_fetchone("SELECT 1"), utils::TypeError);
  EXPECT_EQ(g.db_path(), std::nullopt);
  EXPECT_EQ(g.dsn(), std::nullopt);
  EXPECT_EQ(g.table_name(), "kg_triples");
  EXPECT_EQ(g.class_name(), "RecordingGraph");
}

}  // namespace
}  // namespace corvantis::kgraph
