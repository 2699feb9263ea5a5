/*
 * Pins down how caller-supplied ids become directory names and how the data directory and
 * organisation settings are resolved. The early tests feed tables to pure string functions: which
 * ids count as a single directory name, the reversible encoding that keeps names apart when case
 * is ignored, and the textual normal form of a path. One test between them works on real
 * directories and watches an old one being renamed. The later tests write small settings files and
 * read them back through the accessors, first alone and then beneath a module configuration, which
 * lives outside the fixture and so is cleared around each test.
 */
#include "corvantis/agents/memory/storage_paths.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <vector>
#include <optional>
#include <string>

#include "corvantis/utils/memory_tools.hpp"
#include "corvantis/common/exceptions.hpp"
#include "testing/support.hpp"

namespace corvantis::agents::memory {
namespace {

using corvantis::testing::EnvGuard;
using corvantis::testing::TempDir;
using namespace std::string_literals;
namespace fs = std::filesystem;

TEST(PathComponent, RefusesWhatIsNotOneDirectoryName) {
  struct Case {
    std::string id;
    bool ok;
  };
  // The `s` suffix keeps the embedded NULs. As a plain literal, "u1\0/../x" would end at the NUL
  // and become "u1", a valid id, and the case would test something else.
  const Case cases[] = {
      {"u1", true},          {"thread_ab12", true}, {"...", true},        {".hidden", true},
      {"a b", true},         {"ünï", true},         {"", false},          {".", false},
      {"..", false},         {"a/b", false},        {"/", false},         {"a\\b", false},
      {"\\", false},         {"a\0b"s, false},      {"\0"s, false},       {"u1\0/../x"s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(is_path_component(c.id), c.ok);
    if (c.ok) {
      EXPECT_NO_THROW(check_path_component(c.id, "user_id"));
    } else {
      // A hand-written try block, since the message is inspected too: it must name the label
      // passed in, here "thread_id", so the caller can tell which id was refused.
      try {
        check_path_component(c.id, "thread_id");
        ADD_FAILURE() << "accepted";
      } catch (const utils::ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("thread_id"), std::string::npos) << e.what();
        // A NUL never reaches the message raw.
        EXPECT_EQ(std::string(e.what()).find('\0'), std::string::npos);
      }
    }
  }
}

// An ASCII capital becomes "^" plus its small letter and "^" itself is doubled, so "Ab^c" gives
// "^ab^^c". Without the doubling, the ids "U" and "^u" would both be named "^u". Other letters
// stay as they are: in "ÜNÏ" just the N changes.
TEST(PathName, IdsWithoutCapitalsKeepTheirNamesAndNoTwoNamesDifferOnlyInCase) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"u1", "u1"},       {"acme", "acme"},     {"t_1.x-y", "t_1.x-y"}, {"ünï", "ünï"},  {"ÜNÏ", "Ü^nÏ"},
      {"U1", "^u1"},      {"ACME", "^a^c^m^e"}, {"a^b", "a^^b"},        {"^", "^^"},     {"^U", "^^^u"},
      {"Ab^c", "^ab^^c"}, {"...", "..."},
  };
  for (const auto& [id, name] : table) {
    SCOPED_TRACE(id);
    EXPECT_EQ(path_name_of(id), name);
    EXPECT_EQ(id_of_path_name(name), id);
  }
  // No id encodes to these: "U1" holds a bare capital, "a^" stops inside an escape, "^1" and "^."
  // escape something that is not a letter, and "x^Y" escapes a capital.
  for (const char* none : {"U1", "a^", "^1", "^.", "x^Y"}) EXPECT_EQ(id_of_path_name(none), std::nullopt) << none;
  // Every id of letters a/A, "^" and "1" up to four characters: names pairwise apart without case.
  std::vector<std::string> ids{""};
  // Kept across all lengths, so a short id's name is also compared with those of longer ids: 4 +
  // 16 + 64 + 256 = 340 names in total.
  std::set<std::string> folded;
  for (int len = 1; len <= 4; ++len) {
    std::vector<std::string> longer;
    for (const auto& id : ids)
      for (const char c : {'a', 'A', '^', '1'}) longer.push_back(id + c);
    for (const auto& id : longer) {
      std::string n = path_name_of(id);
      // The cast to unsigned char is needed because std::tolower is undefined for negative values
      // other than EOF.
      for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_TRUE(folded.insert(n).second) << id;
    }
    ids = std::move(longer);
  }
}

TEST(PathName, AnEarlierDirectoryNamedByTheIdIsMovedToItsName) {
  TempDir dir;
  const std::string parent = dir.str();
  fs::create_directories(dir.path() / "U1");
  std::ofstream(dir.path() / "U1" / "profile.duckdb") << "x";
  // Having "U1" and "u1" side by side takes a file system that tells case apart.
  fs::create_directories(dir.path() / "u1");
  fs::create_directories(dir.path() / "org_ACME");
  // The call does the rename as well as returning the path, so the checks on disk must follow it.
  // The file inside shows that the directory was moved with its contents, not created afresh.
  EXPECT_EQ(id_directory(parent, "U1"), (dir.path() / "^u1").string());
  EXPECT_TRUE(fs::exists(dir.path() / "^u1" / "profile.duckdb"));
  EXPECT_FALSE(fs::exists(dir.path() / "U1"));
  EXPECT_EQ(id_directory(parent, "u1"), (dir.path() / "u1").string());  // untouched
  EXPECT_TRUE(fs::exists(dir.path() / "u1"));
  // The prefix is left as it is; just the id after it is encoded.
  EXPECT_EQ(id_directory(parent, "ACME", "org_"), (dir.path() / "org_^a^c^m^e").string());
  EXPECT_TRUE(fs::is_directory(dir.path() / "org_^a^c^m^e"));
  // Nothing is created for an id without a directory, nor for a parent that does not exist.
  EXPECT_EQ(id_directory(parent, "T9"), (dir.path() / "^t9").string());
  EXPECT_FALSE(fs::exists(dir.path() / "^t9"));
  EXPECT_EQ(id_directory(parent + "/missing", "T9"), (dir.path() / "missing" / "^t9").string());
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

TEST(PathNormalForm, Table) {
  // Single dots, doubled slashes and trailing slashes go, and an empty result becomes ".". A ".."
  // stays, because "a/../b" need not be "b" when "a" is a symbolic link.
  const std::pair<std::string, std::string> cases[] = {
      {"./data", "data"},      {"data", "data"},         {"data/", "data"},   {"./data/./x//y", "data/x/y"},
      {"/a//b/./c/", "/a/b/c"}, {"", "."},               {".", "."},          {"./", "."},
      {"/", "/"},               {"../data", "../data"},  {"a/../b", "a/../b"}, {"/tmp/x", "/tmp/x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(path_normal_form(in), out) << in;
}

class ConfigAccessors : public ::testing::Test {
 protected:
  void SetUp() override { tools::clear_module_config(); }
  void TearDown() override { tools::clear_module_config(); }

  // A settings file holding `body`; CV_CONFIG_FILE points at it for the guard's life.
  std::string settings(const std::string& body) {
    // The counter gives each call its own file, so a second call in one test leaves the first file
    // intact.
    auto path = dir_.path() / ("settings" + std::to_string(++n_) + ".toml");
    std::ofstream(path) << body;
    return path.string();
  }
  TempDir dir_;
  int n_ = 0;
};

TEST_F(ConfigAccessors, WithoutModuleConfigurationTheKeyValueSettingsAnswer) {
  struct Case {
    const char* body;
    const char* data_dir;
    const char* org_id;
  };
  const Case cases[] = {
      {"", "./data", "default"},
      {"DATA_DIR = \"/srv/mem\"\nORG_ID = \"acme\"\n", "/srv/mem", "acme"},
      {"ORG_ID = \"\"\n", "./data", "default"},
      {"ORG_ID = 42\nDATA_DIR = \"rel/dir\"\n", "rel/dir", "42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // A new guard per case means the accessors have to follow the variable as it changes; an
    // answer remembered from the first file would fail the second case.
    EnvGuard env("CV_CONFIG_FILE", settings(c.body));
    EXPECT_EQ(_get_data_dir(), c.data_dir);
    EXPECT_EQ(_get_org_id(), c.org_id);
  }
}

TEST_F(ConfigAccessors, UnreadableSettingsGiveTheDefaults) {
  EnvGuard env("CV_CONFIG_FILE", (dir_.path() / "missing.toml").string());
  EXPECT_EQ(_get_data_dir(), "./data");
  EXPECT_EQ(_get_org_id(), "default");
  // Overrides the first guard with a file that exists but does not parse, so both kinds of failure
  // are covered.
  EnvGuard broken("CV_CONFIG_FILE", settings("this is = = not toml"));
  EXPECT_EQ(_get_data_dir(), "./data");
  EXPECT_EQ(_get_org_id(), "default");
}

TEST_F(ConfigAccessors, ModuleConfigurationComesFirst) {
  EnvGuard env("CV_CONFIG_FILE", settings("DATA_DIR = \"/kv/data\"\nORG_ID = \"kv-org\"\n"));
  utils::AgentConfig config;
  config.data_dir = "/module/data";
  config.org_id = "module-org";
  tools::set_module_config(config);
  EXPECT_EQ(_get_data_dir(), "/module/data");
  EXPECT_EQ(_get_org_id(), "module-org");

  // An empty data_dir falls through to the key-value settings; an empty organisation does not.
  config.data_dir = "";
  config.org_id = "";
  tools::set_module_config(config);
  EXPECT_EQ(_get_data_dir(), "/kv/data");
  EXPECT_EQ(_get_org_id(), "");

  // Unset differs from empty for neither field: data_dir falls through again, while org_id reads
  // as "" and not "kv-org", since a module configuration is present.
  config.data_dir.reset();
  config.org_id.reset();
  tools::set_module_config(config);
  EXPECT_EQ(_get_data_dir(), "/kv/data");
  EXPECT_EQ(_get_org_id(), "");
}

}  // namespace
}  // namespace corvantis::agents::memory
