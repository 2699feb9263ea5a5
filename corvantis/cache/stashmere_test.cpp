// Tests of the caching layer's shared parts and of the caching knowledge graph, on real DuckDB
// files with the real DuckSqliteGraph, real threads and the log capture. The fact graph and the
// wrapper registries are per process: ctest runs every test in a process of its own.
#include "corvantis/cache/stashmere.hpp"
#include "testing/stashmere_test_support.hpp"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <map>
#include <optional>
#include <sstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvantis/utils/memory_tools.hpp"
#include "corvantis/common/exit_hooks.hpp"
#include "corvantis/common/hashing.hpp"
#include "corvantis/common/json_parse.hpp"
#include "corvantis/db/duck.hpp"
#include "testing/memory_store_double.hpp"
#include "corvantis/kgraph/providers/duckdb_sqlite/triplefold.hpp"
#include "corvantis/vectorstores/providers/flatindexer.hpp"
#include "testing/log_capture.hpp"
#include "testing/postgres_server.hpp"
#include "testing/support.hpp"
#include "corvantis/kgraph/aurora.hpp"

namespace corvantis::cache {
namespace {

namespace fs = std::filesystem;
using kgraph::providers::duckdb_sqlite::DuckSqliteGraph;
using kgraph::testing_double::install_default_store;
using kgraph::testing_double::MemoryBackingStore;
using testing::EnvGuard;
using testing::LogCapture;
using testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr int kDebug = spdlog::level::debug;
constexpr int kInfo = spdlog::level::info;
constexpr int kWarn = spdlog::level::warn;
constexpr int kErr = spdlog::level::err;

using test_support::eventually;
using test_support::threads_named;

Json md(std::initializer_list<std::pair<const char*, Json>> items) {
  Json j = Json::object();
  for (const auto& [k, v] : items) j[k] = v;
  return j;
}

// ======================================================================= settings

TEST(CacheSettings, IntegerAndFlagSettingsParseAsTheTableSays) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  };
  for (const Case& c : std::vector<Case>{{"10", 10}, {" -3 ", -3}, {"+7", 7}, {"", std::nullopt},
                                         {"1.5", std::nullopt}, {"ten", std::nullopt}}) {
    EnvGuard g("CV_CACHE_BATCH", c.text);
    if (c.value) {
      EXPECT_EQ(detail::env_int("CV_CACHE_BATCH", "128"), *c.value) << c.text;
    } else {
      EXPECT_THROW(detail::env_int("CV_CACHE_BATCH", "128"), utils::ValueError) << c.text;
    }
  }
  {
    EnvGuard g("CV_CACHE_BATCH", std::nullopt);
    EXPECT_EQ(detail::env_int("CV_CACHE_BATCH", "128"), 128);
    EXPECT_EQ(detail::env_int("CV_CACHE_BATCH", "64"), 64);
  }
  struct Flag {
    std::optional<std::string> text;
    bool on;
  };
  for (const Flag& f : std::vector<Flag>{{"TRUE", true}, {"1", true}, {"Yes", true}, {"on", true}, {" 1", false},
                                         {"0", false}, {"", false}, {std::nullopt, false}}) {
    EnvGuard g("CV_CACHE_VS_LOCAL_DISABLE", f.text);
    EXPECT_EQ(detail::env_flag("CV_CACHE_VS_LOCAL_DISABLE", "0"), f.on) << f.text.value_or("<unset>");
  }
}

TEST(CacheSettings, FlushIntervalMustBePositiveAndFiniteExitWaitNonNegative) {
  struct Case {
    std::optional<std::string> text;
    std::optional<double> value;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, 0.75}, {" 0.5 ", 0.5}, {"2", 2.0}, {"0", std::nullopt},
                                         {"-1", std::nullopt}, {"inf", std::nullopt}, {"nan", std::nullopt},
                                         {"", std::nullopt}, {"fast", std::nullopt}}) {
    EnvGuard g("CV_CACHE_FLUSH_S", c.text);
    if (c.value) {
      EXPECT_DOUBLE_EQ(detail::flush_interval_setting(), *c.value);
    } else {
      EXPECT_THROW(detail::flush_interval_setting(), utils::ValueError) << c.text.value_or("<unset>");
    }
  }
  for (const Case& c : std::vector<Case>{{std::nullopt, 5.0}, {"0", 0.0}, {"1.5", 1.5}, {"-1", std::nullopt},
                                         {"inf", std::nullopt}, {"x", std::nullopt}}) {
    EnvGuard g("CV_CACHE_EXIT_WAIT_S", c.text);
    if (c.value) {
      EXPECT_DOUBLE_EQ(detail::exit_wait_setting(), *c.value);
    } else {
      EXPECT_THROW(detail::exit_wait_setting(), utils::ValueError);
    }
  }
}

TEST(CacheSettings, CacheRootAndIndexPathComeFromTheModuleConfiguration) {
  agents::tools::clear_module_config();
  EXPECT_EQ(detail::get_cache_dir(), "./data/cache");
  EXPECT_EQ(detail::get_faiss_index_path(), std::nullopt);
  utils::AgentConfig config;
  config.cache_dir = "";
  config.vector_store.index_path = "";
  agents::tools::set_module_config(config);
  EXPECT_EQ(detail::get_cache_dir(), "./data/cache");
  EXPECT_EQ(detail::get_faiss_index_path(), std::nullopt);
  config.cache_dir = "/srv/cache";
  config.vector_store.index_path = "/srv/faiss";
  agents::tools::set_module_config(config);
  EXPECT_EQ(detail::get_cache_dir(), "/srv/cache");
  EXPECT_EQ(detail::get_faiss_index_path(), "/srv/faiss");
  // White space around the path is not part of it, as for the FAISS provider that loads it.
  for (const auto& [raw, want] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"  /srv/faiss \t", "/srv/faiss"}, {" \n\t ", std::nullopt}, {"\f/a b/idx\v", "/a b/idx"}}) {
    config.vector_store.index_path = raw;
    agents::tools::set_module_config(config);
    EXPECT_EQ(detail::get_faiss_index_path(), want) << '"' << raw << '"';
    if (want) {
      EXPECT_EQ(*want, vectorstores::providers::FAISSVectorStoreProvider::index_path_for(config));
    }
  }
  agents::tools::clear_module_config();
}

// ======================================================================= hash embedding

TEST(CacheHashEmbeddings, PinnedValuesOfTheDigestCycle) {
  detail::HashEmbeddings emb;
  EXPECT_EQ(emb.dim(), 128);
  const std::vector<float> v = emb.embed_query("abc");
  ASSERT_EQ(v.size(), 128u);
  // SHA-256("abc") begins ba 78 16 bf.
  EXPECT_EQ(v[0], static_cast<float>(186.0 / 255.0 - 0.5));
  EXPECT_EQ(v[1], static_cast<float>(120.0 / 255.0 - 0.5));
  EXPECT_EQ(v[2], static_cast<float>(22.0 / 255.0 - 0.5));
  EXPECT_EQ(v[3], static_cast<float>(191.0 / 255.0 - 0.5));
  EXPECT_EQ(v[0], 0.229411766f);
  for (size_t i = 32; i < 128; ++i) EXPECT_EQ(v[i], v[i % 32]) << i;
  // The empty text is the cycled digest of no bytes (e3 b0 c4 42 ...), not a zero vector.
  const std::vector<float> e = emb.embed_query("");
  EXPECT_EQ(e[0], static_cast<float>(0xe3 / 255.0 - 0.5));
  EXPECT_EQ(e[3], static_cast<float>(0x42 / 255.0 - 0.5));
  // Other dimensions, and embed_documents in order.
  EXPECT_TRUE(detail::HashEmbeddings(0).embed_query("abc").empty());
  const auto d40 = detail::HashEmbeddings(40).embed_query("abc");
  ASSERT_EQ(d40.size(), 40u);
  EXPECT_EQ(d40[39], d40[7]);
  const auto docs = emb.embed_documents({"abc", "", "abc"});
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(docs[0], v);
  EXPECT_EQ(docs[1], e);
  EXPECT_EQ(docs[2], v);
  for (float x : emb.embed_query("anything at all")) {
    EXPECT_GE(x, -0.5f);
    EXPECT_LE(x, 0.5f);
  }
}

// ======================================================================= query cache

struct FakeWall {
  double t = 1000.0;
  detail::Lru<std::string>::Clock clock() {
    return [this] { return t; };
  }
};

Json key(std::initializer_list<Json> items) {
  Json out = Json::array();
  for (const auto& i : items) out.push_back(i);
  return out;
}

TEST(CacheLru, CapacityEvictsTheLeastRecentlyUsedKeyAndLogsIt) {
  LogCapture logs;
  FakeWall wall;
  detail::Lru<std::string> lru(2, 30, wall.clock());
  EXPECT_TRUE(logs.contains("_LRU initialized with cap=2, ttl_s=30"));
  lru.set("A", "a1");
  lru.set("B", "b");
  lru.set("A", "a2");  // refreshes A; evicts nothing
  EXPECT_EQ(lru.size(), 2u);
  lru.set("C", "c");
  EXPECT_FALSE(lru.contains("B"));
  EXPECT_EQ(lru.get("A"), "a2");
  EXPECT_EQ(lru.get("C"), "c");
  EXPECT_EQ(logs.count("_LRU.set: capacity reached; evicted oldest key='B'"), 1u);
  EXPECT_EQ(logs.count("_LRU.set: stored key; size=2/2"), 3u);
  // After get(A) the least recently used key is C.
  lru.get("A");
  lru.set(key({"acme", "42", "", "q", 5, ""}), "d");
  EXPECT_FALSE(lru.contains("C"));
  EXPECT_TRUE(lru.contains("A"));
  lru.set("E", "e");
  EXPECT_TRUE(logs.contains("evicted oldest key='A'"));
  lru.set("F", "f");
  EXPECT_TRUE(logs.contains("evicted oldest key=('acme', '42', '', 'q', 5, '')"));
}

TEST(CacheLru, TimeToLiveCountsFromTheStoreAndIsNotRenewedByHits) {
  LogCapture logs;
  FakeWall wall;
  detail::Lru<std::string> lru(4, 30, wall.clock());
  lru.set("k", "v");
  wall.t += 30;  // exactly ttl: still a hit
  EXPECT_EQ(lru.get("k"), "v");
  wall.t += 0.5;  // older than ttl: miss, removed
  EXPECT_EQ(lru.get("k"), std::nullopt);
  EXPECT_TRUE(logs.contains("_LRU.get: expired entry; deleting and returning miss"));
  EXPECT_FALSE(lru.contains("k"));
  EXPECT_EQ(lru.get("k"), std::nullopt);
  EXPECT_TRUE(logs.contains("_LRU.get: miss (key not present)"));
  // Storing again renews; an empty value is a hit.
  lru.set("e", "");
  wall.t += 20;
  lru.set("e", "");
  wall.t += 20;
  EXPECT_EQ(lru.get("e"), "");
  EXPECT_TRUE(logs.contains("_LRU.get: hit (recency updated)"));
  // A clock set back lets entries live longer.
  wall.t -= 1000;
  EXPECT_EQ(lru.get("e"), "");
}

TEST(CacheLru, ZeroAndNegativeTtlAndCapacityBelowOne) {
  FakeWall wall;
  detail::Lru<std::string> zero(4, 0, wall.clock());
  zero.set("k", "v");
  EXPECT_EQ(zero.get("k"), "v");  // same clock reading
  wall.t += 0.001;
  EXPECT_EQ(zero.get("k"), std::nullopt);
  detail::Lru<std::string> negative(4, -1, wall.clock());
  negative.set("k", "v");
  EXPECT_EQ(negative.get("k"), std::nullopt);
  for (std::int64_t cap : {0, -5}) {
    detail::Lru<std::string> off(cap, 30, wall.clock());
    off.set("k", "v");
    EXPECT_EQ(off.size(), 0u);
    EXPECT_EQ(off.get("k"), std::nullopt);
  }
}

TEST(CacheLru, InvalidateIfKeepsKeysWhosePredicateThrowsAndCountsTheRest) {
  LogCapture logs;
  detail::Lru<std::string> lru(8, 30);
  lru.set(key({"o", "u", "1"}), "a");
  lru.set(key({"o", "u", "bad"}), "b");
  lru.set(key({"o", "x", "1"}), "c");
  std::vector<Json> seen;
  const size_t removed = lru.invalidate_if([&](const Json& k) {
    seen.push_back(k);
    if (k[2] == "bad") throw utils::ValueError("no int");
    return k[1] == "u";
  });
  EXPECT_EQ(removed, 1u);
  EXPECT_THAT(seen, ElementsAre(key({"o", "u", "1"}), key({"o", "u", "bad"}), key({"o", "x", "1"})));
  EXPECT_TRUE(lru.contains(key({"o", "u", "bad"})));
  EXPECT_TRUE(lru.contains(key({"o", "x", "1"})));
  EXPECT_TRUE(logs.contains("_LRU.invalidate_if: predicate raised ValueError('no int') for key=('o', 'u', 'bad')"));
  EXPECT_TRUE(logs.contains("_LRU.invalidate_if: removed=1 entries"));
  logs.clear();
  EXPECT_EQ(lru.invalidate_if([](const Json&) { return false; }), 0u);
  EXPECT_FALSE(logs.contains("_LRU.invalidate_if: removed="));
}

TEST(CacheLru, AStoreTiedToAGenerationIsRefusedOnceAnInvalidationRan) {
  detail::Lru<std::string> lru(8, 30);
  const std::uint64_t g0 = lru.generation();
  EXPECT_TRUE(lru.set_if_generation("a", "1", g0));
  EXPECT_EQ(lru.get("a"), "1");
  // An invalidation counts even when it removes nothing.
  EXPECT_EQ(lru.invalidate_if([](const Json&) { return false; }), 0u);
  const std::uint64_t g1 = lru.generation();
  EXPECT_NE(g1, g0);
  EXPECT_FALSE(lru.set_if_generation("b", "2", g0));
  EXPECT_FALSE(lru.contains("b"));
  EXPECT_FALSE(lru.set_if_generation("a", "stale", g0));  // nor replaced
  EXPECT_EQ(lru.get("a"), "1");
  EXPECT_TRUE(lru.set_if_generation("b", "2", g1));
  EXPECT_EQ(lru.get("b"), "2");
  // A plain store ignores generations; a capacity below 1 refuses every store.
  lru.set("c", "3");
  EXPECT_EQ(lru.get("c"), "3");
  detail::Lru<std::string> off(0, 30);
  EXPECT_FALSE(off.set_if_generation("a", "1", off.generation()));
}

TEST(CacheLru, InvalidatePrefixRemovesRecordsBeginningWithThePrefix) {
  LogCapture logs;
  detail::Lru<std::string> lru(8, 30);
  lru.set(key({"acme", "42", "1", "q", 5, ""}), "1");
  lru.set(key({"acme", "42"}), "2");
  lru.set(key({"acme", "4", "1", "q", 5, ""}), "3");
  lru.set(key({"acme"}), "4");
  lru.set("plain", "5");
  lru.invalidate_prefix(key({"acme", "42"}));
  EXPECT_EQ(lru.size(), 3u);
  EXPECT_TRUE(lru.contains(key({"acme", "4", "1", "q", 5, ""})));
  EXPECT_TRUE(lru.contains(key({"acme"})));
  EXPECT_TRUE(logs.contains("_LRU.invalidate_prefix: removed=2 for prefix=('acme', '42')"));
  lru.invalidate_prefix(Json::array());
  EXPECT_EQ(lru.keys(), std::vector<Json>{"plain"});
  EXPECT_THROW(lru.invalidate_prefix("acme"), utils::TypeError);
}

// ======================================================================= local filter

TEST(CacheFilter, TableOfFilterCases) {
  const Json inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    Json meta;
    Json filt;
    bool match;
  };
  const std::vector<Case> cases = {
      {"absent filter", Json::object(), nullptr, true},
      {"empty filter", md({{"a", 1}}), Json::object(), true},
      {"$and empty", Json::object(), {{"$and", Json::array()}}, true},
      {"$or empty", Json::object(), {{"$or", Json::array()}}, false},
      {"$or only empty", Json::object(), {{"$or", Json::array({Json::object()})}}, false},
      {"$and only empty", Json::object(), {{"$and", Json::array({Json::object()})}}, true},
      {"$not empty", Json::object(), {{"$not", Json::object()}}, false},
      {"$and decides alone", md({{"user_id", "u2"}}), {{"user_id", "u1"}, {"$and", Json::array()}}, true},
      {"$and before $or", md({{"a", 1}}), {{"$or", Json::array()}, {"$and", Json::array({{{"a", 1}}})}}, true},
      {"$or first match", md({{"a", "x"}}), {{"$or", Json::array({{{"a", "y"}}, {{"a", "x"}}})}}, true},
      {"$not", md({{"a", "x"}}), {{"$not", {{"a", "x"}}}}, false},
      {"int equals int", md({{"n", 3}}), {{"n", 3}}, true},
      {"int equals text", md({{"n", "3"}}), {{"n", 3}}, true},
      {"int vs real", md({{"n", 3.0}}), {{"n", 3}}, false},
      {"true vs text", md({{"b", "True"}}), {{"b", true}}, true},
      {"null matches missing", Json::object(), {{"x", nullptr}}, true},
      {"$ne missing", Json::object(), {{"x", {{"$ne", "a"}}}}, true},
      {"$ne missing None", Json::object(), {{"x", {{"$ne", "None"}}}}, false},
      {"$contains on missing", Json::object(), {{"x", {{"$contains", "on"}}}}, true},
      {"$in list hit", md({{"user_id", "u2"}}), {{"user_id", {{"$in", {"u1", "u2"}}}}}, true},
      {"$in list miss", md({{"user_id", "u3"}}), {{"user_id", {{"$in", {"u1", "u2"}}}}}, false},
      {"$in missing", Json::object(), {{"user_id", {{"$in", {"u1", "u2"}}}}}, false},
      {"$in text chars", md({{"c", "b"}}), {{"c", {{"$in", "abc"}}}}, true},
      {"$lte int", md({{"role_level", 1}}), {{"role_level", {{"$lte", 2}}}}, true},
      {"$lte text real", md({{"role_level", "1.5"}}), {{"role_level", {{"$lte", 2}}}}, true},
      {"$lte real", md({{"role_level", 2.0}}), {{"role_level", {{"$lte", 2}}}}, true},
      {"$lte above", md({{"role_level", 3}}), {{"role_level", {{"$lte", 2}}}}, false},
      {"$lte word", md({{"role_level", "high"}}), {{"role_level", {{"$lte", 2}}}}, false},
      {"$lte missing is +inf", Json::object(), {{"role_level", {{"$lte", 2}}}}, false},
      {"$gt missing is +inf", Json::object(), {{"role_level", {{"$gt", 2}}}}, true},
      {"$gte bad argument", md({{"role_level", 5}}), {{"role_level", {{"$gte", "abc"}}}}, false},
      {"range in", md({{"n", 2}}), {{"n", {{"$gte", 1}, {"$lte", 3}}}}, true},
      {"range below", md({{"n", 0}}), {{"n", {{"$gte", 1}, {"$lte", 3}}}}, false},
      {"range above", md({{"n", 4}}), {{"n", {{"$gte", 1}, {"$lte", 3}}}}, false},
      {"nan fails", md({{"n", "nan"}}), {{"n", {{"$lt", 1}}}}, false},
      {"unknown operator", md({{"a", "x"}}), {{"a", {{"$regex", "x"}}}}, false},
      {"capital $IN", md({{"a", "x"}}), {{"a", {{"$IN", {"x"}}}}}, false},
      {"empty operator mapping", md({{"a", "x"}}), {{"a", Json::object()}}, true},
      {"first failure short-circuits", md({{"a", "x"}}), {{"a", "y"}, {"b", {{"$in", 5}}}}, false},
      {"inf text", md({{"n", "-Infinity"}}), {{"n", {{"$lt", -1e308}}}}, true},
      {"list display form", md({{"l", Json::array({"a", 1})}}), {{"l", "['a', 1]"}}, true},
  };
  (void)inf;
  for (const auto& c : cases) EXPECT_EQ(detail::filter_matches(c.meta, c.filt), c.match) << c.name;
}

TEST(CacheFilter, MalformedFiltersAreTypeErrorsWhenReached) {
  EXPECT_THROW(detail::filter_matches(Json::object(), {{"$and", nullptr}}), utils::TypeError);
  EXPECT_THROW(detail::filter_matches(Json::object(), {{"$or", 5}}), utils::TypeError);
  EXPECT_THROW(detail::filter_matches(Json::object(), {{"$and", Json::array({"x"})}}), utils::TypeError);
  EXPECT_THROW(detail::filter_matches(md({{"a", 1}}), {{"a", {{"$in", 5}}}}), utils::TypeError);
  EXPECT_THROW(detail::filter_matches(Json::array(), Json::object()), utils::TypeError);
  // "$and" stops at its first failure, so a faulty later element is never reached.
  EXPECT_FALSE(detail::filter_matches(md({{"a", 1}}), {{"$and", Json::array({{{"a", 2}}, "x"})}}));
  EXPECT_TRUE(detail::filter_matches(md({{"a", 1}}), {{"$or", Json::array({{{"a", 1}}, "x"})}}));
}

// ======================================================================= flush thread

// Records the flush function's calls; can block a call until released and fail on demand.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::int64_t>> calls;
  std::vector<double> call_times;
  int fail_next = 0;
  bool always_fail = false;
  bool block = false;
  bool in_call = false;

  void operator()(std::vector<std::int64_t> batch) {
    std::unique_lock lock(mu);
    calls.push_back(batch);
    call_times.push_back(detail::steady_seconds());
    in_call = true;
    cv.notify_all();
    cv.wait(lock, [&] { return !block; });
    in_call = false;
    if (always_fail || fail_next > 0) {
      if (fail_next > 0) --fail_next;
      throw utils::ValueError("remote down");
    }
  }
  size_t count() {
    std::lock_guard lock(mu);
    return calls.size();
  }
  bool wait_calls(size_t n, double seconds = 20) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return calls.size() >= n; });
  }
  void release() {
    {
      std::lock_guard lock(mu);
      block = false;
    }
    cv.notify_all();
  }
};

using Flusher = detail::FlushThread<std::int64_t>;

std::unique_ptr<Flusher> make_flusher(Recorder& rec, double interval, std::int64_t batch) {
  return std::make_unique<Flusher>("TestFlush", [&rec](std::vector<std::int64_t> b) { rec(std::move(b)); },
                                   interval, batch);
}

TEST(CacheFlushThread, FirstItemIsFlushedAtOnceAndNamesTheThread) {
  LogCapture logs;
  Recorder rec;
  auto f = make_flusher(rec, 60.0, 64);  // neither the interval nor the batch size could trigger it
  EXPECT_TRUE(logs.contains("TestFlush: initialized flusher with interval_s=60.0, batch_size=64"));
  f->start();
  f->enqueue(7);
  ASSERT_TRUE(rec.wait_calls(1));
  EXPECT_EQ(rec.calls[0], std::vector<std::int64_t>{7});
  EXPECT_EQ(threads_named("TestFlush"), 1u);
  EXPECT_TRUE(logs.contains("TestFlush: enqueued item=7; q_len="));
  EXPECT_TRUE(eventually([&] { return logs.contains("TestFlush: flushing batch size=1 stop=False"); }));
  // A later item waits for the interval (or batch size): stopping flushes it in one final call.
  f->enqueue(8);
  f->stop();
  EXPECT_TRUE(f->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  ASSERT_EQ(rec.count(), 2u);
  EXPECT_EQ(rec.calls[1], std::vector<std::int64_t>{8});
  EXPECT_TRUE(logs.contains("TestFlush: stop requested"));
  EXPECT_TRUE(logs.contains("TestFlush: flushing batch size=1 stop=True"));
}

TEST(CacheFlushThread, ItemsQueuedDuringAFlushGoOutTogetherInOneCall) {
  Recorder rec;
  rec.block = true;
  auto f = make_flusher(rec, 0.05, 64);
  f->start();
  f->enqueue(0);
  ASSERT_TRUE(rec.wait_calls(1));
  for (int i = 1; i <= 200; ++i) f->enqueue(i);
  EXPECT_EQ(f->pending_count(), 201u);
  rec.release();
  ASSERT_TRUE(rec.wait_calls(2));
  EXPECT_EQ(rec.calls[1].size(), 200u);
  EXPECT_EQ(rec.calls[1].front(), 1);
  EXPECT_EQ(rec.calls[1].back(), 200);
  EXPECT_TRUE(eventually([&] { return f->pending_count() == 0; }));
}

TEST(CacheFlushThread, FewerThanBatchItemsGoOutOnceTheIntervalHasPassed) {
  Recorder rec;
  const double interval = 0.1;
  auto f = make_flusher(rec, interval, 64);
  f->start();
  f->enqueue(1);
  ASSERT_TRUE(rec.wait_calls(1));
  const double first = rec.call_times[0];
  f->enqueue(2);
  f->enqueue(3);
  ASSERT_TRUE(rec.wait_calls(2));
  EXPECT_EQ(rec.calls[1], (std::vector<std::int64_t>{2, 3}));
  EXPECT_GE(rec.call_times[1] - first, interval * 0.9);
}

TEST(CacheFlushThread, AFailedFlushIsRetriedWithOldItemsFirstAfterTheBackOff) {
  LogCapture logs;
  Recorder rec;
  rec.fail_next = 1;
  const double interval = 0.1;
  auto f = make_flusher(rec, interval, 64);
  f->start();
  f->enqueue(1);
  f->enqueue(2);
  ASSERT_TRUE(rec.wait_calls(1));
  f->enqueue(3);
  ASSERT_TRUE(rec.wait_calls(2));
  // The first call may already have held 1 and 2, or only 1 (then 2 joined the retry).
  std::vector<std::int64_t> all = rec.calls[0];
  for (auto x : rec.calls[1])
    if (std::find(all.begin(), all.end(), x) == all.end()) all.push_back(x);
  EXPECT_EQ(std::vector<std::int64_t>(rec.calls[1].begin(), rec.calls[1].begin() + rec.calls[0].size()),
            rec.calls[0]);
  EXPECT_EQ(rec.calls[1].back(), 3);
  EXPECT_GE(rec.call_times[1] - rec.call_times[0], 2 * interval);
  EXPECT_EQ(logs.messages(kLoggerName, kErr).size(), 1u);
  EXPECT_TRUE(logs.contains("TestFlush: flush error: remote down", kErr));
  EXPECT_TRUE(eventually([&] { return f->pending_count() == 0; }));
}

TEST(CacheFlushThread, AfterStopExactlyOneMoreCallThenTheDroppingLine) {
  LogCapture logs;
  Recorder rec;
  rec.always_fail = true;
  auto f = make_flusher(rec, 0.05, 64);
  // Both queued before the thread starts, so that every call carries both (the first item is
  // otherwise flushed at once, alone, when the thread is quicker than the second enqueue).
  f->enqueue(1);
  f->enqueue(2);
  f->start();
  ASSERT_TRUE(rec.wait_calls(3));  // calls repeat without end, each with all items
  // Hold the next call, request the stop while it runs, then let it fail.
  {
    std::lock_guard lock(rec.mu);
    rec.block = true;
  }
  const size_t before = rec.count();
  ASSERT_TRUE(rec.wait_calls(before + 1));
  f->stop();
  rec.release();
  ASSERT_TRUE(f->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  // The call running at the stop, then exactly one more.
  EXPECT_EQ(rec.count(), before + 2);
  for (const auto& c : rec.calls) EXPECT_EQ(c, (std::vector<std::int64_t>{1, 2}));
  EXPECT_TRUE(logs.contains("TestFlush: stopping with 2 pending items (dropping)"));
  // An item queued after the end is accepted and never flushed.
  f->enqueue(9);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(rec.count(), before + 2);
}

// Once the exit deadline is set, a failing final flush is tried again while the exit wait lasts:
// a store that fails a few more times still gets everything, and only the attempt that cannot be
// followed by another is marked as the last.
TEST(CacheFlushThread, DuringTheExitWaitAFailingFinalFlushIsTriedAgain) {
  LogCapture logs;
  Recorder rec;
  rec.fail_next = 4;
  auto f = make_flusher(rec, 3600, 100000);
  f->enqueue(1);
  f->enqueue(2);
  const auto deadline = detail::exit_deadline(30.0);
  f->stop();
  f->start();
  ASSERT_TRUE(f->wait_until(deadline));
  ASSERT_EQ(rec.count(), 5u);
  for (const auto& c : rec.calls) EXPECT_EQ(c, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(f->pending_count(), 0u);
  EXPECT_FALSE(f->final_pass()) << "the last call was not the one without a further attempt";
  EXPECT_FALSE(logs.contains("(dropping)"));
}

// The back-off after failed flushes in a row: twice the interval, doubling, at most 30 s (or the
// interval, when that is longer).
TEST(CacheFlushThread, TheBackOffGrowsWithFailuresInARowUpToItsCap) {
  struct Case {
    double interval;
    int failures;
    double backoff;
  };
  for (const Case c : {Case{0.05, 1, 0.1}, Case{0.05, 2, 0.2}, Case{0.05, 5, 1.6}, Case{0.05, 40, 30.0},
                       Case{1.0, 4, 16.0}, Case{1.0, 5, 30.0}, Case{0.0, 3, 0.0}, Case{0.75, 1, 1.5},
                       Case{0.75, 2, 3.0}, Case{0.75, 3, 6.0}, Case{0.75, 5, 24.0}, Case{0.75, 6, 30.0},
                       Case{0.75, 1000000, 30.0}, Case{100, 1, 100.0}, Case{3600, 1, 3600.0}})
    EXPECT_DOUBLE_EQ(detail::flush_backoff_s(c.interval, c.failures), c.backoff) << c.interval << " " << c.failures;
}

// Items queued while the final flush runs get a flush of their own before the thread ends; an
// item queued after it ended is reported, not silently kept.
TEST(CacheFlushThread, ItemsQueuedDuringTheFinalFlushAreFlushedAndLaterOnesReported) {
  LogCapture logs;
  Recorder rec;
  auto t = make_flusher(rec, 3600, 100000);
  rec.block = true;
  t->enqueue(1);
  t->stop();   // before the thread starts: its first take is the final one
  t->start();
  ASSERT_TRUE(rec.wait_calls(1));
  t->enqueue(2);
  t->enqueue(3);
  rec.release();
  ASSERT_TRUE(t->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  {
    std::lock_guard lock(rec.mu);
    EXPECT_EQ(rec.calls, (std::vector<std::vector<std::int64_t>>{{1}, {2, 3}}));
  }
  EXPECT_EQ(t->pending_count(), 0u);
  t->enqueue(4);
  EXPECT_EQ(t->pending_count(), 1u);
  EXPECT_TRUE(logs.contains("TestFlush: item queued after the flush thread ended; it will not be flushed", kWarn));
}

TEST(CacheFlushThread, StopWithNothingPendingMakesNoCall) {
  Recorder rec;
  auto f = make_flusher(rec, 0.05, 64);
  f->start();
  f->stop();
  ASSERT_TRUE(f->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  EXPECT_EQ(rec.count(), 0u);
}

TEST(CacheFlushThread, StopEndsABackOffEarly) {
  Recorder rec;
  rec.always_fail = true;
  auto f = make_flusher(rec, 10.0, 64);  // back-off would be 20 s
  f->start();
  f->enqueue(1);
  ASSERT_TRUE(rec.wait_calls(1));
  const auto t0 = std::chrono::steady_clock::now();
  f->stop();
  ASSERT_TRUE(f->wait_until(t0 + std::chrono::seconds(15)));
  EXPECT_EQ(rec.count(), 2u);  // the final attempt after the stop
}

// A steady clock the test moves by hand. The loop reads it once per pass, so its readings tell
// the test that the loop has looked at what is pending.
struct ManualSteadyClock {
  std::mutex mu;
  std::condition_variable cv;
  double t = 500.0;
  std::size_t reads = 0;

  double now() {
    std::lock_guard lock(mu);
    ++reads;
    cv.notify_all();
    return t;
  }
  void advance(double seconds) {
    std::lock_guard lock(mu);
    t += seconds;
  }
  std::size_t read_count() {
    std::lock_guard lock(mu);
    return reads;
  }
  bool wait_reads(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return reads >= n; });
  }
};

// The interval is measured on the injected steady clock alone: an hour on it goes by in no real
// time, and whatever the wall clock does between passes is never consulted.
TEST(CacheFlushThread, TheIntervalRunsOnTheInjectedSteadyClock) {
  Recorder rec;
  ManualSteadyClock clock;
  const double interval = 3600;  // the loop only wakes for new items
  Flusher f("TestFlush", [&rec](std::vector<std::int64_t> b) { rec(std::move(b)); }, interval, 64,
            {.steady_now = [&clock] { return clock.now(); }});
  f.start();
  f.enqueue(1);
  ASSERT_TRUE(rec.wait_calls(1));  // the first item at once
  std::size_t reads = clock.read_count();
  f.enqueue(2);
  ASSERT_TRUE(clock.wait_reads(reads + 1));  // the loop saw item 2: not due
  EXPECT_EQ(rec.count(), 1u);
  EXPECT_EQ(f.pending_count(), 1u);
  clock.advance(interval / 2);
  reads = clock.read_count();
  f.enqueue(3);
  ASSERT_TRUE(clock.wait_reads(reads + 1));  // half an interval on the steady clock: still not due
  EXPECT_EQ(rec.count(), 1u);
  EXPECT_EQ(f.pending_count(), 2u);
  clock.advance(interval / 2);
  f.enqueue(4);
  ASSERT_TRUE(rec.wait_calls(2));  // a full interval since the last flush
  EXPECT_EQ(rec.calls[1], (std::vector<std::int64_t>{2, 3, 4}));
  f.stop();
  EXPECT_TRUE(f.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
}

TEST(CacheFlushThread, TextItemsArePreviewedQuoted) {
  LogCapture logs;
  std::vector<std::string> got;
  detail::FlushThread<std::string> f("TextFlush", [&](std::vector<std::string> b) { got = b; }, 0.05, 8);
  f.enqueue("a'b");
  EXPECT_TRUE(logs.contains("TextFlush: enqueued item=\"a'b\"; q_len=1"));
}

// A queued document is neither a text nor an integer: its preview is the quoted type name 'tuple'.
TEST(CacheFlushThread, RecordItemsArePreviewedByTypeName) {
  LogCapture logs;
  detail::FlushThread<detail::PendingAdd> f("DocFlush", [](std::vector<detail::PendingAdd>) {}, 0.05, 8);
  f.enqueue(detail::PendingAdd{});
  EXPECT_TRUE(logs.contains("DocFlush: enqueued item='tuple'; q_len=1"));
}

// ======================================================================= caching knowledge graph

// A graph that forwards to another and can fail or block on demand, counting calls.
class ControlledGraph : public kgraph::KGraphBase {
 public:
  explicit ControlledGraph(std::shared_ptr<kgraph::KGraphBase> inner) : inner_(std::move(inner)) {}
  std::atomic<int> probe_failures{0};
  std::atomic<int> upsert_failures{0};
  std::atomic<int> delete_failures{0};
  std::atomic<int> check_failures{0};  // check_fact cannot answer (an outage)
  std::optional<std::string> path;     // db_path()
  std::vector<std::string> adopted;    // adopted_db_paths()
  std::atomic<bool> block{false};
  std::atomic<int> upserts{0};
  std::mutex mu;
  std::vector<std::string> subjects;
  kgraph::NeighbourOptions last_neighbour_options;
  std::string last_entity;
  kgraph::KGraphSearchOptions last_search;
  std::vector<int> purge_days;  // one entry per purge_expired call
  kgraph::DeleteContextOptions last_delete_context;
  kgraph::FetchByMetadataOptions last_fetch;
  std::vector<std::size_t> batches;  // sizes of the upsert_facts calls
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return subjects;
  }
  std::vector<std::size_t> batch_sizes() {
    std::lock_guard lock(mu);
    return batches;
  }

  std::vector<std::string> upsert_facts(const std::vector<kgraph::FactRecord>& facts) override {
    {
      std::lock_guard lock(mu);
      batches.push_back(facts.size());
    }
    // Fact by fact, each with its acknowledgement.
    std::vector<std::string> ids;
    for (const auto& f : facts) ids.push_back(upsert_one(f));
    return ids;
  }
  std::string upsert_fact(const std::string& s, const std::string& p, const std::string& o,
                          const Json& m) override {
    return upsert_one({s, p, o, m});
  }
  std::string upsert_one(const kgraph::FactRecord& f) {
    while (block) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ++upserts;
    if (upsert_failures > 0) {
      --upsert_failures;
      throw utils::ValueError("graph down");
    }
    {
      std::lock_guard lock(mu);
      subjects.push_back(f.subject);
    }
    return inner_ ? inner_->upsert_facts({f}).at(0) : "id";
  }
  std::vector<Json> search(const std::string& q, const kgraph::KGraphSearchOptions& o) override {
    last_search = o;
    return inner_ ? inner_->search(q, o) : std::vector<Json>{};
  }
  std::vector<Json> get_neighbours(const std::string& e, const kgraph::NeighbourOptions& o) override {
    last_entity = e;
    last_neighbour_options = o;
    return {Json{{"subject", e}}};
  }
  void purge_expired(const kgraph::PurgeOptions& o) override { purge_days.push_back(o.days); }
  std::int64_t delete_context(const kgraph::DeleteContextOptions& o) override {
    if (delete_failures > 0) {
      --delete_failures;
      throw utils::Error("graph down");
    }
    {
      std::lock_guard lock(mu);
      subjects.push_back("delete " + o.org_id + "/" + o.graph_slice_id);
    }
    last_delete_context = o;
    return inner_ ? inner_->delete_context(o) : 7;
  }
  std::vector<Json> fetch_by_metadata(const kgraph::FetchByMetadataOptions& o) override {
    last_fetch = o;
    return {Json{{"org_id", o.org_id}}};
  }
  void check_fact(const std::string& s, const std::string& p, const std::string& o, const Json& m) override {
    if (check_failures > 0) {
      --check_failures;
      throw utils::Error("graph down");
    }
    if (inner_) inner_->check_fact(s, p, o, m);
    else KGraphBase::check_fact(s, p, o, m);
  }
  std::optional<std::string> db_path() const override { return inner_ ? inner_->db_path() : path; }
  std::vector<std::string> adopted_db_paths() const override { return adopted; }
  bool has_conn() const override { return true; }
  std::optional<Json> conn_fetchone(const std::string& sql) override {
    if (probe_failures > 0) {
      --probe_failures;
      throw utils::Error("connection refused");
    }
    EXPECT_EQ(sql, "SELECT 1");
    return Json::array({1});
  }
  std::string class_name() const override { return "ControlledGraph"; }

 private:
  std::shared_ptr<kgraph::KGraphBase> inner_;
};

// Each test's directories; the flush threads are stopped (exit hooks) before they are removed.
class CachingKGraphTest : public ::testing::Test {
 protected:
  // The process's graph (and so its one wrapper, whose thread the exit hooks end) is built anew
  // for each case, as it is when the case runs alone.
  void SetUp() override {
    agents::tools::clear_module_config();
    DuckSqliteGraph::_forget_instance();
  }
  void TearDown() override { core::run_exit_hooks(); }

  // The process's real fact graph, mirroring into an in-memory store.
  std::shared_ptr<DuckSqliteGraph> real_graph() {
    store_ = std::make_shared<MemoryBackingStore>();
    install_default_store("cache_test_store", store_);
    return DuckSqliteGraph::create((tmp_.path() / "graph").string());
  }
  static std::int64_t fact_count(DuckSqliteGraph& g) {
    return g.conn()->query_value("SELECT count(*) FROM facts")->as_int();
  }
  static std::int64_t outbox_count(CachingKGraph& c) {
    return c.outbox()->query_value("SELECT count(*) FROM outbox")->as_int();
  }
  std::string cache_root() const { return (tmp_.path() / "cache").string(); }
  // The real graph behind a ControlledGraph and its wrapper, whose flush thread is held back: it
  // flushes the first fact at once, then only after an hour or 100000 facts.
  struct Held {
    std::shared_ptr<DuckSqliteGraph> real;
    std::shared_ptr<ControlledGraph> graph;
    std::shared_ptr<CachingKGraph> cached;
  };
  Held held_wrapper() {
    EnvGuard flush("CV_CACHE_FLUSH_S", "3600");
    EnvGuard batch("CV_CACHE_BATCH", "100000");
    Held h;
    h.real = real_graph();
    h.graph = std::make_shared<ControlledGraph>(h.real);
    h.cached = CachingKGraph::create(h.graph, {.cache_dir = cache_root()});
    return h;
  }
  // An outbox file as an earlier version wrote it (no op column; without graph_column no graph
  // column either), open for the test to fill; closed before a wrapper opens it.
  std::shared_ptr<db::Connection> old_outbox(bool graph_column) const {
    const fs::path kg = fs::path(cache_root()) / "kg";
    fs::create_directories(kg);
    auto conn = db::Connection::open((kg / "outbox.duckdb").string());
    conn->execute(std::string("CREATE TABLE outbox (id BIGINT PRIMARY KEY, subject TEXT, predicate TEXT, object TEXT, "
                              "meta TEXT, tries INT DEFAULT 0, created_at TIMESTAMP DEFAULT now()") +
                  (graph_column ? ", graph TEXT)" : ")"));
    return conn;
  }

  TempDir tmp_;
  std::shared_ptr<MemoryBackingStore> store_;
};

TEST_F(CachingKGraphTest, UpsertGoesThroughTheOutboxIntoTheRealGraph) {
  EnvGuard flush("CV_CACHE_FLUSH_S", "0.05");
  LogCapture logs;
  auto graph = real_graph();
  auto cached = CachingKGraph::create(graph, {.cache_dir = cache_root()});
  EXPECT_EQ(cached->remote(), graph);
  EXPECT_EQ(cached->cache_dir(), (fs::path(cache_root()) / "kg").string());
  EXPECT_TRUE(fs::exists(fs::path(cached->cache_dir()) / "outbox.duckdb"));
  EXPECT_TRUE(logs.contains("CachingKGraph init: cache_dir=" + cached->cache_dir() +
                            ", remote_provider=DuckSqliteGraph"));
  EXPECT_TRUE(logs.contains("CachingKGraph: background flusher started for KG outbox"));
  EXPECT_TRUE(logs.contains("KGFlush: initialized flusher with interval_s=0.05, batch_size=128"));

  const Json meta = md({{"user_id", "u1"}, {"org_id", "o1"}, {"note", "caf\u00e9"}});
  const std::string id = cached->upsert_fact("alice", "works_at", "acme", meta);
  EXPECT_EQ(id, core::sha256_hex("alice|works_at|acme|{\"note\": \"caf\\u00e9\", \"org_id\": \"o1\", "
                                 "\"user_id\": \"u1\"}"));
  // Key order does not change the id; other metadata does.
  EXPECT_EQ(CachingKGraph::fact_id("alice", "works_at", "acme",
                                   md({{"org_id", "o1"}, {"note", "caf\u00e9"}, {"user_id", "u1"}})),
            id);
  EXPECT_NE(CachingKGraph::fact_id("alice", "works_at", "acme", md({{"user_id", "u1"}})), id);

  ASSERT_TRUE(eventually([&] { return fact_count(*graph) == 1 && outbox_count(*cached) == 0; }));
  const auto row = graph->conn()->query("SELECT subject, predicate, obj, metadata FROM facts");
  EXPECT_EQ(row[0][0].as_text(), "alice");
  EXPECT_EQ(row[0][2].as_text(), "acme");
  EXPECT_EQ(Json::parse(row[0][3].as_text()), meta);
  EXPECT_TRUE(logs.contains("upsert_fact: rid="));
  EXPECT_TRUE(logs.contains(", subject='alice', predicate='works_at', object_len=4, meta_keys=['user_id', "
                            "'org_id', 'note'], fact_id=" + id.substr(0, 10)));
  EXPECT_TRUE(eventually([&] { return logs.contains("_flush_ids: flushed rid="); }));
  // The search reaches the graph (and its mirror).
  auto hits = cached->search("alice", {.user_id = "u1", .org_id = "o1"});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["object"], "acme");
}

TEST_F(CachingKGraphTest, OutboxRowsHoldTheMetadataInMappingOrderAndNonMappingsAreRefused) {
  EnvGuard flush("CV_CACHE_FLUSH_S", "3600");
  auto graph = std::make_shared<ControlledGraph>(nullptr);
  graph->block = true;  // nothing leaves the outbox
  auto cached = CachingKGraph::create(graph, {.cache_dir = cache_root()});
  cached->upsert_fact("s", "p", "\u00e9t\u00e9", md({{"z", 1}, {"a", "\u00e9"}}));
  const auto rows = cached->outbox()->query("SELECT id, subject, object, meta, tries, created_at FROM outbox");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][3].as_text(), "{\"z\": 1, \"a\": \"\\u00e9\"}");
  EXPECT_EQ(rows[0][2].as_text(), "\u00e9t\u00e9");
  EXPECT_EQ(rows[0][4].as_int(), 0);
  EXPECT_FALSE(rows[0][5].is_null());
  for (const Json& bad : {Json(nullptr), Json(5), Json::array({1}), Json("x")})
    EXPECT_THROW(cached->upsert_fact("s", "p", "o", bad), utils::TypeError) << bad.dump();
  EXPECT_THROW(cached->upsert_fact("s", "p", "o", md({{"x", std::nan("")}})), utils::ValueError);
  EXPECT_EQ(outbox_count(*cached), 1);
  graph->block = false;
}

TEST_F(CachingKGraphTest, FlushIdsReplaysInIdOrderOnceAndSkipsMissingRows) {
  EnvGuard flush("CV_CACHE_FLUSH_S", "3600");
  EnvGuard batch("CV_CACHE_BATCH", "100000");
  LogCapture logs;
  auto graph = std::make_shared<ControlledGraph>(nullptr);
  auto cached = CachingKGraph::create(graph, {.cache_dir = cache_root()});
  cached->upsert_fact("first", "p", "o", md({{"user_id", "u"}}));
  ASSERT_TRUE(eventually([&] { return graph->upserts == 1; }));  // the first item goes at once
  cached->upsert_fact("b", "p", "o", md({}));
  cached->upsert_fact("c", "p", "o", md({}));
  const auto ids = cached->outbox()->query("SELECT id FROM outbox ORDER BY id");
  ASSERT_EQ(ids.size(), 2u);
  const std::int64_t b = ids[0][0].as_int(), c = ids[1][0].as_int();
  EXPECT_LT(b, c);
  logs.clear();
  cached->flush_ids({c, b, c, 424242});
  EXPECT_EQ(graph->seen(), (std::vector<std::string>{"first", "b", "c"}));
  EXPECT_TRUE(logs.contains("_flush_ids: attempting to flush 2 rows from outbox"));
  EXPECT_EQ(logs.count("_flush_ids: flushed rid=" + std::to_string(b)), 1u);
  EXPECT_EQ(outbox_count(*cached), 0);
  logs.clear();
  cached->flush_ids({b, c});
  EXPECT_EQ(logs.messages(kLoggerName),
            std::vector<std::string>{"_flush_ids: attempting to flush 0 rows from outbox"});
  logs.clear();
  cached->flush_ids({});
  EXPECT_EQ(logs.messages(kLoggerName), std::vector<std::string>{"_flush_ids: nothing to flush"});
}

// A graph that keeps failing (an outage far longer than five flushes) never makes the wrapper give
// a row up: it is tried again with growing back-off, counted in `tries`, and lands once the graph
// answers again.
TEST_F(CachingKGraphTest, AFailingReplayIsRetriedWithBackOffUntilTheGraphAnswers) {
  EnvGuard flush("CV_CACHE_FLUSH_S", "0.002");
  LogCapture logs;
  auto graph = std::make_shared<ControlledGraph>(nullptr);
  graph->upsert_failures = 8;
  auto cached = CachingKGraph::create(graph, {.cache_dir = cache_root()});
  cached->upsert_fact("s", "p", "o", md({}));
  ASSERT_TRUE(eventually([&] { return outbox_count(*cached) == 0; }, 60));
  EXPECT_EQ(graph->upserts, 9);
  EXPECT_EQ(graph->seen(), std::vector<std::string>{"s"});
  const auto warnings = logs.messages(kLoggerName, kWarn);
  EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                          [&](const std::string& m) { return m.rfind("_flush_ids: failure for rid=", 0) == 0; }),
            8);
  EXPECT_EQ(logs.messages(kLoggerName, kErr).size(), 8u);  // the flush thread's "flush error" lines
  EXPECT_TRUE(logs.contains("tried 8 times; tried again with back-off"));
}

TEST(CacheFlushThread, FailuresInARowWaitLongerEachTimeAndASuccessStartsAgain) {
  Recorder rec;
  rec.fail_next = 3;
  const double interval = 0.02;
  auto f = make_flusher(rec, interval, 64);
  f->start();
  f->enqueue(1);
  ASSERT_TRUE(rec.wait_calls(4));
  // Gaps of at least 2, 4 and 8 intervals: the back-off grows (a floor, not a speed).
  EXPECT_GE(rec.call_times[1] - rec.call_times[0], 2 * interval);
  EXPECT_GE(rec.call_times[2] - rec.call_times[1], 4 * interval);
  EXPECT_GE(rec.call_times[3] - rec.call_times[2], 8 * interval);
  EXPECT_TRUE(eventually([&] { return f->pending_count() == 0; }));
  {
    std::lock_guard lock(rec.mu);
    rec.fail_next = 1;
  }
  f->enqueue(2);
  ASSERT_TRUE(rec.wait_calls(6));
  EXPECT_GE(rec.call_times[5] - rec.call_times[4], 2 * interval);
  f->stop();
  ASSERT_TRUE(f->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
}

TEST_F(CachingKGraphTest, AReplayThatFailsOnceSucceedsOnALaterFlush) {
  EnvGuard flush("CV_CACHE_FLUSH_S", "0.02");
  auto graph = std::make_shared<ControlledGraph>(nullptr);
  graph->upsert_failures = 2;
  auto cached = CachingKGraph::create(graph, {.cache_dir = cache_root()});
  cached->upsert_fact("s", "p", "o", md({}));
  ASSERT_TRUE(eventually([&] { return outbox_count(*cached) == 0; }));
  EXPECT_EQ(graph->upserts, 3);
  EXPECT_EQ(graph->seen(), std::vector<std::string>{"s"});
}

// Rows an earlier process left for this graph are all replayed, in id order, whatever their
// count of failed tries; rows that name no graph (a file from before rows named their graph) are
// left, and said so, with their count and the file, at every start.
TEST_F(CachingKGraphTest, RowsOfAnEarlierRunAreReplayedInIdOrderAndIdsContinueAfterThem) {
  EnvGuard flush("CV_CACHE_FLUSH_S", "0.02");
  const fs::path kg = fs::path(cache_root()) / "kg";
  const std::int64_t future = 4102444800000000;  // 2100-01-01, later than any clock here
  const std::string outbox = (kg / "outbox.duckdb").string();
  {
    auto conn = old_outbox(true);
    conn->execute("INSERT INTO outbox (id, subject, predicate, object, meta, graph) VALUES (3, 'c', 'p', 'o', '{}', '')");
    conn->execute("INSERT INTO outbox (id, subject, predicate, object, meta, graph) VALUES (1, 'a', 'p', 'o', '{}', '')");
    conn->execute(
        "INSERT INTO outbox (id, subject, predicate, object, meta, tries, graph) VALUES (2, 'b', 'p', 'o', '{}', 5, '')");
    conn->execute("INSERT INTO outbox (id, subject, predicate, object, meta, graph) VALUES (?, 'z', 'p', 'o', '{}', '')",
                  {future});
    conn->execute("INSERT INTO outbox (id, subject, predicate, object, meta) VALUES (4, 'unnamed', 'p', 'o', '{}')");
    conn->close();
  }
  LogCapture logs;
  auto graph = std::make_shared<ControlledGraph>(nullptr);
  auto cached = CachingKGraph::create(graph, {.cache_dir = cache_root()});
  EXPECT_TRUE(logs.contains("CachingKGraph: queued 4 outbox rows left by an earlier run"));
  EXPECT_TRUE(logs.contains("CachingKGraph: 1 outbox rows in " + outbox +
                                " belong to graphs this process has not opened ((none): 1); they wait for a "
                                "process that opens their graph",
                            kWarn));
  ASSERT_TRUE(eventually([&] { return graph->upserts == 4; }));
  EXPECT_EQ(graph->seen(), (std::vector<std::string>{"a", "b", "c", "z"}));
  cached->upsert_fact("new", "p", "o", md({}));
  EXPECT_TRUE(eventually([&] { return logs.contains("_flush_ids: flushed rid=" + std::to_string(future + 1)); }));
  EXPECT_EQ(graph->upserts, 5);
  const auto left = cached->outbox()->query("SELECT id FROM outbox");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0][0].as_int(), 4);
}

TEST_F(CachingKGraphTest, OneWrapperAndOneNamedThreadPerGraphObject) {
  EnvGuard flush("CV_CACHE_FLUSH_S", "0.05");
  LogCapture logs;
  auto g1 = std::make_shared<ControlledGraph>(nullptr);
  auto g2 = std::make_shared<ControlledGraph>(nullptr);
  const size_t before = threads_named("KGFlush");
  auto a = CachingKGraph::create(g1, {.cache_dir = cache_root()});
  auto b = CachingKGraph::create(g1, {.cache_dir = (tmp_.path() / "other").string()});
  EXPECT_EQ(a, b);
  EXPECT_EQ(b->cache_dir(), (fs::path(cache_root()) / "kg").string());
  EXPECT_FALSE(fs::exists(tmp_.path() / "other"));
  EXPECT_EQ(threads_named("KGFlush"), before + 1);
  auto c = CachingKGraph::create(g2, {.cache_dir = cache_root() + "2"});
  EXPECT_NE(a, c);
  EXPECT_EQ(threads_named("KGFlush"), before + 2);
  const auto infos = logs.messages(kLoggerName, kInfo);
  EXPECT_EQ(std::count_if(infos.begin(), infos.end(),
                          [](const std::string& m) { return m.rfind("CachingKGraph init:", 0) == 0; }),
            2);
  EXPECT_THROW(CachingKGraph::create(nullptr), utils::TypeError);
}

TEST_F(CachingKGraphTest, AFailedInitialisationIsRepeatedInFullByTheNextCreate) {
  auto graph = std::make_shared<ControlledGraph>(nullptr);
  graph->probe_failures = 1;
  try {
    CachingKGraph::create(graph, {.cache_dir = cache_root()});
    FAIL() << "expected InitializationError";
  } catch (const utils::InitializationError& e) {
    EXPECT_EQ(e.component(), "CachingKGraph");
    EXPECT_STREQ(e.what(), "Remote KGraph unreachable: connection refused");
    EXPECT_TRUE(e.cause());
  }
  EXPECT_FALSE(fs::exists(fs::path(cache_root()) / "kg"));
  {
    EnvGuard bad("CV_CACHE_FLUSH_S", "0");
    EXPECT_THROW(CachingKGraph::create(graph, {.cache_dir = cache_root()}), utils::ValueError);
  }
  {
    EnvGuard bad("CV_CACHE_BATCH", "");
    EXPECT_THROW(CachingKGraph::create(graph, {.cache_dir = cache_root()}), utils::ValueError);
  }
  EnvGuard batch("CV_CACHE_BATCH", "10");
  LogCapture logs;
  auto cached = CachingKGraph::create(graph, {.cache_dir = cache_root()});
  EXPECT_TRUE(cached->initialized());
  EXPECT_EQ(cached->flusher().batch_size(), 10);
  EXPECT_TRUE(logs.contains("CachingKGraph init:"));
  EXPECT_EQ(threads_named("KGFlush"), 1u);
}

TEST_F(CachingKGraphTest, CacheRootFallsBackToTheModuleConfiguration) {
  utils::AgentConfig config;
  config.cache_dir = cache_root() + "-config";
  agents::tools::set_module_config(config);
  auto graph = std::make_shared<ControlledGraph>(nullptr);
  auto cached = CachingKGraph::create(graph, {.cache_dir = ""});
  EXPECT_EQ(cached->cache_dir(), (fs::path(cache_root() + "-config") / "kg").string());
  EXPECT_TRUE(fs::exists(fs::path(cached->cache_dir()) / "outbox.duckdb"));
  agents::tools::clear_module_config();
}

TEST_F(CachingKGraphTest, EightThreadsConstructingAtOnceInitialiseOnce) {
  LogCapture logs;
  auto graph = std::make_shared<ControlledGraph>(nullptr);
  std::vector<std::shared_ptr<CachingKGraph>> got(8);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      ++ready;
      while (ready < 8) std::this_thread::yield();
      got[static_cast<size_t>(i)] = CachingKGraph::create(graph, {.cache_dir = cache_root()});
    });
  for (auto& t : threads) t.join();
  for (const auto& w : got) EXPECT_EQ(w, got[0]);
  EXPECT_EQ(logs.count("CachingKGraph: background flusher started for KG outbox"), 1u);
  EXPECT_EQ(threads_named("KGFlush"), 1u);
}

TEST_F(CachingKGraphTest, ReadsAreForwardedUnchanged) {
  auto graph = std::make_shared<ControlledGraph>(nullptr);
  auto cached = CachingKGraph::create(graph, {.cache_dir = cache_root()});
  auto hits = cached->get_neighbours("alice", {.depth = 3, .org_id = "o1"});
  EXPECT_EQ(graph->last_entity, "alice");
  EXPECT_EQ(graph->last_neighbour_options.depth, 3);
  EXPECT_EQ(graph->last_neighbour_options.org_id, "o1");
  EXPECT_EQ(graph->last_neighbour_options.user_id, std::nullopt);
  ASSERT_EQ(hits.size(), 1u);
  cached->search("q", {.user_id = "u", .org_id = "o"});
  EXPECT_EQ(graph->last_search.k, 5);
  EXPECT_THROW(cached->search("q", {.org_id = "o"}), utils::TypeError);
  EXPECT_THROW(cached->search("q", {.user_id = "u"}), utils::TypeError);
  cached->purge_expired({.days = 7});
  cached->purge_expired({});
  EXPECT_EQ(graph->purge_days, (std::vector<int>{7, 90}));
  EXPECT_EQ(cached->delete_context({.org_id = "o1", .graph_slice_id = "slice"}), 7);
  EXPECT_EQ(graph->last_delete_context.org_id, "o1");
  EXPECT_EQ(graph->last_delete_context.graph_slice_id, "slice");
  const auto fetched = cached->fetch_by_metadata({.org_id = "o2", .filters = Json{{"kind", "note"}}});
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0]["org_id"], "o2");
  EXPECT_EQ(graph->last_fetch.filters, (Json{{"kind", "note"}}));
}

TEST_F(CachingKGraphTest, EightThreadsUpsertingGetDistinctRowIdsAndEveryFactArrives) {
  EnvGuard flush("CV_CACHE_FLUSH_S", "0.02");
  EnvGuard batch("CV_CACHE_BATCH", "16");
  LogCapture logs;
  auto graph = real_graph();
  auto cached = CachingKGraph::create(graph, {.cache_dir = cache_root()});
  constexpr int kThreads = 8, kPer = 12;
  std::vector<std::thread> threads;
  std::vector<std::vector<std::string>> ids(kThreads);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPer; ++i) {
        const std::string n = std::to_string(t) + "-" + std::to_string(i);
        ids[static_cast<size_t>(t)].push_back(
            cached->upsert_fact("s" + n, "p", "o" + n, md({{"user_id", "u"}, {"org_id", "o"}})));
      }
    });
  for (auto& th : threads) th.join();
  ASSERT_TRUE(eventually([&] { return fact_count(*graph) == kThreads * kPer && outbox_count(*cached) == 0; }));
  std::set<std::string> rids;
  for (const auto& m : logs.messages(kLoggerName, kDebug))
    if (m.rfind("upsert_fact: rid=", 0) == 0) rids.insert(m.substr(17, m.find(',') - 17));
  EXPECT_EQ(rids.size(), static_cast<size_t>(kThreads * kPer));
  std::set<std::string> fact_ids;
  for (const auto& v : ids) fact_ids.insert(v.begin(), v.end());
  EXPECT_EQ(fact_ids.size(), static_cast<size_t>(kThreads * kPer));
}

// The exit hook waits for the final flush (given all the time it needs here): every queued fact
// lands, in the order it was acknowledged, and nothing is reported as left.
TEST_F(CachingKGraphTest, ExitHookWaitsForTheFinalFlush) {
  EnvGuard flush("CV_CACHE_FLUSH_S", "3600");
  EnvGuard batch("CV_CACHE_BATCH", "100000");
  EnvGuard wait("CV_CACHE_EXIT_WAIT_S", "600");
  auto real = real_graph();
  auto graph = std::make_shared<ControlledGraph>(real);
  auto cached = CachingKGraph::create(graph, {.cache_dir = cache_root()});
  cached->set_replay_chunk(7);
  std::vector<std::string> expected;
  for (int i = 0; i < 50; ++i) {
    expected.push_back("s" + std::to_string(i));
    cached->upsert_fact(expected.back(), "p", "o", md({{"user_id", "u"}, {"org_id", "o"}}));
  }
  LogCapture logs;
  core::run_exit_hooks();
  EXPECT_TRUE(cached->flusher().ended());
  EXPECT_EQ(graph->seen(), expected);
  EXPECT_EQ(fact_count(*real), 50);
  EXPECT_EQ(outbox_count(*cached), 0);
  EXPECT_TRUE(logs.contains("KGFlush: stop requested"));
  EXPECT_FALSE(logs.contains("pending items not flushed"));
}

TEST_F(CachingKGraphTest, ExitHookGivesUpAtTheDeadlineAndLogsWhatIsPending) {
  EnvGuard flush("CV_CACHE_FLUSH_S", "3600");
  EnvGuard batch("CV_CACHE_BATCH", "100000");
  EnvGuard wait("CV_CACHE_EXIT_WAIT_S", "0.2");
  auto graph = std::make_shared<ControlledGraph>(nullptr);
  auto cached = CachingKGraph::create(graph, {.cache_dir = cache_root()});
  cached->upsert_fact("first", "p", "o", md({}));
  ASSERT_TRUE(eventually([&] { return graph->upserts == 1; }));
  graph->block = true;
  for (int i = 0; i < 3; ++i) cached->upsert_fact("s" + std::to_string(i), "p", "o", md({}));
  LogCapture logs;
  const auto t0 = std::chrono::steady_clock::now();
  core::run_exit_hooks();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_TRUE(logs.contains("KGFlush: exit wait over; 3 pending items not flushed", kWarn));
  graph->block = false;
  EXPECT_TRUE(cached->flusher().wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  // The flush finishes the chunk it was replaying (one graph call) and starts no other.
  EXPECT_EQ(graph->seen(), (std::vector<std::string>{"first", "s0", "s1", "s2"}));
  EXPECT_EQ(outbox_count(*cached), 0);
}

// The flush that the exit wait gave up on returns while the hook still waits for it, having left
// rows: the warning counts the rows it left, not the zero of a flush that "returned".
TEST_F(CachingKGraphTest, ExitWarningCountsTheRowsAnAbandonedFlushLeft) {
  EnvGuard flush("CV_CACHE_FLUSH_S", "3600");
  EnvGuard batch("CV_CACHE_BATCH", "100000");
  EnvGuard wait("CV_CACHE_EXIT_WAIT_S", "0.3");
  auto graph = std::make_shared<ControlledGraph>(nullptr);
  auto cached = CachingKGraph::create(graph, {.cache_dir = cache_root()});
  cached->set_replay_chunk(1);  // fact by fact, so the flush can stop between two facts
  cached->upsert_fact("first", "p", "o", md({}));
  ASSERT_TRUE(eventually([&] { return graph->upserts == 1 && outbox_count(*cached) == 0; }));
  graph->block = true;
  for (int i = 0; i < 19; ++i) cached->upsert_fact("s" + std::to_string(i), "p", "o", md({}));
  // The graph answers again once the exit wait is over: the flush finishes "s0" and stops.
  std::thread unblock([&] {
    eventually([&] { return cached->flusher().abandoned(); });
    graph->block = false;
  });
  LogCapture logs;
  core::run_exit_hooks();
  unblock.join();
  ASSERT_TRUE(cached->flusher().wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  const std::int64_t left = outbox_count(*cached);
  EXPECT_GT(left, 0);
  EXPECT_EQ(cached->flusher().pending_count(), static_cast<std::size_t>(left));
  // The warning counts what was left when it was written: at least the rows still in the outbox
  // (all of them once the flush has returned), never the zero of a flush that returned.
  const auto warnings = logs.messages(kLoggerName, kWarn);
  ASSERT_FALSE(warnings.empty());
  const std::string prefix = "KGFlush: exit wait over; ";
  ASSERT_EQ(warnings.back().rfind(prefix, 0), 0u) << warnings.back();
  const long counted = std::stol(warnings.back().substr(prefix.size()));
  EXPECT_GE(counted, left) << warnings.back();
  EXPECT_LE(counted, 19);
}

// A vector provider whose additions wait until released; the first arrival is announced.
class BlockingProvider : public vectorstores::VectorStore {
 public:
  std::shared_ptr<vectorstores::BackingStore> get_store(const vectorstores::GetStoreOptions&) override {
    return nullptr;
  }
  std::vector<std::string> add_documents(const std::vector<core::Document>&,
                                         const vectorstores::AddDocumentsOptions& o) override {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    return o.ids.value_or(std::vector<std::string>{});
  }
  std::string class_name() const override { return "BlockingProvider"; }
  bool wait_entered() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return entered_; });
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool released_ = false;
};

// Both kinds of flush thread stuck in their final flush: the exit hooks wait once for the
// shared deadline, not once per thread.
TEST_F(CachingKGraphTest, AllFlushThreadsWaitForOneExitDeadline) {
  EnvGuard flush("CV_CACHE_FLUSH_S", "3600");
  EnvGuard batch("CV_CACHE_BATCH", "100000");
  EnvGuard wait("CV_CACHE_EXIT_WAIT_S", "1.5");
  EnvGuard hash("CV_DISABLE_OPENAI_EMBEDDINGS", "1");
  auto graph = std::make_shared<ControlledGraph>(nullptr);
  auto kg = CachingKGraph::create(graph, {.cache_dir = cache_root()});
  kg->upsert_fact("first", "p", "o", md({}));
  ASSERT_TRUE(eventually([&] { return graph->upserts == 1; }));
  graph->block = true;
  kg->upsert_fact("a", "p", "o", md({}));
  kg->upsert_fact("b", "p", "o", md({}));
  auto provider = std::make_shared<BlockingProvider>();
  auto vs = CachingVectorProvider::create(provider, {.cache_dir = cache_root()});
  vs->add_documents({core::Document{"first", Json::object(), std::nullopt}}, {});
  ASSERT_TRUE(provider->wait_entered());
  vs->add_documents({core::Document{"x", Json::object(), std::nullopt}, core::Document{"y", Json::object(), std::nullopt}},
                    {});

  LogCapture logs;
  const auto t0 = std::chrono::steady_clock::now();
  core::run_exit_hooks();
  const auto t1 = std::chrono::steady_clock::now();
  const auto deadline = detail::exit_deadline(600);  // the one the first hook fixed
  EXPECT_GE(deadline - t0, std::chrono::milliseconds(1500));
  EXPECT_LT(deadline - t0, std::chrono::milliseconds(2000));
  EXPECT_GE(t1, deadline);
  // One wait per thread, one after the other, would take at least 3 s.
  EXPECT_LT(t1 - t0, std::chrono::milliseconds(2700));
  EXPECT_TRUE(logs.contains("KGFlush: stop requested"));
  EXPECT_TRUE(logs.contains("VSFlush: stop requested"));
  EXPECT_TRUE(logs.contains("KGFlush: exit wait over; 2 pending items not flushed", kWarn));
  EXPECT_TRUE(logs.contains("VSFlush: exit wait over; 3 pending items not flushed", kWarn));

  graph->block = false;
  provider->release();
  EXPECT_TRUE(kg->flusher().wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  EXPECT_TRUE(vs->flusher().wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  EXPECT_EQ(outbox_count(*kg), 0);  // "a" and "b" were one chunk in the graph: it is finished
}

TEST_F(CachingKGraphTest, FactsQueuedByAKilledProcessAreReplayedByTheNextOne) {
  constexpr int kFacts = 60;
  const std::string graph_dir = (tmp_.path() / "graph").string();
  const std::string ids_file = (tmp_.path() / "ids.txt").string();
  auto r = testing::run_process(
      {testing::program_path("stashmere_outbox_child").string(), graph_dir, cache_root(), std::to_string(kFacts),
       ids_file},
      {"CV_CACHE_FLUSH_S=3600", "CV_CACHE_BATCH=100000", "CV_LOG_LEVEL=error"});
  ASSERT_EQ(r.exit_code, 128 + 9) << r.err;
  std::vector<std::string> ids;
  {
    std::ifstream in(ids_file);
    for (std::string line; std::getline(in, line);) ids.push_back(line);
  }
  ASSERT_EQ(ids.size(), static_cast<size_t>(kFacts));
  for (int i = 0; i < kFacts; ++i)
    EXPECT_EQ(ids[static_cast<size_t>(i)],
              CachingKGraph::fact_id("s" + std::to_string(i), "p", "o" + std::to_string(i),
                                     md({{"user_id", "u1"}, {"org_id", "o1"}, {"n", i}})));

  auto graph = real_graph();
  EXPECT_LT(fact_count(*graph), kFacts / 2);  // most were still queued at the kill
  EnvGuard flush("CV_CACHE_FLUSH_S", "0.02");
  auto cached = CachingKGraph::create(graph, {.cache_dir = cache_root()});
  ASSERT_TRUE(eventually([&] { return fact_count(*graph) == kFacts && outbox_count(*cached) == 0; }));
  const auto subjects = graph->conn()->query("SELECT DISTINCT subject FROM facts");
  EXPECT_EQ(subjects.size(), static_cast<size_t>(kFacts));
}

// Facts acknowledged for a graph file follow the file when its data directory is moved (the
// outbox stays in the cache directory), and never reach another graph: not a file created anew at
// the old path, not a copy of the data directory (the rows go to the original), not an unrelated
// graph sharing the cache directory.
class MovedGraphOutboxTest : public CachingKGraphTest {
 protected:
  static constexpr int kFacts = 40;
  fs::path data() const { return tmp_.path() / "data"; }
  // A child acknowledges kFacts facts for <data>/kgraph and is killed before its flush.
  void killed_child() {
    auto r = testing::run_process({testing::program_path("stashmere_outbox_child").string(),
                                   (data() / "kgraph").string(), cache_root(), std::to_string(kFacts),
                                   (tmp_.path() / "ids.txt").string()},
                                  {"CV_CACHE_FLUSH_S=3600", "CV_CACHE_BATCH=100000", "CV_LOG_LEVEL=error"});
    ASSERT_EQ(r.exit_code, 128 + 9) << r.err;
    // How many facts the child left queued: its flush thread lands the first at once, and under
    // load one or two more before the kill.
    queued_ = db::Connection::open((fs::path(cache_root()) / "kg" / CachingKGraph::kOutboxFile).string())
                  ->query_value("SELECT count(*) FROM outbox")
                  ->as_int();
    ASSERT_GT(queued_, 0);
  }
  std::int64_t queued_ = 0;
  // The graph of a data directory and its wrapper on the shared cache directory.
  std::pair<std::shared_ptr<DuckSqliteGraph>, std::shared_ptr<CachingKGraph>> open(const fs::path& dir) {
    auto graph = DuckSqliteGraph::create((dir / "kgraph").string());
    return {graph, CachingKGraph::create(graph, {.cache_dir = cache_root()})};
  }
  // The facts the child acknowledged ("s<i>") that the graph holds.
  static std::int64_t acked_in(DuckSqliteGraph& g) {
    return g.conn()->query_value("SELECT count(DISTINCT subject) FROM facts WHERE subject LIKE 's%'")->as_int();
  }
  // Lets the flush threads run a few passes; nothing of the waiting rows may land meanwhile.
  static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }
};

TEST_F(MovedGraphOutboxTest, RowsFollowTheMovedFileAndAFileCreatedAtTheOldPathTakesNone) {
  ASSERT_NO_FATAL_FAILURE(killed_child());
  const std::string uid = [&] {
    auto conn = db::Connection::open((data() / "kgraph" / "kgraph.duckdb").string());
    return conn->query_value("SELECT uid FROM graph_uid")->as_text();
  }();
  EXPECT_FALSE(uid.empty());
  DuckSqliteGraph::_forget_instance();
  fs::rename(data(), tmp_.path() / "data2");
  store_ = std::make_shared<MemoryBackingStore>();
  install_default_store("cache_test_store", store_);
  EnvGuard flush("CV_CACHE_FLUSH_S", "0.02");
  LogCapture logs;

  // A fresh deployment at the old path: its own file, its own id; the rows are not its own.
  auto [fresh, fresh_cached] = open(data());
  EXPECT_NE(fresh->graph_uid(), uid);
  settle();
  EXPECT_EQ(acked_in(*fresh), 0);
  EXPECT_EQ(outbox_count(*fresh_cached), queued_);  // none of them taken
  EXPECT_TRUE(logs.contains("belong to graphs this process has not opened", kWarn));

  // The moved file takes its rows, whichever path its data directory has now.
  auto [moved, moved_cached] = open(tmp_.path() / "data2");
  EXPECT_EQ(moved->graph_uid(), uid);
  ASSERT_TRUE(eventually([&, &moved = moved, &moved_cached = moved_cached] {
    return acked_in(*moved) == kFacts && outbox_count(*moved_cached) == 0;
  }));
  settle();
  EXPECT_EQ(acked_in(*fresh), 0);
  // The fresh file's own facts still go to it.
  fresh_cached->upsert_fact("fresh", "p", "o", md({{"user_id", "u1"}, {"org_id", "o1"}}));
  ASSERT_TRUE(eventually([&, &fresh = fresh] {
    return fresh->conn()->query_value("SELECT count(*) FROM facts WHERE subject='fresh'")->as_int() == 1;
  }));
  EXPECT_EQ(moved->conn()->query_value("SELECT count(*) FROM facts WHERE subject='fresh'")->as_int(), 0);
}

// Two graphs' data directories swap names: each path now holds the other graph; the rows follow
// their file, not the path.
TEST_F(MovedGraphOutboxTest, DataDirectoriesThatSwapNamesKeepTheirOwnRows) {
  {
    store_ = std::make_shared<MemoryBackingStore>();
    install_default_store("cache_test_store", store_);
    DuckSqliteGraph::create((tmp_.path() / "b" / "kgraph").string());
    DuckSqliteGraph::_forget_instance();
  }
  ASSERT_NO_FATAL_FAILURE(killed_child());
  fs::rename(data(), tmp_.path() / "swap");
  fs::rename(tmp_.path() / "b", data());
  fs::rename(tmp_.path() / "swap", tmp_.path() / "b");
  store_ = std::make_shared<MemoryBackingStore>();
  install_default_store("cache_test_store", store_);
  EnvGuard flush("CV_CACHE_FLUSH_S", "0.02");

  auto [b_now_at_data, b_cached] = open(data());
  settle();
  EXPECT_EQ(acked_in(*b_now_at_data), 0);
  auto [a_now_at_b, a_cached] = open(tmp_.path() / "b");
  ASSERT_TRUE(eventually([&, &a = a_now_at_b, &c = a_cached] { return acked_in(*a) == kFacts && outbox_count(*c) == 0; }));
  EXPECT_EQ(acked_in(*b_now_at_data), 0);
}

// When the old path holds a file that cannot be read (held by another process, damaged), the
// file's rows cannot be known to be moved: they wait, and the reason is logged.
TEST_F(MovedGraphOutboxTest, RowsWaitWhileTheOldPathCannotBeRead) {
  ASSERT_NO_FATAL_FAILURE(killed_child());
  DuckSqliteGraph::_forget_instance();
  fs::rename(data(), tmp_.path() / "data2");
  fs::create_directories(data() / "kgraph");
  { std::ofstream(data() / "kgraph" / "kgraph.duckdb") << "not a database"; }
  store_ = std::make_shared<MemoryBackingStore>();
  install_default_store("cache_test_store", store_);
  EnvGuard flush("CV_CACHE_FLUSH_S", "0.02");
  LogCapture logs;
  auto [moved, moved_cached] = open(tmp_.path() / "data2");
  settle();
  EXPECT_EQ(outbox_count(*moved_cached), queued_);  // none of them taken
  EXPECT_EQ(acked_in(*moved) + outbox_count(*moved_cached), kFacts);
  EXPECT_FALSE(logs.contains("reopened after a failed write"));
  EXPECT_TRUE(logs.contains("cannot be read to tell whether that file was moved; they wait", kWarn));
}

TEST_F(MovedGraphOutboxTest, RowsGoToTheOriginalNotToACopyNorToAnUnrelatedGraph) {
  ASSERT_NO_FATAL_FAILURE(killed_child());
  DuckSqliteGraph::_forget_instance();
  fs::copy(data(), tmp_.path() / "data_copy", fs::copy_options::recursive);
  store_ = std::make_shared<MemoryBackingStore>();
  install_default_store("cache_test_store", store_);
  EnvGuard flush("CV_CACHE_FLUSH_S", "0.02");

  // The copy and an unrelated graph open first: the original is still there, so the rows wait.
  auto [copy, copy_cached] = open(tmp_.path() / "data_copy");
  auto [other, other_cached] = open(tmp_.path() / "other");
  const std::int64_t copied = acked_in(*copy);  // what the child had landed before the kill
  EXPECT_EQ(copied + queued_, kFacts);
  settle();
  EXPECT_EQ(acked_in(*copy), copied);
  EXPECT_EQ(acked_in(*other), 0);
  EXPECT_EQ(outbox_count(*copy_cached), queued_);  // none of them taken

  auto [original, original_cached] = open(data());
  ASSERT_TRUE(eventually([&, &original = original, &original_cached = original_cached] {
    return acked_in(*original) == kFacts && outbox_count(*original_cached) == 0;
  }));
  settle();
  EXPECT_EQ(acked_in(*copy), copied);
  EXPECT_EQ(acked_in(*other), 0);
}


// A row that fails is retried before any newer row lands: versions 1 and 2 acknowledged in that
// order leave version 2 in the graph, whatever fails in between, and nothing overtakes the failed
// row (a chunk that fails is replayed fact by fact up to the failing fact).
TEST_F(CachingKGraphTest, ARetriedOlderRowOfAFactLandsBeforeANewerOne) {
  EnvGuard flush("CV_CACHE_FLUSH_S", "3600");
  EnvGuard batch("CV_CACHE_BATCH", "100000");
  auto real = real_graph();
  auto graph = std::make_shared<ControlledGraph>(real);
  auto cached = CachingKGraph::create(graph, {.cache_dir = cache_root()});
  cached->upsert_fact("first", "p", "o", md({{"user_id", "u"}, {"org_id", "o"}}));
  // The first item goes at once.
  ASSERT_TRUE(eventually([&] { return graph->upserts == 1 && outbox_count(*cached) == 0; }));
  cached->upsert_fact("alice", "likes", "tea", md({{"user_id", "u"}, {"org_id", "o"}, {"version", 1}}));
  cached->upsert_fact("bob", "likes", "tea", md({{"user_id", "u"}, {"org_id", "o"}}));
  cached->upsert_fact("alice", "likes", "tea", md({{"user_id", "u"}, {"org_id", "o"}, {"version", 2}}));
  std::vector<std::int64_t> rids;
  for (const auto& row : cached->outbox()->query("SELECT id FROM outbox ORDER BY id")) rids.push_back(row[0].as_int());
  ASSERT_EQ(rids.size(), 3u);
  auto version = [&] {
    const auto rows = real->conn()->query("SELECT metadata FROM facts WHERE subject='alice'");
    return rows.empty() ? Json() : Json::parse(rows[0][0].as_text()).value("version", Json());
  };
  graph->upsert_failures = 2;  // the chunk fails, then version 1 on its own
  EXPECT_THROW(cached->flush_ids(rids), utils::Error);
  EXPECT_EQ(graph->seen(), (std::vector<std::string>{"first"}));
  EXPECT_TRUE(version().is_null());
  EXPECT_EQ(outbox_count(*cached), 3);
  EXPECT_EQ(cached->outbox()->query_value("SELECT tries FROM outbox WHERE id=?", {rids[0]})->as_int(), 1);
  cached->flush_ids(rids);
  EXPECT_EQ(graph->seen(), (std::vector<std::string>{"first", "alice", "bob", "alice"}));
  EXPECT_EQ(version(), 2);
  EXPECT_EQ(outbox_count(*cached), 0);
}

// A delete of a context through the wrapper also removes the queued facts of that context, so
// none of them lands after the delete; other contexts' queued facts still land.
TEST_F(CachingKGraphTest, DeleteContextRemovesTheQueuedFactsItCovers) {
  EnvGuard flush("CV_CACHE_FLUSH_S", "3600");
  EnvGuard batch("CV_CACHE_BATCH", "100000");
  LogCapture logs;
  auto real = real_graph();
  auto graph = std::make_shared<ControlledGraph>(real);
  auto cached = CachingKGraph::create(graph, {.cache_dir = cache_root()});
  auto meta = [](const char* org, const char* slice) {
    return md({{"user_id", "u"}, {"org_id", org}, {"graph_slice_id", slice}});
  };
  cached->upsert_fact("landed", "in", "s1", meta("o1", "s1"));
  ASSERT_TRUE(eventually([&] { return fact_count(*real) == 1; }));
  cached->upsert_fact("queued", "in", "s1", meta("o1", "s1"));
  cached->upsert_fact("other slice", "in", "s2", meta("o1", "s2"));
  cached->upsert_fact("other org", "in", "s1", meta("o2", "s1"));
  ASSERT_EQ(outbox_count(*cached), 3);
  // The queued row and the landed fact.
  EXPECT_EQ(cached->delete_context({.org_id = "o1", .graph_slice_id = "s1"}), 2);
  EXPECT_TRUE(logs.contains("delete_context: removed 1 queued facts of org=o1 graph_slice_id=s1 from the outbox"));
  EXPECT_EQ(outbox_count(*cached), 2);
  core::run_exit_hooks();
  std::set<std::string> subjects;
  for (const auto& row : real->conn()->query("SELECT subject FROM facts")) subjects.insert(row[0].as_text());
  EXPECT_EQ(subjects, (std::set<std::string>{"other slice", "other org"}));
  EXPECT_EQ(outbox_count(*cached), 0);
}

// A delete that comes while the flush has already selected the rows of a batch still voids them.
TEST_F(CachingKGraphTest, DeleteContextVoidsRowsOfABatchInProgress) {
  EnvGuard flush("CV_CACHE_FLUSH_S", "3600");
  EnvGuard batch("CV_CACHE_BATCH", "100000");
  auto real = real_graph();
  auto graph = std::make_shared<ControlledGraph>(real);
  auto cached = CachingKGraph::create(graph, {.cache_dir = cache_root()});
  const Json meta = md({{"user_id", "u"}, {"org_id", "o1"}, {"graph_slice_id", "s1"}});
  cached->upsert_fact("first", "p", "o", meta);
  ASSERT_TRUE(eventually([&] { return graph->upserts == 1; }));
  graph->block = true;
  cached->upsert_fact("held", "p", "o", meta);  // the flush selects it and blocks in the graph
  cached->upsert_fact("next", "p", "o", meta);
  std::thread flusher([&] {
    std::vector<std::int64_t> rids;
    for (const auto& row : cached->outbox()->query("SELECT id FROM outbox ORDER BY id"))
      rids.push_back(row[0].as_int());
    cached->flush_ids(rids);
  });
  ASSERT_TRUE(eventually([&] { return graph->upserts == 1 && outbox_count(*cached) == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the flush reach the graph
  std::thread deleter([&] { cached->delete_context({.org_id = "o1", .graph_slice_id = "s1"}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  graph->block = false;
  flusher.join();
  deleter.join();
  // "held" was inside the graph's upsert when the delete came: the delete waited for it and
  // removed it; "next" was either voided before its replay or replayed before the delete ran.
  EXPECT_EQ(fact_count(*real), 0);
  EXPECT_EQ(outbox_count(*cached), 0);
}

// Two graph wrappers on one cache directory share the outbox file: their row ids never collide
// (both start after a row far in the future), and each wrapper replays its own new rows into its
// own graph; rows that name no graph are given to neither.
TEST_F(CachingKGraphTest, TwoWrappersSharingACacheDirectoryNeitherCollideNorReplayEachOthersRows) {
  EnvGuard flush("CV_CACHE_FLUSH_S", "0.02");
  const fs::path kg = fs::path(cache_root()) / "kg";
  const std::int64_t future = 4102444800000000;  // 2100-01-01
  {
    // A file written before rows named their graph.
    auto conn = old_outbox(false);
    conn->execute("INSERT INTO outbox (id, subject, predicate, object, meta) VALUES (1, 'left1', 'p', 'o', '{}')");
    conn->execute("INSERT INTO outbox (id, subject, predicate, object, meta) VALUES (?, 'left2', 'p', 'o', '{}')",
                  {future});
  }
  auto g1 = std::make_shared<ControlledGraph>(nullptr);
  auto g2 = std::make_shared<ControlledGraph>(nullptr);
  g1->block = true;
  g2->block = true;
  auto a = CachingKGraph::create(g1, {.cache_dir = cache_root()});
  auto b = CachingKGraph::create(g2, {.cache_dir = cache_root()});
  ASSERT_NE(a, b);
  std::vector<std::string> ids;
  EXPECT_NO_THROW(a->upsert_fact("from a", "p", "o", md({})));
  EXPECT_NO_THROW(b->upsert_fact("from b", "p", "o", md({})));
  EXPECT_NO_THROW(a->upsert_fact("from a again", "p", "o", md({})));
  g1->block = false;
  g2->block = false;
  ASSERT_TRUE(eventually([&] { return outbox_count(*a) == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // any second replay would come now
  EXPECT_EQ(g1->seen(), (std::vector<std::string>{"from a", "from a again"}));
  EXPECT_EQ(g2->seen(), std::vector<std::string>{"from b"});
  // The rows that name no graph went to neither (they are reported at every start).
  EXPECT_EQ(outbox_count(*a), 2);
}

// A backlog drains over short processes (return from main, one second of exit wait each): every
// run deletes what it replayed, and every run's new fact reaches the graph in the end.
TEST_F(CachingKGraphTest, ABacklogDrainsOverSeveralShortProcesses) {
  constexpr int kBacklog = 400;
  const std::string graph_dir = (tmp_.path() / "graph").string();
  const std::string ids_file = (tmp_.path() / "ids.txt").string();
  const std::string child = testing::program_path("stashmere_outbox_child").string();
  auto r = testing::run_process({child, graph_dir, cache_root(), std::to_string(kBacklog), ids_file},
                                {"CV_CACHE_FLUSH_S=3600", "CV_CACHE_BATCH=100000", "CV_LOG_LEVEL=error"});
  ASSERT_EQ(r.exit_code, 128 + 9) << r.err;
  const std::string outbox = (fs::path(cache_root()) / "kg" / "outbox.duckdb").string();
  auto left = [&] {
    auto conn = db::Connection::open(outbox);
    return conn->query_value("SELECT count(*) FROM outbox")->as_int();
  };
  std::int64_t before = left();
  ASSERT_GT(before, kBacklog / 2);
  int runs = 0;
  while (before > 0) {
    ASSERT_LT(runs, 40) << "the backlog does not drain";
    const std::string prefix = "new" + std::to_string(runs) + "-";
    // Each run may end while its flush thread is still inside a statement (the exit wait is one
    // second): the leak checker of a sanitized build would count that statement's memory.
    r = testing::run_process({child, graph_dir, cache_root(), "1", ids_file, "return", prefix},
                             {"CV_CACHE_FLUSH_S=0.05", "CV_CACHE_EXIT_WAIT_S=1", "CV_LOG_LEVEL=error",
                              "ASAN_OPTIONS=detect_leaks=0"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ++runs;
    const std::int64_t after = left();
    // Each run adds one row and must take away more than that.
    ASSERT_LT(after, before + 1) << "run " << runs << " made no progress";
    before = after;
  }
  auto graph = real_graph();
  const auto subjects = graph->conn()->query("SELECT DISTINCT subject FROM facts");
  EXPECT_EQ(subjects.size(), static_cast<size_t>(kBacklog + runs));
  for (int i = 0; i < runs; ++i)
    EXPECT_EQ(graph->conn()->query_value("SELECT count(*) FROM facts WHERE subject=?",
                                         {"new" + std::to_string(i) + "-0"})->as_int(), 1) << i;
}

// ======================================================================= graph identity and claims

class DsnGraph : public ControlledGraph {
 public:
  DsnGraph(std::string dsn, std::string table) : ControlledGraph(nullptr), dsn_(std::move(dsn)), table_(std::move(table)) {}
  std::optional<std::string> dsn() const override { return dsn_; }
  std::string table_name() const override { return table_; }

 private:
  std::string dsn_, table_;
};

// Rows name their graph canonically: one graph file however its path is spelt, a PostgreSQL
// graph by its server, database and table (never its password), and distinct graphs apart.
TEST(CachingKGraphIdentity, OneNamePerGraphWhateverTheSpellingAndNoSecrets) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "data" / "kgraph");
  const std::string canonical = "duckdb:" + fs::canonical(tmp.path() / "data" / "kgraph").string() + "/kgraph.duckdb";
  auto file_graph = [](const std::string& p) {
    auto g = std::make_shared<ControlledGraph>(nullptr);
    g->path = p;
    return CachingKGraph::graph_identity(*g);
  };
  const fs::path old = fs::current_path();
  fs::current_path(tmp.path());
  EXPECT_EQ(file_graph("./data/kgraph/kgraph.duckdb"), canonical);
  EXPECT_EQ(file_graph("data/kgraph/kgraph.duckdb"), canonical);
  EXPECT_EQ(file_graph("data//kgraph/./kgraph.duckdb"), canonical);
  EXPECT_EQ(file_graph("data/other/../kgraph/kgraph.duckdb"), canonical);
  fs::current_path(old);
  EXPECT_EQ(file_graph(tmp.str() + "//data/kgraph//kgraph.duckdb"), canonical);
  fs::create_directory_symlink(tmp.path() / "data", tmp.path() / "link");
  EXPECT_EQ(file_graph((tmp.path() / "link" / "kgraph" / "kgraph.duckdb").string()), canonical);
  EXPECT_NE(file_graph((tmp.path() / "data" / "kgraph" / "other.duckdb").string()), canonical);

  auto server = [](const std::string& dsn, const std::string& table = "kg_triples") {
    return CachingKGraph::graph_identity(DsnGraph(dsn, table));
  };
  EXPECT_EQ(server("host=db port=5432 user=kg password=s3cret dbname=kg"),
            "postgresql:host=db port=5432 user=kg password=*** dbname=kg#kg_triples");
  EXPECT_EQ(server("host=db port=5432 user=kg password=other dbname=kg"),
            server("host=db port=5432 user=kg password=s3cret dbname=kg"));
  EXPECT_EQ(server("postgresql://kg:s3cret@db:5432/kg?sslmode=disable&password=x"),
            "postgresql:postgresql://kg:***@db:5432/kg?sslmode=disable&password=***#kg_triples");
  for (const std::string dsn : {"host=db password = 's3cret part2' dbname=kg", "host=db password='s3\\'cret' dbname=kg",
                                "postgresql://kg:s3cret@db/kg", "postgres://kg:s3%63ret@db/kg",
                                "host=db dbname=kg password=s3cret"}) {
    const std::string id = server(dsn);
    EXPECT_EQ(id.find("s3"), std::string::npos) << dsn << " -> " << id;
    EXPECT_EQ(id.find("cret"), std::string::npos) << dsn << " -> " << id;
  }
  EXPECT_NE(server("host=db dbname=kg"), server("host=db dbname=kg2"));
  EXPECT_NE(server("host=db dbname=kg"), server("host=db dbname=kg", "other_facts"));
  EXPECT_NE(server("host=db dbname=kg"), "");
  EXPECT_EQ(CachingKGraph::graph_identity(ControlledGraph(nullptr)), "");
}

// A next process that spells the graph's path another way (relative to another working
// directory, with "./" and "//") replays every row the killed one left.
TEST_F(CachingKGraphTest, RowsAreReplayedByAProcessThatSpellsTheGraphPathAnotherWay) {
  constexpr int kFacts = 39;
  const std::string ids_file = (tmp_.path() / "ids.txt").string();
  auto r = testing::run_process({testing::program_path("stashmere_outbox_child").string(), "./graph//", "./cache",
                                 std::to_string(kFacts), ids_file},
                                {"CV_CACHE_FLUSH_S=3600", "CV_CACHE_BATCH=100000", "CV_LOG_LEVEL=error"}, tmp_.str());
  ASSERT_EQ(r.exit_code, 128 + 9) << r.err;
  auto graph = real_graph();  // <tmp>/graph, spelt absolutely
  ASSERT_LT(fact_count(*graph), kFacts);
  EnvGuard flush("CV_CACHE_FLUSH_S", "0.02");
  LogCapture logs;
  auto cached = CachingKGraph::create(graph, {.cache_dir = cache_root()});
  EXPECT_TRUE(logs.contains("CachingKGraph: queued"));
  ASSERT_TRUE(eventually([&] { return fact_count(*graph) == kFacts && outbox_count(*cached) == 0; }));
  EXPECT_FALSE(logs.contains("belong to graphs this process has not opened"));
}

// Rows meant for a graph file that this graph took over (merged into its own) are its own; rows
// of an earlier version name the file by its path as written.
TEST_F(CachingKGraphTest, RowsForAnAdoptedGraphFileAreReplayedIntoTheGraphThatTookItOver) {
  EnvGuard flush("CV_CACHE_FLUSH_S", "0.02");
  const fs::path kg = fs::path(cache_root()) / "kg";
  const std::string legacy = (tmp_.path() / "data" / "personvault" / "alice" / "kgraph" / "kgraph.duckdb").string();
  {
    auto conn = old_outbox(true);
    conn->execute("INSERT INTO outbox (id, subject, predicate, object, meta, graph) VALUES (1, 'a', 'p', 'o', '{}', ?)",
                  {legacy});
    conn->execute("INSERT INTO outbox (id, subject, predicate, object, meta, graph) VALUES (2, 'b', 'p', 'o', '{}', ?)",
                  {"/elsewhere/kgraph.duckdb"});
    conn->close();
  }
  auto graph = std::make_shared<ControlledGraph>(nullptr);
  graph->path = (tmp_.path() / "data" / "kgraph" / "kgraph.duckdb").string();
  graph->adopted = {legacy};
  LogCapture logs;
  auto cached = CachingKGraph::create(graph, {.cache_dir = cache_root()});
  ASSERT_TRUE(eventually([&] { return graph->upserts == 1; }));
  EXPECT_EQ(graph->seen(), std::vector<std::string>{"a"});
  EXPECT_TRUE(logs.contains("CachingKGraph: 1 outbox rows in " + (kg / "outbox.duckdb").string() +
                                " belong to graphs this process has not opened (duckdb:/elsewhere/kgraph.duckdb: 1)",
                            kWarn));
}

// An outbox file of an earlier version gets its new columns from a process that then ends without
// closing it; the next process opens it (a column added to it must not be left to the
// write-ahead log, whose replay fails) and replays everything.
TEST_F(CachingKGraphTest, AnOlderOutboxFileUpgradedByOneProcessOpensInTheNext) {
  const fs::path kg = fs::path(cache_root()) / "kg";
  {
    auto conn = old_outbox(false);
    conn->execute("CHECKPOINT");
    conn->close();
  }
  const std::string graph_dir = (tmp_.path() / "graph").string();
  const std::string ids_file = (tmp_.path() / "ids.txt").string();
  auto r = testing::run_process({testing::program_path("stashmere_outbox_child").string(), graph_dir, cache_root(), "3",
                                 ids_file, "return", "x"},
                                {"CV_CACHE_FLUSH_S=3600", "CV_CACHE_BATCH=100000", "CV_CACHE_EXIT_WAIT_S=0",
                                 "CV_LOG_LEVEL=error"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto graph = real_graph();
  EnvGuard flush("CV_CACHE_FLUSH_S", "0.02");
  std::shared_ptr<CachingKGraph> cached;
  ASSERT_NO_THROW(cached = CachingKGraph::create(graph, {.cache_dir = cache_root()}));
  ASSERT_TRUE(eventually([&] { return fact_count(*graph) == 3 && outbox_count(*cached) == 0; }));
}

// ======================================================================= refusals and outages

// What the graph will always refuse is refused before it is acknowledged, with the graph's own
// error, and nothing is queued: scope ids that are not text, an id held by another scope, and
// metadata nesting deeper than any stored record may.
TEST_F(CachingKGraphTest, AFactTheGraphWouldRefuseIsRefusedBeforeItIsAcknowledged) {
  EnvGuard flush("CV_CACHE_FLUSH_S", "3600");
  EnvGuard batch("CV_CACHE_BATCH", "100000");
  auto graph = real_graph();
  graph->upsert_fact("a", "b", "c", md({{"user_id", "u1"}, {"org_id", "acme"}}));
  // A row of another scope under the id of ("a", "b", "c", u1, beta), as only a SHA-256 collision
  // would give.
  graph->conn()->execute("INSERT INTO facts (id, subject, predicate, obj, user_id, org_id, metadata) "
                         "VALUES (?, 'a', 'b', 'c', 'u9', 'acme', '{}')",
                         {DuckSqliteGraph::det_id("a", "b", "c", "u1", "beta")});
  auto cached = CachingKGraph::create(graph, {.cache_dir = cache_root()});
  Json deep = Json::object();
  for (std::size_t i = 0; i < core::kMaxStoredValueDepth + 5; ++i) deep = Json{{"a", deep}};
  struct Case {
    const char* name;
    Json meta;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"user id a number", md({{"user_id", 5}}), "user_id must be a str, not number"},
      {"org id a list", md({{"org_id", Json::array({"o1"})}}), "org_id must be a str, not array"},
      {"id held elsewhere", md({{"user_id", "u1"}, {"org_id", "beta"}}), "was not stored"},
      {"too deep", md({{"user_id", "u1"}, {"nested", deep}}), "nests deeper than 256 levels"},
  };
  for (const auto& c : cases) {
    try {
      cached->upsert_fact("a", "b", "c", c.meta);
      ADD_FAILURE() << c.name << ": acknowledged";
    } catch (const kgraph::FactIdCollision& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error)) << c.name;
    } catch (const utils::TypeError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error)) << c.name;
    } catch (const utils::ValueError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error)) << c.name;
    }
  }
  EXPECT_EQ(outbox_count(*cached), 0);
  // The same fact of the scope that holds the id is taken.
  EXPECT_NO_THROW(cached->upsert_fact("a", "b", "c", md({{"user_id", "u1"}, {"org_id", "acme"}})));
  EXPECT_EQ(outbox_count(*cached), 1);
}

// A graph that cannot answer the check (an outage) does not hold a fact back: that is what the
// outbox is for.
TEST_F(CachingKGraphTest, AFactIsTakenWhileTheGraphCannotBeAsked) {
  EnvGuard flush("CV_CACHE_FLUSH_S", "0.02");
  auto graph = std::make_shared<ControlledGraph>(nullptr);
  auto cached = CachingKGraph::create(graph, {.cache_dir = cache_root()});
  graph->check_failures = 1;
  EXPECT_NO_THROW(cached->upsert_fact("s", "p", "o", md({{"user_id", "u"}})));
  ASSERT_TRUE(eventually([&] { return graph->upserts == 1 && outbox_count(*cached) == 0; }));
}

// A row the graph refuses for good at replay (left by an earlier version, which took such
// facts) is set aside with its error, and the rows after it still land.
TEST_F(CachingKGraphTest, ARowTheGraphRefusesForGoodIsSetAsideAndTheRestLands) {
  EnvGuard flush("CV_CACHE_FLUSH_S", "0.02");
  auto graph = real_graph();
  const std::string identity = CachingKGraph::graph_identity(*graph);
  const fs::path kg = fs::path(cache_root()) / "kg";
  {
    auto conn = old_outbox(true);
    conn->execute("INSERT INTO outbox (id, subject, predicate, object, meta, graph) VALUES (1, 'a', 'p', 'o', ?, ?)",
                  {"{\"user_id\": \"u\", \"org_id\": \"o\"}", identity});
    conn->execute("INSERT INTO outbox (id, subject, predicate, object, meta, graph) VALUES (2, 'bad', 'p', 'o', ?, ?)",
                  {"{\"user_id\": 5}", identity});
    conn->execute("INSERT INTO outbox (id, subject, predicate, object, meta, graph) VALUES (3, 'null', 'p', 'o', 'null', ?)",
                  {identity});
    conn->execute("INSERT INTO outbox (id, subject, predicate, object, meta, graph) VALUES (4, 'c', 'p', 'o', ?, ?)",
                  {"{\"user_id\": \"u\", \"org_id\": \"o\"}", identity});
    conn->close();
  }
  LogCapture logs;
  auto cached = CachingKGraph::create(graph, {.cache_dir = cache_root()});
  ASSERT_TRUE(eventually([&] { return outbox_count(*cached) == 0; }));
  std::set<std::string> subjects;
  for (const auto& row : graph->conn()->query("SELECT subject FROM facts")) subjects.insert(row[0].as_text());
  EXPECT_EQ(subjects, (std::set<std::string>{"a", "c"}));
  const auto refused = cached->outbox()->query("SELECT id, subject, error FROM refused ORDER BY id");
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0][1].as_text(), "bad");
  EXPECT_THAT(refused[0][2].as_text(), HasSubstr("user_id must be a str"));
  EXPECT_EQ(refused[1][1].as_text(), "null");
  EXPECT_TRUE(logs.contains("_flush_ids: rid=2 is refused by the graph for good (user_id must be a str, not number); "
                            "it is kept in the table refused of " + (kg / "outbox.duckdb").string(),
                            kErr));
}

// ======================================================================= deletes in order

// A delete_context while the graph is down is recorded and waits in its place: the fact of the
// context that landed before it goes, and the version acknowledged after it lands after it.
TEST_F(CachingKGraphTest, ADeleteAndTheUpsertsAroundItLandInAcknowledgementOrder) {
  LogCapture logs;
  auto [real, graph, cached] = held_wrapper();
  auto meta = [](int version) {
    return md({{"user_id", "u"}, {"org_id", "o1"}, {"graph_slice_id", "s1"}, {"version", version}});
  };
  cached->upsert_fact("landed", "p", "o", meta(0));
  ASSERT_TRUE(eventually([&] { return fact_count(*real) == 1 && outbox_count(*cached) == 0; }));
  graph->upsert_failures = 1000;
  graph->delete_failures = 1000;
  cached->upsert_fact("alice", "p", "o", meta(1));
  // Only the queued version is counted while the graph is down (the landed fact goes later).
  EXPECT_EQ(cached->delete_context({.org_id = "o1", .graph_slice_id = "s1"}), 1);
  EXPECT_TRUE(logs.contains("delete_context: the graph did not answer; the delete of org=o1 graph_slice_id=s1 is "
                            "queued and replayed in its order",
                            kWarn));
  cached->upsert_fact("alice", "p", "o", meta(2));
  const auto ops = cached->outbox()->query("SELECT op, subject FROM outbox ORDER BY id");
  ASSERT_EQ(ops.size(), 2u);  // version 1 went with the delete
  EXPECT_EQ(ops[0][0].as_text(), "delete");
  EXPECT_EQ(ops[1][1].as_text(), "alice");
  std::vector<std::int64_t> rids;
  for (const auto& row : cached->outbox()->query("SELECT id FROM outbox ORDER BY id")) rids.push_back(row[0].as_int());
  EXPECT_THROW(cached->flush_ids(rids), utils::Error);  // still down: nothing moves
  EXPECT_EQ(outbox_count(*cached), 2);
  graph->upsert_failures = 0;
  graph->delete_failures = 0;
  cached->flush_ids(rids);
  EXPECT_EQ(graph->seen(), (std::vector<std::string>{"landed", "delete o1/s1", "alice"}));
  const auto rows = real->conn()->query("SELECT subject, metadata FROM facts");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0].as_text(), "alice");
  EXPECT_EQ(Json::parse(rows[0][1].as_text())["version"], 2);
  EXPECT_EQ(outbox_count(*cached), 0);
}

// A process killed inside delete_context, after the outbox has recorded the delete and before the
// graph has run it, leaves the state after the delete once the next process has replayed it:
// neither the queued version 2 nor the landed version 1 survives.
TEST_F(CachingKGraphTest, AKillInsideDeleteContextLeavesTheStateAfterIt) {
  const std::string graph_dir = (tmp_.path() / "graph").string();
  auto r = testing::run_process(
      {testing::program_path("stashmere_outbox_child").string(), graph_dir, cache_root(), "delete-kill"},
      {"CV_CACHE_FLUSH_S=3600", "CV_CACHE_BATCH=100000", "CV_LOG_LEVEL=error"});
  ASSERT_EQ(r.exit_code, 128 + 9) << r.out << r.err;
  auto graph = real_graph();
  // Version 1 landed before the kill; the delete did not reach the graph.
  ASSERT_EQ(graph->conn()->query_value("SELECT count(*) FROM facts WHERE subject='alice'")->as_int(), 1);
  EnvGuard flush("CV_CACHE_FLUSH_S", "0.02");
  auto cached = CachingKGraph::create(graph, {.cache_dir = cache_root()});
  ASSERT_TRUE(eventually([&] { return outbox_count(*cached) == 0; }));
  EXPECT_EQ(graph->conn()->query_value("SELECT count(*) FROM facts WHERE subject='alice'")->as_int(), 0);
  EXPECT_EQ(fact_count(*graph), 1);  // the fact of another slice stays
}

// ======================================================================= chunked replay

// The replay hands the graph chunks of facts in id order (one call each), and a fact acknowledged
// twice in one chunk ends as its later version.
TEST_F(CachingKGraphTest, ReplayHandsTheGraphChunksInAcknowledgementOrder) {
  auto [real, graph, cached] = held_wrapper();
  EXPECT_EQ(cached->replay_chunk(), CachingKGraph::kReplayChunk);
  cached->upsert_fact("first", "p", "o", md({{"user_id", "u"}, {"org_id", "o"}}));
  ASSERT_TRUE(eventually([&] { return outbox_count(*cached) == 0; }));
  cached->set_replay_chunk(4);
  std::vector<std::string> expected{"first"};
  for (int i = 0; i < 10; ++i) {
    const std::string subject = i == 2 || i == 3 ? "twice" : "s" + std::to_string(i);
    expected.push_back(subject);
    cached->upsert_fact(subject, "p", "o", md({{"user_id", "u"}, {"org_id", "o"}, {"version", i}}));
  }
  std::vector<std::int64_t> rids;
  for (const auto& row : cached->outbox()->query("SELECT id FROM outbox ORDER BY id")) rids.push_back(row[0].as_int());
  cached->flush_ids(rids);
  EXPECT_EQ(graph->batch_sizes(), (std::vector<std::size_t>{1, 4, 4, 2}));
  EXPECT_EQ(graph->seen(), expected);
  EXPECT_EQ(fact_count(*real), 10);
  const auto twice = real->conn()->query("SELECT metadata FROM facts WHERE subject='twice'");
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_EQ(Json::parse(twice[0][0].as_text())["version"], 3);
  EXPECT_EQ(outbox_count(*cached), 0);
}


// ======================================================================= last acknowledged operation wins

// The facts of organisation o1 as "subject|slice|value" (fetch_by_metadata of either graph).
std::multiset<std::string> o1_facts(kgraph::KGraphBase& graph) {
  std::multiset<std::string> out;
  for (const Json& f : graph.fetch_by_metadata({.org_id = "o1"}))
    out.insert(f["subject"].get<std::string>() + "|" + f["metadata"].value("graph_slice_id", std::string("-")) + "|" +
               std::to_string(f["metadata"].value("value", -1)));
  return out;
}

// Every row id of the outbox, in order.
std::vector<std::int64_t> outbox_ids(CachingKGraph& cached) {
  std::vector<std::int64_t> rids;
  for (const auto& row : cached.outbox()->query("SELECT id FROM outbox ORDER BY id")) rids.push_back(row[0].as_int());
  return rids;
}

// One random sequence of upserts (three facts moving between two slices) and slice deletes, made
// through the caching layer, whose replays run at random points and meet a graph that fails now
// and then, and made straight on a second graph: both end with the same facts.
void expect_same_as_direct(ControlledGraph& controlled, CachingKGraph& cached, kgraph::KGraphBase& behind,
                           kgraph::KGraphBase& direct, unsigned seed) {
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  std::vector<std::string> trace;
  int value = 0;
  for (int step = 0; step < 60; ++step) {
    const int what = pick(20);
    const std::string slice = pick(2) == 0 ? "s1" : "s2";
    if (what < 11) {
      const std::string subject = "k" + std::to_string(pick(3));
      const Json meta = md({{"user_id", "u1"}, {"org_id", "o1"}, {"graph_slice_id", slice}, {"value", ++value}});
      trace.push_back("upsert " + subject + " " + slice + " " + std::to_string(value));
      cached.upsert_fact(subject, "p", "o", meta);
      direct.upsert_fact(subject, "p", "o", meta);
    } else if (what < 14) {
      trace.push_back("delete " + slice);
      cached.delete_context({.org_id = "o1", .graph_slice_id = slice});
      direct.delete_context({.org_id = "o1", .graph_slice_id = slice});
    } else if (what < 17) {
      trace.push_back("flush");
      try {
        cached.flush_ids(outbox_ids(cached));
      } catch (const utils::Error&) {
        // The graph failed: the rest waits for a later flush.
      }
    } else {
      const int failures = pick(3);
      trace.push_back("graph fails " + std::to_string(failures));
      controlled.upsert_failures = failures;
      controlled.delete_failures = failures;
    }
  }
  controlled.upsert_failures = 0;
  controlled.delete_failures = 0;
  cached.flush_ids(outbox_ids(cached));
  std::string steps;
  for (const auto& t : trace) steps += t + "; ";
  EXPECT_EQ(o1_facts(behind), o1_facts(direct)) << "seed " << seed << ": " << steps;
}

// The caching layer gives the state of the same calls made straight on the DuckDB graph, in
// acknowledgement order, queued or landed: a fact that moved into a deleted slice goes, whichever
// slice its older (queued or landed) versions name.
TEST_F(CachingKGraphTest, DeletesAndUpsertsThroughTheOutboxEndAsTheSameCallsOnTheGraph) {
  EnvGuard flush("CV_CACHE_FLUSH_S", "3600");
  EnvGuard batch("CV_CACHE_BATCH", "100000");
  auto real = real_graph();
  DuckSqliteGraph::_forget_instance();
  auto direct = DuckSqliteGraph::create((tmp_.path() / "direct").string());
  ASSERT_NE(real, direct);
  // The case as it was reported: landed in "old", moved to "new" (queued), "new" deleted.
  auto controlled = std::make_shared<ControlledGraph>(real);
  auto cached = CachingKGraph::create(controlled, {.cache_dir = cache_root()});
  const Json old_slice = md({{"user_id", "u1"}, {"org_id", "o1"}, {"graph_slice_id", "old"}, {"value", 1}});
  const Json new_slice = md({{"user_id", "u1"}, {"org_id", "o1"}, {"graph_slice_id", "new"}, {"value", 2}});
  cached->upsert_fact("k1", "p", "o", old_slice);
  ASSERT_TRUE(eventually([&] { return fact_count(*real) == 1 && outbox_count(*cached) == 0; }));
  cached->upsert_fact("k1", "p", "o", new_slice);
  EXPECT_EQ(cached->delete_context({.org_id = "o1", .graph_slice_id = "new"}), 2);  // the queued row, the landed fact
  cached->flush_ids(outbox_ids(*cached));
  EXPECT_EQ(fact_count(*real), 0);
  // Both versions still queued.
  cached->upsert_fact("k2", "p", "o", old_slice);
  cached->upsert_fact("k2", "p", "o", new_slice);
  EXPECT_EQ(cached->delete_context({.org_id = "o1", .graph_slice_id = "new"}), 2);  // both queued rows
  cached->flush_ids(outbox_ids(*cached));
  EXPECT_EQ(fact_count(*real), 0);
  ASSERT_EQ(outbox_count(*cached), 0);
  // The same triple at two levels is two facts: deleting the slice the level-5 one moved into
  // leaves the queued level-0 one of another slice alone.
  cached->upsert_fact("k3", "p", "o", old_slice);
  Json new_slice_high = new_slice;
  new_slice_high["role_level"] = 5;
  cached->upsert_fact("k3", "p", "o", new_slice_high);
  EXPECT_EQ(cached->delete_context({.org_id = "o1", .graph_slice_id = "new"}), 1);  // the level-5 row only
  cached->flush_ids(outbox_ids(*cached));
  EXPECT_EQ(fact_count(*real), 1);
  real->conn()->execute("DELETE FROM facts");
  ASSERT_EQ(outbox_count(*cached), 0);

  for (unsigned seed = 1; seed <= 6; ++seed) {
    real->conn()->execute("DELETE FROM facts");
    direct->conn()->execute("DELETE FROM facts");
    expect_same_as_direct(*controlled, *cached, *real, *direct, seed);
  }
}

// The same on PostgreSQL: one table behind the caching layer, one written straight.
TEST_F(CachingKGraphTest, DeletesAndUpsertsThroughTheOutboxEndAsTheSameCallsOnPostgres) {
  EnvGuard flush("CV_CACHE_FLUSH_S", "3600");
  EnvGuard batch("CV_CACHE_BATCH", "100000");
  testing::PostgresServer pg;
  for (unsigned seed = 1; seed <= 4; ++seed) {
    const std::string suffix = std::to_string(seed);
    auto behind = std::make_shared<kgraph::AuroraGraphStore>(pg.dsn(), "kg_cached" + suffix);
    auto direct = std::make_shared<kgraph::AuroraGraphStore>(pg.dsn(), "kg_direct" + suffix);
    behind->ensure_schema();
    direct->ensure_schema();
    auto controlled = std::make_shared<ControlledGraph>(behind);
    auto cached = CachingKGraph::create(controlled, {.cache_dir = cache_root()});
    expect_same_as_direct(*controlled, *cached, *behind, *direct, seed);
  }
}

// A worker that acknowledged k1 in slice s1 with value 1 and was killed before its flush, through
// the outbox in `killed_cache` (a child process, killed with SIGKILL).
void ack_and_kill(const std::string& graph_spec, const std::string& killed_cache, const std::string& cwd) {
  auto r = testing::run_process(
      {testing::program_path("stashmere_outbox_child").string(), "upsert-kill", graph_spec, killed_cache, "k1", "1", "s1"},
      {"CV_CACHE_FLUSH_S=3600", "CV_CACHE_BATCH=100000", "CV_LOG_LEVEL=error"}, cwd);
  ASSERT_EQ(r.exit_code, 128 + 9) << r.out << r.err;
  ASSERT_EQ(r.out, "acked\n");
}

// Several workers with their own cache directories on one PostgreSQL graph: worker 1 acknowledges
// k1=1 and is killed before its flush; worker 2 acknowledges k1=2, which lands (and in the second
// run then deletes the slice); when worker 1 restarts and replays its outbox, the table keeps what
// worker 2 acknowledged last.
TEST_F(CachingKGraphTest, AnOutboxReplayedLateNeverUndoesALaterOperationOnPostgres) {
  testing::PostgresServer pg;
  for (const bool then_delete : {false, true}) {
    const std::string table = then_delete ? "kg_deleted" : "kg_updated";
    const std::string worker1 = (tmp_.path() / (table + "_w1")).string();
    ack_and_kill("pg:" + table + ":" + pg.dsn(), worker1, "");
    EnvGuard flush("CV_CACHE_FLUSH_S", "0.02");
    auto graph2 = std::make_shared<kgraph::AuroraGraphStore>(pg.dsn(), table);
    auto worker2 = CachingKGraph::create(graph2, {.cache_dir = (tmp_.path() / (table + "_w2")).string()});
    worker2->upsert_fact("k1", "p", "o", md({{"user_id", "u1"}, {"org_id", "o1"}, {"graph_slice_id", "s1"}, {"value", 2}}));
    ASSERT_TRUE(eventually([&] { return outbox_count(*worker2) == 0; }));
    if (then_delete) {
      EXPECT_EQ(worker2->delete_context({.org_id = "o1", .graph_slice_id = "s1"}), 1);
    }
    EXPECT_EQ(o1_facts(*graph2), then_delete ? std::multiset<std::string>{} : std::multiset<std::string>{"k1|s1|2"});
    // Worker 1 restarts.
    auto graph1 = std::make_shared<kgraph::AuroraGraphStore>(pg.dsn(), table);
    auto worker1_again = CachingKGraph::create(graph1, {.cache_dir = worker1});
    ASSERT_TRUE(eventually([&] { return outbox_count(*worker1_again) == 0; }));
    EXPECT_EQ(o1_facts(*graph1), then_delete ? std::multiset<std::string>{} : std::multiset<std::string>{"k1|s1|2"})
        << table;
  }
}

// The same with one DuckDB graph reached through two cache directories (the default cache
// directory is relative to the working directory): the killed process ran in directory A.
TEST_F(CachingKGraphTest, AnOutboxReplayedLateNeverUndoesALaterOperationOnDuckDB) {
  for (const bool then_delete : {false, true}) {
    const fs::path run = tmp_.path() / (then_delete ? "deleted" : "updated");
    const std::string graph_dir = (run / "graph").string();
    fs::create_directories(run / "a");
    ack_and_kill(graph_dir, "./cache", (run / "a").string());
    EnvGuard flush("CV_CACHE_FLUSH_S", "0.02");
    store_ = std::make_shared<MemoryBackingStore>();
    install_default_store("cache_test_store", store_);
    DuckSqliteGraph::_forget_instance();
    auto real = DuckSqliteGraph::create(graph_dir);
    auto through_b = std::make_shared<ControlledGraph>(real);
    auto worker2 = CachingKGraph::create(through_b, {.cache_dir = (run / "b" / "cache").string()});
    worker2->upsert_fact("k1", "p", "o", md({{"user_id", "u1"}, {"org_id", "o1"}, {"graph_slice_id", "s1"}, {"value", 2}}));
    ASSERT_TRUE(eventually([&] { return outbox_count(*worker2) == 0; }));
    if (then_delete) {
      EXPECT_EQ(worker2->delete_context({.org_id = "o1", .graph_slice_id = "s1"}), 1);
    }
    // The outbox of directory A is replayed.
    auto through_a = std::make_shared<ControlledGraph>(real);
    auto worker1_again = CachingKGraph::create(through_a, {.cache_dir = (run / "a" / "cache").string()});
    ASSERT_TRUE(eventually([&] { return outbox_count(*worker1_again) == 0; }));
    EXPECT_EQ(o1_facts(*real), then_delete ? std::multiset<std::string>{} : std::multiset<std::string>{"k1|s1|2"})
        << run;
  }
}

// Every fact of organisations o1 and o2 as "org|user|level|subject|slice|value".
std::multiset<std::string> scoped_facts(kgraph::KGraphBase& graph) {
  std::multiset<std::string> out;
  for (const char* org : {"o1", "o2"})
    for (const Json& f : graph.fetch_by_metadata({.org_id = org})) {
      const Json& m = f["metadata"];
      out.insert(std::string(org) + "|" + m.value("user_id", std::string("-")) + "|" +
                 std::to_string(m.value("role_level", 0)) + "|" + f["subject"].get<std::string>() + "|" +
                 m.value("graph_slice_id", std::string("-")) + "|" + std::to_string(m.value("value", -1)));
    }
  return out;
}

// What another worker B does while worker A's move of k1 into slice "doomed" waits in A's
// outbox, and where k1 of user u1, organisation o1, level 0 ends ("" for nowhere) once A has
// replayed it. `b` is B's caching graph (its flush thread held back; the case flushes it),
// `b_graph` the graph behind it, `graph` the graph itself.
struct SliceDeleteCase {
  const char* name;
  std::function<void(CachingKGraph& b, ControlledGraph& b_graph, kgraph::KGraphBase& graph)> before_replay;
  std::function<void(CachingKGraph& b, ControlledGraph& b_graph)> after_replay;
  const char* k1_ends;
};

std::vector<SliceDeleteCase> slice_delete_cases() {
  const Json other = md({{"user_id", "u1"}, {"org_id", "o1"}, {"graph_slice_id", "other"}, {"value", 3}});
  const Json keep = md({{"user_id", "u1"}, {"org_id", "o1"}, {"graph_slice_id", "keep"}, {"value", 3}});
  auto flush = [](CachingKGraph& b) { b.flush_ids(outbox_ids(b)); };
  return {
      {"a delete through another outbox",
       [](CachingKGraph& b, ControlledGraph&, kgraph::KGraphBase&) {
         EXPECT_EQ(b.delete_context({.org_id = "o1", .graph_slice_id = "doomed"}), 0);
       },
       {}, ""},
      {"a delete straight on the graph",
       [](CachingKGraph&, ControlledGraph&, kgraph::KGraphBase& graph) {
         EXPECT_EQ(graph.delete_context({.org_id = "o1", .graph_slice_id = "doomed"}), 0);
       },
       {}, ""},
      {"a delete, then the fact written to another slice",
       [=](CachingKGraph& b, ControlledGraph&, kgraph::KGraphBase&) {
         EXPECT_EQ(b.delete_context({.org_id = "o1", .graph_slice_id = "doomed"}), 0);
         b.upsert_fact("k1", "p", "o", other);
         flush(b);
       },
       {}, "other|3"},
      {"the fact written back to its slice, then the delete",
       [=](CachingKGraph& b, ControlledGraph&, kgraph::KGraphBase&) {
         b.upsert_fact("k1", "p", "o", keep);
         flush(b);
         EXPECT_EQ(b.delete_context({.org_id = "o1", .graph_slice_id = "doomed"}), 0);
       },
       {}, "keep|3"},
      {"a delete, then a write to another slice that lands after the replay",
       [=](CachingKGraph& b, ControlledGraph& b_graph, kgraph::KGraphBase&) {
         EXPECT_EQ(b.delete_context({.org_id = "o1", .graph_slice_id = "doomed"}), 0);
         b_graph.upsert_failures = 1000;
         b.upsert_fact("k1", "p", "o", other);
       },
       [=](CachingKGraph& b, ControlledGraph& b_graph) {
         b_graph.upsert_failures = 0;
         flush(b);
       },
       "other|3"},
  };
}

// What the graph holds after a case: k1 of u1, o1, level 0 where the case says, and the same
// triple of another user, organisation or level untouched (landed by the child, value 1; the
// one in slice "doomed" of o2 lies in another organisation's slice).
std::multiset<std::string> slice_delete_expected(const std::string& k1_ends) {
  std::multiset<std::string> out{"o1|u2|0|k1|keep|1", "o1|u1|5|k1|keep|1", "o2|u1|0|k1|doomed|1"};
  if (!k1_ends.empty()) out.insert("o1|u1|0|k1|" + k1_ends);
  return out;
}

// Worker A (a child process) lands k1 in slice "keep", acknowledges it moved to "doomed" and is
// killed before its flush.
void move_and_kill(const std::string& graph_spec, const std::string& a_cache) {
  auto r = testing::run_process(
      {testing::program_path("stashmere_outbox_child").string(), "move-kill", graph_spec, a_cache},
      {"CV_CACHE_FLUSH_S=3600", "CV_CACHE_BATCH=100000", "CV_LOG_LEVEL=error"});
  ASSERT_EQ(r.exit_code, 128 + 9) << r.out << r.err;
  ASSERT_EQ(r.out, "acked\n");
}

// A delete of the slice a fact's latest acknowledged version lies in, acknowledged after that
// version by another worker or made straight on the graph, deletes the fact when the worker
// holding the version replays it late, although the graph then holds an older version in another
// slice; a write of the fact acknowledged after the delete still lands, whenever it arrives, and
// the same triple of other users, organisations and levels is left alone. DuckDB graph files.
TEST_F(CachingKGraphTest, ALateMoveIntoASliceDeletedSinceTakesTheFactsOlderVersionWithItOnDuckDB) {
  EnvGuard batch("CV_CACHE_BATCH", "100000");
  int n = 0;
  for (const SliceDeleteCase& c : slice_delete_cases()) {
    SCOPED_TRACE(c.name);
    const fs::path run = tmp_.path() / ("case" + std::to_string(n++));
    const std::string graph_dir = (run / "graph").string();
    move_and_kill(graph_dir, (run / "a").string());
    store_ = std::make_shared<MemoryBackingStore>();
    install_default_store("cache_test_store", store_);
    DuckSqliteGraph::_forget_instance();
    auto real = DuckSqliteGraph::create(graph_dir);
    ASSERT_EQ(o1_facts(*real), (std::multiset<std::string>{"k1|keep|1", "k1|keep|1", "k1|keep|1"}));
    std::shared_ptr<ControlledGraph> b_graph = std::make_shared<ControlledGraph>(real);
    std::shared_ptr<CachingKGraph> b;
    {
      EnvGuard flush("CV_CACHE_FLUSH_S", "3600");
      b = CachingKGraph::create(b_graph, {.cache_dir = (run / "b").string()});
    }
    c.before_replay(*b, *b_graph, *real);
    // Worker A restarts and replays its outbox.
    EnvGuard flush("CV_CACHE_FLUSH_S", "0.02");
    auto a_again = CachingKGraph::create(std::make_shared<ControlledGraph>(real), {.cache_dir = (run / "a").string()});
    ASSERT_TRUE(eventually([&] { return outbox_count(*a_again) == 0; }));
    if (c.after_replay) c.after_replay(*b, *b_graph);
    EXPECT_EQ(outbox_count(*b), 0);
    EXPECT_EQ(scoped_facts(*real), slice_delete_expected(c.k1_ends));
  }
}

// The same on one PostgreSQL table per case.
TEST_F(CachingKGraphTest, ALateMoveIntoASliceDeletedSinceTakesTheFactsOlderVersionWithItOnPostgres) {
  EnvGuard batch("CV_CACHE_BATCH", "100000");
  testing::PostgresServer pg;
  int n = 0;
  for (const SliceDeleteCase& c : slice_delete_cases()) {
    SCOPED_TRACE(c.name);
    const std::string table = "kg_move" + std::to_string(n++);
    const fs::path run = tmp_.path() / table;
    move_and_kill("pg:" + table + ":" + pg.dsn(), (run / "a").string());
    auto graph = std::make_shared<kgraph::AuroraGraphStore>(pg.dsn(), table);
    ASSERT_EQ(o1_facts(*graph), (std::multiset<std::string>{"k1|keep|1", "k1|keep|1", "k1|keep|1"}));
    auto b_graph = std::make_shared<ControlledGraph>(std::make_shared<kgraph::AuroraGraphStore>(pg.dsn(), table));
    std::shared_ptr<CachingKGraph> b;
    {
      EnvGuard flush("CV_CACHE_FLUSH_S", "3600");
      b = CachingKGraph::create(b_graph, {.cache_dir = (run / "b").string()});
    }
    c.before_replay(*b, *b_graph, *graph);
    EnvGuard flush("CV_CACHE_FLUSH_S", "0.02");
    auto a_graph = std::make_shared<kgraph::AuroraGraphStore>(pg.dsn(), table);
    auto a_again = CachingKGraph::create(a_graph, {.cache_dir = (run / "a").string()});
    ASSERT_TRUE(eventually([&] { return outbox_count(*a_again) == 0; }));
    if (c.after_replay) c.after_replay(*b, *b_graph);
    EXPECT_EQ(outbox_count(*b), 0);
    EXPECT_EQ(scoped_facts(*graph), slice_delete_expected(c.k1_ends));
  }
}

// ======================================================================= clock steps

// Worker runs on one DuckDB graph and one outbox directory, each a child process killed once its
// fact was replayed: the first with its wall clock a minute ahead acknowledges f, the next, its
// clock corrected, acknowledges f again with another value, which must win; a delete through the
// same outbox in this process (the clock still behind the first run's stamp) then removes it, and
// the step back is logged at warning. Within one process a step back of the injected clock is
// logged again, and the later acknowledgement still wins.
TEST_F(CachingKGraphTest, AfterTheWallClockStepsBackAcrossARestartTheLaterOperationStillWins) {
  const fs::path graph_dir = tmp_.path() / "graph";
  const std::string outbox_dir = (tmp_.path() / "worker").string();
  for (const char* offset_ms : {"60000", "0"}) {
    auto r = testing::run_process({testing::program_path("stashmere_outbox_child").string(), "clock-run",
                                   graph_dir.string(), outbox_dir, offset_ms},
                                  {"CV_CACHE_FLUSH_S=0.02", "CV_LOG_LEVEL=error"});
    ASSERT_EQ(r.exit_code, 128 + 9) << r.out << r.err;
    ASSERT_EQ(r.out, "drained\n");
  }
  auto real = real_graph();
  EXPECT_EQ(o1_facts(*real), (std::multiset<std::string>{"f|s1|0"}));

  LogCapture logs;
  std::atomic<std::int64_t> step{0};  // added to the system clock
  auto cached = CachingKGraph::create(
      std::make_shared<ControlledGraph>(real), {.cache_dir = outbox_dir, .wall_micros = [&step] {
                                                  using namespace std::chrono;
                                                  return duration_cast<microseconds>(
                                                             system_clock::now().time_since_epoch())
                                                             .count() +
                                                         step.load();
                                                }});
  EXPECT_EQ(cached->delete_context({.org_id = "o1", .graph_slice_id = "s1"}), 1);
  EXPECT_EQ(o1_facts(*real), std::multiset<std::string>{});
  auto stepped_back = [&] {
    std::size_t n = 0;
    for (const auto& m : logs.messages(kLoggerName, kWarn))
      n += m.find("CachingKGraph: the wall clock stepped back: it is ") == 0 &&
           m.find(" s behind the last acknowledgement in ") != std::string::npos;
    return n;
  };
  EXPECT_EQ(stepped_back(), 1u) << logs.all_text();

  // Inside one process: the clock passes the stamps, then steps back 10 s.
  step = 3'600'000'000;
  cached->upsert_fact("g", "p", "o", md({{"user_id", "u1"}, {"org_id", "o1"}, {"graph_slice_id", "s2"}, {"value", 1}}));
  step = 3'590'000'000;
  cached->upsert_fact("g", "p", "o", md({{"user_id", "u1"}, {"org_id", "o1"}, {"graph_slice_id", "s2"}, {"value", 2}}));
  cached->upsert_fact("g", "p", "o", md({{"user_id", "u1"}, {"org_id", "o1"}, {"graph_slice_id", "s2"}, {"value", 3}}));
  const auto ids = outbox_ids(*cached);
  cached->flush_ids(ids);
  EXPECT_EQ(o1_facts(*real), (std::multiset<std::string>{"g|s2|3"}));
  EXPECT_EQ(stepped_back(), 2u) << logs.all_text();
}

// ======================================================================= full disks

// The graph or the outbox on a full 3 MB file system (a tmpfs mounted in a mount namespace of
// the child's own), 300 operations, space returning inside the process after 200: nothing
// acknowledged is lost or set aside, the flush resumes by itself and the process does not crash.
// The final facts are those of the acknowledged operations applied in order.
TEST_F(CachingKGraphTest, AFullDiskUnderTheGraphOrTheOutboxLosesNothingAcknowledged) {
  std::string unshare;
  for (const char* at : {"/usr/bin/unshare", "/bin/unshare"})
    if (fs::exists(at)) unshare = at;
  if (unshare.empty() || testing::run_process({unshare, "-rm", "/bin/true"}).exit_code != 0)
    GTEST_SKIP() << "this machine does not allow a mount namespace for a small file system";
  for (const bool outbox_full : {false, true}) {
    const fs::path run = tmp_.path() / (outbox_full ? "outbox_full" : "graph_full");
    const fs::path mnt = run / "mnt";
    fs::create_directories(mnt);
    const std::string graph_dir = ((outbox_full ? run : mnt) / "graph").string();
    const std::string cache_dir = ((outbox_full ? mnt : run) / "cache").string();
    const std::string report = (run / "report").string();
    auto r = testing::run_process(
        {unshare, "-rm", "/bin/sh", "-c", "mount -t tmpfs -o size=3m tmpfs \"$0\" && exec \"$@\"", mnt.string(),
         testing::program_path("stashmere_outbox_child").string(), "full-disk", graph_dir, cache_dir, mnt.string(),
         report},
        {"CV_CACHE_FLUSH_S=0.05", "CV_LOG_LEVEL=error"});
    ASSERT_EQ(r.exit_code, 0) << run << r.out << r.err;
    std::map<std::string, std::pair<std::string, int>> model;  // subject -> slice, value
    std::multiset<std::string> facts;
    std::string outbox, refused;
    int acked = 0;
    std::ifstream in(report);
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string kind, a, b, c;
      words >> kind >> a >> b >> c;
      if (kind == "upsert") {
        model[a] = {b, std::stoi(c)};
        ++acked;
      } else if (kind == "delete") {
        std::erase_if(model, [&](const auto& kv) { return kv.second.first == a; });
        ++acked;
      } else if (kind == "fact") {
        facts.insert(a);
      } else if (kind == "outbox") {
        outbox = a;
      } else if (kind == "refused") {
        refused = a;
      }
    }
    std::multiset<std::string> expected;
    for (const auto& [subject, version] : model)
      expected.insert(subject + "|" + version.first + "|" + std::to_string(version.second));
    EXPECT_EQ(outbox, "0") << run;
    EXPECT_EQ(refused, "0") << run;
    EXPECT_EQ(facts, expected) << run;
    // Where the outbox is full, the operations are refused (not acknowledged) until space returns.
    if (outbox_full) {
      EXPECT_LT(acked, 300);
    } else {
      EXPECT_EQ(acked, 300);
    }
  }
}

}  // namespace
}  // namespace corvantis::cache
