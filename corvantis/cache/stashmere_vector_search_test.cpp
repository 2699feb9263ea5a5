// Tests of the caching vector provider's searches: local and remote copies merged, the query
// cache and its invalidation, scopes on the shadow index and further search options.
// Every case runs with hash embeddings and no service keys; the wrapper registry is per process:
// ctest runs every test in a process of its own.
#include "corvantis/cache/stashmere.hpp"
#include "testing/stashmere_test_support.hpp"
#include "testing/stashmere_vector_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvantis/common/exit_hooks.hpp"
#include "testing/recording_stores.hpp"
#include "testing/support.hpp"

namespace corvantis::cache {
namespace {

using namespace test_support;

TEST_F(VectorCacheTest, LocalAndRemoteCopiesAreMergedOnceByIdDocIdAndDerivedId) {
  auto remote = faiss_provider();
  auto cache = CachingVectorProvider::create(remote, {.cache_dir = root()});
  const auto ids = cache->add_documents({doc("alpha beta", {{"user_id", "u"}}), doc("gamma", {{"user_id", "u"}})},
                                        {.ids = std::vector<std::string>{"id-1", ""}});
  EXPECT_EQ(ids[0], "id-1");
  EXPECT_EQ(ids[1], CachingVectorProvider::det_id("gamma", Json{{"user_id", "u"}}));
  ASSERT_TRUE(eventually([&] { return remote->get_store({})->get_by_ids(ids).size() == 2; }));
  auto hits = cache->similarity_search("alpha beta", {.k = 10, .user_id = "u"});
  EXPECT_EQ(hits.size(), 2u);  // staged and flushed: each once
  const auto hit_ids = ids_of(hits);
  std::set<std::string> unique(hit_ids.begin(), hit_ids.end());
  EXPECT_EQ(unique.size(), 2u);
}

// Copies that carry neither an id nor a "__doc_id__" (as some providers return them) are known by
// the id derived from their text and metadata: a remote copy of a staged document and a repeated
// remote copy are each dropped, documents that differ in text or metadata are all kept.
TEST_F(VectorCacheTest, CopiesWithoutAnyIdAreMergedByTheirDerivedId) {
  auto remote = std::make_shared<testing::RecordingProvider>();
  const Json meta = {{"user_id", "u"}};
  Json tagged = meta;
  tagged["topic"] = "fruit";
  remote->scored = {{doc("shared note", meta), 0.9},
                    {doc("shared note", meta), 0.8},
                    {doc("other note", meta), 0.7},
                    {doc("shared note", tagged), 0.6}};
  for (const auto& [d, score] : remote->scored) {
    ASSERT_FALSE(d.id.has_value());
    ASSERT_FALSE(d.metadata.contains("__doc_id__"));
  }
  auto cache = CachingVectorProvider::create(remote, {.cache_dir = root()});
  const auto staged = cache->add_documents({doc("shared note", meta)}, {.extra = Json{{"local_only", true}}});
  ASSERT_EQ(staged, std::vector<std::string>{CachingVectorProvider::det_id("shared note", meta)});

  const auto hits = cache->similarity_search("shared note", {.k = 10, .user_id = "u"});
  ASSERT_EQ(remote->calls("similarity_search").size(), 1u);
  std::vector<std::string> got;
  for (const auto& d : hits) got.push_back(d.page_content + (d.metadata.contains("topic") ? " +topic" : ""));
  // The staged copy first (local hits lead), then the remote documents not seen yet, each once.
  EXPECT_THAT(got, ElementsAre("shared note", "other note", "shared note +topic"));
  EXPECT_EQ(hits[0].metadata.value("__doc_id__", std::string()), staged[0]);

  // Without a staged copy the remote duplicates still collapse to one.
  cache->delete_({.ids = staged});
  ASSERT_TRUE(cache->local_ids().empty());
  const auto remote_only = cache->similarity_search("shared note", {.k = 10, .user_id = "u"});
  got.clear();
  for (const auto& d : remote_only) got.push_back(d.page_content + (d.metadata.contains("topic") ? " +topic" : ""));
  EXPECT_THAT(got, ElementsAre("shared note", "other note", "shared note +topic"));
}

TEST_F(VectorCacheTest, InvalidationByOrganisationUserAndRoleWithWildcards) {
  HoldFlush hold;
  auto remote = faiss_provider();
  auto cache = CachingVectorProvider::create(remote, {.cache_dir = root()});
  struct Search {
    const char* name;
    vectorstores::SearchOptions options;
    bool dropped;  // by a document of o1, u1, role 2
  };
  const std::vector<Search> searches = {
      {"same scope, role 2", {.k = 3, .org_id = "o1", .caller_role_level = 2, .user_id = "u1"}, true},
      {"same scope, role 5", {.k = 3, .org_id = "o1", .caller_role_level = 5, .user_id = "u1"}, true},
      {"same scope, role 1", {.k = 3, .org_id = "o1", .caller_role_level = 1, .user_id = "u1"}, false},
      {"no role given", {.k = 3, .org_id = "o1", .user_id = "u1"}, true},
      {"no user given", {.k = 3, .org_id = "o1", .caller_role_level = 3}, true},
      {"no organisation given", {.k = 3, .caller_role_level = 3, .user_id = "u1"}, true},
      {"nothing given", {.k = 3}, true},
      {"other organisation", {.k = 3, .org_id = "o2", .user_id = "u1"}, false},
      {"other user", {.k = 3, .org_id = "o1", .user_id = "u2"}, false},
  };
  for (const auto& s : searches) cache->similarity_search("q", s.options);
  ASSERT_EQ(cache->query_cache().size(), searches.size());
  auto key = [](const vectorstores::SearchOptions& o) {
    auto sc = CachingVectorProvider::scope_from_options(o);
    return Json::array({sc[0], sc[1], sc[2], "q", static_cast<int>(o.k), ""});
  };
  cache->add_documents({doc("new", {{"org_id", "o1"}, {"user_id", "u1"}, {"role_level", 2}})}, {});
  for (const auto& s : searches) EXPECT_EQ(!cache->query_cache().contains(key(s.options)), s.dropped) << s.name;
  // A delete drops the same entries again (after they are cached anew).
  for (const auto& s : searches) cache->similarity_search("q", s.options);
  const auto id = CachingVectorProvider::det_id("new", Json{{"org_id", "o1"}, {"user_id", "u1"}, {"role_level", 2}});
  cache->delete_({.ids = {id}});
  for (const auto& s : searches) EXPECT_EQ(!cache->query_cache().contains(key(s.options)), s.dropped) << s.name;
  EXPECT_TRUE(cache->local_ids().empty());
}

// A search that overlaps an invalidation (an addition or a delete in its scope) returns what it
// found but does not cache it: the next search asks the provider and sees the change.
TEST_F(VectorCacheTest, ASearchOverlappingAnInvalidationDoesNotCacheItsResult) {
  auto inner = faiss_provider();
  for (const std::string change : {"add", "delete"}) {
    SCOPED_TRACE(change);
    auto gated = std::make_shared<GatedProvider>(inner);
    auto cache = CachingVectorProvider::create(gated, {.cache_dir = root()});
    const std::string user = "u-" + change, old_id = "old-" + change, new_id = "new-" + change;
    const vectorstores::SearchOptions opts{.k = 5, .user_id = user};
    cache->add_documents({doc("shared topic old", {{"user_id", user}})}, {.ids = std::vector<std::string>{old_id}});
    ASSERT_TRUE(eventually([&] { return inner->get_store({})->get_by_ids({old_id}).size() == 1; }));

    gated->search_gate.arm();
    std::vector<Document> overlapping;
    std::thread searcher([&] { overlapping = cache->similarity_search("shared topic", opts); });
    ASSERT_TRUE(gated->search_gate.wait_entered());
    if (change == "add") {
      cache->add_documents({doc("shared topic new", {{"user_id", user}})}, {.ids = std::vector<std::string>{new_id}});
    } else {
      cache->delete_({.ids = {old_id}});
    }
    gated->search_gate.open();
    searcher.join();
    EXPECT_TRUE(holds(overlapping, old_id));
    EXPECT_FALSE(holds(overlapping, new_id));
    EXPECT_EQ(cache->query_cache().size(), 0u);

    const int before = gated->searches;
    const auto fresh = cache->similarity_search("shared topic", opts);
    EXPECT_EQ(gated->searches, before + 1);
    EXPECT_EQ(holds(fresh, new_id), change == "add");
    EXPECT_EQ(holds(fresh, old_id), change == "add");
    // That result was stored: the same search is now a hit.
    EXPECT_EQ(cache->query_cache().size(), 1u);
    cache->similarity_search("shared topic", opts);
    EXPECT_EQ(gated->searches, before + 1);
  }
}

// Nearer documents of other scopes fill the nearest-neighbour candidates; the caller's own queued
// document is still found, locally and through the cached search.
TEST_F(VectorCacheTest, OtherScopesDoNotHideTheCallersOwnOnTheNearestNeighbourShadowIndex) {
  HoldFlush hold;
  EnvGuard index("CV_CACHE_VS_LOCAL_INDEX", "faiss");
  auto remote = faiss_provider();
  auto cache = CachingVectorProvider::create(remote, {.cache_dir = root()});
  ASSERT_EQ(cache->ann_backend(), "faiss");
  warm_up(*cache, *remote);
  std::vector<Document> others;
  for (int i = 0; i < 20; ++i) others.push_back(doc("the query text", {{"org_id", "other"}, {"n", i}}));
  cache->add_documents(others, {});
  cache->add_documents({doc("something else entirely", {{"org_id", "mine"}})}, {.ids = std::vector<std::string>{"own"}});
  for (int k : {1, 3}) {
    SCOPED_TRACE(k);
    auto hits = cache->local_search("the query text", k, {"mine", "", ""}, nullptr);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].metadata["__doc_id__"], "own");
    EXPECT_TRUE(holds(cache->similarity_search("the query text", {.k = k, .org_id = "mine"}), "own"));
  }
  // Where the candidates hold enough of the caller's documents they are the answer, best first.
  auto hits = cache->local_search("the query text", 2, {"other", "", ""}, nullptr);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].page_content, "the query text");
}

TEST_F(VectorCacheTest, TheLinearSearchTestsScopeBeforeRanking) {
  auto remote = faiss_provider();
  auto cache = CachingVectorProvider::create(remote, {.cache_dir = root()});
  std::vector<Document> others;
  for (int i = 0; i < 20; ++i) others.push_back(doc("the query text", {{"org_id", "other"}, {"n", i}}));
  cache->add_documents(others, {});
  cache->add_documents({doc("something else entirely", {{"org_id", "mine"}})}, {});
  auto hits = cache->local_search("the query text", 3, {"mine", "", ""}, nullptr);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].page_content, "something else entirely");
  // Filters too, and the cut to at most 10.
  EXPECT_EQ(cache->local_search("the query text", 25, {"other", "", ""}, nullptr).size(), 10u);
  // n 18 and 19, and the document without n (a missing field counts as +infinity).
  EXPECT_EQ(cache->local_search("the query text", 5, {"", "", ""}, Json{{"n", {{"$gte", 18}}}}).size(), 3u);
}

// Further search options (SearchOptions::extra) are equality conditions for the providers: the
// shadow index applies them the same way, and a search with other ones is not answered from
// another's cached result.
TEST_F(VectorCacheTest, FurtherSearchOptionsNarrowTheShadowSearchAndTheCacheKey) {
  HoldFlush hold;
  auto remote = faiss_provider();
  auto cache = CachingVectorProvider::create(remote, {.cache_dir = root()});
  warm_up(*cache, *remote);
  const Json t1 = {{"user_id", "u1"}, {"thread_id", "t1"}};
  const Json t2 = {{"user_id", "u1"}, {"thread_id", "t2"}};
  cache->add_documents({doc("notes about the garden", t1)}, {.ids = std::vector<std::string>{"d1"}});
  auto in = [](const char* thread) {
    return vectorstores::SearchOptions{.k = 5, .user_id = "u1", .extra = Json{{"thread_id", thread}}};
  };
  // Queued only: the shadow index answers, and only for its own thread.
  EXPECT_TRUE(holds(cache->similarity_search("notes about the garden", in("t1")), "d1"));
  EXPECT_FALSE(holds(cache->similarity_search("notes about the garden", in("t2")), "d1"));
  EXPECT_TRUE(cache->local_search("notes about the garden", 5, {"", "u1", ""}, nullptr, Json{{"thread_id", "t2"}}).empty());
  core::run_exit_hooks();  // both written to the provider
  cache->add_documents({doc("notes about the garden too", t2)},
                       {.ids = std::vector<std::string>{"d2"}, .extra = Json{{"local_only", true}}});
  remote->add_documents({doc("notes about the garden too", t2)}, {.ids = std::vector<std::string>{"d2"}});
  // Cached one after the other: each search keeps to its own thread.
  auto first = cache->similarity_search("notes about the garden", in("t1"));
  auto second = cache->similarity_search("notes about the garden", in("t2"));
  EXPECT_TRUE(holds(first, "d1"));
  EXPECT_FALSE(holds(first, "d2"));
  EXPECT_TRUE(holds(second, "d2"));
  EXPECT_FALSE(holds(second, "d1"));
  EXPECT_EQ(cache->query_cache().size(), 2u);
  // And from the cache.
  EXPECT_FALSE(holds(cache->similarity_search("notes about the garden", in("t2")), "d1"));
  EXPECT_EQ(cache->query_cache().size(), 2u);
}

}  // namespace
}  // namespace corvantis::cache
