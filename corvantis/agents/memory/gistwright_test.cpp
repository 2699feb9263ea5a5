// The memory digest against the project's fake OpenAI-compatible service (chat completions for the
// summaries, embeddings for the FAISS provider) and a real FAISS index in a temporary directory.
// The chat model comes from the LLM factory and the provider from the store factory, both built
// from a settings file written by each test.
#include "corvantis/agents/memory/gistwright.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvantis/stores/memory/constants.hpp"
#include "corvantis/stores/memory/types.hpp"
#include "corvantis/core/chat_model.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/llm/mindmint.hpp"
#include "corvantis/utils/memory_tools.hpp"
#include "corvantis/common/exceptions.hpp"
#include "corvantis/stores/vectorstores/factory.hpp"
#include "corvantis/vectorstores/providers/embedding_clients.hpp"
#include "corvantis/vectorstores/providers/faiss_store.hpp"
#include "corvantis/vectorstores/providers/flatindexer.hpp"
#include "testing/fake_openai.hpp"
#include "testing/log_capture.hpp"
#include "testing/support.hpp"

namespace corvantis::agents::memory {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using core::Document;
using corvantis::testing::EnvGuard;
using corvantis::testing::FakeOpenAI;
using corvantis::testing::LogCapture;
using corvantis::testing::TempDir;
using llm::mindmint::ClientComponents;
using llm::mindmint::Mindmint;
using vectorstores::SearchOptions;
using vectorstores::VectorStore;
using vectorstores::VectorStoreFactory;
using vectorstores::providers::FAISSVectorStoreProvider;
using vectorstores::providers::FaissStore;

const std::string kLogger = gistwright::kLoggerName;
const std::string kMapHead = "Summarize the following document concisely:\n\n";
const std::string kReduceHead = "Combine these summaries into a single, concise summary:\n\n";
const Json kMapMatch = Json{{"system_contains", "Summarize the following document"}};
const Json kReduceMatch = Json{{"system_contains", "Combine these summaries"}};

// The organisation's documents: a search naming "acme" sees them, one naming another does not.
Document doc(const std::string& text, const std::string& id, const std::string& user = "u1") {
  return Document{.page_content = text, .metadata = Json{{"user_id", user}, {"org_id", "acme"}}, .id = id};
}

// ------------------------------------------------------------------ a recording provider
// The real FAISS provider behind a thin layer that records each search's options and can make a
// search fail, so the digest's two passes can be told apart (the FAISS provider itself serves
// every organisation from one index).
struct SearchCall {
  std::string query;
  int k = 0;
  std::optional<std::string> org_id;
  std::optional<Json> filter;
};

struct ProbeState {
  std::mutex mu;
  std::vector<SearchCall> calls;
  // Called before each search; may throw to make that search fail.
  std::function<void(const SearchOptions&)> before_search;
};

ProbeState& probe() {
  static ProbeState s;
  return s;
}

class ProbeProvider : public VectorStore {
 public:
  explicit ProbeProvider(const utils::AgentConfig& config)
      : inner_(std::make_shared<FAISSVectorStoreProvider>(config)) {}
  std::shared_ptr<vectorstores::BackingStore> get_store(const vectorstores::GetStoreOptions& o) override {
    return inner_->get_store(o);
  }
  std::vector<Document> similarity_search(const std::string& query, const SearchOptions& options) override {
    std::function<void(const SearchOptions&)> hook;
    {
      std::lock_guard<std::mutex> g(probe().mu);
      probe().calls.push_back(SearchCall{query, options.k, options.org_id, options.filter});
      hook = probe().before_search;
    }
    if (hook) hook(options);
    return inner_->similarity_search(query, options);
  }

 private:
  std::shared_ptr<FAISSVectorStoreProvider> inner_;
};

std::vector<SearchCall> probe_calls() {
  std::lock_guard<std::mutex> g(probe().mu);
  return probe().calls;
}

// ------------------------------------------------------------------ fixture

class DigestTest : public ::testing::Test {
 protected:
  DigestTest() {
    fake_.load_script(Json{{"embeddings", {{"dim", 16}}}, {"default", {{"content", "ok"}}}});
    fake_.start();
    settings_path_ = (dir_.path() / "corvantis.toml").string();
    for (const char* name : {"CV_SUMMARY_TTL_SECONDS", "CV_SUMMARY_MAX_DOCS", "CV_SUMMARY_MAX_DOC_CHARS",
                             "CV_SUMMARY_MAX_TOTAL_CHARS", "CV_SUMMARY_REDUCE_CHUNK", "CV_OPENAI_API_KEY",
                             "LLM_TIMEOUT", "TEMPERATURE", "CV_VECTOR_STORE", "CV_DATA_DIR", "CV_FAISS_INDEX_PATH",
                             "OPENAI_MODEL"}) {
      env_.push_back(std::make_unique<EnvGuard>(name, std::nullopt));
    }
    env_.push_back(std::make_unique<EnvGuard>("OPENAI_API_KEY", "sk-digest-test"));
    env_.push_back(std::make_unique<EnvGuard>("OPENAI_BASE_URL", fake_.base_url()));
    env_.push_back(std::make_unique<EnvGuard>("CV_CONFIG_FILE", settings_path_));
    use_provider("faiss");
    {
      std::lock_guard<std::mutex> g(probe().mu);
      probe().calls.clear();
      probe().before_search = nullptr;
    }
    gistwright::clear_summary_cache();
    Mindmint::set_components(ClientComponents::standard());
    Mindmint::reset();
    // Each case sees the once-per-process warnings and the registered configuration as a process
    // of its own does.
    Mindmint::_forget_shown_warnings();
    agents::tools::clear_module_config();
    VectorStoreFactory::register_provider(
        "digest_probe", [](const utils::AgentConfig& c) { return std::make_shared<ProbeProvider>(c); });
  }
  ~DigestTest() override {
    agents::tools::clear_module_config();
    gistwright::set_clock(nullptr);
    VectorStoreFactory::reset();
    Mindmint::reset();
  }

  void set_env(const std::string& name, const std::optional<std::string>& value) {
    env_.push_back(std::make_unique<EnvGuard>(name, value));
  }

  // Writes the settings file naming the vector-store provider; the next get_provider() builds anew.
  void use_provider(const std::string& name) {
    std::ofstream out(settings_path_, std::ios::trunc);
    out << "LLM_PROVIDER = \"openai\"\nOPENAI_MODEL = \"fake-gpt\"\nDATA_DIR = \"" << dir_.str() << "\"\n"
        << "[VECTOR_STORE]\nPROVIDER = \"" << name << "\"\n";
    out.close();
    VectorStoreFactory::reset();
  }

  // Writes the FAISS index the provider loads (embeddings from the fake service), and returns the
  // texts in the order a search for "*" yields them.
  std::vector<std::string> store(const std::vector<Document>& docs) {
    FaissStore::from_documents(docs, vectorstores::providers::make_openai_embeddings(std::nullopt))
        ->save_local((dir_.path() / "faiss_index").string());
    VectorStoreFactory::reset();
    std::vector<std::string> order;
    FAISSVectorStoreProvider reader(utils::AgentConfig::from_legacy_config());
    for (const auto& d : reader.similarity_search("*", {.k = 100000})) order.push_back(d.page_content);
    fake_.clear_requests();
    return order;
  }

  // What each summarising call of one kind was asked (the text after the prompt's fixed head).
  std::vector<std::string> asked(const std::string& head) const {
    std::vector<std::string> out;
    for (const Json& body : fake_.chat_requests()) {
      const Json& msgs = body.at("messages");
      if (msgs.size() != 1 || msgs[0].value("role", "") != "system") continue;
      const std::string text = msgs[0].value("content", "");
      if (text.rfind(head, 0) == 0) out.push_back(text.substr(head.size()));
    }
    return out;
  }
  std::vector<std::string> map_calls() const { return asked(kMapHead); }
  std::vector<std::string> reduce_calls() const { return asked(kReduceHead); }
  size_t embedding_requests() const {
    size_t n = 0;
    for (const auto& r : fake_.requests()) n += r.path.find("embeddings") != std::string::npos ? 1 : 0;
    return n;
  }
  size_t chat_calls() const { return fake_.chat_requests().size(); }

  TempDir dir_;
  FakeOpenAI fake_;
  std::string settings_path_;
  std::vector<std::unique_ptr<EnvGuard>> env_;
};

std::string join(const std::vector<std::string>& v, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + v[i];
  return out;
}

// Distinct filters that every stored document passes (documents belong to "u1").
Json key_filter(const std::string& name) { return Json{{"user_id", {{"$ne", "not-" + name}}}}; }

bool has_line_starting(const LogCapture& logs, const std::string& prefix, int level = -1) {
  for (const auto& m : logs.messages(kLogger, level)) {
    if (m.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

size_t lines_starting(const LogCapture& logs, const std::string& prefix, int level = -1) {
  size_t n = 0;
  for (const auto& m : logs.messages(kLogger, level)) n += m.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

// ------------------------------------------------------------------ pure helpers

TEST(GistwrightHelpers, TokenEstimateIsCharactersOverFourPlusOne) {
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"", 1}, {"abc", 1}, {"abcd", 2}, {"abcdefgh", 3}, {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 2},  // 4 code points
      {std::string(15995, 'x'), 3999}, {std::string(15996, 'x'), 4000}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(gistwright::estimate_tokens(text), expected) << text.size();
}

TEST(GistwrightHelpers, CacheKeyWritesTheFilterAsSortedCompactAsciiJson) {
  using gistwright::cache_key;
  EXPECT_EQ(cache_key(std::nullopt, std::nullopt), "org=|flt={}");
  EXPECT_EQ(cache_key(Json::object(), std::string("")), "org=|flt={}");
  EXPECT_EQ(cache_key(Json(nullptr), std::nullopt), "org=|flt={}");
  EXPECT_EQ(cache_key(Json::parse(R"({"b":1,"a":{"d":[2,{"z":1,"y":"\u00e9"}],"c":"x y"}})"), std::string("acme")),
            R"(org=acme|flt={"a":{"c":"x y","d":[2,{"y":"\u00e9","z":1}]},"b":1})");
  EXPECT_EQ(cache_key(Json{{"user_id", "u1"}}, std::string("o")),
            cache_key(Json::parse(R"({ "user_id" : "u1" })"), std::string("o")));
  EXPECT_NE(cache_key(Json{{"user_id", "u1"}}, std::string("o")), cache_key(Json{{"user_id", "u2"}}, std::string("o")));
  EXPECT_NE(cache_key(Json{{"user_id", "u1"}}, std::string("o")), cache_key(Json{{"user_id", "u1"}}, std::nullopt));
  EXPECT_NE(cache_key(Json{{"n", 1}}, std::nullopt), cache_key(Json{{"n", "1"}}, std::nullopt));
}

// ------------------------------------------------------------------ the single-call path

// ------------------------------------------------------------------ the digest filter of an identity

TEST(MemoryDigestFilter, OwnItemsOfTheOrganisationOrOrganisationWideItemsWithinTheSecurityLevel) {
  const std::string sys(SYSTEM_USER_ID);
  auto f = memory_digest_filter("u1", "acme", 2);
  ASSERT_TRUE(f);
  struct Item {
    Json meta;
    bool visible;
  };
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
  auto no_level = memory_digest_filter("u1", "acme", std::nullopt);
  EXPECT_TRUE(filter_matches(*no_level, Json{{"user_id", "u1"}, {"org_id", "acme"}, {"role_level", 9}}));
  EXPECT_FALSE(filter_matches(*no_level, Json{{"user_id", "u1"}, {"org_id", "other"}}));
  auto only_org = memory_digest_filter("", "acme", std::nullopt);
  EXPECT_TRUE(filter_matches(*only_org, Json{{"user_id", sys}, {"org_id", "acme"}}));
  EXPECT_FALSE(filter_matches(*only_org, Json{{"user_id", "u1"}, {"org_id", "acme"}}));
  auto negative = memory_digest_filter("u1", "acme", -1);
  EXPECT_FALSE(filter_matches(*negative, Json{{"user_id", "u1"}, {"org_id", "acme"}}));
  EXPECT_TRUE(filter_matches(*negative, Json{{"user_id", "u1"}, {"org_id", "acme"}, {"role_level", -1}}));
  // A fact's mirror names its fact's level and is read by it as any item is.
  EXPECT_FALSE(filter_matches(*f, Json{{"user_id", "u1"}, {"org_id", "acme"}, {"role_level", 5}, {"__kind__", "fact"}}));
  EXPECT_TRUE(filter_matches(*f, Json{{"user_id", "u1"}, {"org_id", "acme"}, {"role_level", 0}, {"__kind__", "fact"}}));
}

// A user id is unique only within its organisation: a digest without one would span every
// organisation the user id appears in, so the filter refuses it (with or without a user).
TEST(MemoryDigestFilter, AnEmptyOrganisationIsRefused) {
  for (const std::string user : {"u1", ""}) {
    for (const std::optional<long long> level : {std::optional<long long>(), std::optional<long long>(0), std::optional<long long>(-1)}) {
      EXPECT_THROW(memory_digest_filter(user, "", level), utils::ValueError) << user;
    }
  }
}

TEST(MemoryDigestFilter, SecurityLevelOfAnIdentity) {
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
  auto filter = memory_digest_filter("1", "alpha", std::nullopt);
  ASSERT_TRUE(filter);
  EXPECT_EQ(summarize_memory(*filter, {.org_id = "alpha"}), "DIGEST");
  ASSERT_EQ(map_calls().size(), 1u);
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

  EXPECT_THAT(map_calls(), ElementsAre(join(order, "\n\n")));
  EXPECT_TRUE(reduce_calls().empty());
  // Model ping + one summarising call; the search embedded the query "*".
  EXPECT_EQ(chat_calls(), 2u);
  ASSERT_EQ(embedding_requests(), 1u);
  for (const auto& r : fake_.requests()) {
    if (r.path.find("embeddings") != std::string::npos) {
      EXPECT_THAT(r.json()["input"].dump(), HasSubstr("\"*\""));
    }
  }
  EXPECT_EQ(logs.count("Store filter: None"), 1u);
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
  for (int i = 0; i < 3; ++i) EXPECT_EQ(summarize_memory(), "ok");
  EXPECT_EQ(logs.count(warning), 1u);
  ASSERT_FALSE(fake_.chat_requests().empty());
  EXPECT_EQ(fake_.chat_requests().back().at("model"), "fake-gpt");

  utils::AgentConfig registered = utils::AgentConfig::from_legacy_config();
  registered.llm.model_name = "registered-gpt";
  agents::tools::set_module_config(registered);
  logs.clear();
  fake_.clear_requests();
  EXPECT_EQ(summarize_memory(), "ok");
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
    const std::string type = c.reduce_calls ? "map_reduce" : "stuff";
    EXPECT_TRUE(has_line_starting(logs, "summary_chain: type=" + type + " took_ms=")) << logs.all_text();
    if (c.reduce_calls) {
      EXPECT_THAT(map_calls(), ElementsAre(order[0], order[1]));
      EXPECT_THAT(reduce_calls(), ElementsAre("ok\n\nok"));
    } else {
      EXPECT_THAT(map_calls(), ElementsAre(order[0] + "\n\n" + order[1]));
    }
  }
}

TEST_F(DigestTest, OneLongDocumentIsOneMapCallAndNoReduce) {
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
    order_ = store({doc("D0" + std::string(5998, '0'), "d0"), doc("D1" + std::string(5998, '1'), "d1"),
                    doc("D2" + std::string(5998, '2'), "d2")});
    ASSERT_EQ(order_.size(), 3u);
    for (const auto& text : order_) {
      fake_.add_rule(Json{{"system_contains", "Summarize the following"}, {"last_message_contains", text.substr(0, 2)}},
                     Json{{"content", "p" + text.substr(1, 1)}});
    }
    for (const auto& text : order_) partials_.push_back("p" + text.substr(1, 1));
  }
  std::vector<std::string> order_;
  std::vector<std::string> partials_;  // the map replies, in document order
};

TEST_F(MapReduceTest, DefaultChunkReducesThreePartialsInOneCall) {
  fake_.add_rule(kReduceMatch, Json{{"content", "combined"}});
  EXPECT_EQ(summarize_memory(), "combined");
  EXPECT_THAT(map_calls(), ElementsAre(order_[0], order_[1], order_[2]));
  EXPECT_THAT(reduce_calls(), ElementsAre(join(partials_, "\n\n")));
}

TEST_F(MapReduceTest, ChunkOfTwoTakesTwoRoundsAndStaysAtTwo) {
  set_env("CV_SUMMARY_REDUCE_CHUNK", "2");
  fake_.add_rule(kReduceMatch, Json{{"content", "r1"}}, 1);
  fake_.add_rule(kReduceMatch, Json{{"content", "r2"}}, 1);
  fake_.add_rule(kReduceMatch, Json{{"content", "final"}}, 1);
  EXPECT_EQ(summarize_memory(), "final");
  EXPECT_THAT(reduce_calls(), ElementsAre(partials_[0] + "\n\n" + partials_[1], partials_[2], "r1\n\nr2"));
}

TEST_F(MapReduceTest, ChunkSettingsBelowTwoAreRaisedToTwoAndEmptyMeansFive) {
  for (const std::string value : {"1", "-7", " +1 "}) {
    SCOPED_TRACE(value);
    EnvGuard chunk("CV_SUMMARY_REDUCE_CHUNK", value);
    EnvGuard ttl("CV_SUMMARY_TTL_SECONDS", "0");
    fake_.clear_requests();
    summarize_memory();
    EXPECT_EQ(reduce_calls().size(), 3u) << "two calls in the first round, one in the second";
  }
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
  fake_.add_rule(kReduceMatch, Json{{"content", "from the third"}});
  LogCapture logs;
  EXPECT_EQ(summarize_memory(), "from the third");
  EXPECT_EQ(reduce_calls().size(), 2u);
  EXPECT_EQ(lines_starting(logs, "summary_reduce: reduce chunk failed: ", spdlog::level::warn), 1u);
  EXPECT_THAT(logs.all_text(), HasSubstr("reduce broke"));
}

TEST_F(MapReduceTest, RoundLimitEndsTheLoopAndKeepsTheFirstPartial) {
  // Every reduce call fails: each round leaves the partials as they were; after ten rounds the
  // first partial is the summary and the others are dropped.
  fake_.add_rule(kReduceMatch, Json{{"status", 503}, {"body", "busy"}});
  LogCapture logs;
  EXPECT_EQ(summarize_memory(), partials_[0]);
  // Chunks 5, 4, 3 hold all three partials (one call each); from round 4 on the chunk is 2 (two calls).
  EXPECT_EQ(reduce_calls().size(), 3u * 1 + 7u * 2);
  EXPECT_EQ(lines_starting(logs, "summary_reduce: reduce chunk failed: ", spdlog::level::warn), 17u);
  EXPECT_FALSE(logs.contains("Summarization chain failed"));
}

TEST_F(DigestTest, MapCallFailuresSkipDocumentsAndAllFailingGivesTheEmptyTextCached) {
  auto order = store({doc("D0" + std::string(5998, '0'), "d0"), doc("D1" + std::string(5998, '1'), "d1"),
                      doc("D2" + std::string(5998, '2'), "d2")});
  gistwright::set_clock([] { return 500.0; });
  // One document's map call fails: it contributes nothing.
  // The reduce prompt will quote the map replies (which echo their prompt): match it first.
  fake_.add_rule(kReduceMatch, Json{{"content", "two left"}});
  fake_.add_rule(Json{{"system_contains", "Summarize the following"}, {"last_message_contains", order[1].substr(0, 2)}},
                 Json{{"status", 500}, {"body", "map broke"}});
  fake_.add_rule(kMapMatch, Json{{"content", "{last_message}"}});
  {
    EnvGuard ttl("CV_SUMMARY_TTL_SECONDS", "0");
    LogCapture logs;
    EXPECT_EQ(summarize_memory(), "two left");
    EXPECT_EQ(map_calls().size(), 3u);
    ASSERT_EQ(reduce_calls().size(), 1u);
    EXPECT_EQ(reduce_calls()[0], kMapHead + order[0] + "\n\n" + kMapHead + order[2]);
    EXPECT_EQ(lines_starting(logs, "summary_map: skipping doc due to error: ", spdlog::level::warn), 1u);
  }
  // Every map call fails: the empty text, not the documents, and it is cached.
  fake_.clear_requests();
  fake_.load_script(Json{{"embeddings", {{"dim", 16}}}, {"rules", Json::array({{{"match", kMapMatch},
                                                                                  {"reply", {{"status", 500}}}}})}});
  LogCapture logs;
  EXPECT_EQ(summarize_memory(Json{{"user_id", "u1"}}), "");
  EXPECT_EQ(map_calls().size(), 3u);
  EXPECT_TRUE(reduce_calls().empty());
  EXPECT_EQ(lines_starting(logs, "summary_map: skipping doc due to error: "), 3u);
  EXPECT_TRUE(has_line_starting(logs, "summary_chain: type=map_reduce took_ms="));
  EXPECT_EQ(logs.count("summary_chain: "), 1u);
  EXPECT_FALSE(logs.contains("Summarization chain failed"));
  fake_.clear_requests();
  EXPECT_EQ(summarize_memory(Json{{"user_id", "u1"}}), "");
  EXPECT_EQ(chat_calls(), 0u) << "answered from the cache";
  EXPECT_EQ(logs.count("summary_cache: hit for org_id=None filter=True"), 1u);
}

// ------------------------------------------------------------------ the summarising fallback

TEST_F(DigestTest, AFailingStuffCallFallsBackToTheTextsJoinedWithLineFeeds) {
  auto order = store({doc("first fact", "a"), doc("second fact", "b")});
  fake_.add_rule(kMapMatch, Json{{"status", 500}, {"body", "model down"}});
  LogCapture logs;
  EXPECT_EQ(summarize_memory(), order[0] + "\n" + order[1]);
  ASSERT_EQ(lines_starting(logs, "Summarization chain failed: ", spdlog::level::warn), 1u);
  EXPECT_THAT(logs.all_text(), HasSubstr("model down"));
  EXPECT_FALSE(has_line_starting(logs, "summary_chain: type="));
}

TEST_F(MapReduceTest, AReduceChunkThatIsNotAnIntegerFallsBackToTheTexts) {
  set_env("CV_SUMMARY_REDUCE_CHUNK", "five");
  LogCapture logs;
  EXPECT_EQ(summarize_memory(), join(order_, "\n"));
  EXPECT_EQ(map_calls().size(), 3u) << "read only after the map step";
  EXPECT_TRUE(reduce_calls().empty());
  EXPECT_EQ(logs.count("Summarization chain failed: invalid literal for int() with base 10: 'five'"), 1u)
      << logs.all_text();
}

TEST_F(DigestTest, ANonIntegerReduceChunkIsNotReadOnTheStuffPath) {
  auto order = store({doc("short one", "a")});
  set_env("CV_SUMMARY_REDUCE_CHUNK", "five");
  fake_.add_rule(kMapMatch, Json{{"content", "fine"}});
  EXPECT_EQ(summarize_memory(), "fine");
}

// ------------------------------------------------------------------ empty retrieval

TEST_F(DigestTest, NothingFoundGivesTheEmptyTextCachedWithoutAModelCall) {
  store({doc("only u1", "a", "u1")});
  gistwright::set_clock([] { return 10.0; });
  LogCapture logs;
  EXPECT_EQ(summarize_memory(Json{{"user_id", "nobody"}}), "");
  EXPECT_TRUE(has_line_starting(logs, "summary: docs=0 org_id=None filter=True took_ms=", spdlog::level::info))
      << logs.all_text();
  EXPECT_EQ(logs.count("Store filter: {'user_id': 'nobody'}"), 1u);
  EXPECT_EQ(chat_calls(), 1u) << "only the model factory's ping";
  EXPECT_EQ(gistwright::summary_cache_size(), 1u);
  fake_.clear_requests();
  EXPECT_EQ(summarize_memory(Json{{"user_id", "nobody"}}), "");
  EXPECT_EQ(fake_.request_count(), 0u);
}

// ------------------------------------------------------------------ the cache and its TTL

TEST_F(DigestTest, AnEntryIsFreshStrictlyBelowTheTtlAndAHitIsNotCutAgain) {
  store({doc("memory text", "a")});
  double now = 1000.0;
  gistwright::set_clock([&now] { return now; });
  fake_.add_rule(kMapMatch, Json{{"content", std::string(40, 's')}});
  EXPECT_EQ(summarize_memory(std::nullopt, {.org_id = std::nullopt}), std::string(40, 's'));
  EXPECT_EQ(map_calls().size(), 1u);

  now = 1089.999;
  LogCapture logs;
  EXPECT_EQ(summarize_memory(std::nullopt, {.max_tokens = 2}), std::string(40, 's')) << "stored text, not cut again";
  EXPECT_EQ(summarize_memory(Json::object(), {.org_id = ""}), std::string(40, 's')) << "same key";
  EXPECT_EQ(map_calls().size(), 1u);
  EXPECT_EQ(logs.count("summary_cache: hit for org_id=None filter=False"), 1u);
  EXPECT_EQ(logs.count("summary_cache: hit for org_id= filter=False"), 1u);

  now = 1090.0;  // exactly the TTL: recomputed, and this call's budget applies
  EXPECT_EQ(summarize_memory(std::nullopt, {.max_tokens = 2}), std::string(8, 's'));
  EXPECT_EQ(map_calls().size(), 2u);

  // A shorter TTL applies at once to the entry stored at 1090.
  now = 1095.0;
  set_env("CV_SUMMARY_TTL_SECONDS", " 5 ");
  summarize_memory();
  EXPECT_EQ(map_calls().size(), 3u);
  now = 1099.5;
  summarize_memory();
  EXPECT_EQ(map_calls().size(), 3u);
}

TEST_F(DigestTest, EveryWayOfGivingNoFilterIsTheSameCall) {
  store({doc("memory text", "a")});
  gistwright::set_clock([] { return 7.0; });
  fake_.add_rule(kMapMatch, Json{{"content", "once"}});
  const Json empty = Json::object();
  const std::optional<Json> absent;
  EXPECT_EQ(summarize_memory(), "once");
  EXPECT_EQ(summarize_memory({}), "once");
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
  EXPECT_EQ(map_calls().size(), 2u);
}

TEST_F(DigestTest, ATtlOfZeroOrLessNeitherLooksUpNorStores) {
  store({doc("memory text", "a")});
  gistwright::set_clock([] { return 5.0; });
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
    EXPECT_EQ(fake_.request_count(), 0u);
    EXPECT_TRUE(logs.messages(kLogger).empty()) << logs.all_text();
    EXPECT_EQ(gistwright::summary_cache_size(), 1u);
  }
  // Integer forms the settings allow: blanks, a sign, underscores, values beyond 64 bits.
  for (const std::string ttl : {" 90 ", "+90", "9_0", "123456789012345678901234567890"}) {
    EnvGuard g("CV_SUMMARY_TTL_SECONDS", ttl);
    EXPECT_NO_THROW(summarize_memory()) << ttl;
  }
}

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
  summarize_memory(key_filter("B"));
  EXPECT_EQ(chat_calls(), 0u) << "B is still served from the cache";
  summarize_memory(key_filter("A"));
  EXPECT_EQ(map_calls().size(), 1u);
  // Many distinct filters over time: the cache holds only what was stored within one TTL.
  for (int i = 0; i < 50; ++i) {
    now = 200.0 + 30.0 * i;
    summarize_memory(key_filter(std::to_string(i)));
  }
  EXPECT_LE(gistwright::summary_cache_size(), 3u);
}

// ------------------------------------------------------------------ limits

TEST_F(DigestTest, LimitSettingsThatAreEmptyOrNotIntegersTakeTheirDefaults) {
  auto order = store({doc("one", "a"), doc("two", "b"), doc("three", "c")});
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
  EXPECT_THAT(map_calls(), ElementsAre(order[0] + "\n\n" + order[1]));
  EXPECT_TRUE(has_line_starting(logs, "summary: docs=2 "));
}

TEST_F(DigestTest, PerDocumentCapCutsEachText) {
  auto order = store({doc(std::string(25, 'L'), "long"), doc("tiny", "short")});
  set_env("CV_SUMMARY_MAX_DOC_CHARS", "10");
  summarize_memory();
  std::vector<std::string> expected;
  for (const auto& t : order) expected.push_back(t.size() > 10 ? t.substr(0, 10) : t);
  EXPECT_THAT(map_calls(), ElementsAre(join(expected, "\n\n")));
}

TEST_F(DigestTest, TotalBudgetCutsTheLastDocumentAndStopsReading) {
  // Three documents; the budget runs out inside the second one in search order.
  auto order = store({doc("aaaaaa", "a"), doc("bbbbbbb", "b"), doc("cccccccc", "c")});
  const size_t budget = order[0].size() + 4;
  set_env("CV_SUMMARY_MAX_TOTAL_CHARS", std::to_string(budget));
  use_provider("digest_probe");
  LogCapture logs;
  summarize_memory(std::nullopt, {.org_id = "acme"});
  EXPECT_THAT(map_calls(), ElementsAre(order[0] + "\n\n" + order[1].substr(0, 4)));
  EXPECT_TRUE(has_line_starting(logs, "summary: docs=2 est_tokens=" + std::to_string(budget / 4 + 1) + " "));
  EXPECT_EQ(probe_calls().size(), 1u) << "budget used up: no global pass";
}

TEST_F(DigestTest, NoDocumentsWithMaxDocsAtZeroOrBelow) {
  store({doc("one", "a"), doc("two", "b")});
  use_provider("digest_probe");
  for (const std::string max_docs : {"0", "-1"}) {
    SCOPED_TRACE(max_docs);
    EnvGuard d("CV_SUMMARY_MAX_DOCS", max_docs);
    EnvGuard ttl("CV_SUMMARY_TTL_SECONDS", "0");
    probe().calls.clear();
    fake_.clear_requests();
    EXPECT_EQ(summarize_memory(std::nullopt, {.org_id = "acme"}), "");
    auto calls = probe_calls();
    ASSERT_EQ(calls.size(), 1u) << "the organisation pass only";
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
      EXPECT_EQ(calls[i].k, 200);
      EXPECT_EQ(calls[i].org_id, c.expected[i].first);
      EXPECT_EQ(calls[i].filter, c.expected[i].second);
    }
    // The FAISS provider serves both scopes from one index: a document found twice counts twice.
    if (calls.size() == 2) {
      EXPECT_THAT(map_calls(), ElementsAre(join(order, "\n\n") + "\n\n" + join(order, "\n\n")));
    } else {
      EXPECT_THAT(map_calls(), ElementsAre(join(order, "\n\n")));
    }
  }
}

TEST_F(DigestTest, NoGlobalPassWhenTheOrganisationPassFilledTheLimits) {
  store({doc("one", "a"), doc("two", "b"), doc("three", "c")});
  use_provider("digest_probe");
  set_env("CV_SUMMARY_TTL_SECONDS", "0");
  struct Case {
    const char* name;
    const char* value;
    size_t searches;
  };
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
  EXPECT_EQ(map_calls()[0].size(), std::string("one").size() + 3 + 5 + 2 * 2);
}

// ------------------------------------------------------------------ retrieval failures

TEST_F(DigestTest, AFailedOrganisationPassStillRunsTheGlobalPass) {
  auto order = store({doc("one", "a"), doc("two", "b")});
  use_provider("digest_probe");
  probe().before_search = [](const SearchOptions& o) {
    if (o.org_id) throw utils::VectorStoreError("org collection unavailable");
  };
  LogCapture logs;
  summarize_memory(std::nullopt, {.org_id = "acme"});
  EXPECT_EQ(probe_calls().size(), 2u);
  EXPECT_THAT(map_calls(), ElementsAre(join(order, "\n\n")));
  const auto warnings = logs.messages(kLogger, spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 1u) << logs.all_text();
  EXPECT_THAT(warnings[0], StartsWith("Provider similarity_search failed on org scope: org collection unavailable\n"));
  EXPECT_THAT(warnings[0], HasSubstr("VectorStoreError"));
}

TEST_F(DigestTest, AFailedGlobalPassKeepsTheOrganisationDocuments) {
  auto order = store({doc("one", "a"), doc("two", "b")});
  use_provider("digest_probe");
  probe().before_search = [](const SearchOptions& o) {
    if (!o.org_id) throw utils::VectorStoreError("global collection unavailable");
  };
  LogCapture logs;
  summarize_memory(std::nullopt, {.org_id = "acme"});
  EXPECT_THAT(map_calls(), ElementsAre(join(order, "\n\n")));
  const auto warnings = logs.messages(kLogger, spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 2u) << logs.all_text();
  EXPECT_EQ(warnings[0], "Provider similarity_search failed on global scope: global collection unavailable");
  EXPECT_THAT(warnings[1], StartsWith("Vector-store retrieval failed: global collection unavailable\n"));
}

TEST_F(DigestTest, AnIncompatibleEmbeddingBackendReachesTheCallerAndNothingIsCached) {
  store({doc("one", "a")});
  use_provider("digest_probe");
  const std::string text = "Milvus similarity_search failed: Embedding function is missing required methods: embed_query";
  probe().before_search = [text](const SearchOptions& o) {
    if (!o.org_id) throw utils::VectorStoreError(text);
  };
  LogCapture logs;
  EXPECT_THROW(summarize_memory(std::nullopt, {.org_id = "acme"}), utils::VectorStoreError);
  EXPECT_EQ(gistwright::summary_cache_size(), 0u);
  EXPECT_TRUE(map_calls().empty());
  EXPECT_EQ(logs.count("Provider similarity_search failed on global scope: " + text), 1u);
  EXPECT_EQ(logs.count("Skipping summarization due to incompatible embedding backend: " + text), 1u);
  EXPECT_EQ(logs.messages(kLogger, spdlog::level::err).size(), 1u);
  EXPECT_FALSE(logs.contains("Vector-store retrieval failed"));

  // In the organisation pass the same error is absorbed by that pass's own guard.
  probe().before_search = [text](const SearchOptions&) { throw utils::VectorStoreError(text); };
  LogCapture logs2;
  EXPECT_EQ(summarize_memory(Json{{"user_id", "u1"}}), "");
  EXPECT_TRUE(has_line_starting(logs2, "Provider similarity_search failed on org scope: " + text));
  EXPECT_EQ(gistwright::summary_cache_size(), 1u);
}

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
  EXPECT_EQ(fake_.request_count(), 0u) << "no search before the model is there";
  EXPECT_EQ(gistwright::summary_cache_size(), 0u);

  // A model that does not answer its verification ping.
  set_env("OPENAI_API_KEY", "sk-digest-test");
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
    const std::string text = messages.at(0).text();
    if (text.find(marker_) != std::string::npos) throw utils::RequestCancelled("u1", "t1");
    return core::AIMessage("fine");
  }

 private:
  std::string marker_;
};

TEST_F(DigestTest, RequestCancelledPassesThroughEveryHandler) {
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
    Mindmint::reset();
    LogCapture logs;
    EXPECT_THROW(summarize_memory(), utils::RequestCancelled);
    EXPECT_TRUE(logs.messages(kLogger, spdlog::level::warn).empty()) << logs.all_text();
    EXPECT_TRUE(has_line_starting(logs, "summary: docs=2 ")) << "the retrieval ran";
  }
  // Retrieval side: both passes and the factory's own guard.
  Mindmint::set_components(ClientComponents::standard());
  Mindmint::reset();
  for (bool in_org_pass : {true, false}) {
    SCOPED_TRACE(in_org_pass);
    probe().before_search = [in_org_pass](const SearchOptions& o) {
      if (o.org_id.has_value() == in_org_pass) throw utils::RequestCancelled("u1", "t1");
    };
    LogCapture logs;
    EXPECT_THROW(summarize_memory(std::nullopt, {.org_id = "acme"}), utils::RequestCancelled);
    EXPECT_TRUE(logs.messages(kLogger, spdlog::level::warn).empty()) << logs.all_text();
  }
  // Model factory side.
  ClientComponents comps = ClientComponents::standard();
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
  summarize_memory();  // builds the model and the provider
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 20; ++i) {
        const std::string out = summarize_memory(key_filter(std::to_string((t + i) % 4)));
        if (out != "shared") ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(gistwright::summary_cache_size(), 5u);
  EXPECT_LE(map_calls().size(), 1u + 8u * 4u) << "at most one summary per thread and key before the cache holds it";
}

}  // namespace
}  // namespace corvantis::agents::memory
