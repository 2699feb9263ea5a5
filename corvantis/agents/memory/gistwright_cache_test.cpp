// The memory digest: the cache and its time to live, the limits, the organisation and global passes,
// retrieval failures, the model and cancellation, the final cut and concurrent calls.
#include "corvantis/agents/memory/gistwright_test_support.hpp"

namespace corvantis::agents::memory {
namespace {

using namespace gistwright_test_support;

// ------------------------------------------------------------------ the cache and its TTL

TEST_F(DigestTest, AnEntryIsFreshStrictlyBelowTheTtlAndAHitIsNotCutAgain) {
  store({doc("memory text", "a")});
  double now = 1000.0;
  // The clock reads `now` by reference, so assigning to it moves the cache's time without
  // sleeping. The first call stores its entry at 1000.0, and the ages tested below are counted
  // from the time of the latest store.
  gistwright::set_clock([&now] { return now; });
  fake_.add_rule(kMapMatch, Json{{"content", std::string(40, 's')}});
  // The reply is 40 characters long and comes back whole under the default budget. The calls with
  // a budget of two tokens rely on this: a cut on a hit would show at once as a shorter text.
  EXPECT_EQ(summarize_memory(std::nullopt, {.org_id = std::nullopt}), std::string(40, 's'));
  EXPECT_EQ(map_calls().size(), 1u);

  // The entry is 89.999 s old, just below the default TTL of 90 s, so both calls that follow must
  // be hits.
  now = 1089.999;
  LogCapture logs;
  // Two tokens allow 2 * 4 = 8 characters, yet all 40 come back. The budget is not part of the
  // cache key, and a hit returns the stored text without applying the caller's own budget.
  EXPECT_EQ(summarize_memory(std::nullopt, {.max_tokens = 2}), std::string(40, 's')) << "stored text, not cut again";
  EXPECT_EQ(summarize_memory(Json::object(), {.org_id = ""}), std::string(40, 's')) << "same key";
  EXPECT_EQ(map_calls().size(), 1u);
  // An absent and an empty organisation share one key, but the log line prints the argument as it
  // was given: None for the first, nothing for the second.
  EXPECT_EQ(logs.count("summary_cache: hit for org_id=None filter=False"), 1u);
  EXPECT_EQ(logs.count("summary_cache: hit for org_id= filter=False"), 1u);

  now = 1090.0;  // exactly the TTL: recomputed, and this call's budget applies
  // The age is now 1090 - 1000 = 90, which is not below 90, so the model is asked again and its 40
  // characters are cut to 2 * 4 = 8.
  EXPECT_EQ(summarize_memory(std::nullopt, {.max_tokens = 2}), std::string(8, 's'));
  EXPECT_EQ(map_calls().size(), 2u);

  // A shorter TTL applies at once to the entry stored at 1090.
  now = 1095.0;
  // At 1095 the entry is 5 s old, and 5 is not below the new TTL of 5, so it is recomputed
  // although 90 s would have kept it. Age is therefore judged at lookup against the current
  // setting, not against an expiry fixed when the entry was stored. The blanks around the number
  // are accepted.
  set_env("CV_SUMMARY_TTL_SECONDS", " 5 ");
  summarize_memory();
  EXPECT_EQ(map_calls().size(), 3u);
  // The entry stored at 1095 is 4.5 s old, which is below 5, so the count of map calls stays at
  // three.
  now = 1099.5;
  summarize_memory();
  EXPECT_EQ(map_calls().size(), 3u);
}

TEST_F(DigestTest, EveryWayOfGivingNoFilterIsTheSameCall) {
  store({doc("memory text", "a")});
  // A clock that stands still keeps the age of each entry at zero, so a second map call could only
  // come from a different key and not from expiry.
  gistwright::set_clock([] { return 7.0; });
  fake_.add_rule(kMapMatch, Json{{"content", "once"}});
  const Json empty = Json::object();
  const std::optional<Json> absent;
  EXPECT_EQ(summarize_memory(), "once");
  EXPECT_EQ(summarize_memory({}), "once");
  // A null pointer literal, a JSON null, an empty object, an empty optional and no argument at all
  // must end in the same key. If one of them built its own, the map calls and the cache size
  // checked below would both exceed one.
  EXPECT_EQ(summarize_memory(nullptr), "once");
  EXPECT_EQ(summarize_memory(empty), "once");
  EXPECT_EQ(summarize_memory(Json(nullptr), {.org_id = ""}), "once");
  EXPECT_EQ(summarize_memory(absent, {.org_id = std::nullopt}), "once");
  EXPECT_EQ(map_calls().size(), 1u);
  EXPECT_EQ(gistwright::summary_cache_size(), 1u);
  // A filter given in place and the same filter in an optional are one key too.
  const Json f = Json{{"user_id", "u1"}};
  EXPECT_EQ(summarize_memory(f), "once");
  EXPECT_EQ(summarize_memory(std::optional<Json>(f)), "once");
  EXPECT_EQ(summarize_memory(Json{{"user_id", "u1"}}), "once");
  // One map call belongs to the unfiltered key above and one to the user filter. The second and
  // third filtered calls were hits, so the way the filter is passed in does not reach the key.
  EXPECT_EQ(map_calls().size(), 2u);
}

TEST_F(DigestTest, ATtlOfZeroOrLessNeitherLooksUpNorStores) {
  store({doc("memory text", "a")});
  gistwright::set_clock([] { return 5.0; });
  // The sign in "+0" is parsed, so it counts as zero like "0". With the clock fixed, two calls in
  // a row would share an entry if one were kept; two map calls and an empty cache show that both
  // the lookup and the store are skipped.
  for (const std::string ttl : {"0", "-3", "+0"}) {
    SCOPED_TRACE(ttl);
    EnvGuard g("CV_SUMMARY_TTL_SECONDS", ttl);
    fake_.clear_requests();
    summarize_memory();
    summarize_memory();
    EXPECT_EQ(map_calls().size(), 2u);
    EXPECT_EQ(gistwright::summary_cache_size(), 0u);
  }
}

// The TTL has no fallback, unlike the limit settings further down: text that is not an integer
// raises ValueError. It is parsed before the lookup, so even a fresh entry cannot answer the call.
TEST_F(DigestTest, ATtlThatIsNotAnIntegerFailsEveryCallBeforeTheCache) {
  store({doc("memory text", "a")});
  gistwright::set_clock([] { return 5.0; });
  summarize_memory();  // a fresh entry under the default TTL
  ASSERT_EQ(gistwright::summary_cache_size(), 1u);
  for (const std::string ttl : {"", " ", "ninety", "9.5", "1e3", "0x10"}) {
    SCOPED_TRACE("'" + ttl + "'");
    EnvGuard g("CV_SUMMARY_TTL_SECONDS", ttl);
    fake_.clear_requests();
    LogCapture logs;
    EXPECT_THROW(summarize_memory(), utils::ValueError);
    // No request and no log line means the call stopped before the model, the search and the cache
    // were touched. The entry stored earlier is also still there, so a bad setting does not empty
    // the cache.
    EXPECT_EQ(fake_.request_count(), 0u);
    EXPECT_TRUE(logs.messages(kLogger).empty()) << logs.all_text();
    EXPECT_EQ(gistwright::summary_cache_size(), 1u);
  }
  // Integer forms the settings allow: blanks, a sign, underscores, values beyond 64 bits.
  for (const std::string ttl : {" 90 ", "+90", "9_0", "123456789012345678901234567890"}) {
    // The 30-digit value does not fit in 64 bits and still must not throw, so the parser has to
    // cope with overflow instead of treating it as malformed text.
    EnvGuard g("CV_SUMMARY_TTL_SECONDS", ttl);
    EXPECT_NO_THROW(summarize_memory()) << ttl;
  }
}

// Expired entries are removed as a side effect of storing, which is what bounds the cache when
// filters keep changing. The clock is moved by hand and the default TTL of 90 s applies.
TEST_F(DigestTest, StoringDropsEntriesThatAreNoLongerFresh) {
  store({doc("memory text", "a")});
  double now = 0.0;
  gistwright::set_clock([&now] { return now; });
  summarize_memory(key_filter("A"));
  now = 50.0;
  summarize_memory(key_filter("B"));
  EXPECT_EQ(gistwright::summary_cache_size(), 2u);
  now = 100.0;  // A is 100 s old, B 50 s: storing C drops A only
  summarize_memory(key_filter("C"));
  EXPECT_EQ(gistwright::summary_cache_size(), 2u);
  fake_.clear_requests();
  LogCapture logs;
  // B was stored at 50 and is 50 s old at 100, so it is a hit and causes no chat call. A was
  // dropped when C was stored, so asking for it again costs one map call.
  summarize_memory(key_filter("B"));
  EXPECT_EQ(chat_calls(), 0u) << "B is still served from the cache";
  summarize_memory(key_filter("A"));
  EXPECT_EQ(map_calls().size(), 1u);
  // Many distinct filters over time: the cache holds only what was stored within one TTL.
  for (int i = 0; i < 50; ++i) {
    // Stores are 30 s apart. When a new entry goes in, the two before it are 30 and 60 s old and
    // stay, while the third is exactly 90 s old and is dropped. That leaves three entries at most,
    // however many filters have been used.
    now = 200.0 + 30.0 * i;
    summarize_memory(key_filter(std::to_string(i)));
  }
  EXPECT_LE(gistwright::summary_cache_size(), 3u);
}

// ------------------------------------------------------------------ limits

TEST_F(DigestTest, LimitSettingsThatAreEmptyOrNotIntegersTakeTheirDefaults) {
  auto order = store({doc("one", "a"), doc("two", "b"), doc("three", "c")});
  // The filter and the organisation are the same in each round and the limits are not part of the
  // key, so without a TTL of zero later rounds would be answered from the cache and the changed
  // limits would go unseen.
  set_env("CV_SUMMARY_TTL_SECONDS", "0");
  for (const std::string bad : {"", "many", "2.5"}) {
    SCOPED_TRACE("'" + bad + "'");
    EnvGuard d("CV_SUMMARY_MAX_DOCS", bad);
    EnvGuard c("CV_SUMMARY_MAX_DOC_CHARS", bad);
    EnvGuard t("CV_SUMMARY_MAX_TOTAL_CHARS", bad);
    fake_.clear_requests();
    LogCapture logs;
    summarize_memory();
    EXPECT_THAT(map_calls(), ElementsAre(join(order, "\n\n")));
    EXPECT_THAT(logs.messages(kLogger, spdlog::level::info), ::testing::Contains(::testing::EndsWith(" max_docs=200")));
  }
  EnvGuard d("CV_SUMMARY_MAX_DOCS", " 2 ");
  fake_.clear_requests();
  LogCapture logs;
  summarize_memory();
  // The blanks around " 2 " are ignored. The two documents kept are the first two in search order,
  // which is the order in which `store` returns the texts.
  EXPECT_THAT(map_calls(), ElementsAre(order[0] + "\n\n" + order[1]));
  EXPECT_TRUE(has_line_starting(logs, "summary: docs=2 "));
}

TEST_F(DigestTest, PerDocumentCapCutsEachText) {
  auto order = store({doc(std::string(25, 'L'), "long"), doc("tiny", "short")});
  set_env("CV_SUMMARY_MAX_DOC_CHARS", "10");
  summarize_memory();
  std::vector<std::string> expected;
  // The cap applies to each document by itself: the 25 letters become 10, while "tiny" is below
  // the cap and stays whole. The expected texts follow search order, since the test does not fix
  // which document is found first.
  for (const auto& t : order) expected.push_back(t.size() > 10 ? t.substr(0, 10) : t);
  EXPECT_THAT(map_calls(), ElementsAre(join(expected, "\n\n")));
}

TEST_F(DigestTest, TotalBudgetCutsTheLastDocumentAndStopsReading) {
  // Three documents; the budget runs out inside the second one in search order.
  auto order = store({doc("aaaaaa", "a"), doc("bbbbbbb", "b"), doc("cccccccc", "c")});
  // The texts are 6, 7 and 8 characters long, so four more than the first one ends inside the
  // second whichever order the search gives. If the 6-character text comes first, the budget is
  // 10: 6 from the first, 4 from the second, none from the third.
  const size_t budget = order[0].size() + 4;
  set_env("CV_SUMMARY_MAX_TOTAL_CHARS", std::to_string(budget));
  use_provider("digest_probe");
  LogCapture logs;
  summarize_memory(std::nullopt, {.org_id = "acme"});
  EXPECT_THAT(map_calls(), ElementsAre(order[0] + "\n\n" + order[1].substr(0, 4)));
  // Both the whole and the cut document are counted. The estimate uses the characters that were
  // kept, without the separator: a budget of 10 gives 10 / 4 + 1 = 3.
  EXPECT_TRUE(has_line_starting(logs, "summary: docs=2 est_tokens=" + std::to_string(budget / 4 + 1) + " "));
  EXPECT_EQ(probe_calls().size(), 1u) << "budget used up: no global pass";
}

TEST_F(DigestTest, NoDocumentsWithMaxDocsAtZeroOrBelow) {
  store({doc("one", "a"), doc("two", "b")});
  use_provider("digest_probe");
  for (const std::string max_docs : {"0", "-1"}) {
    SCOPED_TRACE(max_docs);
    EnvGuard d("CV_SUMMARY_MAX_DOCS", max_docs);
    // An empty result is cached as well, and the limit is not in the key. Without a TTL of zero
    // the second round would be a hit and the probe would see no search.
    EnvGuard ttl("CV_SUMMARY_TTL_SECONDS", "0");
    probe().calls.clear();
    fake_.clear_requests();
    EXPECT_EQ(summarize_memory(std::nullopt, {.org_id = "acme"}), "");
    auto calls = probe_calls();
    ASSERT_EQ(calls.size(), 1u) << "the organisation pass only";
    // The setting is handed to the provider unchanged, even when negative. After that search the
    // count of zero documents already reaches a limit of 0 or -1, so the global pass is skipped.
    EXPECT_EQ(calls[0].k, std::stoi(max_docs));
    EXPECT_TRUE(map_calls().empty());
  }
}

// ------------------------------------------------------------------ the two passes

TEST_F(DigestTest, PassesSearchTheOrganisationThenTheGlobalScope) {
  auto order = store({doc("one", "a"), doc("two", "b")});
  use_provider("digest_probe");
  set_env("CV_SUMMARY_TTL_SECONDS", "0");
  struct Case {
    std::optional<Json> filter;
    std::optional<std::string> org;
    // The expected calls show two conventions. The organisation pass gets no filter when the
    // caller gave none or an empty one, while the global pass gets an empty object in that case.
    // An empty organisation is passed on as "" but counts as none, so no second pass follows.
    std::vector<std::pair<std::optional<std::string>, std::optional<Json>>> expected;  // (org_id, filter) per search
  };
  const Json f = Json{{"user_id", "u1"}};
  const std::vector<Case> cases = {
      {std::nullopt, "acme", {{"acme", std::nullopt}, {std::nullopt, Json::object()}}},
      {Json::object(), "acme", {{"acme", std::nullopt}, {std::nullopt, Json::object()}}},
      {f, "acme", {{"acme", f}, {std::nullopt, f}}},
      {f, std::nullopt, {{std::nullopt, f}}},
      {f, "", {{"", f}}},
      {std::nullopt, std::nullopt, {{std::nullopt, std::nullopt}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(core::py_repr(c.filter.value_or(Json("<absent>"))) + " org=" + c.org.value_or("<absent>"));
    probe().calls.clear();
    fake_.clear_requests();
    summarize_memory(c.filter, {.org_id = c.org});
    auto calls = probe_calls();
    ASSERT_EQ(calls.size(), c.expected.size());
    for (size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].query, "*");
      // The second search also asks for the full 200 documents; its size is not reduced by what
      // the first pass has found.
      EXPECT_EQ(calls[i].k, 200);
      EXPECT_EQ(calls[i].org_id, c.expected[i].first);
      EXPECT_EQ(calls[i].filter, c.expected[i].second);
    }
    // The FAISS provider serves both scopes from one index: a document found twice counts twice.
    if (calls.size() == 2) {
      // There are two documents and two passes, so four texts reach the model. Results are
      // appended in pass order and nothing removes duplicates.
      EXPECT_THAT(map_calls(), ElementsAre(join(order, "\n\n") + "\n\n" + join(order, "\n\n")));
    } else {
      EXPECT_THAT(map_calls(), ElementsAre(join(order, "\n\n")));
    }
  }
}

// After the organisation pass the count and the characters found so far decide whether the global
// scope is searched. The three texts hold 3 + 3 + 5 = 11 characters, which is the number the cases
// are built around.
TEST_F(DigestTest, NoGlobalPassWhenTheOrganisationPassFilledTheLimits) {
  store({doc("one", "a"), doc("two", "b"), doc("three", "c")});
  use_provider("digest_probe");
  set_env("CV_SUMMARY_TTL_SECONDS", "0");
  struct Case {
    const char* name;
    const char* value;
    size_t searches;
  };
  // Three documents fill a limit of 3 but leave room under 4. Eleven characters use up a total of
  // 11, while 12 leaves one free and allows the second search. A total of 0 does not act as a
  // used-up budget, since the second search runs; -1 does stop it.
  for (const Case& c : {Case{"CV_SUMMARY_MAX_DOCS", "3", 1}, Case{"CV_SUMMARY_MAX_DOCS", "4", 2},
                        Case{"CV_SUMMARY_MAX_TOTAL_CHARS", "-1", 1}, Case{"CV_SUMMARY_MAX_TOTAL_CHARS", "11", 1},
                        Case{"CV_SUMMARY_MAX_TOTAL_CHARS", "12", 2}, Case{"CV_SUMMARY_MAX_TOTAL_CHARS", "0", 2}}) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    EnvGuard g(c.name, c.value);
    probe().calls.clear();
    fake_.clear_requests();
    summarize_memory(std::nullopt, {.org_id = "acme"});
    EXPECT_EQ(probe_calls().size(), c.searches);
    EXPECT_EQ(map_calls().size(), 1u);
  }
  // A negative total budget sets no budget on the documents themselves.
  EnvGuard g("CV_SUMMARY_MAX_TOTAL_CHARS", "-5");
  fake_.clear_requests();
  summarize_memory(std::nullopt, {.org_id = "acme"});
  ASSERT_EQ(map_calls().size(), 1u);
  // The texts make 3 + 3 + 5 = 11 characters and the two separators add 2 * 2, so 15 in all.
  // Nothing was cut, and each document appears once because the negative budget still prevented
  // the global pass.
  EXPECT_EQ(map_calls()[0].size(), std::string("one").size() + 3 + 5 + 2 * 2);
}

// ------------------------------------------------------------------ retrieval failures

TEST_F(DigestTest, AFailedOrganisationPassStillRunsTheGlobalPass) {
  auto order = store({doc("one", "a"), doc("two", "b")});
  use_provider("digest_probe");
  // The hook fails only searches that carry an organisation. The probe still records the failed
  // call, which is why two calls are counted below.
  probe().before_search = [](const SearchOptions& o) {
    if (o.org_id) throw utils::VectorStoreError("org collection unavailable");
  };
  LogCapture logs;
  summarize_memory(std::nullopt, {.org_id = "acme"});
  EXPECT_EQ(probe_calls().size(), 2u);
  EXPECT_THAT(map_calls(), ElementsAre(join(order, "\n\n")));
  const auto warnings = logs.messages(kLogger, spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 1u) << logs.all_text();
  // The organisation pass logs one warning, in which the message is followed by a line feed and
  // further details that name the exception type.
  EXPECT_THAT(warnings[0], StartsWith("Provider similarity_search failed on org scope: org collection unavailable\n"));
  EXPECT_THAT(warnings[0], HasSubstr("VectorStoreError"));
}

TEST_F(DigestTest, AFailedGlobalPassKeepsTheOrganisationDocuments) {
  auto order = store({doc("one", "a"), doc("two", "b")});
  use_provider("digest_probe");
  // The organisation pass has already collected its documents when this hook fails the second
  // search, and they must survive the error.
  probe().before_search = [](const SearchOptions& o) {
    if (!o.org_id) throw utils::VectorStoreError("global collection unavailable");
  };
  LogCapture logs;
  summarize_memory(std::nullopt, {.org_id = "acme"});
  EXPECT_THAT(map_calls(), ElementsAre(join(order, "\n\n")));
  const auto warnings = logs.messages(kLogger, spdlog::level::warn);
  // One failure leaves two warnings: the global pass logs the bare message and lets the error go
  // on, then the guard around the whole retrieval logs it again with details. The organisation
  // pass ends its errors in its own guard and logs one.
  ASSERT_EQ(warnings.size(), 2u) << logs.all_text();
  EXPECT_EQ(warnings[0], "Provider similarity_search failed on global scope: global collection unavailable");
  EXPECT_THAT(warnings[1], StartsWith("Vector-store retrieval failed: global collection unavailable\n"));
}

TEST_F(DigestTest, AnIncompatibleEmbeddingBackendReachesTheCallerAndNothingIsCached) {
  store({doc("one", "a")});
  use_provider("digest_probe");
  // The exception type and the pass are the same as in the test above, and only the message
  // differs. The text about missing embedding methods is what turns an absorbed failure into one
  // the caller receives, so rewording it would change the behaviour.
  const std::string text = "Milvus similarity_search failed: Embedding function is missing required methods: embed_query";
  probe().before_search = [text](const SearchOptions& o) {
    if (!o.org_id) throw utils::VectorStoreError(text);
  };
  LogCapture logs;
  EXPECT_THROW(summarize_memory(std::nullopt, {.org_id = "acme"}), utils::VectorStoreError);
  EXPECT_EQ(gistwright::summary_cache_size(), 0u);
  // The organisation pass had found its document, but the error from the global pass ends the call
  // before the map step, so no partial digest is made or cached.
  EXPECT_TRUE(map_calls().empty());
  EXPECT_EQ(logs.count("Provider similarity_search failed on global scope: " + text), 1u);
  EXPECT_EQ(logs.count("Skipping summarization due to incompatible embedding backend: " + text), 1u);
  EXPECT_EQ(logs.messages(kLogger, spdlog::level::err).size(), 1u);
  EXPECT_FALSE(logs.contains("Vector-store retrieval failed"));

  // In the organisation pass the same error is absorbed by that pass's own guard.
  probe().before_search = [text](const SearchOptions&) { throw utils::VectorStoreError(text); };
  LogCapture logs2;
  // Without an organisation there is a single search, and it runs as the organisation pass, which
  // the log calls "org scope" all the same. Its guard absorbs the error, so the call returns the
  // empty text and caches it.
  EXPECT_EQ(summarize_memory(Json{{"user_id", "u1"}}), "");
  EXPECT_TRUE(has_line_starting(logs2, "Provider similarity_search failed on org scope: " + text));
  EXPECT_EQ(gistwright::summary_cache_size(), 1u);
}

// The provider is created inside the retrieval guard, so an unknown name gives a warning and the
// empty text instead of an exception. It fails before the filter is logged, while the summary line
// with zero documents is still written.
TEST_F(DigestTest, AStoreFactoryFailureIsARetrievalFailure) {
  store({doc("one", "a")});
  use_provider("no_such_provider");
  LogCapture logs;
  EXPECT_EQ(summarize_memory(std::nullopt, {.org_id = "acme"}), "");
  EXPECT_TRUE(has_line_starting(logs, "Vector-store retrieval failed: Unknown vector store provider: no_such_provider\n",
                                spdlog::level::warn))
      << logs.all_text();
  EXPECT_TRUE(has_line_starting(logs, "summary: docs=0 org_id=acme filter=False took_ms="));
  EXPECT_FALSE(logs.contains("Store filter:"));
}

// ------------------------------------------------------------------ the model

TEST_F(DigestTest, AModelThatCannotBeObtainedFailsTheCall) {
  store({doc("one", "a")});
  gistwright::set_clock([] { return 1.0; });
  set_env("OPENAI_API_KEY", std::nullopt);
  LogCapture logs;
  EXPECT_THROW(summarize_memory(), utils::ValueError);
  EXPECT_TRUE(has_line_starting(logs, "Summarization chain unavailable: OPENAI_API_KEY", spdlog::level::warn))
      << logs.all_text();
  // The model is obtained before the store is searched. A missing key therefore fails the call
  // without an embedding request, and the failure is not cached, so a later call tries again.
  EXPECT_EQ(fake_.request_count(), 0u) << "no search before the model is there";
  EXPECT_EQ(gistwright::summary_cache_size(), 0u);

  // A model that does not answer its verification ping.
  set_env("OPENAI_API_KEY", "sk-digest-test");
  // The key is present again, but the fake server answers with status 500, so the verification
  // ping fails. This gives another exception type than the missing key, under the same warning
  // prefix; the count of two covers both attempts.
  fake_.set_failure(500, "down");
  EXPECT_THROW(summarize_memory(), utils::InitializationError);
  EXPECT_EQ(lines_starting(logs, "Summarization chain unavailable: "), 2u);
}

// A chat model whose summarising calls are cancelled; it answers the factory's ping.
class CancellingModel : public core::ChatModel {
 public:
  explicit CancellingModel(std::string marker) : marker_(std::move(marker)) {}

 protected:
  core::AIMessage do_invoke(const std::vector<core::Message>& messages, const core::InvokeOptions&) const override {
    // The marker may come from a document ("D0") or from the reduce prompt ("Combine these"), and
    // both are looked for in the first message. A message without the marker, such as the ping,
    // gets a normal answer.
    const std::string text = messages.at(0).text();
    if (text.find(marker_) != std::string::npos) throw utils::RequestCancelled("u1", "t1");
    return core::AIMessage("fine");
  }

 private:
  std::string marker_;
};

TEST_F(DigestTest, RequestCancelledPassesThroughEveryHandler) {
  // Each text has 9002 characters and together they make 18004, which is too long for one call, so
  // the map and reduce steps run. With the cap of 100 in the third case only 200 remain and the
  // single call is used.
  store({doc("D0" + std::string(9000, '0'), "d0"), doc("D1" + std::string(9000, '1'), "d1")});
  use_provider("digest_probe");
  set_env("CV_SUMMARY_TTL_SECONDS", "0");
  // Model side: a map call, a reduce call, the single call of short memory.
  struct Case {
    std::string marker;
    std::optional<std::string> max_doc_chars;
  };
  for (const Case& c : {Case{"D0", std::nullopt}, Case{"Combine these", std::nullopt}, Case{"D0", "100"}}) {
    SCOPED_TRACE(c.marker + (c.max_doc_chars ? " (short)" : ""));
    EnvGuard chars("CV_SUMMARY_MAX_DOC_CHARS", c.max_doc_chars);
    ClientComponents comps = ClientComponents::standard();
    comps.openai = [marker = c.marker](const std::optional<std::string>&, const std::string&, std::optional<double>) {
      return std::shared_ptr<core::ChatModel>(std::make_shared<CancellingModel>(marker));
    };
    Mindmint::set_components(comps);
    // The reset follows the new components so that the next summary obtains its model through
    // them.
    Mindmint::reset();
    LogCapture logs;
    EXPECT_THROW(summarize_memory(), utils::RequestCancelled);
    // The handlers that turn other model errors into warnings and fallbacks must let a
    // cancellation through unlogged. Catching it there would return a digest for a request that
    // was already cancelled.
    EXPECT_TRUE(logs.messages(kLogger, spdlog::level::warn).empty()) << logs.all_text();
    EXPECT_TRUE(has_line_starting(logs, "summary: docs=2 ")) << "the retrieval ran";
  }
  // Retrieval side: both passes and the factory's own guard.
  Mindmint::set_components(ClientComponents::standard());
  Mindmint::reset();
  for (bool in_org_pass : {true, false}) {
    SCOPED_TRACE(in_org_pass);
    probe().before_search = [in_org_pass](const SearchOptions& o) {
      // With true the first search throws. With false the organisation search succeeds and the
      // global one throws, so both guards are tested with the same condition.
      if (o.org_id.has_value() == in_org_pass) throw utils::RequestCancelled("u1", "t1");
    };
    LogCapture logs;
    EXPECT_THROW(summarize_memory(std::nullopt, {.org_id = "acme"}), utils::RequestCancelled);
    EXPECT_TRUE(logs.messages(kLogger, spdlog::level::warn).empty()) << logs.all_text();
  }
  // Model factory side.
  ClientComponents comps = ClientComponents::standard();
  // The return type is spelled out because a lambda whose body only throws would be deduced to
  // return void.
  comps.openai = [](const std::optional<std::string>&, const std::string&, std::optional<double>)
      -> std::shared_ptr<core::ChatModel> { throw utils::RequestCancelled("u1", "t1"); };
  Mindmint::set_components(comps);
  Mindmint::reset();
  LogCapture logs;
  EXPECT_THROW(summarize_memory(), utils::RequestCancelled);
  EXPECT_FALSE(logs.contains("Summarization chain unavailable"));
}

// ------------------------------------------------------------------ the final cut

TEST_F(DigestTest, FinalCutKeepsMaxTokensTimesFourCharacters) {
  store({doc("memory text", "a")});
  set_env("CV_SUMMARY_TTL_SECONDS", "0");
  struct Case {
    std::string reply;
    std::int64_t max_tokens;
    std::string expected;
  };
  // Each of these characters takes two bytes, so counting bytes would cut too early. 36 + 3 + 1 is
  // exactly 40 characters and stays whole at 43 bytes; 37 + 3 + 1 is 41, so the "!" is dropped.
  const std::string e3 = "\xC3\xA9\xC3\xA9\xC3\xA9";  // three two-byte characters
  const std::vector<Case> cases = {
      {std::string(40, 'x'), 10, std::string(40, 'x')},       // exactly max_tokens * 4: whole
      {std::string(43, 'x'), 10, std::string(40, 'x')},       // 3 more: cut
      {std::string(36, 'x') + e3 + "!", 10, std::string(36, 'x') + e3 + "!"},
      {std::string(37, 'x') + e3 + "!", 10, std::string(37, 'x') + e3},  // code points, not bytes
      {"abc", 0, ""},
      {std::string(20, 'x') + "tail", -1, std::string(20, 'x')},
      {"abcd", -1, ""},
      {"ab", -1, ""},
      {std::string(10, 'x'), -1'000'000'000'000'000'000, ""},
      {std::string(10, 'x'), 1'000'000'000'000'000'000, std::string(10, 'x')},
  };
  // A negative budget cuts from the end: -1 gives -4, so 24 characters keep 20 and texts of four
  // or fewer become empty. The values of 10^18 check that extreme budgets give an empty and a
  // whole text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply + " / " + std::to_string(c.max_tokens));
    fake_.load_script(Json{{"embeddings", {{"dim", 16}}}, {"default", {{"content", c.reply}}}});
    EXPECT_EQ(summarize_memory(std::nullopt, {.max_tokens = c.max_tokens}), c.expected);
  }
}

// ------------------------------------------------------------------ threads

TEST_F(DigestTest, ConcurrentCallsShareTheCacheSafely) {
  store({doc("one", "a"), doc("two", "b")});
  fake_.add_rule(kMapMatch, Json{{"content", "shared"}});
  // This call has no filter, so it also leaves an entry of its own, which the counts at the end
  // include.
  summarize_memory();  // builds the model and the provider
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 20; ++i) {
        // The filters cycle through four keys, and the offset `t` makes neighbouring threads start
        // on different ones. Threads therefore mix lookups and stores on the same few entries.
        const std::string out = summarize_memory(key_filter(std::to_string((t + i) % 4)));
        if (out != "shared") ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // Four filter keys and the unfiltered call make five entries; threads that store the same key do
  // not add to them.
  EXPECT_EQ(gistwright::summary_cache_size(), 5u);
  // The bound is 1 + 8 * 4 = 33. Threads that miss the same key at the same moment may each ask
  // the model, so the cache does not promise one computation per key.
  EXPECT_LE(map_calls().size(), 1u + 8u * 4u) << "at most one summary per thread and key before the cache holds it";
}

}  // namespace
}  // namespace corvantis::agents::memory
