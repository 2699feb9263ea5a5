// The memory digest: its pure helpers, the digest filter of an identity, the single-call and the
// map-reduce paths, the summarising fallback and empty retrieval.
#include "corvantis/agents/memory/gistwright_test_support.hpp"

namespace corvantis::agents::memory {
namespace {

using namespace gistwright_test_support;

// ------------------------------------------------------------------ pure helpers

TEST(GistwrightHelpers, TokenEstimateIsCharactersOverFourPlusOne) {
  // The division drops the remainder before one is added: 15995 / 4 is 3998 and gives 3999, while
  // 15996 / 4 is 3999 and gives 4000. The accented text has 4 characters in 8 bytes and gives 2;
  // counting bytes would give 3.
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"", 1}, {"abc", 1}, {"abcd", 2}, {"abcdefgh", 3}, {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 2},  // 4 code points
      {std::string(15995, 'x'), 3999}, {std::string(15996, 'x'), 4000}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(gistwright::estimate_tokens(text), expected) << text.size();
}

TEST(GistwrightHelpers, CacheKeyWritesTheFilterAsSortedCompactAsciiJson) {
  using gistwright::cache_key;
  // An absent, an empty and a null filter are all written as {}, and an absent organisation is
  // written like an empty one. Calls that mean the same therefore share one cache entry.
  EXPECT_EQ(cache_key(std::nullopt, std::nullopt), "org=|flt={}");
  EXPECT_EQ(cache_key(Json::object(), std::string("")), "org=|flt={}");
  EXPECT_EQ(cache_key(Json(nullptr), std::nullopt), "org=|flt={}");
  // Keys are sorted at each depth, including objects inside arrays, while the array itself keeps
  // its order. The accented letter becomes an escape, and the blank inside "x y" stays because
  // only the blanks between tokens are left out.
  EXPECT_EQ(cache_key(Json::parse(R"({"b":1,"a":{"d":[2,{"z":1,"y":"\u00e9"}],"c":"x y"}})"), std::string("acme")),
            R"(org=acme|flt={"a":{"c":"x y","d":[2,{"y":"\u00e9","z":1}]},"b":1})");
  EXPECT_EQ(cache_key(Json{{"user_id", "u1"}}, std::string("o")),
            cache_key(Json::parse(R"({ "user_id" : "u1" })"), std::string("o")));
  EXPECT_NE(cache_key(Json{{"user_id", "u1"}}, std::string("o")), cache_key(Json{{"user_id", "u2"}}, std::string("o")));
  EXPECT_NE(cache_key(Json{{"user_id", "u1"}}, std::string("o")), cache_key(Json{{"user_id", "u1"}}, std::nullopt));
  // The number 1 and the text "1" select different items, so they must not share a key. The quotes
  // in the JSON text keep them apart.
  EXPECT_NE(cache_key(Json{{"n", 1}}, std::nullopt), cache_key(Json{{"n", "1"}}, std::nullopt));
}

// ------------------------------------------------------------------ the single-call path

// ------------------------------------------------------------------ the digest filter of an identity

TEST(MemoryDigestFilter, OwnItemsOfTheOrganisationOrOrganisationWideItemsWithinTheSecurityLevel) {
  const std::string sys(SYSTEM_USER_ID);
  // The level of 2 is an upper bound: an item passes when its role_level is 2 or lower, or when it
  // has none.
  auto f = memory_digest_filter("u1", "acme", 2);
  ASSERT_TRUE(f);
  struct Item {
    Json meta;
    bool visible;
  };
  // Two conditions must hold together for an item to be visible: it belongs to the user or to the
  // system user, and it belongs to the organisation. Neither a matching user in another
  // organisation nor an item without a user is enough, and the level can still hide a system item.
  const std::vector<Item> items = {
      {{{"user_id", "u1"}, {"org_id", "acme"}}, true},
      {{{"user_id", "u1"}, {"org_id", "acme"}, {"role_level", 2}}, true},
      {{{"user_id", "u1"}, {"org_id", "acme"}, {"role_level", 3}}, false},
      {{{"user_id", "u1"}, {"org_id", "other"}}, false},  // the same user id in another organisation
      {{{"user_id", "u1"}}, false},                       // an item of no organisation
      {{{"user_id", "colleague"}, {"org_id", "acme"}}, false},
      {{{"user_id", sys}, {"org_id", "acme"}}, true},
      {{{"user_id", sys}, {"org_id", "acme"}, {"role_level", 5}}, false},
      {{{"user_id", sys}, {"org_id", "other"}}, false},
      {{{"org_id", "acme"}}, false},
  };
  for (const auto& it : items) EXPECT_EQ(filter_matches(*f, it.meta), it.visible) << it.meta.dump();
  // Without a level the role_level is not tested, so even 9 is visible. The condition on the
  // organisation remains.
  auto no_level = memory_digest_filter("u1", "acme", std::nullopt);
  EXPECT_TRUE(filter_matches(*no_level, Json{{"user_id", "u1"}, {"org_id", "acme"}, {"role_level", 9}}));
  EXPECT_FALSE(filter_matches(*no_level, Json{{"user_id", "u1"}, {"org_id", "other"}}));
  // An empty user id removes the user's own branch instead of matching anything. Only the items of
  // the system user are left, so the item of "u1" is hidden.
  auto only_org = memory_digest_filter("", "acme", std::nullopt);
  EXPECT_TRUE(filter_matches(*only_org, Json{{"user_id", sys}, {"org_id", "acme"}}));
  EXPECT_FALSE(filter_matches(*only_org, Json{{"user_id", "u1"}, {"org_id", "acme"}}));
  // An item without a role_level fails a bound of -1 although it passes a bound of 2, just as an
  // item of level 0 would. An item must state a level of -1 or lower to be seen here.
  auto negative = memory_digest_filter("u1", "acme", -1);
  EXPECT_FALSE(filter_matches(*negative, Json{{"user_id", "u1"}, {"org_id", "acme"}}));
  EXPECT_TRUE(filter_matches(*negative, Json{{"user_id", "u1"}, {"org_id", "acme"}, {"role_level", -1}}));
  // A fact's mirror names its fact's level and is read by it as any item is.
  EXPECT_FALSE(filter_matches(*f, Json{{"user_id", "u1"}, {"org_id", "acme"}, {"role_level", 5}, {"__kind__", "fact"}}));
  // The kind has no influence: with a bound of 2, the fact of level 5 is hidden and the fact of
  // level 0 is shown.
  EXPECT_TRUE(filter_matches(*f, Json{{"user_id", "u1"}, {"org_id", "acme"}, {"role_level", 0}, {"__kind__", "fact"}}));
}

// A user id is unique only within its organisation: a digest without one would span every
// organisation the user id appears in, so the filter refuses it (with or without a user).
TEST(MemoryDigestFilter, AnEmptyOrganisationIsRefused) {
  for (const std::string user : {"u1", ""}) {
    // The three levels are none, zero and negative, so the refusal does not depend on the level.
    // An empty user is accepted when an organisation is given, as the test above shows; the
    // organisation is the part that cannot be left out.
    for (const std::optional<long long> level : {std::optional<long long>(), std::optional<long long>(0), std::optional<long long>(-1)}) {
      EXPECT_THROW(memory_digest_filter(user, "", level), utils::ValueError) << user;
    }
  }
}

TEST(MemoryDigestFilter, SecurityLevelOfAnIdentity) {
  // Two results must be kept apart. No level means the filter sets no bound, while 0 is the bound
  // used for values that cannot be read, such as "system", a boolean, NaN or 1e300. Treating
  // unreadable values as missing would show items of every level. Fractions are rounded down, not
  // towards zero: 2.7 gives 2 and -1.5 gives -2.
  const std::vector<std::pair<Json, std::optional<long long>>> cases = {
      {Json::object(), std::nullopt},
      {Json{{"security_level", nullptr}}, std::nullopt},
      {Json{{"security_level", ""}}, std::nullopt},
      {Json{{"security_level", 3}}, 3},
      {Json{{"security_level", "4"}}, 4},
      {Json{{"security_level", 2.7}}, 2},
      {Json{{"security_level", -1.5}}, -2},
      {Json{{"security_level", "system"}}, 0},
      {Json{{"security_level", true}}, 0},
      {Json{{"security_level", 1e300}}, 0},  // no cast of a value outside the integer range
      {Json{{"security_level", std::nan("")}}, 0},
  };
  for (const auto& [identity, level] : cases) EXPECT_EQ(security_level_of(identity), level) << identity.dump();
}

// One FAISS store serves every organisation: user "1" of one organisation must not see the items
// of user "1" of another.
TEST_F(DigestTest, TheSameUserIdInAnotherOrganisationStaysOutOfTheDigest) {
  store({Document{.page_content = "alpha plans", .metadata = Json{{"user_id", "1"}, {"org_id", "alpha"}}, .id = "a"},
         Document{.page_content = "beta secrets", .metadata = Json{{"user_id", "1"}, {"org_id", "beta"}}, .id = "b"},
         Document{.page_content = "alpha policy",
                  .metadata = Json{{"user_id", std::string(SYSTEM_USER_ID)}, {"org_id", "alpha"}},
                  .id = "c"}});
  fake_.add_rule(kMapMatch, Json{{"content", "DIGEST"}});
  // The filter has to name the organisation itself. The global pass searches with the same filter
  // but without an organisation id, so that pass has nothing else to keep the item of "beta" out.
  auto filter = memory_digest_filter("1", "alpha", std::nullopt);
  ASSERT_TRUE(filter);
  EXPECT_EQ(summarize_memory(*filter, {.org_id = "alpha"}), "DIGEST");
  ASSERT_EQ(map_calls().size(), 1u);
  // The user's own item and the organisation-wide one both reach the model; the two checks make
  // sure that the filter does not exclude too much while it hides "beta".
  EXPECT_THAT(map_calls()[0], HasSubstr("alpha plans"));
  EXPECT_THAT(map_calls()[0], HasSubstr("alpha policy"));
  EXPECT_THAT(map_calls()[0], ::testing::Not(HasSubstr("beta secrets")));
}

TEST_F(DigestTest, ShortMemoryIsSummarisedInOneCallWithTheMapPrompt) {
  auto order = store({doc("alpha notes", "a"), doc("beta notes", "b"), doc("gamma notes", "c")});
  ASSERT_EQ(order.size(), 3u);
  fake_.add_rule(kMapMatch, Json{{"content", "THE SUMMARY"}});
  LogCapture logs;
  EXPECT_EQ(summarize_memory(), "THE SUMMARY");

  // The three texts travel in one prompt, separated by blank lines and in search order, and there
  // is nothing to reduce afterwards.
  EXPECT_THAT(map_calls(), ElementsAre(join(order, "\n\n")));
  EXPECT_TRUE(reduce_calls().empty());
  // Model ping + one summarising call; the search embedded the query "*".
  EXPECT_EQ(chat_calls(), 2u);
  // No organisation is given, so there is one search and therefore one embedding request.
  ASSERT_EQ(embedding_requests(), 1u);
  for (const auto& r : fake_.requests()) {
    if (r.path.find("embeddings") != std::string::npos) {
      EXPECT_THAT(r.json()["input"].dump(), HasSubstr("\"*\""));
    }
  }
  EXPECT_EQ(logs.count("Store filter: None"), 1u);
  // The estimate counts the texts without their separators: 11 + 10 + 11 = 32 characters give 32 /
  // 4 + 1 = 9. With the two separators it would be 36 characters and 10 tokens.
  const long long chars = static_cast<long long>(join(order, "").size());
  EXPECT_TRUE(has_line_starting(logs, "summary: docs=3 est_tokens=" + std::to_string(chars / 4 + 1) + " retr_ms=",
                                spdlog::level::info))
      << logs.all_text();
  EXPECT_THAT(logs.messages(kLogger, spdlog::level::info), ::testing::Contains(::testing::EndsWith(" max_docs=200")));
  EXPECT_TRUE(has_line_starting(logs, "summary_chain: type=stuff took_ms=", spdlog::level::info));
  EXPECT_EQ(logs.count("summary_chain: THE SUMMARY"), 1u);
  // The deprecation warning of the model factory called without a configuration.
  EXPECT_TRUE(logs.contains("Mindmint.get_llm_model() without config is deprecated"));
}

// Without a registered configuration the model comes from the settings file, and the factory's
// deprecation warning is shown once however many summaries run; with the configuration the host
// registered, the summary uses its model and the warning is not shown.
TEST_F(DigestTest, TheModelComesFromTheRegisteredConfigurationAndTheWarningIsShownOnce) {
  store({doc("alpha notes", "a")});
  set_env("CV_SUMMARY_TTL_SECONDS", "0");  // every summary asks the model
  const std::string warning =
      "Mindmint.get_llm_model() without config is deprecated. Pass AgentConfig explicitly or use "
      "AgentConfig.from_legacy_config().";
  LogCapture logs;
  // "ok" is the reply of the fake server when no rule matches. With the TTL at zero each of the
  // three calls goes through the model factory, so a warning on each call would be counted three
  // times.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(summarize_memory(), "ok");
  EXPECT_EQ(logs.count(warning), 1u);
  ASSERT_FALSE(fake_.chat_requests().empty());
  EXPECT_EQ(fake_.chat_requests().back().at("model"), "fake-gpt");

  // The registered configuration is a copy of the one from the settings file with another model
  // name, so the name in the request shows which of the two was used.
  utils::AgentConfig registered = utils::AgentConfig::from_legacy_config();
  registered.llm.model_name = "registered-gpt";
  agents::tools::set_module_config(registered);
  logs.clear();
  fake_.clear_requests();
  EXPECT_EQ(summarize_memory(), "ok");
  // The registration is taken back before the checks, because a failing ASSERT leaves the test at
  // once and would otherwise leave it in place for the tests that follow.
  agents::tools::clear_module_config();
  EXPECT_EQ(logs.count(warning), 0u);
  ASSERT_FALSE(fake_.chat_requests().empty());
  EXPECT_EQ(fake_.chat_requests().back().at("model"), "registered-gpt");
}

TEST_F(DigestTest, TheStuffThresholdLiesBetween15995And15996Characters) {
  struct Case {
    size_t second_length;
    size_t map_calls;
    size_t reduce_calls;
  };
  // The single call is used while the estimate is below 4000. 8000 + 7995 = 15995 characters give
  // 3999, and one character more gives 4000 and takes the map-reduce path. The separator is not
  // counted, although the model receives it: the joined text of the first case is 15997 characters
  // long.
  for (const Case& c : {Case{7995, 1, 0}, Case{7996, 2, 1}}) {
    SCOPED_TRACE(c.second_length);
    // Two documents of 8000 and 7995/7996 characters, joined only with "\n\n" for the model.
    auto order = store({doc("A" + std::string(7999, 'a'), "a"), doc("B" + std::string(c.second_length - 1, 'b'), "b")});
    set_env("CV_SUMMARY_TTL_SECONDS", "0");
    fake_.clear_requests();
    LogCapture logs;
    const std::string out = summarize_memory();
    EXPECT_EQ(map_calls().size(), c.map_calls);
    EXPECT_EQ(reduce_calls().size(), c.reduce_calls);
    EXPECT_EQ(out, "ok");
    // The path is chosen from the estimate alone, and the log names it: "stuff" for the single
    // call, "map_reduce" for the other.
    const std::string type = c.reduce_calls ? "map_reduce" : "stuff";
    EXPECT_TRUE(has_line_starting(logs, "summary_chain: type=" + type + " took_ms=")) << logs.all_text();
    if (c.reduce_calls) {
      EXPECT_THAT(map_calls(), ElementsAre(order[0], order[1]));
      // Both map calls got the default reply "ok", so the reduce prompt holds the two replies
      // joined by a blank line.
      EXPECT_THAT(reduce_calls(), ElementsAre("ok\n\nok"));
    } else {
      EXPECT_THAT(map_calls(), ElementsAre(order[0] + "\n\n" + order[1]));
    }
  }
}

TEST_F(DigestTest, OneLongDocumentIsOneMapCallAndNoReduce) {
  // 16000 / 4 + 1 = 4001, so the length alone selects the map-reduce path. It leaves a single
  // partial, which is already the summary, and the reduce loop has nothing to combine.
  store({doc(std::string(16000, 'q'), "long")});
  fake_.add_rule(kMapMatch, Json{{"content", "short form"}});
  EXPECT_EQ(summarize_memory(), "short form");
  EXPECT_EQ(map_calls().size(), 1u);
  EXPECT_TRUE(reduce_calls().empty());
}

// ------------------------------------------------------------------ the map-reduce path

// Three documents of 6000 characters: too long for one call. Each map reply names its document.
class MapReduceTest : public DigestTest {
 protected:
  void SetUp() override {
    // Each text has 2 + 5998 = 6000 characters. Together they make 18000, an estimate of 4501,
    // which is well above the limit for a single call.
    order_ = store({doc("D0" + std::string(5998, '0'), "d0"), doc("D1" + std::string(5998, '1'), "d1"),
                    doc("D2" + std::string(5998, '2'), "d2")});
    ASSERT_EQ(order_.size(), 3u);
    for (const auto& text : order_) {
      // The first two characters of a text identify its map call, and the digit is carried into
      // the reply: the document starting with "D1" is answered with "p1". The reduce prompts can
      // then be checked for which partials they hold and in what order.
      fake_.add_rule(Json{{"system_contains", "Summarize the following"}, {"last_message_contains", text.substr(0, 2)}},
                     Json{{"content", "p" + text.substr(1, 1)}});
    }
    for (const auto& text : order_) partials_.push_back("p" + text.substr(1, 1));
  }
  // The texts in the order in which the search returns them, which need not be the order in which
  // they were stored.
  std::vector<std::string> order_;
  std::vector<std::string> partials_;  // the map replies, in document order
};

TEST_F(MapReduceTest, DefaultChunkReducesThreePartialsInOneCall) {
  // The default chunk is five, so all three partials fit into one reduce call and its reply is the
  // final text.
  fake_.add_rule(kReduceMatch, Json{{"content", "combined"}});
  EXPECT_EQ(summarize_memory(), "combined");
  EXPECT_THAT(map_calls(), ElementsAre(order_[0], order_[1], order_[2]));
  EXPECT_THAT(reduce_calls(), ElementsAre(join(partials_, "\n\n")));
}

TEST_F(MapReduceTest, ChunkOfTwoTakesTwoRoundsAndStaysAtTwo) {
  set_env("CV_SUMMARY_REDUCE_CHUNK", "2");
  // Each rule answers once, so the replies show the order of the calls. The first round sends the
  // first two partials and then the lone third, giving r1 and r2; the second round combines these.
  // A chunk with one partial is sent to the model too, not copied over.
  fake_.add_rule(kReduceMatch, Json{{"content", "r1"}}, 1);
  fake_.add_rule(kReduceMatch, Json{{"content", "r2"}}, 1);
  fake_.add_rule(kReduceMatch, Json{{"content", "final"}}, 1);
  EXPECT_EQ(summarize_memory(), "final");
  EXPECT_THAT(reduce_calls(), ElementsAre(partials_[0] + "\n\n" + partials_[1], partials_[2], "r1\n\nr2"));
}

TEST_F(MapReduceTest, ChunkSettingsBelowTwoAreRaisedToTwoAndEmptyMeansFive) {
  // With a chunk of one, a round would turn three partials into three again and make no progress.
  // Raised to two, three become two and then one. The sign and the blanks in " +1 " are accepted.
  for (const std::string value : {"1", "-7", " +1 "}) {
    SCOPED_TRACE(value);
    EnvGuard chunk("CV_SUMMARY_REDUCE_CHUNK", value);
    EnvGuard ttl("CV_SUMMARY_TTL_SECONDS", "0");
    fake_.clear_requests();
    summarize_memory();
    EXPECT_EQ(reduce_calls().size(), 3u) << "two calls in the first round, one in the second";
  }
  // An empty value counts as not set and gives the default of five, so the three partials go out
  // together.
  EnvGuard chunk("CV_SUMMARY_REDUCE_CHUNK", "");
  EnvGuard ttl("CV_SUMMARY_TTL_SECONDS", "0");
  fake_.clear_requests();
  summarize_memory();
  EXPECT_THAT(reduce_calls(), ElementsAre(join(partials_, "\n\n")));
}

TEST_F(MapReduceTest, AFailingReduceCallDropsItsChunk) {
  set_env("CV_SUMMARY_REDUCE_CHUNK", "2");
  // The first chunk (two partials) fails; the lone third one is reduced and is the summary.
  fake_.add_rule(Json{{"system_contains", "Combine these"}, {"last_message_contains", partials_[0] + "\n\n" + partials_[1]}},
                 Json{{"status", 500}, {"body", "reduce broke"}});
  // This general rule is added after the one that fails the first chunk, and only the chunk with
  // the third partial reaches it.
  fake_.add_rule(kReduceMatch, Json{{"content", "from the third"}});
  LogCapture logs;
  EXPECT_EQ(summarize_memory(), "from the third");
  // The first round makes two calls, of which one succeeds. One text is left, so the loop ends
  // there, and the partials of the failed chunk are missing from the summary without the caller
  // being told; the warning is the only trace.
  EXPECT_EQ(reduce_calls().size(), 2u);
  EXPECT_EQ(lines_starting(logs, "summary_reduce: reduce chunk failed: ", spdlog::level::warn), 1u);
  EXPECT_THAT(logs.all_text(), HasSubstr("reduce broke"));
}

// This differs from a round in which some chunk succeeds: there a failed chunk is dropped, while
// here no reply exists at all and the partials are kept for the next round. The chunk size falls
// by one per round down to two, so the loop needs its own limit to end.
TEST_F(MapReduceTest, RoundLimitEndsTheLoopAndKeepsTheFirstPartial) {
  // Every reduce call fails: each round leaves the partials as they were; after ten rounds the
  // first partial is the summary and the others are dropped.
  fake_.add_rule(kReduceMatch, Json{{"status", 503}, {"body", "busy"}});
  LogCapture logs;
  EXPECT_EQ(summarize_memory(), partials_[0]);
  // Chunks 5, 4, 3 hold all three partials (one call each); from round 4 on the chunk is 2 (two calls).
  EXPECT_EQ(reduce_calls().size(), 3u * 1 + 7u * 2);
  // Each of the 3 + 14 = 17 calls logs its own warning.
  EXPECT_EQ(lines_starting(logs, "summary_reduce: reduce chunk failed: ", spdlog::level::warn), 17u);
  // Reaching the limit is not an error of the chain, so the joined documents of the fallback are
  // not used.
  EXPECT_FALSE(logs.contains("Summarization chain failed"));
}

TEST_F(DigestTest, MapCallFailuresSkipDocumentsAndAllFailingGivesTheEmptyTextCached) {
  auto order = store({doc("D0" + std::string(5998, '0'), "d0"), doc("D1" + std::string(5998, '1'), "d1"),
                      doc("D2" + std::string(5998, '2'), "d2")});
  // The fixed clock keeps the entry stored near the end of the test fresh, so the last call has to
  // be a hit.
  gistwright::set_clock([] { return 500.0; });
  // One document's map call fails: it contributes nothing.
  // The reduce prompt will quote the map replies (which echo their prompt): match it first.
  fake_.add_rule(kReduceMatch, Json{{"content", "two left"}});
  fake_.add_rule(Json{{"system_contains", "Summarize the following"}, {"last_message_contains", order[1].substr(0, 2)}},
                 Json{{"status", 500}, {"body", "map broke"}});
  // The reply repeats the prompt, so each surviving partial shows which document it was made from.
  fake_.add_rule(kMapMatch, Json{{"content", "{last_message}"}});
  {
    EnvGuard ttl("CV_SUMMARY_TTL_SECONDS", "0");
    LogCapture logs;
    EXPECT_EQ(summarize_memory(), "two left");
    EXPECT_EQ(map_calls().size(), 3u);
    ASSERT_EQ(reduce_calls().size(), 1u);
    // The partials of the first and third documents stand next to each other in document order;
    // the failed one leaves neither an empty part nor an extra separator.
    EXPECT_EQ(reduce_calls()[0], kMapHead + order[0] + "\n\n" + kMapHead + order[2]);
    EXPECT_EQ(lines_starting(logs, "summary_map: skipping doc due to error: ", spdlog::level::warn), 1u);
  }
  // Every map call fails: the empty text, not the documents, and it is cached.
  fake_.clear_requests();
  fake_.load_script(Json{{"embeddings", {{"dim", 16}}}, {"rules", Json::array({{{"match", kMapMatch},
                                                                                  {"reply", {{"status", 500}}}}})}});
  LogCapture logs;
  // The filter gives this call a key of its own. All three map calls fail, so no partial is left,
  // and the result is the empty text although documents were found.
  EXPECT_EQ(summarize_memory(Json{{"user_id", "u1"}}), "");
  EXPECT_EQ(map_calls().size(), 3u);
  EXPECT_TRUE(reduce_calls().empty());
  EXPECT_EQ(lines_starting(logs, "summary_map: skipping doc due to error: "), 3u);
  EXPECT_TRUE(has_line_starting(logs, "summary_chain: type=map_reduce took_ms="));
  // The line with the summary is still written, here with nothing after the prefix, because an
  // empty outcome counts as a finished chain and not as a failed one.
  EXPECT_EQ(logs.count("summary_chain: "), 1u);
  EXPECT_FALSE(logs.contains("Summarization chain failed"));
  fake_.clear_requests();
  // The empty text is stored like any other summary, so after such an outage the same filter keeps
  // getting it until the TTL has passed.
  EXPECT_EQ(summarize_memory(Json{{"user_id", "u1"}}), "");
  EXPECT_EQ(chat_calls(), 0u) << "answered from the cache";
  EXPECT_EQ(logs.count("summary_cache: hit for org_id=None filter=True"), 1u);
}

// ------------------------------------------------------------------ the summarising fallback

TEST_F(DigestTest, AFailingStuffCallFallsBackToTheTextsJoinedWithLineFeeds) {
  auto order = store({doc("first fact", "a"), doc("second fact", "b")});
  fake_.add_rule(kMapMatch, Json{{"status", 500}, {"body", "model down"}});
  LogCapture logs;
  // The fallback returns the documents themselves, joined by one line feed, whereas the prompt
  // joins them by two. This separates it from the map step, where a failed call is skipped and all
  // failures together give the empty text.
  EXPECT_EQ(summarize_memory(), order[0] + "\n" + order[1]);
  ASSERT_EQ(lines_starting(logs, "Summarization chain failed: ", spdlog::level::warn), 1u);
  EXPECT_THAT(logs.all_text(), HasSubstr("model down"));
  EXPECT_FALSE(has_line_starting(logs, "summary_chain: type="));
}

// The setting is parsed when the reduce step begins, so the three map calls have already been made
// when it fails. The error belongs to the chain, not to the caller: it is logged with the rejected
// value, the partials are discarded and the full texts are returned.
TEST_F(MapReduceTest, AReduceChunkThatIsNotAnIntegerFallsBackToTheTexts) {
  set_env("CV_SUMMARY_REDUCE_CHUNK", "five");
  LogCapture logs;
  EXPECT_EQ(summarize_memory(), join(order_, "\n"));
  EXPECT_EQ(map_calls().size(), 3u) << "read only after the map step";
  EXPECT_TRUE(reduce_calls().empty());
  EXPECT_EQ(logs.count("Summarization chain failed: invalid literal for int() with base 10: 'five'"), 1u)
      << logs.all_text();
}

// A bad chunk setting has no effect while memory is short, because the single-call path has no
// reduce step to read it. It would show up only once the texts grow past the threshold.
TEST_F(DigestTest, ANonIntegerReduceChunkIsNotReadOnTheStuffPath) {
  auto order = store({doc("short one", "a")});
  set_env("CV_SUMMARY_REDUCE_CHUNK", "five");
  fake_.add_rule(kMapMatch, Json{{"content", "fine"}});
  EXPECT_EQ(summarize_memory(), "fine");
}

// ------------------------------------------------------------------ empty retrieval

TEST_F(DigestTest, NothingFoundGivesTheEmptyTextCachedWithoutAModelCall) {
  // The stored item belongs to "u1" and the filter asks for "nobody", so the search runs normally
  // and finds nothing.
  store({doc("only u1", "a", "u1")});
  gistwright::set_clock([] { return 10.0; });
  LogCapture logs;
  EXPECT_EQ(summarize_memory(Json{{"user_id", "nobody"}}), "");
  EXPECT_TRUE(has_line_starting(logs, "summary: docs=0 org_id=None filter=True took_ms=", spdlog::level::info))
      << logs.all_text();
  EXPECT_EQ(logs.count("Store filter: {'user_id': 'nobody'}"), 1u);
  // The model is obtained before the search, which is why its ping is sent even though no text is
  // left to summarise.
  EXPECT_EQ(chat_calls(), 1u) << "only the model factory's ping";
  EXPECT_EQ(gistwright::summary_cache_size(), 1u);
  fake_.clear_requests();
  EXPECT_EQ(summarize_memory(Json{{"user_id", "nobody"}}), "");
  // The second call sends nothing at all, not even an embedding request for the query, because the
  // lookup comes before both the model and the search.
  EXPECT_EQ(fake_.request_count(), 0u);
}

}  // namespace
}  // namespace corvantis::agents::memory
