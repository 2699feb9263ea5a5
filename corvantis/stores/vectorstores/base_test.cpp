/*
 * Runs the shared provider and store behaviour through in-memory implementations: adding,
 * deleting, searching and optional operations. Documents go in through a provider, which picks the
 * store by organisation ("global" when none is given), and the tests then look at that store
 * directly to see what was kept. The store also records the last k and filter it was asked for, so
 * a test can check what the base passed down as well as what came back. Each test builds its own
 * provider or store, so no documents carry over between them.
 */
#include "corvantis/stores/vectorstores/base.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "corvantis/common/exceptions.hpp"
#include "testing/memory_store_test_fixture.hpp"

namespace corvantis::vectorstores {
namespace {

using testdata::MemoryProvider;

Document doc(const std::string& text, Json meta = Json::object(), std::optional<std::string> id = std::nullopt) {
  return Document{.page_content = text, .metadata = std::move(meta), .id = std::move(id)};
}

std::vector<std::string> texts(const std::vector<Document>& docs) {
  std::vector<std::string> out;
  for (const auto& d : docs) out.push_back(d.page_content);
  return out;
}

// Shows where an id comes from: a list in the options names the documents by position, a
// document's own id is kept, and a document with neither gets a hash of its text, user and
// organisation. The user and organisation for that hash are read here from the metadata, since the
// options are empty.
TEST(VectorStoreBase, AddDocumentsChoosesIds) {
  MemoryProvider p;
  auto ids = p.add_documents({doc("alpha", {{"user_id", "u1"}, {"org_id", "o1"}}), doc("beta", {}, "given-id")}, {});
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], VectorStore::deterministic_id("alpha", "u1", "o1"));
  EXPECT_EQ(ids[1], "given-id");
  auto explicit_ids = p.add_documents({doc("gamma")}, {.ids = std::vector<std::string>{"x1"}});
  EXPECT_EQ(explicit_ids, std::vector<std::string>{"x1"});
  // Results are expected in the order of the request: "x1" comes first although it was stored
  // after "given-id".
  auto stored = p.store("global")->get_by_ids({"x1", "given-id"});
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].page_content, "gamma");
  EXPECT_EQ(stored[0].id, "x1");
}

TEST(VectorStoreBase, DuplicateIdIsRefusedUnlessUpdating) {
  MemoryProvider p;
  p.add_documents({doc("original")}, {.ids = std::vector<std::string>{"d1"}});
  try {
    // The taken id stands second on purpose. Code that wrote each document as it checked it would
    // already have stored "d2" when it reached "d1", and the size check below would see 2 instead
    // of 1.
    p.add_documents({doc("replacement"), doc("other")}, {.ids = std::vector<std::string>{"d2", "d1"}});
    FAIL() << "expected ValueError";
  } catch (const utils::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("already exist"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("'d1'"), std::string::npos) << e.what();
  }
  // Nothing of the refused call was stored.
  EXPECT_EQ(p.store("global")->size(), 1u);
  EXPECT_EQ(p.store("global")->get_by_ids({"d1"})[0].page_content, "original");

  // With allow_update the same id overwrites in place, so the size stays at 1 while the text
  // changes.
  p.add_documents({doc("replacement")}, {.ids = std::vector<std::string>{"d1"}, .allow_update = true});
  EXPECT_EQ(p.store("global")->size(), 1u);
  EXPECT_EQ(p.store("global")->get_by_ids({"d1"})[0].page_content, "replacement");
}

// Ids need to be unique within one organisation's store, not across stores. "d1" can therefore
// live in both o1 and o2, and the third call fails because it returns to o1.
TEST(VectorStoreBase, DuplicateCheckIsPerOrganisation) {
  MemoryProvider p;
  p.add_documents({doc("a")}, {.ids = std::vector<std::string>{"d1"}, .org_id = "o1"});
  EXPECT_NO_THROW(p.add_documents({doc("a")}, {.ids = std::vector<std::string>{"d1"}, .org_id = "o2"}));
  EXPECT_THROW(p.add_documents({doc("a")}, {.ids = std::vector<std::string>{"d1"}, .org_id = "o1"}), utils::ValueError);
}

// The id list must match the documents one to one and hold no repeats: one id for two documents is
// refused, and so is "x" given twice within a single call. The final size of 0 shows that no
// refused call left a part of its documents behind.
TEST(VectorStoreBase, MalformedIdListsAreValueErrors) {
  MemoryProvider p;
  EXPECT_THROW(p.add_documents({doc("a"), doc("b")}, {.ids = std::vector<std::string>{"x"}}), utils::ValueError);
  EXPECT_THROW(p.add_documents({doc("a"), doc("b")}, {.ids = std::vector<std::string>{"x", "x"}}), utils::ValueError);
  EXPECT_THROW(p.add_documents({doc("a")}, {.ids = std::vector<std::string>{""}}), utils::ValueError);
  EXPECT_EQ(p.store("global")->size(), 0u);
  // Adding no documents is a valid call that returns no ids, not an error.
  EXPECT_TRUE(p.add_documents({}, {}).empty());
}

TEST(VectorStoreBase, DeleteRemovesFromTheOrganisationsStore) {
  MemoryProvider p;
  p.add_documents({doc("a"), doc("b")}, {.ids = std::vector<std::string>{"1", "2"}, .org_id = "o1"});
  // The result counts documents actually removed, not ids requested: two ids go in, one is
  // unknown, and 1 comes back.
  EXPECT_EQ(p.delete_({.ids = {"1", "missing"}, .org_id = "o1"}), 1u);
  EXPECT_EQ(p.store("o1")->size(), 1u);
  EXPECT_EQ(p.delete_({.ids = {"2"}}), 0u);  // the global store does not hold it
  EXPECT_EQ(p.delete_({}), 0u);
}

// A delete with a filter removes only the ids whose document passes it (the base's look-up form,
// for stores without a one-step delete_matching); without one, or with an empty one, every id.
TEST(VectorStoreBase, FilteredDeleteRemovesOnlyPassingDocuments) {
  MemoryProvider p;
  p.add_documents({doc("mine", {{"user_id", "u1"}, {"org_id", "o1"}}), doc("theirs", {{"user_id", "u2"}, {"org_id", "o1"}}),
                   doc("bare")},
                  {.ids = std::vector<std::string>{"a", "b", "c"}, .org_id = "o1"});
  const Json u1 = {{"user_id", "u1"}, {"org_id", "o1"}};
  // Nothing passes here: "b" belongs to u2, "c" has no metadata to match, and "missing" is not
  // stored. A document that lacks a filtered key thus counts as not matching.
  EXPECT_EQ(p.delete_({.ids = {"b", "c", "missing"}, .org_id = "o1", .filter = u1}), 0u);
  EXPECT_EQ(p.store("o1")->size(), 3u);
  // Both ids exist but just "a" has user u1, so one document goes and "b" stays with "c".
  EXPECT_EQ(p.delete_({.ids = {"a", "b"}, .org_id = "o1", .filter = u1}), 1u);
  EXPECT_EQ(texts(p.store("o1")->get_by_ids({"a", "b", "c"})), (std::vector<std::string>{"theirs", "bare"}));
  // A value of another type is not equal ("1" is not 1).
  p.add_documents({doc("numbered", {{"n", 1}})}, {.ids = std::vector<std::string>{"d"}, .org_id = "o1"});
  EXPECT_EQ(p.delete_({.ids = {"d"}, .org_id = "o1", .filter = Json{{"n", "1"}}}), 0u);
  // A filter has to be a JSON object; an array is refused with an error instead of being treated
  // as a filter that matches nothing.
  EXPECT_THROW(p.delete_({.ids = {"d"}, .org_id = "o1", .filter = Json::array({1})}), utils::TypeError);
  // An empty object sets no condition, so "b" and "d" both go whatever their metadata, leaving "c"
  // as the single document.
  EXPECT_EQ(p.delete_({.ids = {"b", "d"}, .org_id = "o1", .filter = Json::object()}), 2u);
  EXPECT_EQ(p.store("o1")->size(), 1u);
}

// Every narrowing option is tried against the same three documents in o1, with k at 10 so that a
// smaller result comes from the filter and not from the limit. The document in o2 matches the
// query too and would show up if stores were mixed.
TEST(VectorStoreBase, SearchAppliesFilterUserExtrasAndOrganisation) {
  MemoryProvider p;
  p.add_documents({doc("apple pie", {{"user_id", "u1"}, {"kind", "food"}}),
                   doc("apple juice", {{"user_id", "u2"}, {"kind", "drink"}}),
                   doc("apple tart", {{"user_id", "u1"}, {"kind", "food"}})},
                  {.org_id = "o1"});
  p.add_documents({doc("apple elsewhere", {{"user_id", "u1"}})}, {.org_id = "o2"});

  EXPECT_EQ(p.similarity_search("apple", {.k = 10, .org_id = "o1"}).size(), 3u);
  // The user_id option works as a condition on the metadata field of the same name, which drops
  // the juice of u2.
  auto by_user = p.similarity_search("apple", {.k = 10, .org_id = "o1", .user_id = "u1"});
  EXPECT_EQ(texts(by_user), (std::vector<std::string>{"apple pie", "apple tart"}));
  auto by_filter = p.similarity_search("apple", {.k = 10, .org_id = "o1", .filter = Json{{"kind", "drink"}}});
  EXPECT_EQ(texts(by_filter), std::vector<std::string>{"apple juice"});
  // `where` is used when `filter` is missing or empty.
  auto by_where = p.similarity_search("apple", {.k = 10, .org_id = "o1", .filter = Json::object(), .where = Json{{"kind", "drink"}}});
  EXPECT_EQ(texts(by_where), std::vector<std::string>{"apple juice"});
  auto by_extra = p.similarity_search("apple", {.k = 10, .org_id = "o1", .extra = Json{{"kind", "food"}}});
  EXPECT_EQ(by_extra.size(), 2u);
  // The extra fields reach the store as its filter, with nothing added: the organisation selects
  // the store and does not appear as a condition.
  EXPECT_EQ(p.store("o1")->last_filter, (Json{{"kind", "food"}}));
  // No organisation: the "global" store.
  EXPECT_TRUE(p.similarity_search("apple", {}).empty());
  EXPECT_EQ(texts(p.similarity_search("apple", {.org_id = "o2"})), std::vector<std::string>{"apple elsewhere"});
}

// The role level test drops hits after or during the search, so the search has to look past
// documents the caller may not see. Sixty level 5 documents share the query's prefix with three
// visible ones; taking just k = 3 candidates and then dropping the hidden ones could return too
// few.
TEST(VectorStoreBase, RoleLevelTestFindsEnoughHitsBehindHigherLevels) {
  MemoryProvider p;
  std::vector<Document> docs;
  for (int i = 0; i < 60; ++i) docs.push_back(doc("aaaa secret " + std::to_string(i), {{"role_level", 5}}));
  docs.push_back(doc("aaaa b public", {{"role_level", 0}}));
  docs.push_back(doc("aaaa c no level"));  // a missing level counts as 0
  docs.push_back(doc("aaaa d level one", {{"role_level", 1}}));
  p.add_documents(docs, {});
  auto hits = p.similarity_search("aaaa", {.k = 3, .caller_role_level = 1});
  ASSERT_EQ(hits.size(), 3u);
  for (const auto& h : hits) EXPECT_LE(agents::memory::role_level_of(h.metadata), 1) << h.page_content;
  // Level 0 sees the public document and the one without a level, which makes 2. Level 10 is above
  // the highest level in use, 5, so the next line expects all 60 + 3 = 63.
  EXPECT_EQ(p.similarity_search("aaaa", {.k = 100, .caller_role_level = 0}).size(), 2u);
  EXPECT_EQ(p.similarity_search("aaaa", {.k = 100, .caller_role_level = 10}).size(), 63u);
}

// A k near the largest int (a model may choose it) asks the store for at least k candidates,
// never for a count that wrapped around.
TEST(VectorStoreBase, RoleLevelSearchWithHugeKAsksForAtLeastK) {
  MemoryProvider p;
  p.add_documents({doc("aaaa public", {{"role_level", 0}}), doc("aaaa secret", {{"role_level", 5}}), doc("aaaa plain")},
                  {});
  // These values overflow a 32-bit int when multiplied by small factors. 536870912 * 4 is
  // 2147483648, one above the largest int. 1342177280 * 4 wraps to 1073741824, which is positive
  // and looks valid but is smaller than k, so a test for negative results alone would not catch
  // it.
  for (const int k : {536870912, 1073741824, 1342177280, 2147483647}) {
    auto hits = p.similarity_search("aaaa", {.k = k, .caller_role_level = 0});
    std::vector<std::string> found = texts(hits);
    // Sorted so that the comparison does not depend on how the two visible documents rank.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"aaaa plain", "aaaa public"})) << k;
    // At least k, not exactly k, because the base may ask for more candidates to make up for those
    // the role level removes.
    EXPECT_GE(p.store("global")->last_k, k) << k;
  }
}

TEST(VectorStoreBase, ScoresAndKBounds) {
  MemoryProvider p;
  p.add_documents({doc("abc"), doc("xyz")}, {});
  auto scored = p.similarity_search_with_score("abc", {.k = 2});
  ASSERT_EQ(scored.size(), 2u);
  // The best hit comes first, and a higher score means a closer match: identical text scores 1.0.
  EXPECT_EQ(scored[0].first.page_content, "abc");
  EXPECT_NEAR(scored[0].second, 1.0, 1e-9);
  EXPECT_GT(scored[0].second, scored[1].second);
  EXPECT_EQ(p.similarity_search("abc", {.k = 1}).size(), 1u);
  EXPECT_TRUE(p.similarity_search("abc", {.k = 0}).empty());
  EXPECT_THROW(p.similarity_search("abc", {.k = -1}), utils::ValueError);
  // The last request the store saw is still k = 1, so neither k = 0 nor k = -1 got as far as the
  // store.
  EXPECT_EQ(p.store("global")->last_k, 1);
}

// The id must be repeatable, or adding the same text again would not be recognised as a duplicate,
// and it must change with each of the three inputs. Joining fields with a bare "|" would not be
// enough: the pairs ("a|b", "c") and ("a", "b|c") both become "a|b|c".
TEST(VectorStoreBase, DeterministicIdDependsOnAllThree) {
  auto id = VectorStore::deterministic_id("hello", "u1", "o1");
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(id, VectorStore::deterministic_id("hello", "u1", "o1"));
  EXPECT_NE(id, VectorStore::deterministic_id("hello", "u2", "o1"));
  EXPECT_NE(id, VectorStore::deterministic_id("hello", "u1", "o2"));
  EXPECT_NE(id, VectorStore::deterministic_id("hello!", "u1", "o1"));
  // Moving the separator between fields gives another id.
  EXPECT_NE(VectorStore::deterministic_id("c", "a|b", ""), VectorStore::deterministic_id("c", "a", "b|"));
}

// An operation a provider or store does not offer answers false from its supports_ method and
// throws TypeError when called anyway, so callers can ask first.
TEST(VectorStoreBase, OptionalOperationsAndNames) {
  MemoryProvider p(utils::AgentConfig{}, Json{{"unused", 1}});
  EXPECT_EQ(p.options(), (Json{{"unused", 1}}));
  EXPECT_FALSE(p.supports_verify_connectivity());
  EXPECT_THROW(p.verify_connectivity("global"), utils::TypeError);
  EXPECT_FALSE(p.supports_purge_expired());
  EXPECT_THROW(p.purge_expired(30), utils::TypeError);
  EXPECT_EQ(p.class_name(), "MemoryProvider");
  auto store = p.get_store({});
  EXPECT_EQ(store->class_name(), "MemoryStore");
  EXPECT_FALSE(store->supports_save_local());
  EXPECT_THROW(store->save_local("/tmp/x"), utils::TypeError);
  EXPECT_EQ(store->collection_name(), "");
  // The store obtained above is kept by the provider and counted here.
  EXPECT_EQ(p.cached_store_count(), 1u);
  EXPECT_THROW(MemoryProvider(utils::AgentConfig{}, Json::array()), utils::TypeError);
}

// Uses the store without a provider, so the checks seen here are those of add_texts and the store
// itself. Texts, metadata and ids are matched by position: "i2" must come back with the metadata
// of u2.
TEST(BackingStoreBase, AddTextsBuildsDocuments) {
  testdata::MemoryStore s;
  auto ids = s.add_texts({"one", "two"}, {.metadatas = {Json{{"user_id", "u1"}}, Json{{"user_id", "u2"}}},
                                          .ids = std::vector<std::string>{"i1", "i2"}});
  EXPECT_EQ(ids, (std::vector<std::string>{"i1", "i2"}));
  auto got = s.get_by_ids({"i2"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].metadata["user_id"], "u2");
  // The store's own duplicate refusal reaches the caller.
  EXPECT_THROW(s.add_texts({"again"}, {.ids = std::vector<std::string>{"i1"}}), utils::ValueError);
  // When metadata is given there must be one entry per text, and each entry must be an object. A
  // wrong count is a ValueError, a wrong kind of entry a TypeError.
  EXPECT_THROW(s.add_texts({"a", "b"}, {.metadatas = {Json::object()}}), utils::ValueError);
  EXPECT_THROW(s.add_texts({"a"}, {.metadatas = {Json("text")}}), utils::TypeError);
  // similarity_search defaults to the documents of similarity_search_with_score, filter included.
  auto hits = s.similarity_search("one", {.k = 5, .filter = Json{{"user_id", "u1"}}});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].page_content, "one");
}

}  // namespace
}  // namespace corvantis::vectorstores
