// Briefloom through the real tiers: the FAISS provider with hash embeddings, the DuckDB fact
// graph and the thread memory's own files, all in a temporary directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "corvantis/agents/memory/banterhold.hpp"
#include "corvantis/agents/memory/commonvault.hpp"
#include "corvantis/agents/memory/guildvault.hpp"
#include "corvantis/agents/memory/personvault.hpp"
#include "testing/tiers_test_env.hpp"
#include "corvantis/context/briefloom.hpp"
#include "corvantis/context/tallykit.hpp"
#include "testing/log_capture.hpp"

namespace corvantis::context {
namespace {

using agents::memory::Banterhold;
using agents::memory::Commonvault;
using agents::memory::Guildvault;
using agents::memory::Personvault;
using agents::memory::tiers_test::eventually;
using ::testing::Contains;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

class BriefloomTiersTest : public agents::memory::tiers_test::TierTest {};

TEST_F(BriefloomTiersTest, OnlyTheRequestsScopeReachesTheContext) {
  auto provider = use_faiss();

  Banterhold({.user_id = "u1", .thread_id = "t1", .org_id = "acme"}).add("tea in my own thread");
  Banterhold({.user_id = "u2", .thread_id = "t1", .org_id = "acme"}).add("tea in another user's thread");

  Personvault u1("u1", "acme"), u2("u2", "acme"), u1_beta("u1", "beta");
  u1.add_semantic_item("u1 likes green tea", Json(), {.role_level = 0});
  u1.add_semantic_item("u1 secret tea plan", Json(), {.role_level = 3});
  u2.add_semantic_item("u2 likes black tea", Json(), {.role_level = 0});
  u1_beta.add_semantic_item("u1 tea notes at beta", Json(), {.role_level = 0});
  // A user item written past the tier, without created_at.
  provider->add_documents({core::Document{"u1 stray tea note", Json{{"user_id", "u1"}, {"org_id", "acme"}, {"role_level", 0}}}},
                          {.org_id = "acme"});

  Guildvault acme("acme"), beta("beta");
  acme.add_semantic_item("acme tea policy", Json{{"role_level", 1}});
  acme.add_semantic_item("acme tea board minutes", Json{{"role_level", 5}});
  beta.add_semantic_item("beta tea policy", Json{{"role_level", 0}});
  Commonvault::instance().add_document("global tea fact");
  Commonvault::instance().add_document("global tea clearance list", Json{{"role_level", 3}});

  // Organisation and global hits come from the provider: wait for the flush.
  auto texts_of = [](const std::vector<agents::memory::ScoredDocument>& hits) {
    std::vector<std::string> out;
    for (const auto& [doc, score] : hits) out.push_back(doc.page_content);
    return out;
  };
  ASSERT_TRUE(eventually([&] {
    return texts_of(acme.scored_search("tea", {.k = 20})).size() == 2 &&
           texts_of(beta.scored_search("tea", {.k = 20})).size() == 1 &&
           texts_of(Commonvault::instance().scored_search("tea", {.k = 20})).size() == 2;
  }));

  testing::LogCapture logs;
  Briefloom loom(1000000);
  const auto got =
      loom.build_context("tea", {.thread_id = "t1", .user_id = "u1", .org_id = "acme", .user_role_level = 2});
  EXPECT_THAT(got, UnorderedElementsAre("tea in my own thread", "u1 likes green tea", "acme tea policy",
                                        "global tea fact"));
  // The thread hit weighs most (3 x similarity against at most 2 x similarity x ~1 elsewhere) only
  // when similarities are comparable; what must hold is that every text is present once.
  for (const char* outside : {"tea in another user's thread", "u1 secret tea plan", "u2 likes black tea",
                              "u1 tea notes at beta", "u1 stray tea note", "acme tea board minutes",
                              "beta tea policy", "global tea clearance list"}) {
    EXPECT_THAT(got, Not(Contains(outside)));
  }
  EXPECT_EQ(logs.count("Dropping user memory hit without a readable created_at"), 1u);
  EXPECT_EQ(logs.count("Briefloom selected 4 chunks (" +
                       std::to_string(count_tokens("tea in my own thread") + count_tokens("u1 likes green tea") +
                                      count_tokens("acme tea policy") + count_tokens("global tea fact")) +
                       " tokens)"),
            1u);

  // A global item is held back below its level and comes in at it.
  const auto low =
      loom.build_context("tea", {.thread_id = "t1", .user_id = "u1", .org_id = "acme", .user_role_level = 1});
  EXPECT_THAT(low, Contains("global tea fact"));
  EXPECT_THAT(low, Not(Contains("global tea clearance list")));
  const auto at_level =
      loom.build_context("tea", {.thread_id = "t1", .user_id = "u1", .org_id = "acme", .user_role_level = 3});
  EXPECT_THAT(at_level, Contains("global tea clearance list"));
  EXPECT_THAT(at_level, Not(Contains("acme tea board minutes")));
  // At level 5 the board minutes and the secret plan come in.
  const auto high =
      loom.build_context("tea", {.thread_id = "t1", .user_id = "u1", .org_id = "acme", .user_role_level = 5});
  EXPECT_THAT(high, Contains("acme tea board minutes"));
  EXPECT_THAT(high, Contains("u1 secret tea plan"));
  EXPECT_THAT(high, Contains("global tea clearance list"));
  // Another thread of the same user holds none of t1's turns.
  const auto other_thread =
      loom.build_context("tea", {.thread_id = "t2", .user_id = "u1", .org_id = "acme", .user_role_level = 2});
  EXPECT_THAT(other_thread, Not(Contains("tea in my own thread")));
}

}  // namespace
}  // namespace corvantis::context
