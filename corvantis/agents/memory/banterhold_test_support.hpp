// What the thread memory's tests share: the fixture that starts every case without keys (hash
// embeddings), without module configuration and with the default save rhythm, in a temporary data
// root, with helpers that read the stored turns.
#pragma once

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

namespace corvantis::agents::memory::banterhold_test_support {

namespace fs = std::filesystem;
using corvantis::testing::EnvGuard;
using corvantis::testing::LogCapture;
using corvantis::testing::TempDir;
using vectorstores::providers::FaissStore;
using vectorstores::providers::HashEmbeddings;
using namespace std::string_literals;

inline constexpr const char* kLogger = "corvantis.agents.memory.banterhold";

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

}  // namespace corvantis::agents::memory::banterhold_test_support
