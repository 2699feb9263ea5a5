#include "corvantis/agents/memory/storage_paths.hpp"

#include <gtest/gtest.h>

#include <fstream>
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
