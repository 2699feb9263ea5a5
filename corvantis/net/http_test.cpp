#include "corvantis/net/http.hpp"

#include "corvantis/common/textform.hpp"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"  // options filled with designated initializers

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvantis/common/redaction.hpp"
#include "testing/fake_openai.hpp"
#include "testing/deep_json.hpp"
#include "testing/fake_server.hpp"
#include "testing/log_capture.hpp"

namespace corvantis::net {
namespace {

using corvantis::testing::FakeHttpServer;
using corvantis::testing::FakeOpenAI;
using corvantis::testing::LogCapture;
using corvantis::testing::RecordedRequest;
using corvantis::testing::SilentServer;

class EchoServer : public FakeHttpServer {
 public:
  EchoServer() {
    route("POST", "/echo", [](const RecordedRequest& r, int& status, std::string& body, std::string&) {
      status = 200;
      body = Json{{"got", r.json()}, {"content_type", r.header("content-type")}}.dump();
    });
    route("GET", "/plain", [](const RecordedRequest&, int&, std::string& body, std::string& ct) {
      body = "not json";
      ct = "text/plain";
    });
    route("GET", "/status/(\\d+)", [](const RecordedRequest& r, int& status, std::string& body, std::string&) {
      status = std::stoi(r.path.substr(r.path.rfind('/') + 1));
      body = "{\"error\":\"status " + std::to_string(status) + "\"}";
    });
  }
};

// The client's text helpers are the project's one masking rule (corvantis/common/redaction.hpp,
// whose test holds the full tables); the client's own error texts are checked below.
TEST(MaskUrlUserinfo, IsTheSharedRule) {
  for (const char* url : {"http://user:s3cret@host:5432/db?x=1", "https://token@host/path", "http://host/path@x",
                          "http://root:s3cr#et@host", "http://u:a/b?c@host/x", "no scheme at all"}) {
    EXPECT_EQ(mask_url_userinfo(url), core::mask_url_userinfo(url)) << url;
  }
  EXPECT_EQ(mask_url_userinfo("http://root:s3cr#et@host"), "http://root:***@host");
  EXPECT_EQ(mask_urls_in_text("GET http://u:p/w@h/x"), "GET http://u:***@h/x");
  EXPECT_EQ(redact_secrets("key sk-abc and sk-abc again", {"sk-abc"}), "key *** and *** again");
}

TEST(Excerpt, CutsOnCodePoints) {
  EXPECT_EQ(excerpt("héllo", 2), "hé...");
  EXPECT_EQ(excerpt("abc", 3), "abc");
  EXPECT_EQ(excerpt("", 3), "");
}

TEST(JoinUrl, OneSlash) {
  EXPECT_EQ(join_url("http://h/v1/", "/chat"), "http://h/v1/chat");
  EXPECT_EQ(join_url("http://h/v1", "chat"), "http://h/v1/chat");
  EXPECT_EQ(url_encode_segment("a b/c:d"), "a%20b%2Fc%3Ad");
}

TEST(HttpClient, RefusesTimeoutsThatAreNotPositive) {
  EXPECT_THROW(HttpClient({.connect_timeout = std::chrono::milliseconds(0)}), utils::ValueError);
  EXPECT_THROW(HttpClient({.timeout = std::chrono::milliseconds(-5)}), utils::ValueError);
  HttpClient c({.connect_timeout = std::chrono::milliseconds(5000), .timeout = std::chrono::milliseconds(200)});
  EXPECT_EQ(c.connect_timeout().count(), 200);  // capped at the total
}

TEST(HttpClient, PostsJsonAndParsesTheAnswer) {
  EchoServer server;
  server.start();
  HttpClient client;
  Json out = client.post_json(server.url() + "/echo", Json{{"a", 1}, {"b", "ü"}}, {Header{"X-Trace", "t1"}});
  EXPECT_EQ(out.at("got"), (Json{{"a", 1}, {"b", "ü"}}));
  EXPECT_EQ(out.at("content_type"), "application/json");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("x-trace"), "t1");
  EXPECT_EQ(reqs[0].header("accept"), "application/json");
  EXPECT_FALSE(reqs[0].has_header("expect"));
}

TEST(HttpClient, StatusOutsideSuccessIsTypedError) {
  EchoServer server;
  server.start();
  HttpClient client;
  for (int status : {400, 404, 500, 503}) {
    try {
      client.get_json(server.url() + "/status/" + std::to_string(status));
      FAIL() << "no error for " << status;
    } catch (const HttpError& e) {
      EXPECT_EQ(e.status(), status);
      EXPECT_NE(e.body_excerpt().find("status " + std::to_string(status)), std::string::npos);
      EXPECT_NE(std::string(e.what()).find("HTTP " + std::to_string(status) + " from GET"), std::string::npos);
    }
  }
  // send() itself returns any status.
  auto r = client.send({.method = "GET", .url = server.url() + "/status/418"});
  EXPECT_EQ(r.status, 418);
}

TEST(HttpClient, AnswerThatIsNotJsonIsHttpError) {
  EchoServer server;
  server.start();
  HttpClient client;
  try {
    client.get_json(server.url() + "/plain");
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status(), 200);
    EXPECT_NE(std::string(e.what()).find("not JSON: not json"), std::string::npos);
  }
}

// An answer is bytes: a leading UTF-8 byte-order mark names its encoding (as Python's clients
// read it) and is no part of the value; anything but white space after the value, a NUL byte
// included, makes it no JSON.
TEST(HttpClient, AnAnswerIsReadWholeAndALeadingByteOrderMarkNamesItsEncoding) {
  using namespace std::string_literals;
  struct Case {
    std::string body;
    std::optional<Json> value;  // nothing: not JSON
  };
  const std::vector<Case> cases = {
      {"\xEF\xBB\xBF{\"a\": 1}", Json{{"a", 1}}},
      {"{\"a\": 1} \r\n", Json{{"a", 1}}},
      {"{\"a\":1}\0{\"b\":2}"s, std::nullopt},
      {"[1]\0 x"s, std::nullopt},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{}", std::nullopt},
  };
  FakeHttpServer server;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string body = cases[i].body;
    server.route("GET", "/answer/" + std::to_string(i),
                 [body](const RecordedRequest&, int&, std::string& out, std::string&) { out = body; });
  }
  server.start();
  HttpClient client;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(core::repr_string(cases[i].body));
    const std::string url = server.url() + "/answer/" + std::to_string(i);
    if (cases[i].value) {
      EXPECT_EQ(client.get_json(url), *cases[i].value);
      continue;
    }
    try {
      client.get_json(url);
      ADD_FAILURE() << "read";
    } catch (const HttpError& e) {
      EXPECT_NE(std::string(e.what()).find(": answer is not JSON: "), std::string::npos) << e.what();
    }
  }
}

// An answer nested a million levels deep is refused before any value is built: an error naming
// the limit, as for any answer that cannot be read.
TEST(HttpClient, AnswerNestedTooDeeplyIsHttpErrorNamingTheLimit) {
  FakeHttpServer server;
  for (const auto& [path, text] : {std::pair{std::string("/arrays"), testing::nested_json_arrays(testing::kMillionLevels)},
                                   std::pair{std::string("/objects"), testing::nested_json_objects(testing::kMillionLevels)}}) {
    server.route("GET", path, [text](const RecordedRequest&, int&, std::string& body, std::string&) { body = text; });
    server.route("POST", path, [text](const RecordedRequest&, int&, std::string& body, std::string&) { body = text; });
  }
  server.start();
  HttpClient client;
  for (const char* path : {"/arrays", "/objects"}) {
    for (const bool post : {false, true}) {
      try {
        if (post) {
          client.post_json(server.url() + path, Json{{"q", 1}});
        } else {
          client.get_json(server.url() + path);
        }
        ADD_FAILURE() << path << " was read";
      } catch (const HttpError& e) {
        EXPECT_EQ(e.status(), 200);
        EXPECT_NE(std::string(e.what()).find(": answer nests deeper than 512 levels: "), std::string::npos)
            << std::string(e.what()).substr(0, 200);
      }
    }
  }
}

TEST(HttpClient, ReusesTheConnection) {
  EchoServer server;
  server.start();
  HttpClient client;
  for (int i = 0; i < 5; ++i) client.post_json(server.url() + "/echo", Json{{"i", i}});
  // The client's port is the same for every request: one connection serves all of them.
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_NE(reqs[0].remote_port, 0);
  for (const auto& r : reqs) EXPECT_EQ(r.remote_port, reqs[0].remote_port);
  HttpResponse a = client.send({.method = "GET", .url = server.url() + "/plain"});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("content-type"), "text/plain");
}

TEST(HttpClient, ServerThatNeverAnswersTimesOut) {
  SilentServer silent;
  HttpClient client({.connect_timeout = std::chrono::milliseconds(1000), .timeout = std::chrono::milliseconds(300)});
  const auto started = std::chrono::steady_clock::now();
  try {
    client.post_json(silent.url() + "/v1/chat/completions", Json{{"x", 1}});
    FAIL() << "no time-out";
  } catch (const HttpTimeoutError& e) {
    EXPECT_EQ(e.status(), 0);
    EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(HttpClient, HangingHandlerTimesOut) {
  EchoServer server;
  server.start();
  server.set_hang(true);
  HttpClient client({.timeout = std::chrono::milliseconds(200)});
  EXPECT_THROW(client.post_json(server.url() + "/echo", Json::object()), HttpTimeoutError);
  server.stop();  // releases the held handler
}

TEST(HttpClient, ConnectionRefusedIsHttpErrorWithStatusZero) {
  int port;
  {
    SilentServer s;
    port = s.port();
  }
  HttpClient client({.timeout = std::chrono::milliseconds(2000)});
  try {
    client.get_json("http://127.0.0.1:" + std::to_string(port) + "/x");
    FAIL();
  } catch (const HttpTimeoutError&) {
    FAIL() << "refused connection reported as time-out";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status(), 0);
  }
}

TEST(HttpClient, RefusesOtherSchemesAndHeaderInjection) {
  HttpClient client;
  EXPECT_THROW(client.send({.url = "file:///etc/passwd"}), utils::ValueError);
  EXPECT_THROW(client.send({.url = "ftp://h/x"}), utils::ValueError);
  try {
    client.send({.url = "http://127.0.0.1:1/x", .headers = {secret_header("X-Key", "abc\r\nX-Evil: 1")}});
    FAIL();
  } catch (const utils::ValueError& e) {
    EXPECT_EQ(std::string(e.what()).find("abc"), std::string::npos);
  }
  // libcurl would cut a URL or a header line at a NUL: both are refused before anything is sent.
  using namespace std::string_literals;
  EXPECT_THROW(client.send({.url = "http://127.0.0.1:1/a\0/../b"s}), utils::ValueError);
  EXPECT_THROW(client.send({.url = "http://127.0.0.1:1/x", .headers = {secret_header("X-Key", "abc\0def"s)}}),
               utils::ValueError);
  EXPECT_THROW(client.send({.url = "http://127.0.0.1:1/x", .headers = {{"X-A\0b"s, "v"}}}), utils::ValueError);
}

// A service that echoes the key in its error body: neither the exception text, its excerpt nor a
// log line carries the key; the URL's userinfo is masked too.
TEST(HttpClient, SecretsNeverReachErrorsOrLogs) {
  const std::string key = "sk-MARKER-7f3a9c2e11";
  FakeOpenAI server;
  server.start();
  server.set_failure(401, R"({"error":{"message":"Incorrect API key provided: {api_key}"}})");
  LogCapture logs;
  HttpClient client;
  std::string url = server.base_url();
  url.insert(url.find("//") + 2, "user:pw-" + key + "@");
  try {
    client.post_json(url + "/chat/completions", Json{{"messages", Json::array()}}, {bearer_auth(key)});
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status(), 401);
    EXPECT_EQ(std::string(e.what()).find(key), std::string::npos) << e.what();
    EXPECT_EQ(e.body_excerpt().find(key), std::string::npos);
    EXPECT_EQ(e.url().find(key), std::string::npos);
    EXPECT_NE(e.body_excerpt().find("Incorrect API key provided: ***"), std::string::npos) << e.body_excerpt();
  }
  // The server did receive the key, in the header only.
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer " + key);
  EXPECT_EQ(reqs[0].path.find(key), std::string::npos);
  EXPECT_GT(logs.records().size(), 0u);  // debug lines were written
  EXPECT_EQ(logs.all_text().find(key), std::string::npos) << logs.all_text();
  EXPECT_EQ(logs.all_text().find("Bearer"), std::string::npos);
}

// Every 4-character piece of `secret` found in `text`, or the empty text.
std::string leaked_piece(const std::string& text, const std::string& secret) {
  for (size_t i = 0; i + 4 <= secret.size(); ++i) {
    if (text.find(secret.substr(i, 4)) != std::string::npos) return secret.substr(i, 4);
  }
  return "";
}

TEST(HttpClient, KeyEchoedNearTheExcerptCutLeavesNoPiece) {
  // Keys holding characters that JSON and URLs escape; the server echoes the key at several
  // offsets around the excerpt limit, in its raw and its JSON-escaped form.
  const std::vector<std::string> keys = {"sk-Q7vLm2Rt9XzW4kPb8NcY", "k#e/y?w@i th \"quo'tes\" 1234",
                                         "pa ss/wo?rd#x@y'z\"end"};
  for (const std::string& key : keys) {
    for (size_t at : {440u, 470u, 475u, 490u, 497u}) {
      for (bool json_escaped : {false, true}) {
        SCOPED_TRACE(key + " at " + std::to_string(at) + (json_escaped ? " (JSON)" : ""));
        FakeOpenAI server;
        server.start();
        std::string echoed = json_escaped ? Json(key).dump() : key;
        server.set_failure(401, std::string(at, 'x') + echoed + std::string(200, 'y'));
        LogCapture logs;
        HttpClient client;
        try {
          client.post_json(server.base_url() + "/chat/completions", Json::object(), {bearer_auth(key)});
          FAIL();
        } catch (const HttpError& e) {
          EXPECT_EQ(leaked_piece(e.what(), key), "") << e.what();
          EXPECT_EQ(leaked_piece(e.body_excerpt(), key), "");
        }
        EXPECT_EQ(leaked_piece(logs.all_text(), key), "");
      }
    }
  }
}

TEST(HttpClient, BodyLargerThanTheLimitIsAClearError) {
  FakeHttpServer server;
  server.route("GET", "/big", [](const RecordedRequest&, int&, std::string& body, std::string&) {
    body = std::string(100'000, 'b');
  });
  server.start();
  EXPECT_THROW(HttpClient({.max_body_bytes = 0}), utils::ValueError);
  HttpClient small({.max_body_bytes = 99'999});
  try {
    small.send({.method = "GET", .url = server.url() + "/big"});
    FAIL() << "no error for a body over the limit";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status(), 0);
    EXPECT_NE(std::string(e.what()).find("response body exceeds the limit of 99999 bytes"), std::string::npos)
        << e.what();
  }
  HttpClient exact({.max_body_bytes = 100'000});
  EXPECT_EQ(exact.send({.method = "GET", .url = server.url() + "/big"}).body.size(), 100'000u);
  EXPECT_EQ(HttpClient().options().max_body_bytes, HttpOptions::kDefaultMaxBodyBytes);
}

// An answer under the body limit whose value would take many times its size in memory (tiny
// values by the hundred thousand) is refused before anything is built; ordinary answers of the
// same size are read.
TEST(HttpClient, AnswerThatWouldExpandManyTimesIsRefusedBeforeParsing) {
  auto repeated = [](const std::string& item, std::size_t bytes) {
    std::string out = "[";
    while (out.size() < bytes) out += item + ",";
    return out + item + "]";
  };
  const std::size_t size = 600'000;
  const struct {
    const char* path;
    std::string body;
    bool refused;
  } cases[] = {
      {"/arrays", repeated("[]", size), true},
      {"/objects", repeated("{}", size), true},
      {"/strings", repeated("\"\"", size), true},
      {"/members", "[" + [&] {
         std::string m;
         for (int i = 0; m.size() < size; ++i) m += "{\"" + std::to_string(i % 10) + "\":[]},";
         return m;
       }() + "0]", true},
      {"/numbers", repeated("0.0123456", size), false},
      {"/embedding", "{\"data\": [{\"embedding\": " + repeated("-0.0021105613", size) + "}]}", false},
      {"/text", "{\"content\": \"" + std::string(size, 'a') + "\"}", false},
  };
  FakeHttpServer server;
  for (const auto& c : cases) {
    const std::string body = c.body;
    server.route("GET", c.path, [body](const RecordedRequest&, int&, std::string& out, std::string&) { out = body; });
  }
  server.start();
  HttpClient client({.max_body_bytes = 1 << 20});
  EXPECT_EQ(json_cost_budget(client.options()), std::size_t{8} << 20);
  for (const auto& c : cases) {
    try {
      const Json value = client.get_json(server.url() + c.path);
      EXPECT_FALSE(c.refused) << c.path << " was read";
      EXPECT_FALSE(value.empty()) << c.path;
    } catch (const HttpError& e) {
      EXPECT_TRUE(c.refused) << c.path << ": " << std::string(e.what()).substr(0, 200);
      EXPECT_NE(std::string(e.what()).find(": answer would take more than 8388608 bytes in memory: "),
                std::string::npos)
          << std::string(e.what()).substr(0, 200);
    }
  }
}

// An object of very many members takes time growing with the square of its members to build:
// past the limit the answer is refused before parsing; an array of as many values is read.
TEST(HttpClient, AnswerWithAnObjectOfTooManyMembersIsRefused) {
  auto object = [](std::size_t members) {
    std::string out = "{\"x\": [1, {\"a\": 1}], \"o\": {";
    for (std::size_t i = 0; i < members; ++i) out += (i ? ",\"" : "\"") + std::to_string(i) + "\":{\"k\":\"a:b\"}";
    return out + "}}";
  };
  FakeHttpServer server;
  const std::string at_limit = object(HttpOptions::kMaxJsonObjectMembers);
  const std::string past = object(50'000);
  server.route("GET", "/ok", [at_limit](const RecordedRequest&, int&, std::string& out, std::string&) { out = at_limit; });
  server.route("GET", "/wide", [past](const RecordedRequest&, int&, std::string& out, std::string&) { out = past; });
  server.start();
  HttpClient client;
  EXPECT_EQ(client.get_json(server.url() + "/ok").at("o").size(), HttpOptions::kMaxJsonObjectMembers);
  try {
    client.get_json(server.url() + "/wide");
    ADD_FAILURE() << "a 50,000-member object was read";
  } catch (const HttpError& e) {
    EXPECT_NE(std::string(e.what()).find(": answer holds an object of more than 10000 members: "), std::string::npos)
        << std::string(e.what()).substr(0, 200);
  }
}

// A service answering bytes that are not UTF-8: the error quotes them as valid text, each
// stray byte as U+FFFD.
TEST(HttpClient, InvalidUtf8FromTheServiceIsValidTextInErrors) {
  FakeHttpServer server;
  const std::string junk = "oops \xC3 \xFF\xFE tail \xE2\x82";
  server.route("GET", "/junk", [junk](const RecordedRequest&, int&, std::string& out, std::string&) { out = junk; });
  server.route("GET", "/fail", [junk](const RecordedRequest&, int& status, std::string& out, std::string&) {
    status = 500;
    out = junk;
  });
  server.start();
  HttpClient client;
  for (const char* path : {"/junk", "/fail"}) {
    try {
      client.get_json(server.url() + path);
      ADD_FAILURE() << path << " was read";
    } catch (const HttpError& e) {
      const std::string what = e.what();
      EXPECT_TRUE(core::utf8_valid(what)) << path;
      EXPECT_TRUE(core::utf8_valid(e.body_excerpt())) << path;
      EXPECT_NE(what.find("oops \xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD tail "), std::string::npos) << path << ": " << what;
    }
  }
}

TEST(HttpClient, ConcurrentRequestsFromManyThreads) {
  EchoServer server;
  server.start();
  HttpClient client;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        Json out = client.post_json(server.url() + "/echo", Json{{"t", t}, {"i", i}});
        if (out.at("got").at("t") == t && out.at("got").at("i") == i) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 80);
}

}  // namespace
}  // namespace corvantis::net
