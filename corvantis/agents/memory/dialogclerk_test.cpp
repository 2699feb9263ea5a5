#include "corvantis/agents/memory/dialogclerk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "corvantis/common/exceptions.hpp"
#include "testing/log_capture.hpp"
#include "testing/support.hpp"

namespace corvantis::agents::memory {
namespace {

namespace fs = std::filesystem;
using corvantis::testing::EnvGuard;
using corvantis::testing::LogCapture;
using corvantis::testing::TempDir;
using namespace std::string_literals;

// Sets a directory's modification time to `seconds` after the epoch (nanoseconds `nanos`).
void set_mtime(const fs::path& p, long seconds, long nanos = 0) {
  struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// The names in `dir` in the file system's listing order.
std::vector<std::string> listing_order(const fs::path& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  return names;
}

class DialogclerkTest : public ::testing::Test {
 protected:
  Dialogclerk clerk() {
    utils::AgentConfig config;
    config.data_dir = dir_.str();
    return Dialogclerk(config);
  }
  fs::path user_dir(const std::string& org, const std::string& user) {
    return dir_.path() / "memory_cache" / "threads" / ("org_" + org) / user;
  }
  // Thread directories named `names`, the i-th modified at 1000 + i seconds unless `times` says.
  void make_threads(const std::string& org, const std::string& user, const std::vector<std::string>& names,
                    const std::vector<long>& times = {}) {
    for (size_t i = 0; i < names.size(); ++i) {
      fs::create_directories(user_dir(org, user) / names[i]);
      set_mtime(user_dir(org, user) / names[i], times.empty() ? 1000 + static_cast<long>(i) : times[i]);
    }
  }
  TempDir dir_;
};

TEST_F(DialogclerkTest, LatestAndNextFromTheThreadDirectories) {
  struct Case {
    std::vector<std::string> dirs;  // modified in this order (the last is the newest)
    std::vector<std::string> files;
    std::optional<std::string> latest;
    std::string next;
  };
  const std::vector<Case> cases = {
      {{}, {}, std::nullopt, "1"},
      {{}, {"notes.txt", "7"}, std::nullopt, "1"},
      {{"1", "2", "10"}, {}, "10", "11"},
      {{"10", "2", "1"}, {}, "1", "11"},
      {{"7", "abc"}, {}, "abc", "8"},
      {{"thread_ab12"}, {}, "thread_ab12", "1"},
      {{"007"}, {}, "007", "8"},
      {{"0"}, {}, "0", "1"},
      {{"0009", "10", "x1"}, {"99"}, "x1", "11"},
      {{"9"}, {}, "9", "10"},
      {{"99999999999999999999999", "5"}, {}, "5", "100000000000000000000000"},
      {{"18446744073709551615"}, {}, "18446744073709551615", "18446744073709551616"},
      {{"1a", "-3", "+4", " 5"}, {}, " 5", "1"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string user = "user" + std::to_string(++n);
    SCOPED_TRACE(user);
    make_threads("acme", user, c.dirs);
    for (const auto& f : c.files) {
      fs::create_directories(user_dir("acme", user));
      std::ofstream(user_dir("acme", user) / f) << "x";
    }
    EXPECT_EQ(clerk().get_latest_thread(user, "acme"), c.latest);
    EXPECT_EQ(clerk().generate_next_thread_id(user, "acme"), c.next);
  }
}

TEST_F(DialogclerkTest, MissingOrganisationOrUserIsTheEmptyCase) {
  EXPECT_EQ(clerk().get_latest_thread("u1", "nobody"), std::nullopt);
  EXPECT_EQ(clerk().generate_next_thread_id("u1", "nobody"), "1");
  make_threads("acme", "u2", {"1"});
  EXPECT_EQ(clerk().get_latest_thread("u1", "acme"), std::nullopt);
  EXPECT_EQ(clerk().generate_next_thread_id("u1", "acme"), "1");
}

TEST_F(DialogclerkTest, EqualTimesKeepTheListingOrder) {
  make_threads("acme", "u1", {"b", "a", "c", "old"}, {5000, 5000, 5000, 10});
  std::vector<std::string> newest;
  for (const auto& name : listing_order(user_dir("acme", "u1")))
    if (name != "old") newest.push_back(name);
  EXPECT_EQ(clerk().get_latest_thread("u1", "acme"), newest.front());

  // Sub-second differences count.
  fs::create_directories(user_dir("acme", "u3") / "first");
  fs::create_directories(user_dir("acme", "u3") / "second");
  set_mtime(user_dir("acme", "u3") / "first", 7000, 500);
  set_mtime(user_dir("acme", "u3") / "second", 7000, 400);
  EXPECT_EQ(clerk().get_latest_thread("u3", "acme"), "first");
}

// The clerk writes nothing: over a data directory whose names the thread memory has not prepared
// yet (an earlier version's names beside names of ids) it reads each id's directory where it
// stands, renames nothing and leaves no record, and never takes another id's directory for the id
// that spells its name ("^u1" is U1's, not the earlier directory of "^u1").
TEST_F(DialogclerkTest, ReadsWhereTheDirectoriesStandAndWritesNothing) {
  make_threads("^acme", "^u1", {"7"});   // U1 of Acme, named as ids are now
  make_threads("^acme", "U2", {"3"});    // U2 of Acme, named by the id itself
  make_threads("Bravo", "u3", {"5"});    // Bravo, named by the id itself
  const auto before = listing_order(dir_.path() / "memory_cache" / "threads");
  struct Case {
    const char* user;
    const char* org;
    std::optional<std::string> latest;
    const char* next;
  };
  const Case cases[] = {
      {"U1", "Acme", "7", "8"},   {"^u1", "Acme", std::nullopt, "1"}, {"U2", "Acme", "3", "4"},
      {"u3", "Bravo", "5", "6"},  {"u3", "^bravo", std::nullopt, "1"}, {"^u2", "Acme", std::nullopt, "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + "@" + c.org);
    EXPECT_EQ(clerk().get_latest_thread(c.user, c.org), c.latest);
    EXPECT_EQ(clerk().generate_next_thread_id(c.user, c.org), c.next);
  }
  EXPECT_EQ(listing_order(dir_.path() / "memory_cache" / "threads"), before);
  EXPECT_TRUE(fs::is_directory(user_dir("^acme", "U2")));
  EXPECT_FALSE(fs::exists(dir_.path() / ".id-names"));
  EXPECT_FALSE(fs::exists(dir_.path() / ".id-names.lock"));
}

TEST_F(DialogclerkTest, OrganisationsAreLookedAtAlone) {
  make_threads("acme", "u1", {"3", "old"}, {2000, 1000});
  make_threads("other", "u1", {"41", "new"}, {1000, 3000});
  EXPECT_EQ(clerk().get_latest_thread("u1", "acme"), "3");
  EXPECT_EQ(clerk().generate_next_thread_id("u1", "acme"), "4");
  EXPECT_EQ(clerk().get_latest_thread("u1", "other"), "new");
  EXPECT_EQ(clerk().generate_next_thread_id("u1", "other"), "42");
}

TEST_F(DialogclerkTest, LogsTheLatestThread) {
  make_threads("acme", "u1", {"1", "2"});
  LogCapture logs;
  clerk().get_latest_thread("u1", "acme");
  clerk().generate_next_thread_id("u1", "acme");
  EXPECT_EQ(logs.messages("corvantis.agents.memory.dialogclerk"),
            (std::vector<std::string>{"Found latest thread for u1: 2"}));
}

TEST_F(DialogclerkTest, IdsThatAreNotOneDirectoryNameAreRefusedBeforeListing) {
  // The user path is a plain file: any listing would fail with a file-system error instead.
  fs::create_directories(user_dir("acme", "x").parent_path());
  std::ofstream(user_dir("acme", "file")) << "x";
  EXPECT_THROW(clerk().get_latest_thread("file", "acme"), fs::filesystem_error);
  EXPECT_THROW(clerk().generate_next_thread_id("file", "acme"), fs::filesystem_error);

  const std::pair<std::string, std::string> bad[] = {
      {"..", "acme"}, {".", "acme"},   {"", "acme"},        {"a/b", "acme"}, {"a\\b", "acme"},
      {"u\0x"s, "acme"}, {"u1", "a/b"}, {"u1", "../acme"}, {"u1", ""},      {"u1", "ac\0me"s},
      {"u1", "a\\b"},
  };
  for (const auto& [user, org] : bad) {
    SCOPED_TRACE(user + " / " + org);
    EXPECT_THROW(clerk().get_latest_thread(user, org), utils::ValueError);
    EXPECT_THROW(clerk().generate_next_thread_id(user, org), utils::ValueError);
  }
}

TEST_F(DialogclerkTest, DataRootFromConfiguration) {
  utils::AgentConfig empty;
  empty.data_dir = "";
  EXPECT_EQ(Dialogclerk(empty).root(), fs::path("data/memory_cache/threads"));
  utils::AgentConfig unset;
  EXPECT_EQ(Dialogclerk(unset).root(), fs::path("data/memory_cache/threads"));

  // Without a configuration the legacy settings are read.
  const fs::path settings = dir_.path() / "settings.toml";
  std::ofstream(settings) << "DATA_DIR = \"" << dir_.str() << "/./\"\n";
  EnvGuard env("CV_CONFIG_FILE", settings.string());
  EnvGuard data("CV_DATA_DIR", std::nullopt);
  Dialogclerk from_settings;
  EXPECT_EQ(from_settings.root(), dir_.path() / "memory_cache" / "threads");
  make_threads("acme", "u1", {"5"});
  EXPECT_EQ(from_settings.generate_next_thread_id("u1", "acme"), "6");
}

}  // namespace
}  // namespace corvantis::agents::memory
