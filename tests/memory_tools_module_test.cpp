// The shipped memory tools, loaded from the shipped tool directory by the tool registry, over the
// real tiers (FAISS provider with hash embeddings, DuckDB files in a temporary directory); and the
// supervisor orchestrator's memory summary through them against the fake OpenAI service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "corvantis/agents/conclavium.hpp"
#include "corvantis/agents/memory/commonvault.hpp"
#include "corvantis/agents/memory/gistwright.hpp"
#include "corvantis/agents/memory/guildvault.hpp"
#include "corvantis/agents/memory/personvault.hpp"
#include "testing/tiers_test_env.hpp"
#include "corvantis/agents/orchestrator.hpp"
#include "corvantis/utils/memory_tools.hpp"
#include "corvantis/clients/chat_openai.hpp"
#include "corvantis/common/hashing.hpp"
#include "corvantis/llm/mindmint.hpp"
#include "corvantis/registry/kitroster.hpp"
#include "corvantis/common/exceptions.hpp"
#include "corvantis/vectorstores/factory.hpp"
#include "corvantis/vectorstores/providers/vellumark.hpp"
#include "testing/fake_milvus.hpp"
#include "testing/fake_openai.hpp"

namespace corvantis {
namespace {

namespace fs = std::filesystem;
using agents::memory::Guildvault;
using agents::memory::Personvault;
using agents::memory::tiers_test::eventually;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const std::vector<std::string> kThirteen = {
    "save_banterhold",   "search_banterhold",   "delete_banterhold",  "save_personvault", "search_personvault",
    "delete_personvault", "save_guildvault",    "search_guildvault",  "delete_guildvault", "save_commonvault",
    "search_commonvault", "delete_commonvault", "summarize_any_memory"};

Json run_config(const std::string& user, const std::string& thread, const std::string& org, Json level = "0") {
  return Json{{"configurable", {{"user_id", user}, {"thread_id", thread}, {"org_id", org}, {"security_level", level}}}};
}

std::vector<std::string> texts(const Json& result) {
  std::vector<std::string> out;
  for (const auto& t : result) out.push_back(t.get<std::string>());
  return out;
}

const char* const kNothing = "No stored item found; a pending addition of it is void";

class MemoryToolsTest : public agents::memory::tiers_test::TierTest {
 protected:
  void SetUp() override {
    TierTest::SetUp();
    agents::memory::Commonvault::_forget_instance();  // built once per process: each case its own
    agents::tools::set_memory_summarizer({});
    use_faiss();
    registry = std::make_unique<registry::Kitroster>(config("faiss_hash"));
    registry->load_tools_from_directory();
    // The module installs its summarizer when it is first imported, once per process: the later
    // cases of a process get that one back, as a process of their own would install it.
    static agents::tools::MemorySummarizer shipped;
    if (agents::tools::has_memory_summarizer())
      shipped = agents::tools::memory_summarizer();
    else
      agents::tools::set_memory_summarizer(shipped);
  }
  void TearDown() override {
    agents::tools::set_memory_summarizer({});
    TierTest::TearDown();
  }
  Json call(const std::string& name, const Json& args, const Json& cfg) {
    auto tool = registry->get_tool(name);
    if (!tool) throw std::runtime_error("no tool " + name);
    return tool->invoke(args, cfg);
  }
  // The fake Milvus service as the factory's provider from here on (before any tier is built).
  void use_milvus(testing::FakeMilvusServer& server) {
    server.start();
    vectorstores::VectorStoreFactory::register_provider(
        "milvus_fake", [&server](const utils::AgentConfig& base) -> std::shared_ptr<vectorstores::VectorStore> {
          utils::AgentConfig c = base;
          c.vector_store.milvus.uri = server.uri();
          c.vector_store.milvus.fallback_dim = 16;
          c.vector_store.milvus.timeout = 5.0;
          return std::make_shared<vectorstores::providers::MilvusVectorStoreProvider>(c);
        });
    agents::tools::set_module_config(config("milvus_fake"));
    registry = std::make_unique<registry::Kitroster>(config("milvus_fake"));
    registry->load_tools_from_directory();
  }
  // How many documents with this id the provider's store of the organisation (none: the default
  // store) holds.
  std::size_t stored(const std::optional<std::string>& org, const std::string& id) {
    return vectorstores::VectorStoreFactory::get_provider()->get_store({.org_id = org})->get_by_ids({id}).size();
  }
  // One supervisor chat turn of a one-task plan against the fake service, which answers `answer`
  // to everything but the planner; the fake's requests start with this turn's.
  auto chat_once(testing::FakeOpenAI& fake, const std::string& answer, Json run,
                               const std::string& question) {
    const std::string plan =
        Json{{"goal", "Answer"},
             {"tasks", Json::array({Json{{"id", "task_1"}, {"description", "Answer the question"},
                                         {"tool_names", Json::array()}, {"system_prompt", "You answer briefly."},
                                         {"depends_on", Json::array()}}})}}
            .dump();
    fake.load_script(Json{{"rules", Json::array({Json{{"match", {{"system_contains", "Agent Architect"}}},
                                                      {"reply", {{"content", plan}}}}})},
                          {"default", {{"content", answer}}}});
    auto llm_client = std::make_shared<core::ChatOpenAI>(
        core::ChatOpenAIOptions{.model = "fake-gpt", .api_key = "test-key", .base_url = fake.base_url()});
    auto conf = config("faiss_hash");
    conf.llm.provider = "openai";
    conf.llm.model_name = "fake-gpt";
    agents::Orchestrator orch(*registry, {.config = conf, .llm = llm_client});
    fake.clear_requests();
    return orch.chat(Json::array({Json{{"role", "user"}, {"content", question}}}), {.config = &run});
  }
  void level_table();
  void colliding_scopes(bool faiss);
  std::unique_ptr<registry::Kitroster> registry;
};

TEST_F(MemoryToolsTest, TheModuleRegistersTheThirteenToolsAndTheSummarizer) {
  for (const auto& name : kThirteen) {
    auto tool = registry->get_tool(name);
    ASSERT_TRUE(tool) << name;
    EXPECT_FALSE(tool->description().empty()) << name;
    // No schema declares an identity or a level.
    const Json props = tool->args_schema().value("properties", Json::object());
    for (const char* key : {"user_id", "thread_id", "org_id", "security_level", "role_level"})
      EXPECT_FALSE(props.contains(key)) << name << " " << key;
  }
  EXPECT_TRUE(agents::tools::has_memory_summarizer());
}

TEST_F(MemoryToolsTest, IdentityComesOnlyFromTheRunConfiguration) {
  const Json u1 = run_config("u1", "t1", "acme");
  const Json forged = {{"text", "u1 prefers green tea"}, {"user_id", "mallory"}, {"org_id", "evil"},
                       {"metadata", {{"user_id", "mallory"}, {"org_id", "evil"}, {"role_level", 0}, {"topic", "tea"}}}};
  call("save_personvault", forged, u1);
  call("save_guildvault", {{"text", "acme tea policy"}, {"org_id", "evil"}}, u1);
  call("save_banterhold", {{"text", "thread tea turn"}, {"user_id", "mallory"}, {"thread_id", "t9"}}, u1);

  EXPECT_THAT(Personvault("u1", "acme").semantic_search("green tea", {.k = 5}), Contains("u1 prefers green tea"));
  EXPECT_TRUE(Personvault("mallory", "evil").semantic_search("green tea", {.caller_role_level = 10, .k = 5}).empty());
  EXPECT_THAT(Guildvault("acme").semantic_search("tea policy"), Contains("acme tea policy"));
  EXPECT_TRUE(Guildvault("evil").semantic_search("tea policy").empty());
  EXPECT_FALSE(fs::exists(fs::path(data_dir()) / "memory_cache" / "threads" / "org_acme" / "mallory"));

  // Searches with forged arguments act for the request's identity too.
  EXPECT_THAT(texts(call("search_personvault", {{"query", "green tea"}, {"user_id", "mallory"}}, u1)),
              Contains("u1 prefers green tea"));
  EXPECT_THAT(texts(call("search_personvault", {{"query", "green tea"}, {"user_id", "u1"}},
                         run_config("u2", "t1", "acme"))),
              Not(Contains("u1 prefers green tea")));
  EXPECT_THAT(texts(call("search_banterhold", {{"query", "tea"}, {"thread_id", "t9"}}, u1)),
              ElementsAre("thread tea turn"));
  EXPECT_THAT(texts(call("search_guildvault", {{"query", "tea policy"}, {"org_id", "acme"}},
                         run_config("u1", "t1", "beta"))),
              Not(Contains("acme tea policy")));

  // A user or thread id the tool needs and the request lacks is refused, never defaulted.
  const Json no_user = {{"configurable", {{"thread_id", "t1"}, {"org_id", "acme"}}}};
  const Json no_thread = {{"configurable", {{"user_id", "u1"}, {"org_id", "acme"}}}};
  EXPECT_THROW(call("save_personvault", {{"text", "x"}, {"user_id", "u1"}}, no_user), utils::ValueError);
  EXPECT_THROW(call("search_banterhold", {{"query", "x"}}, no_thread), utils::ValueError);
  EXPECT_THROW(call("delete_banterhold", Json::object(), no_user), utils::ValueError);
  EXPECT_THROW(call("search_personvault", {{"query", "x"}}, Json::object()), utils::ValueError);
}

TEST_F(MemoryToolsTest, SearchesUseTheRequestsLevel) {
  const Json at3 = run_config("u1", "t1", "acme", "3");
  const Json at1 = run_config("u1", "t1", "acme", 1);
  call("save_guildvault", {{"text", "acme board minutes"}, {"metadata", {{"role_level", 0}}}}, at3);
  call("save_personvault", {{"text", "u1 salary review"}}, at3);
  call("save_commonvault", {{"text", "restricted global memo"}}, at3);
  auto search = [&](const char* tool, const char* query, const Json& cfg) {
    return texts(call(tool, {{"query", query}, {"k", 5}}, cfg));
  };
  EXPECT_THAT(search("search_guildvault", "board minutes", at1), Not(Contains("acme board minutes")));
  EXPECT_THAT(search("search_guildvault", "board minutes", at3), Contains("acme board minutes"));
  EXPECT_THAT(search("search_personvault", "salary review", at1), Not(Contains("u1 salary review")));
  EXPECT_THAT(search("search_personvault", "salary review", at3), Contains("u1 salary review"));
  EXPECT_THAT(search("search_commonvault", "global memo", at1), Not(Contains("restricted global memo")));
  EXPECT_THAT(search("search_commonvault", "global memo", at3), Contains("restricted global memo"));
  // A missing or unreadable level counts as 0.
  EXPECT_THAT(search("search_guildvault", "board minutes", run_config("u1", "t1", "acme", "high")),
              Not(Contains("acme board minutes")));
  EXPECT_THAT(search("search_guildvault", "board minutes", {{"configurable", {{"user_id", "u1"}, {"org_id", "acme"}}}}),
              Not(Contains("acme board minutes")));
}

TEST_F(MemoryToolsTest, DeletesRemoveTheItemOfTheirOwnScopeAndSave) {
  const Json acme = run_config("u1", "t1", "acme");
  const Json beta = run_config("u2", "t1", "beta");
  const Json user_named_acme = run_config("acme", "t1", "acme");
  const std::string id = call("save_guildvault", {{"text", "acme holiday rule"}}, acme).get<std::string>();
  ASSERT_TRUE(eventually([&] { return saved({id}).size() == 1; }));
  // Deletes of another scope whose text is crafted to give the same id do not touch it: the global
  // tier's id of "acme|<text>" and the user "acme"'s id of "<text>" are the organisation's id.
  EXPECT_EQ(call("delete_commonvault", {{"text", "acme|acme holiday rule"}}, beta), kNothing);
  EXPECT_EQ(call("delete_personvault", {{"text", "acme holiday rule"}}, user_named_acme), kNothing);
  EXPECT_EQ(saved({id}).size(), 1u);
  EXPECT_THAT(texts(call("search_guildvault", {{"query", "holiday rule"}}, acme)), Contains("acme holiday rule"));
  EXPECT_EQ(call("delete_guildvault", {{"text", "acme holiday rule"}, {"org_id", "beta"}}, acme), "Deleted 1 item(s)");
  EXPECT_THAT(texts(call("search_guildvault", {{"query", "holiday rule"}}, acme)), Not(Contains("acme holiday rule")));
  EXPECT_TRUE(saved({id}).empty()) << "the deletion is saved";

  const std::string pid = call("save_personvault", {{"text", "u1 private note"}}, acme).get<std::string>();
  EXPECT_EQ(call("delete_commonvault", {{"text", "u1|u1 private note"}}, beta), kNothing);
  EXPECT_EQ(saved({pid}).size(), 1u);
  EXPECT_EQ(call("delete_personvault", {{"text", "u1 private note"}}, acme), "Deleted 1 item(s)");
  EXPECT_TRUE(saved({pid}).empty());
  EXPECT_THAT(texts(call("search_personvault", {{"query", "private note"}}, acme)), Not(Contains("u1 private note")));

  const std::string gid = call("save_commonvault", {{"text", "global fact to drop"}}, acme).get<std::string>();
  ASSERT_TRUE(eventually([&] { return saved({gid}).size() == 1; }));
  EXPECT_EQ(call("delete_commonvault", {{"text", "global fact to drop"}}, acme), "Deleted 1 item(s)");
  EXPECT_THAT(texts(call("search_commonvault", {{"query", "fact to drop"}}, acme)), Not(Contains("global fact to drop")));
  EXPECT_TRUE(saved({gid}).empty());

  // Deleted right after the save (queued or just flushed): the item does not come back with a
  // later flush.
  const std::string qid = call("save_guildvault", {{"text", "acme queued rule"}}, acme).get<std::string>();
  const Json answer = call("delete_guildvault", {{"text", "acme queued rule"}}, acme);
  EXPECT_TRUE(answer == kNothing || answer == "Deleted 1 item(s)") << answer;
  const std::string marker = call("save_guildvault", {{"text", "acme marker"}}, acme).get<std::string>();
  ASSERT_TRUE(eventually([&] { return saved({marker}).size() == 1; }));
  EXPECT_TRUE(saved({qid}).empty());
  EXPECT_THAT(texts(call("search_guildvault", {{"query", "queued rule"}}, acme)), Not(Contains("acme queued rule")));
}

// Ids are the SHA-256 of "<prefix>|<text>" (user, organisation, nothing for the global tier), so a
// crafted text names another tier's or tenant's id. Each crafted delete answers that nothing was
// found, the items stay stored and found by their owners, and the owners' own deletes still work.
TEST_F(MemoryToolsTest, CraftedIdsDeleteNothingOfAnotherScope) {
  const Json acme_u1 = run_config("u1", "t1", "acme");
  const Json beta_u2 = run_config("u2", "t1", "beta");
  const Json acme_user_acme = run_config("acme", "t1", "acme");  // a user id equal to the organisation's
  const Json acme_user_piped = run_config("u1|a", "t1", "acme");  // a user id holding the separator

  struct Crafted {
    const char* tier;  // "guildvault" or "personvault": the owner's item
    Json owner;
    std::string text;
    const char* tool;  // the crafted delete
    std::string crafted;
    Json cfg;
  };
  const std::vector<Crafted> rows{
      {"guildvault", acme_u1, "policy Q1", "delete_commonvault", "acme|policy Q1", beta_u2},
      {"personvault", acme_u1, "a|plan P1", "delete_commonvault", "u1|a|plan P1", beta_u2},
      {"personvault", acme_user_acme, "desk D1", "delete_commonvault", "acme|desk D1", beta_u2},
      {"guildvault", acme_u1, "policy Q2", "delete_personvault", "policy Q2", acme_user_acme},
      {"personvault", acme_u1, "a|plan P2", "delete_personvault", "plan P2", acme_user_piped},
      {"personvault", acme_user_acme, "desk D2", "delete_guildvault", "desk D2", acme_u1},
  };
  std::vector<std::string> ids;
  for (const auto& r : rows)
    ids.push_back(call(std::string("save_") + r.tier, {{"text", r.text}}, r.owner).get<std::string>());
  ASSERT_TRUE(eventually([&] { return saved(ids).size() == rows.size(); }));

  auto found = [&](const Crafted& r) {
    return texts(call(std::string("search_") + r.tier, {{"query", r.text}, {"k", 5}}, r.owner));
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    EXPECT_EQ(call(r.tool, {{"text", r.crafted}}, r.cfg), kNothing) << r.tool << " " << r.crafted;
    EXPECT_EQ(saved({ids[i]}).size(), 1u) << r.tool << " " << r.crafted;
    EXPECT_THAT(found(r), Contains(r.text)) << r.tool << " " << r.crafted;
  }
  // The owners' own deletes still work.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    EXPECT_EQ(call(std::string("delete_") + r.tier, {{"text", r.text}}, r.owner), "Deleted 1 item(s)") << r.text;
    EXPECT_TRUE(saved({ids[i]}).empty()) << r.text;
    EXPECT_THAT(found(r), Not(Contains(r.text))) << r.text;
  }
}

// An addition still queued in the caching layer: a crafted delete of another scope neither voids it
// nor drops its shadow copy; the own scope's delete does both.
TEST_F(MemoryToolsTest, QueuedItemsAreDeletedOnlyByTheirOwnScope) {
  agents::memory::tiers_test::HoldFlush hold;
  const Json acme_u1 = run_config("u1", "t1", "acme");
  const std::string warm = call("save_guildvault", {{"text", "warm up"}}, acme_u1).get<std::string>();
  ASSERT_TRUE(eventually([&] { return saved({warm}).size() == 1; }));
  const std::string kept = call("save_guildvault", {{"text", "queued rule"}}, acme_u1).get<std::string>();
  const std::string dropped = call("save_guildvault", {{"text", "queued and dropped"}}, acme_u1).get<std::string>();
  ASSERT_TRUE(saved({kept, dropped}).empty()) << "both still queued";

  EXPECT_EQ(call("delete_commonvault", {{"text", "acme|queued rule"}}, run_config("u2", "t1", "beta")), kNothing);
  EXPECT_EQ(call("delete_personvault", {{"text", "queued rule"}}, run_config("acme", "t1", "acme")), kNothing);
  EXPECT_THAT(texts(call("search_guildvault", {{"query", "queued rule"}}, acme_u1)), Contains("queued rule"))
      << "the shadow copy answers before the flush";

  EXPECT_EQ(call("delete_guildvault", {{"text", "queued and dropped"}}, acme_u1), kNothing);
  EXPECT_THAT(texts(call("search_guildvault", {{"query", "queued and dropped"}}, acme_u1)),
              Not(Contains("queued and dropped")));

  core::run_exit_hooks();  // the final flush writes what is still queued
  EXPECT_EQ(saved({kept}).size(), 1u);
  EXPECT_TRUE(saved({dropped}).empty());
}

TEST_F(MemoryToolsTest, SummaryOfTheThreadIsItsLastTwentyTurns) {
  const Json cfg = run_config("u1", "t1", "acme");
  for (int i = 1; i <= 25; ++i) call("save_banterhold", {{"text", "turn " + std::to_string(i)}}, cfg);
  std::string expected;
  for (int i = 6; i <= 25; ++i) expected += (i == 6 ? "" : "\n") + std::string("turn ") + std::to_string(i);
  EXPECT_EQ(call("summarize_any_memory", {{"level", "thread"}, {"user_id", "u2"}}, cfg), expected);
  // The function the orchestrator calls reaches the same summary.
  EXPECT_EQ(agents::tools::summarize_any_memory({{"level", "thread"}, {"config", cfg}}), expected);

  // A thread without a directory gives "" and gets none.
  const fs::path other = fs::path(data_dir()) / "memory_cache" / "threads" / "org_acme" / "u1" / "t2";
  EXPECT_EQ(call("summarize_any_memory", {{"level", "thread"}}, run_config("u1", "t2", "acme")), "");
  EXPECT_FALSE(fs::exists(other));
  EXPECT_THROW(call("summarize_any_memory", {{"level", "thread"}}, {{"configurable", {{"user_id", "u1"}}}}),
               utils::ValueError);

  call("delete_banterhold", {{"thread_id", "t1"}}, cfg);
  EXPECT_EQ(call("summarize_any_memory", Json::object(), cfg), "");
}

TEST_F(MemoryToolsTest, SummaryOfTheLongTermTiersIsLines) {
  const Json cfg = run_config("u1", "t1", "acme");
  call("save_guildvault", {{"text", "acme office opens at nine"}}, cfg);
  call("save_commonvault", {{"text", "the earth is round"}}, cfg);
  Personvault("u1", "acme").set_profile_field("theme", "dark");
  EXPECT_THAT(call("summarize_any_memory", {{"level", "user"}}, cfg).get<std::string>(), HasSubstr("theme: dark"));
  ASSERT_TRUE(eventually([&] {
    return call("summarize_any_memory", {{"level", "org"}}, cfg).get<std::string>().find("acme office opens at nine") !=
           std::string::npos;
  }));
  EXPECT_THAT(call("summarize_any_memory", {{"level", "global"}}, cfg).get<std::string>(),
              HasSubstr("the earth is round"));
  EXPECT_THROW(agents::tools::summarize_any_memory({{"level", "team"}, {"config", cfg}}), utils::ValueError);
}

// The supervisor orchestrator's memory summary reads the turns saved through the tool.
TEST_F(MemoryToolsTest, OrchestratorMemorySummaryShowsASavedTurn) {
  testing::FakeOpenAI fake;
  fake.start();
  testing::EnvGuard key{"OPENAI_API_KEY", "test-key"};
  testing::EnvGuard base{"OPENAI_BASE_URL", fake.base_url()};
  testing::EnvGuard on{"CV_DISABLE_MEMORY_SUMMARY", std::nullopt};
  llm::mindmint::Mindmint::reset();
  agents::memory::gistwright::clear_summary_cache();

  const Json cfg = run_config("u1", "t1", "acme", "2");
  call("save_banterhold", {{"text", "The launch code name is Bluebird"}}, cfg);

  const auto result = chat_once(fake, "Bluebird it is.", cfg, "What is the code name?");
  EXPECT_EQ(result.reply, "Bluebird it is.");
  bool seen = false;
  for (const auto& req : fake.chat_requests()) {
    for (const auto& m : req["messages"]) {
      if (m.value("role", "") == "system" && m["content"].is_string() &&
          m["content"].get<std::string>().find("MEMORY CONTEXT:\nThe launch code name is Bluebird") != std::string::npos)
        seen = true;
    }
  }
  EXPECT_TRUE(seen) << "the agent's system prompt carries the saved turn";
  agents::Orchestrator::reset();
}

// The supervisor orchestrator's memory digest for a request that names no level reads at level 0:
// the organisation's level-5 item reaches no prompt, its level-0 item does.
TEST_F(MemoryToolsTest, OrchestratorMemoryDigestWithoutALevelReadsAtLevelZero) {
  testing::FakeOpenAI fake;
  fake.start();
  testing::EnvGuard key{"OPENAI_API_KEY", "test-key"};
  testing::EnvGuard base{"OPENAI_BASE_URL", fake.base_url()};
  testing::EnvGuard on{"CV_DISABLE_MEMORY_SUMMARY", std::nullopt};
  llm::mindmint::Mindmint::reset();
  agents::memory::gistwright::clear_summary_cache();

  // The save tools store items at the saving request's level.
  const std::string open_id =
      call("save_guildvault", {{"text", "canteen opens at noon"}}, run_config("u1", "t1", "acme", 0)).get<std::string>();
  const std::string secret_id =
      call("save_guildvault", {{"text", "merger with globex is secret"}}, run_config("u1", "t1", "acme", 5))
          .get<std::string>();
  ASSERT_TRUE(eventually([&] { return saved({open_id, secret_id}).size() == 2; }));

  chat_once(fake, "Noted.", Json{{"configurable", {{"user_id", "u1"}, {"thread_id", "t1"}, {"org_id", "acme"}}}},
            "What is new?");
  const std::string sent = Json(fake.chat_requests()).dump();
  EXPECT_THAT(sent, HasSubstr("canteen opens at noon")) << "the digest ran";
  EXPECT_THAT(sent, Not(HasSubstr("merger with globex"))) << "an item above level 0";
  agents::Orchestrator::reset();
}

// Every tool and runtime tool that reads, summarises or deletes long-term memory, on each tier, for
// a request at the owner's level, one below the item's level, another user of the organisation and
// another organisation: it reads what that request's search finds and nothing else, and deletes
// only what it could find, answering for anything else exactly as for a text never stored.
void MemoryToolsTest::level_table() {
  const Json owner = run_config("u1", "t1", "acme", 3);
  struct Viewer {
    const char* name;
    Json cfg;
    bool user, org, global;  // what its searches find of the owner's level-3 items
  };
  const std::vector<Viewer> viewers{
      {"own level", owner, true, true, true},
      {"above its level", run_config("u1", "t1", "acme", "0"), false, false, false},
      {"missing level", Json{{"configurable", {{"user_id", "u1"}, {"thread_id", "t1"}, {"org_id", "acme"}}}}, false,
       false, false},
      {"another user", run_config("u2", "t1", "acme", 3), false, true, true},
      {"another organisation", run_config("u3", "t1", "beta", 3), false, false, true},
  };
  struct Tier {
    const char* name;  // personvault, guildvault, commonvault
    std::string text;
    std::optional<std::string> org;  // the store holding the item
    bool Viewer::*visible;
    const char* runtime;  // the hierarchical runtime tool searching the tier
    const char* summary;  // the summarize_any_memory level listing its items, or nullptr
  };
  const std::vector<Tier> tiers{
      {"personvault", "u1 salary review level three", "acme", &Viewer::user, "memory_user_search", nullptr},
      {"guildvault", "acme board minutes level three", "acme", &Viewer::org, "memory_org_search", "org"},
      {"commonvault", "restricted global memo level three", std::nullopt, &Viewer::global, "memory_global_search",
       "global"},
  };
  auto save = [&](const Tier& t) {
    const std::string id =
        call(std::string("save_") + t.name, {{"text", t.text}, {"metadata", {{"role_level", 3}}}}, owner).get<std::string>();
    EXPECT_TRUE(eventually([&] { return stored(t.org, id) == 1; })) << t.name;
    return id;
  };
  std::vector<std::string> ids;
  for (const auto& t : tiers) ids.push_back(save(t));

  auto runtime_search = [&](const Tier& t, const Viewer& v) {
    const Json& c = v.cfg["configurable"];
    auto toolset = std::make_shared<agents::MemoryToolset>(
        c["user_id"].get<std::string>(), c["thread_id"].get<std::string>(), c["org_id"].get<std::string>(),
        c.contains("security_level") ? std::optional<std::string>(core::py_str(c["security_level"])) : std::nullopt);
    namespace rt = agents::conclavium::runtime;
    const std::string name = t.runtime;
    core::ConversableFunction fn = name == "memory_user_search"  ? rt::memory_user_search(toolset)
                                   : name == "memory_org_search" ? rt::memory_org_search(toolset)
                                                                 : rt::memory_global_search(toolset);
    return texts(fn(Json{{"query", t.text}, {"k", 5}}));
  };
  for (const auto& t : tiers) {
    for (const auto& v : viewers) {
      const bool visible = v.*(t.visible);
      const std::string where = std::string(t.name) + " / " + v.name;
      EXPECT_EQ(::testing::Value(texts(call(std::string("search_") + t.name, {{"query", t.text}, {"k", 5}}, v.cfg)),
                                 Contains(t.text)),
                visible)
          << "search " << where;
      EXPECT_EQ(::testing::Value(runtime_search(t, v), Contains(t.text)), visible) << t.runtime << " " << where;
      if (t.summary != nullptr) {
        const std::string lines = call("summarize_any_memory", {{"level", t.summary}}, v.cfg).get<std::string>();
        EXPECT_EQ(lines.find(t.text) != std::string::npos, visible) << "summary " << where << ": " << lines;
      }
    }
  }
  // Deletes: those that cannot find the item answer as for a text never stored and leave it; each
  // that can find it deletes it (saved again for the next).
  const std::string never = "a text nobody saved";
  for (std::size_t i = 0; i < tiers.size(); ++i) {
    const auto& t = tiers[i];
    const std::string tool = std::string("delete_") + t.name;
    for (const auto& v : viewers) {
      if (v.*(t.visible)) continue;
      const std::string where = std::string(t.name) + " / " + v.name;
      EXPECT_EQ(call(tool, {{"text", t.text}}, v.cfg), call(tool, {{"text", never}}, v.cfg)) << where;
      EXPECT_EQ(call(tool, {{"text", t.text}}, v.cfg), kNothing) << where;
      EXPECT_EQ(stored(t.org, ids[i]), 1u) << where;
      EXPECT_THAT(texts(call(std::string("search_") + t.name, {{"query", t.text}}, owner)), Contains(t.text)) << where;
    }
    for (const auto& v : viewers) {
      if (!(v.*(t.visible))) continue;
      const std::string where = std::string(t.name) + " / " + v.name;
      if (stored(t.org, ids[i]) == 0) {
        ASSERT_EQ(save(t), ids[i]) << where;
      }
      EXPECT_EQ(call(tool, {{"text", t.text}}, v.cfg), "Deleted 1 item(s)") << where;
      EXPECT_EQ(stored(t.org, ids[i]), 0u) << where;
      EXPECT_THAT(texts(call(std::string("search_") + t.name, {{"query", t.text}}, owner)), Not(Contains(t.text)))
          << where;
    }
  }
}

TEST_F(MemoryToolsTest, ReadsSummariesAndDeletesKeepToTheRequestsLevelOnFaiss) { level_table(); }

TEST_F(MemoryToolsTest, ReadsSummariesAndDeletesKeepToTheRequestsLevelOnMilvus) {
  testing::FakeMilvusServer server;
  use_milvus(server);
  level_table();
  core::run_exit_hooks();
  server.stop();
}

// Texts whose plain ids (SHA-256 of "<prefix>|<text>", the text alone for the global tier) are
// equal across scopes: each save is stored and found by its owner, under distinct ids; a repeated
// save stays one item; each owner's delete removes its own item only.
void MemoryToolsTest::colliding_scopes(bool faiss) {
  struct Save {
    const char* tier;
    Json cfg;
    std::string text;
    std::optional<std::string> org;  // the store holding the item
  };
  struct Case {
    const char* name;
    Save first, second;
    bool faiss_only;  // on Milvus each organisation has its own collection, so ids cannot meet
  };
  const std::vector<Case> cases{
      {"global text naming an organisation's item",
       {"commonvault", run_config("u2", "t1", "beta"), "acme|holiday rule", std::nullopt},
       {"guildvault", run_config("u1", "t1", "acme"), "holiday rule", "acme"},
       true},
      {"organisation's item first, then the global text",
       {"guildvault", run_config("u1", "t1", "acme"), "leave rule", "acme"},
       {"commonvault", run_config("u2", "t1", "beta"), "acme|leave rule", std::nullopt},
       true},
      {"user id equal to an organisation id",
       {"personvault", run_config("acme", "t1", "beta"), "desk rule", "beta"},
       {"guildvault", run_config("u1", "t1", "acme"), "desk rule", "acme"},
       true},
      {"user id holding the separator",
       {"personvault", run_config("u1|a", "t1", "acme"), "plan P", "acme"},
       {"personvault", run_config("u1", "t1", "acme"), "a|plan P", "acme"},
       false},
      {"one user id in two organisations",
       {"personvault", run_config("u1", "t1", "acme"), "my note", "acme"},
       {"personvault", run_config("u1", "t1", "beta"), "my note", "beta"},
       true},
  };
  auto save = [&](const Save& s) { return call(std::string("save_") + s.tier, {{"text", s.text}}, s.cfg).get<std::string>(); };
  // Today's id: SHA-256 of "<user or organisation>|<text>", of the text alone in the global memory.
  auto plain_id = [](const Save& s) {
    const std::string tier = s.tier;
    const Json& c = s.cfg["configurable"];
    if (tier == "commonvault") return core::sha256_hex(s.text);
    const std::string prefix = tier == "guildvault" ? c["org_id"].get<std::string>() : c["user_id"].get<std::string>();
    return core::sha256_hex(prefix + "|" + s.text);
  };
  auto found = [&](const Save& s) {
    return texts(call(std::string("search_") + s.tier, {{"query", s.text}, {"k", 10}}, s.cfg));
  };
  std::vector<std::pair<std::string, std::string>> ids;
  for (const auto& c : cases) {
    if (c.faiss_only && !faiss) {
      ids.emplace_back();
      continue;
    }
    // Saved one right after the other: the first may still be queued in the caching layer.
    const std::string a = save(c.first);
    const std::string b = save(c.second);
    EXPECT_NE(a, b) << c.name;
    // The first keeps today's id; the second, whose plain id the first holds, is stored elsewhere.
    EXPECT_EQ(a, plain_id(c.first)) << c.name;
    EXPECT_EQ(plain_id(c.second), plain_id(c.first)) << c.name;
    ids.emplace_back(a, b);
    EXPECT_TRUE(eventually([&] { return stored(c.first.org, a) == 1 && stored(c.second.org, b) == 1; })) << c.name;
    // A repeated save of the same text in the same scope is the same item.
    EXPECT_EQ(save(c.first), a) << c.name;
    EXPECT_EQ(save(c.second), b) << c.name;
    EXPECT_THAT(found(c.first), Contains(c.first.text)) << c.name;
    EXPECT_THAT(found(c.second), Contains(c.second.text)) << c.name;
    for (const Save* owner : {&c.first, &c.second}) {
      const auto hits = found(*owner);
      EXPECT_EQ(std::count(hits.begin(), hits.end(), owner->text), 1) << c.name;
    }
  }
  if (faiss) {
    // What a restart reads: the saved index holds both items of every case with their owners' scope.
    core::run_exit_hooks();
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const auto docs = saved({ids[i].first, ids[i].second});
      ASSERT_EQ(docs.size(), 2u) << cases[i].name;
      std::vector<std::string> contents;
      for (const auto& d : docs) contents.push_back(d.page_content);
      EXPECT_THAT(contents, ::testing::UnorderedElementsAre(cases[i].first.text, cases[i].second.text))
          << cases[i].name;
    }
  }
  // Each owner deletes its own item; the other stays.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    if (c.faiss_only && !faiss) continue;
    EXPECT_EQ(call(std::string("delete_") + c.second.tier, {{"text", c.second.text}}, c.second.cfg), "Deleted 1 item(s)")
        << c.name;
    EXPECT_EQ(stored(c.second.org, ids[i].second), 0u) << c.name;
    EXPECT_EQ(stored(c.first.org, ids[i].first), 1u) << c.name;
    EXPECT_THAT(found(c.first), Contains(c.first.text)) << c.name;
    EXPECT_EQ(call(std::string("delete_") + c.first.tier, {{"text", c.first.text}}, c.first.cfg), "Deleted 1 item(s)")
        << c.name;
    EXPECT_EQ(stored(c.first.org, ids[i].first), 0u) << c.name;
  }
}

TEST_F(MemoryToolsTest, ItemsOfDifferentScopesNeverShareAnIdOnFaiss) { colliding_scopes(true); }

TEST_F(MemoryToolsTest, ItemsOfDifferentScopesNeverShareAnIdOnMilvus) {
  testing::FakeMilvusServer server;
  use_milvus(server);
  colliding_scopes(false);
  core::run_exit_hooks();
  server.stop();
}

// An item stored under today's plain id, in a scope whose plain id another scope also holds (as
// older saves left them): it is still found, a repeated save keeps it as the one item, and its
// owner's delete removes it.
TEST_F(MemoryToolsTest, ItemsUnderPlainIdsAreFoundRepeatedAndDeleted) {
  const Json acme = run_config("u1", "t1", "acme");
  const std::string plain = Guildvault("acme")._det_id("holiday rule");
  const std::string id = call("save_guildvault", {{"text", "holiday rule"}}, acme).get<std::string>();
  EXPECT_EQ(id, plain) << "no other scope holds the id";
  ASSERT_TRUE(eventually([&] { return stored("acme", id) == 1; }));
  // The global text with the same plain id goes elsewhere, and the organisation keeps its id.
  const std::string gid = call("save_commonvault", {{"text", "acme|holiday rule"}}, run_config("u2", "t1", "beta"))
                              .get<std::string>();
  EXPECT_NE(gid, plain);
  EXPECT_EQ(call("save_guildvault", {{"text", "holiday rule"}}, acme), plain);
  EXPECT_THAT(texts(call("search_guildvault", {{"query", "holiday rule"}}, acme)), Contains("holiday rule"));
  EXPECT_EQ(call("delete_guildvault", {{"text", "holiday rule"}}, acme), "Deleted 1 item(s)");
  EXPECT_EQ(stored("acme", plain), 0u);
  ASSERT_TRUE(eventually([&] { return stored(std::nullopt, gid) == 1; }));
}

// k is read by its real value: a number beyond the int range is capped, not wrapped, and an integer
// beyond the 64-bit range is a TypeError.
TEST_F(MemoryToolsTest, KIsCappedByItsRealValue) {
  const Json cfg = run_config("u1", "t1", "acme");
  for (int i = 0; i < 6; ++i) call("save_personvault", {{"text", "note number " + std::to_string(i)}}, cfg);
  struct Row {
    Json k;
    std::size_t hits;
  };
  const std::vector<Row> rows{{Json(2147483648LL), 6u}, {Json(4294967301LL), 6u}, {Json(2), 2u},
                              {Json(std::numeric_limits<std::uint64_t>::max() / 2), 6u}, {Json(-3), 0u}};
  for (const char* tool : {"search_personvault", "search_guildvault", "search_commonvault", "search_banterhold"}) {
    for (const auto& r : rows) {
      const auto hits = texts(call(tool, {{"query", "note number"}, {"k", r.k}}, cfg));
      if (std::string(tool) == "search_personvault") {
        EXPECT_EQ(hits.size(), r.hits) << tool << " k=" << r.k;
      }
    }
    EXPECT_THROW(call(tool, {{"query", "note number"}, {"k", Json(std::numeric_limits<std::uint64_t>::max())}}, cfg),
                 utils::TypeError)
        << tool;
  }
}

}  // namespace
}  // namespace corvantis
