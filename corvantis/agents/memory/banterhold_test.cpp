#include "corvantis/agents/memory/banterhold.hpp"

#include "corvantis/common/redaction.hpp"

#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvantis/utils/memory_tools.hpp"
#include "corvantis/common/exit_hooks.hpp"
#include "corvantis/common/hashing.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/common/exceptions.hpp"
#include "corvantis/utils/linkwell.hpp"
#include "corvantis/db/duck.hpp"
#include "corvantis/vectorstores/providers/faiss_store.hpp"
#include "corvantis/vectorstores/providers/hash_embeddings.hpp"
#include "testing/fake_openai.hpp"
#include "testing/log_capture.hpp"
#include "testing/support.hpp"

namespace corvantis::agents::memory {
namespace {

namespace fs = std::filesystem;
using corvantis::testing::EnvGuard;
using corvantis::testing::LogCapture;
using corvantis::testing::TempDir;
using vectorstores::providers::FaissStore;
using vectorstores::providers::HashEmbeddings;
using namespace std::string_literals;

constexpr const char* kLogger = "corvantis.agents.memory.banterhold";

// Every test starts without keys (hash embeddings), without module configuration and with the
// default save rhythm.
class BanterholdTest : public ::testing::Test {
 protected:
  // The embedding is chosen once per process: each case chooses under its own environment, as
  // it would running alone; keys an earlier case's embedding client sent are forgotten, so that
  // they are not taken out of this case's log lines.
  void SetUp() override {
    tools::clear_module_config();
    Banterhold::_forget_embeddings();
    core::_forget_known_secrets();
  }
  void TearDown() override {
    tools::clear_module_config();
    Banterhold::_forget_embeddings();
  }

  Banterhold make(const std::string& user = "u1", const std::string& thread = "t1", const std::string& org = "acme") {
    return Banterhold({.user_id = user, .thread_id = thread, .org_id = org, .data_dir = dir_.str()});
  }
  fs::path thread_dir(const std::string& user = "u1", const std::string& thread = "t1", const std::string& org = "acme") {
    return dir_.path() / "memory_cache" / "threads" / ("org_" + org) / user / thread;
  }
  static std::vector<Json> rows(const Banterhold& m) {
    std::vector<Json> out;
    for (const auto& row : m.connection()->query("SELECT id, text, meta FROM turns ORDER BY text"))
      out.push_back(Json{{"id", row[0].as_text()}, {"text", row[1].as_text()}, {"meta", row[2].as_text()}});
    return out;
  }
  static std::set<std::string> as_set(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }
  // The texts a probe process printed as search hits.
  static std::set<std::string> hits(const std::string& out) {
    std::set<std::string> found;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("hit ", 0) == 0) found.insert(line.substr(4));
    return found;
  }

  EnvGuard no_key_{"OPENAI_API_KEY", std::nullopt};
  EnvGuard no_cv_key_{"CV_OPENAI_API_KEY", std::nullopt};
  EnvGuard no_disable_{"CV_DISABLE_OPENAI_EMBEDDINGS", std::nullopt};
  EnvGuard persist_{"CV_THREAD_PERSIST_EVERY", std::nullopt};
  EnvGuard no_settings_{"CV_CONFIG_FILE", "/nonexistent/corvantis-settings.toml"};
  TempDir dir_;
};

// ------------------------------------------------------------------------------ embeddings

TEST_F(BanterholdTest, SelectionRule) {
  struct Case {
    std::optional<std::string> disable, key, cv_key;
    bool simple;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, true},
      {std::nullopt, "", "", true},
      {"Yes", "sk-1", std::nullopt, true},
      {"ON", std::nullopt, "sk-2", true},
      {"TRUE", "sk-1", "sk-2", true},
      {"1", "sk-1", std::nullopt, true},
      {std::nullopt, "sk-1", std::nullopt, false},
      {std::nullopt, std::nullopt, "sk-2", false},
      {std::nullopt, "", "sk-2", false},
      {"0", "sk-1", std::nullopt, false},
      {" 1", "sk-1", std::nullopt, false},
      {"yes ", "sk-1", std::nullopt, false},
      {"no", "sk-1", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.disable.value_or("<unset>") + " " + c.key.value_or("<unset>") + " " + c.cv_key.value_or("<unset>"));
    EnvGuard d("CV_DISABLE_OPENAI_EMBEDDINGS", c.disable);
    EnvGuard k("OPENAI_API_KEY", c.key);
    EnvGuard ck("CV_OPENAI_API_KEY", c.cv_key);
    EXPECT_EQ(Banterhold::_use_simple_embeddings(), c.simple);
  }
}

TEST_F(BanterholdTest, WithoutKeysTheHashEmbeddingServesQuietly) {
  LogCapture logs;
  auto emb = Banterhold::embeddings();
  auto* hash = dynamic_cast<HashEmbeddings*>(emb.get());
  ASSERT_NE(hash, nullptr);
  EXPECT_EQ(hash->dim(), 128);
  EXPECT_EQ(Banterhold::embeddings(), emb);  // one per process
  // SHA-256("abc") begins ba 78 16 bf; the 32 digest bytes repeat four times.
  auto abc = emb->embed_query("abc");
  ASSERT_EQ(abc.size(), 128u);
  EXPECT_FLOAT_EQ(abc[0], static_cast<float>(186 / 255.0 - 0.5));
  EXPECT_FLOAT_EQ(abc[1], static_cast<float>(120 / 255.0 - 0.5));
  EXPECT_FLOAT_EQ(abc[2], static_cast<float>(22 / 255.0 - 0.5));
  EXPECT_FLOAT_EQ(abc[3], static_cast<float>(191 / 255.0 - 0.5));
  for (size_t i = 0; i < 128; ++i) {
    EXPECT_EQ(abc[i], abc[i % 32]);
    EXPECT_LE(std::abs(abc[i]), 0.5f);
  }
  EXPECT_FLOAT_EQ(emb->embed_query("")[0], static_cast<float>(227 / 255.0 - 0.5));
  EXPECT_NE(emb->embed_query("abd"), abc);
  EXPECT_TRUE(emb->embed_documents({}).empty());
  EXPECT_TRUE(logs.messages("", spdlog::level::warn).empty());
  // The embedding really is the one the index gets.
  auto m = make();
  m.add("hello");
  EXPECT_EQ(m.index()->dim(), 128);
  EXPECT_EQ(m.index()->embedding(), emb);
}

TEST_F(BanterholdTest, OnlyTheThreadKeyAndAFailingClientFallBackWithAWarning) {
  EnvGuard cv_key("CV_OPENAI_API_KEY", "sk-thread");
  EnvGuard bad_timeout("LLM_TIMEOUT", "soon");  // makes the client's construction fail
  LogCapture logs;
  auto emb = Banterhold::embeddings();
  ASSERT_NE(dynamic_cast<HashEmbeddings*>(emb.get()), nullptr);
  auto warnings = logs.messages(kLogger, spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("OpenAI embeddings unavailable; falling back to simple hash embeddings for Banterhold", 0),
            0u);
  EXPECT_NE(warnings[0].find("LLM_TIMEOUT"), std::string::npos) << warnings[0];  // the cause follows
  EXPECT_EQ(logs.all_text().find("sk-thread"), std::string::npos);
  Banterhold::embeddings();
  EXPECT_EQ(logs.messages(kLogger, spdlog::level::warn).size(), 1u);  // chosen once
}

TEST_F(BanterholdTest, AKeyUsesTheEmbeddingService) {
  corvantis::testing::FakeOpenAI fake;
  fake.start();
  EnvGuard key("OPENAI_API_KEY", "sk-test");
  EnvGuard base("OPENAI_BASE_URL", fake.base_url());
  auto m = make();
  m.add("the weather is fine");
  m.add("the invoice is late");
  EXPECT_EQ(m.index()->dim(), 8);  // the fake's vectors, not the hash embedding's 128
  auto hits = m.similarity_search_with_score("the invoice is late", 1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].first.page_content, "the invoice is late");  // unit vectors: itself is nearest
  EXPECT_NEAR(hits[0].second, 1.0, 1e-5);
  size_t embedding_calls = 0;
  for (const auto& r : fake.requests()) {
    if (r.path.find("embeddings") == std::string::npos) continue;
    ++embedding_calls;
    EXPECT_EQ(r.header("authorization"), "Bearer sk-test");
  }
  EXPECT_EQ(embedding_calls, 3u);  // two turns and one query
}

// ------------------------------------------------------------------------------ construction

TEST_F(BanterholdTest, LayoutFilesAndLogLines) {
  LogCapture logs;
  auto m = make("u1", "t1", "acme");
  EXPECT_TRUE(fs::is_regular_file(thread_dir() / "context.duckdb"));
  EXPECT_EQ(m.db_path(), (thread_dir() / "context.duckdb").string());
  EXPECT_EQ(m.index_path(), (thread_dir() / "faiss.idx").string());
  EXPECT_EQ(m.org_id(), "acme");
  EXPECT_EQ(m.index(), nullptr);
  EXPECT_FALSE(m.dirty());
  EXPECT_EQ(m.pending_persist(), 0);
  EXPECT_EQ(m.connection()->query("SELECT column_name, data_type FROM information_schema.columns "
                                  "WHERE table_name = 'turns' ORDER BY ordinal_position")
                .to_json(),
            Json::parse(R"([{"column_name": "id", "data_type": "VARCHAR"}, {"column_name": "text", "data_type": "VARCHAR"},
                            {"column_name": "meta", "data_type": "VARCHAR"}])"));
  EXPECT_EQ(logs.messages(kLogger, spdlog::level::info), (std::vector<std::string>{"Banterhold initialised user=u1 thread=t1"}));
  EXPECT_TRUE(logs.contains("Opening new DuckDB connection to " + m.db_path()));
}

TEST_F(BanterholdTest, RelativeDataRootsAreUsedInTheirNormalForm) {
  const fs::path old = fs::current_path();
  fs::current_path(dir_.path());
  {
    LogCapture logs;
    Banterhold m({.user_id = "u1", .thread_id = "t1", .org_id = "acme", .data_dir = "./rel//data/"});
    EXPECT_EQ(m.db_path(), "rel/data/memory_cache/threads/org_acme/u1/t1/context.duckdb");
    EXPECT_TRUE(logs.contains("Opening new DuckDB connection to rel/data/memory_cache/threads/org_acme/u1/t1/context.duckdb"));
    // Another spelling of the same thread shares the same state.
    Banterhold same({.user_id = "u1", .thread_id = "t1", .org_id = "acme", .data_dir = (dir_.path() / "rel/data").string()});
    m.add("one");
    EXPECT_EQ(same.index(), m.index());
  }
  fs::current_path(old);
}

TEST_F(BanterholdTest, OrganisationAndDataRootResolution) {
  const fs::path settings = dir_.path() / "settings.toml";
  struct Case {
    const char* name;
    std::optional<std::string> param;
    std::optional<std::string> module_org;  // nullopt: no module configuration
    std::optional<std::string> kv_org;      // nullopt: no ORG_ID setting
    std::optional<std::string> expected;    // nullopt: the value error
  };
  const Case cases[] = {
      {"param wins", "p-org", "m-org", "kv-org", "p-org"},
      {"empty param fails even with configuration", "", "m-org", "kv-org", std::nullopt},
      {"module configuration", std::nullopt, "m-org", "kv-org", "m-org"},
      {"module configuration with empty org fails", std::nullopt, "", "kv-org", std::nullopt},
      {"key-value setting", std::nullopt, std::nullopt, "kv-org", "kv-org"},
      {"nothing configured", std::nullopt, std::nullopt, std::nullopt, "default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(settings, std::ios::trunc) << (c.kv_org ? "ORG_ID = \"" + *c.kv_org + "\"\n" : "")
                                             << "DATA_DIR = \"" << (dir_.path() / "kv").string() << "\"\n";
    EnvGuard env("CV_CONFIG_FILE", settings.string());
    tools::clear_module_config();
    if (c.module_org) {
      utils::AgentConfig config;
      config.org_id = *c.module_org;
      tools::set_module_config(config);
    }
    // An empty data_dir is resolved from configuration like nothing.
    BanterholdOptions options{.user_id = "u1", .thread_id = "t1", .org_id = c.param, .data_dir = ""};
    if (!c.expected) {
      try {
        Banterhold m(options);
        ADD_FAILURE() << "constructed";
      } catch (const utils::ValueError& e) {
        EXPECT_STREQ(e.what(), "Banterhold requires org_id (param or config ORG_ID)");
      }
      continue;
    }
    Banterhold m(options);
    EXPECT_EQ(m.org_id(), *c.expected);
    EXPECT_TRUE(fs::is_directory(dir_.path() / "kv" / "memory_cache" / "threads" / ("org_" + *c.expected) / "u1" / "t1"));
  }
  // A module configuration's data directory comes before the key-value setting.
  utils::AgentConfig config;
  config.org_id = "m-org";
  config.data_dir = (dir_.path() / "module-root").string();
  tools::set_module_config(config);
  Banterhold m({.user_id = "u2", .thread_id = "t9"});
  EXPECT_EQ(m.db_path(), (dir_.path() / "module-root/memory_cache/threads/org_m-org/u2/t9/context.duckdb").string());
}

TEST_F(BanterholdTest, IdsThatAreNotOneDirectoryNameAreRefusedBeforeAnythingIsCreated) {
  const std::vector<std::string> bad = {"",          ".", "..", "a/b", "/", "a\\b", "u\0x"s, "\0"s, "../../etc",
                                       std::string(5000, 'o'), std::string(126, 'A')};  // names too long
  for (const auto& id : bad) {
    SCOPED_TRACE(core::repr_string(id));
    EXPECT_THROW(make(id, "t1", "acme"), utils::ValueError);
    EXPECT_THROW(make("u1", id, "acme"), utils::ValueError);
    if (!id.empty()) {
      EXPECT_THROW(make("u1", "t1", id), utils::ValueError);  // empty: the org error
    }
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "memory_cache"));
  // Not a file-system error: the refusal names the limit.
  for (const std::string who : {"user_id", "thread_id", "org_id"}) {
    const std::string long_id(5000, 'o');
    try {
      make(who == "user_id" ? long_id : "u1", who == "thread_id" ? long_id : "t1", who == "org_id" ? long_id : "acme");
      ADD_FAILURE() << who << " not refused";
    } catch (const utils::ValueError& e) {
      const std::string text = e.what();
      EXPECT_EQ(text.rfind(who + " 'ooo", 0), 0u) << text;
      EXPECT_NE(text.find("at most 251"), std::string::npos) << text;
    }
  }
}

// A turn whose metadata names another user, thread or organisation than the object's (a thread
// directory that is not theirs) is never handed to it: not by the recent turns, the summary's
// reader or a search, and a clear at any level leaves it.
TEST_F(BanterholdTest, TurnsOfAnotherOwnerInTheDirectoryAreNeverReturnedNorCleared) {
  {
    auto m = make();
    m.add("own turn");
  }
  {
    auto conn = db::Connection::open((thread_dir() / "context.duckdb").string());
    const std::pair<const char*, const char*> foreign[] = {
        {"other user's turn", R"({"user_id": "U1", "thread_id": "t1", "org_id": "acme"})"},
        {"other thread's turn", R"({"user_id": "u1", "thread_id": "T1", "org_id": "acme"})"},
        {"other organisation's turn", R"({"user_id": "u1", "thread_id": "t1", "org_id": "Acme"})"},
        {"turn with a non-text owner", R"({"user_id": 1, "thread_id": "t1", "org_id": "acme"})"},
    };
    for (const auto& [text, meta] : foreign)
      conn->execute("INSERT INTO turns VALUES (?, ?, ?)", {core::sha256_hex(text), text, meta});
  }
  utils::DuckLinkwellFactory::close_all();
  Banterhold::_forget_embeddings();
  auto m = make();  // indexes the inserted rows at load, as it would those of a misplaced directory
  EXPECT_EQ(m.recent_turns(20, 0), (std::vector<std::string>{"own turn"}));
  EXPECT_EQ(Banterhold::recent_turns_of(*m.connection(), m.owner(), 20, 0), (std::vector<std::string>{"own turn"}));
  EXPECT_EQ(Banterhold::recent_turns_of(*m.connection(), {"U1", "t1", "acme"}, 20, 0),
            (std::vector<std::string>{"other user's turn"}));
  EXPECT_EQ(m.similarity_search("turn", 10), (std::vector<std::string>{"own turn"}));
  EXPECT_EQ(m.similarity_search("turn", 10, 5), (std::vector<std::string>{"own turn"}));
  EXPECT_EQ(m.clear(100), 1u);
  EXPECT_EQ(rows(m).size(), 4u);
}

TEST_F(BanterholdTest, PersistEverySetting) {
  const std::pair<std::optional<std::string>, std::int64_t> cases[] = {
      {std::nullopt, 1}, {"", 1}, {" 3 ", 3}, {"0", 0}, {"-4", -4}, {"abc", 1}, {"2.5", 1}, {"+7", 7}, {"1_0", 10},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value.value_or("<unset>"));
    EnvGuard env("CV_THREAD_PERSIST_EVERY", value);
    EXPECT_EQ(make().persist_every(), expected);
  }
}

TEST_F(BanterholdTest, AnIndexThatCannotBeLoadedIsRecreatedFromTheStoredTurns) {
  fs::create_directories(thread_dir() / "faiss.idx");
  std::ofstream(thread_dir() / "faiss.idx" / "index.json") << "{\"format\": \"something else\"}";
  LogCapture logs;
  auto m = make();
  auto warnings = logs.messages(kLogger, spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("Failed to load FAISS index for u1/t1: ", 0), 0u) << warnings[0];
  EXPECT_EQ(warnings[0].substr(warnings[0].size() - 12), "; recreating");
  EXPECT_EQ(m.index(), nullptr);  // no stored turns
  m.add("first");
  EXPECT_EQ(FaissStore::load_local(m.index_path(), Banterhold::embeddings())->size(), 1u);
}

// ------------------------------------------------------------------------------ adding

TEST_F(BanterholdTest, TurnIdsAndRepeats) {
  auto m = make("u1", "t1", "acme");
  const std::string id = m.add("hello");
  EXPECT_EQ(id, core::sha256_hex("u1|t1|hello"));
  EXPECT_EQ(m._det_id(""), core::sha256_hex("u1|t1|"));
  EXPECT_EQ(m.add(""), core::sha256_hex("u1|t1|"));  // an empty text is a valid turn

  LogCapture logs;
  EXPECT_EQ(m.add("hello"), id);
  EXPECT_EQ(logs.messages(kLogger), (std::vector<std::string>{"skip duplicate message id=" + id}));
  EXPECT_EQ(m.index()->size(), 2u);
  EXPECT_EQ(rows(m).size(), 2u);

  // Another organisation: the same id, in its own directory; another user or thread: another id.
  auto other_org = make("u1", "t1", "beta");
  EXPECT_EQ(other_org.add("hello"), id);
  EXPECT_EQ(rows(other_org).size(), 1u);
  EXPECT_NE(make("u2", "t1", "acme").add("hello"), id);
  EXPECT_NE(make("u1", "t2", "acme").add("hello"), id);
}

TEST_F(BanterholdTest, TurnsKeepTheLevelTheyWereSavedAt) {
  // A turn stored before turns had levels: its metadata names none, it reads as level 0.
  fs::create_directories(thread_dir());
  {
    auto conn = db::Connection::open((thread_dir() / "context.duckdb").string());
    conn->execute("CREATE TABLE turns (id TEXT PRIMARY KEY, text TEXT, meta TEXT)");
    conn->execute("INSERT INTO turns VALUES (?, ?, ?)",
                  {core::sha256_hex("u1|t1|legacy turn"), "legacy turn",
                   "{\"user_id\": \"u1\", \"thread_id\": \"t1\", \"org_id\": \"acme\"}"});
  }
  auto m = make();
  const std::string open = m.add("open note");
  const std::string secret = m.add("level five secret", std::nullopt, 5);
  EXPECT_EQ(open, core::sha256_hex("u1|t1|open note"));  // level-0 ids as before
  EXPECT_EQ(secret, core::sha256_hex("\0role_level=5\0u1|t1|level five secret"s));
  // One text at two levels is two turns: neither save is dropped as a repeat of the other.
  const std::string shared_high = m.add("shared text", std::nullopt, 5);
  const std::string shared_low = m.add("shared text");
  EXPECT_NE(shared_high, shared_low);
  EXPECT_EQ(m.add("shared text", Json{{"role_level", 0}}, 5), shared_high);  // metadata sets no level
  EXPECT_EQ(rows(m).size(), 5u);
  for (const Json& row : rows(m)) {
    const Json meta = Json::parse(row["meta"].get<std::string>());
    if (row["id"] == secret || row["id"] == shared_high) {
      EXPECT_EQ(meta["role_level"], 5) << row;
    }
  }

  const std::set<std::string> everything = {"legacy turn", "open note", "level five secret", "shared text"};
  EXPECT_EQ(as_set(m.similarity_search("secret", 10)), everything);
  EXPECT_EQ(as_set(m.similarity_search("secret", 10, 5)), everything);
  EXPECT_EQ(as_set(m.similarity_search("secret", 10, 0)), (std::set<std::string>{"legacy turn", "open note", "shared text"}));
  EXPECT_TRUE(m.similarity_search("secret", 10, -1).empty());
  // Nearest first among the turns the caller may read: k counts only those.
  for (int k = 1; k <= 3; ++k) {
    const auto found = m.similarity_search("level five secret", k, 0);
    EXPECT_EQ(found.size(), static_cast<std::size_t>(k));
    EXPECT_EQ(std::count(found.begin(), found.end(), "level five secret"), 0);
  }
  EXPECT_EQ(m.recent_turns(20, 0), (std::vector<std::string>{"legacy turn", "open note", "shared text"}));
  EXPECT_EQ(m.recent_turns(2, 5), (std::vector<std::string>{"shared text", "shared text"}));

  // A clear at level 0 removes the turns at or below it and keeps the others, saved index included.
  EXPECT_EQ(m.clear(0), 3u);
  EXPECT_EQ(rows(m).size(), 2u);
  EXPECT_TRUE(m.similarity_search("secret", 10, 0).empty());
  EXPECT_EQ(as_set(m.similarity_search("secret", 10, 5)), (std::set<std::string>{"level five secret", "shared text"}));
  EXPECT_EQ(FaissStore::load_local(m.index_path(), Banterhold::embeddings())->size(), 2u);
  EXPECT_EQ(m.clear(0), 0u);
  EXPECT_EQ(rows(m).size(), 2u);
  // At the level of every turn left it is the whole clear.
  EXPECT_EQ(m.clear(5), 2u);
  EXPECT_TRUE(rows(m).empty());
  EXPECT_EQ(m.index(), nullptr);
  EXPECT_FALSE(fs::exists(thread_dir() / "faiss.idx"));
}

TEST_F(BanterholdTest, TurnMetadataOrderAndStoredJson) {
  auto m = make();
  const Json caller = Json::parse(R"({"topic": "billing", "org_id": "intruder", "note": "ünï ☃", "role_level": 7})");
  const Json before = caller;
  const std::string id = m.add("with metadata", caller);
  EXPECT_EQ(caller, before);  // the caller's mapping is not changed
  auto stored = rows(m);
  ASSERT_EQ(stored.size(), 1u);
  const std::string meta = stored[0]["meta"];
  const Json parsed = Json::parse(meta);
  std::vector<std::string> keys;
  for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"topic", "org_id", "note", "role_level", "user_id", "thread_id", "created_at"}));
  EXPECT_EQ(parsed["org_id"], "acme");
  EXPECT_EQ(parsed["role_level"], 0);
  EXPECT_EQ(parsed["user_id"], "u1");
  EXPECT_EQ(parsed["thread_id"], "t1");
  EXPECT_EQ(parsed["note"], "ünï ☃");
  const std::string created = parsed["created_at"];
  // "YYYY-MM-DDTHH:MM:SS", optionally ".ffffff", then "+00:00" (digits where the form has "9").
  auto has_form = [](const std::string& text, const std::string& form) {
    return text.size() == form.size() && std::equal(text.begin(), text.end(), form.begin(), [](char t, char f) {
             return f == '9' ? std::isdigit(static_cast<unsigned char>(t)) != 0 : t == f;
           });
  };
  EXPECT_TRUE(has_form(created, "9999-99-99T99:99:99+00:00") || has_form(created, "9999-99-99T99:99:99.999999+00:00"))
      << created;
  // Spaced separators, keys in order, non-ASCII escaped.
  EXPECT_EQ(meta, "{\"topic\": \"billing\", \"org_id\": \"acme\", \"note\": \"\\u00fcn\\u00ef \\u2603\", \"role_level\": 0, "
                  "\"user_id\": \"u1\", \"thread_id\": \"t1\", \"created_at\": \"" + created + "\"}");
  // The indexed document carries the same metadata and the turn id.
  auto docs = m.index()->get_by_ids({id});
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].metadata, parsed);
  EXPECT_EQ(docs[0].page_content, "with metadata");

  // Nothing or an empty mapping: exactly the five keys, in order.
  m.add("plain");
  m.add("empty", Json::object());
  for (const auto& row : rows(m)) {
    if (row["text"] == "with metadata") continue;
    Json p = Json::parse(row["meta"].get<std::string>());
    std::vector<std::string> k;
    for (auto it = p.begin(); it != p.end(); ++it) k.push_back(it.key());
    EXPECT_EQ(k, (std::vector<std::string>{"user_id", "thread_id", "org_id", "created_at", "role_level"}));
  }

  // Metadata nesting deeper than stored records are read back is refused before anything changes.
  Json deep = Json::object();
  for (int i = 1; i < 300; ++i) deep = Json{{"a", std::move(deep)}};
  const std::size_t held = rows(m).size();
  EXPECT_THROW(m.add("too deep", Json{{"x", deep}}), utils::ValueError);
  EXPECT_EQ(rows(m).size(), held);
  EXPECT_TRUE(m.index()->get_by_ids({m._det_id("too deep")}).empty());
}

TEST_F(BanterholdTest, FirstTurnLogsTwoLinesLaterTurnsOne) {
  auto m = make();
  LogCapture logs;
  const std::string a = m.add("alpha");
  const std::string b = m.add("beta");
  EXPECT_EQ(logs.messages(kLogger, spdlog::level::info),
            (std::vector<std::string>{"added alpha to " + a, "added message id=" + a, "added message id=" + b}));
}

TEST_F(BanterholdTest, RefusedInputChangesNothing) {
  auto m = make();
  m.add("kept");
  const std::string bad_utf8 = "caf\xc3";
  EXPECT_THROW(m.add(bad_utf8), utils::ValueError);
  EXPECT_THROW(m.add("x", Json::array({1, 2})), utils::TypeError);
  EXPECT_THROW(m.add("x", Json("text")), utils::TypeError);
  EXPECT_THROW(m.add("x", Json{{"bad", bad_utf8}}), utils::ValueError);
  EXPECT_THROW(m.add("x", Json{{"nested", Json{{"k\xff", 1}}}}), utils::ValueError);
  EXPECT_EQ(rows(m).size(), 1u);
  EXPECT_EQ(m.index()->size(), 1u);
  EXPECT_EQ(m.pending_persist(), 0);
  // Null metadata is nothing.
  EXPECT_NO_THROW(m.add("x", Json()));
  // The index still saves: nothing unwritable got into it.
  EXPECT_NO_THROW(m.persist_index());
}

TEST_F(BanterholdTest, AnIndexedTextWithoutItsRowIsStoredOnTheNextAdd) {
  // The state an add leaves when its row insert fails after the index change.
  auto m = make();
  m.add("other");
  const std::string id = m._det_id("orphan");
  m.index()->add_documents({core::Document{.page_content = "orphan", .metadata = Json{{"user_id", "u1"}, {"thread_id", "t1"}}}},
                           {.ids = std::vector<std::string>{id}});
  EXPECT_EQ(m.add("orphan"), id);
  EXPECT_EQ(rows(m).size(), 2u);
  EXPECT_EQ(m.index()->size(), 2u);
  EXPECT_EQ(m.add("orphan"), id);  // now a plain repeat
}

// ------------------------------------------------------------------------------ searching

TEST_F(BanterholdTest, SearchWithoutIndexIsEmptyAndQuiet) {
  auto m = make();
  LogCapture logs;
  EXPECT_TRUE(m.similarity_search("anything").empty());
  EXPECT_TRUE(m.similarity_search_with_score("anything", 3).empty());
  EXPECT_TRUE(logs.messages(kLogger).empty());
}

TEST_F(BanterholdTest, SearchReturnsThisThreadsTextsNearestFirst) {
  auto m = make();
  std::set<std::string> mine;
  for (int i = 0; i < 12; ++i) {
    m.add("turn " + std::to_string(i));
    mine.insert("turn " + std::to_string(i));
  }
  // A document of another user in the same index never comes back.
  m.index()->add_documents({core::Document{.page_content = "foreign", .metadata = Json{{"user_id", "u2"}, {"thread_id", "t1"}}}},
                           {.ids = std::vector<std::string>{"foreign-id"}});
  m.index()->add_documents({core::Document{.page_content = "other thread", .metadata = Json{{"user_id", "u1"}, {"thread_id", "t2"}}}},
                           {.ids = std::vector<std::string>{"other-thread-id"}});

  // The foreign documents are among the nearest of the whole index for these queries, so the
  // search has to filter.
  auto unfiltered = m.index()->similarity_search_by_vector(Banterhold::embeddings()->embed_query("foreign"), 5);
  ASSERT_TRUE(std::any_of(unfiltered.begin(), unfiltered.end(), [](const auto& h) { return h.first.page_content == "foreign"; }));
  unfiltered = m.index()->similarity_search_by_vector(Banterhold::embeddings()->embed_query("other thread"), 5);
  ASSERT_TRUE(std::any_of(unfiltered.begin(), unfiltered.end(), [](const auto& h) { return h.first.page_content == "other thread"; }));
  EXPECT_EQ(m.similarity_search("other thread", 5).size(), 5u);
  for (const auto& t : m.similarity_search("other thread", 5)) EXPECT_TRUE(mine.count(t)) << t;

  LogCapture logs;
  auto texts = m.similarity_search("foreign", 5);
  EXPECT_EQ(texts.size(), 5u);
  for (const auto& t : texts) EXPECT_TRUE(mine.count(t)) << t;
  EXPECT_EQ(logs.messages(kLogger, spdlog::level::info), (std::vector<std::string>{"found 5 similar messages"}));

  auto all = m.similarity_search("turn 3", 100);
  EXPECT_EQ(as_set(all), mine);

  auto scored = m.similarity_search_with_score("turn 3", 12);
  ASSERT_EQ(scored.size(), 12u);
  for (size_t i = 1; i < scored.size(); ++i) EXPECT_GE(scored[i - 1].second, scored[i].second);
  // The score is the store's: the inner product of the two hash vectors.
  HashEmbeddings hash({.dim = 128});
  auto q = hash.vec("turn 3");
  auto d = hash.vec(scored[0].first.page_content);
  double ip = 0;
  for (size_t i = 0; i < q.size(); ++i) ip += static_cast<float>(q[i]) * static_cast<float>(d[i]);
  EXPECT_NEAR(scored[0].second, ip, 1e-3);
  EXPECT_EQ(scored[0].first.metadata["thread_id"], "t1");
  EXPECT_EQ(*scored[0].first.id, m._det_id(scored[0].first.page_content));
  // The texts are those of the scored search, in the same order.
  auto texts12 = m.similarity_search("turn 3", 12);
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(texts12[i], scored[i].first.page_content);
  EXPECT_TRUE(m.similarity_search("turn 3", 0).empty());
}

// ------------------------------------------------------------------------------ persistence

TEST_F(BanterholdTest, SavesAfterTheConfiguredNumberOfChanges) {
  EnvGuard env("CV_THREAD_PERSIST_EVERY", "3");
  auto m = make();
  m.add("a");
  m.add("b");
  EXPECT_TRUE(m.dirty());
  EXPECT_EQ(m.pending_persist(), 2);
  EXPECT_FALSE(fs::exists(thread_dir() / "faiss.idx"));
  m.add("b");  // a repeat is no change
  EXPECT_EQ(m.pending_persist(), 2);
  m.add("c");
  EXPECT_FALSE(m.dirty());
  EXPECT_EQ(m.pending_persist(), 0);
  EXPECT_EQ(FaissStore::load_local(m.index_path(), Banterhold::embeddings())->size(), 3u);
}

TEST_F(BanterholdTest, PersistEveryOneOrLessSavesEveryChange) {
  for (const char* value : {"1", "0", "-5"}) {
    SCOPED_TRACE(value);
    EnvGuard env("CV_THREAD_PERSIST_EVERY", value);
    const std::string thread = std::string("t") + value;
    auto m = make("u1", thread);
    m.add("a");
    EXPECT_FALSE(m.dirty());
    EXPECT_EQ(FaissStore::load_local(m.index_path(), Banterhold::embeddings())->size(), 1u);
    m.add("b");
    EXPECT_EQ(FaissStore::load_local(m.index_path(), Banterhold::embeddings())->size(), 2u);
  }
}

TEST_F(BanterholdTest, AFailedSaveKeepsTheChangeAndIsRetried) {
  auto m = make();
  // A plain file where the index directory belongs makes every save fail.
  std::ofstream(thread_dir() / "faiss.idx") << "in the way";
  LogCapture logs;
  const std::string id = m.add("a");
  EXPECT_EQ(id, m._det_id("a"));
  EXPECT_EQ(rows(m).size(), 1u);  // the row is written all the same
  EXPECT_TRUE(m.dirty());
  EXPECT_EQ(m.pending_persist(), 1);
  m.add("b");
  EXPECT_EQ(m.pending_persist(), 2);
  auto debug = logs.messages(kLogger, spdlog::level::debug);
  EXPECT_EQ(std::count_if(debug.begin(), debug.end(),
                          [](const std::string& s) { return s.rfind("Banterhold: persist_index failed", 0) == 0; }),
            2);
  EXPECT_THROW(m.persist_index(), std::exception);  // a direct call reports the failure
  fs::remove(thread_dir() / "faiss.idx");
  m.add("c");
  EXPECT_FALSE(m.dirty());
  EXPECT_EQ(FaissStore::load_local(m.index_path(), Banterhold::embeddings())->size(), 3u);
}

TEST_F(BanterholdTest, PersistWithoutIndexRemovesWhatIsSavedAndNothingElse) {
  auto m = make();
  LogCapture logs;
  m.persist_index();
  EXPECT_TRUE(logs.messages(kLogger).empty());
  EXPECT_FALSE(fs::exists(thread_dir() / "faiss.idx"));
}

TEST_F(BanterholdTest, ClearEmptiesTheThread) {
  auto m = make();
  m.add("a");
  m.add("b");
  ASSERT_TRUE(fs::exists(thread_dir() / "faiss.idx"));
  LogCapture logs;
  m.clear();
  EXPECT_TRUE(rows(m).empty());
  EXPECT_EQ(m.index(), nullptr);
  EXPECT_FALSE(fs::exists(thread_dir() / "faiss.idx"));
  EXPECT_FALSE(m.dirty());
  EXPECT_EQ(logs.messages(kLogger, spdlog::level::info), (std::vector<std::string>{"Banterhold cleared for u1/t1"}));
  EXPECT_TRUE(make().similarity_search("a").empty());
  m.clear();  // an empty thread logs all the same
  EXPECT_EQ(logs.count("Banterhold cleared for u1/t1"), 2u);
  // The object stays usable.
  m.add("c");
  EXPECT_EQ(m.similarity_search("c"), (std::vector<std::string>{"c"}));
  EXPECT_EQ(FaissStore::load_local(m.index_path(), Banterhold::embeddings())->size(), 1u);
}

TEST_F(BanterholdTest, ExitHookAndLastObjectSaveUnsavedChanges) {
  EnvGuard env("CV_THREAD_PERSIST_EVERY", "100");
  {
    auto clean = make("u1", "clean");
    core::run_exit_hooks();  // a clean thread memory writes nothing
    EXPECT_FALSE(fs::exists(thread_dir("u1", "clean") / "faiss.idx"));
  }
  auto m = make("u1", "hooked");
  m.add("a");
  m.add("b");
  EXPECT_FALSE(fs::exists(thread_dir("u1", "hooked") / "faiss.idx"));
  core::run_exit_hooks();
  EXPECT_FALSE(m.dirty());
  EXPECT_EQ(FaissStore::load_local(m.index_path(), Banterhold::embeddings())->size(), 2u);

  std::string path;
  {
    auto first = make("u1", "destroyed");
    auto second = make("u1", "destroyed");
    first.add("x");
    second.add("y");
    path = first.index_path();
    {
      auto third = make("u1", "destroyed");
    }
    EXPECT_FALSE(fs::exists(path));  // objects of the thread are still alive
  }
  EXPECT_EQ(FaissStore::load_local(path, Banterhold::embeddings())->size(), 2u);  // the last one saved
}

TEST_F(BanterholdTest, ObjectsOfOneThreadShareOneState) {
  auto a = make();
  auto b = make();
  EXPECT_EQ(a.connection(), b.connection());
  a.add("from a");
  b.add("from b");
  ASSERT_NE(a.index(), nullptr);
  EXPECT_EQ(a.index(), b.index());
  EXPECT_EQ(as_set(a.similarity_search("x", 10)), (std::set<std::string>{"from a", "from b"}));
  EXPECT_EQ(b.add("from a"), a._det_id("from a"));  // a repeat across objects
  EXPECT_EQ(a.index()->size(), 2u);
  // A memory built per call keeps the loaded index.
  auto loaded = a.index();
  { auto per_call = make(); EXPECT_EQ(per_call.index(), loaded); }
  { auto per_call = make(); EXPECT_EQ(per_call.index(), loaded); }
  // Other threads have states of their own.
  EXPECT_EQ(make("u1", "t2").index(), nullptr);
  // After the connection factory closed its connections, a new object works on a new one.
  utils::DuckLinkwellFactory::close_all();
  auto after = make();
  EXPECT_NE(after.connection(), a.connection());
  after.add("after reopening");
  EXPECT_EQ(rows(after).size(), 3u);
  EXPECT_EQ(after.index()->size(), 3u);
}

// A thread's state is found by its directory's identity only while that directory is still the
// state's own: a directory that takes a loaded thread's identity over (here by a rename; after a
// removal, by a reused inode) gets a state of its own, saving to its own paths.
TEST_F(BanterholdTest, ADirectoryTakingOverALoadedThreadsIdentityGetsAStateOfItsOwn) {
  std::shared_ptr<FaissStore> kept;
  {
    auto m = make("u1", "t1");
    m.add("alpha");
    kept = m.index();
  }
  ASSERT_NE(kept, nullptr);
  fs::create_directories(thread_dir("u2", "t2").parent_path());
  fs::rename(thread_dir("u1", "t1"), thread_dir("u2", "t2"));
  {
    auto m = make("u2", "t2");
    EXPECT_NE(m.index(), kept);
    m.add("beta");
    EXPECT_NE(m.index(), kept);
  }
  EXPECT_TRUE(fs::exists(thread_dir("u2", "t2") / "faiss.idx"));
  EXPECT_FALSE(fs::exists(thread_dir("u1", "t1")));
}

TEST_F(BanterholdTest, AThreadStateOutlivesItsLastObjectUntilEightOtherThreadsAreUsed) {
  constexpr int kKeptLoaded = 8;  // thread states kept loaded after their last object is gone
  int others = 0;
  auto use_other_threads = [&](int n) {
    for (int i = 0; i < n; ++i) make("u1", "other" + std::to_string(others++));  // built and gone at once
  };
  // The index stays referenced here, so a state loaded anew cannot come back at the same address.
  std::shared_ptr<FaissStore> kept;
  {
    auto m = make();
    m.add("alpha");
    m.add("beta");
    kept = m.index();
  }
  ASSERT_NE(kept, nullptr);
  ASSERT_TRUE(fs::exists(thread_dir() / "faiss.idx"));
  // Without its saved index a load would have to embed the turns again (and say so): a kept
  // state needs neither the file nor the load.
  fs::remove_all(thread_dir() / "faiss.idx");
  use_other_threads(kKeptLoaded - 1);
  {
    LogCapture logs;
    auto again = make();
    EXPECT_EQ(again.index(), kept);
    EXPECT_FALSE(logs.contains("re-indexed")) << logs.all_text();
    EXPECT_EQ(as_set(again.similarity_search("x", 10)), (std::set<std::string>{"alpha", "beta"}));
    EXPECT_FALSE(fs::exists(thread_dir() / "faiss.idx"));
  }
  // The thread was the most recent again; eight others push its state out, and the next object
  // loads the thread from its files: the turns come back from the table, and the index is saved.
  use_other_threads(kKeptLoaded);
  std::shared_ptr<FaissStore> reloaded;
  {
    LogCapture logs;
    auto again = make();
    reloaded = again.index();
    ASSERT_NE(reloaded, nullptr);
    EXPECT_NE(reloaded, kept);
    EXPECT_EQ(logs.messages(kLogger, spdlog::level::info),
              (std::vector<std::string>{"Banterhold: re-indexed 2 stored turns missing from the FAISS index for u1/t1",
                                        "Banterhold initialised user=u1 thread=t1"}));
    EXPECT_EQ(as_set(again.similarity_search("x", 10)), (std::set<std::string>{"alpha", "beta"}));
    EXPECT_TRUE(fs::exists(thread_dir() / "faiss.idx"));
  }
  // Pushed out once more, the state is loaded from the saved index this time: nothing to repair.
  use_other_threads(kKeptLoaded);
  {
    LogCapture logs;
    auto again = make();
    EXPECT_NE(again.index(), reloaded);
    EXPECT_NE(again.index(), kept);
    EXPECT_FALSE(logs.contains("re-indexed")) << logs.all_text();
    EXPECT_EQ(as_set(again.similarity_search("x", 10)), (std::set<std::string>{"alpha", "beta"}));
  }
}

TEST_F(BanterholdTest, ADestroyedObjectTakesItsExitHookAlong) {
  make("u1", "warm-up");  // whatever the first thread memory of the process registers once
  const std::size_t before = core::pending_exit_hooks();
  {
    auto a = make();
    EXPECT_EQ(core::pending_exit_hooks(), before + 1);  // each object registers its own
    {
      auto b = make();
      EXPECT_EQ(core::pending_exit_hooks(), before + 2);
    }
    EXPECT_EQ(core::pending_exit_hooks(), before + 1);
  }
  EXPECT_EQ(core::pending_exit_hooks(), before);
  // A memory built per call leaves no hooks behind.
  for (int i = 0; i < 20; ++i) {
    auto per_call = make("u1", i % 2 ? "t1" : "t2");
    per_call.add("turn " + std::to_string(i));
  }
  EXPECT_EQ(core::pending_exit_hooks(), before);
}

TEST_F(BanterholdTest, EightThreadsOnTwoObjectsLoseNothing) {
  EnvGuard env("CV_THREAD_PERSIST_EVERY", "16");  // saves run between the adds and searches
  constexpr int kThreads = 8;
  constexpr int kPerThread = 12;
  std::set<std::string> expected;
  {
    auto a = make();
    auto b = make();
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        Banterhold& m = t % 2 ? a : b;
        try {
          for (int i = 0; i < kPerThread; ++i) {
            m.add("thread " + std::to_string(t) + " turn " + std::to_string(i));
            m.add("shared turn " + std::to_string(i));  // the same texts from every thread
            if (i % 5 == 0 && m.similarity_search("shared turn 1", 3).empty()) ++failures;
          }
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
          ++failures;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, 0);
    for (int t = 0; t < kThreads; ++t)
      for (int i = 0; i < kPerThread; ++i) expected.insert("thread " + std::to_string(t) + " turn " + std::to_string(i));
    for (int i = 0; i < kPerThread; ++i) expected.insert("shared turn " + std::to_string(i));
    EXPECT_EQ(rows(a).size(), expected.size());
    EXPECT_EQ(a.index()->size(), expected.size());
  }
  // A fresh process finds every turn (this one lets go of the database file first).
  utils::DuckLinkwellFactory::close_all();
  auto r = corvantis::testing::run_process({corvantis::testing::program_path("banterhold_probe").string(), dir_.str(), "search:x"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(hits(r.out), expected);
  EXPECT_EQ(r.out.find("re-indexed"), std::string::npos) << r.out;  // nothing was missing from the saved index
}

// ------------------------------------------------------------------------------ processes

class BanterholdProcessTest : public BanterholdTest {
 protected:
  // Runs the probe on the test's data root with the ops; CV_THREAD_PERSIST_EVERY as given.
  corvantis::testing::ProcessResult probe(const std::vector<std::string>& ops, const std::string& persist_every = "1",
                                          const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> argv{corvantis::testing::program_path("banterhold_probe").string(), dir_.str()};
    argv.insert(argv.end(), ops.begin(), ops.end());
    std::vector<std::string> env{"CV_THREAD_PERSIST_EVERY=" + persist_every};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return corvantis::testing::run_process(argv, env, "", "",
                                           {"OPENAI_API_KEY", "CV_OPENAI_API_KEY", "CV_DISABLE_OPENAI_EMBEDDINGS"});
  }
  static std::vector<std::string> lines_starting(const std::string& out, const std::string& prefix) {
    std::vector<std::string> found;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
      if (line.rfind(prefix, 0) == 0) found.push_back(line);
    return found;
  }
};

TEST_F(BanterholdProcessTest, UnsavedTurnsSurviveANormalExitAndAKill) {
  struct Case {
    const char* persist_every;
    int adds;
    bool kill;
    int reindexed;  // turns the next process must embed again
  };
  const Case cases[] = {
      {"3", 2, false, 0},    // saved by the exit hook
      {"100", 3, true, 3},   // never saved: every turn comes back from the table
      {"2", 3, true, 1},     // the first two were saved, the third was not
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("persist every ") + c.persist_every + (c.kill ? " killed" : " exit"));
    fs::remove_all(dir_.path() / "memory_cache");
    std::vector<std::string> ops;
    std::set<std::string> texts;
    for (int i = 0; i < c.adds; ++i) {
      texts.insert("turn " + std::to_string(++n));
      ops.push_back("add:turn " + std::to_string(n));
    }
    ops.push_back("state");
    if (c.kill) ops.push_back("kill");
    auto first = probe(ops, c.persist_every);
    EXPECT_EQ(first.exit_code, c.kill ? 128 + SIGKILL : 0) << first.err;
    EXPECT_EQ(lines_starting(first.out, "added ").size(), static_cast<size_t>(c.adds));
    EXPECT_EQ(lines_starting(first.out, "state "),
              (std::vector<std::string>{"state pending=" + std::to_string(c.adds % std::stoi(c.persist_every)) +
                                        " dirty=1"}));

    auto next = probe({"search:turn"}, c.persist_every);
    ASSERT_EQ(next.exit_code, 0) << next.err;
    EXPECT_EQ(hits(next.out), texts);
    auto reindexed = lines_starting(next.out, "log info Banterhold: re-indexed");
    if (c.reindexed == 0) {
      EXPECT_TRUE(reindexed.empty()) << next.out;
    } else {
      EXPECT_EQ(reindexed, (std::vector<std::string>{"log info Banterhold: re-indexed " + std::to_string(c.reindexed) +
                                                     " stored turns missing from the FAISS index for u1/t1"}));
    }
    // The repaired index was saved: a third process loads it whole.
    auto third = probe({"search:turn"}, c.persist_every);
    EXPECT_EQ(hits(third.out), texts);
    EXPECT_TRUE(lines_starting(third.out, "log info Banterhold: re-indexed").empty()) << third.out;
  }
}

// An id whose name under the earlier naming is another id's name now ("^u1" spells U1's "^u1")
// takes nothing of the other's: the attacker, a new process over the directories the victim
// wrote, finds nothing, and what it saves stays apart; the victim, in a process after it, keeps
// its turns. Both over a data directory prepared by this version and over one as the previous
// version left it (names of ids, no record that they were prepared).
TEST_F(BanterholdProcessTest, AnIdSpellingAnothersNameTakesNoneOfItsTurnsInANewProcess) {
  struct Case {
    std::string victim, attacker;  // "user,thread,org"
  };
  const Case cases[] = {
      {"U1,t1,acme", "^u1,t1,acme"},
      {"u1,t1,Acme", "u1,t1,^acme"},
      {"u1,T1,acme", "u1,^t1,acme"},
      {"U1,T1,Acme", "^u1,^t1,^acme"},
  };
  for (const bool record : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.attacker + (record ? " prepared" : " as the previous version left it"));
      fs::remove_all(dir_.path() / "memory_cache");
      fs::remove(dir_.path() / ".id-names");
      auto victim = probe({"as:" + c.victim, "add:victim secret: my bank PIN is 4242"});
      ASSERT_EQ(victim.exit_code, 0) << victim.err << victim.out;
      if (!record) {
        ASSERT_TRUE(fs::remove(dir_.path() / ".id-names"));
      }
      auto attacker = probe({"as:" + c.attacker, "search:secret PIN", "recent", "add:attacker note"});
      ASSERT_EQ(attacker.exit_code, 0) << attacker.err << attacker.out;
      EXPECT_TRUE(hits(attacker.out).empty()) << attacker.out;
      EXPECT_TRUE(lines_starting(attacker.out, "turn ").empty()) << attacker.out;
      auto again = probe({"as:" + c.victim, "search:secret PIN", "recent"});
      ASSERT_EQ(again.exit_code, 0) << again.err << again.out;
      EXPECT_EQ(hits(again.out), (std::set<std::string>{"victim secret: my bank PIN is 4242"})) << again.out;
      EXPECT_EQ(lines_starting(again.out, "turn "),
                (std::vector<std::string>{"turn victim secret: my bank PIN is 4242"}));
      auto attacker_again = probe({"as:" + c.attacker, "recent"});
      EXPECT_EQ(lines_starting(attacker_again.out, "turn "), (std::vector<std::string>{"turn attacker note"}));
    }
  }
}

TEST_F(BanterholdProcessTest, ACorruptedDocumentStoreIsRebuiltFromTheTurns) {
  auto first = probe({"add:alpha", "add:beta", "add:gamma"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const fs::path json = thread_dir() / "faiss.idx" / "index.json";
  ASSERT_TRUE(fs::exists(json));
  std::ofstream(json, std::ios::trunc) << "{\"format\": \"corvantis.faiss_docstore\", \"documents\": [";

  auto next = probe({"search:alpha"});
  ASSERT_EQ(next.exit_code, 0) << next.err;
  auto warnings = lines_starting(next.out, "log warning Failed to load FAISS index for u1/t1: ");
  ASSERT_EQ(warnings.size(), 1u) << next.out;
  EXPECT_EQ(warnings[0].substr(warnings[0].size() - 12), "; recreating");
  EXPECT_EQ(hits(next.out), (std::set<std::string>{"alpha", "beta", "gamma"}));

  auto third = probe({"search:alpha"});
  EXPECT_TRUE(lines_starting(third.out, "log warning").empty()) << third.out;
  EXPECT_EQ(hits(third.out), (std::set<std::string>{"alpha", "beta", "gamma"}));
}

TEST_F(BanterholdProcessTest, TurnsOfAClearWhoseRemovalFailedStayGone) {
  auto first = probe({"add:alpha", "add:beta", "add:gamma"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const fs::path index_dir = thread_dir() / "faiss.idx";
  ASSERT_TRUE(fs::is_directory(index_dir));

  // The saved index cannot be removed: its directory is read-only for the clearing process (as
  // root, the probe runs as an unprivileged user that owns the thread's other files).
  std::vector<std::string> env;
  if (::geteuid() == 0) {
    constexpr uid_t kNobody = 65534;
    for (fs::path p = thread_dir(); p != dir_.path().parent_path(); p = p.parent_path())
      fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec);
    ASSERT_EQ(::chown(thread_dir().c_str(), kNobody, kNobody), 0);
    for (const auto& e : fs::directory_iterator(thread_dir()))
      if (e.path() != index_dir) {
        ASSERT_EQ(::chown(e.path().c_str(), kNobody, kNobody), 0);
      }
    env.push_back("PROBE_RUN_AS_UID=" + std::to_string(kNobody));
  }
  fs::permissions(index_dir, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                 fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  auto clearing = probe({"clear", "search:alpha"}, "1", env);
  fs::permissions(index_dir, fs::perms::owner_all);
  ASSERT_EQ(clearing.exit_code, 0) << clearing.err << clearing.out;
  EXPECT_EQ(lines_starting(clearing.out, "log warning Failed to remove FAISS index file at "),
            (std::vector<std::string>{"log warning Failed to remove FAISS index file at " + (index_dir).string()}));
  EXPECT_TRUE(hits(clearing.out).empty());
  ASSERT_TRUE(fs::exists(index_dir / "index.json"));  // the old index is still on disk

  auto next = probe({"search:alpha", "add:delta", "search:delta"});
  ASSERT_EQ(next.exit_code, 0) << next.err;
  EXPECT_EQ(hits(next.out), (std::set<std::string>{"delta"}));
  EXPECT_EQ(lines_starting(next.out, "log info Banterhold: dropped"),
            (std::vector<std::string>{"log info Banterhold: dropped 3 indexed messages without a stored turn for u1/t1"}));
  auto third = probe({"search:alpha"});
  EXPECT_EQ(hits(third.out), (std::set<std::string>{"delta"}));
}

TEST_F(BanterholdProcessTest, AnIndexOfTheOtherEmbeddingIsRebuiltFromTheTurns) {
  // The fake service's vectors have 8 dimensions, the hash embedding's 128.
  corvantis::testing::FakeOpenAI fake;
  fake.start();
  const std::vector<std::string> service{"OPENAI_API_KEY=sk-test", "OPENAI_BASE_URL=" + fake.base_url()};
  const std::vector<std::string> hash{};
  struct Case {
    const char* name;
    bool written_by_service;  // else by the hash embedding
    std::vector<std::string> ops;
    std::set<std::string> found;
  };
  const Case cases[] = {
      // Met by the first add (the service's dimension is known only once it answers).
      {"hash index, service adds first", false, {"add:gamma", "search:a"}, {"alpha", "beta", "gamma"}},
      // Met by the first search.
      {"hash index, service searches first", false, {"search:a", "add:gamma", "search:a"}, {"alpha", "beta", "gamma"}},
      // The hash embedding's dimension is known: the index is rebuilt as it loads.
      {"service index, hash searches", true, {"search:a", "add:gamma", "search:a"}, {"alpha", "beta", "gamma"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path() / "memory_cache");
    const auto& writer = c.written_by_service ? service : hash;
    const auto& reader = c.written_by_service ? hash : service;
    const std::string warning = std::string("log warning Banterhold: the FAISS index for u1/t1 holds ") +
                                (c.written_by_service ? "8" : "128") + "-dimension vectors, the current embedding " +
                                (c.written_by_service ? "128" : "8") + "; rebuilding it from the stored turns";
    auto first = probe({"add:alpha", "add:beta"}, "1", writer);
    ASSERT_EQ(first.exit_code, 0) << first.err;

    auto next = probe(c.ops, "1", reader);
    ASSERT_EQ(next.exit_code, 0) << next.err << next.out;
    EXPECT_EQ(hits(next.out), c.found);
    EXPECT_EQ(lines_starting(next.out, "log warning"), (std::vector<std::string>{warning})) << next.out;

    // The rebuilt index was saved: the next process of the same embedding loads it as it is.
    auto third = probe({"search:a"}, "1", reader);
    ASSERT_EQ(third.exit_code, 0) << third.err;
    EXPECT_EQ(hits(third.out), c.found);
    EXPECT_TRUE(lines_starting(third.out, "log warning").empty()) << third.out;
    EXPECT_TRUE(lines_starting(third.out, "log info Banterhold: re-indexed").empty()) << third.out;
  }
}

}  // namespace
}  // namespace corvantis::agents::memory
