// The FAISS provider (real FAISS indexes in temporary directories): the index path, refused indexes,
// organisations sharing one index, filtered deletes, the default embedding against the fake
// service, and the factory.
#include "corvantis/vectorstores/providers/flatindexer_test_support.hpp"

namespace corvantis::vectorstores::providers {
namespace {

using namespace flatindexer_test_support;

// ------------------------------------------------------------------ the provider

TEST(FaissProviderTest, IndexPath) {
  // One configuration is changed step by step and keeps its earlier fields, so the checks walk the
  // fallbacks from the last resort up to an explicit index_path.
  utils::AgentConfig c;
  EXPECT_EQ(FAISSVectorStoreProvider::index_path_for(c), "./faiss_index");
  c.data_dir = "/srv/data";
  EXPECT_EQ(FAISSVectorStoreProvider::index_path_for(c), "/srv/data/faiss_index");
  // Three spaces trim to an empty path, which counts as unset, so the data_dir fallback applies
  // again.
  c.vector_store.index_path = "   ";
  EXPECT_EQ(FAISSVectorStoreProvider::index_path_for(c), "/srv/data/faiss_index");
  c.vector_store.index_path = "  /x/idx \t";
  EXPECT_EQ(FAISSVectorStoreProvider::index_path_for(c), "/x/idx");
  // The ideographic space and the no-break space are not ASCII, so trimming has to recognise
  // Unicode whitespace. A byte-wise ASCII trim would leave them in the directory name.
  c.vector_store.index_path = "\u3000/x/idx\u00a0";
  EXPECT_EQ(FAISSVectorStoreProvider::index_path_for(c), "/x/idx");
  // A path made only of non-ASCII whitespace also has to trim to empty and fall back to data_dir.
  c.vector_store.index_path = "\u00a0\u2003";
  EXPECT_EQ(FAISSVectorStoreProvider::index_path_for(c), "/srv/data/faiss_index");
}

TEST(FaissProviderTest, MissingIndexIsRefused) {
  TempDir dir;
  utils::AgentConfig c;
  c.data_dir = dir.str();
  // Joined the same way as index_path_for joins data_dir, so the messages below can be compared as
  // whole strings.
  const std::string path = (dir.path() / "faiss_index").string();
  LogCapture logs;
  try {
    // Passing an embedder keeps the OpenAI client out of this test, so the missing directory is
    // the only possible cause of the error.
    FAISSVectorStoreProvider p(c, std::make_shared<DigestEmbedder>());
    FAIL();
  } catch (const utils::Error& e) {
    EXPECT_EQ(std::string(e.what()), "FAISS index not found at '" + path + "'. Initialize the index with real data before use.");
  }
  // Comparing the whole list requires exactly one error record. The logged text is shorter than
  // the exception's, which adds the advice to initialize the index.
  EXPECT_EQ(logs.messages(kLogger, spdlog::level::err), std::vector<std::string>{"FAISS index not found at '" + path + "'"});
  EXPECT_FALSE(fs::exists(path)) << "nothing is created";
}

TEST(FaissProviderTest, AFileAtTheIndexPathFailsToLoad) {
  TempDir dir;
  // Something exists at the index path, so the not-found check passes and the failure has to come
  // from the load itself.
  write_text(dir.path() / "faiss_index", "just a file");
  utils::AgentConfig c;
  c.data_dir = dir.str();
  LogCapture logs;
  EXPECT_THROW(FAISSVectorStoreProvider(c, std::make_shared<DigestEmbedder>()), utils::Error);
  // The loading line is logged before the load is tried, which shows that this error is not the
  // missing-index one.
  EXPECT_TRUE(logs.contains("Loading FAISS index from " + (dir.path() / "faiss_index").string()));
}

TEST(FaissProviderTest, CorruptIndexIsRefusedNotHalfLoaded) {
  TempDir dir;
  auto emb = std::make_shared<DigestEmbedder>();
  FaissStore::from_documents(sample_docs(3), emb)->save_local((dir.path() / "idx").string());
  Json j = read_json(dir.path() / "idx" / "index.json");
  // The store holds three documents and its index file is untouched, so the count is the only
  // thing that disagrees. The constructor throws, so no provider exists that could serve part of
  // the index.
  j["count"] = 7;
  write_text(dir.path() / "idx" / "index.json", j.dump());
  utils::AgentConfig c;
  c.vector_store.index_path = (dir.path() / "idx").string();
  EXPECT_THROW(FAISSVectorStoreProvider(c, emb), utils::ValueError);
}

// Two organisations (and documents of neither) on one index: for a caller of each organisation
// and role level, nothing outside its reach comes back from searches, lookups or deletes,
// whatever filter it passes; a call naming no organisation sees the whole store as before.
TEST(FaissProviderTest, OrganisationsSharingOneIndexNeverSeeEachOther) {
  TempDir dir;
  auto emb = std::make_shared<DigestEmbedder>(16);
  std::vector<Document> docs;
  struct Owner {
    Json org;  // null: no org_id key
    std::string tag;
  };
  // The last three owners are near misses of "acme": a trailing space, other letter case, and a
  // list containing the name. They would leak into acme's results if the organisation were
  // compared after trimming, without regard to case, or by membership instead of strict equality.
  const std::vector<Owner> owners{{"acme", "acme"}, {"beta", "beta"}, {nullptr, "none"}, {"acme ", "acme_sp"},
                                  {"ACME", "acme_up"}, {Json::array({"acme"}), "acme_list"}};
  for (const auto& o : owners) {
    // Six owners with four levels each give 24 documents, with ids such as "beta-2" that encode
    // both owner and level.
    for (int level = 0; level <= 3; ++level) {
      Json meta = {{"user_id", "u1"}, {"role_level", level}};
      // The key is left out rather than stored as null, so these documents belong to no
      // organisation.
      if (!o.org.is_null()) meta["org_id"] = o.org;
      docs.push_back(Document{.page_content = "shared text " + o.tag + " " + std::to_string(level),
                              .metadata = meta,
                              .id = o.tag + "-" + std::to_string(level)});
    }
  }
  const fs::path index = dir.path() / "idx";
  // The provider only loads an existing index, so the documents have to be saved to disk before it
  // is constructed.
  FaissStore::from_documents(docs, emb)->save_local(index.string());
  utils::AgentConfig c;
  c.vector_store.index_path = index.string();
  FAISSVectorStoreProvider p(c, emb);

  // Searches return hits by score, so ids are sorted before they are compared as a set.
  auto sorted_ids = [](const std::vector<Document>& ds) {
    auto ids = ids_of(ds);
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  // A caller reaches its own level and those below: expected_for("acme", 2) gives acme-0, acme-1
  // and acme-2. With one-digit levels the list is already in sorted order.
  auto expected_for = [&](const std::string& tag, int level) {
    std::vector<std::string> ids;
    for (int l = 0; l <= level; ++l) ids.push_back(tag + "-" + std::to_string(l));
    return ids;
  };
  // Filters that try to reach past the organisation.
  const std::vector<std::optional<SearchFilter>> filters{
      std::nullopt,
      Json{{"org_id", "beta"}},
      Json{{"$or", Json::array({Json{{"org_id", "beta"}}, Json{{"user_id", "u1"}}})}},
      Json{{"$not", Json{{"org_id", "acme"}}}},
      Json{{"user_id", "u1"}}};
  for (const std::string org : {"acme", "beta"}) {
    for (int level = 0; level <= 3; ++level) {
      const auto expected = expected_for(org, level);
      // k is larger than the 24 documents, so a document absent from the result was filtered out
      // and not cut off by the limit.
      auto got = sorted_ids(p.similarity_search("shared text", {.k = 100, .org_id = org, .caller_role_level = level}));
      EXPECT_EQ(got, expected) << org << " level " << level;
      auto scored = p.similarity_search_with_score("shared text", {.k = 100, .org_id = org, .caller_role_level = level});
      EXPECT_EQ(scored.size(), expected.size());
      for (const auto& f : filters) {
        // These hits are checked for staying within bounds, not for an exact set, because a filter
        // may rightly match nothing: for acme, the filter on org_id "beta" joined with the
        // organisation's own condition leaves no document.
        auto hits = p.similarity_search("shared text",
                                        {.k = 100, .org_id = org, .filter = f, .caller_role_level = level, .user_id = "u1"});
        for (const auto& h : hits) {
          EXPECT_EQ(h.metadata["org_id"], org) << (f ? f->dump() : "no filter");
          EXPECT_LE(h.metadata["role_level"].get<int>(), level);
        }
      }
    }
    // Through the organisation's store: lookups and deletes stop at the organisation.
    auto view = p.get_store({.org_id = org});
    const std::string other = org == "acme" ? "beta" : "acme";
    std::vector<std::string> all_ids;
    for (const auto& d : docs) all_ids.push_back(*d.id);
    // All 24 ids are asked for and only the organisation's four come back. No caller level is
    // involved in this lookup, so all four levels are expected.
    EXPECT_EQ(sorted_ids(view->get_by_ids(all_ids)), expected_for(org, 3));
    // Deletes are tried on the view itself and then through the provider. Both must report 0, and
    // the size of the shared store confirms that nothing went.
    EXPECT_EQ(view->delete_({other + "-0", "none-0", "acme_sp-0", "acme_up-0", "acme_list-0"}), 0u);
    EXPECT_EQ(p.delete_({.ids = {other + "-1", "none-1"}, .org_id = org}), 0u);
    EXPECT_EQ(p.store()->size(), docs.size()) << "nothing of another organisation was deleted";
  }
  // An organisation that owns nothing sees nothing.
  EXPECT_TRUE(p.similarity_search("shared text", {.k = 100, .org_id = "gamma"}).empty());

  // A call naming no organisation behaves as before: the whole store.
  EXPECT_EQ(p.similarity_search("shared text", {.k = 100}).size(), docs.size());
  // An empty org_id means the same as none: the whole store, not an organisation with an empty
  // name.
  EXPECT_EQ(p.similarity_search("shared text", {.k = 100, .org_id = ""}).size(), docs.size());

  // Adds for an organisation: a document without org_id becomes the organisation's, a document
  // naming another organisation is refused, and an id of another organisation is not taken over.
  auto added = p.add_documents({Document{.page_content = "fresh", .metadata = Json{{"user_id", "u2"}}, .id = "acme-new"}},
                               {.org_id = "acme"});
  // Read back through the whole store, which adds no organisation condition, so this sees the
  // org_id that was actually stored.
  EXPECT_EQ(p.store()->get_by_ids(added).at(0).metadata["org_id"], "acme");
  EXPECT_EQ(sorted_ids(p.get_store({.org_id = "beta"})->get_by_ids({"acme-new"})), std::vector<std::string>{});
  EXPECT_THROW(p.add_documents({Document{.page_content = "x", .metadata = Json{{"org_id", "beta"}}, .id = "sneak"}},
                               {.org_id = "acme"}),
               utils::ValueError);
  // This document names no organisation and updates are allowed, so only the present owner of the
  // id can cause the refusal. Without that check an update would replace beta's document with one
  // of acme's.
  EXPECT_THROW(p.add_documents({Document{.page_content = "x", .metadata = Json::object(), .id = "beta-0"}},
                               {.allow_update = true, .org_id = "acme"}),
               utils::ValueError);
  // A refused add must change nothing: beta-0 keeps its owner, and "sneak" was not stored.
  EXPECT_EQ(p.store()->get_by_ids({"beta-0"}).at(0).metadata["org_id"], "beta");
  EXPECT_TRUE(p.store()->get_by_ids({"sneak"}).empty());
  // The organisation's own documents can be deleted through it.
  EXPECT_EQ(p.delete_({.ids = {"acme-new", "beta-2"}, .org_id = "acme"}), 1u);
  // One document was added and one deleted, so the size is back at 24. beta-2 was named in that
  // delete and is still there.
  EXPECT_EQ(p.store()->size(), docs.size());

  // A level given in another form is stored as the integer searches read it as; a document
  // without a level is stored as it came.
  const std::vector<std::pair<Json, Json>> levels{{"5", 5}, {true, 1}, {2.7, 2}, {"high", 0}, {nullptr, 0}, {4, 4}, {1e300, std::numeric_limits<std::int64_t>::max()}, {-1e300, std::numeric_limits<std::int64_t>::min()}};
  // The pairs above cover numeric text ("5" becomes 5), a boolean, a fraction cut to its whole
  // part (2.7 becomes 2), unreadable text and null (both 0), and reals beyond 64 bits, which are
  // held at the nearest integer limit.
  std::vector<Document> leveled;
  for (std::size_t i = 0; i < levels.size(); ++i)
    leveled.push_back(Document{.page_content = "leveled " + std::to_string(i),
                               .metadata = Json{{"role_level", levels[i].first}},
                               .id = "lvl-" + std::to_string(i)});
  leveled.push_back(Document{.page_content = "no level", .metadata = Json::object(), .id = "lvl-none"});
  p.add_documents(leveled, {.org_id = "acme"});
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const Json stored = p.store()->get_by_ids({"lvl-" + std::to_string(i)}).at(0).metadata["role_level"];
    // The type is checked apart from the value because JSON numbers compare by value: a stored 2.0
    // would equal 2 and pass the next check alone.
    EXPECT_TRUE(stored.is_number_integer()) << levels[i].first.dump() << " -> " << stored.dump();
    EXPECT_EQ(stored, levels[i].second) << levels[i].first.dump();
  }
  // No default level is written into a document that came without one.
  EXPECT_FALSE(p.store()->get_by_ids({"lvl-none"}).at(0).metadata.contains("role_level"));
}

// A delete with a filter removes an id only when its document passes the filter, through the whole
// store (no organisation) and through an organisation's view (its own condition joined), and the
// saved store agrees.
TEST(FaissProviderTest, FilteredDeletesLeaveDocumentsOfAnotherScope) {
  TempDir dir;
  auto emb = std::make_shared<DigestEmbedder>(16);
  // The scopes overlap on purpose: x1 and x2 share an organisation, x2 and x4 share a user id, and
  // x3 has neither. A delete that tested only one of the two fields would remove a wrong document.
  const std::vector<Document> docs{
      Document{.page_content = "org item", .metadata = {{"user_id", "__org_system__"}, {"org_id", "acme"}}, .id = "x1"},
      Document{.page_content = "user item", .metadata = {{"user_id", "u1"}, {"org_id", "acme"}}, .id = "x2"},
      Document{.page_content = "global item", .metadata = {{"scope", "global"}}, .id = "x3"},
      Document{.page_content = "beta user item", .metadata = {{"user_id", "u1"}, {"org_id", "beta"}}, .id = "x4"}};
  const fs::path index = dir.path() / "idx";
  FaissStore::from_documents(docs, emb)->save_local(index.string());
  utils::AgentConfig c;
  c.vector_store.index_path = index.string();
  FAISSVectorStoreProvider p(c, emb);
  const std::vector<std::string> all{"x1", "x2", "x3", "x4"};

  // An org of nullopt runs the delete on the whole store, and a name runs it through that
  // organisation's view.
  struct Case {
    std::optional<std::string> org;
    Json filter;
    std::vector<std::string> ids;
  };
  // Every id named, none of the filter's scope: nothing goes.
  const std::vector<Case> misses{
      {std::nullopt, {{"scope", "global"}}, {"x1", "x2", "x4"}},
      {"acme", {{"user_id", "u1"}, {"org_id", "acme"}}, {"x1", "x3", "x4"}},
      {"acme", {{"user_id", "__org_system__"}, {"org_id", "acme"}}, {"x2", "x3", "x4"}},
      {"beta", {{"user_id", "u1"}, {"org_id", "acme"}}, all},  // the view's organisation holds too
      {std::nullopt, {{"user_id", "u1"}, {"org_id", "gamma"}}, all},
  };
  for (const auto& m : misses) {
    // In the beta case the filter asks for acme's u1 documents: x2 passes the filter but not the
    // view's condition, and x4 the reverse, so nothing qualifies.
    EXPECT_EQ(p.delete_({.ids = m.ids, .org_id = m.org, .filter = m.filter}), 0u) << m.filter.dump();
  }
  EXPECT_EQ(p.store()->size(), docs.size());
  // The same rule holds one layer down, on the store without the provider.
  EXPECT_EQ(p.store()->delete_matching(all, Json{{"user_id", "nobody"}}), 0u);

  // Only x2 meets both conditions. x4 has the same user but belongs to beta, and x1 belongs to
  // acme under another user.
  EXPECT_EQ(p.delete_({.ids = all, .org_id = "acme", .filter = Json{{"user_id", "u1"}, {"org_id", "acme"}}}), 1u);
  EXPECT_EQ(p.delete_({.ids = all, .filter = Json{{"scope", "global"}}}), 1u);
  EXPECT_EQ(ids_of(p.store()->get_by_ids(all)), (std::vector<std::string>{"x1", "x4"}));
  // A fresh load reads only what was committed, so this shows that the deletions reached the disk
  // and not just the store in memory.
  p.store()->save_local(index.string());
  EXPECT_EQ(ids_of(FaissStore::load_local(index.string(), emb)->get_by_ids(all)), (std::vector<std::string>{"x1", "x4"}));
}

// The provider's default embedding is the OpenAI client; here it talks to the fake service.
class FaissProviderWithServiceTest : public ::testing::Test {
 protected:
  // The environment has to point at the running service before any embedding client is made, and
  // SetUp runs ahead of each test body.
  void SetUp() override {
    fake.load_script(Json{{"embeddings", {{"dim", 12}}}});
    fake.start();
    key = std::make_unique<EnvGuard>("OPENAI_API_KEY", "sk-Ts4Vk9Jd");
    base = std::make_unique<EnvGuard>("OPENAI_BASE_URL", fake.base_url());
  }
  corvantis::testing::FakeOpenAI fake;
  // Members are destroyed in reverse order, so the environment guards are released before the fake
  // service goes away.
  std::unique_ptr<EnvGuard> key, base;
};

TEST_F(FaissProviderWithServiceTest, LoadsAnIndexTheProjectSaved) {
  TempDir dir;
  const std::string path = (dir.path() / "faiss_index").string();
  {
    std::vector<Document> docs = sample_docs(4, "u1");
    auto more = sample_docs(2, "u2");
    docs.insert(docs.end(), more.begin(), more.end());
    // docs[1] is u1-1, the one document that the level 2 search below must not return.
    docs[1].metadata["role_level"] = 3;
    // Built with the same default embedding the provider creates for itself, so stored vectors and
    // query vectors have the same dimension.
    FaissStore::from_documents(docs, make_openai_embeddings(std::nullopt))->save_local(path);
  }
  utils::AgentConfig c;
  c.data_dir = dir.str();
  LogCapture logs;
  FAISSVectorStoreProvider p(c);
  EXPECT_EQ(logs.count("Loading FAISS index from " + path), 1u);
  bool loaded_line = false;
  // The elapsed time varies, so only the start of the line and its "ms" ending are compared. The
  // size test keeps size() - 2 from wrapping around on a very short message.
  for (const auto& m : logs.messages(kLogger, spdlog::level::info)) {
    if (m.rfind("FAISS index loaded from " + path + " in ", 0) == 0 && m.size() > 2 && m.substr(m.size() - 2) == "ms")
      loaded_line = true;
  }
  EXPECT_TRUE(loaded_line) << logs.all_text();

  // Cleared so that the count below covers only this test's four get_store calls; the fourth is
  // the one inside the expectation.
  logs.clear();
  auto a = p.get_store({});
  auto b = p.get_store({.org_id = ""});
  auto c2 = p.get_store({.org_id = "acme"});
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, p.store()) << "a call naming no organisation gets the whole store";
  EXPECT_NE(a, c2) << "a call naming one gets its view";
  EXPECT_EQ(c2, p.get_store({.org_id = "acme"}));
  EXPECT_EQ(logs.count("FAISSVectorStoreProvider.get_store called"), 4u);

  // Only two documents belong to u2, so k = 10 returns both, and the one whose text equals the
  // query comes first.
  auto mine = p.similarity_search("document number 1", {.k = 10, .user_id = "u2"});
  EXPECT_EQ(ids_of(mine), (std::vector<std::string>{"u2-1", "u2-0"}));
  auto limited = p.similarity_search("document number 1", {.k = 10, .caller_role_level = 2, .user_id = "u1"});
  EXPECT_EQ(limited.size(), 3u) << "the role_level 3 document is hidden from level 2";
  // u1's documents are numbered 0 to 3 and u2's 0 to 1, so only u1-2 has n equal to 2.
  auto filtered = p.similarity_search("q", {.k = 10, .filter = Json{{"n", 2}}});
  EXPECT_EQ(filtered.size(), 1u);

  // Writes through the base reach the shared store; a duplicate id needs allow_update.
  p.add_documents({Document{.page_content = "new", .metadata = Json{{"user_id", "u3"}}, .id = std::nullopt}}, {});
  // Neither document carries an id, yet the second is a duplicate: equal text and metadata must
  // lead to the same id, not a random one.
  EXPECT_THROW(p.add_documents({Document{.page_content = "new", .metadata = Json{{"user_id", "u3"}}, .id = std::nullopt}}, {}),
               utils::ValueError);
  // Six loaded documents and one successful add; the refused add left no trace.
  EXPECT_EQ(p.store()->size(), 7u);
}

TEST_F(FaissProviderWithServiceTest, WithoutConfigWarnsAndUsesLegacySettings) {
  TempDir dir;
  const std::string path = (dir.path() / "legacy_index").string();
  FaissStore::from_documents(sample_docs(2), make_openai_embeddings(std::nullopt))->save_local(path);
  // With no configuration file named, the index path comes from the environment variable set next,
  // whose padding must be trimmed.
  EnvGuard cfg_file("CV_CONFIG_FILE", std::nullopt);
  EnvGuard idx("CV_FAISS_INDEX_PATH", "  " + path + "  ");
  LogCapture logs;
  FAISSVectorStoreProvider p;
  EXPECT_EQ(logs.count("FAISSVectorStoreProvider() without config is deprecated. Pass AgentConfig explicitly."), 1u);
  // Two documents show that the provider opened the index named in the environment and not a
  // default directory.
  EXPECT_EQ(p.store()->size(), 2u);
}

TEST_F(FaissProviderWithServiceTest, TheFactoryBuildsItOncePerConfiguration) {
  TempDir dir;
  FaissStore::from_documents(sample_docs(2), make_openai_embeddings(std::nullopt))->save_local((dir.path() / "faiss_index").string());
  utils::AgentConfig c;
  c.data_dir = dir.str();
  c.vector_store.provider = "faiss";
  // Both calls pass the same configuration, so the second has to return the very same object
  // instead of loading the index again.
  auto p1 = VectorStoreFactory::get_provider(c);
  auto p2 = VectorStoreFactory::get_provider(c);
  ASSERT_TRUE(p1);
  EXPECT_EQ(p1, p2);
  EXPECT_EQ(p1->class_name(), "FAISSVectorStoreProvider");
  EXPECT_EQ(p1->similarity_search("document number 0", {.k = 1}).at(0).id, "u1-0");
  // The factory keeps its provider between calls, while the temporary directory and fake service
  // end with this test, so it is reset last.
  VectorStoreFactory::reset();
}

// Nothing here registers the provider: linking the library has to be enough.
TEST(FaissProviderRegistration, RegisteredWhenTheLibraryLoads) {
  EXPECT_TRUE(VectorStoreFactory::get_provider_cls("faiss").has_value());
}

// There is no index in this directory either, so a ValueError in place of the not-found Error
// means the embedding client is made before the index path is checked.
TEST(FaissProviderWithoutKey, OpenAIClientFailureReachesTheCaller) {
  EnvGuard k1("OPENAI_API_KEY", std::nullopt);
  EnvGuard k2("CV_OPENAI_API_KEY", std::nullopt);
  TempDir dir;
  utils::AgentConfig c;
  c.data_dir = dir.str();
  // The braces matter: with parentheses, this statement would declare a new variable named c,
  // built without a configuration.
  EXPECT_THROW(FAISSVectorStoreProvider{c}, utils::ValueError);
}

}  // namespace
}  // namespace corvantis::vectorstores::providers
