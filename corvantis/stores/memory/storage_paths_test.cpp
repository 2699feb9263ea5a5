#include "corvantis/stores/memory/storage_paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <vector>
#include <optional>
#include <string>

#include "corvantis/utils/memory_tools.hpp"
#include "corvantis/common/exceptions.hpp"
#include "testing/log_capture.hpp"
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
  for (const char* none : {"U1", "a^", "^1", "^.", "x^Y"}) EXPECT_EQ(id_of_path_name(none), std::nullopt) << none;
  // Every id of letters a/A, "^" and "1" up to four characters: names pairwise apart without case.
  std::vector<std::string> ids{""};
  std::set<std::string> folded;
  for (int len = 1; len <= 4; ++len) {
    std::vector<std::string> longer;
    for (const auto& id : ids)
      for (const char c : {'a', 'A', '^', '1'}) longer.push_back(id + c);
    for (const auto& id : longer) {
      std::string n = path_name_of(id);
      for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_TRUE(folded.insert(n).second) << id;
    }
    ids = std::move(longer);
  }
}

TEST(PathComponent, AnIdWhoseNameIsTooLongIsRefusedNamingTheLimit) {
  struct Case {
    std::string id;
    bool ok;
  };
  const Case cases[] = {
      {std::string(kMaxIdNameBytes, 'a'), true},
      {std::string(kMaxIdNameBytes + 1, 'a'), false},
      {std::string(kMaxIdNameBytes / 2, 'A'), true},       // 250 bytes on disk
      {std::string(kMaxIdNameBytes / 2 + 1, 'A'), false},  // 252
      {std::string(kMaxIdNameBytes / 2 + 1, '^'), false},
      {std::string(5000, 'o'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.size());
    EXPECT_EQ(is_path_component(c.id), c.ok);
    if (c.ok) {
      EXPECT_NO_THROW(check_path_component(c.id, "org_id"));
      continue;
    }
    try {
      check_path_component(c.id, "org_id");
      ADD_FAILURE() << "not refused";
    } catch (const utils::ValueError& e) {
      const std::string text = e.what();
      EXPECT_EQ(text.rfind("org_id '", 0), 0u) << text;
      EXPECT_NE(text.find("at most 251"), std::string::npos) << text;
      EXPECT_LT(text.size(), 400u) << "the whole id was written into the error";
    }
  }
}

TEST(PathName, IdDirectoryOnlyNamesAndTouchesNothing) {
  TempDir dir;
  fs::create_directories(dir.path() / "U1");
  EXPECT_EQ(id_directory(dir.str(), "U1"), (dir.path() / "^u1").string());
  EXPECT_EQ(id_directory(dir.str(), "ACME", "org_"), (dir.path() / "org_^a^c^m^e").string());
  EXPECT_EQ(id_directory(dir.str() + "/", "u1"), (dir.path() / "u1").string());
  EXPECT_TRUE(fs::is_directory(dir.path() / "U1"));
  EXPECT_FALSE(fs::exists(dir.path() / "^u1"));
}

// The directories below a data directory, relative and sorted ("personvault/^u1/org_x"),
// without the preparing pass's own files.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_directory()) out.insert(fs::relative(e.path(), root).string());
  return out;
}

void make_dirs(const fs::path& root, const std::vector<std::string>& dirs) {
  for (const auto& d : dirs) {
    fs::create_directories(root / d);
    std::ofstream(root / d / "owner") << d;  // whose directory it was when the test made it
  }
}

std::string owner_file(const fs::path& dir) {
  std::ifstream in(dir / "owner");
  std::string s;
  std::getline(in, s);
  return s;
}

class PrepareIdDirectories : public ::testing::Test {
 protected:
  void SetUp() override { _forget_prepared_id_directories(); }
  void TearDown() override { _forget_prepared_id_directories(); }
  TempDir dir_;
};

// Every directory of an earlier version (named by its id) gets its id's name, at every level of
// the three tiers; names that are the same under both namings stay.
TEST_F(PrepareIdDirectories, EarlierNamesAreMovedOnceAtEveryLevel) {
  const fs::path root = dir_.path();
  make_dirs(root, {"memory_cache/threads/org_Acme/U1/T1", "memory_cache/threads/org_acme/u1/t1",
                   "personvault/U1/org_Acme", "personvault/u1/org_acme", "guildvault/Acme", "guildvault/a^",
                   "guildvault/^", "guildvault/x^Y", "guildvault/\xc3\x89", "guildvault/\xc3\xa9",
                   "guildvault/.id-names", "guildvault/org_"});
  fs::create_directories(root / "personvault/U1/kgraph");  // a tier's own directory: no "org_"
  testing::LogCapture logs;
  prepare_id_directories(root.string());
  EXPECT_TRUE(fs::is_regular_file(root / ".id-names"));
  EXPECT_TRUE(id_directories_prepared(root.string()));
  const std::set<std::string> expected = {
      "memory_cache", "memory_cache/threads", "memory_cache/threads/org_^acme", "memory_cache/threads/org_^acme/^u1",
      "memory_cache/threads/org_^acme/^u1/^t1", "memory_cache/threads/org_acme", "memory_cache/threads/org_acme/u1",
      "memory_cache/threads/org_acme/u1/t1", "personvault", "personvault/^u1", "personvault/^u1/org_^acme",
      "personvault/^u1/kgraph", "personvault/u1", "personvault/u1/org_acme", "guildvault", "guildvault/^acme",
      "guildvault/a^^", "guildvault/^^", "guildvault/x^^^y", "guildvault/\xc3\x89", "guildvault/\xc3\xa9",
      "guildvault/.id-names", "guildvault/org_"};
  EXPECT_EQ(tree(root), expected);
  EXPECT_EQ(owner_file(root / "memory_cache/threads/org_^acme/^u1/^t1"), "memory_cache/threads/org_Acme/U1/T1");
  EXPECT_EQ(owner_file(root / "guildvault/a^^"), "guildvault/a^");
  EXPECT_TRUE(logs.contains("Directory " + (root / "guildvault/Acme").string() + " of id 'Acme' moved to " +
                            (root / "guildvault/^acme").string()))
      << logs.all_text();
  EXPECT_FALSE(logs.contains("could belong")) << logs.all_text();

  // Once: a directory of an earlier name made after the pass (by hand, or by an older process)
  // stays as it is in a later process.
  fs::create_directories(root / "guildvault/Late");
  _forget_prepared_id_directories();
  prepare_id_directories(root.string());
  EXPECT_TRUE(fs::is_directory(root / "guildvault/Late"));
  EXPECT_FALSE(fs::exists(root / "guildvault/^late"));
}

// A data directory the previous version left half-moved (its names of ids and earlier names side
// by side, no record): a name of an id now stays that id's; an earlier name moves only to a free
// name; where a name could belong to two ids both stay and a warning names the path.
TEST_F(PrepareIdDirectories, AHalfMovedDirectoryKeepsEveryIdsOwnAndNamesWhatCouldBeEither) {
  const fs::path root = dir_.path();
  const fs::path pv = root / "personvault";
  make_dirs(root, {"personvault/^u1",                        // U1's, moved by the previous version
                   "personvault/U2",                         // U2's, not moved yet
                   "personvault/U3", "personvault/^u3",      // either could be whose
                   "personvault/^^a", "personvault/^a",      // "^a"'s now, or "^^a"'s earlier
                   "memory_cache/threads/org_^acme/u/t",     // Acme's, moved
                   "memory_cache/threads/org_Bravo/u/t"});   // Bravo's, not moved
  testing::LogCapture logs;
  prepare_id_directories(root.string());
  EXPECT_EQ(owner_file(pv / "^u1"), "personvault/^u1");
  EXPECT_FALSE(fs::exists(pv / "^^u1"));
  EXPECT_EQ(owner_file(pv / "^u2"), "personvault/U2");
  EXPECT_EQ(owner_file(pv / "U3"), "personvault/U3");
  EXPECT_EQ(owner_file(pv / "^u3"), "personvault/^u3");
  EXPECT_EQ(owner_file(pv / "^^a"), "personvault/^^a");
  EXPECT_EQ(owner_file(pv / "^a"), "personvault/^a");
  EXPECT_EQ(owner_file(root / "memory_cache/threads/org_^acme/u/t"), "memory_cache/threads/org_^acme/u/t");
  EXPECT_EQ(owner_file(root / "memory_cache/threads/org_^bravo/u/t"), "memory_cache/threads/org_Bravo/u/t");
  const auto warnings = logs.messages("corvantis.agents.memory.storage_paths", spdlog::level::warn);
  auto warned = [&](const fs::path& p) {
    return std::any_of(warnings.begin(), warnings.end(),
                       [&](const std::string& w) { return w.find("Directory " + p.string() + " ") == 0; });
  };
  for (const char* name : {"U3", "^u3", "^^a"}) EXPECT_TRUE(warned(pv / name)) << name << "\n" << logs.all_text();
  EXPECT_EQ(warnings.size(), 3u) << logs.all_text();
  EXPECT_TRUE(logs.contains("Directory " + (pv / "^u1").string() + " kept as the directory of id 'U1'"))
      << logs.all_text();
  EXPECT_TRUE(logs.contains("Directory " + (pv / "^u3").string() +
                            " could belong to id 'U3' or to id '^u3' (named by an earlier version); left in place as "
                            "the directory of 'U3'"))
      << logs.all_text();
}

// A directory that cannot be renamed stops the pass from being recorded and from serving the data
// directory (its id would get a new, empty directory beside its own); the next call tries again.
TEST_F(PrepareIdDirectories, ARenameThatFailsIsNotRecordedAndTriedAgain) {
  const fs::path root = dir_.path();
  make_dirs(root, {"personvault/U1", "guildvault/U2"});
  constexpr auto kOpen = fs::perms::all;
  constexpr auto kReadOnly = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                             fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
  for (const fs::path& p : {root, root / "guildvault"}) fs::permissions(p, kOpen);
  fs::permissions(root / "personvault", kReadOnly);
  // In a child that cannot write to personvault/ (as root, one that runs as an unprivileged user).
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        try {
          prepare_id_directories(root.string());
        } catch (const fs::filesystem_error&) {
          ::_exit(fs::exists(root / ".id-names") ? 4 : 0);
        }
        ::_exit(5);
      },
      ::testing::ExitedWithCode(0), "");
  fs::permissions(root / "personvault", kOpen);
  EXPECT_TRUE(fs::is_directory(root / "personvault/U1"));
  EXPECT_EQ(owner_file(root / "guildvault/^u2"), "guildvault/U2");
  EXPECT_FALSE(fs::exists(root / ".id-names"));
  prepare_id_directories(root.string());
  EXPECT_EQ(owner_file(root / "personvault/^u1"), "personvault/U1");
  EXPECT_TRUE(fs::exists(root / ".id-names"));
}

// Readers that write nothing find an id's directory where it stands before the pass, and never
// another id's: an earlier name that is another id's name now is not taken for the id it spells.
TEST_F(PrepareIdDirectories, ReadersFindWhereTheDirectoryStandsWithoutWriting) {
  const fs::path root = dir_.path();
  make_dirs(root, {"memory_cache/threads/org_^acme/U2/t", "memory_cache/threads/org_^acme/^u1/t",
                   "memory_cache/threads/org_^acme/a^/t"});
  const fs::path org = root / "memory_cache/threads/org_^acme";
  EXPECT_FALSE(id_directories_prepared(root.string()));
  struct Case {
    std::string id;
    fs::path dir;
  };
  const Case cases[] = {
      {"U1", org / "^u1"}, {"^u1", org / "^^u1"}, {"U2", org / "U2"}, {"a^", org / "a^"}, {"u9", org / "u9"},
      {"U9", org / "^u9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(stored_thread_directory(root.string(), "Acme", c.id), c.dir.string());
    EXPECT_EQ(stored_id_directory(org.string(), c.id, "", true), id_directory(org.string(), c.id));
  }
  EXPECT_EQ(stored_thread_directory(root.string(), "Acme", "U2", "t"), (org / "U2" / "t").string());
  EXPECT_FALSE(fs::exists(root / ".id-names"));
  EXPECT_FALSE(fs::exists(root / ".id-names.lock"));
  EXPECT_TRUE(fs::is_directory(org / "U2"));
  // Once prepared, the names of ids only.
  prepare_id_directories(root.string());
  EXPECT_EQ(stored_thread_directory(root.string(), "Acme", "U2"), (org / "^u2").string());
  EXPECT_EQ(stored_thread_directory(root.string(), "Acme", "a^"), (org / "a^^").string());
}

TEST(PathNormalForm, Table) {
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
    EnvGuard env("CV_CONFIG_FILE", settings(c.body));
    EXPECT_EQ(_get_data_dir(), c.data_dir);
    EXPECT_EQ(_get_org_id(), c.org_id);
  }
}

TEST_F(ConfigAccessors, UnreadableSettingsGiveTheDefaults) {
  EnvGuard env("CV_CONFIG_FILE", (dir_.path() / "missing.toml").string());
  EXPECT_EQ(_get_data_dir(), "./data");
  EXPECT_EQ(_get_org_id(), "default");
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

  config.data_dir.reset();
  config.org_id.reset();
  tools::set_module_config(config);
  EXPECT_EQ(_get_data_dir(), "/kv/data");
  EXPECT_EQ(_get_org_id(), "");
}

}  // namespace
}  // namespace corvantis::agents::memory
