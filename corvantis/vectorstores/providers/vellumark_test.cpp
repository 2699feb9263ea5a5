// The Milvus provider against the fake Milvus REST v2 server: construction, stores, connectivity,
// searches with translated filters and role levels, writes as upserts, authentication, failures,
// hash embeddings, registration and the smoke-test program.
#include "corvantis/vectorstores/providers/vellumark.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include "corvantis/common/hashing.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/common/exceptions.hpp"
#include "corvantis/stores/vectorstores/factory.hpp"
#include "corvantis/vectorstores/providers/milvus_client.hpp"
#include "testing/deep_json.hpp"
#include "testing/fake_milvus.hpp"
#include "testing/log_capture.hpp"
#include "testing/support.hpp"

namespace corvantis::vectorstores::providers {
namespace {

using corvantis::testing::EnvGuard;
using corvantis::testing::FakeMilvusServer;
using corvantis::testing::LogCapture;

const char* kLogger = "corvantis.vectorstores.providers.vellumark";

// No embedding service in these tests: the provider runs on hash embeddings.
struct NoServiceKeys {
  EnvGuard a{"OPENAI_API_KEY", std::nullopt};
  EnvGuard b{"CV_OPENAI_API_KEY", std::nullopt};
};

utils::AgentConfig config_for(const std::string& uri, int fallback_dim = 16) {
  utils::AgentConfig c;
  c.org_id = "acme";
  c.vector_store.milvus.uri = uri;
  c.vector_store.milvus.fallback_dim = fallback_dim;
  c.vector_store.milvus.timeout = 5.0;
  c.api_keys_from_env = false;
  return c;
}

class MilvusProviderTest : public ::testing::Test {
 protected:
  void SetUp() override { server.start(); }
  NoServiceKeys keys;
  FakeMilvusServer server;
};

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
