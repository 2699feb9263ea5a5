// The Milvus provider against the fake Milvus REST v2 server: writes as upserts, filtered deletes,
// searches with translated filters and role levels, failures, registration with the factory, and the
// smoke-test program.
#include "corvantis/vectorstores/providers/vellumark_test_support.hpp"

namespace corvantis::vectorstores::providers {
namespace {

using namespace vellumark_test_support;

// ------------------------------------------------------------------ writes and searches

TEST_F(MilvusProviderTest, MissingCollectionSearchesAsEmptyAndIsCreatedOnFirstWrite) {
  MilvusVectorStoreProvider p(config_for(server.uri()));
  EXPECT_TRUE(p.similarity_search("anything", {}).empty());
  EXPECT_FALSE(server.has_collection("acme_global_hash"));
  core::Document d{.page_content = "hello Milvus", .metadata = Json{{"user_id", "u1"}}, .id = std::nullopt};
  auto ids = p.add_documents({d}, {});
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0], VectorStore::deterministic_id("hello Milvus", "u1", ""));
  ASSERT_TRUE(server.has_collection("acme_global_hash"));
  auto desc = *server.describe("acme_global_hash");
  std::vector<std::string> fields;
  for (auto& f : desc["fields"]) fields.push_back(f["name"]);
  EXPECT_EQ(fields, (std::vector<std::string>{"id", "text", "vector", "metadata"}));
  EXPECT_EQ(desc["fields"][0]["type"], "VarChar");
  EXPECT_TRUE(desc["fields"][0]["primaryKey"].get<bool>());
  EXPECT_EQ(desc["fields"][3]["type"], "JSON");
  auto got = p.similarity_search("hello Milvus", {.k = 3});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].page_content, "hello Milvus");
  EXPECT_EQ(got[0].id, ids[0]);
  EXPECT_EQ(got[0].metadata["user_id"], "u1");
}

TEST_F(MilvusProviderTest, WritesWithIdsAreUpserts) {
  MilvusVectorStoreProvider p(config_for(server.uri()));
  core::Document d{.page_content = "fact one", .metadata = Json{{"user_id", "u1"}}, .id = std::nullopt};
  p.add_documents({d}, {.ids = std::vector<std::string>{"fact-1"}});
  try {
    p.add_documents({d}, {.ids = std::vector<std::string>{"fact-1"}});
    FAIL() << "a duplicate id without allow_update is refused";
  } catch (const utils::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("already exist"), std::string::npos);
  }
  d.page_content = "fact one, revised";
  p.add_documents({d}, {.ids = std::vector<std::string>{"fact-1"}, .allow_update = true});
  EXPECT_EQ(server.entity_count("acme_global_hash"), 1u);
  EXPECT_EQ(server.entity("acme_global_hash", "fact-1")->at("text"), "fact one, revised");
  // The store itself writes by upsert: writing the same id twice keeps one entity.
  auto store = p.get_store({});
  store->add_documents({d}, {.ids = std::vector<std::string>{"fact-1"}});
  store->add_texts({"x", "y"}, {.metadatas = {Json{{"k", 1}}, Json{{"k", 2}}}, .ids = std::vector<std::string>{"a", "b"}});
  EXPECT_EQ(server.entity_count("acme_global_hash"), 3u);
  EXPECT_EQ(store->get_by_ids({"b", "zz", "a"}).size(), 2u);
  // Scalar query with a translated filter.
  auto& milvus_store = dynamic_cast<MilvusStore&>(*store);
  Json rows = milvus_store.client().query("acme_global_hash", p.to_milvus_expr(Json{{"k", {{"$gte", 2}}}}), 10);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["id"], "b");
  EXPECT_EQ(rows[0]["metadata"]["k"], 2);
  EXPECT_EQ(p.delete_({.ids = {"a", "zz"}}), 1u);
  EXPECT_EQ(server.entity_count("acme_global_hash"), 2u);
}

// A delete with a filter reads the documents, keeps the ids that pass, and sends a delete naming
// only those ids joined with the filter's translation (values written as escaped literals).
TEST_F(MilvusProviderTest, FilteredDeletesNameOnlyPassingIdsAndTheCondition) {
  MilvusVectorStoreProvider p(config_for(server.uri()));
  const std::string crafted = "u1\" or id != \"";
  const std::vector<std::pair<std::string, Json>> items{
      {"x1", {{"user_id", "__org_system__"}, {"org_id", "acme"}}},
      {"x2", {{"user_id", "u1"}, {"org_id", "acme"}}},
      {"x3", {{"user_id", crafted}, {"org_id", "acme"}}}};
  for (const auto& [id, meta] : items)
    p.add_documents({core::Document{.page_content = "item " + id, .metadata = meta, .id = std::nullopt}},
                    {.ids = std::vector<std::string>{id}, .org_id = "acme"});
  const std::string coll = "acme_acme_hash";
  ASSERT_EQ(server.entity_count(coll), 3u);
  auto delete_requests = [&] {
    std::vector<std::string> filters;
    for (const auto& r : server.requests())
      if (r.path == "/v2/vectordb/entities/delete") filters.push_back(Json::parse(r.body).value("filter", ""));
    return filters;
  };
  server.clear_requests();
  // No document of the scope among the ids (an unsafe key the translation would drop included):
  // nothing is sent.
  EXPECT_EQ(p.delete_({.ids = {"x1", "x2", "x3"}, .org_id = "acme", .filter = Json{{"user_id", "u9"}}}), 0u);
  EXPECT_EQ(p.delete_({.ids = {"x1", "x2", "x3"}, .org_id = "acme", .filter = Json{{"user-id", "u1"}}}), 0u);
  EXPECT_TRUE(delete_requests().empty());
  EXPECT_EQ(server.entity_count(coll), 3u);
  // A value holding quotes is one literal: it selects the document holding exactly that value.
  EXPECT_EQ(p.delete_({.ids = {"x1", "x2", "x3"}, .org_id = "acme", .filter = Json{{"user_id", crafted}}}), 1u);
  // Every delete of an organisation's collection also names the organisation.
  EXPECT_EQ(delete_requests(), std::vector<std::string>{
                                   R"(id in ["x3"] and (metadata["user_id"] == "u1\" or id != \"" and metadata["org_id"] == "acme"))"});
  EXPECT_EQ(p.delete_({.ids = {"x1", "x2"}, .org_id = "acme", .filter = Json{{"user_id", "u1"}, {"org_id", "acme"}}}),
            1u);
  EXPECT_EQ(delete_requests().back(),
            R"(id in ["x2"] and (metadata["user_id"] == "u1" and metadata["org_id"] == "acme" and metadata["org_id"] == "acme"))");
  EXPECT_EQ(server.entity_count(coll), 1u);
  EXPECT_TRUE(server.entity(coll, "x1").has_value());
}

TEST_F(MilvusProviderTest, SearchOptionsBecomeExpressions) {
  MilvusVectorStoreProvider p(config_for(server.uri()));
  // Create the two collections so searches reach the server.
  core::Document d{.page_content = "seed", .metadata = Json{{"user_id", "smoke_user"}}, .id = std::nullopt};
  p.add_documents({d}, {.org_id = "smoke_org"});
  p.add_documents({d}, {});
  struct Case {
    SearchOptions options;
    std::string collection;
    std::string expr;
  };
  const std::vector<Case> cases = {
      {{.org_id = "smoke_org", .filter = Json{{"scope", "global"}}, .user_id = "smoke_user"},
       "acme_smoke_org_hash",
       R"(metadata["scope"] == "global" and metadata["user_id"] == "smoke_user" and metadata["org_id"] == "smoke_org")"},
      {{.filter = Json{{"user_id", "anonymous"}}, .user_id = "smoke_user"}, "acme_global_hash",
       R"(metadata["user_id"] == "smoke_user")"},
      {{.filter = Json::object(), .where = Json{{"user_id", "system"}}}, "acme_global_hash",
       R"(metadata["user_id"] == "system")"},
      {{.filter = Json{{"user_id", "shared"}}, .where = Json{{"user_id", "system"}}}, "acme_global_hash",
       R"(metadata["user_id"] == "shared")"},
      {{.extra = Json{{"role_level", {{"$lte", 3}}}}}, "acme_global_hash", R"(metadata["role_level"] <= 3)"},
      {{}, "acme_global_hash", ""},
      {{.org_id = "", .filter = Json("metadata[\"x\"] == 1")}, "acme_global_hash", ""},
      {{.caller_role_level = 2}, "acme_global_hash", R"(metadata["role_level"] <= 2)"},
      {{.org_id = "smoke_org", .filter = Json{{"scope", "global"}}, .caller_role_level = 2, .user_id = "smoke_user"},
       "acme_smoke_org_hash",
       R"(metadata["scope"] == "global" and metadata["user_id"] == "smoke_user" and metadata["role_level"] <= 2 and metadata["org_id"] == "smoke_org")"},
  };
  for (const auto& c : cases) {
    server.clear_requests();
    LogCapture logs;
    EXPECT_NO_THROW(p.similarity_search("q", c.options)) << c.expr;
    auto reqs = server.requests();
    ASSERT_FALSE(reqs.empty());
    const auto& search = reqs.back();
    EXPECT_EQ(search.path, "/v2/vectordb/entities/search");
    Json body = search.json();
    EXPECT_EQ(body["collectionName"], c.collection);
    EXPECT_EQ(body.value("filter", ""), c.expr);
    EXPECT_EQ(p.search_expression(c.options), c.expr);
    const std::string org = c.options.org_id && !c.options.org_id->empty() ? *c.options.org_id : "global";
    EXPECT_TRUE(logs.contains("Milvus similarity_search org=" + org + " expr=" + core::repr_string(c.expr) + " hits=",
                              spdlog::level::debug))
        << logs.all_text();
  }
}

TEST_F(MilvusProviderTest, CallerRoleLevelIsEnforced) {
  MilvusVectorStoreProvider p(config_for(server.uri()));
  // Written through the provider: every level is stored as an integer (role_level_of: a missing
  // level is 0, the text "5" is 5, true is 1).
  std::vector<core::Document> docs;
  for (auto [id, level] : std::vector<std::pair<std::string, Json>>{
           {"l0", 0}, {"l1", 1}, {"l3", 3}, {"none", nullptr}, {"text5", "5"}, {"true", true}}) {
    Json meta = {{"user_id", "u1"}};
    if (!level.is_null()) meta["role_level"] = level;
    docs.push_back({.page_content = "doc " + id, .metadata = meta, .id = id});
  }
  p.add_documents(docs, {});
  const std::string collection = "acme_global_hash";
  EXPECT_EQ(server.entity(collection, "none")->at("metadata")["role_level"], 0);
  EXPECT_EQ(server.entity(collection, "text5")->at("metadata")["role_level"], 5);
  EXPECT_EQ(server.entity(collection, "true")->at("metadata")["role_level"], 1);
  EXPECT_EQ(server.entity(collection, "l3")->at("metadata")["role_level"], 3);

  // Written by another client, without numeric levels: text, boolean, null, real and missing.
  milvus::MilvusClient other(Json{{"uri", server.uri()}}, 5.0);
  Json rows = Json::array();
  const std::vector<float> vec(16, 0.25f);
  for (auto [id, level] : std::vector<std::pair<std::string, Json>>{{"x_text5", "5"},
                                                                     {"x_text0", "0"},
                                                                     {"x_true", true},
                                                                     {"x_false", false},
                                                                     {"x_null", nullptr},
                                                                     {"x_missing", Json()},
                                                                     {"x_real", 1.5}}) {
    Json meta = {{"user_id", "u1"}};
    if (id != "x_missing") meta["role_level"] = level;
    rows.push_back(Json{{"id", id}, {"text", "doc " + id}, {"vector", vec}, {"metadata", meta}});
  }
  other.upsert(collection, rows, std::nullopt);

  auto ids_of = [](const std::vector<core::Document>& ds) {
    std::vector<std::string> out;
    for (auto& d : ds) out.push_back(*d.id);
    std::sort(out.begin(), out.end());
    return out;
  };
  // The local rule's level of each document as stored; documents without a numeric level have none.
  const std::vector<std::pair<std::string, std::optional<double>>> stored{
      {"l0", 0},          {"l1", 1},          {"l3", 3},          {"none", 0},        {"text5", 5},
      {"true", 1},        {"x_text5", {}},    {"x_text0", {}},    {"x_true", {}},     {"x_false", {}},
      {"x_null", {}},     {"x_missing", {}},  {"x_real", 1.5}};
  for (std::int64_t caller = -1; caller <= 6; ++caller) {
    std::vector<std::string> expected;
    for (const auto& [id, level] : stored)
      if (level && *level <= static_cast<double>(caller)) expected.push_back(id);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ids_of(p.similarity_search("doc", {.k = 50, .caller_role_level = caller})), expected)
        << "caller level " << caller;
    EXPECT_EQ(ids_of(p.similarity_search("doc", {.k = 50, .caller_role_level = caller, .user_id = "u1"})), expected)
        << "caller level " << caller << " with a user";
  }
  // Without a caller level nothing is filtered by level.
  EXPECT_EQ(p.similarity_search("doc", {.k = 50}).size(), stored.size());
  auto scored = p.similarity_search_with_score("doc l1", {.k = 1, .caller_role_level = 1});
  ASSERT_EQ(scored.size(), 1u);
  EXPECT_EQ(scored[0].first.id, "l1");
  EXPECT_DOUBLE_EQ(scored[0].second, 0.0) << "an exact match is at distance 0";
}

TEST_F(MilvusProviderTest, InfiniteOrHugeTimeoutsAreRefused) {
  for (double bad : {std::numeric_limits<double>::infinity(), 1e300, std::numeric_limits<double>::quiet_NaN()}) {
    auto cfg = config_for(server.uri());
    cfg.vector_store.milvus.timeout = bad;
    EXPECT_THROW(MilvusVectorStoreProvider{cfg}, utils::ConfigurationError) << bad;
    EXPECT_THROW(milvus::MilvusClient(Json{{"host", "h"}}, bad), utils::ConfigurationError) << bad;
  }
  // Read from the environment as settings are.
  {
    EnvGuard t{"MILVUS_TIMEOUT", "inf"};
    auto cfg = utils::AgentConfig::from_legacy_config();
    cfg.vector_store.milvus.uri = server.uri();
    cfg.vector_store.milvus.fallback_dim = 16;
    cfg.api_keys_from_env = false;
    ASSERT_TRUE(cfg.vector_store.milvus.timeout.has_value());
    EXPECT_TRUE(std::isinf(*cfg.vector_store.milvus.timeout));
    EXPECT_THROW(MilvusVectorStoreProvider{cfg}, utils::ConfigurationError);
  }
  auto ok = config_for(server.uri());
  ok.vector_store.milvus.timeout = 2.5;
  EXPECT_EQ(MilvusVectorStoreProvider(ok).timeout(), 2.5);
}

TEST_F(MilvusProviderTest, FailingSearchIsVectorStoreError) {
  MilvusVectorStoreProvider p(config_for(server.uri()));
  p.add_documents({core::Document{.page_content = "x", .metadata = Json::object(), .id = std::nullopt}}, {});
  for (bool scored : {false, true}) {
    server.inject_failure({.path = "/v2/vectordb/entities/search", .code = 65535, .message = "shard unavailable"});
    LogCapture logs;
    try {
      if (scored)
        p.similarity_search_with_score("x", {});
      else
        p.similarity_search("x", {});
      FAIL();
    } catch (const utils::VectorStoreError& e) {
      const std::string prefix = scored ? "Milvus similarity_search_with_score failed: " : "Milvus similarity_search failed: ";
      EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
      EXPECT_NE(std::string(e.what()).find("shard unavailable"), std::string::npos);
    }
    auto errors = logs.messages(kLogger, spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind(scored ? "Milvus provider: similarity_search_with_score failed"
                                     : "Milvus provider: similarity search failed",
                              0),
              0u);
    EXPECT_FALSE(logs.contains("Milvus similarity_search", spdlog::level::debug));
  }
  // Malformed filters are type errors before any request.
  server.clear_requests();
  EXPECT_THROW(p.similarity_search("x", {.filter = Json{{"$and", 5}}}), utils::TypeError);
  EXPECT_TRUE(server.requests().empty());
}

// Answers the client cannot read: nested a million levels deep (an HTTP error, never a crash), or
// with a code past the int range (an error, never read as the success code 0).
TEST_F(MilvusProviderTest, UnreadableAnswersAreErrors) {
  milvus::MilvusClient client(Json{{"uri", server.uri()}}, 5.0);
  for (const std::string& deep : {testing::nested_json_arrays(testing::kMillionLevels),
                                  testing::nested_json_objects(testing::kMillionLevels)}) {
    server.set_failure(200, deep);
    try {
      client.call("collections/has", Json{{"collectionName", "c"}});
      ADD_FAILURE() << "a deep answer was read";
    } catch (const net::HttpError& e) {
      EXPECT_EQ(e.status(), 200);
    }
  }
  for (const char* code : {"4294967296", "-4294967296", "9223372036854775807", "18446744073709551615"}) {
    server.set_failure(200, std::string(R"({"code": )") + code + R"(, "message": "odd", "data": {"has": true}})");
    try {
      client.call("collections/has", Json{{"collectionName", "c"}});
      ADD_FAILURE() << "code " << code << " read as success";
    } catch (const milvus::MilvusError& e) {
      EXPECT_NE(e.code(), 0) << code;
    }
  }
  server.clear_failure();
  // Configuration values written as JSON text are read through the same bounds.
  EXPECT_EQ(MilvusVectorStoreProvider::coerce_json(Json(testing::nested_json_objects(testing::kMillionLevels))),
            std::nullopt);
  EXPECT_EQ(MilvusVectorStoreProvider::coerce_json(Json(R"({"a": [1]})")), (Json{{"a", {1}}}));
}

TEST_F(MilvusProviderTest, PurgeExpiredLogsOnly) {
  MilvusVectorStoreProvider p(config_for(server.uri()));
  LogCapture logs;
  p.purge_expired(30);
  p.purge_expired(0);
  EXPECT_EQ(logs.count("Milvus provider: purge_expired not implemented (no-op)"), 2u);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(MilvusProviderTest, ExistingCollectionWithAnotherSchemaIsRefused) {
  // A collection with the provider's name but without a "metadata" field.
  Json body = {{"collectionName", "acme_global_hash"},
               {"schema",
                {{"fields",
                  Json::array({Json{{"fieldName", "id"}, {"dataType", "VarChar"}, {"isPrimary", true}},
                               Json{{"fieldName", "vector"}, {"dataType", "FloatVector"}, {"elementTypeParams", {{"dim", "16"}}}}})}}},
               {"indexParams", Json::array({Json{{"fieldName", "vector"}, {"metricType", "L2"}}})}};
  milvus::MilvusClient client(Json{{"uri", server.uri()}}, 2.0);
  client.call("collections/create", body);
  MilvusVectorStoreProvider p(config_for(server.uri()));
  EXPECT_THROW(p.get_store({}), utils::VectorStoreError);
  EXPECT_EQ(p.cached_store_count(), 0u);
}

TEST(MilvusRegistration, RegisteredWhenTheLibraryLoads) {
  EXPECT_TRUE(VectorStoreFactory::get_provider_cls("milvus").has_value());
}

TEST_F(MilvusProviderTest, TheFactoryBuildsItOncePerConfiguration) {
  auto cfg = config_for(server.uri());
  cfg.vector_store.provider = "milvus";
  auto p1 = VectorStoreFactory::get_provider(cfg);
  auto p2 = VectorStoreFactory::get_provider(cfg);
  ASSERT_TRUE(p1);
  EXPECT_EQ(p1, p2);
  EXPECT_EQ(p1->class_name(), "MilvusVectorStoreProvider");
  EXPECT_TRUE(p1->supports_verify_connectivity());
  EXPECT_NO_THROW(p1->verify_connectivity("global"));
  VectorStoreFactory::reset();
}

// ------------------------------------------------------------------ the smoke-test program

TEST_F(MilvusProviderTest, SmokeTestPrintsItsLinesInOrder) {
  corvantis::testing::TempDir cwd;
  auto r = corvantis::testing::run_process({corvantis::testing::program_path("corvantis-vellumark").string()},
                                           {"MILVUS_URI=" + server.uri(), "MILVUS_FALLBACK_DIM=32"}, cwd.str(), "",
                                           {"OPENAI_API_KEY", "CV_OPENAI_API_KEY", "CV_CONFIG_FILE", "MILVUS_HOST"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string id = VectorStore::deterministic_id("hello Milvus", "smoke_user", "smoke_org");
  const std::string expected = "=== Milvus Provider Smoketest ===\n"
                               "Collection ready: default_smoke_org_hash\n"
                               "Adding document id=" + id + "\n"
                               "Querying Milvus for 'hello' ...\n"
                               "Result 1: id=" + id + " score=N/A\n"
                               "hello Milvus\n"
                               "Done. Consider cleaning up the test document manually if needed.\n";
  EXPECT_EQ(r.out, expected);
  EXPECT_NE(r.err.find("without config is deprecated"), std::string::npos);
  auto entity = server.entity("default_smoke_org_hash", id);
  ASSERT_TRUE(entity);
  // The store writes the role level as an integer (missing: 0).
  EXPECT_EQ(entity->at("metadata").dump(),
            Json({{"org_id", "smoke_org"}, {"user_id", "smoke_user"}, {"id", id}, {"role_level", 0}}).dump());

  // A second run with other options: the earlier document is found too; long texts are cut.
  std::string long_text(250, 'z');
  auto r2 = corvantis::testing::run_process(
      {corvantis::testing::program_path("corvantis-vellumark").string(), "--org", "smoke_org", "--text", long_text,
       "--query=zzz", "--verbose"},
      {"MILVUS_URI=" + server.uri(), "MILVUS_FALLBACK_DIM=32"}, cwd.str(), "",
      {"OPENAI_API_KEY", "CV_OPENAI_API_KEY", "CV_CONFIG_FILE", "MILVUS_HOST"});
  ASSERT_EQ(r2.exit_code, 0) << r2.err;
  EXPECT_NE(r2.out.find("\n" + std::string(200, 'z') + "\n"), std::string::npos);
  EXPECT_EQ(r2.out.find(std::string(201, 'z')), std::string::npos);
  EXPECT_NE(r2.out.find("Result 2: id="), std::string::npos);
  EXPECT_NE(r2.err.find("Milvus provider: using REST v2 backend"), std::string::npos) << "debug logging with --verbose";
}

TEST_F(MilvusProviderTest, SmokeTestWithNothingFound) {
  corvantis::testing::TempDir cwd;
  // Every search answers with no hits: the search endpoint is replaced by an empty answer.
  server.inject_failure({.path = "/v2/vectordb/entities/search", .code = 0, .message = "", .times = 1});
  auto r = corvantis::testing::run_process({corvantis::testing::program_path("corvantis-vellumark").string()},
                                           {"MILVUS_URI=" + server.uri()}, cwd.str(), "",
                                           {"OPENAI_API_KEY", "CV_OPENAI_API_KEY", "CV_CONFIG_FILE", "MILVUS_HOST"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Querying Milvus for 'hello' ...\nNo results returned.\nDone. Consider cleaning up the test "
                       "document manually if needed.\n"),
            std::string::npos)
      << r.out;
}

TEST(MilvusSmokeTest, MissingServerSettingsEndTheRun) {
  corvantis::testing::TempDir cwd;
  auto r = corvantis::testing::run_process({corvantis::testing::program_path("corvantis-vellumark").string()}, {},
                                           cwd.str(), "",
                                           {"OPENAI_API_KEY", "CV_OPENAI_API_KEY", "CV_CONFIG_FILE", "MILVUS_URI",
                                            "MILVUS_HOST"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(r.out, "=== Milvus Provider Smoketest ===\n");
  EXPECT_NE(r.err.find("ConfigurationError: Milvus host not configured"), std::string::npos) << r.err;
}

TEST(MilvusSmokeTest, UnreachableServerEndsTheRun) {
  corvantis::testing::TempDir cwd;
  FakeMilvusServer server;
  server.start();
  int port = server.port();
  server.stop();
  auto r = corvantis::testing::run_process({corvantis::testing::program_path("corvantis-vellumark").string()},
                                           {"MILVUS_URI=http://127.0.0.1:" + std::to_string(port), "MILVUS_TIMEOUT=2"},
                                           cwd.str(), "", {"OPENAI_API_KEY", "CV_OPENAI_API_KEY", "CV_CONFIG_FILE"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(r.out, "=== Milvus Provider Smoketest ===\n");
}

}  // namespace
}  // namespace corvantis::vectorstores::providers
