// What the hierarchical orchestrator's tests up to its plan share: the fixture over the project's
// fake OpenAI-compatible service (chat and embeddings) with a settings file in a temporary data
// directory, the coordinator's instruction, and tools that record what they were given.
#pragma once

#include "corvantis/agents/conclavium.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "corvantis/agents/memory/banterhold.hpp"
#include "corvantis/stores/memory/constants.hpp"
#include "corvantis/agents/memory/personvault.hpp"
#include "corvantis/cache/stashmere_vector.hpp"
#include "corvantis/agents/memory/gistwright.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/stores/kgraph/factory.hpp"
#include "corvantis/kgraph/providers/duckdb_sqlite/triplefold.hpp"
#include "corvantis/llm/mindmint.hpp"
#include "corvantis/common/exceptions.hpp"
#include "corvantis/stores/vectorstores/factory.hpp"
#include "corvantis/vectorstores/providers/embedding_clients.hpp"
#include "corvantis/vectorstores/providers/faiss_store.hpp"
#include "testing/deep_json.hpp"
#include "testing/fake_openai.hpp"
#include "testing/log_capture.hpp"
#include "testing/support.hpp"

namespace corvantis::agents::conclavium_test_support {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using corvantis::testing::EnvGuard;
using corvantis::testing::FakeOpenAI;
using corvantis::testing::LogCapture;
using corvantis::testing::TempDir;

// Mixes characters that URLs, TOML and quoted strings treat specially (#, /, ?, @, single quotes,
// spaces), so a test using this key also exercises the quoting or escaping wherever the key is
// written.
inline const std::string kKey = "sk-Hier#/?@ 'q' 4242";
inline const std::string kLogger = "corvantis.agents.conclavium";
// Same names and order as the stages listed in kPlanPrompt, and the strings that runtime_tools_of
// compares a role with; a renamed stage has to change in all three places.
inline const std::vector<std::string> kRoleOrder = {"data_retrieval", "data_processing", "decision_making",
                                             "output_generation"};

// The coordinator's instruction, written out line by line.
inline const std::string kPlanPrompt =
    std::string("You are the lead coordinator for Corvantis.\n") +
    "Summarise the user's objective, then break it into four stages: data_retrieval, data_processing, "
    "decision_making, output_generation.\n" +
    "Return a compact JSON object with keys 'data_retrieval', 'data_processing', 'decision_making', "
    "'output_generation'.\n" +
    "Each value must be an object containing 'goal' and 'inputs'.\n" +
    "The 'inputs' value should be a short natural-language string combining relevant context.\n" +
    "If additional loops are needed, describe them under an optional 'notes' field.";

inline Json rule(Json match, Json reply) { return Json{{"match", std::move(match)}, {"reply", std::move(reply)}}; }

// For cases where only the tool's name and description matter: the schema declares no properties,
// and the function ignores both its arguments and returns "ok".
inline core::ToolPtr plain_tool(const std::string& name, const std::string& description) {
  return core::StructuredTool::from_function(name, description,
                                             Json{{"type", "object"}, {"properties", Json::object()}},
                                             [](const Json&, const Json&) -> Json { return "ok"; });
}

// A tool that records what it was given.
struct Recorded {
  // Filled in step with run_configs: entry i of both vectors comes from the same call.
  std::vector<Json> args;
  std::vector<Json> run_configs;
};

// The tool keeps a reference to `into`, so the Recorded must outlive every call of the tool.
// `result` is copied into the function instead, and each call returns that same value. The vectors
// grow without a lock.
inline core::ToolPtr recording_tool(const std::string& name, Json schema, Recorded& into, Json result = "done") {
  return core::StructuredTool::from_function(name, "Records its calls.", std::move(schema),
                                             [&into, result](const Json& args, const Json& run_config) -> Json {
                                               into.args.push_back(args);
                                               into.run_configs.push_back(run_config);
                                               return result;
                                             });
}

// Declares an ordinary argument named "config" beside "city", so a case can tell a model's own
// "config", which belongs in Recorded::args, from the run configuration that arrives as the
// function's second parameter.
inline const Json kConfigSchema = Json{{"type", "object"},
                                {"properties", {{"city", {{"type", "string"}}}, {"config", {{"type", "object"}}}}},
                                {"required", {"city", "config"}}};
inline const Json kCitySchema = Json{{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}, {"required", {"city"}}};

// Gives each case a running fake service, an empty settings file in its own directory, a cleared
// environment and fresh process-wide state. A case may then adjust settings or environment, and
// calls make() for an orchestrator that talks to the fake.
class HierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loaded before start(), so the script is in place for the first request: 16-dimensional
    // embeddings and "ok" as the default content.
    fake.load_script(Json{{"embeddings", {{"dim", 16}}}, {"default", {{"content", "ok"}}}});
    fake.start();
    settings = (dir.path() / "corvantis.toml").string();
    // Guarded with no value, so keys, endpoints, providers or store paths from the developer's
    // shell cannot steer a case.
    for (const char* name : {"OPENAI_API_KEY", "CV_OPENAI_API_KEY", "OPENAI_BASE_URL", "LLM_TIMEOUT", "OLLAMA_HOST",
                             "LLM_PROVIDER", "OPENAI_MODEL", "TEMPERATURE", "CV_SUMMARY_TTL_SECONDS",
                             "CV_VECTOR_STORE", "CV_DATA_DIR", "CV_FAISS_INDEX_PATH"}) {
      env.push_back(std::make_unique<EnvGuard>(name, std::nullopt));
    }
    env.push_back(std::make_unique<EnvGuard>("CV_CONFIG_FILE", settings));
    write_settings("");
    registry = std::make_unique<registry::Kitroster>(utils::AgentConfig{});
    // Last, once the environment and settings are in place, so that state left by an earlier case
    // is not reused under this one's.
    forget_process_state();
  }
  // Runs before the members are destroyed, so the shared state is dropped while the fake, the
  // directory and the guarded environment still exist.
  void TearDown() override {
    vectorstores::VectorStoreFactory::reset();
    llm::mindmint::Mindmint::reset();
    forget_process_state();
  }
  // The memory tiers choose their embedding, and the fact graph its database and embedding, once
  // per process: each case starts as it would running alone, under its own environment (its fake
  // service, its temporary directory).
  static void forget_process_state() {
    memory::Banterhold::_forget_embeddings();
    cache::CachingVectorProvider::_forget_shared_embedding();
    kgraph::KGraphFactory::get_instance().reset();
    kgraph::providers::duckdb_sqlite::DuckSqliteGraph::_forget_instance();
  }

  void write_settings(const std::string& toml) {
    // Truncates: each call replaces the whole file, so a case passes its full settings at once.
    std::ofstream out(settings, std::ios::trunc);
    out << toml;
  }
  void set_env(const std::string& name, const std::optional<std::string>& value) {
    // Held in env rather than in a local, so the value lasts beyond this call, until the fixture
    // is destroyed.
    env.push_back(std::make_unique<EnvGuard>(name, value));
  }
  // A model configuration that reaches the fake.
  Json fake_config() const {
    // Json::array keeps config_list a list although it has one entry. The address is read from the
    // fake at the time of the call.
    return Json{{"config_list", Json::array({Json{{"model", "fake-gpt"}, {"api_key", kKey}, {"api_base", fake.base_url()}}})},
                {"timeout", 10}};
  }
  std::unique_ptr<HierarchicalAutoGenOrchestrator> make(HierarchicalOptions o = {}) {
    // Filled in only when absent, so a case can pass its own model configuration and still use
    // make().
    if (!o.llm_config) o.llm_config = fake_config();
    return std::make_unique<HierarchicalAutoGenOrchestrator>(*registry, std::move(o));
  }
  std::vector<Json> coordinator_requests() const {
    std::vector<Json> out;
    for (const Json& body : fake.chat_requests()) {
      // Picks requests by a phrase in their first message, keeping arrival order. A first message
      // without content reads as empty and is left out.
      if (body["messages"][0].value("content", "").find("Corvantis orchestrator") != std::string::npos) out.push_back(body);
    }
    return out;
  }

  // Members are destroyed in reverse order: the registry goes first, then the environment guards,
  // then the fake, and the directory last. Moving one changes what still exists when the others
  // are torn down.
  TempDir dir;
  FakeOpenAI fake;
  std::string settings;
  std::vector<std::unique_ptr<EnvGuard>> env;
  std::unique_ptr<registry::Kitroster> registry;
};

}  // namespace corvantis::agents::conclavium_test_support
