// What the tests of the hierarchical orchestrator's requests share: the fixture over the fake
// OpenAI-compatible service and the memory tiers on real DuckDB and FAISS files in a temporary data
// directory, with the real fact graph; the roles, their tools and the system messages that pick out
// each role's requests.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <future>
#include <limits>
#include <set>
#include <thread>

#include "corvantis/agents/conclavium.hpp"
#include "corvantis/agents/memory/banterhold.hpp"
#include "corvantis/agents/memory/guildvault.hpp"
#include "corvantis/agents/memory/personvault.hpp"
#include "testing/tiers_test_env.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/net/http.hpp"
#include "corvantis/common/exceptions.hpp"
#include "testing/fake_openai.hpp"
#include "testing/log_capture.hpp"

namespace corvantis::agents::conclavium_workflow_test_support {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using corvantis::testing::EnvGuard;
using corvantis::testing::FakeOpenAI;
using corvantis::testing::LogCapture;
namespace fs = std::filesystem;

inline const std::vector<std::string> kRoles = {"data_retrieval", "data_processing", "decision_making", "output_generation"};
inline const std::vector<std::string> kRetrievalTools = {"memory_thread_search", "memory_user_search", "memory_org_search",
                                                  "memory_global_search", "knowledge_graph_search"};
inline const std::vector<std::string> kDecisionTools = {"knowledge_graph_upsert", "knowledge_graph_search",
                                                 "knowledge_graph_neighbours"};
inline std::vector<std::string> save_tools(const std::string& role) {
  return {role + "_memory_thread_save", role + "_memory_user_save"};
}
// The system message that picks out each role's requests.
inline const std::map<std::string, std::string> kRoleCue = {{"data_retrieval", "Collect data from tools"},
                                                     {"data_processing", "Clean and transform"},
                                                     {"decision_making", "Prioritise actions"},
                                                     {"output_generation", "Assemble a final report"},
                                                     {"coordinator", "Corvantis orchestrator"}};

inline Json rule(Json match, Json reply) { return Json{{"match", std::move(match)}, {"reply", std::move(reply)}}; }
inline Json calls(const Json& list) { return Json{{"content", ""}, {"tool_calls", list}}; }
inline Json call(const std::string& name, Json args) { return Json{{"name", name}, {"arguments", std::move(args)}}; }

inline core::ToolPtr named_tool(const std::string& name, const std::string& description,
                         std::function<Json(const Json&, const Json&)> fn = nullptr) {
  if (!fn) fn = [](const Json&, const Json&) -> Json { return "ok"; };
  return core::StructuredTool::from_function(name, description, Json{{"type", "object"}, {"properties", Json::object()}},
                                             std::move(fn));
}

class WorkflowTest : public memory::tiers_test::TierTest {
 protected:
  void SetUp() override {
    TierTest::SetUp();
    memory::Banterhold::_forget_embeddings();  // chosen once per process; each case chooses anew
    use_faiss();
    settings_ = (tmp_.path() / "corvantis.toml").string();
    std::ofstream(settings_) << "ORG_ID = \"acme\"\nDATA_DIR = \"" << data_dir() << "\"\n";
    settings_guard_ = std::make_unique<EnvGuard>("CV_CONFIG_FILE", settings_);
    fake.load_script(Json{{"default", {{"content", "ok"}}}});
    fake.start();
    registry = std::make_unique<registry::Kitroster>(utils::AgentConfig{});
  }

  Json fake_config() const {
    return Json{{"config_list", Json::array({Json{{"model", "fake-gpt"}, {"api_key", "sk-wf"}, {"api_base", fake.base_url()}}})},
                {"timeout", 10}};
  }
  std::unique_ptr<HierarchicalAutoGenOrchestrator> make() {
    return std::make_unique<HierarchicalAutoGenOrchestrator>(*registry, HierarchicalOptions{.llm_config = fake_config()});
  }
  // Chat requests whose system message names `who` (a role or "coordinator").
  std::vector<Json> requests_of(const std::string& who) const {
    std::vector<Json> out;
    for (const Json& body : fake.chat_requests()) {
      if (body["messages"][0].value("content", "").find(kRoleCue.at(who)) != std::string::npos) out.push_back(body);
    }
    return out;
  }
  static std::vector<std::string> offered(const Json& body) {
    std::vector<std::string> out;
    for (const Json& t : body.value("tools", Json::array())) out.push_back(t["function"]["name"]);
    return out;
  }
  // Which role (or "coordinator") each chat request came from, in order.
  std::vector<std::string> request_order() const {
    std::vector<std::string> out;
    for (const Json& body : fake.chat_requests()) {
      const std::string system = body["messages"][0].value("content", "");
      for (const auto& [who, cue] : kRoleCue) {
        if (system.find(cue) != std::string::npos) out.push_back(who);
      }
    }
    return out;
  }
  // The tool messages a role's requests carried back to the model, by tool name.
  std::map<std::string, std::string> tool_results(const std::string& role) const {
    std::map<std::string, std::string> out;
    for (const Json& body : requests_of(role)) {
      std::map<std::string, std::string> ids;
      for (const Json& m : body["messages"]) {
        if (m["role"] == "assistant" && m.contains("tool_calls")) {
          for (const Json& c : m["tool_calls"]) ids[c["id"]] = c["function"]["name"];
        }
        if (m["role"] == "tool") out[ids[m["tool_call_id"]]] = m["content"];
      }
    }
    return out;
  }
  // The runtime-tool names left on any specialist's assistant.
  std::set<std::string> functions_of(const HierarchicalAutoGenOrchestrator& h, const std::string& role) const {
    auto names = h.specialists().at(role).agent->function_names();
    return {names.begin(), names.end()};
  }

  FakeOpenAI fake;
  std::string settings_;
  std::unique_ptr<EnvGuard> settings_guard_;
  std::unique_ptr<registry::Kitroster> registry;
};

}  // namespace corvantis::agents::conclavium_workflow_test_support
