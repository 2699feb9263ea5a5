// Tests of the DuckDB fact graph's mirrors in the vector store: written again at start when the
// store lacks them, clamped, and their failures classified.
#include "corvantis/kgraph/providers/duckdb_sqlite/triplefold.hpp"

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvantis/kgraph/providers/duckdb_sqlite/triplefold_test_support.hpp"

namespace corvantis::kgraph::providers::duckdb_sqlite {
namespace {

using namespace triplefold_testing;

// ==================================================================== mirrors

TEST_F(GraphTest, UpsertStoresRowAndMirrorsTheFact) {
  corvantis::testing::LogCapture logs;
  // The bytes \xc3\xa9 are one UTF-8 character, é, so the lengths, the stored JSON and the mirror
  // are checked with text where bytes and characters differ.
  Json meta = md({{"user_id", "u1"}, {"org_id", "o1"}, {"graph_slice_id", "s\xc3\xa9"}, {"n", 2}});
  const std::string subject = repeat("S", 50);
  const std::string id = graph->upsert_fact(subject, "works_at", "acm\xc3\xa9", meta);
  EXPECT_EQ(id, Graph::det_id(subject, "works_at", "acm\xc3\xa9", "u1", "o1"));
  // The log line shortens what it shows: the id to 12 characters and the subject from 50 to 40.
  // The object length counts characters, so "acmé" gives 4 although it takes 5 bytes.
  EXPECT_EQ(logs.messages(kLogger, kDebug),
            std::vector<std::string>{"upsert_fact: id=" + id.substr(0, 12) + " user=u1 org=o1 subj=" + repeat("S", 40) +
                                     " pred=works_at obj_len=4"});

  auto rows = graph->conn()->query("SELECT id, subject, predicate, obj, user_id, org_id, metadata FROM facts");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0].as_text(), id);
  EXPECT_EQ(rows[0][3].as_text(), "acm\xc3\xa9");
  EXPECT_EQ(rows[0][4].as_text(), "u1");
  EXPECT_EQ(rows[0][5].as_text(), "o1");
  EXPECT_EQ(rows[0][6].as_text(), R"({"user_id":"u1","org_id":"o1","graph_slice_id":"s\u00e9","n":2})");
  const int64_t now = db::Timestamp::now().micros;
  // The creation time is in microseconds; the tolerance is five minutes, 300,000,000 of them, on
  // either side of now.
  EXPECT_LT(std::llabs(created_at_micros(*graph, id) - now), 5 * 60 * 1'000'000LL);

  auto docs = store->documents();
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].page_content, subject + "|works_at|acm\xc3\xa9");
  // The mirror shares the row's id, which is what lets a start find missing mirrors by looking up
  // row ids in the store.
  EXPECT_EQ(docs[0].id, id);
  // The caller's metadata, with the fact's level and the mark of a fact's mirror.
  Json mirrored = meta;
  mirrored["role_level"] = 0;
  mirrored["__kind__"] = "fact";
  EXPECT_EQ(docs[0].metadata, mirrored);
}

// The table is the truth: each start writes again the mirrors the store lacks, in the scope and
// with the mark of the row, so that the facts are found; a store that fails is logged and the
// graph starts all the same (the next start tries again).
TEST_F(GraphTest, MirrorsTheStoreLacksAreWrittenAgainAtStart) {
  const std::string kept = graph->upsert_fact("alice", "likes", "tea", md({{"user_id", "u1"}, {"org_id", "o1"}, {"v", "1"}}));
  const std::string lost = graph->upsert_fact("alice", "likes", "coffee", md({{"user_id", "u1"}, {"org_id", "o1"}}));
  const std::string other = graph->upsert_fact("bob", "likes", "milk", md({{"user_id", "u2"}, {"org_id", "o2"}}));
  // Deleting straight from the store leaves the three rows in the table, so two facts are now
  // without a mirror.
  ASSERT_EQ(store->delete_({lost, other}), 2u);
  const auto before = store->get_by_ids({kept});
  ASSERT_EQ(before.size(), 1u);

  // The order of the cases matters. The failing start leaves the one kept mirror, and so two still
  // missing for the working start to write, which makes three. The other way round, the failing
  // case would have nothing to add and would log no failure.
  struct Case {
    const char* name;
    bool failing;
    std::size_t mirrors;
  } cases[] = {{"the store fails", true, 1}, {"the store works", false, 3}};
  for (const auto& c : cases) {
    // Only adding fails here; lookups still work. The refused batch is tried again fact by fact,
    // and the first of those failures is rethrown and ends the repair with a warning.
    if (c.failing) store->set_add_hook([](const std::vector<Document>&) { throw utils::Error("store down"); });
    else store->set_add_hook(nullptr);
    // Without this, create could hand back the graph already made and no start would run.
    Graph::_forget_instance();
    corvantis::testing::LogCapture logs;
    auto again = Graph::create(dir.str());
    ASSERT_NE(again.get(), graph.get()) << c.name;
    EXPECT_EQ(store->documents().size(), c.mirrors) << c.name;
    EXPECT_EQ(logs.contains("writing the missing mirrors of facts failed", kWarn), c.failing) << c.name;
    // Facts are counted after their chunk is written, so a failed chunk leaves the count at zero
    // and this line is not logged.
    EXPECT_EQ(logs.contains("DuckSqliteGraph: wrote the missing mirrors of 2 facts", kInfo), !c.failing) << c.name;
  }
  const auto found = graph->search("bob likes milk", {.user_id = "u2", .org_id = "o2", .k = 5});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["object"], "milk");
  const auto docs = store->get_by_ids({lost, kept});
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0].page_content, "alice|likes|coffee");
  EXPECT_EQ(docs[0].metadata, (md({{"user_id", "u1"}, {"org_id", "o1"}, {"role_level", 0}, {"__kind__", "fact"}})));
  EXPECT_EQ(docs[1].metadata, before[0].metadata) << "a mirror the store holds is left as it is";
  // A start with every mirror in place writes none.
  Graph::_forget_instance();
  corvantis::testing::LogCapture logs;
  Graph::create(dir.str());
  // The substring occurs both in the message for mirrors written and in the one for a failed
  // repair, so this rules out either.
  EXPECT_FALSE(logs.contains("missing mirrors"));
  EXPECT_EQ(store->documents().size(), 3u);
}

// A mirror written again names the row's level, whatever the row's metadata says.
TEST_F(GraphTest, AMirrorWrittenAgainAtStartNamesTheRowsLevel) {
  const std::string id =
      graph->upsert_fact("zeus", "budget", "5M", md({{"user_id", "alice"}, {"org_id", "acme"}, {"role_level", 5}}));
  // The level is taken out of the metadata but stays in the row's own column, so the two now
  // disagree: 5 in the row, none in the JSON.
  graph->conn()->execute("UPDATE facts SET metadata = '{\"user_id\":\"alice\",\"org_id\":\"acme\"}' WHERE id = ?", {id});
  ASSERT_EQ(store->delete_({id}), 1u);
  Graph::_forget_instance();
  auto again = Graph::create(dir.str());
  const auto docs = store->get_by_ids({id});
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].metadata["role_level"], 5);
  // The level reaches the search: without max_level the level 5 fact stays hidden, while a
  // max_level of 5 includes it, so the bound is inclusive.
  EXPECT_TRUE(again->search("zeus budget", {.user_id = "alice", .org_id = "acme", .k = 5}).empty());
  EXPECT_EQ(again->search("zeus budget", {.user_id = "alice", .org_id = "acme", .k = 5, .max_level = 5}).size(), 1u);
}

TEST_F(GraphTest, LargeMetadataIsStoredWholeButMirroredClamped) {
  Json meta = md({{"user_id", "u1"}, {"org_id", "o1"}, {"code_content", repeat("c", 100000)}});
  const std::string id = graph->upsert_fact("f", "defines", "g", meta);
  auto stored = Json::parse(graph->conn()->query_value("SELECT metadata FROM facts")->as_text());
  EXPECT_EQ(stored["code_content"].get<std::string>().size(), 100000u);
  auto docs = store->get_by_ids({id});
  ASSERT_EQ(docs.size(), 1u);
  // The 100,000 characters are cut to 50,000 and an ellipsis is added, so the mirrored value is
  // 50,001 characters long.
  EXPECT_EQ(docs[0].metadata["code_content"].get<std::string>(), repeat("c", 50000) + "\u2026");
}

TEST_F(GraphTest, MirrorFailuresAreClassifiedLoggedAndSwallowed) {
  struct Case {
    std::function<void()> raise;
    int level;
    std::string text;  // with {id} for the fact id
    // True where the entry is logged with its exception, which adds further lines after the
    // message.
    bool traceback;
  };
  // The type of the exception is decided before its wording. "Duplicate primary key" is a
  // ValueError and matches in lower case, so it is a debug line; "already closed" has a matching
  // word too, but as a VectorStoreError it goes to the general handler and is logged as an error.
  const std::vector<Case> cases{
      {[] { throw utils::ValueError("Collection does not exist"); }, kDebug,
       "upsert_fact: duplicate id {id} in vector store (expected): Collection does not exist", false},
      {[] { throw utils::ValueError("Duplicate primary key"); }, kDebug,
       "upsert_fact: duplicate id {id} in vector store (expected): Duplicate primary key", false},
      {[] { throw utils::ValueError("dimension mismatch"); }, kWarn,
       "upsert_fact: unexpected ValueError adding to vector store: dimension mismatch", true},
      {[] { throw std::runtime_error("connection reset"); }, kErr,
       "upsert_fact: failed to add fact {id} to vector store: connection reset", true},
      {[] { throw utils::VectorStoreError("already closed"); }, kErr,
       "upsert_fact: failed to add fact {id} to vector store: already closed", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    store->set_add_hook([&](const std::vector<Document>&) { c.raise(); });
    corvantis::testing::LogCapture logs;
    // A new subject per case gives a new id, so no case meets the row of an earlier one.
    const std::string subject = "s" + std::to_string(n++);
    std::string id;
    ASSERT_NO_THROW(id = graph->upsert_fact(subject, "p", "o", md({{"user_id", "u1"}, {"org_id", "o1"}})));
    EXPECT_EQ(id, Graph::det_id(subject, "p", "o", "u1", "o1"));
    // The row stays although its mirror failed, which is what lets a later start write the mirror.
    EXPECT_EQ(graph->conn()->query_value("SELECT count(*) FROM facts WHERE id = ?", {id})->as_int(), 1);
    std::string expected = c.text;
    if (auto pos = expected.find("{id}"); pos != std::string::npos) expected.replace(pos, 4, id);
    auto msgs = logs.messages(kLogger, c.level);
    ASSERT_EQ(msgs.size(), c.level == kDebug ? 2u : 1u) << expected;  // debug also has the upsert line
    // The mirror is attempted after the upsert line is logged, so the last message is the one
    // about the failure.
    const std::string& got = msgs.back();
    if (c.traceback) {
      // Searching backwards from position 0 can match at the start alone, so this is a prefix
      // test; the newline shows that more text follows the message.
      EXPECT_EQ(got.rfind(expected + "\n", 0), 0u) << got;
    } else {
      EXPECT_EQ(got, expected);
    }
  }
  EXPECT_EQ(store->size(), 0u);
}

}  // namespace
}  // namespace corvantis::kgraph::providers::duckdb_sqlite
