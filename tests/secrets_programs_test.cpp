// Secrets through the programs: every program that takes a key or a password, driven into failures
// and into services that echo the key, prints neither a secret nor any 4-character piece of it; and
// the ordinary texts of the project (log texts, the README, replies with ordinary words, markdown)
// stay as written beside realistic keys.
#include "tests/secrets_test_support.hpp"

namespace corvantis {
namespace {

using namespace secrets_test_support;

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
