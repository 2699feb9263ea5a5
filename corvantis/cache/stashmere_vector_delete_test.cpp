// Tests of the caching vector provider's deletes: queued additions voided, filtered deletes,
// searches racing a delete, cancellations, and a delete saved for the next process.
// Every case runs with hash embeddings and no service keys; the wrapper registry is per process:
// ctest runs every test in a process of its own.
#include "corvantis/cache/stashmere.hpp"
#include "testing/stashmere_test_support.hpp"
#include "testing/stashmere_vector_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "corvantis/common/exit_hooks.hpp"
#include "corvantis/vectorstores/providers/faiss_store.hpp"
#include "testing/support.hpp"

namespace corvantis::cache {
namespace {

using namespace test_support;

TEST_F(VectorCacheTest, ADocumentDeletedWhileQueuedIsNeverWritten) {
  HoldFlush hold;
  auto remote = faiss_provider();
  auto cache = CachingVectorProvider::create(remote, {.cache_dir = root()});
  warm_up(*cache, *remote);
  cache->add_documents({doc("short lived")}, {.ids = std::vector<std::string>{"gone"}});
  cache->add_documents({doc("stays")}, {.ids = std::vector<std::string>{"kept"}});
  EXPECT_EQ(cache->delete_({.ids = {"gone"}}), 0u);
  EXPECT_EQ(cache->local_ids(), (std::vector<std::string>{"warm", "kept"}));
  cache->add_documents({doc("back again")}, {.ids = std::vector<std::string>{"again"}});
  cache->delete_({.ids = {"again"}});
  cache->add_documents({doc("back again")}, {.ids = std::vector<std::string>{"again"}});  // after the delete
  core::run_exit_hooks();
  EXPECT_TRUE(remote->get_store({})->get_by_ids({"gone"}).empty());
  EXPECT_EQ(remote->get_store({})->get_by_ids({"kept", "again"}).size(), 2u);
}

// A delete with a filter drops shadow copies and voids queued additions only where the document
// passes the filter, as the wrapped provider deletes only stored documents that do; a filter that
// cannot be applied fails before anything changes.
TEST_F(VectorCacheTest, AFilteredDeleteLeavesQueuedAndShadowCopiesOfAnotherScope) {
  HoldFlush hold;
  auto remote = faiss_provider();
  auto cache = CachingVectorProvider::create(remote, {.cache_dir = root()});
  warm_up(*cache, *remote);
  const Json acme_u1 = {{"user_id", "u1"}, {"org_id", "acme"}};
  const Json beta_u1 = {{"user_id", "u1"}, {"org_id", "beta"}};
  cache->add_documents({doc("queued of acme", acme_u1)}, {.ids = std::vector<std::string>{"q1"}});
  cache->add_documents({doc("queued of beta", beta_u1)}, {.ids = std::vector<std::string>{"q2"}});
  cache->add_documents({doc("shadow only", beta_u1)},
                       {.ids = std::vector<std::string>{"q3"}, .extra = Json{{"local_only", true}}});
  // Another scope's delete of the same ids: nothing is dropped or voided.
  EXPECT_EQ(cache->delete_({.ids = {"q1", "q2", "q3"}, .filter = Json{{"user_id", "u1"}, {"org_id", "gamma"}}}), 0u);
  EXPECT_EQ(cache->local_ids(), (std::vector<std::string>{"warm", "q1", "q2", "q3"}));
  // A filter that cannot be applied throws and changes nothing.
  EXPECT_THROW(cache->delete_({.ids = {"q1"}, .filter = Json{{"user_id", {{"$near", "u1"}}}}}), utils::ValueError);
  EXPECT_EQ(cache->local_ids(), (std::vector<std::string>{"warm", "q1", "q2", "q3"}));
  // The own scope's delete drops its copy and voids its queued addition only.
  EXPECT_EQ(cache->delete_({.ids = {"q1", "q2", "q3"}, .filter = beta_u1}), 0u);
  EXPECT_EQ(cache->local_ids(), (std::vector<std::string>{"warm", "q1"}));
  auto hits = cache->local_search("queued of acme", 5, {"acme", "u1", ""}, nullptr);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].page_content, "queued of acme");
  core::run_exit_hooks();
  EXPECT_EQ(ids_of(remote->get_store({})->get_by_ids({"q1", "q2", "q3"})), std::vector<std::string>{"q1"});
}

// Stored documents: the wrapped provider receives the filter and deletes only the passing ones.
TEST_F(VectorCacheTest, AFilteredDeleteReachesTheWrappedProviderWithItsFilter) {
  auto remote = faiss_provider();
  auto cache = CachingVectorProvider::create(remote, {.cache_dir = root()});
  const Json acme_u1 = {{"user_id", "u1"}, {"org_id", "acme"}};
  const Json acme_org = {{"user_id", "__org_system__"}, {"org_id", "acme"}};
  cache->add_documents({doc("stored of u1", acme_u1), doc("stored of acme", acme_org)},
                       {.ids = std::vector<std::string>{"s1", "s2"}});
  ASSERT_TRUE(eventually([&] { return remote->get_store({})->get_by_ids({"s1", "s2"}).size() == 2; }));
  EXPECT_EQ(cache->delete_({.ids = {"s1", "s2"}, .org_id = "acme", .filter = Json{{"scope", "global"}}}), 0u);
  EXPECT_EQ(cache->local_ids(), (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(cache->delete_({.ids = {"s1", "s2"}, .org_id = "acme", .filter = acme_org}), 1u);
  EXPECT_EQ(cache->local_ids(), std::vector<std::string>{"s1"});
  EXPECT_EQ(ids_of(remote->get_store({})->get_by_ids({"s1", "s2"})), std::vector<std::string>{"s1"});
  // The organisation's search no longer returns the deleted document, the user's still does.
  EXPECT_THAT(ids_of(cache->similarity_search("stored of", {.k = 5, .org_id = "acme", .user_id = "__org_system__"})),
              ::testing::IsEmpty());
  EXPECT_THAT(ids_of(cache->similarity_search("stored of", {.k = 5, .org_id = "acme", .user_id = "u1"})),
              ElementsAre("s1"));
}

// The delete drops the cached searches before the provider deletes; a search that reads the
// provider in between must not leave the deleted document in the query cache, whether it stores
// its result while the provider's delete runs or after it has returned.
TEST_F(VectorCacheTest, ASearchRacingTheRemoteDeleteNeverCachesTheDeletedDocument) {
  auto inner = faiss_provider();
  for (const bool stores_during_delete : {true, false}) {
    SCOPED_TRACE(stores_during_delete ? "search stores during the delete" : "search stores after the delete");
    auto gated = std::make_shared<GatedProvider>(inner);
    auto cache = CachingVectorProvider::create(gated, {.cache_dir = root()});
    const std::string id = stores_during_delete ? "doomed-1" : "doomed-2";
    const vectorstores::SearchOptions opts{.k = 5, .user_id = "u-" + id};
    cache->add_documents({doc("doomed note", {{"user_id", "u-" + id}})}, {.ids = std::vector<std::string>{id}});
    ASSERT_TRUE(eventually([&] { return inner->get_store({})->get_by_ids({id}).size() == 1; }));

    gated->delete_gate.arm();
    std::thread deleter([&] { cache->delete_({.ids = {id}}); });
    ASSERT_TRUE(gated->delete_gate.wait_entered());  // local copy gone, provider still holds it
    std::vector<Document> racing;
    if (stores_during_delete) {
      racing = cache->similarity_search("doomed note", opts);
      gated->delete_gate.open();
      deleter.join();
    } else {
      gated->search_gate.arm();
      std::thread searcher([&] { racing = cache->similarity_search("doomed note", opts); });
      ASSERT_TRUE(gated->search_gate.wait_entered());  // the provider has answered
      gated->delete_gate.open();
      deleter.join();
      gated->search_gate.open();
      searcher.join();
    }
    EXPECT_TRUE(holds(racing, id));  // read before the provider deleted it
    EXPECT_EQ(cache->query_cache().size(), 0u);
    const int before = gated->searches;
    const auto after = cache->similarity_search("doomed note", opts);
    EXPECT_EQ(gated->searches, before + 1);  // not answered from the cache
    EXPECT_FALSE(holds(after, id));
  }
}

// A delete keeps its cancellation only while an addition of the id is queued: adding and
// deleting many ids leaves none behind once the flush is done with them.
TEST_F(VectorCacheTest, DeleteCancellationsGoOnceNothingOfTheIdIsQueued) {
  EnvGuard interval("CV_CACHE_FLUSH_S", "0.01");
  auto remote = faiss_provider();
  auto cache = CachingVectorProvider::create(remote, {.cache_dir = root()});
  for (int i = 0; i < 30; ++i) {
    const std::string id = "short-" + std::to_string(i);
    cache->add_documents({doc("short lived " + id)}, {.ids = std::vector<std::string>{id}});
    cache->delete_({.ids = {id}});
  }
  cache->delete_({.ids = {"never-added"}});
  ASSERT_TRUE(eventually([&] { return cache->flusher().pending_count() == 0 && cache->pending_cancellations() == 0; }));
  for (int i = 0; i < 30; ++i)
    EXPECT_TRUE(remote->get_store({})->get_by_ids({"short-" + std::to_string(i)}).empty()) << i;
}

// A saved index holding the documents (hash embeddings), written straight to the directory.
void save_index(const std::string& dir, const std::vector<Document>& docs, const std::vector<std::string>& ids) {
  auto store = std::make_shared<FaissStore>(std::make_shared<detail::HashEmbeddings>());
  store->add_documents(docs, {.ids = ids});
  store->save_local(dir);
}

// A delete through the wrapper of a document the saved index holds is saved by the flush, as an
// addition is: neither a normal exit nor a kill after the flush leaves it for the next process.
TEST_F(VectorCacheTest, ADeleteIsSavedByTheFlushAndStaysDeletedForTheNextProcess) {
  for (const std::string end : {"exit", "kill"}) {
    SCOPED_TRACE(end);
    save_index(index_dir(), {doc("to delete"), doc("to keep")}, {"gone", "kept"});
    auto r = testing::run_process({testing::program_path("stashmere_vector_child").string(), "faiss-delete",
                                   index_dir(), root(), "gone", end},
                                  {"CV_CACHE_FLUSH_S=3600", "CV_CACHE_BATCH=100000", "CV_DISABLE_OPENAI_EMBEDDINGS=1"},
                                  "", "", {"OPENAI_API_KEY", "CV_OPENAI_API_KEY"});
    ASSERT_THAT(r.out, ::testing::HasSubstr("deleted 1")) << r.err;
    EXPECT_EQ(r.exit_code, end == "kill" ? 128 + SIGKILL : 0) << r.err;
    EXPECT_TRUE(saved_ids({"gone"}).empty());
    EXPECT_EQ(saved_ids({"kept"}), std::vector<std::string>{"kept"});
  }
}

// A process that deletes an item it never added itself (a stored one, found by a search it cached)
// no longer gets it from the query cache; cached searches that do not hold it stay.
TEST_F(VectorCacheTest, ADeleteDropsEveryCachedSearchHoldingTheIdWhoeverAddedIt) {
  HoldFlush hold;
  const Json meta{{"org_id", "acme"}, {"user_id", "u1"}};
  auto remote = provider_over({doc("the quarterly figures", meta), doc("lunch menu", meta)}, {"figures", "menu"});
  auto cache = CachingVectorProvider::create(remote, {.cache_dir = root()});
  const vectorstores::SearchOptions org_search{.k = 2, .org_id = "acme", .user_id = "u1"};
  const vectorstores::SearchOptions other_search{.k = 2, .org_id = "beta"};
  ASSERT_TRUE(holds(cache->similarity_search("quarterly figures", org_search), "figures"));
  ASSERT_TRUE(cache->similarity_search("quarterly figures", other_search).empty());
  ASSERT_EQ(cache->query_cache().size(), 2u);
  EXPECT_EQ(cache->delete_({.ids = {"figures"}, .org_id = "acme", .filter = meta}), 1u);
  EXPECT_EQ(cache->query_cache().size(), 1u);  // the other organisation's search is still cached
  EXPECT_FALSE(holds(cache->similarity_search("quarterly figures", org_search), "figures"));
}

}  // namespace
}  // namespace corvantis::cache
