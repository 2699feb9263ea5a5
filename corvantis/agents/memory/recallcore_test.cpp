// Tests of the memory base: construction through the factories and the caching layer, item ids,
// the add path with its duplicate rule, searches, facts and the summary. Options reaching the
// layer below are read from the recording stand-ins; stored data from the real FAISS provider and
// DuckDB fact graph.
#include "corvantis/agents/memory/recallcore.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/tiers_test_env.hpp"
#include "corvantis/cache/stashmere.hpp"
#include "corvantis/common/hashing.hpp"
#include "corvantis/common/exceptions.hpp"
#include "testing/log_capture.hpp"

namespace corvantis::agents::memory {
namespace {

using testing::LogCapture;
namespace fs = std::filesystem;
using tiers_test::eventually;
using tiers_test::TierTest;
// Error-level checks read this one logger even for subclasses: FailingTier changes the name inside
// the message, not the logger.
constexpr const char* kLogger = kRecallcoreLoggerName;

// A tier whose write step fails with a chosen error.
class FailingTier : public Recallcore {
 public:
  // The callable is expected to throw. If it returned, the add would go on as though the write had
  // succeeded.
  FailingTier(const std::string& root, std::function<void()> fail) : Recallcore(root), fail_(std::move(fail)) {}
  std::string class_name() const override { return "FailingTier"; }
  void _add_to_vectorstore(const std::vector<core::Document>&, const std::vector<std::string>&,
                           const ItemOptions&) override {
    // Runs in place of the base write, so nothing reaches the recording store; the exception
    // travels up into add_semantic_item, which sorts it into duplicate or error.
    fail_();
  }

 private:
  std::function<void()> fail_;
};

// A tier whose base metadata is not a mapping.
class BrokenMetadataTier : public Recallcore {
 public:
  using Recallcore::Recallcore;
  // A JSON array instead of an object, which add_semantic_item has to refuse with a TypeError
  // before it writes.
  Json _get_base_metadata() const override { return Json::array({"x"}); }
};

// Each test picks its backend with use_recording() or use_faiss() before it builds a tier, because
// the tier takes its store and graph while it is constructed.
class RecallcoreTest : public TierTest {};

// A tier of a data directory asks for that directory's one graph, and the first time in the
// process for the graphs earlier versions kept in the tiers' own directories, to be merged.
TEST(TierGraphConfig, OneGraphPerDataDirectoryAndTheOlderTierGraphsOnce) {
  testing::TempDir tmp;
  const fs::path data = tmp.path() / "data";
  for (const fs::path& dir : {data / "personvault" / "alice" / "kgraph", data / "guildvault" / "acme" / "kgraph",
                              data / "commonvault" / "kgraph", data / "personvault" / "bob" / "kgraph"}) {
    fs::create_directories(dir);
    // An empty file is enough: the presence of kgraph.duckdb decides whether a directory is listed
    // for merging, not its content. Bob gets the directory without the file and must be left out.
    if (dir.parent_path().filename() != "bob") std::ofstream(dir / "kgraph.duckdb") << "";
  }
  const std::string root = (data / "personvault" / "carol").string();
  // The trailing "/./" spells the same data directory differently; PERSIST_DIR must still come out
  // as the plain data/kgraph.
  const Json config = tier_graph_config(root, data.string() + "/./");
  EXPECT_EQ(config["DATA_DIR"], root);
  EXPECT_EQ(config["PERSIST_DIR"], (data / "kgraph").string());
  std::vector<std::string> from = config["MERGE_FROM"].get<std::vector<std::string>>();
  // Directory listings come in no fixed order, so the list is sorted before it is compared with
  // the alphabetical one below.
  std::sort(from.begin(), from.end());
  EXPECT_EQ(from, (std::vector<std::string>{(data / "commonvault" / "kgraph").string(),
                                            (data / "guildvault" / "acme" / "kgraph").string(),
                                            (data / "personvault" / "alice" / "kgraph").string()}));
  // Looked for once per data directory, however it is spelt.
  const Json again = tier_graph_config((data / "guildvault" / "x").string(), data.string());
  EXPECT_EQ(again["PERSIST_DIR"], (data / "kgraph").string());
  // Depends on the call above having run first in this process: that call used up the one lookup
  // for this data directory, so the key is absent, not an empty list.
  EXPECT_FALSE(again.contains("MERGE_FROM"));
  // Without a data directory no PERSIST_DIR is set here; the construction test below shows the
  // graph then ending up in the root's own kgraph directory.
  EXPECT_EQ(tier_graph_config(root, std::nullopt), (Json{{"DATA_DIR", root}}));
}

TEST_F(RecallcoreTest, ConstructionCreatesTheDirectoryAndWrapsTheFactoryObjects) {
  LogCapture logs;
  use_recording();
  // None of the three levels exists yet, so the constructor has to create the parents as well.
  const std::string root = (tmp_.path() / "a" / "b" / "c").string();
  Recallcore base(root);
  EXPECT_TRUE(fs::is_directory(root));
  EXPECT_EQ(base.root(), root);
  // An omitted prefix stays unset, and the log line shows it as None.
  EXPECT_FALSE(base.hash_prefix());
  EXPECT_EQ(base.remote_provider(), recorder_);
  ASSERT_TRUE(base.caching_provider());
  EXPECT_EQ(base.caching_provider()->remote(), recorder_);
  // The cast only brings both pointers to one type for the comparison. Equality means the tier
  // talks to the caching wrapper and reaches the recorder through it, not directly.
  EXPECT_EQ(base.vs_provider(), std::static_pointer_cast<vectorstores::VectorStore>(base.caching_provider()));
  EXPECT_EQ(base.caching_graph()->remote(), graph_);
  EXPECT_EQ(base.kg(), std::static_pointer_cast<kgraph::KGraphBase>(base.caching_graph()));
  // Must stop the test when empty, since back() on an empty list is undefined.
  ASSERT_FALSE(graph_->configs().empty());
  EXPECT_EQ(graph_->configs().back()["DATA_DIR"], root);
  EXPECT_EQ(graph_->configs().back()["PERSIST_DIR"], root + "/kgraph");  // no data directory: the root's own graph
  EXPECT_EQ(logs.count("Recallcore initialized at " + root + " with prefix None"), 1u);

  // An existing directory is fine; a second object shares both wrappers.
  Recallcore again(root, {.hash_prefix = "P"});
  // Equal pointers mean that tiers with different prefixes on one root share a single cache, so
  // their items are kept apart by id alone.
  EXPECT_EQ(again.caching_provider(), base.caching_provider());
  EXPECT_EQ(again.caching_graph(), base.caching_graph());
  EXPECT_EQ(logs.count("Recallcore initialized at " + root + " with prefix P"), 1u);
}

TEST_F(RecallcoreTest, ConstructionFailuresReachTheCaller) {
  use_recording();
  // A regular file stands where a parent directory is needed, so creating "plain-file/tier" must
  // fail, and the filesystem error leaves the constructor unchanged.
  const fs::path file = tmp_.path() / "plain-file";
  { std::ofstream(file) << "x"; }
  EXPECT_THROW({ Recallcore r((file / "tier").string()); }, fs::filesystem_error);

  utils::AgentConfig c = config("no-such-provider");
  // Has to be registered before the tier is built: the provider name is looked up during
  // construction, and an unknown one raises ValueError there.
  tools::set_module_config(c);
  EXPECT_THROW({ Recallcore r((tmp_.path() / "t").string()); }, utils::ValueError);
}

TEST_F(RecallcoreTest, ItemIdsAreTheDigestOfPrefixBarAndText) {
  use_recording();
  const std::string root = (tmp_.path() / "r").string();
  // An unset and an empty prefix are built side by side because they must give the same digest,
  // without a leading bar.
  Recallcore none(root), empty(root, {.hash_prefix = ""}), prefixed(root, {.hash_prefix = "P"});
  struct Case {
    const Recallcore& tier;
    std::string text;
    std::string content;
  } cases[] = {
      {none, "T", "T"}, {empty, "T", "T"}, {prefixed, "T", "P|T"}, {prefixed, "", "P|"}, {none, " T ", " T "},
  };
  // With prefix "P" and text "T" the digest is of "P|T"; with an empty text it is of "P|". The
  // text is not trimmed, so " T " and "T" have different ids.
  for (const auto& c : cases) EXPECT_EQ(c.tier._det_id(c.text), core::sha256_hex(c.content)) << c.content;
}

TEST_F(RecallcoreTest, AddStampsTheBaseMetadataAndWritesWithoutUpdates) {
  use_recording();
  LogCapture logs;
  Recallcore base((tmp_.path() / "r").string(), {.hash_prefix = "P"});
  // The old created_at is there to be overridden: the tier's own stamp has to win over the
  // caller's, while topic has to survive.
  const Json caller = {{"created_at", "1999-01-01T00:00:00+00:00"}, {"topic", "x"}};
  const std::string id = base.add_semantic_item("hello", caller);
  // The id of the tier's scope (none here), its prefix, the level and the text.
  EXPECT_EQ(id, core::sha256_hex(std::string("memory-item/2\n2:{}1:P1:0hello")));
  // In the digested text above, the parts before the text carry their length: "2:{}" is the empty
  // scope, "1:P" the prefix and "1:0" the level, followed by "hello". The lengths keep
  // neighbouring parts from running into each other. An add without a level therefore uses level
  // 0.
  EXPECT_EQ(id, base._item_id("hello", 0));
  EXPECT_EQ(caller["created_at"], "1999-01-01T00:00:00+00:00") << "the caller's mapping is never changed";
  EXPECT_EQ(base.add_semantic_item("plain"), base._item_id("plain", 0));
  EXPECT_EQ(base.add_semantic_item("empty", Json::object()), base._item_id("empty", 0));
  EXPECT_EQ(logs.count("Recallcore semantic item added id=" + id), 1u);

  // The flush writes documents of equal options in one call.
  auto written = [&] {
    // Keyed by text, each document paired with the options of the call that carried it, so the
    // checks do not depend on how the flush grouped the documents. Two documents of equal text
    // would overwrite each other here.
    std::map<std::string, std::pair<core::Document, Json>> out;
    for (const auto& c : recorder_->calls("add_documents"))
      for (const auto& d : c.docs) out[d.page_content] = {d, c.options};
    return out;
  };
  // Adds return before the store is written, so the test polls. Going on with fewer than three
  // documents would make the docs[0] lookups below read from empty lists.
  ASSERT_TRUE(eventually([&] { return written().size() == 3; }));
  std::map<std::string, testing::RecordedCall> by_text;
  for (const auto& [text, entry] : written()) {
    // Rebuilt as one call per text, so that later checks can read docs[0] and the options without
    // knowing the batches.
    by_text[text] = testing::RecordedCall{"add_documents", "", entry.second, {entry.first}};
    EXPECT_EQ(entry.second["allow_update"], false);
    // An option the caller left unset is missing from the call, not passed as null or an empty
    // text.
    EXPECT_FALSE(entry.second.contains("org_id"));
  }
  const Json& meta = by_text["hello"].docs[0].metadata;
  EXPECT_EQ(meta["topic"], "x");
  EXPECT_NE(meta["created_at"], "1999-01-01T00:00:00+00:00");
  // The wrapper stores the returned id in the metadata too, so a document can be traced back to
  // it.
  EXPECT_EQ(meta["__doc_id__"], id);
  // Only the type is checked, because a batched call may hold the ids of several documents.
  EXPECT_TRUE(by_text["hello"].options["ids"].is_array());
  // Absent metadata and an empty mapping store the same keys: the tier's own (and the wrapper's id).
  std::vector<std::string> keys_plain, keys_empty;
  for (auto it = by_text["plain"].docs[0].metadata.begin(); it != by_text["plain"].docs[0].metadata.end(); ++it)
    keys_plain.push_back(it.key());
  for (auto it = by_text["empty"].docs[0].metadata.begin(); it != by_text["empty"].docs[0].metadata.end(); ++it)
    keys_empty.push_back(it.key());
  // The order is compared as well. "_" sorts before "c", so this holds only because Json keeps
  // keys in insertion order: the tier's stamp comes first and the wrapper's id after it.
  EXPECT_EQ(keys_plain, (std::vector<std::string>{"created_at", "__doc_id__"}));
  EXPECT_EQ(keys_empty, keys_plain);
}

TEST_F(RecallcoreTest, AddHandsOnOptionsAndRefusesClashingOnes) {
  use_recording();
  LogCapture logs;
  Recallcore base((tmp_.path() / "r").string());
  // Json() is null and stands for absent metadata. The extra mapping arrives below as one nested
  // value under "extra", not spread over the options.
  base.add_semantic_item("with options", Json(), {.org_id = "o9", .extra = Json{{"note", 1}}});
  ASSERT_TRUE(eventually([&] { return recorder_->calls("add_documents").size() == 1; }));
  const auto call = recorder_->calls("add_documents")[0];
  EXPECT_EQ(call.options["org_id"], "o9");
  EXPECT_EQ(call.options["extra"], (Json{{"note", 1}}));

  // The tier sets these two arguments itself, so a caller's extra with the same name would give
  // them twice. The value does not matter; the name alone causes the refusal.
  for (const char* clash : {"ids", "allow_update"}) {
    logs.clear();
    EXPECT_THROW(base.add_semantic_item("clash", Json(), {.extra = Json{{clash, true}}}), utils::TypeError) << clash;
    const auto errors = logs.messages(kLogger, spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    // rfind with position 0 tests for a prefix, so the message may go on after the quoted name.
    EXPECT_EQ(errors[0].rfind("Error adding semantic item in Recallcore: add_documents() got multiple values for "
                              "keyword argument '" + std::string(clash) + "'",
                              0),
              0u)
        << errors[0];
  }
  // Metadata that is no mapping fails before any work, unlogged.
  logs.clear();
  EXPECT_THROW(base.add_semantic_item("bad", Json::array({1})), utils::TypeError);
  BrokenMetadataTier broken((tmp_.path() / "b").string());
  // Here the caller's metadata is fine and the subclass's own is not; both routes have to end in
  // the same TypeError.
  EXPECT_THROW(broken.add_semantic_item("bad"), utils::TypeError);
  EXPECT_TRUE(logs.messages(kLogger, spdlog::level::err).empty());
}

TEST_F(RecallcoreTest, OnlyARefusedExistingIdCountsAsADuplicate) {
  use_recording();
  // The third case is also a ValueError, so the type alone does not make a duplicate; the text has
  // to say that the ids already exist. Both wordings, "already exist" and "already exists", count.
  struct Case {
    std::function<void()> fail;
    bool duplicate;
    std::string error_text;
  } cases[] = {
      {[] { throw utils::ValueError("Document ids already exist: ['x']"); }, true, ""},
      {[] { throw utils::ValueError("Some ids already exists"); }, true, ""},
      {[] { throw utils::ValueError("role_level is not an integer"); }, false,
       "Error adding semantic item in FailingTier: role_level is not an integer"},
      {[] { throw std::runtime_error("disk full"); }, false, "Error adding semantic item in FailingTier: disk full"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, since all of them log under the same class name and the same
    // item id.
    LogCapture logs;
    FailingTier tier((tmp_.path() / "f").string(), c.fail);
    // Computed beforehand, because an add that throws returns no id to compare the log lines with.
    const std::string id = tier._item_id("text", 0);
    if (c.duplicate) {
      // A duplicate looks like a success to the caller: the same id comes back and nothing is
      // thrown.
      EXPECT_EQ(tier.add_semantic_item("text"), id);
      EXPECT_EQ(logs.count("FailingTier semantic item duplicate ignored id=" + id), 1u);
      EXPECT_TRUE(logs.messages(kLogger, spdlog::level::err).empty());
    } else {
      // The error is logged once and then thrown on, so the caller still learns that nothing was
      // stored.
      EXPECT_ANY_THROW(tier.add_semantic_item("text"));
      const auto errors = logs.messages(kLogger, spdlog::level::err);
      ASSERT_EQ(errors.size(), 1u) << c.error_text;
      EXPECT_EQ(errors[0].rfind(c.error_text, 0), 0u) << errors[0];
      EXPECT_EQ(logs.count("FailingTier semantic item duplicate ignored id=" + id), 0u);
    }
    // Holds for both outcomes: "added" is logged only after a write that did not throw.
    EXPECT_EQ(logs.count("FailingTier semantic item added id=" + id), 0u);
  }
}

TEST_F(RecallcoreTest, SearchFactsAndSummaryPassTheirOptionsDown) {
  use_recording();
  LogCapture logs;
  // The recorder gives these hits to every search, whatever the query, until the list is changed.
  recorder_->scored = {{core::Document{"first", Json::object(), "a"}, 0.9}, {core::Document{"second", Json::object(), "b"}, 0.8}};
  Recallcore base((tmp_.path() / "r").string());
  // Only the texts are returned, in the store's order; the scores are dropped.
  EXPECT_EQ(base.semantic_search("q"), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(logs.count("Recallcore search 'q' hits=2"), 1u);
  const Json filter = {{"topic", "x"}};
  base.semantic_search("q2", {.caller_role_level = 3, .k = 1, .filter = filter, .org_id = "o1", .user_id = "u1"});
  const auto searches = recorder_->calls("similarity_search");
  ASSERT_EQ(searches.size(), 2u);
  // Memory items only: the fact mirrors sharing the store are excluded by every search.
  const Json not_fact = {{"$not", {{"__kind__", "fact"}}}};
  // With no options given, k falls back to 10 and the unset ones leave no key behind.
  EXPECT_EQ(searches[0].options, (Json{{"k", 10}, {"filter", not_fact}}));
  // A caller's filter is joined to the exclusion with $and and does not replace it, so no caller
  // can bring fact mirrors into the results.
  EXPECT_EQ(searches[1].options, (Json{{"k", 1}, {"org_id", "o1"}, {"filter", {{"$and", {filter, not_fact}}}},
                                       {"caller_role_level", 3}, {"user_id", "u1"}}));

  recorder_->scored.clear();
  EXPECT_TRUE(base.semantic_search("nothing").empty());
  EXPECT_EQ(logs.count("Recallcore search 'nothing' hits=0"), 1u);

  // The base adds no ids to a fact search: the graph wrapper refuses it, and so does summary.
  EXPECT_THROW(base.fact_search("f"), utils::TypeError);
  // summary calls fact_search without ids, so on the plain base it fails in the same way.
  EXPECT_THROW(base.summary(), utils::TypeError);
  graph_->hits = {Json{{"subject", "s"}, {"predicate", "p"}, {"object", "o"}, {"score", 1.0}}};
  EXPECT_EQ(base.fact_search("f", {.user_id = "u", .org_id = "o"}), graph_->hits);
  const auto graph_searches = graph_->calls("search");
  // One call, not three: the two refused requests above stopped at the wrapper and never reached
  // the graph.
  ASSERT_EQ(graph_searches.size(), 1u);
  EXPECT_EQ(graph_searches[0].options, (Json{{"user_id", "u"}, {"org_id", "o"}, {"k", 10}}));
}

// A tier that scopes its fact search, to see summary go through the overrides.
class ScopedTier : public Recallcore {
 public:
  using Recallcore::Recallcore;
  std::vector<Json> fact_search(const std::string& query, const FactSearchOptions& options) override {
    // Replaces whatever ids the caller gave with fixed ones and passes k through, so the size
    // asked of summary stays visible in the recorded call.
    return Recallcore::fact_search(query, {.k = options.k, .user_id = "u", .org_id = "o"});
  }
};

TEST_F(RecallcoreTest, SummaryIsTwoSearchesForStarThroughTheObject) {
  use_recording();
  recorder_->scored = {{core::Document{"doc", Json::object(), "a"}, 0.9}};
  graph_->hits = {Json{{"subject", "s"}}};
  ScopedTier tier((tmp_.path() / "r").string());
  const Json s = tier.summary();
  // Succeeds only because summary calls fact_search virtually; a direct call of the base version
  // would throw TypeError, as the test above shows.
  EXPECT_EQ(s, (Json{{"docs", {"doc"}}, {"facts", graph_->hits}}));
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"docs", "facts"}));
  // The one argument sets k for both searches; without it both use 5, not the default of 10 that
  // direct searches have.
  tier.summary(3);
  const auto searches = recorder_->calls("similarity_search");
  ASSERT_EQ(searches.size(), 2u);
  EXPECT_EQ(searches[0].query, "*");
  EXPECT_EQ(searches[0].options["k"], 5);
  EXPECT_EQ(searches[1].options["k"], 3);
  const auto facts = graph_->calls("search");
  ASSERT_EQ(facts.size(), 2u);
  EXPECT_EQ(facts[0].query, "*");
  EXPECT_EQ(facts[0].options["k"], 5);
  EXPECT_EQ(facts[1].options["k"], 3);
}

TEST_F(RecallcoreTest, FactsCarryTheBaseMetadataAndAFreshTime) {
  use_recording();
  LogCapture logs;
  ScopedTier tier((tmp_.path() / "r").string());
  const std::string first = tier.upsert_fact("alice", "works_at", "acme");
  // Keeps the two created_at stamps apart. The fact id covers that time, so equal stamps would
  // give equal ids and fail the next check.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const std::string second = tier.upsert_fact("alice", "works_at", "acme");
  EXPECT_NE(first, second) << "the wrapper's fact id covers created_at";
  // The line says Recallcore because ScopedTier does not override class_name().
  EXPECT_EQ(logs.count("Recallcore fact upsert id=" + first), 1u);
  ASSERT_TRUE(eventually([&] { return graph_->calls("upsert_fact").size() == 2; }));
  const Json meta = graph_->calls("upsert_fact")[0].options["metadata"];
  // Nothing but the time is added: a tier without a scope of its own contributes no other keys.
  ASSERT_EQ(meta.size(), 1u);
  EXPECT_TRUE(meta.contains("created_at"));
}

TEST_F(RecallcoreTest, ScoresBecomeHigherIsBetter) {
  struct Case {
    double score;
    bool distance;
    // Distances become 1 / (1 + d), so 0 gives 1.0 and 3 gives 0.25. Similarities pass through
    // unchanged, negative ones included.
    double expected;
  } cases[] = {{0.0, true, 1.0}, {1.0, true, 0.5}, {3.0, true, 0.25}, {0.7, false, 0.7}, {-0.2, false, -0.2}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(similarity_from_score(c.score, c.distance), c.expected);
}

TEST_F(RecallcoreTest, ItemsReachTheFaissStoreAndFactsTheGraph) {
  use_faiss();
  Recallcore base((tmp_.path() / "r").string(), {.hash_prefix = "P"});
  const std::string id = base.add_semantic_item("stored through the wrapper", Json{{"org_id", "o1"}, {"user_id", "u1"}});
  // The repeat comes without metadata and still gets the same id, so the item's metadata is not
  // part of the digest.
  EXPECT_EQ(base.add_semantic_item("stored through the wrapper"), id) << "a repeat keeps its id";
  ASSERT_TRUE(eventually([&] { return saved({id}).size() == 1; }));
  // The first write's metadata is still there after the repeat, which carried no user_id.
  EXPECT_EQ(saved({id})[0].metadata["user_id"], "u1");
  EXPECT_EQ(base.semantic_search("stored through the wrapper", {.org_id = "o1", .user_id = "u1"}),
            (std::vector<std::string>{"stored through the wrapper"}));
}

}  // namespace
}  // namespace corvantis::agents::memory
