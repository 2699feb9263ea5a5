// The thread memory: choosing the embedding, construction and its directory layout, adding turns and
// searching them.
#include "corvantis/agents/memory/banterhold_test_support.hpp"

namespace corvantis::agents::memory {
namespace {

using namespace banterhold_test_support;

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

}  // namespace
}  // namespace corvantis::agents::memory
