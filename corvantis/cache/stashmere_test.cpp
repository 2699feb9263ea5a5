// Tests of the caching layer's shared parts: the settings, the hash embedding, the query cache
// and the local filter.
#include "corvantis/cache/stashmere.hpp"
#include "testing/stashmere_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "corvantis/utils/memory_tools.hpp"
#include "corvantis/vectorstores/providers/flatindexer.hpp"
#include "testing/log_capture.hpp"
#include "testing/support.hpp"

namespace corvantis::cache {
namespace {

using namespace test_support;

// ======================================================================= settings

TEST(CacheSettings, IntegerAndFlagSettingsParseAsTheTableSays) {
  // A row without a value must raise ValueError.
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  };
  // The empty text is among the failures: a variable that is set but empty does not fall back to
  // "128".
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
    // With the variable unset, the answer is whatever default the caller passes, so two callers
    // can get different values from one name.
    EnvGuard g("CV_CACHE_BATCH", std::nullopt);
    EXPECT_EQ(detail::env_int("CV_CACHE_BATCH", "128"), 128);
    EXPECT_EQ(detail::env_int("CV_CACHE_BATCH", "64"), 64);
  }
  struct Flag {
    std::optional<std::string> text;
    bool on;
  };
  // " 1" is off because flags are not trimmed, although " -3 " above is a valid integer. The unset
  // row takes the default "0" and is off as well.
  for (const Flag& f : std::vector<Flag>{{"TRUE", true}, {"1", true}, {"Yes", true}, {"on", true}, {" 1", false},
                                         {"0", false}, {"", false}, {std::nullopt, false}}) {
    EnvGuard g("CV_CACHE_VS_LOCAL_DISABLE", f.text);
    EXPECT_EQ(detail::env_flag("CV_CACHE_VS_LOCAL_DISABLE", "0"), f.on) << f.text.value_or("<unset>");
  }
}

// Both settings are read anew at each call, so changing the variable between rows is enough; no
// state has to be reset.
TEST(CacheSettings, FlushIntervalMustBePositiveAndFiniteExitWaitNonNegative) {
  struct Case {
    std::optional<std::string> text;
    std::optional<double> value;
  };
  // The unset row gives the built-in 0.75, whereas "" is an error. "inf" and "nan" must fail
  // whether the parser refuses them or the finite test does.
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
  // "0" is valid here and gives no waiting at exit, while the same text is refused as a flush
  // interval.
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
  // The module configuration is shared by the whole process, so the test clears it first, to see
  // the defaults, and again at the end, to leave nothing for later tests.
  agents::tools::clear_module_config();
  EXPECT_EQ(detail::get_cache_dir(), "./data/cache");
  EXPECT_EQ(detail::get_faiss_index_path(), std::nullopt);
  utils::AgentConfig config;
  // Empty texts must behave exactly like absent ones, for the cache root and the index path alike.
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
    // The three raw texts cover blanks around a path, blanks alone, and a path with an inner
    // space, which must survive.
    config.vector_store.index_path = raw;
    agents::tools::set_module_config(config);
    EXPECT_EQ(detail::get_faiss_index_path(), want) << '"' << raw << '"';
    if (want) {
      // The provider works out its path from the same raw configuration, so this fails if the two
      // ways of trimming ever drift apart. A blank path is left out, as there is no path to
      // compare.
      EXPECT_EQ(*want, vectorstores::providers::FAISSVectorStoreProvider::index_path_for(config));
    }
  }
  agents::tools::clear_module_config();
}

// ======================================================================= hash embedding

TEST(CacheHashEmbeddings, PinnedValuesOfTheDigestCycle) {
  // Each digest byte b becomes b / 255 - 0.5, and the 32 bytes repeat until the dimension is
  // filled.
  detail::HashEmbeddings emb;
  EXPECT_EQ(emb.dim(), 128);
  const std::vector<float> v = emb.embed_query("abc");
  ASSERT_EQ(v.size(), 128u);
  // SHA-256("abc") begins ba 78 16 bf.
  EXPECT_EQ(v[0], static_cast<float>(186.0 / 255.0 - 0.5));
  // The second byte, 0x78, is 120, and 120 / 255 - 0.5 is about -0.0294.
  EXPECT_EQ(v[1], static_cast<float>(120.0 / 255.0 - 0.5));
  EXPECT_EQ(v[2], static_cast<float>(22.0 / 255.0 - 0.5));
  EXPECT_EQ(v[3], static_cast<float>(191.0 / 255.0 - 0.5));
  // A literal pins the first value apart from the formula that the lines above repeat.
  EXPECT_EQ(v[0], 0.229411766f);
  // 128 is four times the digest's 32 bytes, so item 32 equals item 0 and item 127 equals item 31.
  for (size_t i = 32; i < 128; ++i) EXPECT_EQ(v[i], v[i % 32]) << i;
  // The empty text is the cycled digest of no bytes (e3 b0 c4 42 ...), not a zero vector.
  const std::vector<float> e = emb.embed_query("");
  // 0xe3 is 227, which gives about 0.3902.
  EXPECT_EQ(e[0], static_cast<float>(0xe3 / 255.0 - 0.5));
  EXPECT_EQ(e[3], static_cast<float>(0x42 / 255.0 - 0.5));
  // Other dimensions, and embed_documents in order.
  EXPECT_TRUE(detail::HashEmbeddings(0).embed_query("abc").empty());
  // 40 is not a multiple of 32, so the cycle breaks off after eight repeated items: index 39 holds
  // the same byte as index 7.
  const auto d40 = detail::HashEmbeddings(40).embed_query("abc");
  ASSERT_EQ(d40.size(), 40u);
  EXPECT_EQ(d40[39], d40[7]);
  const auto docs = emb.embed_documents({"abc", "", "abc"});
  ASSERT_EQ(docs.size(), 3u);
  // Equal texts give equal vectors wherever they stand in the batch, and each result keeps its
  // input's position.
  EXPECT_EQ(docs[0], v);
  EXPECT_EQ(docs[1], e);
  EXPECT_EQ(docs[2], v);
  // Both bounds are inclusive: byte 0 maps to -0.5 and byte 255 to 0.5.
  for (float x : emb.embed_query("anything at all")) {
    EXPECT_GE(x, -0.5f);
    EXPECT_LE(x, 0.5f);
  }
}

// ======================================================================= query cache

struct FakeWall {
  // Tests move time by changing this field. The clock it hands out captures `this`, so the
  // FakeWall has to outlive the cache that uses it; each test declares it first.
  double t = 1000.0;
  detail::Lru<std::string>::Clock clock() {
    return [this] { return t; };
  }
};

// Starting from an explicit array makes even a one-item key an array, as the prefix tests and the
// tuple display need.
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
  // Recency is followed step by step. After A, B and A again, the oldest key is B, so storing C
  // evicts B.
  lru.set("A", "a1");
  lru.set("B", "b");
  lru.set("A", "a2");  // refreshes A; evicts nothing
  EXPECT_EQ(lru.size(), 2u);
  lru.set("C", "c");
  EXPECT_FALSE(lru.contains("B"));
  // The order of these two reads matters, since each hit moves its key to the newest place: A is
  // now the older of the two.
  EXPECT_EQ(lru.get("A"), "a2");
  EXPECT_EQ(lru.get("C"), "c");
  EXPECT_EQ(logs.count("_LRU.set: capacity reached; evicted oldest key='B'"), 1u);
  // The first store logs size 1/2. The stores of B, of A again and of C log 2/2; the last one
  // shows that the eviction comes before the size is reported.
  EXPECT_EQ(logs.count("_LRU.set: stored key; size=2/2"), 3u);
  // After get(A) the least recently used key is C.
  lru.get("A");
  lru.set(key({"acme", "42", "", "q", 5, ""}), "d");
  EXPECT_FALSE(lru.contains("C"));
  // Asking with contains does not refresh a key: A is still the oldest afterwards, and storing E
  // evicts it.
  EXPECT_TRUE(lru.contains("A"));
  lru.set("E", "e");
  EXPECT_TRUE(logs.contains("evicted oldest key='A'"));
  lru.set("F", "f");
  // The record stored after A is the next to go, and its key is logged in tuple form.
  EXPECT_TRUE(logs.contains("evicted oldest key=('acme', '42', '', 'q', 5, '')"));
}

TEST(CacheLru, TimeToLiveCountsFromTheStoreAndIsNotRenewedByHits) {
  LogCapture logs;
  FakeWall wall;
  detail::Lru<std::string> lru(4, 30, wall.clock());
  lru.set("k", "v");
  // An entry expires only when its age is greater than the ttl. Stored at 1000, it is 30 seconds
  // old at 1030 and still valid.
  wall.t += 30;  // exactly ttl: still a hit
  EXPECT_EQ(lru.get("k"), "v");
  // At 1030.5 the age is 30.5, counted from the store at 1000. Had the hit at 1030 renewed the
  // entry, this would still be a hit.
  wall.t += 0.5;  // older than ttl: miss, removed
  EXPECT_EQ(lru.get("k"), std::nullopt);
  EXPECT_TRUE(logs.contains("_LRU.get: expired entry; deleting and returning miss"));
  EXPECT_FALSE(lru.contains("k"));
  // The expired entry was deleted by the read before, so this second miss is reported as an absent
  // key and not as an expiry.
  EXPECT_EQ(lru.get("k"), std::nullopt);
  EXPECT_TRUE(logs.contains("_LRU.get: miss (key not present)"));
  // Storing again renews; an empty value is a hit.
  lru.set("e", "");
  wall.t += 20;
  // Storing a key again restarts its age. At the read below, the first store is 40 seconds back
  // but the second only 20, so the entry is alive.
  lru.set("e", "");
  wall.t += 20;
  EXPECT_EQ(lru.get("e"), "");
  EXPECT_TRUE(logs.contains("_LRU.get: hit (recency updated)"));
  // A clock set back lets entries live longer.
  wall.t -= 1000;
  // The age is now 20 - 1000 = -980 seconds, which is not above 30, so the entry counts as fresh.
  EXPECT_EQ(lru.get("e"), "");
}

TEST(CacheLru, ZeroAndNegativeTtlAndCapacityBelowOne) {
  FakeWall wall;
  detail::Lru<std::string> zero(4, 0, wall.clock());
  zero.set("k", "v");
  // With a ttl of 0 the age 0 is not greater than the ttl, so a read at the same clock reading
  // hits; one millisecond later it misses.
  EXPECT_EQ(zero.get("k"), "v");  // same clock reading
  wall.t += 0.001;
  EXPECT_EQ(zero.get("k"), std::nullopt);
  detail::Lru<std::string> negative(4, -1, wall.clock());
  negative.set("k", "v");
  // With a ttl of -1 even age 0 is too old, so the entry can never be read back.
  EXPECT_EQ(negative.get("k"), std::nullopt);
  // A capacity below 1 turns the cache off: the store is accepted without an error but keeps
  // nothing.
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
  // The predicate sees the keys from the oldest store to the newest. A throw spares that key and
  // the scan goes on, so one odd key cannot stop the invalidation of the others.
  const size_t removed = lru.invalidate_if([&](const Json& k) {
    seen.push_back(k);
    if (k[2] == "bad") throw utils::ValueError("no int");
    return k[1] == "u";
  });
  // Only the first key is removed: the second threw, and the third belongs to user "x".
  EXPECT_EQ(removed, 1u);
  EXPECT_THAT(seen, ElementsAre(key({"o", "u", "1"}), key({"o", "u", "bad"}), key({"o", "x", "1"})));
  EXPECT_TRUE(lru.contains(key({"o", "u", "bad"})));
  EXPECT_TRUE(lru.contains(key({"o", "x", "1"})));
  EXPECT_TRUE(logs.contains("_LRU.invalidate_if: predicate raised ValueError('no int') for key=('o', 'u', 'bad')"));
  EXPECT_TRUE(logs.contains("_LRU.invalidate_if: removed=1 entries"));
  logs.clear();
  // A pass that removes nothing writes no summary line, hence the cleared log before it.
  EXPECT_EQ(lru.invalidate_if([](const Json&) { return false; }), 0u);
  EXPECT_FALSE(logs.contains("_LRU.invalidate_if: removed="));
}

TEST(CacheLru, AStoreTiedToAGenerationIsRefusedOnceAnInvalidationRan) {
  detail::Lru<std::string> lru(8, 30);
  // The generation is read before a value is fetched and handed back with the store. If an
  // invalidation ran in between, the value may predate the change and must not enter the cache.
  const std::uint64_t g0 = lru.generation();
  EXPECT_TRUE(lru.set_if_generation("a", "1", g0));
  EXPECT_EQ(lru.get("a"), "1");
  // An invalidation counts even when it removes nothing.
  EXPECT_EQ(lru.invalidate_if([](const Json&) { return false; }), 0u);
  const std::uint64_t g1 = lru.generation();
  EXPECT_NE(g1, g0);
  EXPECT_FALSE(lru.set_if_generation("b", "2", g0));
  EXPECT_FALSE(lru.contains("b"));
  // The refusal also protects a key that is already present: its older entry stays and the late
  // value is dropped.
  EXPECT_FALSE(lru.set_if_generation("a", "stale", g0));  // nor replaced
  EXPECT_EQ(lru.get("a"), "1");
  EXPECT_TRUE(lru.set_if_generation("b", "2", g1));
  EXPECT_EQ(lru.get("b"), "2");
  // A plain store ignores generations; a capacity below 1 refuses every store.
  lru.set("c", "3");
  EXPECT_EQ(lru.get("c"), "3");
  detail::Lru<std::string> off(0, 30);
  // The current generation is passed, so the refusal can only come from the capacity.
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
  // The prefix is compared item by item, not as text. It removes the two records that begin with
  // 'acme', '42', but not the one with '4', nor the record that is shorter than the prefix, nor
  // the plain text key.
  lru.invalidate_prefix(key({"acme", "42"}));
  EXPECT_EQ(lru.size(), 3u);
  EXPECT_TRUE(lru.contains(key({"acme", "4", "1", "q", 5, ""})));
  EXPECT_TRUE(lru.contains(key({"acme"})));
  EXPECT_TRUE(logs.contains("_LRU.invalidate_prefix: removed=2 for prefix=('acme', '42')"));
  // An empty prefix matches every record, so only the key that is not an array remains.
  lru.invalidate_prefix(Json::array());
  EXPECT_EQ(lru.keys(), std::vector<Json>{"plain"});
  // The prefix itself must be an array; a bare text is an error and not a one-item prefix.
  EXPECT_THROW(lru.invalidate_prefix("acme"), utils::TypeError);
}

// ======================================================================= local filter

TEST(CacheFilter, TableOfFilterCases) {
  const Json inf = std::numeric_limits<double>::infinity();
  // The name is printed when a row fails, as all rows share one check.
  struct Case {
    const char* name;
    Json meta;
    Json filt;
    bool match;
  };
  // Equality, $ne and $contains compare text forms: 3 equals "3" but not 3.0, and a missing field
  // reads as "None", which contains "on". Ranges compare numbers: 2.0 passes $lte 2, a missing
  // field counts as plus infinity, and text that is no number fails. $and decides before $or and
  // before sibling fields. An empty filter matches, yet as the only branch of $or it does not.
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
  // A logical operator needs a list whose elements are filters; null, a number and a bare text
  // inside the list are all refused.
  EXPECT_THROW(detail::filter_matches(Json::object(), {{"$and", nullptr}}), utils::TypeError);
  EXPECT_THROW(detail::filter_matches(Json::object(), {{"$or", 5}}), utils::TypeError);
  EXPECT_THROW(detail::filter_matches(Json::object(), {{"$and", Json::array({"x"})}}), utils::TypeError);
  // $in takes a list or a text, so a number is an error. The table above has the same fault behind
  // a failing field, where it is never reached.
  EXPECT_THROW(detail::filter_matches(md({{"a", 1}}), {{"a", {{"$in", 5}}}}), utils::TypeError);
  // Metadata that is not an object is an error even with an empty filter, which would otherwise
  // match.
  EXPECT_THROW(detail::filter_matches(Json::array(), Json::object()), utils::TypeError);
  // "$and" stops at its first failure, so a faulty later element is never reached.
  EXPECT_FALSE(detail::filter_matches(md({{"a", 1}}), {{"$and", Json::array({{{"a", 2}}, "x"})}}));
  // $or likewise stops at its first match, so the faulty "x" is not looked at.
  EXPECT_TRUE(detail::filter_matches(md({{"a", 1}}), {{"$or", Json::array({{{"a", 1}}, "x"})}}));
}

}  // namespace
}  // namespace corvantis::cache
