// The shipped memory tools: the thirteen tools, identity from the run configuration only, what
// they refuse, deletes within their own scope, and the thread and long-term summaries, also through
// the supervisor orchestrator's memory summary.
#include "tests/memory_tools_module_test_support.hpp"

namespace corvantis::memory_tools_module_test {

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

}  // namespace corvantis::memory_tools_module_test
