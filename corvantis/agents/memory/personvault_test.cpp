// Tests of the user memory: construction and its paths, the profile table (real DuckDB files),
// items written at once and staged in the caching wrapper, both searches with the user's scope and
// the caller's level, facts and the summary; options reaching the layer below through the
// recording stand-ins, stored data through the real FAISS provider and DuckDB fact graph, and a
// second process reading what the first wrote.
#include "corvantis/agents/memory/personvault.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <algorithm>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvantis/agents/memory/commonvault.hpp"
#include "corvantis/stores/memory/constants.hpp"
#include "corvantis/stores/memory/storage_paths.hpp"
#include "testing/tiers_test_env.hpp"
#include "corvantis/cache/stashmere.hpp"
#include "corvantis/common/hashing.hpp"
#include "corvantis/db/duck.hpp"
#include "corvantis/common/exceptions.hpp"
#include "corvantis/utils/linkwell.hpp"
#include "testing/duck_lock_holder.hpp"
#include "testing/log_capture.hpp"

namespace corvantis::agents::memory {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using tiers_test::ChdirGuard;
using tiers_test::eventually;
using tiers_test::HoldFlush;
using tiers_test::TierTest;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
constexpr const char* kLogger = kPersonvaultLoggerName;
constexpr int kDebug = spdlog::level::debug;
constexpr int kErr = spdlog::level::err;

class PersonvaultTest : public TierTest {
 protected:
  // The global memory is built once per process: each case builds its own, in its own temporary
  // directory, as it would running alone.
  void SetUp() override {
    TierTest::SetUp();
    Commonvault::_forget_instance();
  }

  // personvault_probe <mode> on this case's directories with the arguments after the mode, its
  // cache flushed only at exit.
  testing::ProcessResult probe(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {testing::program_path("personvault_probe").string(), args[0], data_dir(),
                                     index_dir(), tmp_.str() + "/probe-cache"};
    argv.insert(argv.end(), args.begin() + 1, args.end());
    return testing::run_process(argv, {"CV_CACHE_FLUSH_S=3600", "CV_CACHE_BATCH=100000"});
  }

  // The module configuration without an organisation.
  void configure_without_org(const std::string& provider) {
    utils::AgentConfig c = config(provider);
    c.org_id = std::nullopt;
    tools::set_module_config(c);
  }
  // A settings file setting `key` = `value`, named by CV_CONFIG_FILE for the guard's lifetime.
  std::unique_ptr<testing::EnvGuard> settings(const std::string& key, const std::string& value) {
    const fs::path file = tmp_.path() / "settings.toml";
    std::ofstream(file) << key << " = \"" << value << "\"\n";
    return std::make_unique<testing::EnvGuard>("CV_CONFIG_FILE", file.string());
  }
};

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

// ======================================================================= items, recorded

TEST_F(PersonvaultTest, AddWritesAtOnceThenStagesWithoutQueueing) {
  use_recording();
  LogCapture logs;
  Personvault memory("u1", std::string("acme"));
  const Json caller = {{"user_id", "u2"}, {"role_level", 2}, {"topic", "tea"}};
  const std::string id = memory.add_semantic_item("I like tea", caller, {.role_level = 2});
  EXPECT_EQ(id, memory._item_id("I like tea", 2));
  const auto adds = recorder_->calls("add_documents");
  ASSERT_EQ(adds.size(), 1u) << "written at once, before the call returns";
  EXPECT_EQ(adds[0].options, (Json{{"ids", {id}}, {"allow_update", false}, {"org_id", "acme"}}));
  const Json& meta = adds[0].docs[0].metadata;
  std::vector<std::string> keys;
  for (auto it = meta.begin(); it != meta.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"user_id", "role_level", "topic", "org_id", "created_at"}));
  EXPECT_EQ(meta["user_id"], "u1");
  EXPECT_EQ(meta["role_level"], 2);
  EXPECT_EQ(meta["org_id"], "acme");
  EXPECT_EQ(caller["user_id"], "u2");
  // Staged in the wrapper, never queued: no second write reaches the provider.
  EXPECT_THAT(memory.caching_provider()->local_ids(), ::testing::Contains(id));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(recorder_->calls("add_documents").size(), 1u);

  EXPECT_EQ(logs.messages(kLogger, spdlog::level::info),
            (std::vector<std::string>{"Initializing Personvault with data root: " + memory.root(),
                                      "Personvault initialized for u1 (at " + memory.root() + ")",
                                      "Adding semantic item for user u1 with role_level 2",
                                      "personvault: writing doc id=" + id + " user_id=u1 org_id=acme collection=<unknown>",
                                      "personvault: remote add ok ids=['" + id + "'] org=acme",
                                      "Semantic item added id=" + id}));
}

TEST_F(PersonvaultTest, OnlyARefusedExistingIdIsADuplicate) {
  use_recording();
  Personvault memory("u1", std::string("acme"));
  struct Case {
    std::function<void(const std::vector<core::Document>&)> fail;
    bool duplicate;
    std::string error;
  } cases[] = {
      {[](const auto&) { throw utils::ValueError("Document ids already exist: ['x']"); }, true, ""},
      {[](const auto&) { throw utils::ValueError("metadata org_id names another organisation"); }, false,
       "Error adding semantic item: metadata org_id names another organisation"},
      {[](const auto&) { throw std::runtime_error("connection reset"); }, false,
       "Error adding semantic item: connection reset"},
  };
  int n = 0;
  for (const auto& c : cases) {
    LogCapture logs;
    recorder_->on_add = c.fail;
    const std::string text = "item " + std::to_string(n++);
    const std::string id = memory._item_id(text, 0);
    if (c.duplicate) {
      EXPECT_EQ(memory.add_semantic_item(text), id);
      EXPECT_EQ(logs.messages(kLogger, kDebug), (std::vector<std::string>{"Semantic item already existed id=" + id}));
    } else {
      EXPECT_ANY_THROW(memory.add_semantic_item(text));
      EXPECT_EQ(logs.messages(kLogger, kErr), (std::vector<std::string>{c.error}));
    }
    EXPECT_THAT(memory.caching_provider()->local_ids(), ::testing::Not(::testing::Contains(id)))
        << "a refused item is not staged";
  }
}

TEST_F(PersonvaultTest, SearchOptionsAndTheRelaxedSecondSearch) {
  use_recording();
  LogCapture logs;
  Personvault memory("u1", std::string("acme"));
  // Both searches take memory items only, never the fact mirrors sharing the store.
  const Json not_fact = {{"$not", {{"__kind__", "fact"}}}};
  const Json primary_l2 = {{"$and", {{{"user_id", "u1"}}, {{"role_level", {{"$lte", 2}}}}, not_fact}}};
  // Nothing found: a second search without the role condition in the filter.
  EXPECT_TRUE(memory.semantic_search("q", {.caller_role_level = 2}).empty());
  EXPECT_EQ(logs.count("Semantic search 'q' returned 0 hits"), 1u);
  auto searches = recorder_->calls("similarity_search");
  ASSERT_EQ(searches.size(), 2u);
  EXPECT_EQ(searches[0].options, (Json{{"k", 5}, {"org_id", "acme"}, {"filter", primary_l2},
                                        {"caller_role_level", 2}, {"user_id", "u1"}}));
  EXPECT_EQ(searches[1].options, (Json{{"k", 5}, {"org_id", "acme"}, {"filter", {{"$and", {{{"user_id", "u1"}}, not_fact}}}},
                                        {"caller_role_level", 2}, {"user_id", "u1"}}));
}

// The provider answers the primary search with nothing and the relaxed one with the script.
class RelaxedOnlyProvider : public testing::RecordingProvider {
 public:
  std::vector<core::Document> similarity_search(const std::string& query,
                                                const vectorstores::SearchOptions& options) override {
    auto hits = RecordingProvider::similarity_search(query, options);
    if (primary(options)) return {};
    return hits;
  }
  std::vector<ScoredDocument> similarity_search_with_score(const std::string& query,
                                                           const vectorstores::SearchOptions& options) override {
    auto hits = RecordingProvider::similarity_search_with_score(query, options);
    if (primary(options)) return {};
    return hits;
  }
  // The first search is the one whose filter holds the role condition.
  static bool primary(const vectorstores::SearchOptions& options) {
    return options.filter && options.filter->dump().find("role_level") != std::string::npos;
  }
};

TEST_F(PersonvaultTest, TheSecondSearchKeepsOnlyNumericLevelsAtMostTheCallers) {
  auto provider = std::make_shared<RelaxedOnlyProvider>();
  recorder_ = provider;
  use_recording();
  provider->scored = {// A fact's mirror is never a memory item, whatever its level.
                      {core::Document{"u1|likes|tea", Json{{"__kind__", "fact"}}, "f"}, 0.95},
                      {core::Document{"level 1", Json{{"role_level", 1}}, "a"}, 0.9},
                      {core::Document{"level 3", Json{{"role_level", 3}}, "b"}, 0.8},
                      {core::Document{"u1|earns|more", Json{{"__kind__", "fact"}, {"role_level", 0}}, "g"}, 0.75},
                      {core::Document{"no level", Json::object(), "c"}, 0.7},
                      {core::Document{"text level", Json{{"role_level", "2"}}, "d"}, 0.6},
                      {core::Document{"level 2.0", Json{{"role_level", 2.0}}, "e"}, 0.5}};
  Personvault memory("u1", std::string("acme"));
  EXPECT_EQ(memory.semantic_search("q", {.caller_role_level = 2, .k = 10}),
            (std::vector<std::string>{"level 1", "no level", "level 2.0"}));
  EXPECT_EQ(memory.semantic_search("q", {.k = 10}), (std::vector<std::string>{"no level"}));
  std::vector<std::string> scored;
  for (const auto& [doc, score] : memory.scored_search("q", {.caller_role_level = 2, .k = 10})) scored.push_back(doc.page_content);
  EXPECT_EQ(scored, (std::vector<std::string>{"level 1", "no level", "level 2.0"}));
}

// The provider answers the primary search with nothing and fails the relaxed one with `error`.
class FailingRelaxedProvider : public RelaxedOnlyProvider {
 public:
  std::function<void()> error;
  std::vector<core::Document> similarity_search(const std::string& query,
                                                const vectorstores::SearchOptions& options) override {
    auto hits = RelaxedOnlyProvider::similarity_search(query, options);
    if (!primary(options)) error();
    return hits;
  }
  std::vector<ScoredDocument> similarity_search_with_score(const std::string& query,
                                                           const vectorstores::SearchOptions& options) override {
    auto hits = RelaxedOnlyProvider::similarity_search_with_score(query, options);
    if (!primary(options)) error();
    return hits;
  }
};

// The relaxed second search is a best effort: its failure gives the empty result, unlogged by the
// tier (the caching wrapper answers a store error with its local hits anyway); a cancellation
// still ends the call.
TEST_F(PersonvaultTest, AFailingSecondSearchGivesNothingAndACancellationPassesThrough) {
  auto provider = std::make_shared<FailingRelaxedProvider>();
  provider->scored = {{core::Document{"level 0", Json{{"role_level", 0}}, "a"}, 0.9}};
  provider->error = [] { throw utils::VectorStoreError("store down"); };
  recorder_ = provider;
  use_recording();
  LogCapture logs;
  Personvault memory("u1", std::string("acme"));
  EXPECT_TRUE(memory.scored_search("q", {.caller_role_level = 2}).empty());
  EXPECT_TRUE(memory.semantic_search("q", {.caller_role_level = 2}).empty());
  EXPECT_EQ(logs.count("Semantic search 'q' returned 0 hits"), 1u);
  EXPECT_TRUE(logs.messages(kLogger, kErr).empty());
  EXPECT_EQ(provider->calls("similarity_search_with_score").size(), 2u);
  EXPECT_EQ(provider->calls("similarity_search").size(), 2u);

  provider->error = [] { throw utils::RequestCancelled("u1", "t1"); };
  EXPECT_THROW(memory.scored_search("q2", {.caller_role_level = 2}), utils::RequestCancelled);
  EXPECT_THROW(memory.semantic_search("q2", {.caller_role_level = 2}), utils::RequestCancelled);
}

// ======================================================================= items on FAISS

TEST_F(PersonvaultTest, UsersNeverSeeOthersItemsOrItemsAboveTheirLevel) {
  HoldFlush hold;
  use_faiss();
  Personvault u1("u1", std::string("acme")), u2("u2", std::string("acme")), other_org("u1", std::string("beta"));
  const std::string id1 = u1.add_semantic_item("my green tea notes", Json(), {.role_level = 0});
  const std::string secret = u1.add_semantic_item("my green tea secret", Json(), {.role_level = 3});
  const std::string id2 = u2.add_semantic_item("my green tea notes");
  EXPECT_NE(id1, id2) << "two users, two ids";
  other_org.add_semantic_item("my green tea notes in beta");

  auto scored_texts = [](const std::vector<ScoredDocument>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.first.page_content);
    return out;
  };
  for (const std::int64_t level : {0, 2}) {
    SCOPED_TRACE(level);
    EXPECT_THAT(u1.semantic_search("green tea", {.caller_role_level = level, .k = 10}),
                UnorderedElementsAre("my green tea notes"));
    EXPECT_THAT(scored_texts(u1.scored_search("green tea", {.caller_role_level = level, .k = 10})),
                UnorderedElementsAre("my green tea notes"));
  }
  EXPECT_THAT(u1.semantic_search("green tea", {.caller_role_level = 3, .k = 10}),
              UnorderedElementsAre("my green tea notes", "my green tea secret"));
  EXPECT_THAT(u2.semantic_search("green tea", {.caller_role_level = 5, .k = 10}), UnorderedElementsAre("my green tea notes"));
  for (const auto& [doc, score] : u2.scored_search("green tea", {.caller_role_level = 5, .k = 10})) {
    EXPECT_EQ(doc.metadata["user_id"], "u2");
    EXPECT_EQ(doc.metadata["org_id"], "acme");
    EXPECT_TRUE(doc.metadata["created_at"].is_string());
  }
  EXPECT_THAT(other_org.semantic_search("green tea", {.caller_role_level = 5, .k = 10}),
              UnorderedElementsAre("my green tea notes in beta"));

  // A user whose only item has no level (written by another path): the first search misses it,
  // the second finds it for level 0. A user whose only item is above the caller's level gets
  // nothing from either search.
  Personvault u3("u3", std::string("acme")), u4("u4", std::string("acme"));
  u3.remote_provider()->add_documents(
      {core::Document{"levelless jasmine note", Json{{"user_id", "u3"}, {"org_id", "acme"}}, "raw-1"}},
      {.org_id = "acme"});
  EXPECT_THAT(u3.semantic_search("jasmine"), ElementsAre("levelless jasmine note"));
  EXPECT_THAT(scored_texts(u3.scored_search("jasmine")), ElementsAre("levelless jasmine note"));
  u4.add_semantic_item("jasmine for the board", Json(), {.role_level = 3});
  EXPECT_TRUE(u4.semantic_search("jasmine", {.caller_role_level = 2}).empty());
  EXPECT_TRUE(u4.scored_search("jasmine", {.caller_role_level = 2}).empty());
  (void)secret;
}

TEST_F(PersonvaultTest, CallerMetadataNeverMovesAnItemOutOfTheUsersScope) {
  use_faiss();
  Personvault u1("u1", std::string("acme")), u2("u2", std::string("beta"));
  // Every key that places an item, forged by the caller; topic is the caller's. A level in the
  // metadata that differs from the one given is refused, never stored in its place.
  Json forged = {{"scope", "global"},      {"user_id", "u2"},      {"org_id", "beta"},
                 {"thread_id", "t1"},      {"created_at", "1999-01-01T00:00:00+00:00"},
                 {"__doc_id__", "forged"}, {"role_level", 0},      {"topic", "pay"}};
  EXPECT_THROW(u1.add_semantic_item("u1 salary expectations", forged, {.role_level = 2}), utils::ValueError);
  forged.erase("role_level");
  const std::string id = u1.add_semantic_item("u1 salary expectations", forged, {.role_level = 2});
  // A level given in the metadata alone is the item's level too.
  EXPECT_EQ(u1.add_semantic_item("u1 bonus notes", Json{{"role_level", 3}}, {}), u1._item_id("u1 bonus notes", 3));
  const std::string global_id = Commonvault::instance().add_document("public salary guide");
  ASSERT_TRUE(eventually([&] { return saved({global_id}).size() == 1; }));

  const auto stored = saved({id});
  ASSERT_EQ(stored.size(), 1u);
  const Json& meta = stored[0].metadata;
  EXPECT_FALSE(meta.contains("scope")) << meta.dump();
  EXPECT_FALSE(meta.contains("thread_id")) << meta.dump();
  EXPECT_NE(meta.value("__doc_id__", Json()), "forged") << meta.dump();
  EXPECT_EQ(meta["user_id"], "u1");
  EXPECT_EQ(meta["org_id"], "acme");
  EXPECT_EQ(meta["role_level"], 2);
  EXPECT_NE(meta["created_at"], "1999-01-01T00:00:00+00:00");
  EXPECT_EQ(meta["topic"], "pay");

  // Another tenant's view of the global tier holds only the global item, at any level.
  Commonvault& global = Commonvault::instance();
  std::vector<std::string> scored;
  for (const auto& [doc, score] : global.scored_search("salary", {.caller_role_level = 10, .k = 10}))
    scored.push_back(doc.page_content);
  EXPECT_THAT(scored, UnorderedElementsAre("public salary guide"));
  EXPECT_THAT(global.search("salary"), UnorderedElementsAre("public salary guide"));
  EXPECT_EQ(global.summary(10)["docs"], Json::array({"public salary guide"}));
  EXPECT_TRUE(u2.semantic_search("salary", {.caller_role_level = 10, .k = 10}).empty());
  EXPECT_THAT(u1.semantic_search("salary", {.caller_role_level = 2, .k = 10}), ElementsAre("u1 salary expectations"));
}

// The same text saved at two levels is two items: neither save drops the other, and each caller
// finds what its level allows. A repeat at one level is one item.
TEST_F(PersonvaultTest, SavesAtTwoLevelsAreTwoItems) {
  use_faiss();
  LogCapture logs;
  Personvault memory("u1", std::string("acme"));
  const std::string high = memory.add_semantic_item("oolong is my favourite", Json(), {.role_level = 1});
  const std::string low = memory.add_semantic_item("oolong is my favourite", Json(), {.role_level = 0});
  EXPECT_NE(low, high);
  EXPECT_EQ(memory.add_semantic_item("oolong is my favourite", Json(), {.role_level = 0}), low);
  EXPECT_EQ(logs.count("Semantic item already existed id=" + low), 1u);
  EXPECT_TRUE(logs.messages(kLogger, kErr).empty());
  EXPECT_THAT(memory.semantic_search("oolong", {.caller_role_level = 0}), ElementsAre("oolong is my favourite"));
  EXPECT_THAT(memory.semantic_search("oolong", {.caller_role_level = 1}), ElementsAre("oolong is my favourite"))
      << "one text, though two items";
  const auto stored = memory.remote_provider()->get_store({.org_id = "acme"})->get_by_ids({high, low});
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].metadata["role_level"], 1);
  EXPECT_EQ(stored[1].metadata["role_level"], 0);
}

TEST_F(PersonvaultTest, AnItemIsSavedAtOnce) {
  HoldFlush hold;
  use_faiss();
  Personvault memory("u1", std::string("acme"));
  const std::string id = memory.add_semantic_item("rooibos before bed", Json(), {.role_level = 1});
  const auto stored = saved({id});
  ASSERT_EQ(stored.size(), 1u) << "the file-based store is saved after the direct write";
  EXPECT_EQ(stored[0].metadata["role_level"], 1);
}

TEST_F(PersonvaultTest, AnItemIsFoundByANewProcess) {
  // The profile and graph files of a user are held by one process at a time, so one process
  // writes and exits, and new processes read.
  use_faiss();
  auto added = probe({"add", "u1", "acme", "rooibos before bed"});
  ASSERT_EQ(added.exit_code, 0) << added.err;
  struct Case {
    std::string user;
    std::string level;
    std::string out;
  } cases[] = {{"u1", "0", "rooibos before bed\n"}, {"u2", "5", ""}};
  for (const auto& c : cases) {
    auto found = probe({"search", c.user, "acme", "rooibos", c.level});
    ASSERT_EQ(found.exit_code, 0) << found.err;
    EXPECT_EQ(found.out, c.out) << c.user;
  }
}

// An id whose name under the earlier naming is another id's name now takes nothing of the other's
// profile, whether the victim's directories were prepared by this version or left by the previous
// one (names of ids, no record): the attacker, a new process, reads nothing and the victim, a
// process after it, still reads its field and never the attacker's.
TEST_F(PersonvaultTest, AnIdSpellingAnothersNameTakesNoneOfItsProfileInANewProcess) {
  use_faiss();
  struct Case {
    std::string victim_user, victim_org, attacker_user, attacker_org;
  };
  const Case cases[] = {{"U1", "acme", "^u1", "acme"}, {"u1", "Acme", "u1", "^acme"}, {"U1", "Acme", "^u1", "^acme"}};
  for (const bool record : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.attacker_user + "@" + c.attacker_org + (record ? " prepared" : " as the previous version left it"));
      fs::remove_all(fs::path(data_dir()) / "personvault");
      fs::remove(fs::path(data_dir()) / ".id-names");
      auto set = probe({"set-field", c.victim_user, c.victim_org, "pin", "U1 secret: my bank PIN is 4242"});
      ASSERT_EQ(set.exit_code, 0) << set.err;
      if (!record) {
        ASSERT_TRUE(fs::remove(fs::path(data_dir()) / ".id-names"));
      }
      auto stolen = probe({"get-field", c.attacker_user, c.attacker_org, "pin"});
      ASSERT_EQ(stolen.exit_code, 0) << stolen.err;
      EXPECT_EQ(stolen.out, "null\n");
      ASSERT_EQ(probe({"set-field", c.attacker_user, c.attacker_org, "pin", "attacker's"}).exit_code, 0);
      auto kept = probe({"get-field", c.victim_user, c.victim_org, "pin"});
      ASSERT_EQ(kept.exit_code, 0) << kept.err;
      EXPECT_EQ(kept.out, "\"U1 secret: my bank PIN is 4242\"\n");
    }
  }
}

// ======================================================================= facts and summary

// The user memories of one data directory keep their facts in one graph, "<data_dir>/kgraph",
// whichever user a process builds first: the facts a killed process left queued for alice are
// replayed by a next process that builds bob first, and alice's new facts land there too.
TEST_F(PersonvaultTest, FactsLiveInTheDataDirectoryGraphWhicheverUserIsBuiltFirst) {
  use_faiss();
  const std::string probe = testing::program_path("personvault_probe").string();
  const std::string cache = tmp_.str() + "/probe-cache";
  auto killed = testing::run_process({probe, "facts", data_dir(), index_dir(), cache, "alice", "acme", "19", "kill"},
                                     {"CV_CACHE_FLUSH_S=3600", "CV_CACHE_BATCH=100000", "CV_LOG_LEVEL=error"});
  ASSERT_EQ(killed.exit_code, 128 + 9) << killed.err;
  auto next = testing::run_process({probe, "facts", data_dir(), index_dir(), cache, "bob,alice", "acme", "1"},
                                   {"CV_CACHE_FLUSH_S=0.05", "CV_CACHE_EXIT_WAIT_S=120", "CV_LOG_LEVEL=error"});
  ASSERT_EQ(next.exit_code, 0) << next.err;
  const fs::path graph = fs::path(data_dir()) / "kgraph" / "kgraph.duckdb";
  EXPECT_EQ(next.out, graph.string() + "\n");
  for (const char* user : {"alice", "bob"}) EXPECT_FALSE(fs::exists(fs::path(data_dir()) / "personvault" / user / "kgraph"));
  auto facts = db::Connection::open(graph.string(), {.read_only = true});
  std::set<std::string> subjects;
  for (const auto& row : facts->query("SELECT subject FROM facts")) subjects.insert(row[0].as_text());
  std::set<std::string> expected{"bob-s0"};
  for (int i = 0; i < 19; ++i) expected.insert("alice-s" + std::to_string(i));
  EXPECT_EQ(subjects, expected);
  auto outbox = db::Connection::open(cache + "/kg/outbox.duckdb", {.read_only = true});
  EXPECT_EQ(outbox->query_value("SELECT count(*) FROM outbox")->as_int(), 0);
}

// Facts an earlier version kept in a user's own directory stay found: the data directory's graph
// merges that file once (and says so), and the outbox rows that name it are replayed into the
// data directory's graph.
TEST_F(PersonvaultTest, FactsOfTheOlderPerUserGraphsAreMergedOnceAndTheirQueuedRowsReplayed) {
  use_faiss();
  const fs::path old_graph = fs::path(data_dir()) / "personvault" / "alice" / "kgraph" / "kgraph.duckdb";
  fs::create_directories(old_graph.parent_path());
  {
    auto conn = db::Connection::open(old_graph.string());
    conn->execute(
        "CREATE TABLE facts (id TEXT PRIMARY KEY, subject TEXT, predicate TEXT, obj TEXT, user_id TEXT, org_id TEXT, "
        "created_at TIMESTAMP DEFAULT current_timestamp, metadata JSON)");
    conn->execute("INSERT INTO facts (id, subject, predicate, obj, user_id, org_id, metadata) "
                  "VALUES ('x', 'alice-stored', 'p', 'o', 'alice', 'acme', '{}')");
    conn->execute("CHECKPOINT");
    conn->close();
  }
  const std::string cache = tmp_.str() + "/probe-cache";
  fs::create_directories(cache + "/kg");
  {
    auto conn = db::Connection::open(cache + "/kg/outbox.duckdb");
    conn->execute(
        "CREATE TABLE outbox (id BIGINT PRIMARY KEY, subject TEXT, predicate TEXT, object TEXT, meta TEXT, "
        "tries INT DEFAULT 0, created_at TIMESTAMP DEFAULT now(), graph TEXT)");
    conn->execute("INSERT INTO outbox (id, subject, predicate, object, meta, graph) VALUES (1, 'alice-queued', 'p', "
                  "'o', '{\"user_id\": \"alice\", \"org_id\": \"acme\"}', ?)",
                  {old_graph.string()});
    conn->execute("CHECKPOINT");
    conn->close();
  }
  const std::string probe = testing::program_path("personvault_probe").string();
  auto run = [&] {
    return testing::run_process({probe, "facts", data_dir(), index_dir(), cache, "bob", "acme", "1"},
                                {"CV_CACHE_FLUSH_S=0.05", "CV_CACHE_EXIT_WAIT_S=120", "CV_LOG_LEVEL=info"});
  };
  auto first = run();
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_THAT(first.err, ::testing::HasSubstr("DuckSqliteGraph: merged 1 facts from " + old_graph.string()));
  auto second = run();
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_THAT(second.err, ::testing::Not(::testing::HasSubstr("DuckSqliteGraph: merged")));
  auto facts = db::Connection::open((fs::path(data_dir()) / "kgraph" / "kgraph.duckdb").string(), {.read_only = true});
  std::set<std::string> subjects;
  for (const auto& row : facts->query("SELECT subject FROM facts")) subjects.insert(row[0].as_text());
  EXPECT_EQ(subjects, (std::set<std::string>{"alice-stored", "alice-queued", "bob-s0"}));
}

// The process-level cases below run personvault_probe over directories of their own under the
// case's temporary directory: a data directory, a saved empty FAISS index and a cache directory.
struct ProbeDirs {
  std::string data, index, cache;
};

class PersonvaultProcessTest : public PersonvaultTest {
 protected:
  ProbeDirs dirs(const std::string& name) const {
    const fs::path root = tmp_.path() / name;
    ProbeDirs d{(root / "data").string(), (root / "faiss_index").string(), (root / "cache").string()};
    if (!fs::exists(d.index)) vectorstores::providers::FaissStore(tiers_test::hash_embedding()).save_local(d.index);
    return d;
  }
  // Runs the probe's `mode` over the directories with the further arguments.
  static testing::ProcessResult probe(const std::string& mode, const ProbeDirs& d, std::vector<std::string> args,
                                      std::vector<std::string> env) {
    std::vector<std::string> argv = {testing::program_path("personvault_probe").string(), mode, d.data, d.index, d.cache};
    argv.insert(argv.end(), args.begin(), args.end());
    env.push_back("CV_LOG_LEVEL=info");
    return testing::run_process(argv, env);
  }
  // The lines "<user> <subject>" of the facts fact_search finds for each user, sorted.
  static std::vector<std::string> found(const testing::ProcessResult& r) {
    std::vector<std::string> lines;
    std::stringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  static std::vector<std::string> subjects(const std::string& graph_file) {
    std::vector<std::string> out;
    if (!fs::exists(graph_file)) return out;
    auto conn = db::Connection::open(graph_file, {.read_only = true});
    for (const auto& row : conn->query("SELECT subject FROM facts ORDER BY subject")) out.push_back(row[0].as_text());
    conn->close();
    return out;
  }
};

std::vector<std::string> fact_lines(const std::string& user, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(user + " " + user + "-s" + std::to_string(i));
  std::sort(out.begin(), out.end());
  return out;
}

// Every fact the graph holds is found by fact_search in every later process, however the writing
// process ended: at normal exit (the mirrors are saved then), killed after its facts landed in the
// graph (the mirrors were only in memory), or killed with the facts queued and then replayed by a
// next process killed in its turn. A start that finds mirrors missing writes them again and saves
// them, so the process after it needs no repair.
TEST_F(PersonvaultProcessTest, EveryFactTheGraphHoldsIsFoundByEveryLaterProcess) {
  use_faiss();
  const std::vector<std::string> quick = {"CV_CACHE_FLUSH_S=0.05", "CV_CACHE_EXIT_WAIT_S=120"};
  const std::vector<std::string> held = {"CV_CACHE_FLUSH_S=3600", "CV_CACHE_BATCH=100000"};
  struct Step {
    std::string end;  // "" (normal exit), "kill", "landed-kill"
    std::vector<std::string> env;
  };
  struct Case {
    std::string name;
    std::vector<Step> writers;
    bool repaired;  // whether the first reader finds mirrors missing (some may have been saved by a flush)
  } cases[] = {
      {"normal-exit", {{"", quick}}, false},
      {"killed-after-landing", {{"landed-kill", quick}}, true},
      {"killed-queued-then-killed-after-replay", {{"kill", held}, {"landed-kill", quick}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProbeDirs d = dirs(c.name);
    for (const auto& w : c.writers) {
      auto wrote = probe("facts", d, {"alice", "orgx", "10", w.end}, w.env);
      ASSERT_EQ(wrote.exit_code, w.end.empty() ? 0 : 128 + 9) << wrote.err;
    }
    ASSERT_EQ(subjects(d.data + "/kgraph/kgraph.duckdb").size(), 10u) << "the graph holds every fact";
    for (int reader = 0; reader < 2; ++reader) {
      auto r = probe("fact-search", d, {"alice", "orgx", "alice p o", "50"}, quick);
      ASSERT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(found(r), fact_lines("alice", 10)) << "reader " << reader;
      EXPECT_EQ(r.err.find("DuckSqliteGraph: wrote the missing mirrors of ") != std::string::npos,
                c.repaired && reader == 0)
          << "reader " << reader << ": " << r.err;
    }
  }
}

// A process that serves two data directories keeps each one's facts in that directory's graph; a
// later process serving only the second finds its facts (writing their mirrors into its own vector
// store), and removing the second directory leaves nothing of it in the first one's graph.
TEST_F(PersonvaultProcessTest, EachDataDirectoryKeepsItsOwnFacts) {
  use_faiss();
  const std::vector<std::string> quick = {"CV_CACHE_FLUSH_S=0.05", "CV_CACHE_EXIT_WAIT_S=120"};
  const ProbeDirs x = dirs("x"), y = dirs("y");
  auto wrote = probe("facts", x, {"alice," + std::string("bob@") + y.data, "orgx", "3"}, quick);
  ASSERT_EQ(wrote.exit_code, 0) << wrote.err;
  EXPECT_EQ(wrote.out, x.data + "/kgraph/kgraph.duckdb\n");
  EXPECT_THAT(subjects(x.data + "/kgraph/kgraph.duckdb"), ElementsAre("alice-s0", "alice-s1", "alice-s2"));
  EXPECT_THAT(subjects(y.data + "/kgraph/kgraph.duckdb"), ElementsAre("bob-s0", "bob-s1", "bob-s2"));
  auto only_y = probe("fact-search", y, {"bob", "orgx", "bob p o", "50"}, quick);
  ASSERT_EQ(only_y.exit_code, 0) << only_y.err;
  EXPECT_EQ(found(only_y), fact_lines("bob", 3));
  auto both = probe("fact-search", x, {"alice,bob@" + y.data, "orgx", "p o", "50"}, quick);
  ASSERT_EQ(both.exit_code, 0) << both.err;
  std::vector<std::string> expected = fact_lines("alice", 3);
  for (const auto& line : fact_lines("bob", 3)) expected.push_back(line);
  EXPECT_EQ(found(both), expected);
  fs::remove_all(fs::path(y.data).parent_path());
  EXPECT_THAT(subjects(x.data + "/kgraph/kgraph.duckdb"), ElementsAre("alice-s0", "alice-s1", "alice-s2"));
  auto x_again = probe("fact-search", x, {"alice,bob", "orgx", "p o", "50"}, quick);
  ASSERT_EQ(x_again.exit_code, 0) << x_again.err;
  EXPECT_EQ(found(x_again), fact_lines("alice", 3)) << "nothing of bob's facts is left in x";
}

// A graph file merged once is never merged again, wherever the data directory is moved or copied:
// the facts deleted after the merge stay deleted. Also when the merge was recorded by an earlier
// version (by path alone, the table graph_merges without its digest) and the tree moved before
// the next start.
TEST_F(PersonvaultProcessTest, AMergedTierGraphIsNeverMergedAgainAfterTheTreeMovesOrIsCopied) {
  use_faiss();
  const std::vector<std::string> quick = {"CV_CACHE_FLUSH_S=0.05", "CV_CACHE_EXIT_WAIT_S=120"};
  for (const bool earlier_version : {false, true}) {
    const std::string name = earlier_version ? "recorded-by-path" : "recorded";
    SCOPED_TRACE(name);
    const ProbeDirs d = dirs(name);
    const fs::path old_graph = fs::path(d.data) / "personvault" / "alice" / "kgraph" / "kgraph.duckdb";
    fs::create_directories(old_graph.parent_path());
    {
      auto conn = db::Connection::open(old_graph.string());
      conn->execute(
          "CREATE TABLE facts (id TEXT PRIMARY KEY, subject TEXT, predicate TEXT, obj TEXT, user_id TEXT, org_id TEXT, "
          "created_at TIMESTAMP DEFAULT current_timestamp, metadata JSON)");
      for (int i = 0; i < 3; ++i)
        conn->execute("INSERT INTO facts (id, subject, predicate, obj, user_id, org_id, metadata) VALUES (?, ?, 'p', "
                      "'o', 'alice', 'orgx', '{\"user_id\": \"alice\", \"org_id\": \"orgx\"}')",
                      {"old" + std::to_string(i), "alice-old" + std::to_string(i)});
      conn->execute("CHECKPOINT");
      conn->close();
    }
    auto first = probe("facts", d, {"bob", "orgx", "1"}, quick);
    ASSERT_EQ(first.exit_code, 0) << first.err;
    ASSERT_THAT(first.err, ::testing::HasSubstr("DuckSqliteGraph: merged 3 facts from " + old_graph.string()));
    {
      auto graph = db::Connection::open(d.data + "/kgraph/kgraph.duckdb");
      graph->execute("DELETE FROM facts WHERE subject LIKE 'alice-old%'");
      if (earlier_version) graph->execute("ALTER TABLE graph_merges DROP COLUMN digest");
      graph->execute("CHECKPOINT");
      graph->close();
    }
    const fs::path first_root = fs::path(d.data).parent_path();
    fs::copy(first_root, tmp_.path() / (name + "-copied"), fs::copy_options::recursive);
    fs::rename(first_root, tmp_.path() / (name + "-moved"));
    for (const std::string& place : {name + "-moved", name + "-copied"}) {
      SCOPED_TRACE(place);
      const ProbeDirs p = dirs(place);
      auto later = probe("facts", p, {"bob", "orgx", "1"}, quick);
      ASSERT_EQ(later.exit_code, 0) << later.err;
      EXPECT_THAT(later.err, ::testing::Not(::testing::HasSubstr("DuckSqliteGraph: merged")));
      EXPECT_THAT(later.err, ::testing::HasSubstr(" holds the facts merged from " + old_graph.string() + " already"));
      EXPECT_THAT(subjects(p.data + "/kgraph/kgraph.duckdb"), ElementsAre("bob-s0"));
      auto again = probe("fact-search", p, {"alice", "orgx", "alice old p o", "50"}, quick);
      ASSERT_EQ(again.exit_code, 0) << again.err;
      EXPECT_TRUE(found(again).empty()) << again.out;
    }
  }
}

TEST_F(PersonvaultTest, ASecondProcessOnTheDataDirectoryIsToldWhyAtFirstUse) {
  // Another host runs on the same directories: it holds the fact outbox of the caching layer.
  use_faiss();
  const fs::path kg_cache = fs::path(cache_dir()) / "kg";
  fs::create_directories(kg_cache);
  corvantis::testing::DuckLockHolder other((kg_cache / "outbox.duckdb").string());
  for (const char* org : {"acme", "beta"}) {
    try {
      Personvault memory("u1", std::string(org));
      ADD_FAILURE() << "built a user memory on a data directory another process holds";
    } catch (const db::DatabaseInUseError& e) {
      EXPECT_EQ(e.directory(), kg_cache.string());
      EXPECT_EQ(e.holder_pid(), std::optional<long>(other.pid()));
      EXPECT_THAT(e.what(), ::testing::HasSubstr("Give each process a data directory of its own"));
    }
  }
  // Once it has stopped, the same process works on without a restart.
  ASSERT_EQ(other.release(), 0);
  Personvault memory("u1", std::string("acme"));
  memory.set_profile_field("theme", "dark");
  EXPECT_FALSE(memory.upsert_fact("u1", "likes", "tea").empty());
}

TEST_F(PersonvaultTest, FactsOptionsAndSummary) {
  use_recording();
  graph_->hits = {Json{{"subject", "u1"}, {"predicate", "likes"}, {"object", "tea"}, {"score", 0.5}}};
  Personvault memory("u1", std::string("acme"));
  LogCapture logs;
  const std::string id = memory.upsert_fact("u1", "likes", "tea");
  EXPECT_EQ(memory.upsert_fact("u1", "likes", "tea"), id);
  Personvault other("u2", std::string("acme"));
  EXPECT_NE(other.upsert_fact("u1", "likes", "tea"), id);
  EXPECT_EQ(logs.count("Fact upserted id=" + id), 2u);
  ASSERT_TRUE(eventually([&] { return graph_->calls("upsert_fact").size() == 3; }));
  EXPECT_EQ(graph_->calls("upsert_fact")[0].options["metadata"], (Json{{"user_id", "u1"}, {"org_id", "acme"}}));

  EXPECT_EQ(memory.fact_search("tea"), graph_->hits);
  memory.fact_search("tea", 2);
  memory.set_profile_field("theme", "dark");
  const Json s = memory.summary();
  EXPECT_EQ(s, (Json{{"profile", {{"theme", "dark"}}}, {"facts", graph_->hits}}));
  EXPECT_EQ(logs.count("Summary Personvault(user_id='u1', org_id='acme')"), 1u);
  const auto searches = graph_->calls("search");
  ASSERT_EQ(searches.size(), 3u);
  EXPECT_EQ(searches[0].options, (Json{{"user_id", "u1"}, {"org_id", "acme"}, {"k", 5}}));
  EXPECT_EQ(searches[1].options["k"], 2);
  EXPECT_EQ(searches[2].query, "*");
  EXPECT_EQ(searches[2].options, (Json{{"user_id", "u1"}, {"org_id", "acme"}, {"k", 10}}));

  graph_->hits.clear();
  EXPECT_EQ(other.summary(), (Json{{"profile", Json::object()}, {"facts", Json::array()}}));
}

TEST_F(PersonvaultTest, AFactIsFoundAfterTheFlushInItsOrganisationOnly) {
  use_faiss();
  Personvault acme("u1", std::string("acme")), beta("u1", std::string("beta"));
  acme.upsert_fact("u1", "drinks", "darjeeling");
  beta.upsert_fact("u1", "drinks", "espresso");
  auto objects = [](const std::vector<Json>& facts) {
    std::vector<std::string> out;
    for (const auto& f : facts) out.push_back(f.value("object", ""));
    return out;
  };
  ASSERT_TRUE(eventually([&] { return !acme.fact_search("drinks").empty() && !beta.fact_search("drinks").empty(); }));
  EXPECT_EQ(objects(acme.fact_search("drinks")), (std::vector<std::string>{"darjeeling"}));
  EXPECT_EQ(objects(beta.fact_search("drinks")), (std::vector<std::string>{"espresso"}));
  EXPECT_EQ(objects(acme.summary()["facts"].get<std::vector<Json>>()), (std::vector<std::string>{"darjeeling"}));
}

}  // namespace
}  // namespace corvantis::agents::memory
