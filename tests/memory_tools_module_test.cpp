// The shipped memory tools, loaded from the shipped tool directory by the tool registry, over the
// real tiers (FAISS provider with hash embeddings, DuckDB files in a temporary directory); and the
// supervisor orchestrator's memory summary through them against the fake OpenAI service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "corvantis/agents/conclavium.hpp"
#include "corvantis/agents/memory/commonvault.hpp"
#include "corvantis/stores/memory/constants.hpp"
#include "corvantis/agents/memory/dialogclerk.hpp"
#include "corvantis/agents/memory/gistwright.hpp"
#include "corvantis/agents/memory/guildvault.hpp"
#include "corvantis/agents/memory/personvault.hpp"
#include "testing/tiers_test_env.hpp"
#include "corvantis/agents/orchestrator.hpp"
#include "corvantis/utils/memory_tools.hpp"
#include "corvantis/clients/chat_openai.hpp"
#include "corvantis/common/hashing.hpp"
#include "corvantis/stores/kgraph/factory.hpp"
#include "corvantis/llm/mindmint.hpp"
#include "corvantis/registry/kitroster.hpp"
#include "corvantis/common/exceptions.hpp"
#include "corvantis/stores/vectorstores/factory.hpp"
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

// The id a save tool gives a text for a request: that of the request's scope in the tier, at the
// request's level, and nothing else.
std::string item_id(const std::string& tier, const Json& cfg, const std::string& text) {
  const Json& c = cfg["configurable"];
  const std::int64_t level = c.contains("security_level") ? std::stoll(core::py_str(c["security_level"])) : 0;
  if (tier == "commonvault") return agents::memory::Commonvault::instance()._item_id(text, level);
  if (tier == "guildvault") return Guildvault(c["org_id"].get<std::string>())._item_id(text, level);
  return Personvault(c["user_id"].get<std::string>(), c["org_id"].get<std::string>())._item_id(text, level);
}

// The orchestrator's model on the fake service, with the memory summary on and no summary or
// model client kept from an earlier case.
struct SummaryModel {
  testing::FakeOpenAI fake;
  bool started = (fake.start(), true);
  testing::EnvGuard key{"OPENAI_API_KEY", "test-key"};
  testing::EnvGuard base{"OPENAI_BASE_URL", fake.base_url()};
  testing::EnvGuard on{"CV_DISABLE_MEMORY_SUMMARY", std::nullopt};
  SummaryModel() {
    llm::mindmint::Mindmint::reset();
    agents::memory::gistwright::clear_summary_cache();
  }
};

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
    // The memory summary builds its model from this configuration, which reads no key from the
    // environment.
    conf.api_keys["openai"] = utils::SecretStr("test-key");
    agents::Orchestrator orch(*registry, {.config = conf, .llm = llm_client});
    fake.clear_requests();
    return orch.chat(Json::array({Json{{"role", "user"}, {"content", question}}}), {.config = &run});
  }
  void level_table();
  void colliding_scopes(bool faiss);
  void earlier_ids(const std::optional<std::string>& org);
  void save_replies(bool faiss);
  void facts_and_items();
  void fact_levels();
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

// Metadata a model sends that nests deeper than stored records are read back is refused by the
// save tools with the limit named; nothing is stored, and the shared index stays readable for
// the next save.
TEST_F(MemoryToolsTest, SaveToolsRefuseMetadataNestedTooDeep) {
  const Json u1 = run_config("u1", "t1", "acme");
  Json deep = Json::object();
  for (int i = 1; i < 510; ++i) deep = Json{{"a", std::move(deep)}};
  for (const char* tool : {"save_personvault", "save_guildvault", "save_commonvault"}) {
    SCOPED_TRACE(tool);
    try {
      call(tool, {{"text", std::string("deep note of ") + tool}, {"metadata", deep}}, u1);
      ADD_FAILURE() << "no error";
    } catch (const utils::ValueError& e) {
      EXPECT_THAT(e.what(), HasSubstr("metadata nests deeper than 256 levels"));
    }
  }
  EXPECT_TRUE(Personvault("u1", "acme").semantic_search("deep note", {.k = 5}).empty());
  EXPECT_TRUE(Guildvault("acme").semantic_search("deep note").empty());
  call("save_guildvault", {{"text", "acme shallow note"}, {"metadata", {{"topic", {{"a", {{"b", 1}}}}}}}}, u1);
  EXPECT_THAT(Guildvault("acme").semantic_search("shallow note"), Contains("acme shallow note"));
}

// An organisation the request gives as "" is not the configured one: every tool refuses it.
TEST_F(MemoryToolsTest, AnEmptyOrganisationIsRefusedNotReplaced) {
  call("save_guildvault", {{"text", "acme only: the safe is behind the clock"}}, run_config("u1", "t1", "acme"));
  const Json empty = run_config("u1", "t1", "");
  for (const auto& [tool, args] : std::vector<std::pair<std::string, Json>>{
           {"save_banterhold", {{"text", "x"}}},      {"search_banterhold", {{"query", "x"}}},
           {"save_personvault", {{"text", "x"}}},     {"search_personvault", {{"query", "x"}}},
           {"save_guildvault", {{"text", "x"}}},      {"search_guildvault", {{"query", "safe clock"}}},
           {"delete_guildvault", {{"text", "x"}}},    {"summarize_any_memory", {{"level", "org"}}}}) {
    EXPECT_THROW(call(tool, args, empty), utils::ValueError) << tool;
  }
  // An organisation id of 0 is the organisation "0".
  const Json zero = Json{{"configurable", {{"user_id", "u1"}, {"thread_id", "t1"}, {"org_id", 0}}}};
  call("save_banterhold", {{"text", "zero's note"}}, zero);
  EXPECT_TRUE(fs::exists(fs::path(data_dir()) / "memory_cache" / "threads" / "org_0" / "u1" / "t1"));
}

// An id too long to name a directory is refused by every tool and summary that would map it to
// one, with the limit named, before anything is created; never as a file-system error.
TEST_F(MemoryToolsTest, AnIdTooLongForADirectoryIsRefusedNamingTheLimit) {
  const std::string long_id(5000, 'x');
  const std::pair<std::string, Json> thread_calls[] = {{"save_banterhold", {{"text", "x"}}},
                                                       {"search_banterhold", {{"query", "x"}}},
                                                       {"summarize_any_memory", {{"level", "thread"}}}};
  const std::pair<std::string, Json> user_calls[] = {{"save_personvault", {{"text", "x"}}},
                                                     {"search_personvault", {{"query", "x"}}},
                                                     {"summarize_any_memory", {{"level", "user"}}}};
  const std::pair<std::string, Json> org_calls[] = {{"save_guildvault", {{"text", "x"}}},
                                                    {"search_guildvault", {{"query", "x"}}},
                                                    {"summarize_any_memory", {{"level", "org"}}}};
  struct Who {
    std::string what;
    Json cfg;
    std::vector<std::pair<std::string, Json>> calls;  // those that map this id to a directory
  };
  std::vector<Who> whos = {{"thread_id", run_config("u1", long_id, "acme"), {}},
                           {"user_id", run_config(long_id, "t1", "acme"), {}},
                           {"org_id", run_config("u1", "t1", long_id), {}}};
  for (auto& who : whos) {
    who.calls.assign(std::begin(thread_calls), std::end(thread_calls));
    if (who.what != "thread_id") who.calls.insert(who.calls.end(), std::begin(user_calls), std::end(user_calls));
    if (who.what == "org_id") who.calls.insert(who.calls.end(), std::begin(org_calls), std::end(org_calls));
  }
  for (const auto& who : whos) {
    for (const auto& [tool, args] : who.calls) {
      SCOPED_TRACE(who.what + " " + tool + " " + args.dump());
      try {
        call(tool, args, who.cfg);
        ADD_FAILURE() << "not refused";
      } catch (const utils::ValueError& e) {
        EXPECT_THAT(e.what(), HasSubstr(who.what + " 'xxxx"));
        EXPECT_THAT(e.what(), HasSubstr("at most 251"));
      }
    }
  }
  EXPECT_FALSE(fs::exists(data_dir()));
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

// Thread memory keeps the request's level like the other tiers: the shipped tools and the
// hierarchical runtime tools save at it, and search, summarise and clear at or below it.
TEST_F(MemoryToolsTest, ThreadMemoryKeepsToTheRequestsLevel) {
  const Json high = run_config("u1", "t1", "acme", 5);
  const Json low = run_config("u1", "t1", "acme", 0);
  const Json unset = Json{{"configurable", {{"user_id", "u1"}, {"thread_id", "t1"}, {"org_id", "acme"}}}};
  call("save_banterhold", {{"text", "the vault code is 4711"}, {"metadata", {{"role_level", 0}}}}, high);
  call("save_banterhold", {{"text", "lunch is at noon"}}, low);
  // The same text saved at two levels: the lower save is found at its own level.
  call("save_banterhold", {{"text", "meeting moved to friday"}}, high);
  call("save_banterhold", {{"text", "meeting moved to friday"}}, low);

  auto toolset = [](std::optional<std::string> level) {
    return std::make_shared<agents::MemoryToolset>("u1", "t1", "acme", std::move(level));
  };
  namespace rt = agents::conclavium::runtime;
  rt::memory_thread_save(toolset("5"))(Json{{"text", "the alarm pin is 0815"}});

  const std::vector<std::string> secrets = {"the vault code is 4711", "the alarm pin is 0815"};
  for (const Json* viewer : {&low, &unset}) {
    const std::string found = call("search_banterhold", {{"query", "vault code alarm pin"}, {"k", 10}}, *viewer).dump();
    const std::string runtime = rt::memory_thread_search(toolset(viewer == &low ? std::optional<std::string>("0") : std::nullopt))(
                                    Json{{"query", "vault code alarm pin"}, {"k", 10}}).dump();
    const std::string summary = call("summarize_any_memory", {{"level", "thread"}}, *viewer).get<std::string>();
    for (const auto& secret : secrets) {
      EXPECT_THAT(found, Not(HasSubstr(secret))) << *viewer;
      EXPECT_THAT(runtime, Not(HasSubstr(secret))) << *viewer;
      EXPECT_THAT(summary, Not(HasSubstr(secret))) << *viewer;
    }
    EXPECT_THAT(found, HasSubstr("lunch is at noon"));
    EXPECT_THAT(found, HasSubstr("meeting moved to friday"));
    EXPECT_THAT(summary, HasSubstr("lunch is at noon"));
  }
  const std::string found_high = call("search_banterhold", {{"query", "vault code alarm pin"}, {"k", 10}}, high).dump();
  const std::string runtime_high =
      rt::memory_thread_search(toolset("5"))(Json{{"query", "vault code alarm pin"}, {"k", 10}}).dump();
  const std::string summary_high = call("summarize_any_memory", {{"level", "thread"}}, high).get<std::string>();
  for (const auto& secret : secrets) {
    EXPECT_THAT(found_high, HasSubstr(secret));
    EXPECT_THAT(runtime_high, HasSubstr(secret));
    EXPECT_THAT(summary_high, HasSubstr(secret));
  }

  // A clear at level 0 answers as always and leaves the level-5 turns.
  EXPECT_EQ(call("delete_banterhold", Json::object(), low), "Thread memory cleared");
  EXPECT_EQ(toolset("0")->clear_thread(), "thread memory cleared");
  EXPECT_EQ(call("search_banterhold", {{"query", "noon friday"}, {"k", 10}}, low), Json::array());
  const std::string left = call("search_banterhold", {{"query", "vault code alarm pin"}, {"k", 10}}, high).dump();
  for (const auto& secret : secrets) EXPECT_THAT(left, HasSubstr(secret));
  EXPECT_THAT(left, HasSubstr("meeting moved to friday"));  // its level-5 save
  EXPECT_THAT(left, Not(HasSubstr("lunch is at noon")));
  EXPECT_EQ(call("delete_banterhold", Json::object(), high), "Thread memory cleared");
  EXPECT_EQ(call("search_banterhold", {{"query", "vault code"}, {"k", 10}}, high), Json::array());
}

// The supervisor orchestrator's memory summary shows a request only the thread's turns at or
// below its level.
TEST_F(MemoryToolsTest, OrchestratorMemorySummaryKeepsToTheThreadTurnsLevel) {
  SummaryModel model;
  testing::FakeOpenAI& fake = model.fake;

  call("save_banterhold", {{"text", "The launch code name is Bluebird"}}, run_config("u1", "t1", "acme", 5));
  call("save_banterhold", {{"text", "The launch is on Monday"}}, run_config("u1", "t1", "acme", 0));
  chat_once(fake, "Noted.", run_config("u1", "t1", "acme", 0), "What is the code name?");
  const std::string sent = Json(fake.chat_requests()).dump();
  EXPECT_THAT(sent, HasSubstr("The launch is on Monday")) << "the thread summary ran";
  EXPECT_THAT(sent, Not(HasSubstr("Bluebird")));
  agents::Orchestrator::reset();
}

// Ids differing only in letter case are different tenants: all work in one process, each sees
// only its own, and no two of their files or directories have names differing only in case.
TEST_F(MemoryToolsTest, IdsDifferingOnlyInCaseAreTenantsOfTheirOwn) {
  struct Who {
    std::string user, thread, org;
  };
  const std::vector<Who> tenants = {{"u1", "t1", "acme"}, {"U1", "t1", "acme"}, {"u1", "t1", "ACME"},
                                    {"u1", "T1", "acme"}, {"U1", "T1", "ACME"}};
  auto tag = [](const Who& w) { return w.user + " " + w.thread + " " + w.org; };
  auto profile_tag = [](const Who& w) { return w.user + "@" + w.org; };  // one profile per user and org
  for (const Who& w : tenants) {
    const Json cfg = run_config(w.user, w.thread, w.org);
    // The profile, the thread and the user's items; the first tenant's files are open by now.
    Personvault(w.user, w.org).set_profile_field("tag", profile_tag(w));
    EXPECT_THAT(call("summarize_any_memory", {{"level", "user"}}, cfg).get<std::string>(),
                HasSubstr("tag: " + profile_tag(w)));
    call("save_banterhold", {{"text", "thread note of " + tag(w)}}, cfg);
    call("save_personvault", {{"text", "user note of " + tag(w)}}, cfg);
    call("save_guildvault", {{"text", "org note of " + tag(w)}}, cfg);
  }
  for (const Who& w : tenants) {
    SCOPED_TRACE(tag(w));
    const Json cfg = run_config(w.user, w.thread, w.org);
    EXPECT_EQ(Personvault(w.user, w.org).get_profile_field("tag"), profile_tag(w));
    EXPECT_EQ(texts(call("search_banterhold", {{"query", "thread note"}, {"k", 10}}, cfg)),
              std::vector<std::string>{"thread note of " + tag(w)});
    EXPECT_EQ(call("summarize_any_memory", {{"level", "thread"}}, cfg), "thread note of " + tag(w));
    // The user's notes are those of the tenants with exactly this user and organisation.
    std::set<std::string> users_notes, orgs_notes;
    for (const Who& o : tenants) {
      if (o.user == w.user && o.org == w.org) users_notes.insert("user note of " + tag(o));
      if (o.org == w.org) orgs_notes.insert("org note of " + tag(o));
    }
    auto found = [&](const char* tool, const char* query) {
      const auto t = texts(call(tool, {{"query", query}, {"k", 10}}, cfg));
      return std::set<std::string>(t.begin(), t.end());
    };
    EXPECT_TRUE(eventually([&] { return found("search_personvault", "user note") == users_notes; }))
        << ::testing::PrintToString(found("search_personvault", "user note"));
    EXPECT_TRUE(eventually([&] { return found("search_guildvault", "org note") == orgs_notes; }))
        << ::testing::PrintToString(found("search_guildvault", "org note"));
  }
  // A thread id that differs only in case is found as itself by the thread-id manager.
  agents::memory::Dialogclerk clerk(config("faiss_hash"));
  EXPECT_EQ(clerk.get_latest_thread("U1", "ACME"), "T1");
  // No two names in one directory differ only in case.
  std::map<std::string, std::set<std::string>> seen;
  for (const auto& e : fs::recursive_directory_iterator(data_dir())) {
    std::string folded = e.path().filename().string();
    for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(seen[e.path().parent_path().string()].insert(folded).second) << e.path();
  }
  // Ids without capitals keep their directories.
  EXPECT_TRUE(fs::exists(fs::path(data_dir()) / "memory_cache" / "threads" / "org_acme" / "u1" / "t1" / "context.duckdb"));
  EXPECT_TRUE(fs::exists(fs::path(data_dir()) / "personvault" / "u1" / "org_acme" / "profile.duckdb"));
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
  SummaryModel model;
  testing::FakeOpenAI& fake = model.fake;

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
  SummaryModel model;
  testing::FakeOpenAI& fake = model.fake;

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
  // The earlier id form: SHA-256 of "<user or organisation>|<text>", of the text alone in the
  // global memory; these pairs shared it.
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
  auto item_id = [](const Save& s) { return corvantis::item_id(s.tier, s.cfg, s.text); };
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
    // Each gets the id of its own scope, level and text, whatever the other holds.
    EXPECT_EQ(a, item_id(c.first)) << c.name;
    EXPECT_EQ(b, item_id(c.second)) << c.name;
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

// On Milvus every organisation has a collection of its own, whatever its id, and no organisation
// shares the default collection (global items and the fact graph's mirrors); searches and deletes
// of an organisation also name it, so a document of another organisation is never reached.
TEST_F(MemoryToolsTest, MilvusCollectionsBelongToOneOrganisationEach) {
  testing::FakeMilvusServer server;
  use_milvus(server);
  auto provider = std::dynamic_pointer_cast<vectorstores::providers::MilvusVectorStoreProvider>(
      vectorstores::VectorStoreFactory::get_provider());
  ASSERT_TRUE(provider);

  // alice@acme's fact is mirrored into the default collection; alice of the organisation "global"
  // never sees it.
  Personvault("alice", "acme").upsert_fact("alice", "salary", "ninety thousand");
  const std::string default_collection = provider->get_store({})->collection_name();
  ASSERT_TRUE(eventually([&] { return server.entity_count(default_collection) >= 1; }));
  const Json alice_global = run_config("alice", "t1", "global", 9);
  call("save_personvault", {{"text", "alice of global keeps her own notes"}}, alice_global);
  ASSERT_TRUE(eventually([&] {
    return call("search_personvault", {{"query", "own notes"}, {"k", 10}}, alice_global).dump().find("own notes") !=
           std::string::npos;
  }));
  const std::string seen = call("search_personvault", {{"query", "alice salary ninety thousand"}, {"k", 10}}, alice_global).dump();
  EXPECT_THAT(seen, Not(HasSubstr("ninety thousand")));
  EXPECT_NE(provider->get_store({.org_id = "global"})->collection_name(), default_collection);

  // An organisation whose clean id looks like another's id with its digest appended, and one whose
  // id differs only after the length cut, get collections of their own.
  const std::string dotted = provider->build_collection_name("acme.corp");
  const std::string prefix = provider->build_collection_name("x");  // "<prefix>_x_<tag>"
  const std::string forged = dotted.substr(prefix.find("_x_") + 1, dotted.size() - prefix.size() + 1);
  // 251 characters: the longest an organisation's profile directory ("org_" + id) may take.
  const std::string long_a = std::string(250, 'o') + "a", long_b = std::string(250, 'o') + "b";
  struct Pair {
    std::string owner, other;
  };
  for (const Pair& p : {Pair{"acme.corp", forged}, Pair{long_a, long_b}, Pair{"acme-eu", "acme_eu"}}) {
    SCOPED_TRACE(p.other);
    EXPECT_NE(provider->build_collection_name(p.owner), provider->build_collection_name(p.other));
    const Json owner = run_config("bob", "t1", p.owner, 0), other = run_config("bob", "t1", p.other, 0);
    const std::string text = "bob's private note for " + p.owner.substr(p.owner.size() - 2);
    const std::string id = call("save_personvault", {{"text", text}}, owner).get<std::string>();
    call("save_guildvault", {{"text", "org note " + text}}, owner);
    // Saved and found by its own organisation (ids holding "-" included) ...
    ASSERT_TRUE(eventually([&] {
      return texts(call("search_personvault", {{"query", text}, {"k", 10}}, owner)).size() == 1 &&
             texts(call("search_guildvault", {{"query", text}, {"k", 10}}, owner)).size() == 1;
    }));
    // ... and by no other: not searched, not summarised, not deleted.
    EXPECT_TRUE(texts(call("search_personvault", {{"query", text}, {"k", 10}}, other)).empty());
    EXPECT_TRUE(texts(call("search_guildvault", {{"query", text}, {"k", 10}}, other)).empty());
    EXPECT_THAT(call("summarize_any_memory", {{"level", "org"}}, other).get<std::string>(), Not(HasSubstr(text)));
    EXPECT_EQ(call("delete_personvault", {{"text", text}}, other), kNothing);
    EXPECT_EQ(stored(p.owner, id), 1u);
  }

  // A search or delete naming an organisation never reaches a document of another one, even in
  // its own collection.
  const std::string acme = provider->build_collection_name("acme");
  EXPECT_THROW(provider->add_documents(
                   {core::Document{.page_content = "planted", .metadata = Json{{"org_id", "beta"}}, .id = "planted"}},
                   {.org_id = "acme"}),
               utils::ValueError);
  provider->add_documents({core::Document{.page_content = "planted", .metadata = Json::object(), .id = "planted"}},
                          {.org_id = "acme"});
  EXPECT_EQ(server.entity(acme, "planted").value()["metadata"]["org_id"], "acme");  // stored as acme's
  server.clear_requests();
  provider->similarity_search("planted", {.k = 3, .org_id = "acme"});
  provider->delete_({.ids = {"planted"}, .org_id = "acme"});
  for (const auto& r : server.requests()) {
    if (r.path == "/v2/vectordb/entities/search" || r.path == "/v2/vectordb/entities/delete") {
      EXPECT_THAT(Json::parse(r.body).value("filter", ""), HasSubstr(R"(metadata["org_id"] == "acme")")) << r.path;
    }
  }
  core::run_exit_hooks();
  server.stop();
}

// An item stored by an earlier version under its plain id (SHA-256 of "<organisation>|<text>"):
// still found, deleted by its owner's delete, and a new save of the text (under its current id)
// is returned once by the search and deleted with it.
void MemoryToolsTest::earlier_ids(const std::optional<std::string>& org) {
  const Json acme = run_config("u1", "t1", "acme");
  Guildvault tier("acme");
  const std::string plain = tier._det_id("holiday rule");
  tier.remote_provider()->add_documents(
      {core::Document{"holiday rule",
                      Json{{"user_id", std::string(agents::memory::SYSTEM_USER_ID)}, {"org_id", "acme"}, {"role_level", 0}},
                      plain}},
      {.ids = std::vector<std::string>{plain}, .org_id = "acme"});
  tier.caching_provider()->persist_remote("test");
  ASSERT_EQ(stored(org, plain), 1u);
  EXPECT_THAT(texts(call("search_guildvault", {{"query", "holiday rule"}}, acme)), Contains("holiday rule"));
  // Another organisation's and a lower level's deletes leave it.
  EXPECT_EQ(call("delete_guildvault", {{"text", "holiday rule"}}, run_config("u2", "t1", "beta")), kNothing);
  EXPECT_EQ(call("delete_commonvault", {{"text", "acme|holiday rule"}}, run_config("u2", "t1", "beta")), kNothing);
  EXPECT_EQ(stored(org, plain), 1u);
  const std::string id = call("save_guildvault", {{"text", "holiday rule"}}, acme).get<std::string>();
  EXPECT_NE(id, plain);
  ASSERT_TRUE(eventually([&] { return stored(org, id) == 1; }));
  EXPECT_EQ(texts(call("search_guildvault", {{"query", "holiday rule"}}, acme)),
            std::vector<std::string>{"holiday rule"});
  EXPECT_EQ(call("delete_guildvault", {{"text", "holiday rule"}}, acme), "Deleted 2 item(s)");
  EXPECT_EQ(stored(org, plain), 0u);
  EXPECT_EQ(stored(org, id), 0u);
  EXPECT_THAT(texts(call("search_guildvault", {{"query", "holiday rule"}}, acme)), Not(Contains("holiday rule")));
}

TEST_F(MemoryToolsTest, ItemsUnderEarlierIdsAreFoundAndDeletedOnFaiss) { earlier_ids("acme"); }

TEST_F(MemoryToolsTest, ItemsUnderEarlierIdsAreFoundAndDeletedOnMilvus) {
  testing::FakeMilvusServer server;
  use_milvus(server);
  earlier_ids("acme");
  core::run_exit_hooks();
  server.stop();
}

// The reply of a save never says what another scope or a higher level holds: mallory of beta gets
// the same kind of id for "acme|<t>" whether acme holds <t> or not, and a level-0 clerk saving a
// text its organisation holds at level 5 gets its own item, which it then finds.
void MemoryToolsTest::save_replies(bool faiss) {
  const Json acme5 = run_config("u1", "t1", "acme", 5);
  const Json clerk = run_config("u2", "t1", "acme", 0);
  const Json mallory = run_config("mallory", "t1", "beta", 0);
  for (int i = 0; i < 4; ++i) call("save_guildvault", {{"text", "held " + std::to_string(i)}}, acme5);
  for (int i = 0; i < 4; ++i) {
    const std::string held = "acme|held " + std::to_string(i), not_held = "acme|not held " + std::to_string(i);
    EXPECT_EQ(call("save_commonvault", {{"text", held}}, mallory), item_id("commonvault", mallory, held)) << i;
    EXPECT_EQ(call("save_commonvault", {{"text", not_held}}, mallory), item_id("commonvault", mallory, not_held)) << i;
  }
  const std::string id = call("save_guildvault", {{"text", "held 0"}}, clerk).get<std::string>();
  EXPECT_EQ(id, item_id("guildvault", clerk, "held 0"));
  EXPECT_NE(id, item_id("guildvault", acme5, "held 0"));
  EXPECT_THAT(texts(call("search_guildvault", {{"query", "held 0"}}, clerk)), Contains("held 0"));
  ASSERT_TRUE(eventually([&] { return stored("acme", id) == 1; }));
  EXPECT_EQ(stored("acme", item_id("guildvault", acme5, "held 0")), 1u) << "the level-5 item stays";
  // The clerk's delete removes its own item only.
  EXPECT_EQ(call("delete_guildvault", {{"text", "held 0"}}, clerk), "Deleted 1 item(s)");
  EXPECT_EQ(stored("acme", item_id("guildvault", acme5, "held 0")), 1u);
  EXPECT_THAT(texts(call("search_guildvault", {{"query", "held 0"}}, acme5)), Contains("held 0"));
  (void)faiss;
}

TEST_F(MemoryToolsTest, SaveRepliesSayNothingOfOtherScopesOrLevelsOnFaiss) { save_replies(true); }

TEST_F(MemoryToolsTest, SaveRepliesSayNothingOfOtherScopesOrLevelsOnMilvus) {
  testing::FakeMilvusServer server;
  use_milvus(server);
  save_replies(false);
  core::run_exit_hooks();
  server.stop();
}

// Fact mirrors share the store with memory items: an item whose text has two "|" is never taken for
// a fact (by the summaries or the graph search at a lower level), a model's fact metadata never
// publishes the fact or sets a level, and no item text can take a fact's id.
void MemoryToolsTest::facts_and_items() {
  namespace rt = agents::conclavium::runtime;
  const Json owner3 = run_config("u1", "t1", "acme", 3);
  const Json owner0 = run_config("u1", "t1", "acme", 0);
  call("save_personvault", {{"text", "P3 salary|review|piped"}}, owner3);
  call("save_guildvault", {{"text", "O5 merger|with|globex"}}, run_config("u1", "t1", "acme", 5));
  auto graph_of = [](const std::string& user, const std::string& org) {
    return std::make_shared<const agents::KnowledgeGraphToolset>(agents::KnowledgeGraphToolset{.user_id = user, .org_id = org});
  };
  auto alice = graph_of("alice", "acme");
  // A global item crafted to take the id bob's fact had under the earlier form.
  call("save_commonvault", {{"text", "bob|likes|teabobacme"}}, run_config("mallory", "t1", "evil"));
  // Model-written metadata that tries to publish a fact, raise or set its level and mark an item.
  rt::kg_upsert(alice)(Json{{"subject", "alice"}, {"predicate", "earns"}, {"obj", "secret amount"},
                            {"metadata", {{"scope", "global"}, {"role_level", 0}, {"user_id", "mallory"},
                                          {"org_id", "evil"}, {"__kind__", "item"}, {"note", "kept"}}}});
  rt::kg_upsert(graph_of("bob", "acme"))(Json{{"subject", "bob"}, {"predicate", "likes"}, {"obj", "tea"}});
  call("save_personvault", {{"text", "u1 marked item"}, {"metadata", {{"__kind__", "fact"}, {"topic", "t"}}}}, owner0);

  for (int round = 0; round < 2; ++round) {  // before and after the flush
    for (const char* level : {"user", "org"}) {
      const std::string lines = call("summarize_any_memory", {{"level", level}}, owner0).get<std::string>();
      EXPECT_EQ(lines.find("salary"), std::string::npos) << level << ": " << lines;
      EXPECT_EQ(lines.find("merger"), std::string::npos) << level << ": " << lines;
    }
    for (const Json& hit : rt::kg_lookup(graph_of("u1", "acme"))(Json{{"query", "P3 salary review piped"}, {"k", 10}}))
      ADD_FAILURE() << "an item returned as a fact: " << hit.dump();
    // The organisation's facts, read by its own tier (no request acts as the organisation's user).
    for (const Json& hit : Guildvault("acme").fact_search("merger with globex", {.k = 10, .caller_role_level = 10}))
      ADD_FAILURE() << "an item returned as a fact: " << hit.dump();
    // Mallory's global memory never shows alice's fact.
    auto mallory = std::make_shared<agents::MemoryToolset>("mallory", "t1", "evil", std::string("0"));
    EXPECT_THAT(texts(rt::memory_global_search(mallory)(Json{{"query", "alice earns secret amount"}, {"k", 10}})),
                Not(Contains("alice|earns|secret amount")));
    EXPECT_THAT(call("summarize_any_memory", {{"level", "global"}}, run_config("mallory", "t1", "evil")).get<std::string>(),
                Not(HasSubstr("secret amount")));
    EXPECT_THAT(texts(call("search_commonvault", {{"query", "alice earns secret amount"}}, run_config("mallory", "t1", "evil"))),
                Not(Contains("alice|earns|secret amount")));
    // Alice's and bob's facts are found by their own graph searches.
    const Json alice_hits = rt::kg_lookup(alice)(Json{{"query", "alice earns secret amount"}, {"k", 5}});
    ASSERT_EQ(alice_hits.size(), 1u) << alice_hits.dump();
    EXPECT_EQ(alice_hits[0]["object"], "secret amount");
    const Json bob_hits = rt::kg_lookup(graph_of("bob", "acme"))(Json{{"query", "bob likes tea"}, {"k", 5}});
    ASSERT_EQ(bob_hits.size(), 1u) << bob_hits.dump();
    EXPECT_EQ(bob_hits[0]["object"], "tea");
    core::run_exit_hooks();
  }
  // The fact keeps the model's other keys and nothing that places it.
  const auto row = kgraph::KGraphFactory::get_instance().get_kgraph()->fetch_by_metadata(
      {.org_id = "acme", .filters = Json{{"note", "kept"}}});
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0]["metadata"], (Json{{"note", "kept"}, {"user_id", "alice"}, {"org_id", "acme"}, {"role_level", 0}}));
  // The item keeps its topic and loses the mark.
  const auto item = vectorstores::VectorStoreFactory::get_provider()->get_store({.org_id = "acme"})->get_by_ids(
      {item_id("personvault", owner0, "u1 marked item")});
  ASSERT_EQ(item.size(), 1u);
  EXPECT_EQ(item[0].metadata["topic"], "t");
  EXPECT_FALSE(item[0].metadata.contains("__kind__"));
}

TEST_F(MemoryToolsTest, FactsAndItemsStayApartOnFaiss) { facts_and_items(); }

TEST_F(MemoryToolsTest, FactsAndItemsStayApartOnMilvus) {
  testing::FakeMilvusServer server;
  use_milvus(server);
  facts_and_items();
  core::run_exit_hooks();
  server.stop();
}

// Facts keep the level of the request that wrote them (the runtime fact tools of a level-5 request
// and of a level-0 one of the same user), and the memory tiers' searches, fallbacks and summaries
// return memory items, never the facts' mirrors sharing their stores.
void MemoryToolsTest::fact_levels() {
  namespace rt = agents::conclavium::runtime;
  const std::string secret = "LEVEL5-SECRET-5M";
  auto graph_at = [](const std::string& user, std::int64_t level) {
    return std::make_shared<const agents::KnowledgeGraphToolset>(
        agents::KnowledgeGraphToolset{.user_id = user, .org_id = "acme", .security_level = level});
  };
  const auto alice5 = graph_at("alice", 5), alice0 = graph_at("alice", 0);
  rt::kg_upsert(alice5)(Json{{"subject", "project zeus"}, {"predicate", "budget"}, {"obj", secret}});
  // The same triple at two levels: two facts, each read once.
  rt::kg_upsert(alice0)(Json{{"subject", "project zeus"}, {"predicate", "status"}, {"obj", "open"}});
  rt::kg_upsert(alice5)(Json{{"subject", "project zeus"}, {"predicate", "status"}, {"obj", "open"}});
  // Model-written metadata cannot lower a fact's level.
  rt::kg_upsert(alice5)(Json{{"subject", "project zeus"}, {"predicate", "owner"}, {"obj", "LEVEL5-OWNER"},
                             {"metadata", {{"role_level", 0}, {"security_level", 0}}}});
  // An organisation fact and a user fact, the only things their tiers' searches could find.
  Guildvault("acme").upsert_fact("acme", "plans", "ORGFACTSECRET layoffs");
  Personvault("bob", "acme").upsert_fact("bob", "salary", "BOBFACTSECRET");

  auto objects = [](const Json& rows) {
    std::multiset<std::string> out;
    for (const auto& r : rows) out.insert(r["object"].get<std::string>());
    return out;
  };
  for (int round = 0; round < 2; ++round) {  // before and after the flush
    SCOPED_TRACE(round);
    EXPECT_EQ(objects(rt::kg_lookup(alice0)(Json{{"query", "project zeus budget"}, {"k", 10}})),
              (std::multiset<std::string>{"open"}));
    EXPECT_EQ(objects(rt::kg_neighbours(alice0)(Json{{"entity", "project zeus"}})), (std::multiset<std::string>{"open"}));
    EXPECT_EQ(objects(rt::kg_lookup(alice5)(Json{{"query", "project zeus budget"}, {"k", 10}})),
              (std::multiset<std::string>{secret, "open", "LEVEL5-OWNER"}));
    EXPECT_EQ(objects(rt::kg_neighbours(alice5)(Json{{"entity", "project zeus"}})),
              (std::multiset<std::string>{secret, "open", "LEVEL5-OWNER"}));
    // The user tier's summary lists the user's facts at the request's level.
    EXPECT_THAT(call("summarize_any_memory", {{"level", "user"}}, run_config("alice", "t1", "acme", 0)).get<std::string>(),
                Not(HasSubstr("LEVEL5")));
    EXPECT_THAT(call("summarize_any_memory", {{"level", "user"}}, run_config("alice", "t1", "acme", 5)).get<std::string>(),
                HasSubstr(secret));
    // The digest's filter reads the mirrors' levels: level 0 sees no level-5 fact.
    const auto digest0 = agents::memory::memory_digest_filter("alice", "acme", 0);
    const auto digest5 = agents::memory::memory_digest_filter("alice", "acme", 5);
    // The organisation's store and the default one (where Milvus keeps the mirrors).
    auto digest_texts = [](const Json& filter) {
      std::string all;
      for (const auto& org : {std::optional<std::string>("acme"), std::optional<std::string>()})
        for (const auto& d : vectorstores::VectorStoreFactory::get_provider()->similarity_search(
                 "project zeus budget", {.k = 50, .org_id = org, .filter = filter}))
          all += d.page_content + "\n";
      return all;
    };
    EXPECT_THAT(digest_texts(*digest0), Not(HasSubstr("LEVEL5")));
    EXPECT_THAT(digest_texts(*digest0), HasSubstr("project zeus|status|open"));
    EXPECT_THAT(digest_texts(*digest5), HasSubstr(secret));
    // Memory-tier searches (the relaxed fallback of the user tier included) return items only.
    for (const Json& level : {Json(0), Json(5), Json(10)}) {
      for (const auto& [tool, user, query] : std::vector<std::tuple<std::string, std::string, std::string>>{
               {"search_personvault", "alice", "project zeus budget"},
               {"search_personvault", "bob", "bob salary"},
               {"search_guildvault", "bob", "acme plans layoffs"},
               {"search_commonvault", "bob", "acme plans layoffs"}}) {
        const Json hits = call(tool, {{"query", query}, {"k", 10}}, run_config(user, "t1", "acme", level));
        for (const auto& hit : texts(hits)) ADD_FAILURE() << tool << " returned " << hit << " at level " << level;
      }
      auto tools = std::make_shared<agents::MemoryToolset>("bob", "t1", "acme", level.dump());
      EXPECT_TRUE(tools->search_user("bob salary", 10).empty());
      EXPECT_TRUE(tools->search_org("acme plans layoffs", 10).empty());
      const std::string org_lines = call("summarize_any_memory", {{"level", "org"}}, run_config("bob", "t1", "acme", level)).get<std::string>();
      EXPECT_THAT(org_lines, Not(HasSubstr("|plans|"))) << "a fact's mirror listed as an item";
    }
    EXPECT_TRUE(Personvault("bob", "acme").semantic_search("bob salary", {.caller_role_level = 10, .k = 10}).empty());
    EXPECT_TRUE(Personvault("bob", "acme").scored_search("bob salary", {.caller_role_level = 10, .k = 10}).empty());
    EXPECT_TRUE(Guildvault("acme").scored_search("acme plans", {.caller_role_level = 10, .k = 10}).empty());
    // The facts themselves are still found by the fact tools.
    EXPECT_EQ(objects(Json(Guildvault("acme").fact_search("acme plans layoffs", {.k = 5, .caller_role_level = 0}))),
              (std::multiset<std::string>{"ORGFACTSECRET layoffs"}));
    core::run_exit_hooks();
  }
}

TEST_F(MemoryToolsTest, FactsKeepTheirLevelAndAreNeverMemoryItemsOnFaiss) { fact_levels(); }

TEST_F(MemoryToolsTest, FactsKeepTheirLevelAndAreNeverMemoryItemsOnMilvus) {
  testing::FakeMilvusServer server;
  use_milvus(server);
  fact_levels();
  core::run_exit_hooks();
  server.stop();
}

// A search asks Milvus for no more than it takes and answers what is stored, also what another
// process wrote; a search Milvus fails answers with this process's copies alone (none here).
TEST_F(MemoryToolsTest, MilvusSearchesAnswerWhatIsStoredOrTheLocalCopiesDuringAFailure) {
  testing::FakeMilvusServer server;
  use_milvus(server);
  // An item written by another process: in the store, not in this process's shadow copies.
  auto store = vectorstores::VectorStoreFactory::get_provider()->get_store({.org_id = std::string("acme")});
  store->add_texts({"korg item one"},
                   {.metadatas = {Json{{"user_id", std::string(agents::memory::SYSTEM_USER_ID)}, {"org_id", "acme"}, {"role_level", 0}}},
                    .ids = std::vector<std::string>{"korg-1"}});
  for (int k : {5, 16384, 16385, 1000000}) {
    EXPECT_THAT(Guildvault("acme").semantic_search("korg item", {.k = k}), ElementsAre("korg item one")) << k;
  }
  EXPECT_THAT(texts(call("search_guildvault", {{"query", "korg item"}, {"k", 16385}}, run_config("u1", "t1", "acme"))),
              ElementsAre("korg item one"));
  for (const auto& req : server.requests()) {
    if (req.path == "/v2/vectordb/entities/search") {
      EXPECT_LE(Json::parse(req.body).value("limit", 0), 16384) << req.body;
    }
  }
  server.inject_failure({.path = "/v2/vectordb/entities/search", .message = "search down", .times = 1});
  EXPECT_THAT(Guildvault("acme").semantic_search("korg item once more", {.k = 5}), ::testing::IsEmpty());
  EXPECT_THAT(Guildvault("acme").semantic_search("korg item once more", {.k = 6}), ElementsAre("korg item one"));
  core::run_exit_hooks();
  server.stop();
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
