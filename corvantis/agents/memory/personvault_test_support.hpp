// What the user memory's tests share: the fixture over the tiers' test environment, with the global
// memory built anew for each case, the probe program on the case's directories, and settings files.
#pragma once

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

namespace corvantis::agents::memory::personvault_test_support {

namespace fs = std::filesystem;
using testing::LogCapture;
using tiers_test::ChdirGuard;
using tiers_test::eventually;
using tiers_test::HoldFlush;
using tiers_test::TierTest;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
inline constexpr const char* kLogger = kPersonvaultLoggerName;
inline constexpr int kDebug = spdlog::level::debug;
inline constexpr int kErr = spdlog::level::err;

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

}  // namespace corvantis::agents::memory::personvault_test_support
