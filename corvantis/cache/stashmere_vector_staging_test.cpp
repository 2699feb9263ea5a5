// Tests of the caching vector provider's staging: the checks before anything is staged, the
// shadow index (capacity, nearest-neighbour index, re-adds) and the organisation option.
// Every case runs with hash embeddings and no service keys; the wrapper registry is per process:
// ctest runs every test in a process of its own.
#include "corvantis/cache/stashmere.hpp"
#include "testing/stashmere_test_support.hpp"
#include "testing/stashmere_vector_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvantis/common/exit_hooks.hpp"
#include "corvantis/common/json_parse.hpp"
#include "corvantis/vectorstores/providers/faiss_store.hpp"
#include "testing/deep_json.hpp"
#include "testing/log_capture.hpp"
#include "testing/support.hpp"

namespace corvantis::cache {
namespace {

using namespace test_support;

TEST_F(VectorCacheTest, AddDocumentsChecksEveryDocumentBeforeStagingAny) {
  auto remote = faiss_provider();
  auto cache = CachingVectorProvider::create(remote, {.cache_dir = root()});
  EXPECT_THROW(cache->add_documents({doc("a"), doc("b")}, {.ids = std::vector<std::string>{"only-one"}}),
               utils::ValueError);
  EXPECT_THROW(cache->add_documents({doc("a"), doc("b", {{"role_level", "high"}})}, {}), utils::ValueError);
  EXPECT_THROW(cache->add_documents({doc("a"), Document{"b", Json::array({1}), std::nullopt}}, {}), utils::TypeError);
  EXPECT_TRUE(cache->local_ids().empty());
  EXPECT_EQ(cache->flusher().pending_count(), 0u);
  // Accepted forms: a null metadata, a real role level (cut), a role level text.
  EXPECT_NO_THROW(cache->add_documents({Document{"n", nullptr, std::nullopt}, doc("r", {{"role_level", 2.7}}),
                                        doc("t", {{"role_level", " 3 "}})},
                                       {}));
  EXPECT_EQ(cache->local_ids().size(), 3u);
}

TEST_F(VectorCacheTest, LocalOnlyStagesWithoutQueueing) {
  LogCapture logs;
  auto remote = faiss_provider();
  auto cache = CachingVectorProvider::create(remote, {.cache_dir = root()});
  const auto ids = cache->add_documents({doc("mine", {{"user_id", "u"}})}, {.extra = Json{{"local_only", true}}});
  EXPECT_EQ(cache->local_ids(), ids);
  EXPECT_TRUE(logs.contains("extra_keys=['local_only']"));
  EXPECT_FALSE(logs.contains("add_documents: staged doc_id="));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(remote->get_store({})->get_by_ids(ids).empty());
}

TEST_F(VectorCacheTest, CapacityTrimsKeepTheNewestAndTheIndexInStep) {
  EnvGuard cap("CV_CACHE_VS_LOCAL_CAP", "3");
  EnvGuard index("CV_CACHE_VS_LOCAL_INDEX", "faiss");
  EnvGuard max_chars("CV_CACHE_VS_LOCAL_MAX_CHARS", "10");
  LogCapture logs;
  auto remote = faiss_provider();
  auto cache = CachingVectorProvider::create(remote, {.cache_dir = root()});
  for (const char* id : {"a", "b", "c", "d"})
    cache->add_documents({doc(std::string("text ") + id)}, {.ids = std::vector<std::string>{id}});
  EXPECT_EQ(cache->local_ids(), (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_EQ(cache->ann_rows(), 3u);
  cache->add_documents({doc("eleven char")}, {.ids = std::vector<std::string>{"long"}});
  EXPECT_TRUE(logs.contains("_stage_local: skipped large doc (len=11 > max=10)"));
  cache->add_documents({doc("ten chars!")}, {.ids = std::vector<std::string>{"ten"}});
  EXPECT_EQ(cache->local_ids(), (std::vector<std::string>{"c", "d", "ten"}));
  cache->delete_({.ids = {"d"}});
  EXPECT_EQ(cache->local_ids(), (std::vector<std::string>{"c", "ten"}));
  EXPECT_EQ(cache->ann_rows(), 2u);
  // The index path maps rows to the right entries after the delete.
  auto hits = cache->local_search("ten chars!", 1, {"", "", ""}, nullptr);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].metadata["__doc_id__"], "ten");
}

// The nearest-neighbour shadow backend gives the same read-your-writes as the linear one: a queued
// document is found in its own scope before the flush, not in another, and not after its delete.
TEST_F(VectorCacheTest, ReadYourWritesOnTheNearestNeighbourShadowIndex) {
  HoldFlush hold;
  EnvGuard index("CV_CACHE_VS_LOCAL_INDEX", "faiss");
  auto remote = faiss_provider();
  auto cache = CachingVectorProvider::create(remote, {.cache_dir = root()});
  ASSERT_EQ(cache->ann_backend(), "faiss");
  warm_up(*cache, *remote);
  const Json mine = {{"org_id", "o1"}, {"user_id", "u1"}};
  const Json theirs = {{"org_id", "o2"}, {"user_id", "u1"}};
  const vectorstores::SearchOptions in_mine{.k = 5, .org_id = "o1", .user_id = "u1"};
  const vectorstores::SearchOptions in_theirs{.k = 5, .org_id = "o2", .user_id = "u1"};
  // Cached empty before the add; the add must drop it.
  EXPECT_FALSE(holds(cache->similarity_search("plums are purple", in_mine), "p1"));
  cache->add_documents({doc("plums are purple", mine)}, {.ids = std::vector<std::string>{"p1"}});
  cache->add_documents({doc("plums are sour", theirs)}, {.ids = std::vector<std::string>{"p2"}});
  ASSERT_TRUE(remote->get_store({})->get_by_ids({"p1", "p2"}).empty());  // still queued
  EXPECT_EQ(cache->ann_rows(), cache->local_ids().size());

  auto hits = cache->similarity_search("plums are purple", in_mine);
  EXPECT_TRUE(holds(hits, "p1"));
  EXPECT_FALSE(holds(hits, "p2"));
  hits = cache->similarity_search("plums are purple", in_theirs);
  EXPECT_FALSE(holds(hits, "p1"));
  EXPECT_TRUE(holds(hits, "p2"));
  EXPECT_TRUE(holds(cache->local_search("plums are purple", 5, {"o1", "u1", ""}, nullptr), "p1"));

  cache->delete_({.ids = {"p1"}});
  EXPECT_EQ(cache->local_ids(), (std::vector<std::string>{"warm", "p2"}));
  EXPECT_EQ(cache->ann_rows(), 2u);
  EXPECT_FALSE(holds(cache->local_search("plums are purple", 5, {"o1", "u1", ""}, nullptr), "p1"));
  EXPECT_FALSE(holds(cache->similarity_search("plums are purple", in_mine), "p1"));
  // The row left behind still maps to its own document.
  hits = cache->local_search("plums are sour", 1, {"o2", "u1", ""}, nullptr);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].metadata["__doc_id__"], "p2");
  core::run_exit_hooks();
  EXPECT_TRUE(remote->get_store({})->get_by_ids({"p1"}).empty());
  EXPECT_EQ(remote->get_store({})->get_by_ids({"p2"}).size(), 1u);
}

// The shadow copy of a re-added id follows what the store does with the addition: with updates
// allowed (the default) both hold the new text; without, both keep the old one, also when only
// the store held it.
TEST_F(VectorCacheTest, TheShadowIndexAndTheStoreAgreeOnAReAdd) {
  auto inner = faiss_provider();
  auto gated = std::make_shared<GatedProvider>(inner);
  auto cache = CachingVectorProvider::create(gated, {.cache_dir = root()});
  auto store_text = [&](const std::string& id) {
    auto got = inner->get_store({})->get_by_ids({id});
    return got.empty() ? std::string() : got[0].page_content;
  };
  auto seen = [&](const std::string& query, const std::string& id) {
    for (const auto& d : cache->similarity_search(query, {.k = 10}))
      if (d.metadata.value("__doc_id__", std::string()) == id || d.id == id) return d.page_content;
    return std::string();
  };
  const vectorstores::AddDocumentsOptions x{.ids = std::vector<std::string>{"x"}};  // defaults
  const vectorstores::AddDocumentsOptions y{.ids = std::vector<std::string>{"y"}, .allow_update = false};
  const vectorstores::AddDocumentsOptions z{.ids = std::vector<std::string>{"z"}, .allow_update = false};
  cache->add_documents({doc("x version one")}, x);
  cache->add_documents({doc("y version one")}, y);
  inner->add_documents({doc("z version one")}, {.ids = std::vector<std::string>{"z"}});  // in the store only
  ASSERT_TRUE(eventually([&] { return store_text("x") == "x version one" && store_text("y") == "y version one"; }));
  ASSERT_TRUE(eventually([&] { return cache->flusher().pending_count() == 0; }));

  gated->add_gate.arm();  // the flush of the re-adds waits here
  cache->add_documents({doc("x version two")}, x);
  cache->add_documents({doc("y version two")}, y);
  cache->add_documents({doc("z version two")}, z);
  ASSERT_TRUE(gated->add_gate.wait_entered());
  // Before the flush: the update is served, the refused re-add of a staged id is not.
  EXPECT_EQ(seen("x version two", "x"), "x version two");
  EXPECT_EQ(seen("y version two", "y"), "y version one");
  EXPECT_EQ(cache->local_ids(), (std::vector<std::string>{"y", "x", "z"}));
  gated->add_gate.open();
  ASSERT_TRUE(eventually([&] { return cache->flusher().pending_count() == 0; }));
  // After it: the same texts, in the store and through the wrapper; the refused copy of z, which
  // only the store held before, has left the shadow index.
  EXPECT_EQ(store_text("x"), "x version two");
  EXPECT_EQ(store_text("y"), "y version one");
  EXPECT_EQ(store_text("z"), "z version one");
  EXPECT_EQ(seen("x version two", "x"), "x version two");
  EXPECT_EQ(seen("y version two", "y"), "y version one");
  EXPECT_EQ(seen("z version two", "z"), "z version one");
  EXPECT_EQ(cache->local_ids(), (std::vector<std::string>{"y", "x"}));
}

// An organisation given only as the option places the document as the store does: found by a
// search of that organisation at once (not by another's), the searches cached before are dropped,
// and after the flush the stored copy carries it. Metadata naming another organisation is refused
// before anything is staged.
TEST_F(VectorCacheTest, AnOrganisationGivenOnlyAsTheOptionPlacesTheDocumentForSearches) {
  HoldFlush hold;
  auto remote = faiss_provider();
  auto cache = CachingVectorProvider::create(remote, {.cache_dir = root()});
  warm_up(*cache, *remote);
  const vectorstores::SearchOptions acme{.k = 3, .org_id = "acme", .user_id = "u1"};
  const vectorstores::SearchOptions beta{.k = 3, .org_id = "beta", .user_id = "u1"};
  EXPECT_TRUE(cache->similarity_search("roadmap", acme).empty());  // cached empty
  const auto ids = cache->add_documents({doc("roadmap for spring", {{"user_id", "u1"}})}, {.org_id = "acme"});
  EXPECT_TRUE(holds(cache->similarity_search("roadmap", acme), ids[0]));
  EXPECT_FALSE(holds(cache->similarity_search("roadmap", beta), ids[0]));
  EXPECT_THROW(cache->add_documents({doc("other", {{"org_id", "beta"}})}, {.org_id = "acme"}), utils::ValueError);
  EXPECT_EQ(cache->local_ids().size(), 2u);  // the warm-up and the roadmap
  core::run_exit_hooks();
  const auto stored = remote->get_store({})->get_by_ids(ids);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].metadata.value("org_id", ""), "acme");
  EXPECT_TRUE(holds(cache->similarity_search("roadmap", acme), ids[0]));
}

// Values are refused where they enter when they nest deeper than any reader takes back: the
// wrapper's additions and the FAISS store's, with nothing staged, queued or stored.
TEST_F(VectorCacheTest, MetadataNestedTooDeepIsRefusedBeforeAnythingIsStaged) {
  HoldFlush hold;
  auto remote = faiss_provider();
  auto cache = CachingVectorProvider::create(remote, {.cache_dir = root()});
  const Json deep = Json::parse(testing::nested_json_objects(core::kMaxStoredValueDepth));  // one level too deep as metadata
  const Json fine = Json::parse(testing::nested_json_objects(core::kMaxStoredValueDepth - 1));
  try {
    cache->add_documents({doc("shallow"), doc("deep", Json{{"x", deep}})}, {});
    ADD_FAILURE() << "no error";
  } catch (const utils::ValueError& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("nests deeper than 256 levels"));
  }
  EXPECT_TRUE(cache->local_ids().empty());
  EXPECT_EQ(cache->flusher().pending_count(), 0u);
  EXPECT_THROW(remote->get_store({})->add_documents({doc("deep", Json{{"x", deep}})}, {}), utils::ValueError);
  EXPECT_THROW(remote->get_store({.org_id = "acme"})->add_documents({doc("deep", Json{{"x", deep}})}, {}),
               utils::ValueError);
  EXPECT_EQ(std::static_pointer_cast<FaissStore>(remote->get_store({}))->size(), 0u);
  const auto ids = cache->add_documents({doc("deep enough", Json{{"x", fine}})}, {});
  core::run_exit_hooks();
  EXPECT_EQ(saved_ids(ids), ids);  // the saved index reads back
}

}  // namespace
}  // namespace corvantis::cache
