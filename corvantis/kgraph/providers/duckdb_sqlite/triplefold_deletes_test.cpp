// Tests of the DuckDB fact graph's deletes: replayed versions against the deletes the graph
// remembers, deletes of a slice, and the purge in every time zone.
#include "corvantis/kgraph/providers/duckdb_sqlite/triplefold.hpp"

#include <cstdlib>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "corvantis/kgraph/providers/duckdb_sqlite/triplefold_test_support.hpp"

namespace corvantis::kgraph::providers::duckdb_sqlite {
namespace {

using namespace triplefold_testing;

// ==================================================================== replayed versions and deletes

// A version replayed with its acknowledgement is stored with it as created_at, and only where the
// graph holds no newer version and no delete acknowledged at or after it covers it; an id held by
// another scope still refuses the batch; a delete removes only versions no newer than itself.
TEST_F(GraphTest, ReplayedVersionsLandOnlyWhereNothingNewerIsStoredOrDeleted) {
  auto meta = [](const char* slice, int value) {
    return md({{"user_id", "u1"}, {"org_id", "o1"}, {"graph_slice_id", slice}, {"value", value}});
  };
  auto value_of = [&](const char* subject) -> Json {
    const auto rows = graph->conn()->query("SELECT metadata, epoch_us(created_at) FROM facts WHERE subject = ?", {subject});
    return rows.empty() ? Json() : Json::array({Json::parse(rows[0][0].as_text())["value"], rows[0][1].as_int()});
  };
  const std::int64_t t = 1'700'000'000'000'000;
  struct Step {
    const char* what;
    std::vector<FactRecord> facts;
    Json expected;  // [value, created_at] of "k", or null
  };
  const Step steps[] = {
      {"first version", {{"k", "p", "o", meta("s1", 1), t + 10}}, Json::array({1, t + 10})},
      {"older one is not stored", {{"k", "p", "o", meta("s1", 0), t + 5}}, Json::array({1, t + 10})},
      {"newer one replaces it", {{"k", "p", "o", meta("s2", 2), t + 20}}, Json::array({2, t + 20})},
      {"the same again changes nothing", {{"k", "p", "o", meta("s2", 2), t + 20}}, Json::array({2, t + 20})},
  };
  for (const Step& step : steps) {
    graph->upsert_facts(step.facts);
    EXPECT_EQ(value_of("k"), step.expected) << step.what;
  }
  // A delete acknowledged before the stored version leaves it; one after it removes it, and then
  // no version acknowledged before the delete lands, in that slice or (older than a deleted
  // version: the stored one, or one replayed into the slice after the delete) in another one.
  EXPECT_EQ(graph->delete_context({.org_id = "o1", .graph_slice_id = "s2", .acked_at = t + 15}), 0);
  EXPECT_EQ(value_of("k"), Json::array({2, t + 20}));
  EXPECT_EQ(graph->delete_context({.org_id = "o1", .graph_slice_id = "s2", .acked_at = t + 30}), 1);
  graph->upsert_facts({{"k", "p", "o", meta("s2", 3), t + 25}});
  graph->upsert_facts({{"k", "p", "o", meta("s1", 4), t + 19}});
  EXPECT_TRUE(value_of("k").is_null());
  graph->upsert_facts({{"k", "p", "o", meta("s1", 5), t + 21}});  // older than the version of s2 at t + 25
  EXPECT_TRUE(value_of("k").is_null());
  graph->upsert_facts({{"k", "p", "o", meta("s1", 5), t + 26}});  // newer than every deleted version
  EXPECT_EQ(value_of("k"), Json::array({5, t + 26}));
  // A fact named by a delete goes in whatever slice the graph holds it, unless it is newer.
  EXPECT_EQ(graph->delete_context({.org_id = "o1",
                                   .graph_slice_id = "s3",
                                   .acked_at = t + 40,
                                   .facts = {{"k", "p", "o", meta("s3", 6), t + 20}}}),
            0);
  EXPECT_EQ(value_of("k"), Json::array({5, t + 26}));
  EXPECT_EQ(graph->delete_context({.org_id = "o1",
                                   .graph_slice_id = "s3",
                                   .acked_at = t + 40,
                                   .facts = {{"k", "p", "o", meta("s3", 6), t + 35}}}),
            1);
  EXPECT_TRUE(value_of("k").is_null());
  // An id held by another scope refuses the batch, replayed or not.
  const std::string id = Graph::det_id("c", "p", "o", "u1", "o1");
  graph->conn()->execute("INSERT INTO facts (id, subject, predicate, obj, user_id, org_id, created_at, metadata, role_level) VALUES (?, 'c', 'p', 'o', 'u9', 'acme', current_timestamp, '{}', 0)", {id});
  EXPECT_THROW(graph->upsert_facts({{"n", "p", "o", meta("s1", 7), t + 50}, {"c", "p", "o", meta("s1", 7), t + 50}}),
               FactIdCollision);
  EXPECT_TRUE(value_of("n").is_null());
}

// A replayed version that a remembered delete of its slice, acknowledged after it, covers: the
// fact moved into that slice while the version was queued, so the graph's older version of it in
// another slice goes too (the delete was the last operation on the fact). A stored version newer
// than the replayed one stays, a version acknowledged after the replayed one still lands, and the
// same triple of another user, organisation or level is left alone.
TEST_F(GraphTest, AReplayedVersionInASliceDeletedAfterItTakesTheFactsOlderVersionWithIt) {
  auto meta = [](const char* user, const char* org, const char* slice, int value, int level = 0) {
    Json m = md({{"user_id", user}, {"org_id", org}, {"graph_slice_id", slice}, {"value", value}});
    if (level != 0) m["role_level"] = level;
    return m;
  };
  auto facts = [&] {
    std::multiset<std::string> out;
    for (const auto& row : graph->conn()->query(
             "SELECT subject, user_id, org_id, role_level, CAST(metadata AS TEXT), epoch_us(created_at) FROM facts")) {
      const Json m = Json::parse(row[4].as_text());
      out.insert(row[0].as_text() + "|" + row[1].as_text() + "|" + row[2].as_text() + "|" +
                 std::to_string(row[3].as_int()) + "|" + m["graph_slice_id"].get<std::string>() + "|" +
                 std::to_string(m["value"].get<int>()) + "@" + std::to_string(row[5].as_int() % 1000));
    }
    return out;
  };
  const std::int64_t t = 1'700'000'000'000'000;
  graph->upsert_facts({{"k", "p", "o", meta("u1", "o1", "keep", 1), t + 10},
                       {"k", "p", "o", meta("u2", "o1", "keep", 1), t + 10},
                       {"k", "p", "o", meta("u1", "o1", "keep", 1, 5), t + 10},
                       {"k", "p", "o", meta("u1", "o2", "doomed", 1), t + 10},
                       {"n", "p", "o", meta("u1", "o1", "keep", 1), t + 22}});
  EXPECT_EQ(graph->delete_context({.org_id = "o1", .graph_slice_id = "doomed", .acked_at = t + 30}), 0);
  // k moved to "doomed" at t + 20 and n at t + 20 (n landed again in "keep" at t + 22).
  graph->upsert_facts({{"k", "p", "o", meta("u1", "o1", "doomed", 2), t + 20},
                       {"n", "p", "o", meta("u1", "o1", "doomed", 2), t + 20}});
  const std::multiset<std::string> others{"k|u2|o1|0|keep|1@10", "k|u1|o1|5|keep|1@10", "k|u1|o2|0|doomed|1@10"};
  auto with = [&](std::initializer_list<std::string> more) {
    auto out = others;
    out.insert(more.begin(), more.end());
    return out;
  };
  EXPECT_EQ(facts(), with({"n|u1|o1|0|keep|1@22"}));
  // An older version stays out; a newer one lands.
  graph->upsert_facts({{"k", "p", "o", meta("u1", "o1", "keep", 0), t + 15}});
  EXPECT_EQ(facts(), with({"n|u1|o1|0|keep|1@22"}));
  graph->upsert_facts({{"k", "p", "o", meta("u1", "o1", "other", 3), t + 25}});
  EXPECT_EQ(facts(), with({"n|u1|o1|0|keep|1@22", "k|u1|o1|0|other|3@25"}));
}

TEST_F(GraphTest, DeleteContextMatchesPlainTextSliceIds) {
  graph->upsert_fact("a", "r", "1", md({{"org_id", "o1"}, {"graph_slice_id", "s1"}}));
  graph->upsert_fact("b", "r", "2", md({{"org_id", "o1"}, {"graph_slice_id", "s1"}, {"user_id", "u9"}}));
  graph->upsert_fact("c", "r", "3", md({{"org_id", "o2"}, {"graph_slice_id", "s1"}}));
  graph->upsert_fact("d", "r", "4", md({{"org_id", "o1"}, {"graph_slice_id", "s2"}}));
  graph->upsert_fact("e", "r", "5", md({{"org_id", "o1"}, {"graph_slice_id", "tranche-\xc3\xa9"}}));
  graph->upsert_fact("f", "r", "6", md({{"org_id", "o1"}}));
  corvantis::testing::LogCapture logs;
  EXPECT_EQ(graph->delete_context({.org_id = "o1", .graph_slice_id = "s1"}), 2);
  EXPECT_THAT(logs.messages(kLogger, kInfo), ElementsAre("delete_context: org=o1 graph_slice_id=s1",
                                                         "delete_context: org=o1 graph_slice_id=s1 deleted=2"));
  EXPECT_EQ(row_count(*graph), 4);
  EXPECT_EQ(graph->delete_context({.org_id = "o1", .graph_slice_id = "tranche-\xc3\xa9"}), 1);
  EXPECT_EQ(graph->delete_context({.org_id = "o1", .graph_slice_id = "none"}), 0);
  EXPECT_EQ(graph->delete_context({.org_id = "o1", .graph_slice_id = "s1' OR '1'='1"}), 0);
  EXPECT_EQ(row_count(*graph), 3);
  EXPECT_EQ(store->size(), 6u);  // mirrors stay
}

// ==================================================================== purge

TEST_F(GraphTest, PurgeRemovesOldFactsOnlyAndRefusesNegativeDays) {
  const Json scope = md({{"user_id", "u1"}, {"org_id", "o1"}});
  const std::string fresh = graph->upsert_fact("fresh", "r", "x", scope);
  const std::string old = graph->upsert_fact("old", "r", "x", scope);
  const std::string edge = graph->upsert_fact("edge", "r", "x", scope);
  const int64_t now = db::Timestamp::now().micros;
  set_created_at(*graph, old, now - 3 * kDay);
  set_created_at(*graph, edge, now - 2 * kDay + kHour);

  corvantis::testing::LogCapture logs;
  EXPECT_THROW(graph->purge_expired({.days = -1}), utils::ValueError);
  EXPECT_EQ(row_count(*graph), 3);
  EXPECT_TRUE(logs.messages(kLogger).empty());

  graph->purge_expired({.days = 2});
  EXPECT_EQ(logs.messages(kLogger, kInfo), std::vector<std::string>{"Purging facts older than 2 days"});
  auto left = graph->conn()->query("SELECT subject FROM facts ORDER BY subject");
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0][0].as_text(), "edge");
  EXPECT_EQ(left[1][0].as_text(), "fresh");
  graph->purge_expired({.days = std::numeric_limits<int>::max()});
  EXPECT_EQ(row_count(*graph), 2);
  graph->purge_expired({});  // 90 days
  EXPECT_EQ(row_count(*graph), 2);
  graph->purge_expired({.days = 0});
  EXPECT_EQ(row_count(*graph), 0);
  EXPECT_EQ(store->size(), 3u);  // mirrors stay
}

// The purge in a given time zone, run as a child process (the zone must be set before DuckDB
// starts). Driven by PurgeTimeZone below through KG_TZ_CHILD_DIR.
TEST(PurgeTimeZoneChild, DISABLED_Run) {
  const char* dir = std::getenv("KG_TZ_CHILD_DIR");
  const char* tz = std::getenv("TZ");
  ASSERT_TRUE(dir != nullptr && tz != nullptr);
  install_default_store("kg_memory_test", std::make_shared<MemoryBackingStore>());
  auto g = Graph::create(dir);
  // DuckDB picked up the process's zone: the test really runs in it.
  EXPECT_EQ(g->conn()->query_value("SELECT current_setting('TimeZone')")->as_text(), tz);
  const Json scope = md({{"user_id", "u1"}, {"org_id", "o1"}});
  const std::string fresh = g->upsert_fact("fresh", "r", "x", scope);
  const std::string old = g->upsert_fact("old", "r", "x", scope);
  const std::string recent = g->upsert_fact("recent", "r", "x", scope);
  const int64_t now = db::Timestamp::now().micros;
  // created_at holds UTC wall time whatever the zone.
  EXPECT_LT(std::llabs(created_at_micros(*g, fresh) - now), 5 * 60 * 1'000'000LL);
  set_created_at(*g, old, now - kDay - kHour);
  set_created_at(*g, recent, now - kDay + 3 * kHour);  // inside the day, even 9 hours off
  g->purge_expired({.days = 1});
  auto left = g->conn()->query("SELECT subject FROM facts ORDER BY subject");
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0][0].as_text(), "fresh");
  EXPECT_EQ(left[1][0].as_text(), "recent");
  g->upsert_fact("again", "r", "x", scope);
  g->purge_expired({.days = 0});  // every fact written before the call
  EXPECT_EQ(row_count(*g), 0);
}

TEST(PurgeTimeZone, SameInstantInEveryZone) {
  for (const std::string tz : {"UTC", "Asia/Tokyo", "America/Los_Angeles"}) {
    corvantis::testing::TempDir tmp;
    auto r = corvantis::testing::run_process(
        {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=PurgeTimeZoneChild.DISABLED_Run",
         "--gtest_also_run_disabled_tests"},
        {"TZ=" + tz, "KG_TZ_CHILD_DIR=" + tmp.str()});
    EXPECT_EQ(r.exit_code, 0) << tz << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << tz << "\n" << r.out;
  }
}

}  // namespace
}  // namespace corvantis::kgraph::providers::duckdb_sqlite
