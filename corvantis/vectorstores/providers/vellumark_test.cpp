// The Milvus provider against the fake Milvus REST v2 server: construction, registration, hash
// embeddings, stores, connectivity, the client's endpoint and answers, and authentication.
#include "corvantis/vectorstores/providers/vellumark_test_support.hpp"

namespace corvantis::vectorstores::providers {
namespace {

using namespace vellumark_test_support;

// ------------------------------------------------------------------ construction

TEST_F(MilvusProviderTest, ConstructionFieldsAndLogLines) {
  LogCapture logs;
  auto cfg = config_for(server.uri());
  cfg.vector_store.milvus.auto_id = true;
  MilvusVectorStoreProvider p(cfg);
  EXPECT_EQ(p.connection_args().dump(), (Json{{"uri", server.uri()}}.dump()));
  EXPECT_EQ(p.collection_prefix(), "acme");
  EXPECT_EQ(p.model_tag(), "hash");
  EXPECT_FALSE(p.partition_names());
  EXPECT_EQ(p.replica_number(), 1);
  EXPECT_EQ(p.timeout(), 5.0);
  EXPECT_EQ(p.auto_id(), true);
  EXPECT_FALSE(p.search_params());
  EXPECT_FALSE(p.index_params());
  EXPECT_EQ(p.cached_store_count(), 0u);
  EXPECT_TRUE(server.requests().empty()) << "construction never contacts the server";
  EXPECT_EQ(logs.count("MilvusVectorStoreProvider initialized host=None port=None uri=" + server.uri() +
                       " prefix=acme model_tag=hash partitions=None replicas=1 timeout=5.0 auto_id=True"),
            1u);
  auto warnings = logs.messages(kLogger, spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("MilvusVectorStoreProvider: using deterministic hash embeddings (dim=16). Reason: "
                              "OpenAI embeddings unavailable: ",
                              0),
            0u)
      << warnings[0];
  EXPECT_TRUE(logs.contains("MilvusVectorStoreProvider connection args={'uri': '" + server.uri() + "'}",
                            spdlog::level::debug));
}

TEST_F(MilvusProviderTest, ScoresAreDistancesUnlessTheIndexMetricIsASimilarity) {
  struct Case {
    std::optional<Json> extra;
    bool distances;
  } cases[] = {
      {std::nullopt, true},
      {Json{{"index_params", {{"metric_type", "L2"}}}}, true},
      {Json{{"index_params", {{"metric_type", "IP"}}}}, false},
      {Json{{"index_params", {{"metric_type", "cosine"}}}}, false},
      {Json{{"index_params", {{"index_type", "HNSW"}}}}, true},
  };
  for (const auto& c : cases) {
    auto cfg = config_for(server.uri());
    cfg.vector_store.milvus.extra = c.extra;
    MilvusVectorStoreProvider p(cfg);
    EXPECT_EQ(p.scores_are_distances(), c.distances) << (c.extra ? c.extra->dump() : "no extra");
  }
}

TEST_F(MilvusProviderTest, HostShapeLogsNoSecrets) {
  LogCapture logs;
  utils::AgentConfig c;
  c.api_keys_from_env = false;
  c.vector_store.milvus.host = "milvus.internal";
  c.vector_store.milvus.user = "svc";
  c.vector_store.milvus.password = utils::SecretStr("pw-very-secret");
  c.vector_store.milvus.token = utils::SecretStr("tk-very-secret");
  MilvusVectorStoreProvider p(c);
  EXPECT_EQ(p.connection_args()["password"], "pw-very-secret");
  EXPECT_TRUE(logs.contains("MilvusVectorStoreProvider initialized host=milvus.internal port=19530 uri=None prefix=corvantis"));
  EXPECT_TRUE(logs.contains("'password': '***'", spdlog::level::debug));
  EXPECT_EQ(logs.all_text().find("very-secret"), std::string::npos);
}

TEST_F(MilvusProviderTest, UriCredentialsAreMaskedInEveryLine) {
  LogCapture logs;
  auto cfg = config_for("http://root:uri-secret@127.0.0.1:" + std::to_string(server.port()) + "?token=q-secret");
  MilvusVectorStoreProvider p(cfg);
  p.get_store({});
  EXPECT_TRUE(logs.contains("uri=http://root:***@127.0.0.1"));
  EXPECT_TRUE(logs.contains("connecting collection=acme_global_hash host=http://root:***@127.0.0.1"));
  EXPECT_EQ(logs.all_text().find("uri-secret"), std::string::npos);
  EXPECT_EQ(logs.all_text().find("q-secret"), std::string::npos);
}

TEST_F(MilvusProviderTest, WithoutConfigWarnsAndUsesLegacySettings) {
  corvantis::testing::TempDir dir;
  EnvGuard cfg_file("CV_CONFIG_FILE", std::nullopt);
  EnvGuard uri("MILVUS_URI", server.uri());
  EnvGuard prefix("MILVUS_COLLECTION_PREFIX", "legacy");
  LogCapture logs;
  MilvusVectorStoreProvider p;
  EXPECT_EQ(logs.count("MilvusVectorStoreProvider() without config is deprecated. Pass AgentConfig explicitly."), 1u);
  EXPECT_EQ(p.collection_prefix(), "legacy");
  LogCapture logs2;
  MilvusVectorStoreProvider q(config_for(server.uri()));
  EXPECT_EQ(logs2.count("MilvusVectorStoreProvider() without config is deprecated. Pass AgentConfig explicitly."), 0u);
}

TEST_F(MilvusProviderTest, MissingHostFailsConstruction) {
  utils::AgentConfig c;
  c.api_keys_from_env = false;
  EXPECT_THROW(MilvusVectorStoreProvider{c}, utils::ConfigurationError);
}

TEST_F(MilvusProviderTest, ExtraParameters) {
  struct Case {
    Json extra;
    std::optional<Json> search;
    bool warns;
  };
  const std::vector<Case> cases = {
      {Json{{"search_params", {{"params", {{"ef", 10}}}}}}, Json{{"params", {{"ef", 10}}}}, false},
      {Json{{"search_params", R"({"metric_type": "L2"})"}}, Json{{"metric_type", "L2"}}, false},
      {Json{{"search_params", Json::object()}}, std::nullopt, false},
      {Json{{"search_params", "[1, 2]"}}, std::nullopt, true},
      {Json{{"search_params", "not json"}}, std::nullopt, true},
      {Json{{"search_params", "null"}}, std::nullopt, false},
      {Json::object(), std::nullopt, false},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    auto cfg = config_for(server.uri());
    cfg.vector_store.milvus.extra = c.extra;
    MilvusVectorStoreProvider p(cfg);
    EXPECT_EQ(p.search_params().has_value(), c.search.has_value()) << c.extra.dump();
    if (c.search) {
      EXPECT_EQ(*p.search_params(), *c.search);
    }
    auto warnings = logs.messages(kLogger, spdlog::level::warn);
    size_t parse_warnings = std::count_if(warnings.begin(), warnings.end(), [](const std::string& w) {
      return w.rfind("Milvus provider: failed to parse JSON config value: ", 0) == 0;
    });
    EXPECT_EQ(parse_warnings, c.warns ? 1u : 0u) << c.extra.dump();
  }
}

TEST(MilvusRegistration, OnlyWhenAbsentAndAFailureIsLoggedOnTheProvidersLogger) {
  // Loading the library registered the provider.
  ASSERT_TRUE(VectorStoreFactory::get_provider_cls("milvus").has_value());
  // A second registration leaves the first in place.
  EXPECT_FALSE(register_milvus_provider());
  // A failing registration is logged, not thrown, and nothing is registered.
  LogCapture logs;
  std::string asked;
  const bool registered = register_milvus_provider([&](const std::string& name, ProviderCreator) -> bool {
    asked = name;
    throw utils::Error("registry unavailable");
  });
  EXPECT_FALSE(registered);
  EXPECT_EQ(asked, "milvus");
  const auto lines = logs.messages("corvantis.vectorstores.providers.vellumark", spdlog::level::err);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind("Failed to register Milvus provider with factory registry", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("registry unavailable"), std::string::npos) << lines[0];
  EXPECT_TRUE(logs.messages("corvantis.vectorstores.factory").empty());
}

TEST(MilvusCoercions, Table) {
  using P = MilvusVectorStoreProvider;
  EXPECT_TRUE(P::truthy_value(Json(" YeS ")));
  EXPECT_TRUE(P::truthy_value(Json(true)));
  EXPECT_TRUE(P::truthy_value(Json(1)));
  EXPECT_FALSE(P::truthy_value(Json("0")));
  EXPECT_FALSE(P::truthy_value(Json()));
  EXPECT_EQ(P::safe_int(Json(" 42 "), 7), 42);
  EXPECT_EQ(P::safe_int(Json("4.5"), 7), 7);
  EXPECT_EQ(P::safe_int(Json(3.0), 7), 7);
  EXPECT_EQ(P::safe_int(Json(true), 7), 7);
  EXPECT_EQ(P::safe_int(Json(), 7), 7);
  EXPECT_EQ(P::safe_float(Json(" 2.5 ")), 2.5);
  EXPECT_EQ(P::safe_float(Json("None")), std::nullopt);
  EXPECT_EQ(P::safe_float(Json("")), std::nullopt);
  EXPECT_EQ(P::safe_float(Json(true)), 1.0);
  EXPECT_EQ(P::safe_float(Json("x")), std::nullopt);
  // Surrounding white space is stripped as str.strip() does, Unicode's included.
  EXPECT_TRUE(P::truthy_value(Json("\u3000on\u00a0")));
  EXPECT_EQ(P::safe_int(Json("\u00a012\u2003"), 7), 12);
  EXPECT_EQ(P::coerce_list(Json("a,\u3000b\u00a0,\u2028")), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(P::coerce_list(Json("a, ,b,")), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(P::coerce_list(Json(" , ,")), std::vector<std::string>{});
  EXPECT_EQ(P::coerce_list(Json::array({"a", 1, " b "})), (std::vector<std::string>{"a", "1", " b "}));
  EXPECT_EQ(P::coerce_list(Json("")), std::nullopt);
  EXPECT_EQ(P::coerce_list(Json()), std::nullopt);
}

// ------------------------------------------------------------------ hash embeddings

TEST(HashEmbeddingsTest, KnownDigests) {
  HashEmbeddings e;
  auto v = e.vec("abc");
  ASSERT_EQ(v.size(), 1536u);
  EXPECT_DOUBLE_EQ(v[0], 186.0 / 255.0 - 0.5);
  EXPECT_DOUBLE_EQ(v[1], 120.0 / 255.0 - 0.5);
  EXPECT_DOUBLE_EQ(v[2], 22.0 / 255.0 - 0.5);
  EXPECT_DOUBLE_EQ(v[3], 191.0 / 255.0 - 0.5);
  EXPECT_DOUBLE_EQ(v[31], 173.0 / 255.0 - 0.5);
  EXPECT_DOUBLE_EQ(v[32], v[0]);
  auto empty = e.vec("");
  EXPECT_DOUBLE_EQ(empty[0], 227.0 / 255.0 - 0.5);
  EXPECT_DOUBLE_EQ(empty[1], 176.0 / 255.0 - 0.5);
  EXPECT_DOUBLE_EQ(empty[2], 196.0 / 255.0 - 0.5);
  EXPECT_TRUE(HashEmbeddings({.dim = 0}).vec("x").empty());
  EXPECT_THROW(HashEmbeddings({.dim = -1}).vec("x"), utils::ValueError);
  auto docs = e.embed_documents_values({"abc", "abc", "x"});
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(docs[0], e.vec("abc"));
  EXPECT_EQ(docs[1], e.vec("abc"));
  EXPECT_EQ(docs[2], e.vec("x"));
  EXPECT_TRUE(e.embed_documents({}).empty());
  EXPECT_FALSE(e.model().has_value());
}

TEST_F(MilvusProviderTest, EmbeddingSelection) {
  struct Case {
    std::optional<std::string> milvus_model, embedding_model;
    std::optional<std::int64_t> fallback_dim;
    std::string reason_prefix;
    size_t dim;
  };
  const std::vector<Case> cases = {
      {"sentence-transformers/all-MiniLM-L6-v2", "text-embedding-3-small", 384, "HuggingFace embeddings failed: ", 384},
      {"sentence-transformers", std::nullopt, std::nullopt, "HuggingFace embeddings failed: ", 1536},
      {std::nullopt, "org/model", 0, "HuggingFace embeddings failed: ", 1536},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    auto cfg = config_for(server.uri());
    cfg.vector_store.milvus.embedding_model = c.milvus_model;
    cfg.embedding.model_name = c.embedding_model;
    cfg.vector_store.milvus.fallback_dim = c.fallback_dim;
    MilvusVectorStoreProvider p(cfg);
    auto warnings = logs.messages(kLogger, spdlog::level::warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("MilvusVectorStoreProvider: using deterministic hash embeddings (dim=" +
                                    std::to_string(c.dim) + "). Reason: " + c.reason_prefix,
                                0),
              0u)
        << warnings[0];
    EXPECT_EQ(p.embedding()->embed_query("q").size(), c.dim);
    EXPECT_EQ(p.model_tag(), "hash");
  }
}

// ------------------------------------------------------------------ stores

TEST_F(MilvusProviderTest, GetStoreCachesPerOrganisationKey) {
  LogCapture logs;
  MilvusVectorStoreProvider p(config_for(server.uri()));
  auto a = p.get_store({});
  auto c = p.get_store({.org_id = ""});
  EXPECT_EQ(a, c);
  EXPECT_EQ(a->collection_name(), "acme_global_hash");
  // The organisation "global" is an organisation like any other, not the default collection.
  auto b = p.get_store({.org_id = "global"});
  EXPECT_NE(a, b);
  EXPECT_EQ(b->collection_name(), "acme_global_" + core::sha256_hex("global").substr(0, 16) + "_hash");
  EXPECT_EQ(logs.count("MilvusVectorStoreProvider: connecting collection=acme_global_hash host=" + server.uri()), 1u);
  EXPECT_TRUE(logs.contains("MilvusVectorStoreProvider reusing store org=global collection=acme_global_hash",
                            spdlog::level::debug));
  const std::string acme_name = "acme_Acme_Corp_" + core::sha256_hex("Acme Corp").substr(0, 16) + "_hash";
  auto acme = p.get_store({.org_id = "Acme Corp"});
  EXPECT_EQ(acme->collection_name(), acme_name);
  // Organisation keys that sanitise to one text get collections of their own.
  auto ab1 = p.get_store({.org_id = "acme.corp"});
  auto ab2 = p.get_store({.org_id = "acme_corp"});
  auto ab3 = p.get_store({.org_id = "acme/corp"});
  EXPECT_NE(ab1, ab2);
  EXPECT_NE(ab1->collection_name(), ab2->collection_name());
  EXPECT_NE(ab1->collection_name(), ab3->collection_name());
  EXPECT_EQ(ab2->collection_name(), "acme_acme_corp_hash");
  EXPECT_EQ(p.cached_store_count(), 6u);
  auto names = p.collection_names();
  EXPECT_EQ(names.at("Acme Corp"), acme_name);
  // Documents written for one of them are not found through the other.
  p.add_documents({core::Document{.page_content = "dotted secret", .metadata = Json::object(), .id = "d1"}},
                  {.org_id = "acme.corp"});
  EXPECT_EQ(p.similarity_search("dotted secret", {.k = 5, .org_id = "acme.corp"}).size(), 1u);
  EXPECT_TRUE(p.similarity_search("dotted secret", {.k = 5, .org_id = "acme_corp"}).empty());
  EXPECT_TRUE(p.similarity_search("dotted secret", {.k = 5, .org_id = "acme/corp"}).empty());
}

TEST_F(MilvusProviderTest, ConcurrentFirstUseKeepsOneStoreAndOneCollection) {
  MilvusVectorStoreProvider p(config_for(server.uri()));
  std::vector<std::shared_ptr<BackingStore>> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      got[i] = p.get_store({.org_id = "race"});
      core::Document d{.page_content = "doc " + std::to_string(i), .metadata = Json::object(), .id = std::nullopt};
      got[i]->add_documents({d}, {.ids = std::vector<std::string>{"id-" + std::to_string(i)}});
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& s : got) EXPECT_EQ(s, p.milvus_stores().at("race"));
  EXPECT_EQ(p.cached_store_count(), 1u);
  EXPECT_EQ(server.entity_count("acme_race_hash"), 8u);
  size_t creates = 0;
  for (const auto& path : server.request_paths()) creates += path == "/v2/vectordb/collections/create";
  EXPECT_EQ(creates, 1u);
}

TEST_F(MilvusProviderTest, VerifyConnectivityReplacesTheStore) {
  MilvusVectorStoreProvider p(config_for(server.uri()));
  auto first = p.get_store({.org_id = "global"});
  p.verify_connectivity("global");
  auto second = p.get_store({.org_id = "global"});
  EXPECT_NE(first, second);
  EXPECT_EQ(p.cached_store_count(), 1u);
}

TEST_F(MilvusProviderTest, UnreachableServerIsInitializationErrorWithinTheTimeout) {
  // A port that nothing listens on.
  int port = server.port();
  server.stop();
  for (const std::string& uri : {"http://127.0.0.1:" + std::to_string(port), std::string("http://10.255.255.1:19530")}) {
    auto cfg = config_for(uri);
    cfg.vector_store.milvus.timeout = 1.0;
    MilvusVectorStoreProvider p(cfg);
    auto t0 = std::chrono::steady_clock::now();
    try {
      p.verify_connectivity("global");
      FAIL() << "expected InitializationError for " << uri;
    } catch (const utils::InitializationError& e) {
      EXPECT_EQ(e.component(), "MilvusVectorStoreProvider");
      EXPECT_EQ(std::string(e.what()).rfind("Cannot connect to Milvus: ", 0), 0u) << e.what();
      EXPECT_TRUE(e.cause());
    }
    auto elapsed = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(elapsed, std::chrono::seconds(4)) << uri;
    EXPECT_EQ(p.cached_store_count(), 0u);
  }
}

TEST_F(MilvusProviderTest, ConnectionErrorTextNeverCarriesCredentials) {
  int port = server.port();
  server.stop();
  auto cfg = config_for("http://admin:s3cr3t-pass@127.0.0.1:" + std::to_string(port));
  MilvusVectorStoreProvider p(cfg);
  LogCapture logs;
  try {
    p.verify_connectivity("global");
    FAIL();
  } catch (const utils::InitializationError& e) {
    EXPECT_EQ(utils::describe_exception(e).find("s3cr3t"), std::string::npos) << utils::describe_exception(e);
  }
  EXPECT_EQ(logs.all_text().find("s3cr3t"), std::string::npos);
}

TEST(MilvusClientEndpoint, FromConnectionArguments) {
  struct Case {
    Json args;
    std::string endpoint;
  };
  const std::vector<Case> cases = {
      {Json{{"host", "h"}, {"port", 19530}}, "http://h:19530"},
      {Json{{"host", "h"}, {"port", 443}, {"secure", true}}, "https://h:443"},
      {Json{{"uri", "https://u:p@h:443/base/?token=t"}}, "https://h:443/base"},
      {Json{{"uri", "tcp://h:19530"}}, "http://h:19530"},
      {Json{{"uri", "localhost:19530"}}, "http://localhost:19530"},
      {Json{{"uri", "HTTPS://h"}}, "https://h"},
  };
  for (const auto& c : cases) EXPECT_EQ(milvus::MilvusClient(c.args, std::nullopt).endpoint(), c.endpoint) << c.args.dump();
  EXPECT_EQ(milvus::MilvusClient(Json{{"host", "h"}}, 1.5).connect_timeout(), std::chrono::milliseconds(1500));
  EXPECT_EQ(milvus::MilvusClient(Json{{"host", "h"}}, std::nullopt).connect_timeout(), std::chrono::milliseconds(10000));
}

// A Milvus answer with a member of the wrong type is an error of the project naming the member.
TEST(MilvusClientAnswers, WrongTypedMembersNameTheField) {
  struct Case {
    std::string body;
    std::function<void(const milvus::MilvusClient&)> call;
    std::string field;
  };
  const std::vector<Case> cases = {
      {R"({"code": 5, "message": 7})", [](const auto& c) { c.has_collection("x"); }, "message is a number, expected a text"},
      {R"({"code": 0, "data": {"has": "yes"}})", [](const auto& c) { c.has_collection("x"); }, "data.has is a text"},
      {R"({"code": 0, "data": {"fields": 5}})", [](const auto& c) { c.describe_collection("x"); }, "data.fields is a number"},
      {R"({"code": 0, "data": {"fields": [5]}})", [](const auto& c) { c.describe_collection("x"); }, "data.fields[0] is a number"},
      {R"({"code": 0, "data": {"fields": [{"name": 1}]}})", [](const auto& c) { c.describe_collection("x"); },
       "data.fields[0].name is a number"},
      {R"({"code": 0, "data": {"fields": [{"name": "vector", "params": [{"key": []}]}]}})",
       [](const auto& c) { c.describe_collection("x"); }, "data.fields[0].params[].key is an array"},
      {R"({"code": 0, "data": {"indexes": [{"fieldName": "vector", "metricType": 3}]}})",
       [](const auto& c) { c.describe_collection("x"); }, "data.indexes[].metricType is a number"},
      {R"({"code": 0, "data": {"load": false}})", [](const auto& c) { c.describe_collection("x"); }, "data.load is a boolean"},
      {R"({"code": 0, "data": {"loadState": {}}})", [](const auto& c) { c.is_loaded("x"); }, "data.loadState is an object"},
  };
  for (const auto& c : cases) {
    testing::FakeHttpServer server;
    server.route("POST", ".*", [&](const testing::RecordedRequest&, int& status, std::string& body, std::string& type) {
      status = 200;
      body = c.body;
      type = "application/json";
    });
    server.start();
    milvus::MilvusClient client(Json{{"uri", server.url()}}, std::nullopt);
    try {
      c.call(client);
      ADD_FAILURE() << c.body << ": no error";
    } catch (const utils::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.field), std::string::npos) << c.body << ": " << e.what();
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.body << ": not the project's error: " << e.what();
    }
  }
}

// ------------------------------------------------------------------ authentication

TEST(MilvusAuthentication, BearerFromTokenOrUserPassword) {
  NoServiceKeys keys;
  FakeMilvusServer server({.token = "root:Milvus"});
  server.start();
  // Host shape with the given credentials.
  auto host_config = [&](std::optional<std::string> user, std::optional<std::string> password,
                         std::optional<std::string> token) {
    utils::AgentConfig c = config_for("");
    c.vector_store.milvus.uri.reset();
    c.vector_store.milvus.host = "127.0.0.1";
    c.vector_store.milvus.port = server.port();
    c.vector_store.milvus.user = user;
    if (password) c.vector_store.milvus.password = utils::SecretStr(*password);
    if (token) c.vector_store.milvus.token = utils::SecretStr(*token);
    return c;
  };
  {
    MilvusVectorStoreProvider p(host_config("root", "Milvus", std::nullopt));
    EXPECT_NO_THROW(p.verify_connectivity("global"));
    EXPECT_EQ(server.requests().back().header("authorization"), "Bearer root:Milvus");
  }
  {
    MilvusVectorStoreProvider p(host_config(std::nullopt, std::nullopt, "root:Milvus"));
    EXPECT_NO_THROW(p.verify_connectivity("global"));
  }
  {
    // Credentials in the URI's userinfo.
    MilvusVectorStoreProvider p(config_for("http://root:Milvus@127.0.0.1:" + std::to_string(server.port())));
    EXPECT_NO_THROW(p.verify_connectivity("global"));
    EXPECT_EQ(server.requests().back().header("authorization"), "Bearer root:Milvus");
  }
  {
    MilvusVectorStoreProvider p(host_config(std::nullopt, std::nullopt, "wrong-token-value"));
    try {
      p.verify_connectivity("global");
      FAIL() << "a wrong token must be refused";
    } catch (const utils::InitializationError& e) {
      EXPECT_NE(std::string(e.what()).find("1800"), std::string::npos) << e.what();
      EXPECT_EQ(utils::describe_exception(e).find("wrong-token-value"), std::string::npos);
    }
  }
  {
    MilvusVectorStoreProvider p(config_for(server.uri()));  // no credentials at all
    EXPECT_THROW(p.verify_connectivity("global"), utils::InitializationError);
  }
}

}  // namespace
}  // namespace corvantis::vectorstores::providers
