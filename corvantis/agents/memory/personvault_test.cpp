// Tests of the user memory: construction and its paths, and the profile table (real DuckDB files),
// its owner and organisation, and profiles kept by earlier versions.
#include "corvantis/agents/memory/personvault_test_support.hpp"

namespace corvantis::agents::memory {
namespace {

using namespace personvault_test_support;

// ======================================================================= construction

TEST_F(PersonvaultTest, ConstructionWithARelativeDataDirectory) {
  use_recording();
  tools::clear_module_config();
  ChdirGuard cwd(tmp_.path());
  LogCapture logs;
  Personvault memory("u1", std::string("acme"));
  EXPECT_EQ(memory.user_id(), "u1");
  EXPECT_EQ(memory.org_id(), "acme");
  EXPECT_EQ(memory.hash_prefix(), "u1");
  EXPECT_EQ(memory.root(), "data/personvault/u1");
  EXPECT_EQ(memory.db_path(), "data/personvault/u1/org_acme/profile.duckdb");
  EXPECT_TRUE(fs::exists(tmp_.path() / "data" / "personvault" / "u1" / "org_acme" / "profile.duckdb"));
  EXPECT_FALSE(fs::exists(tmp_.path() / "data" / "personvault" / "u1" / "profile.duckdb"));
  EXPECT_EQ(graph_->configs().back()["DATA_DIR"], "data/personvault/u1");
  // The facts of every tier of the data directory live in its one graph.
  EXPECT_EQ(graph_->configs().back()["PERSIST_DIR"], "data/kgraph");
  EXPECT_EQ(memory.conn(), utils::DuckLinkwellFactory::get_connection("data/personvault/u1/org_acme/profile.duckdb"))
      << "the connection factory keeps the profile under the normal-form key";
  EXPECT_EQ(logs.count("Opening new DuckDB connection to data/personvault/u1/org_acme/profile.duckdb"), 1u);
  const auto lines = logs.messages(kLogger, spdlog::level::info);
  EXPECT_THAT(lines, ElementsAre("Initializing Personvault with data root: data/personvault/u1",
                                 "Personvault initialized for u1 (at data/personvault/u1)"));
}

TEST_F(PersonvaultTest, ConstructionTable) {
  use_recording();
  const std::string given = tmp_.str() + "/srv/mem";
  {
    Personvault memory("u1", "acme", {.data_dir = given});
    EXPECT_EQ(memory.root(), given + "/personvault/u1");
  }
  {
    Personvault memory("u1", std::nullopt, {.data_dir = ""});  // "" counts as absent
    EXPECT_EQ(memory.root(), data_dir() + "/personvault/u1");
    EXPECT_EQ(memory.org_id(), "acme") << "the module configuration's organisation";
  }
  const std::string message = "Personvault initialization requires org_id (either parameter or config ORG_ID)";
  try {
    Personvault memory("u1", std::string(""));
    ADD_FAILURE() << "an empty organisation is refused without a lookup";
  } catch (const utils::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
  {
    // A module configuration without an organisation: refused even when the settings name one.
    configure_without_org("recording");
    auto file = settings("ORG_ID", "from-settings");
    EXPECT_THROW(Personvault memory("u2"), utils::ValueError);
    EXPECT_FALSE(fs::exists(fs::path(data_dir()) / "personvault" / "u2"));
  }
  {
    tools::clear_module_config();
    ChdirGuard cwd(tmp_.path());
    Personvault memory("u3");
    EXPECT_EQ(memory.org_id(), "default");
    auto file = settings("ORG_ID", "from-settings");
    EXPECT_EQ(Personvault("u3").org_id(), "from-settings");
  }
}

TEST_F(PersonvaultTest, UnsafeUserIdsLeaveNoDirectory) {
  use_recording();
  const std::string ids[] = {"",     ".",  "..", "a/b", "../u", "/abs", "a\\b", std::string("a\0b", 3),
                             std::string(5000, 'u')};  // a name too long
  for (const auto& id : ids) EXPECT_THROW(Personvault memory(id, std::string("acme")), utils::ValueError) << id;
  // The organisation names the profile's directory: the same ids are refused for it (an empty one
  // with the missing-organisation error).
  for (const auto& id : ids) EXPECT_THROW(Personvault memory("u1", id), utils::ValueError) << id;
  EXPECT_FALSE(fs::exists(data_dir()));
  EXPECT_FALSE(fs::exists(tmp_.path() / "u"));
}

TEST_F(PersonvaultTest, TheOrganisationsSystemIdIsNoUserId) {
  use_recording();
  try {
    Personvault memory(std::string(SYSTEM_USER_ID), std::string("acme"));
    ADD_FAILURE() << "constructed";
  } catch (const utils::ValueError& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("'__org_system__' is reserved"));
  }
  EXPECT_FALSE(fs::exists(data_dir())) << "nothing is created";
  EXPECT_TRUE(recorder_->calls("add_documents").empty());
  // Only the exact id is reserved.
  EXPECT_EQ(Personvault("__org_system__2", std::string("acme")).user_id(), "__org_system__2");
}

// ======================================================================= profile

TEST_F(PersonvaultTest, ProfileRoundTrips) {
  use_recording();
  LogCapture logs;
  Personvault memory("u1", std::string("acme"));
  EXPECT_TRUE(memory.profile_dict().empty());
  EXPECT_EQ(logs.count("Profile dict retrieved with 0 fields"), 1u);

  memory.set_profile_field("theme", "light");
  memory.set_profile_field("theme", "dark");
  EXPECT_EQ(memory.get_profile_field("theme"), "dark");
  EXPECT_EQ(logs.count("Profile field set theme=light"), 1u);
  EXPECT_EQ(logs.count("Profile field set theme=dark"), 1u);
  EXPECT_EQ(logs.count("Profile field get theme=\"dark\""), 1u);
  EXPECT_EQ(memory.conn()->query_value("SELECT count(*) FROM profile WHERE key = 'theme'")->as_int(), 1);

  struct Case {
    std::string key;
    Json value;
    std::string stored;
    std::string shown;
  } cases[] = {
      {"langs", Json::array({"en", 2, true}), "[\"en\", 2, true]", "['en', 2, True]"},
      {"prefs", Json{{"b", 1}, {"a", Json::array()}}, "{\"b\": 1, \"a\": []}", "{'b': 1, 'a': []}"},
      {"name", "Zoë", "\"Zo\\u00eb\"", "Zoë"},
      {"nothing", Json(), "null", "None"},
      {"Theme", 3.5, "3.5", "3.5"},
  };
  for (const auto& c : cases) {
    memory.set_profile_field(c.key, c.value);
    EXPECT_EQ(logs.count("Profile field set " + c.key + "=" + c.shown), 1u) << c.key;
    EXPECT_EQ(memory.conn()->query_value("SELECT value FROM profile WHERE key = ?", {c.key})->as_text(), c.stored);
    EXPECT_EQ(memory.get_profile_field(c.key, "fallback"), c.value) << c.key;
  }
  EXPECT_EQ(memory.get_profile_field("theme"), "dark") << "keys differing in case are two fields";
  EXPECT_TRUE(memory.get_profile_field("nothing", "fallback").is_null()) << "a stored null is null";
  EXPECT_EQ(memory.get_profile_field("missing", 7), 7);
  EXPECT_TRUE(memory.get_profile_field("missing").is_null());
  EXPECT_EQ(logs.count("Profile field get missing=None"), 2u);
  EXPECT_THROW(memory.set_profile_field("bad", std::nan("")), utils::TypeError);
  EXPECT_TRUE(memory.get_profile_field("bad").is_null());
  // A value nesting deeper than reads take back is refused before it is written; one at the limit
  // is stored and read back.
  Json deep = Json::array();
  for (std::size_t i = 1; i < 600; ++i) deep = Json::array({std::move(deep)});
  try {
    memory.set_profile_field("deep", deep);
    ADD_FAILURE() << "no error";
  } catch (const utils::ValueError& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("profile field 'deep' nests deeper than 256 levels"));
  }
  EXPECT_TRUE(memory.get_profile_field("deep", "absent") == "absent");
  Json limit = Json::array();
  for (std::size_t i = 1; i < 256; ++i) limit = Json::array({std::move(limit)});
  memory.set_profile_field("deep", limit);
  EXPECT_EQ(memory.get_profile_field("deep"), limit);

  const Json all = memory.profile_dict();
  EXPECT_EQ(all.size(), 7u);
  EXPECT_EQ(all["prefs"], (Json{{"b", 1}, {"a", Json::array()}}));

  // A second object of the same user shares the connection and sees the rows; the schema step
  // keeps them.
  Personvault again("u1", std::string("acme"));
  EXPECT_EQ(again.conn(), memory.conn());
  again._ensure_profile_schema();
  EXPECT_EQ(again.get_profile_field("theme"), "dark");

  // A stored text that is not JSON fails the read after its log line.
  memory.conn()->execute("INSERT OR REPLACE INTO profile VALUES ('broken', '{not json')");
  logs.clear();
  EXPECT_THROW(memory.get_profile_field("broken"), utils::ValueError);
  EXPECT_EQ(logs.count("Profile field get broken={not json"), 1u);
  EXPECT_THROW(memory.profile_dict(), utils::ValueError);
  EXPECT_EQ(logs.count("Profile dict retrieved with 8 fields"), 1u);
}

// The profile table is made sure of once per connection: a user memory built again on the same
// connection (the orchestrator's memory tools build one per request) runs no statement for it and
// sees the rows; an explicit call still runs it; a connection opened again, here on a new file, gets
// the table again.
TEST_F(PersonvaultTest, TheProfileTableIsMadeSureOfOncePerConnection) {
  use_recording();
  Personvault first("u1", std::string("acme"));
  first.set_profile_field("theme", "dark");
  const std::shared_ptr<db::Connection> conn = first.conn();
  conn->execute("CALL enable_logging('QueryLog')");
  auto schema_statements = [&conn] {
    return conn
        ->query_value("SELECT count(*) FROM duckdb_logs WHERE message LIKE 'CREATE TABLE IF NOT EXISTS profile%'")
        ->as_int();
  };
  for (int i = 0; i < 3; ++i) {
    Personvault again("u1", std::string("acme"));
    EXPECT_EQ(again.conn(), conn);
    EXPECT_EQ(again.get_profile_field("theme"), "dark");
  }
  EXPECT_EQ(schema_statements(), 0);
  first._ensure_profile_schema();
  EXPECT_EQ(schema_statements(), 1);
  conn->execute("CALL disable_logging()");

  const std::string file = conn->path();
  utils::DuckLinkwellFactory::close_all();
  fs::remove(file);
  fs::remove(file + ".wal");
  Personvault reopened("u1", std::string("acme"));
  EXPECT_NE(reopened.conn(), conn);
  EXPECT_TRUE(reopened.profile_dict().empty());
  reopened.set_profile_field("theme", "light");
  EXPECT_EQ(reopened.get_profile_field("theme"), "light");
}

TEST_F(PersonvaultTest, AProfileBelongsToOneUserInOneOrganisation) {
  use_recording();
  Personvault acme("u1", std::string("acme"));
  Personvault beta("u1", std::string("beta"));
  EXPECT_NE(acme.conn(), beta.conn());
  acme.set_profile_field("theme", "dark");
  acme.set_profile_field("plan", Json{{"tier", "gold"}});
  EXPECT_TRUE(beta.get_profile_field("theme", "none") == "none") << "another organisation's user reads nothing";
  EXPECT_TRUE(beta.profile_dict().empty());
  EXPECT_EQ(beta.summary()["profile"], Json::object());
  beta.set_profile_field("theme", "light");
  EXPECT_EQ(acme.get_profile_field("theme"), "dark") << "and overwrites nothing";
  // New objects (and the files themselves) keep them apart.
  EXPECT_EQ(Personvault("u1", std::string("acme")).summary()["profile"],
            (Json{{"theme", "dark"}, {"plan", {{"tier", "gold"}}}}));
  EXPECT_EQ(Personvault("u1", std::string("beta")).profile_dict(), (Json{{"theme", "light"}}));
  EXPECT_TRUE(fs::exists(fs::path(data_dir()) / "personvault" / "u1" / "org_beta" / "profile.duckdb"));
}

TEST_F(PersonvaultTest, AProfileWithoutOrganisationStaysWithTheConfiguredOne) {
  use_recording();
  auto at_start = settings("ORG_ID", "acme");  // the organisation configured at start
  // Profiles as earlier versions kept them, directly in the user's directory.
  auto write_unscoped = [&](const std::string& user, const std::vector<std::pair<std::string, std::string>>& rows) {
    const fs::path dir = fs::path(data_dir()) / "personvault" / user;
    fs::create_directories(dir);
    auto conn = utils::DuckLinkwellFactory::get_connection(path_normal_form((dir / "profile.duckdb").string()));
    conn->execute("CREATE TABLE IF NOT EXISTS profile (key TEXT PRIMARY KEY, value TEXT)");
    for (const auto& [key, value] : rows) conn->execute("INSERT OR REPLACE INTO profile VALUES (?, ?)", {key, value});
    return conn;
  };
  auto unscoped = write_unscoped("u1", {{"theme", "\"old\""}, {"lang", "\"fr\""}});
  LogCapture logs;

  // Another organisation never sees it.
  EXPECT_TRUE(Personvault("u1", std::string("beta")).profile_dict().empty());
  EXPECT_FALSE(logs.contains("moved from"));
  // The configured organisation takes it over, once.
  const Json expected = Json{{"theme", "old"}, {"lang", "fr"}};
  EXPECT_EQ(Personvault("u1", std::string("acme")).summary()["profile"], expected);
  EXPECT_EQ(Personvault("u1").profile_dict(), expected);
  EXPECT_EQ(logs.count("Profile of u1 moved from " + path_normal_form(data_dir() + "/personvault/u1/profile.duckdb") +
                       " to " + path_normal_form(data_dir() + "/personvault/u1/org_acme/profile.duckdb") +
                       " (2 fields) for organisation acme"),
            1u);
  EXPECT_EQ(unscoped->query_value("SELECT count(*) FROM profile")->as_int(), 2) << "the old file keeps its rows";

  // A later change of the configured organisation does not hand it to the new one; the first
  // keeps its copy.
  utils::AgentConfig changed = config("recording");
  changed.org_id = "beta";
  tools::set_module_config(changed);
  EXPECT_TRUE(Personvault("u1").profile_dict().empty());
  EXPECT_EQ(Personvault("u1", std::string("acme")).profile_dict(), expected);
  tools::set_module_config(config("recording"));

  // Fields the organisation's profile already holds win over the old file's.
  Personvault u2("u2", std::string("acme"));
  u2.set_profile_field("theme", "new");
  write_unscoped("u2", {{"theme", "\"old\""}, {"lang", "\"de\""}});
  EXPECT_EQ(Personvault("u2", std::string("acme")).profile_dict(), (Json{{"theme", "new"}, {"lang", "de"}}));
  EXPECT_TRUE(Personvault("u2", std::string("beta")).profile_dict().empty());
}

// How many unadopted-profile warnings name this file.
std::size_t unadopted_warnings(const LogCapture& logs, const std::string& legacy) {
  std::size_t n = 0;
  for (const auto& m : logs.messages(kLogger, spdlog::level::warn))
    if (m.find("at " + legacy + " was kept without an organisation and is not adopted") != std::string::npos) ++n;
  return n;
}

// A profile as earlier versions kept it, directly in the user's directory, with one field; its path.
std::string legacy_profile(const std::string& data_dir, const std::string& user, const std::string& key,
                           const std::string& json) {
  const fs::path dir = fs::path(data_dir) / "personvault" / user;
  fs::create_directories(dir);
  const std::string legacy = path_normal_form((dir / "profile.duckdb").string());
  auto old = utils::DuckLinkwellFactory::get_connection(legacy);
  old->execute("CREATE TABLE profile (key TEXT PRIMARY KEY, value TEXT)");
  old->execute("INSERT INTO profile VALUES (?, ?)", {key, json});
  return legacy;
}

TEST_F(PersonvaultTest, TheUnscopedProfileGoesToTheOrganisationConfiguredAtStartOnly) {
  use_recording();
  auto at_start = settings("ORG_ID", "acme");
  const std::string legacy = legacy_profile(data_dir(), "u4", "theme", "\"dark\"");
  LogCapture logs;
  // A module configuration registered later (an orchestrator built for beta) names another
  // organisation: beta's memories leave the profile, and say so once.
  utils::AgentConfig beta = config("recording");
  beta.org_id = "beta";
  tools::set_module_config(beta);
  EXPECT_TRUE(Personvault("u4", std::string("beta")).profile_dict().empty());
  EXPECT_TRUE(Personvault("u4").profile_dict().empty());
  EXPECT_EQ(unadopted_warnings(logs, legacy), 1u);
  const std::string warning = logs.messages(kLogger, spdlog::level::warn).at(0);
  EXPECT_NE(warning.find("ORG_ID=acme"), std::string::npos) << warning;
  EXPECT_NE(warning.find("adopt_unscoped_profile()"), std::string::npos) << warning;
  // The organisation configured at start takes it.
  EXPECT_EQ(Personvault("u4", std::string("acme")).profile_dict(), (Json{{"theme", "dark"}}));
  EXPECT_TRUE(Personvault("u4", std::string("beta")).profile_dict().empty());
  EXPECT_EQ(unadopted_warnings(logs, legacy), 1u);
}

TEST_F(PersonvaultTest, WithoutAConfiguredOrganisationTheUnscopedProfileIsReportedAndAdoptedOnRequest) {
  use_recording();  // a module configuration of acme, but no ORG_ID: "default" is configured at start
  const std::string legacy = legacy_profile(data_dir(), "u5", "lang", "\"fr\"");
  LogCapture logs;
  Personvault acme("u5", std::string("acme"));
  EXPECT_TRUE(acme.profile_dict().empty());
  Personvault("u5", std::string("beta"));
  EXPECT_EQ(unadopted_warnings(logs, legacy), 1u) << logs.all_text();
  EXPECT_TRUE(logs.contains("ORG_ID=default"));
  // The host adopts it where it belongs; nobody else gets it afterwards.
  acme.adopt_unscoped_profile();
  EXPECT_EQ(acme.profile_dict(), (Json{{"lang", "fr"}}));
  Personvault other("u5", std::string("beta"));
  other.adopt_unscoped_profile();
  EXPECT_TRUE(other.profile_dict().empty());
  EXPECT_TRUE(Personvault("u5", std::string("default")).profile_dict().empty());
}

}  // namespace
}  // namespace corvantis::agents::memory
