// Secrets through failure paths. Keys and passwords holding "#", "/", "?", "@", spaces and quotes
// are handed to every model client, the Milvus provider, the PostgreSQL graph store, its health
// probe and the programs; services then fail in the ways that tend to echo them (401 bodies
// quoting the key near the excerpt limit, in raw and JSON-escaped form, answers that are not
// JSON, malformed URLs and connection strings). Neither a secret nor any 4-character piece of it
// may reach an exception text, a log line, a health report or a program's output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "corvantis/clients/chat_ollama.hpp"
#include "corvantis/clients/chat_openai.hpp"
#include "corvantis/clients/chat_xai.hpp"
#include "corvantis/clients/openai_embeddings.hpp"
#include "corvantis/common/redaction.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/health/probes.hpp"
#include "corvantis/kgraph/aurora.hpp"
#include "corvantis/clients/gemini_llm.hpp"
#include "corvantis/clients/grok_chatxai_logging.hpp"
#include "corvantis/llm/mindmint.hpp"
#include "corvantis/net/http.hpp"
#include "corvantis/utils/agent_config.hpp"
#include "corvantis/common/exceptions.hpp"
#include "corvantis/vectorstores/providers/embedding_clients.hpp"
#include "corvantis/vectorstores/providers/faiss_store.hpp"
#include "corvantis/vectorstores/providers/vellumark.hpp"
#include "testing/fake_gemini.hpp"
#include "testing/fake_milvus.hpp"
#include "testing/fake_ollama.hpp"
#include "testing/fake_openai.hpp"
#include "testing/log_capture.hpp"
#include "testing/postgres_server.hpp"
#include "testing/support.hpp"

namespace corvantis {
namespace {

using core::HumanMessage;
using testing::FakeGemini;
using testing::FakeHttpServer;
using testing::FakeMilvusServer;
using testing::FakeOllama;
using testing::FakeOpenAI;
using testing::LogCapture;

// An API key and a password with every awkward character ("#", "/", "?", "@", a space, both
// quotes, "&", "<" and characters beyond ASCII, one beyond the BMP); their 4-character pieces do
// not occur in ordinary text.
const std::string kKey = "sk-kY7#qZ/v9?Wm@x3 \"Jp'Lr&<\xe2\x82\xac\xc3\xbc" "Dn\xf0\x9f\x94\x91" "Yq";
const std::string kPassword = "Pq2#uV/8?Hs@n5 \"Tb'Gz&<\xc3\xa9\xe2\x82\xac" "Kw";

std::string percent_encoded(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

// Python's json.dumps: every character beyond ASCII as "\uXXXX" (surrogate pairs beyond the BMP).
std::string json_ascii(const std::string& s) { return Json(s).dump(-1, ' ', true); }

// Python's html.escape (quote=True): "&", "<", ">", '"' and "'" as entities; `apostrophe` is
// the spelling of "'" ("&#x27;", "&#39;", "&apos;").
std::string html_escaped(const std::string& s, const std::string& apostrophe = "&#x27;") {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += apostrophe; break;
      default: out += c;
    }
  }
  return out;
}

// The key as services show it around their own mask: its first 6 and last 4 characters.
std::string head_and_tail(const std::string& s) {
  const std::u32string cps = core::utf8_decode(s);
  return core::utf8_encode(cps.substr(0, 6)) + "*****" + core::utf8_encode(cps.substr(cps.size() - 4));
}

// The text with JSON escapes ("\"", "\/", "\uXXXX" with surrogate pairs) read back.
std::string json_unescaped(const std::string& t) {
  std::string out;
  auto hex4 = [&](size_t p) -> long {
    if (p + 6 > t.size() || t[p] != '\\' || t[p + 1] != 'u') return -1;
    const std::string h = t.substr(p + 2, 4);
    if (h.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return -1;
    return std::stol(h, nullptr, 16);
  };
  for (size_t i = 0; i < t.size(); ++i) {
    const long v = hex4(i);
    if (v >= 0xD800 && v < 0xDC00 && hex4(i + 6) >= 0xDC00 && hex4(i + 6) < 0xE000) {
      core::utf8_append(out, static_cast<char32_t>(0x10000 + ((v - 0xD800) << 10) + (hex4(i + 6) - 0xDC00)));
      i += 11;
    } else if (v >= 0) {
      core::utf8_append(out, static_cast<char32_t>(v));
      i += 5;
    } else if (t[i] == '\\' && i + 1 < t.size() && std::string("\"\\/").find(t[i + 1]) != std::string::npos) {
      out += t[++i];
    } else {
      out += t[i];
    }
  }
  return out;
}

// The text with HTML entities (named, decimal, hexadecimal) read back.
std::string html_unescaped(const std::string& t) {
  std::string out;
  for (size_t i = 0; i < t.size(); ++i) {
    const size_t semi = t[i] == '&' ? t.find(';', i) : std::string::npos;
    if (semi == std::string::npos || semi - i > 10) {
      out += t[i];
      continue;
    }
    std::string name = t.substr(i + 1, semi - i - 1);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static const std::vector<std::pair<std::string, std::string>> named{
        {"quot", "\""}, {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"apos", "'"}};
    auto it = std::find_if(named.begin(), named.end(), [&](const auto& n) { return n.first == name; });
    if (it != named.end()) {
      out += it->second;
    } else if (name.size() > 1 && name[0] == '#') {
      const bool hex = name[1] == 'x';
      const std::string digits = name.substr(hex ? 2 : 1);
      if (digits.empty() || digits.find_first_not_of(hex ? "0123456789abcdef" : "0123456789") != std::string::npos) {
        out += t[i];
        continue;
      }
      core::utf8_append(out, static_cast<char32_t>(std::stoul(digits, nullptr, hex ? 16 : 10)));
    } else {
      out += t[i];
      continue;
    }
    i = semi;
  }
  return out;
}

// The text with percent escapes read back.
std::string percent_decoded(const std::string& t) {
  std::string out;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '%' && i + 2 < t.size() && std::isxdigit(static_cast<unsigned char>(t[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(t[i + 2]))) {
      out += static_cast<char>(std::stoi(t.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += t[i];
    }
  }
  return out;
}

// The text read as Latin-1 by a server and written back as UTF-8 ("\u00e2\u0082\u00ac" for "€"),
// undone: every character up to U+00FF as the byte it stands for.
std::string latin1_undone(const std::string& t) {
  std::string out;
  for (char32_t cp : core::utf8_decode(t)) {
    if (cp < 0x100) out += static_cast<char>(cp);
    else core::utf8_append(out, cp);
  }
  return out;
}

// Every run of base64 characters (standard or URL-safe) of 6 or more in the text, decoded from
// its start, one per line.
std::string base64_decoded_runs(const std::string& t) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < t.size();) {
    size_t end = i;
    while (end < t.size() && value(t[end]) >= 0) ++end;
    if (end - i >= 6) {
      unsigned bits = 0;
      int nbits = 0;
      for (size_t k = i; k < end; ++k) {
        bits = (bits << 6) | static_cast<unsigned>(value(t[k]));
        nbits += 6;
        if (nbits >= 8) {
          nbits -= 8;
          out += static_cast<char>((bits >> nbits) & 0xFF);
        }
      }
      out += '\n';
    }
    i = end == i ? i + 1 : end;
  }
  return out;
}

// The first trace of `secret` in `text`: an encoded form of it, or a 4-character piece, also once
// the text's JSON escapes, HTML entities or percent escapes are read back, and in each of these
// views, once a Latin-1 reading is undone and once its base64 runs are decoded.
std::string trace_of(const std::string& text, const std::string& secret) {
  const std::u32string chars = core::utf8_decode(secret);
  std::vector<std::string> views;
  for (const std::string& view : {text, json_unescaped(text), html_unescaped(text), percent_decoded(text)}) {
    views.push_back(view);
    views.push_back(latin1_undone(view));
    views.push_back(base64_decoded_runs(view));
  }
  for (const std::string& view : views) {
    for (const std::string& form : core::secret_forms(secret)) {
      if (view.find(form) != std::string::npos) return "form '" + form + "'";
    }
    for (size_t i = 0; i + 4 <= chars.size(); ++i) {
      const std::string piece = core::utf8_encode(chars.substr(i, 4));
      if (view.find(piece) != std::string::npos) return "piece '" + piece + "'";
    }
  }
  return "";
}

// Checks a text against every secret of the test.
void expect_clean(const std::string& text, const std::string& where, const std::vector<std::string>& secrets = {kKey,
                                                                                                            kPassword}) {
  for (const std::string& s : secrets) EXPECT_EQ(trace_of(text, s), "") << where << ":\n" << text;
}

// Runs `call`, which must fail, and checks its exception (text, nested causes, the HTTP fields).
void expect_clean_failure(const std::string& name, const std::function<void()>& call,
                          const std::vector<std::string>& secrets = {kKey, kPassword}) {
  try {
    call();
    ADD_FAILURE() << name << ": no error";
  } catch (const net::HttpError& e) {
    expect_clean(utils::describe_exception(e) + "\n" + e.body_excerpt() + "\n" + e.url(), name, secrets);
  } catch (const std::exception& e) {
    expect_clean(utils::describe_exception(e), name, secrets);
  }
}

// 401 bodies that quote the key: near the excerpt limit (raw and JSON-escaped, so that a cut
// before redaction would leave a prefix), and at the start.
std::vector<std::string> key_echoes(const std::string& key) {
  std::vector<std::string> out;
  for (size_t at : {0u, 470u, 480u, 495u}) {
    out.push_back(std::string(at, '.') + "Incorrect API key provided: " + key + std::string(100, '.'));
    out.push_back(std::string(at, '.') + R"({"error":{"message":"Incorrect API key provided: )" +
                  Json(key).dump().substr(1) + "}}" + std::string(100, ' '));
  }
  // Answered with status 200 too: an error object whose message the client quotes in part.
  out.push_back(R"({"error":{"message":)" + Json(key).dump() + "}}");
  out.push_back(R"({"error":{"message":")" + std::string(290, '.') + Json(key).dump().substr(1) + "}}");
  // The forms other services echo: Python's json.dumps (every character beyond ASCII escaped, in
  // either case of hex digits), an HTML error page, and the head and tail around a mask; at the
  // start and near the excerpt limit.
  for (size_t at : {0u, 480u}) {
    std::string upper = json_ascii(key);
    for (size_t u = upper.find("\\u"); u != std::string::npos; u = upper.find("\\u", u + 2)) {
      for (size_t k = u + 2; k < u + 6 && k < upper.size(); ++k) upper[k] = static_cast<char>(std::toupper(upper[k]));
    }
    out.push_back(std::string(at, '.') + R"({"error":{"message":"Incorrect API key provided: )" + json_ascii(key).substr(1) +
                  "}}" + std::string(100, ' '));
    out.push_back(std::string(at, '.') + R"({"detail":)" + upper + "}" + std::string(100, ' '));
    out.push_back(std::string(at, '.') + "<html><body><p>Invalid key &quot;" + html_escaped(key) +
                  "&quot;</p></body></html>" + std::string(100, ' '));
    out.push_back(std::string(at, '.') + "<p>key=" + html_escaped(key, "&#39;") + " or " + html_escaped(key, "&apos;") +
                  " rejected</p>" + std::string(100, ' '));
    out.push_back(std::string(at, '.') + "Incorrect API key provided: " + head_and_tail(key) +
                  ". You can find your API key at the console." + std::string(100, '.'));
    out.push_back(std::string(at, '.') + R"({"error":{"message":"Incorrect API key provided: )" +
                  json_ascii(head_and_tail(key)).substr(1) + "}}" + std::string(100, ' '));
  }
  return out;
}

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

// ---------------------------------------------------------------------------------------------
// Programs.

struct ProgramRun {
  std::string name;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string stdin_text;
  std::string settings = {};                 // written to ./corvantis.toml when not empty
  const FakeHttpServer* model = nullptr;     // the service the program must have reached
};

void expect_clean_program(const ProgramRun& run, const std::vector<std::string>& secrets) {
  SCOPED_TRACE(run.name);
  testing::TempDir cwd;
  if (!run.settings.empty()) std::ofstream(cwd.path() / "corvantis.toml") << run.settings;
  std::vector<std::string> env = run.env;
  env.push_back("CV_LOG_LEVEL=debug");
  env.push_back("CV_DATA_DIR=" + cwd.str() + "/data");
  const size_t before = run.model != nullptr ? run.model->request_count() : 0;
  const auto r = testing::run_process(run.argv, env, cwd.str(), run.stdin_text,
                                      {"OPENAI_API_KEY", "CV_OPENAI_API_KEY", "MILVUS_PASSWORD", "MILVUS_TOKEN",
                                       "XAI_API_KEY", "GEMINI_API_KEY", "GOOGLE_API_KEY", "MILVUS_URI"});
  EXPECT_FALSE(r.out.empty() && r.err.empty());
  if (run.model != nullptr) {
    EXPECT_GT(run.model->request_count(), before) << "the program never reached its model\n" << r.err;
  }
  expect_clean(r.out, run.name + " stdout", secrets);
  expect_clean(r.err, run.name + " stderr", secrets);
}

TEST(Secrets, ProgramsOnFailurePaths) {
  FakeOpenAI openai;
  openai.start();
  FakeMilvusServer milvus({.token = "root:the-right-one"});
  milvus.start();
  const std::string milvus_host = milvus.uri().substr(milvus.uri().find("//") + 2);
  FakeGemini gemini;
  gemini.start();
  // The raw and JSON-quoted echoes, and each echo form other services use (json.dumps with every
  // character beyond ASCII escaped, HTML pages, the head and tail around a mask).
  const std::vector<std::string> all_echoes = key_echoes(kKey);
  std::vector<std::string> echoes{all_echoes[2], all_echoes[5], all_echoes[7]};
  echoes.insert(echoes.end(), all_echoes.end() - 12, all_echoes.end() - 6);
  const std::string chat_host = testing::program_path("corvantis-chat-host").string();
  for (const std::string& echo : echoes) {
    openai.set_failure(401, echo);
    gemini.set_failure(401, echo);
    const std::vector<std::string> model_env{"OPENAI_API_KEY=" + kKey, "OPENAI_BASE_URL=" + openai.base_url(),
                                             "LLM_PROVIDER=openai", "CV_VECTOR_STORE=faiss"};
    const std::vector<std::string> provider_env{"GEMINI_API_KEY=" + kKey, "GEMINI_BASE_URL=" + gemini.base_url(),
                                                "XAI_API_KEY=" + kKey, "XAI_API_BASE=" + openai.base_url(),
                                                "CV_VECTOR_STORE=faiss"};
    for (const ProgramRun& run : std::vector<ProgramRun>{
             {"corvantis-kitroster", {testing::program_path("corvantis-kitroster").string()}, model_env, ""},
             {"corvantis-aimsplitter", {testing::program_path("corvantis-aimsplitter").string()}, model_env, ""},
             {"corvantis-prompts", {testing::program_path("corvantis-prompts").string()}, model_env, ""},
             {"corvantis-chat-host", {chat_host, "what is 2+2?"}, model_env, "", "", &openai},
             {"corvantis-chat-host --hierarchical", {chat_host, "--hierarchical", "what is 2+2?"}, model_env, "",
              "LLM_PROVIDER = \"openai\"\n[VECTOR_STORE]\nPROVIDER = \"faiss\"\n", &openai},
             {"corvantis-chat-host with Gemini", {chat_host, "what is 2+2?"}, provider_env, "",
              "LLM_PROVIDER = \"gemini\"\n", &gemini},
             {"corvantis-chat-host with Grok", {chat_host, "what is 2+2?"}, provider_env, "", "LLM_PROVIDER = \"grok\"\n",
              &openai},
         }) {
      expect_clean_program(run, {kKey});
    }
  }
  // Milvus settings with a password and a token, the URI with a password.
  const std::string vellumark = testing::program_path("corvantis-vellumark").string();
  const std::vector<std::pair<std::vector<std::string>, std::string>> milvus_settings{
      {{"MILVUS_HOST=127.0.0.1", "MILVUS_PORT=" + std::to_string(milvus.port()), "MILVUS_USER=root",
        "MILVUS_PASSWORD=" + kPassword, "MILVUS_TIMEOUT=5"},
       kPassword},
      {{"MILVUS_HOST=127.0.0.1", "MILVUS_PORT=" + std::to_string(milvus.port()), "MILVUS_TOKEN=" + kKey,
        "MILVUS_TIMEOUT=5"},
       kKey},
      {{"MILVUS_URI=http://root:" + kPassword + "@" + milvus_host, "MILVUS_TIMEOUT=5"}, kPassword},
      {{"MILVUS_URI=http://root:" + percent_encoded(kPassword) + "@" + milvus_host, "MILVUS_TIMEOUT=5"}, kPassword},
      {{"MILVUS_URI=root:" + kPassword + "@" + milvus_host, "MILVUS_TIMEOUT=5"}, kPassword},
      {{"MILVUS_URI=root:pw4SECRETxyz@" + milvus_host, "MILVUS_TIMEOUT=5"}, "pw4SECRETxyz"},
  };
  for (const auto& [env, secret] : milvus_settings) {
    // The server rejects the credential and quotes it, raw and JSON-escaped.
    milvus.inject_failure({.code = 1800,
                           .message = "auth failed for " + secret + " " + Json(secret).dump() + " " + json_ascii(secret) +
                                      " " + html_escaped(secret) + " " + head_and_tail(secret),
                           .times = 20});
    expect_clean_program({"corvantis-vellumark", {vellumark, "--verbose"}, env, ""}, {secret});
  }
  // The health report with connection strings that fail.
  const std::string report = testing::program_path("health_report").string();
  for (const auto& [dsn, secret] : std::vector<std::pair<std::string, std::string>>{
           {"host=127.0.0.1 port=1 user=kg password='" + kPassword + "'", kPassword},
           {"postgresql://kg:" + kPassword + "@127.0.0.1:1/kg", kPassword},
           {"host=127.0.0.1 port=1 password=" + kPassword, kPassword},
           {"host=127.0.0.1 port=1 password='qu'ote\"dblQx3'", "qu'ote\"dblQx3'"},
           {"host=127.0.0.1 port=1 password=abcd efgh=ijkl", "abcd efgh=ijkl"},
           {"postgresql://kg@127.0.0.1:1/kg?password=ab&cdefgh", "ab&cdefgh"}}) {
    testing::TempDir data;
    expect_clean_program({"health_report", {report, "--data-dir", data.str(), "--pg-dsn", dsn, "--timeout", "2"}, {}, ""},
                         {secret});
  }
  // A connection string that once overflowed the stack: the report is written all the same.
  testing::TempDir data;
  const auto r = testing::run_process(
      {report, "--data-dir", data.str(), "--pg-dsn", "password" + std::string(70000, ' '), "--timeout", "2"});
  EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.exit_code << "\n" << r.err;
  EXPECT_NE(r.out.find("kgraph"), std::string::npos) << r.out;
}

// A model service that answers the ping and then echoes the key in a block reason, in a plan and in
// the reply: neither the log lines, nor the step lines, nor the reply, nor the final error line
// show it (the process's known secrets are removed where every text leaves the process).
TEST(Secrets, ChatHostTurnsWhoseServiceEchoesTheKey) {
  const std::string key = "AIzaQ7vK2mW9xR4tL8pN3sB6yH1cF5gJ0dE-uZ";
  const std::string chat_host = testing::program_path("corvantis-chat-host").string();
  const Json echoed = {{"content", "{\"goal\": \"key {api_key}\", \"tasks\": []} and the key {api_key}"}};
  auto script = [](const Json& reply) {
    return Json{{"rules", Json::array({Json{{"match", {{"last_message_contains", "ping"}}}, {"reply", {{"content", "pong"}}}}})},
                {"default", reply}};
  };
  // Gemini: the key as block reason of a 200 answer, and inside plans and replies.
  for (const Json& reply : {Json{{"body", "{\"promptFeedback\": {\"blockReason\": \"{api_key}\"}}"}}, echoed}) {
    FakeGemini gemini;
    gemini.load_script(script(reply));
    gemini.start();
    const std::vector<std::string> env{"GEMINI_API_KEY=" + key, "GEMINI_BASE_URL=" + gemini.base_url(),
                                       "CV_VECTOR_STORE=faiss"};
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{chat_host, "what is 2+2?"}, std::vector<std::string>{chat_host, "--show-steps", "what is 2+2?"}}) {
      expect_clean_program({"corvantis-chat-host (Gemini) " + argv[1] + " " + reply.dump().substr(0, 12), argv, env, "",
                            "LLM_PROVIDER = \"gemini\"\n", &gemini},
                           {key});
    }
  }
  // OpenAI in both modes: the key as the message of a 200 error answer, and inside plans and replies.
  for (const Json& reply : {Json{{"body", "{\"error\": {\"message\": \"{api_key}\"}}"}}, echoed}) {
    FakeOpenAI openai;
    openai.load_script(script(reply));
    openai.start();
    const std::vector<std::string> env{"OPENAI_API_KEY=" + key, "OPENAI_BASE_URL=" + openai.base_url()};
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{chat_host, "--show-steps", "what is 2+2?"},
          std::vector<std::string>{chat_host, "--hierarchical", "--show-steps", "what is 2+2?"}}) {
      expect_clean_program({"corvantis-chat-host (OpenAI) " + argv[1] + " " + reply.dump().substr(0, 12), argv, env, "",
                            "LLM_PROVIDER = \"openai\"\n[VECTOR_STORE]\nPROVIDER = \"faiss\"\n", &openai},
                           {key});
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Ordinary text beside realistic keys.

const std::string kProjectKey = "sk-proj-Ab3xQ9zT7LmN2pR5sV8wY1cE4gH6jK0n";

// A 164-character project key, as services issue them.
std::string long_project_key() {
  std::string key = "sk-proj-";
  for (std::size_t i = 0; key.size() < 164; ++i) {
    key += "AbcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_"[(i * 37 + 11) % 64];
  }
  return key;
}

// What the process registers for realistic keys and a Milvus URI "http://root:Provider%232024@...":
// the keys, the password as written and decoded, the user information, the Basic credential.
std::vector<std::string> realistic_secrets() {
  return {kProjectKey, "demo-placeholder-key", long_project_key(), "xai-Zq8XWv3Lm9Tp2Rn5Bk7Hd4Fy6Gc1Js0Q",
          "AIzaSyD8Qm3Xk7Lp2Vn9Rt5Wz1Bc4Hf6Jg0Ks", "Provider%232024", "Provider#2024", "root:Provider%232024",
          "root:Provider#2024", core::base64_encode("root:Provider#2024"),
          // Passwords people choose for PostgreSQL and Milvus, with the credentials built from them.
          "Summer2024", "root:Summer2024", core::base64_encode("root:Summer2024"), "Acme2024!", "Welcome1",
          "Tr0ub 4dor&3x", "P\xc3\xa4ssw\xc3\xb6rter-2024-K\xc3\xb6ln"};
}

// The library's own log texts (the literal text of every log call in its sources and examples),
// and the README, line by line.
std::vector<std::string> project_texts() {
  const std::filesystem::path root(CORVANTIS_SOURCE_TREE);
  std::vector<std::string> texts;
  const std::regex log_call(R"re(->(?:debug|info|warn|error|critical)\(\s*"((?:[^"\\]|\\.)*)")re");
  for (const char* sub : {"corvantis", "examples"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root / sub)) {
      if (entry.path().extension() != ".cpp" || entry.path().string().ends_with("_test.cpp")) continue;
      std::ifstream in(entry.path());
      const std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      for (auto it = std::sregex_iterator(source.begin(), source.end(), log_call); it != std::sregex_iterator(); ++it) {
        texts.push_back((*it)[1].str());
      }
    }
  }
  std::ifstream readme(root / "README.md");
  for (std::string line; std::getline(readme, line);) texts.push_back(line);
  return texts;
}

// Every log text of the library and every line of the README, with realistic keys and a Milvus
// password known to the process (as the log sink and the programs' error lines consult them),
// print exactly as written; the keys themselves inside such text still go.
TEST(Secrets, OrdinaryTextsOfTheProjectStayBesideRealisticKeys) {
  const std::vector<std::string> texts = project_texts();
  ASSERT_GT(texts.size(), 500u);
  core::_forget_known_secrets();
  for (const std::string& secret : realistic_secrets()) core::register_secret(secret);
  std::size_t changed = 0;
  for (const std::string& text : texts) {
    const std::string out = core::redact_known_secrets(text);
    if (out != text && ++changed <= 20) ADD_FAILURE() << text << "\n -> " << out;
  }
  EXPECT_EQ(changed, 0u);
  for (const std::string& secret : realistic_secrets()) {
    const std::string text = "LLM ping ok: openai/demo-model with " + secret + " for user demo";
    EXPECT_EQ(core::redact_known_secrets(text), "LLM ping ok: openai/demo-model with *** for user demo");
    EXPECT_EQ(core::printable_error("error: " + Json(secret).dump()), "error: \"***\"");
  }
  core::_forget_known_secrets();
}

std::string run_chat_host(const FakeOpenAI& openai, const std::string& key, std::vector<std::string> args,
                          testing::ProcessResult& r, const std::vector<std::string>& extra_env = {}) {
  testing::TempDir cwd;
  std::ofstream(cwd.path() / "corvantis.toml")
      << "LLM_PROVIDER = \"openai\"\nOPENAI_MODEL = \"demo-model\"\nORG_ID = \"demo_org\"\n"
         "[VECTOR_STORE]\nPROVIDER = \"faiss\"\n";
  {
    // The index the host's store looks for, built as a host builds it once (with a service that
    // answers, whatever the host's service does).
    FakeOpenAI embedder;
    embedder.start();
    testing::EnvGuard api_key("OPENAI_API_KEY", key);
    testing::EnvGuard base("OPENAI_BASE_URL", embedder.base_url());
    using namespace vectorstores::providers;
    auto store = FaissStore::from_documents(
        {core::Document{.page_content = "Support hours are 9 to 17 CET.", .metadata = {{"org_id", "demo_org"}}}},
        make_openai_embeddings(std::nullopt));
    store->save_local((cwd.path() / "data" / "faiss_index").string());
  }
  args.insert(args.begin(), testing::program_path("corvantis-chat-host").string());
  std::vector<std::string> env{"OPENAI_API_KEY=" + key, "OPENAI_BASE_URL=" + openai.base_url(), "CV_LOG_LEVEL=debug",
                               "CV_DATA_DIR=" + cwd.str() + "/data"};
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  r = testing::run_process(args, env, cwd.str(), "",
                           {"OPENAI_API_KEY", "CV_OPENAI_API_KEY", "MILVUS_URI", "MILVUS_PASSWORD", "MILVUS_TOKEN"});
  return r.out + r.err;
}

// The chat host with keys whose pieces are ordinary words ("proj", "demo", "placeholder"): the
// reply, the ping line and the identity print exactly as written, in both modes.
TEST(Secrets, ChatHostPrintsOrdinaryWordsBesideTheKey) {
  const std::string reply =
      "Your project plan: gather the dependencies first. Project proj_123 does not have access to "
      "openai/demo-model; user demo of demo_org keeps the placeholder... and LLM_MAX_ANSWER_BYTES as it is.";
  for (const std::string& key : {kProjectKey, std::string("demo-placeholder-key"), long_project_key()}) {
    FakeOpenAI openai;
    openai.load_script(Json{{"default", {{"content", reply}}}});
    openai.start();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--user", "demo", "what is the plan?"},
          std::vector<std::string>{"--hierarchical", "--user", "demo", "what is the plan?"}}) {
      SCOPED_TRACE(key + " " + args[0]);
      testing::ProcessResult r;
      const std::string all = run_chat_host(openai, key, args, r);
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_NE(r.out.find(reply), std::string::npos) << r.out;
      EXPECT_NE(r.err.find("LLM ping ok: openai/demo-model responded in "), std::string::npos) << r.err;
      EXPECT_EQ(all.find(key), std::string::npos);
      // No line but the sanitized settings shows a mask: nothing else was taken for the key.
      std::istringstream lines(all);
      for (std::string line; std::getline(lines, line);) {
        if (line.find("Loaded configuration (sanitized)") != std::string::npos) continue;
        EXPECT_EQ(line.find("***"), std::string::npos) << line;
      }
    }
  }
}

// A service that answers with the key cut into pieces of 3 characters (one per streamed event, an
// array of strings, a Python list), in hex with separators, or escaped three layers deep: neither
// the log lines nor the final error line of the chat host show any of it.
TEST(Secrets, ChatHostHidesAKeyCutIntoStringsOrSpelledInHex) {
  const std::string key = "sk-Zq8XWv3Lm9Tp2Rn5Bk7Hd4Fy6Gc1Js0Qa";
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < key.size(); i += 3) pieces.push_back(key.substr(i, 3));
  std::string sse, python = "[", colons, backslash_x, json3;
  static const char* hex = "0123456789abcdef";
  for (const std::string& p : pieces) {
    sse += "data: {\"choices\":[{\"delta\":{\"content\":\"" + p + "\"}}]}\n\n";
    python += (python.size() > 1 ? ", '" : "'") + p + "'";
  }
  python += "]";
  for (unsigned char c : key) {
    const std::string h{hex[c >> 4], hex[c & 0xF]};
    colons += (colons.empty() ? "" : ":") + h;
    backslash_x += "\\x" + h;
    json3 += "\\\\\\\\u00" + h;
  }
  FakeOpenAI openai;
  openai.start();
  // One quoting level down: the upstream JSON carried as a string, a Python repr holding JSON.
  const std::string nested = Json{{"error", Json{{"data", Json(pieces).dump()}}.dump()}}.dump();
  std::string repr = "{'args': {'payload': '" + Json(pieces).dump() + "'}}";
  for (const std::string& body : {sse, Json(pieces).dump(), python, "{\"error\": \"bad key " + colons + "\"}",
                                  "{\"error\": \"bad key " + backslash_x + "\"}", "{\"error\": \"" + json3 + "\"}",
                                  nested, repr}) {
    openai.set_failure(401, body);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"what is 2+2?"},
                                                 std::vector<std::string>{"--hierarchical", "what is 2+2?"}}) {
      SCOPED_TRACE(body.substr(0, 60) + " " + args[0]);
      testing::ProcessResult r;
      const std::string all = run_chat_host(openai, key, args, r);
      EXPECT_NE(r.exit_code, 0);
      EXPECT_NE(r.err.find("corvantis-chat-host: "), std::string::npos) << r.err;
      for (const std::string& p : pieces) {
        EXPECT_EQ(all.find("\"" + p + "\""), std::string::npos) << p << "\n" << all;
        EXPECT_EQ(all.find("'" + p + "'"), std::string::npos) << p << "\n" << all;
        EXPECT_EQ(all.find("\\\"" + p + "\\\""), std::string::npos) << p << "\n" << all;
      }
      for (const std::string& spelled : {colons.substr(0, 12), backslash_x.substr(0, 16), json3.substr(0, 24)}) {
        EXPECT_EQ(all.find(spelled), std::string::npos) << spelled << "\n" << all;
      }
      expect_clean(all, "chat host", {key});
    }
  }
}

// The question line of --show-steps goes through redaction like every other line, in both modes:
// a key and a Milvus password pasted into the question are hidden before the first request is
// sent; the words, markdown and numbers around them print as written.
TEST(Secrets, ChatHostQuestionLineHidesSecrets) {
  FakeOpenAI openai;
  openai.load_script(Json{{"default", {{"content", "Noted."}}}});
  openai.start();
  const std::string question = "Is " + kProjectKey +
                               " still valid? Our **Summer** 2024 Milvus password is Summer2024, see the admin page.";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--show-steps", question},
                                               std::vector<std::string>{"--hierarchical", "--show-steps", question}}) {
    SCOPED_TRACE(args[0]);
    testing::ProcessResult r;
    const std::string all = run_chat_host(openai, kProjectKey, args, r, {"MILVUS_URI=http://root:Summer2024@127.0.0.1:9"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("Question: Is *** still valid? Our **Summer** 2024 Milvus password is ***, see the admin page.\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(all.find(kProjectKey), std::string::npos);
    EXPECT_EQ(all.find("Summer2024"), std::string::npos);
  }
}

// A reply with headings, bold words, years and ellipses beside human passwords the deployment
// registered (a Milvus URI's "Summer2024", a token's "Milvus"): every line prints as written but
// where a password stands alone.
TEST(Secrets, ChatHostPrintsMarkdownBesideHumanPasswords) {
  const std::string reply =
      "## 2024 Summary\n\nSales peaked in **Summer** of **2024**; the 2023 ... 2024 trend held. **Acme** and "
      "Welcome... The administrator edits postgresql.conf; MilvusVectorStoreProvider is the Milvus provider.";
  FakeOpenAI openai;
  openai.load_script(Json{{"default", {{"content", reply}}}});
  openai.start();
  const std::vector<std::string> env{"MILVUS_URI=http://root:Summer2024@127.0.0.1:9", "MILVUS_TOKEN=root:Milvus",
                                     "MILVUS_PASSWORD=Acme2024!"};
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--show-steps", "summarise the year"},
        std::vector<std::string>{"--hierarchical", "--show-steps", "summarise the year"}}) {
    SCOPED_TRACE(args[0]);
    testing::ProcessResult r;
    run_chat_host(openai, kProjectKey, args, r, env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string expected = reply;
    expected.replace(expected.rfind("Milvus provider"), 6, "***");  // the password "Milvus" standing alone
    EXPECT_NE(r.out.find("Reply: " + expected), std::string::npos) << r.out;
  }
}

// The Milvus provider with credentials in its URI: the provider's own lines print as written
// ("Provider" and the user name "root" are no secret by themselves), the password does not.
TEST(Secrets, MilvusProgramPrintsItsLinesBesideTheUriPassword) {
  FakeMilvusServer milvus({.token = "root:Provider#2024"});
  milvus.start();
  const std::string host = milvus.uri().substr(milvus.uri().find("//") + 2);
  testing::TempDir cwd;
  const auto r = testing::run_process(
      {testing::program_path("corvantis-vellumark").string(), "--verbose"},
      {"MILVUS_URI=http://root:Provider%232024@" + host, "MILVUS_TIMEOUT=5", "CV_DATA_DIR=" + cwd.str() + "/data"},
      cwd.str(), "", {"MILVUS_PASSWORD", "MILVUS_TOKEN", "MILVUS_USER"});
  const std::string all = r.out + r.err;
  EXPECT_EQ(r.exit_code, 0) << all;
  EXPECT_NE(all.find("MilvusVectorStoreProvider initialized host=None port=None uri=http://root:***@" + host),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("Milvus provider initialized REST v2 backend"), std::string::npos) << all;
  for (const char* secret : {"Provider%232024", "Provider#2024", "Provider%23", "cm9vdDpQcm92aWRlciMyMDI0"}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }
}

// A service whose error body holds terminal escapes and line breaks: the final error line of the
// host (both modes) shows them escaped, one line, no escape sequence reaching the terminal.
TEST(Secrets, ChatHostErrorLineEscapesControlCharacters) {
  FakeOpenAI openai;
  openai.start();
  openai.set_failure(500, "boom\x1b[2J\x1b]0;owned\x07\r\n2026-01-01 00:00:00,000 error corvantis.auth: forged\x9b" "31m");
  const std::string chat_host = testing::program_path("corvantis-chat-host").string();
  for (bool hierarchical : {false, true}) {
    std::vector<std::string> argv{chat_host};
    if (hierarchical) argv.push_back("--hierarchical");
    argv.push_back("what is 2+2?");
    testing::TempDir cwd;
    std::ofstream(cwd.path() / "corvantis.toml") << "LLM_PROVIDER = \"openai\"\n[VECTOR_STORE]\nPROVIDER = \"faiss\"\n";
    const auto r = testing::run_process(argv,
                                        {"OPENAI_API_KEY=sk-ctl-test-key", "OPENAI_BASE_URL=" + openai.base_url(),
                                         "CV_DATA_DIR=" + cwd.str() + "/data"},
                                        cwd.str(), "", {"OPENAI_API_KEY", "CV_OPENAI_API_KEY"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    const size_t at = r.err.rfind("corvantis-chat-host: ");
    ASSERT_NE(at, std::string::npos) << r.err;
    const std::string line = r.err.substr(at);
    EXPECT_EQ(line.find_first_of("\x1b\r\x07"), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    EXPECT_EQ(line.find("\xc2\x9b"), std::string::npos) << line;
    EXPECT_NE(line.find("\\x1b[2J"), std::string::npos) << line;
    // No line of the whole standard error starts with a forged record.
    EXPECT_EQ(r.err.find("\n2026-01-01 00:00:00,000 error corvantis.auth"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace corvantis
