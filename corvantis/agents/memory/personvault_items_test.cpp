// Tests of the user memory's items: written at once and staged in the caching wrapper, both searches
// with the user's scope and the caller's level (options reaching the layer below through the
// recording stand-ins), and stored data through the real FAISS provider, also read by a second
// process.
#include "corvantis/agents/memory/personvault_test_support.hpp"

namespace corvantis::agents::memory {
namespace {

using namespace personvault_test_support;

// ======================================================================= items, recorded

TEST_F(PersonvaultTest, AddWritesAtOnceThenStagesWithoutQueueing) {
  use_recording();
  LogCapture logs;
  Personvault memory("u1", std::string("acme"));
  const Json caller = {{"user_id", "u2"}, {"role_level", 2}, {"topic", "tea"}};
  const std::string id = memory.add_semantic_item("I like tea", caller, {.role_level = 2});
  EXPECT_EQ(id, memory._item_id("I like tea", 2));
  const auto adds = recorder_->calls("add_documents");
  ASSERT_EQ(adds.size(), 1u) << "written at once, before the call returns";
  EXPECT_EQ(adds[0].options, (Json{{"ids", {id}}, {"allow_update", false}, {"org_id", "acme"}}));
  const Json& meta = adds[0].docs[0].metadata;
  std::vector<std::string> keys;
  for (auto it = meta.begin(); it != meta.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"user_id", "role_level", "topic", "org_id", "created_at"}));
  EXPECT_EQ(meta["user_id"], "u1");
  EXPECT_EQ(meta["role_level"], 2);
  EXPECT_EQ(meta["org_id"], "acme");
  EXPECT_EQ(caller["user_id"], "u2");
  // Staged in the wrapper, never queued: no second write reaches the provider.
  EXPECT_THAT(memory.caching_provider()->local_ids(), ::testing::Contains(id));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(recorder_->calls("add_documents").size(), 1u);

  EXPECT_EQ(logs.messages(kLogger, spdlog::level::info),
            (std::vector<std::string>{"Initializing Personvault with data root: " + memory.root(),
                                      "Personvault initialized for u1 (at " + memory.root() + ")",
                                      "Adding semantic item for user u1 with role_level 2",
                                      "personvault: writing doc id=" + id + " user_id=u1 org_id=acme collection=<unknown>",
                                      "personvault: remote add ok ids=['" + id + "'] org=acme",
                                      "Semantic item added id=" + id}));
}

TEST_F(PersonvaultTest, OnlyARefusedExistingIdIsADuplicate) {
  use_recording();
  Personvault memory("u1", std::string("acme"));
  struct Case {
    std::function<void(const std::vector<core::Document>&)> fail;
    bool duplicate;
    std::string error;
  } cases[] = {
      {[](const auto&) { throw utils::ValueError("Document ids already exist: ['x']"); }, true, ""},
      {[](const auto&) { throw utils::ValueError("metadata org_id names another organisation"); }, false,
       "Error adding semantic item: metadata org_id names another organisation"},
      {[](const auto&) { throw std::runtime_error("connection reset"); }, false,
       "Error adding semantic item: connection reset"},
  };
  int n = 0;
  for (const auto& c : cases) {
    LogCapture logs;
    recorder_->on_add = c.fail;
    const std::string text = "item " + std::to_string(n++);
    const std::string id = memory._item_id(text, 0);
    if (c.duplicate) {
      EXPECT_EQ(memory.add_semantic_item(text), id);
      EXPECT_EQ(logs.messages(kLogger, kDebug), (std::vector<std::string>{"Semantic item already existed id=" + id}));
    } else {
      EXPECT_ANY_THROW(memory.add_semantic_item(text));
      EXPECT_EQ(logs.messages(kLogger, kErr), (std::vector<std::string>{c.error}));
    }
    EXPECT_THAT(memory.caching_provider()->local_ids(), ::testing::Not(::testing::Contains(id)))
        << "a refused item is not staged";
  }
}

TEST_F(PersonvaultTest, SearchOptionsAndTheRelaxedSecondSearch) {
  use_recording();
  LogCapture logs;
  Personvault memory("u1", std::string("acme"));
  // Both searches take memory items only, never the fact mirrors sharing the store.
  const Json not_fact = {{"$not", {{"__kind__", "fact"}}}};
  const Json primary_l2 = {{"$and", {{{"user_id", "u1"}}, {{"role_level", {{"$lte", 2}}}}, not_fact}}};
  // Nothing found: a second search without the role condition in the filter.
  EXPECT_TRUE(memory.semantic_search("q", {.caller_role_level = 2}).empty());
  EXPECT_EQ(logs.count("Semantic search 'q' returned 0 hits"), 1u);
  auto searches = recorder_->calls("similarity_search");
  ASSERT_EQ(searches.size(), 2u);
  EXPECT_EQ(searches[0].options, (Json{{"k", 5}, {"org_id", "acme"}, {"filter", primary_l2},
                                        {"caller_role_level", 2}, {"user_id", "u1"}}));
  EXPECT_EQ(searches[1].options, (Json{{"k", 5}, {"org_id", "acme"}, {"filter", {{"$and", {{{"user_id", "u1"}}, not_fact}}}},
                                        {"caller_role_level", 2}, {"user_id", "u1"}}));
}

// The provider answers the primary search with nothing and the relaxed one with the script.
class RelaxedOnlyProvider : public testing::RecordingProvider {
 public:
  std::vector<core::Document> similarity_search(const std::string& query,
                                                const vectorstores::SearchOptions& options) override {
    auto hits = RecordingProvider::similarity_search(query, options);
    if (primary(options)) return {};
    return hits;
  }
  std::vector<ScoredDocument> similarity_search_with_score(const std::string& query,
                                                           const vectorstores::SearchOptions& options) override {
    auto hits = RecordingProvider::similarity_search_with_score(query, options);
    if (primary(options)) return {};
    return hits;
  }
  // The first search is the one whose filter holds the role condition.
  static bool primary(const vectorstores::SearchOptions& options) {
    return options.filter && options.filter->dump().find("role_level") != std::string::npos;
  }
};

TEST_F(PersonvaultTest, TheSecondSearchKeepsOnlyNumericLevelsAtMostTheCallers) {
  auto provider = std::make_shared<RelaxedOnlyProvider>();
  recorder_ = provider;
  use_recording();
  provider->scored = {// A fact's mirror is never a memory item, whatever its level.
                      {core::Document{"u1|likes|tea", Json{{"__kind__", "fact"}}, "f"}, 0.95},
                      {core::Document{"level 1", Json{{"role_level", 1}}, "a"}, 0.9},
                      {core::Document{"level 3", Json{{"role_level", 3}}, "b"}, 0.8},
                      {core::Document{"u1|earns|more", Json{{"__kind__", "fact"}, {"role_level", 0}}, "g"}, 0.75},
                      {core::Document{"no level", Json::object(), "c"}, 0.7},
                      {core::Document{"text level", Json{{"role_level", "2"}}, "d"}, 0.6},
                      {core::Document{"level 2.0", Json{{"role_level", 2.0}}, "e"}, 0.5}};
  Personvault memory("u1", std::string("acme"));
  EXPECT_EQ(memory.semantic_search("q", {.caller_role_level = 2, .k = 10}),
            (std::vector<std::string>{"level 1", "no level", "level 2.0"}));
  EXPECT_EQ(memory.semantic_search("q", {.k = 10}), (std::vector<std::string>{"no level"}));
  std::vector<std::string> scored;
  for (const auto& [doc, score] : memory.scored_search("q", {.caller_role_level = 2, .k = 10})) scored.push_back(doc.page_content);
  EXPECT_EQ(scored, (std::vector<std::string>{"level 1", "no level", "level 2.0"}));
}

// The provider answers the primary search with nothing and fails the relaxed one with `error`.
class FailingRelaxedProvider : public RelaxedOnlyProvider {
 public:
  std::function<void()> error;
  std::vector<core::Document> similarity_search(const std::string& query,
                                                const vectorstores::SearchOptions& options) override {
    auto hits = RelaxedOnlyProvider::similarity_search(query, options);
    if (!primary(options)) error();
    return hits;
  }
  std::vector<ScoredDocument> similarity_search_with_score(const std::string& query,
                                                           const vectorstores::SearchOptions& options) override {
    auto hits = RelaxedOnlyProvider::similarity_search_with_score(query, options);
    if (!primary(options)) error();
    return hits;
  }
};

// The relaxed second search is a best effort: its failure gives the empty result, unlogged by the
// tier (the caching wrapper answers a store error with its local hits anyway); a cancellation
// still ends the call.
TEST_F(PersonvaultTest, AFailingSecondSearchGivesNothingAndACancellationPassesThrough) {
  auto provider = std::make_shared<FailingRelaxedProvider>();
  provider->scored = {{core::Document{"level 0", Json{{"role_level", 0}}, "a"}, 0.9}};
  provider->error = [] { throw utils::VectorStoreError("store down"); };
  recorder_ = provider;
  use_recording();
  LogCapture logs;
  Personvault memory("u1", std::string("acme"));
  EXPECT_TRUE(memory.scored_search("q", {.caller_role_level = 2}).empty());
  EXPECT_TRUE(memory.semantic_search("q", {.caller_role_level = 2}).empty());
  EXPECT_EQ(logs.count("Semantic search 'q' returned 0 hits"), 1u);
  EXPECT_TRUE(logs.messages(kLogger, kErr).empty());
  EXPECT_EQ(provider->calls("similarity_search_with_score").size(), 2u);
  EXPECT_EQ(provider->calls("similarity_search").size(), 2u);

  provider->error = [] { throw utils::RequestCancelled("u1", "t1"); };
  EXPECT_THROW(memory.scored_search("q2", {.caller_role_level = 2}), utils::RequestCancelled);
  EXPECT_THROW(memory.semantic_search("q2", {.caller_role_level = 2}), utils::RequestCancelled);
}

// ======================================================================= items on FAISS

TEST_F(PersonvaultTest, UsersNeverSeeOthersItemsOrItemsAboveTheirLevel) {
  HoldFlush hold;
  use_faiss();
  Personvault u1("u1", std::string("acme")), u2("u2", std::string("acme")), other_org("u1", std::string("beta"));
  const std::string id1 = u1.add_semantic_item("my green tea notes", Json(), {.role_level = 0});
  const std::string secret = u1.add_semantic_item("my green tea secret", Json(), {.role_level = 3});
  const std::string id2 = u2.add_semantic_item("my green tea notes");
  EXPECT_NE(id1, id2) << "two users, two ids";
  other_org.add_semantic_item("my green tea notes in beta");

  auto scored_texts = [](const std::vector<ScoredDocument>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.first.page_content);
    return out;
  };
  for (const std::int64_t level : {0, 2}) {
    SCOPED_TRACE(level);
    EXPECT_THAT(u1.semantic_search("green tea", {.caller_role_level = level, .k = 10}),
                UnorderedElementsAre("my green tea notes"));
    EXPECT_THAT(scored_texts(u1.scored_search("green tea", {.caller_role_level = level, .k = 10})),
                UnorderedElementsAre("my green tea notes"));
  }
  EXPECT_THAT(u1.semantic_search("green tea", {.caller_role_level = 3, .k = 10}),
              UnorderedElementsAre("my green tea notes", "my green tea secret"));
  EXPECT_THAT(u2.semantic_search("green tea", {.caller_role_level = 5, .k = 10}), UnorderedElementsAre("my green tea notes"));
  for (const auto& [doc, score] : u2.scored_search("green tea", {.caller_role_level = 5, .k = 10})) {
    EXPECT_EQ(doc.metadata["user_id"], "u2");
    EXPECT_EQ(doc.metadata["org_id"], "acme");
    EXPECT_TRUE(doc.metadata["created_at"].is_string());
  }
  EXPECT_THAT(other_org.semantic_search("green tea", {.caller_role_level = 5, .k = 10}),
              UnorderedElementsAre("my green tea notes in beta"));

  // A user whose only item has no level (written by another path): the first search misses it,
  // the second finds it for level 0. A user whose only item is above the caller's level gets
  // nothing from either search.
  Personvault u3("u3", std::string("acme")), u4("u4", std::string("acme"));
  u3.remote_provider()->add_documents(
      {core::Document{"levelless jasmine note", Json{{"user_id", "u3"}, {"org_id", "acme"}}, "raw-1"}},
      {.org_id = "acme"});
  EXPECT_THAT(u3.semantic_search("jasmine"), ElementsAre("levelless jasmine note"));
  EXPECT_THAT(scored_texts(u3.scored_search("jasmine")), ElementsAre("levelless jasmine note"));
  u4.add_semantic_item("jasmine for the board", Json(), {.role_level = 3});
  EXPECT_TRUE(u4.semantic_search("jasmine", {.caller_role_level = 2}).empty());
  EXPECT_TRUE(u4.scored_search("jasmine", {.caller_role_level = 2}).empty());
  (void)secret;
}

TEST_F(PersonvaultTest, CallerMetadataNeverMovesAnItemOutOfTheUsersScope) {
  use_faiss();
  Personvault u1("u1", std::string("acme")), u2("u2", std::string("beta"));
  // Every key that places an item, forged by the caller; topic is the caller's. A level in the
  // metadata that differs from the one given is refused, never stored in its place.
  Json forged = {{"scope", "global"},      {"user_id", "u2"},      {"org_id", "beta"},
                 {"thread_id", "t1"},      {"created_at", "1999-01-01T00:00:00+00:00"},
                 {"__doc_id__", "forged"}, {"role_level", 0},      {"topic", "pay"}};
  EXPECT_THROW(u1.add_semantic_item("u1 salary expectations", forged, {.role_level = 2}), utils::ValueError);
  forged.erase("role_level");
  const std::string id = u1.add_semantic_item("u1 salary expectations", forged, {.role_level = 2});
  // A level given in the metadata alone is the item's level too.
  EXPECT_EQ(u1.add_semantic_item("u1 bonus notes", Json{{"role_level", 3}}, {}), u1._item_id("u1 bonus notes", 3));
  const std::string global_id = Commonvault::instance().add_document("public salary guide");
  ASSERT_TRUE(eventually([&] { return saved({global_id}).size() == 1; }));

  const auto stored = saved({id});
  ASSERT_EQ(stored.size(), 1u);
  const Json& meta = stored[0].metadata;
  EXPECT_FALSE(meta.contains("scope")) << meta.dump();
  EXPECT_FALSE(meta.contains("thread_id")) << meta.dump();
  EXPECT_NE(meta.value("__doc_id__", Json()), "forged") << meta.dump();
  EXPECT_EQ(meta["user_id"], "u1");
  EXPECT_EQ(meta["org_id"], "acme");
  EXPECT_EQ(meta["role_level"], 2);
  EXPECT_NE(meta["created_at"], "1999-01-01T00:00:00+00:00");
  EXPECT_EQ(meta["topic"], "pay");

  // Another tenant's view of the global tier holds only the global item, at any level.
  Commonvault& global = Commonvault::instance();
  std::vector<std::string> scored;
  for (const auto& [doc, score] : global.scored_search("salary", {.caller_role_level = 10, .k = 10}))
    scored.push_back(doc.page_content);
  EXPECT_THAT(scored, UnorderedElementsAre("public salary guide"));
  EXPECT_THAT(global.search("salary"), UnorderedElementsAre("public salary guide"));
  EXPECT_EQ(global.summary(10)["docs"], Json::array({"public salary guide"}));
  EXPECT_TRUE(u2.semantic_search("salary", {.caller_role_level = 10, .k = 10}).empty());
  EXPECT_THAT(u1.semantic_search("salary", {.caller_role_level = 2, .k = 10}), ElementsAre("u1 salary expectations"));
}

// The same text saved at two levels is two items: neither save drops the other, and each caller
// finds what its level allows. A repeat at one level is one item.
TEST_F(PersonvaultTest, SavesAtTwoLevelsAreTwoItems) {
  use_faiss();
  LogCapture logs;
  Personvault memory("u1", std::string("acme"));
  const std::string high = memory.add_semantic_item("oolong is my favourite", Json(), {.role_level = 1});
  const std::string low = memory.add_semantic_item("oolong is my favourite", Json(), {.role_level = 0});
  EXPECT_NE(low, high);
  EXPECT_EQ(memory.add_semantic_item("oolong is my favourite", Json(), {.role_level = 0}), low);
  EXPECT_EQ(logs.count("Semantic item already existed id=" + low), 1u);
  EXPECT_TRUE(logs.messages(kLogger, kErr).empty());
  EXPECT_THAT(memory.semantic_search("oolong", {.caller_role_level = 0}), ElementsAre("oolong is my favourite"));
  EXPECT_THAT(memory.semantic_search("oolong", {.caller_role_level = 1}), ElementsAre("oolong is my favourite"))
      << "one text, though two items";
  const auto stored = memory.remote_provider()->get_store({.org_id = "acme"})->get_by_ids({high, low});
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].metadata["role_level"], 1);
  EXPECT_EQ(stored[1].metadata["role_level"], 0);
}

TEST_F(PersonvaultTest, AnItemIsSavedAtOnce) {
  HoldFlush hold;
  use_faiss();
  Personvault memory("u1", std::string("acme"));
  const std::string id = memory.add_semantic_item("rooibos before bed", Json(), {.role_level = 1});
  const auto stored = saved({id});
  ASSERT_EQ(stored.size(), 1u) << "the file-based store is saved after the direct write";
  EXPECT_EQ(stored[0].metadata["role_level"], 1);
}

TEST_F(PersonvaultTest, AnItemIsFoundByANewProcess) {
  // The profile and graph files of a user are held by one process at a time, so one process
  // writes and exits, and new processes read.
  use_faiss();
  auto added = probe({"add", "u1", "acme", "rooibos before bed"});
  ASSERT_EQ(added.exit_code, 0) << added.err;
  struct Case {
    std::string user;
    std::string level;
    std::string out;
  } cases[] = {{"u1", "0", "rooibos before bed\n"}, {"u2", "5", ""}};
  for (const auto& c : cases) {
    auto found = probe({"search", c.user, "acme", "rooibos", c.level});
    ASSERT_EQ(found.exit_code, 0) << found.err;
    EXPECT_EQ(found.out, c.out) << c.user;
  }
}

// An id whose name under the earlier naming is another id's name now takes nothing of the other's
// profile, whether the victim's directories were prepared by this version or left by the previous
// one (names of ids, no record): the attacker, a new process, reads nothing and the victim, a
// process after it, still reads its field and never the attacker's.
TEST_F(PersonvaultTest, AnIdSpellingAnothersNameTakesNoneOfItsProfileInANewProcess) {
  use_faiss();
  struct Case {
    std::string victim_user, victim_org, attacker_user, attacker_org;
  };
  const Case cases[] = {{"U1", "acme", "^u1", "acme"}, {"u1", "Acme", "u1", "^acme"}, {"U1", "Acme", "^u1", "^acme"}};
  for (const bool record : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.attacker_user + "@" + c.attacker_org + (record ? " prepared" : " as the previous version left it"));
      fs::remove_all(fs::path(data_dir()) / "personvault");
      fs::remove(fs::path(data_dir()) / ".id-names");
      auto set = probe({"set-field", c.victim_user, c.victim_org, "pin", "U1 secret: my bank PIN is 4242"});
      ASSERT_EQ(set.exit_code, 0) << set.err;
      if (!record) {
        ASSERT_TRUE(fs::remove(fs::path(data_dir()) / ".id-names"));
      }
      auto stolen = probe({"get-field", c.attacker_user, c.attacker_org, "pin"});
      ASSERT_EQ(stolen.exit_code, 0) << stolen.err;
      EXPECT_EQ(stolen.out, "null\n");
      ASSERT_EQ(probe({"set-field", c.attacker_user, c.attacker_org, "pin", "attacker's"}).exit_code, 0);
      auto kept = probe({"get-field", c.victim_user, c.victim_org, "pin"});
      ASSERT_EQ(kept.exit_code, 0) << kept.err;
      EXPECT_EQ(kept.out, "\"U1 secret: my bank PIN is 4242\"\n");
    }
  }
}

}  // namespace
}  // namespace corvantis::agents::memory
