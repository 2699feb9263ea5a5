// Secrets through failure paths. Keys and passwords holding "#", "/", "?", "@", spaces and quotes
// are handed to every model client, the Milvus provider, the PostgreSQL graph store and its health
// probe; services then fail in the ways that tend to echo them (401 bodies quoting the key near the
// excerpt limit, in raw and JSON-escaped form, answers that are not JSON, malformed URLs and
// connection strings), or echo the credential in the forms they received it. Neither a secret nor any
// 4-character piece of it may reach an exception text, a log line or a health report.
#include "tests/secrets_test_support.hpp"

namespace corvantis {
namespace {

using namespace secrets_test_support;

// ---------------------------------------------------------------------------------------------
// Model clients and the model factory.

TEST(Secrets, ModelClientsOnEveryFailurePath) {
  FakeOpenAI openai;
  FakeGemini gemini;
  FakeOllama ollama;
  for (FakeHttpServer* s : std::initializer_list<FakeHttpServer*>{&openai, &gemini, &ollama}) s->start();
  LogCapture logs;
  const std::string ollama_userinfo = "user:" + percent_encoded(kPassword) + "@";
  std::string ollama_url = ollama.base_url();
  ollama_url.insert(ollama_url.find("//") + 2, ollama_userinfo);

  struct Client {
    std::string name;
    std::function<void()> call;
    std::vector<std::string> secrets;  // what the client was given (for reading)
  };
  const std::vector<Client> clients{
      {"ChatOpenAI", [&] { core::ChatOpenAI({.api_key = kKey, .base_url = openai.base_url()}).invoke({HumanMessage("x")}); }, {kKey}},
      {"ChatXAI", [&] { core::ChatXAI({.api_key = kKey, .base_url = openai.base_url()}).invoke({HumanMessage("x")}); }, {kKey}},
      {"LoggingChatXAI",
       [&] { llm::LoggingChatXAI({.api_key = kKey, .base_url = openai.base_url()}).invoke({HumanMessage("x")}); }, {kKey}},
      {"GeminiLLM", [&] { llm::GeminiLLM({.api_key = kKey, .base_url = gemini.base_url()}).invoke({HumanMessage("x")}); }, {kKey}},
      {"OpenAIEmbeddings",
       [&] { core::OpenAIEmbeddings({.api_key = kKey, .base_url = openai.base_url()}).embed_query("x"); }, {kKey}},
      {"ChatOllama", [&] { core::ChatOllama({.model = "m", .base_url = ollama_url}).invoke({HumanMessage("x")}); }, {kPassword}},
  };
  // The keyed services echo the key, the Ollama service the password of its URL.
  const std::vector<std::string> key_bodies = key_echoes(kKey), password_bodies = key_echoes(kPassword);
  for (size_t i = 0; i < key_bodies.size(); ++i) {
    for (int status : {401, 200}) {
      openai.set_failure(status, key_bodies[i]);
      gemini.set_failure(status, key_bodies[i]);
      ollama.set_failure(status, password_bodies[i]);
      for (const Client& c : clients) expect_clean_failure(c.name + " status " + std::to_string(status), c.call);
    }
  }
  // The services did receive the key, in headers only.
  size_t keyed = 0;
  for (const auto* s : std::initializer_list<const FakeHttpServer*>{&openai, &gemini}) {
    for (const auto& r : s->requests()) {
      EXPECT_EQ(trace_of(r.path, kKey), "");
      keyed += r.api_key() == kKey ? 1 : 0;
    }
  }
  EXPECT_GT(keyed, 0u);
  expect_clean(logs.all_text(), "log lines");
}

// Base URLs holding a password unencoded: the URL is refused or the connection fails, and the
// texts show the URL with its password masked.
TEST(Secrets, PasswordsInsideUrlsAreMaskedWhole) {
  FakeOpenAI openai;
  openai.start();
  LogCapture logs;
  const std::string host = openai.url().substr(openai.url().find("//") + 2);
  for (const std::string& url : {"http://user:" + kPassword + "@" + host + "/v1",
                                 "http://user:" + kPassword + "@127.0.0.1:1/v1",
                                 "http://" + kKey + "@" + host + "/v1"}) {
    expect_clean_failure("ChatOpenAI " + url.substr(0, 12), [&] {
      core::ChatOpenAI({.api_key = kKey, .base_url = url, .timeout = 5}).invoke({HumanMessage("x")});
    });
    expect_clean_failure("ChatOllama", [&] {
      core::ChatOllama({.model = "m", .base_url = url, .timeout = 5}).invoke({HumanMessage("x")});
    });
    expect_clean_failure("LoggingChatXAI", [&] {
      llm::LoggingChatXAI({.api_key = "k", .base_url = url, .timeout = 5}).invoke({HumanMessage("x")});
    });
    expect_clean(net::mask_url_userinfo(url), "mask_url_userinfo");
    expect_clean(net::mask_urls_in_text("failed: " + url + " (retry)"), "mask_urls_in_text");
  }
  expect_clean(logs.all_text(), "log lines");
}

TEST(Secrets, ModelFactoryFailures) {
  FakeOpenAI openai;
  openai.start();
  testing::EnvGuard base_url("OPENAI_BASE_URL", openai.base_url());  // where the factory's OpenAI client goes
  LogCapture logs;
  for (const std::string& echo : key_echoes(kKey)) {
    openai.set_failure(401, echo);
    llm::mindmint::Mindmint::reset();
    utils::AgentConfig config;
    config.llm.provider = "openai";
    config.llm.model_name = "fake-gpt";
    config.llm.api_base = openai.base_url();
    config.api_keys["openai"] = utils::SecretStr(kKey);
    expect_clean_failure("Mindmint", [&] { llm::mindmint::Mindmint::get_llm_model({.config = &config}); });
    expect_clean(config.repr(), "AgentConfig repr");
  }
  EXPECT_GT(openai.request_count(), 0u);
  expect_clean(logs.all_text(), "log lines");
}

// ---------------------------------------------------------------------------------------------
// Milvus provider.

TEST(Secrets, MilvusProviderFailures) {
  LogCapture logs;
  std::string host;
  int port = 0;
  struct Setup {
    std::string name;
    std::function<void(utils::MilvusSettings&)> apply;
    std::string secret = kPassword;  // what the setup hands over, and the server echoes
  };
  const std::vector<Setup> setups{
      {"user and password", [&](utils::MilvusSettings& m) {
         m.host = "127.0.0.1";
         m.port = port;
         m.user = "root";
         m.password = utils::SecretStr(kPassword);
       }},
      {"token", [&](utils::MilvusSettings& m) {
         m.host = "127.0.0.1";
         m.port = port;
         m.token = utils::SecretStr(kKey);
       }, kKey},
      {"uri with password", [&](utils::MilvusSettings& m) { m.uri = "http://root:" + kPassword + "@" + host; }},
      {"uri with encoded password",
       [&](utils::MilvusSettings& m) { m.uri = "http://root:" + percent_encoded(kPassword) + "@" + host; }},
      {"uri without scheme", [&](utils::MilvusSettings& m) { m.uri = "root:" + kPassword + "@" + host; }},
      {"uri without scheme, encoded",
       [&](utils::MilvusSettings& m) { m.uri = "root:" + percent_encoded(kPassword) + "@" + host; }},
      {"host with user information", [&](utils::MilvusSettings& m) {
         m.host = "root:" + kPassword + "@127.0.0.1";
         m.port = port;
       }},
  };
  for (const Setup& setup : setups) {
    SCOPED_TRACE(setup.name);
    FakeMilvusServer milvus({.token = "root:the-right-one"});
    milvus.start();
    host = milvus.uri().substr(milvus.uri().find("//") + 2);
    port = milvus.port();
    utils::AgentConfig config;
    config.vector_store.provider = "milvus";
    setup.apply(config.vector_store.milvus);
    config.vector_store.milvus.timeout = 5.0;
    expect_clean(config.repr(), "AgentConfig repr");
    for (bool echo : {false, true}) {
      if (echo) {
        milvus.inject_failure({.http_status = 401, .message = "bad credential " + setup.secret + " !", .times = 2});
        milvus.inject_failure({.code = 1800, .message = "auth failed for " + Json(setup.secret).dump(), .times = 50});
      }
      try {
        vectorstores::providers::MilvusVectorStoreProvider provider(config);
        expect_clean_failure("verify_connectivity", [&] { provider.verify_connectivity("acme"); });
        expect_clean_failure("similarity_search", [&] {
          provider.similarity_search("q", {.k = 2, .org_id = "acme"});
        });
      } catch (const std::exception& e) {
        expect_clean(utils::describe_exception(e), "provider construction");
      }
    }
  }
  expect_clean(logs.all_text(), "log lines");
}

// A URI's credentials travel with its requests whether it has a scheme or not, and the password
// is read whole whatever it holds ("#", "/", "?", "@", quotes, spaces), as written or encoded.
TEST(Secrets, MilvusUriCarriesItsCredentialsWithOrWithoutScheme) {
  LogCapture logs;
  FakeMilvusServer milvus({.token = "root:" + kPassword});
  milvus.start();
  const std::string host = milvus.uri().substr(milvus.uri().find("//") + 2);
  for (const std::string& uri : {"root:" + kPassword + "@" + host, "root:" + percent_encoded(kPassword) + "@" + host,
                                 "http://root:" + kPassword + "@" + host,
                                 "http://root:" + percent_encoded(kPassword) + "@" + host}) {
    SCOPED_TRACE(net::mask_url_userinfo(uri));
    utils::AgentConfig config;
    config.vector_store.provider = "milvus";
    config.vector_store.milvus.uri = uri;
    config.vector_store.milvus.timeout = 5.0;
    expect_clean(config.repr(), "AgentConfig repr");
    const size_t before = milvus.requests().size();
    vectorstores::providers::MilvusVectorStoreProvider provider(config);
    EXPECT_NO_THROW(provider.verify_connectivity("acme"));
    EXPECT_NO_THROW(provider.get_store({.org_id = "other"}));
    const auto requests = milvus.requests();
    ASSERT_GT(requests.size(), before);
    for (size_t i = before; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].header("authorization"), "Bearer root:" + kPassword) << requests[i].path;
    }
  }
  expect_clean(logs.all_text(), "log lines");
  // The three lines that name the endpoint show it without the password.
  for (const char* line : {"connection info: ", "MilvusVectorStoreProvider initialized", "connecting collection="}) {
    EXPECT_NE(logs.all_text().find(line), std::string::npos) << line;
  }
}

// ---------------------------------------------------------------------------------------------
// PostgreSQL graph store and health probe.

class SecretsPostgres : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pg_ = new testing::PostgresServer(); }
  static void TearDownTestSuite() {
    delete pg_;
    pg_ = nullptr;
  }
  static testing::PostgresServer* pg_;
};
testing::PostgresServer* SecretsPostgres::pg_ = nullptr;

TEST_F(SecretsPostgres, GraphStoreAndProbeFailures) {
  // The server's password becomes one with every awkward character, so that the connection
  // strings below that spell it correctly do connect.
  std::string quoted_sql;
  for (char c : kPassword) quoted_sql += c == '\'' ? std::string("''") : std::string(1, c);
  pg_->execute("ALTER USER " + pg_->user() + " PASSWORD '" + quoted_sql + "'");
  std::string kv_quoted;  // libpq's quoting: backslash before "'" and "\"
  for (char c : kPassword) {
    if (c == '\'' || c == '\\') kv_quoted += '\\';
    kv_quoted += c;
  }
  const std::string port = std::to_string(pg_->port());
  const std::string kv = "host=127.0.0.1 port=" + port + " user=" + pg_->user() + " dbname=postgres password=";
  const std::string uri = "postgresql://" + pg_->user() + ":";
  struct Case {
    std::string dsn;
    std::vector<std::string> secrets;
  };
  const std::vector<Case> cases{
      // Correct password, connects; the failure comes from the table or the database.
      {kv + "'" + kv_quoted + "'", {kPassword}},
      {uri + percent_encoded(kPassword) + "@127.0.0.1:" + port + "/nodb", {kPassword}},
      // Wrong passwords.
      {kv + "'" + kv_quoted + "x'", {kPassword}},
      {uri + percent_encoded(kPassword + "x") + "@127.0.0.1:" + port + "/postgres", {kPassword}},
      // Passwords written without the quoting or encoding they need: libpq quotes pieces.
      {kv + kPassword, {kPassword}},
      {"password=" + kPassword + " host=127.0.0.1 port=" + port, {kPassword}},
      {uri + kPassword + "@127.0.0.1:" + port + "/postgres", {kPassword}},
      {"host=127.0.0.1 port=" + port + " password=se cretPART2 user=postgres", {"se cretPART2"}},
      {uri + "p@ssSECRET@127.0.0.1:" + port + "/postgres", {"p@ssSECRET"}},
      {"postgresql://u:se cretPART2@127.0.0.1:" + port + "/postgres", {"se cretPART2"}},
      // Where libpq stops reading in the middle of a password: at an unescaped quote, at an
      // unknown option after white space, at a query parameter without "=".
      {kv + "'" + kPassword + "'", {kPassword}},
      {"host=127.0.0.1 port=" + port + " password='qu'ote\"dblQx3'", {"qu'ote\"dblQx3'"}},
      {"host=127.0.0.1 port=" + port + " password=abcd efgh=ijkl", {"abcd efgh=ijkl"}},
      {"host=127.0.0.1 port=" + port + " password=" + kPassword + " efgh=1", {kPassword + " efgh=1"}},
      {uri + "x@127.0.0.1:" + port + "/postgres?password=ab&cdefgh", {"ab&cdefgh"}},
      {uri + "x@127.0.0.1:" + port + "/postgres?password=" + percent_encoded(kPassword).substr(0, 12) + "&" +
           percent_encoded(kPassword).substr(12), {kPassword}},
      // Beyond ASCII: what is cut out is whole characters.
      {"host=127.0.0.1 port=" + port + " password=ab\xc3\xa9\xe2\x82\xac \xe2\x82\xac\xc3\xa9" "fgh\xe2\x82\xac",
       {"ab\xc3\xa9\xe2\x82\xac \xe2\x82\xac\xc3\xa9" "fgh\xe2\x82\xac"}},
      // Long runs of white space after the key (once a stack overflow).
      {"password" + std::string(70000, ' '), {}},
      {"host=127.0.0.1 password" + std::string(70000, ' ') + "= " + kPassword, {kPassword}},
  };
  LogCapture logs;
  int connected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dsn.substr(0, 20));
    auto store = std::make_shared<kgraph::AuroraGraphStore>(c.dsn, "missing_table");
    try {
      store->ensure_schema();
      ++connected;  // created the table: the password was right
    } catch (const std::exception& e) {
      expect_clean(utils::describe_exception(e), "ensure_schema", c.secrets);
    }
    expect_clean_failure("upsert_fact", [&] {
      store->upsert_fact("s", "p", "o", Json{{"user_id", 5}});  // refused: a user id must be text
    }, c.secrets);
    const health::ComponentHealth h = health::KGraphHealthProbe(store, "aurora").check_health();
    ASSERT_TRUE(!h.error || core::utf8_valid(*h.error)) << *h.error;
    expect_clean(h.to_dict().dump(), "health report", c.secrets);
    if (h.status == health::ComponentStatus::HEALTHY) ++connected;
  }
  EXPECT_GE(connected, 2) << "the correctly written passwords must connect";
  expect_clean(logs.all_text(), "log lines", {kPassword, "se cretPART2", "p@ssSECRET", "qu'ote\"dblQx3'", "abcd efgh=ijkl",
                                               "ab&cdefgh"});
}

// ---------------------------------------------------------------------------------------------
// A service that echoes the credential it received, in the forms real services and proxies use.

// The credential a request carried: the API key header, or the whole Authorization value.
std::string received_credential(const testing::RecordedRequest& r) {
  for (const char* h : {"x-goog-api-key", "authorization"}) {
    if (r.has_header(h)) return r.header(h);
  }
  return "";
}

// The received credential (and, for "Basic x", its base64 and what it decodes to) in every form:
// as received, trimmed, upper-cased, read as Latin-1 (raw and "\u00e2"-escaped), in base64 and in
// hex, cut at 20 characters, its head and tail around other masks, "ending in" its last 12.
std::string echo_body(const std::string& received) {
  std::vector<std::string> forms{received};
  if (received.rfind("Basic ", 0) == 0) forms.push_back(received.substr(6));
  if (received.rfind("Bearer ", 0) == 0) forms.push_back(received.substr(7));
  std::string body = "{\"detail\": \"credential rejected\", \"echo\": [";
  for (const std::string& f : forms) {
    std::string upper = f, latin1;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (unsigned char c : f) {
      if (c < 0x80) latin1 += static_cast<char>(c);
      else latin1 += static_cast<char>(0xC0 | (c >> 6)), latin1 += static_cast<char>(0x80 | (c & 0x3F));
    }
    static const char* hex = "0123456789abcdef";
    std::string hexed;
    for (unsigned char c : f) hexed += std::string{hex[c >> 4], hex[c & 0xF]};
    const std::u32string cps = core::utf8_decode(f);
    const std::string head = core::utf8_encode(cps.substr(0, 8)), tail = core::utf8_encode(cps.substr(cps.size() > 4 ? cps.size() - 4 : 0));
    std::vector<std::string> shown{f, upper, json_ascii(latin1).substr(1, json_ascii(latin1).size() - 2),
                                   core::base64_encode(f), hexed, core::utf8_encode(cps.substr(0, 20)),
                                   "key ending in " + core::utf8_encode(cps.substr(cps.size() > 12 ? cps.size() - 12 : 0))};
    for (const char* mask : {"xxxx", "XXXX", "####", "[REDACTED]", " **** ", "\u00b7\u00b7", "\u2217\u2217\u2217", "\uff0a\uff0a\uff0a"})
      shown.push_back(head + mask + tail);
    for (const std::string& x : shown) body += Json(x).dump() + ", ";
    body += "\"" + latin1 + "\", ";  // the raw Latin-1 reading, not escaped
  }
  return body + "\"end\"]}";
}

// An echo server for the model clients: every request is refused with the credential it carried
// in every form above, except Gemini turns, which are answered 200 with the key as block reason.
struct EchoService {
  FakeHttpServer server;
  EchoService() {
    server.route("POST", ".*", [](const testing::RecordedRequest& r, int& status, std::string& body, std::string& type) {
      type = "application/json";
      if (r.path.find(":generateContent") != std::string::npos && r.has_header("x-goog-api-key")) {
        status = 200;
        body = Json{{"promptFeedback", {{"blockReason", received_credential(r)}}}}.dump();
        return;
      }
      status = 401;
      body = echo_body(received_credential(r));
    });
    server.start();
  }
};

// Keys with trailing white space, with characters beyond ASCII, passwords of base URLs sent as
// basic authentication: the service echoes what it received in every form, and neither the
// errors nor the log lines show any of it. Gemini's 200 answer with the key as block reason too.
TEST(Secrets, CredentialsEchoedInTheFormsTheServiceReceivedThem) {
  EchoService echo;
  LogCapture logs;
  const std::string host = echo.server.url().substr(echo.server.url().find("//") + 2);
  const std::string spaced_key = "AIzaQ7vK2mW9xR4tL8pN3sB6yH1cF5gJ0dE \t";
  const std::string euro_key = "sk-\xe2\x82\xac\xc3\xbcQ7vK2mW9xR4tL8pN3sB6yH1cF5gJ0dE\xe2\x82\xac";
  const std::string password = "Rz4Tq8Wm2Kv6Yp";
  struct Case {
    std::string name;
    std::function<void()> call;
    std::vector<std::string> secrets;
  };
  const std::vector<Case> cases{
      {"Gemini, key with trailing white space",
       [&] { llm::GeminiLLM({.api_key = spaced_key, .base_url = echo.server.url()}).invoke({HumanMessage("x")}); },
       {spaced_key}},
      {"Gemini, key beyond ASCII",
       [&] { llm::GeminiLLM({.api_key = euro_key, .base_url = echo.server.url()}).invoke({HumanMessage("x")}); },
       {euro_key}},
      {"OpenAI, key beyond ASCII",
       [&] { core::ChatOpenAI({.api_key = euro_key, .base_url = echo.server.url()}).invoke({HumanMessage("x")}); },
       {euro_key}},
      {"Ollama, password of the base URL",
       [&] {
         core::ChatOllama({.model = "m", .base_url = "http://root:" + password + "@" + host}).invoke({HumanMessage("x")});
       },
       {password, core::base64_encode("root:" + password)}},
      {"Gemini, password of the base URL",
       [&] {
         llm::GeminiLLM({.api_key = "AIzaPlainKey77", .base_url = "http://root:" + password + "@" + host}).invoke(
             {HumanMessage("x")});
       },
       {password, core::base64_encode("root:" + password), "AIzaPlainKey77"}},
  };
  for (const Case& c : cases) {
    const size_t before = echo.server.request_count();
    expect_clean_failure(c.name, c.call, c.secrets);
    EXPECT_GT(echo.server.request_count(), before) << c.name;
  }
  std::vector<std::string> all{spaced_key, euro_key, password, core::base64_encode("root:" + password)};
  expect_clean(logs.all_text(), "log lines", all);
  // The service did receive them.
  bool basic = false;
  for (const auto& r : echo.server.requests()) basic = basic || r.header("authorization").rfind("Basic ", 0) == 0;
  EXPECT_TRUE(basic);
}

}  // namespace
}  // namespace corvantis
