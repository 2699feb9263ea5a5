// Briefloom's scoring, de-duplication, ordering and packing, with the four fetches replaced by
// canned hits. Token counts always come from count_tokens (with or without the tokenizer data).
#include "corvantis/context/briefloom.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "corvantis/context/tallykit.hpp"
#include "corvantis/common/exceptions.hpp"
#include "testing/log_capture.hpp"

namespace corvantis::context {
namespace {

using namespace std::chrono;

struct Hit {
  std::string text;
  double sim;
  // User hits: hours since creation (negative: in the future).
  double age_hours = 0.0;
};

// Briefloom over canned tier hits; records the arguments each fetch received.
class CannedLoom : public Briefloom {
 public:
  using Briefloom::Briefloom;

  std::vector<Hit> thread, user, org, global;
  mutable std::vector<std::string> calls;

 protected:
  static std::vector<MemoryChunk> chunks(const std::vector<Hit>& hits, const char* tier, bool recency) {
    std::vector<MemoryChunk> out;
    for (const auto& h : hits) {
      const double r = recency ? _decay_by_recency(system_clock::now() -
                                                   duration_cast<system_clock::duration>(duration<double>(h.age_hours * 3600.0)))
                               : 1.0;
      out.push_back({h.text, _combine_score(h.sim, r, tier), count_tokens(h.text), tier});
    }
    return out;
  }
  std::vector<MemoryChunk> _fetch_thread(const std::string& query, const std::string& thread_id,
                                         const std::string& user_id, const std::string& org_id, std::int64_t level,
                                         int k) const override {
    calls.push_back("thread " + query + " " + thread_id + " " + user_id + " " + org_id + " " + std::to_string(level) +
                    " " + std::to_string(k));
    return chunks(thread, "thread", false);
  }
  std::vector<MemoryChunk> _fetch_user(const std::string& query, const std::string& user_id,
                                       const std::string& org_id, std::int64_t level, int k) const override {
    calls.push_back("user " + query + " " + user_id + " " + org_id + " " + std::to_string(level) + " " +
                    std::to_string(k));
    return chunks(user, "user", true);
  }
  std::vector<MemoryChunk> _fetch_org(const std::string& query, const std::string& org_id, std::int64_t level,
                                      int k) const override {
    calls.push_back("org " + query + " " + org_id + " " + std::to_string(level) + " " + std::to_string(k));
    return chunks(org, "org", false);
  }
  std::vector<MemoryChunk> _fetch_global(const std::string& query, std::int64_t level, int k) const override {
    calls.push_back("global " + query + " " + std::to_string(level) + " " + std::to_string(k));
    return chunks(global, "global", false);
  }
};

const BuildContextOptions kIdentity{.thread_id = "t1", .user_id = "u1", .org_id = "acme", .user_role_level = 2};

// A text of about n tokens (its exact count is read with count_tokens where it matters).
std::string words(int n, const std::string& tag) {
  std::string s = tag;
  for (int i = 1; i < n; ++i) s += " w" + std::to_string(i % 10);
  return s;
}

TEST(Briefloom, Constants) {
  ASSERT_EQ(Briefloom::MODEL_TOKEN_LIMITS.size(), 18u);
  EXPECT_EQ(Briefloom::MODEL_TOKEN_LIMITS.front().first, "o1-mini");
  EXPECT_EQ(Briefloom::MODEL_TOKEN_LIMITS[9].first, "gpt-4.1");
  EXPECT_EQ(Briefloom::MODEL_TOKEN_LIMITS[9].second, 1047576);
  EXPECT_EQ(Briefloom::MODEL_TOKEN_LIMITS[15].first, "gpt-3.5 turbo");
  EXPECT_EQ(Briefloom::MODEL_TOKEN_LIMITS[15].second, 16385);
  EXPECT_EQ(Briefloom::MODEL_TOKEN_LIMITS.back().first, "gpt-4");
  EXPECT_EQ(Briefloom::MODEL_TOKEN_LIMITS.back().second, 8192);
  EXPECT_EQ(Briefloom::RECENCY_HALFLIFE_HOURS, 12);
  Briefloom loom(100, -5);  // no range checks
  EXPECT_EQ(loom.model_limit(), 100);
  EXPECT_EQ(loom.overhead(), -5);
  EXPECT_EQ(Briefloom(8192).overhead(), 800);
}

TEST(Briefloom, CombinedScoresAndRecency) {
  EXPECT_DOUBLE_EQ(Briefloom::_combine_score(0.8, 1.0, "thread"), 2.4);
  EXPECT_DOUBLE_EQ(Briefloom::_combine_score(0.8, 1.0, "org"), 0.96);
  EXPECT_DOUBLE_EQ(Briefloom::_combine_score(0.8, 1.0, "global"), 0.8);
  EXPECT_DOUBLE_EQ(Briefloom::_combine_score(0.8, 0.25, "user"), 0.4);
  EXPECT_DOUBLE_EQ(Briefloom::_combine_score(1, 1, "user"), 2.0);  // integers accepted
  EXPECT_THROW(Briefloom::_combine_score(0.8, 1.0, "team"), utils::KeyError);
  EXPECT_THROW(Briefloom::_combine_score(0.8, 1.0, "Thread"), utils::KeyError);

  const auto now = system_clock::now();
  struct Case {
    double hours;
    double factor;
  } cases[] = {{0, 1.0}, {12, 0.5}, {24, 0.25}, {-12, 2.0}, {-24, 4.0}};
  for (const auto& c : cases) {
    const auto t = now - duration_cast<system_clock::duration>(duration<double>(c.hours * 3600.0));
    EXPECT_NEAR(Briefloom::_decay_by_recency(t), c.factor, 1e-4) << c.hours;
  }
  // Far in the future the factor overflows to infinity (no clamp).
  EXPECT_TRUE(std::isinf(Briefloom::_decay_by_recency(now + hours(24 * 365 * 200))));
  // The clock's extremes, centuries from now: no wrapped difference turns old into new.
  EXPECT_EQ(Briefloom::_decay_by_recency(system_clock::time_point::min()), 0.0);
  EXPECT_TRUE(std::isinf(Briefloom::_decay_by_recency(system_clock::time_point::max())));
}

TEST(Briefloom, NothingFoundAndTheLogLines) {
  testing::LogCapture logs;
  CannedLoom loom(8192);
  EXPECT_TRUE(loom.build_context("q", kIdentity).empty());
  EXPECT_EQ(logs.messages(kBriefloomLoggerName, spdlog::level::debug),
            std::vector<std::string>{"Token budget for memories: 7392 tokens"});
  EXPECT_EQ(logs.messages(kBriefloomLoggerName, spdlog::level::info),
            std::vector<std::string>{"Briefloom selected 0 chunks (0 tokens)"});
  // Tiers asked in order, with the request's identity and level, k_per_tier each.
  EXPECT_EQ(loom.calls, (std::vector<std::string>{"thread q t1 u1 acme 2 20", "user q u1 acme 2 20", "org q acme 2 20",
                                                  "global q 2 20"}));
  loom.calls.clear();
  BuildContextOptions few = kIdentity;
  few.k_per_tier = 3;
  loom.build_context("q", few);
  EXPECT_EQ(loom.calls.back(), "global q 2 3");
}

TEST(Briefloom, MissingArgumentsFailBeforeAnyTier) {
  CannedLoom loom(8192);
  BuildContextOptions cases[] = {
      {.user_id = "u1", .org_id = "acme", .user_role_level = 0},
      {.thread_id = "t1", .org_id = "acme", .user_role_level = 0},
      {.thread_id = "t1", .user_id = "u1", .user_role_level = 0},
      {.thread_id = "t1", .user_id = "u1", .org_id = "acme"},
  };
  for (const auto& c : cases) EXPECT_THROW(loom.build_context("q", c), utils::TypeError);
  EXPECT_TRUE(loom.calls.empty());
}

// Packing: each case lists the hits (all thread hits, scores falling in list order) and the
// budget as a function of the texts' counts; the expected texts are those of the listed indices.
TEST(Briefloom, PackingSkipsWhatDoesNotFit) {
  const std::string big = words(80, "big"), mid = words(30, "mid"), small = words(15, "small");
  const std::int64_t t_big = count_tokens(big), t_mid = count_tokens(mid), t_small = count_tokens(small);
  ASSERT_GT(t_mid, t_small);
  const std::string huge = words(400, "huge");
  const std::int64_t t_huge = count_tokens(huge);

  struct Case {
    const char* name;
    std::vector<std::string> texts;  // in falling score order
    std::int64_t limit, overhead;
    std::vector<std::string> expected;
    std::int64_t used;
  } cases[] = {
      // 80, 30, 15 into 80 + 15: the 30 is skipped, the 15 still taken.
      {"80/30/15", {big, mid, small}, t_big + t_small + 800, 800, {big, small}, t_big + t_small},
      // Everything fits.
      {"all", {big, mid, small}, t_big + t_mid + t_small, 0, {big, mid, small}, t_big + t_mid + t_small},
      // A text longer than the whole budget is skipped whole; later ones are taken.
      {"too long", {huge, small, mid}, t_huge - 1, 0, {small, mid}, t_small + t_mid},
      // Overhead equal to the window: budget 0.
      {"budget 0", {big, small}, 8192, 8192, {}, 0},
      // Overhead above the window: negative budget.
      {"negative", {big, small}, 100, 101, {}, 0},
      // Differences beyond the 64-bit range saturate instead of wrapping to the other sign.
      {"lowest limit", {big, small}, INT64_MIN, 800, {}, 0},
      {"limit minus a negative overhead", {big, small}, INT64_MAX, -800, {big, small}, t_big + t_small},
      {"highest overhead", {big, small}, -2, INT64_MAX, {}, 0},
  };
  for (const auto& c : cases) {
    CannedLoom loom(c.limit, c.overhead);
    double sim = 1.0;
    for (const auto& t : c.texts) loom.thread.push_back({t, sim -= 0.1});
    testing::LogCapture logs;
    const auto got = loom.build_context("q", kIdentity);
    EXPECT_EQ(got, c.expected) << c.name;
    for (const auto& t : got) EXPECT_TRUE(t == big || t == mid || t == small || t == huge) << c.name;  // never cut
    EXPECT_EQ(logs.messages(kBriefloomLoggerName, spdlog::level::info),
              std::vector<std::string>{"Briefloom selected " + std::to_string(c.expected.size()) + " chunks (" +
                                       std::to_string(c.used) + " tokens)"})
        << c.name;
  }
}

TEST(Briefloom, ZeroTokenChunksFitABudgetOfZeroOnly) {
  // With the tokenizer an empty text counts 0; the estimate counts at least 1.
  const std::vector<std::string> texts = {"", "some text"};
  for (std::int64_t overhead : {100, 101}) {
    CannedLoom loom(100, overhead);
    loom.global = {{"", 0.9}, {"some text", 0.8}};
    std::vector<std::string> expected;
    if (overhead == 100) {
      for (const auto& t : texts)
        if (count_tokens(t) == 0) expected.push_back(t);
    }
    EXPECT_EQ(loom.build_context("q", kIdentity), expected) << overhead;
  }
}

TEST(Briefloom, SelectionTable) {
  struct Case {
    const char* name;
    std::vector<Hit> thread, user, org, global;
    std::vector<std::string> expected;
    std::vector<std::string> tiers;  // tier of each chosen chunk
  } cases[] = {
      // The global chunk (0.95) replaces the thread chunk (0.9) of the same text and takes its
      // first-seen place: it stays ahead of the global "G", which has the same score.
      {"replacement takes the slot",
       {{"X", 0.3}},
       {},
       {},
       {{"G", 0.95}, {"X", 0.95}},
       {"X", "G"},
       {"global", "global"}},
      // Equal scores: the earlier tier's chunk remains.
      {"equal duplicate keeps the earlier", {{"X", 0.5}}, {}, {}, {{"X", 1.5}}, {"X"}, {"thread"}},
      // A lower later score never replaces.
      {"lower duplicate ignored", {{"X", 0.5}}, {}, {{"X", 0.1}}, {}, {"X"}, {"thread"}},
      // Different texts with equal scores keep first-seen order, across tiers and within one.
      {"ties", {{"A", 0.5}}, {}, {}, {{"B", 1.5}, {"C", 1.5}}, {"A", "B", "C"}, {"thread", "global", "global"}},
      // Text identity is exact: case and white space count.
      {"exact text", {{"x", 0.2}}, {}, {{"X", 0.6}}, {{"x ", 0.9}}, {"x ", "X", "x"}, {"global", "org", "thread"}},
      // Weights reorder the tiers: thread 2.4, org 0.96, global 0.8.
      {"weights", {{"T", 0.8}}, {}, {{"O", 0.8}}, {{"Gl", 0.8}}, {"T", "O", "Gl"}, {"thread", "org", "global"}},
      // User recency: 12 hours ahead scores about 2.0, 12 hours old about 0.5.
      {"recency", {}, {{"old", 0.5, 12}, {"new", 0.5, -12}}, {{"mid", 0.9}}, {}, {"new", "mid", "old"},
       {"user", "org", "user"}},
  };
  for (const auto& c : cases) {
    CannedLoom loom(1000000);
    loom.thread = c.thread;
    loom.user = c.user;
    loom.org = c.org;
    loom.global = c.global;
    EXPECT_EQ(loom.build_context("q", kIdentity), c.expected) << c.name;

    // The same candidates through select_chunks show the chunks kept.
    std::vector<MemoryChunk> candidates;
    auto add = [&](const std::vector<Hit>& hits, const char* tier, bool recency) {
      for (const auto& h : hits) {
        const double r =
            recency ? std::pow(0.5, h.age_hours / Briefloom::RECENCY_HALFLIFE_HOURS) : 1.0;
        candidates.push_back({h.text, Briefloom::_combine_score(h.sim, r, tier), count_tokens(h.text), tier});
      }
    };
    add(c.thread, "thread", false);
    add(c.user, "user", true);
    add(c.org, "org", false);
    add(c.global, "global", false);
    const auto sel = Briefloom::select_chunks(candidates, 1000000);
    std::vector<std::string> tiers;
    std::int64_t used = 0;
    for (const auto& ch : sel.chunks) {
      tiers.push_back(ch.tier);
      EXPECT_EQ(ch.tokens, count_tokens(ch.text));
      used += ch.tokens;
    }
    EXPECT_EQ(tiers, c.tiers) << c.name;
    EXPECT_EQ(sel.used_tokens, used) << c.name;
  }
  // The recency scores themselves.
  CannedLoom probe(0);
  const auto t = system_clock::now();
  EXPECT_NEAR(Briefloom::_combine_score(0.5, Briefloom::_decay_by_recency(t + hours(12)), "user"), 2.0, 1e-3);
  EXPECT_NEAR(Briefloom::_combine_score(0.5, Briefloom::_decay_by_recency(t - hours(12)), "user"), 0.5, 1e-3);
}

TEST(Briefloom, NaNScoresRankAfterEveryNumber) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // 0 x infinity from a creation time far in the future.
  const double far_future = Briefloom::_combine_score(
      0.0, Briefloom::_decay_by_recency(system_clock::now() + hours(24 * 365 * 200)), "user");
  ASSERT_TRUE(std::isnan(far_future));

  auto chunk = [](const std::string& text, double score, const char* tier) {
    return MemoryChunk{text, score, count_tokens(text), tier};
  };
  const std::vector<MemoryChunk> candidates = {
      chunk("n1", nan, "thread"),        chunk("low", 0.01, "thread"),  chunk("n2", far_future, "user"),
      chunk("neg", -1.0, "user"),        chunk("dup", nan, "org"),      chunk("high", 5.0, "org"),
      chunk("dup", 0.5, "global"),       chunk("n3", nan, "global"),    chunk("ninf", -INFINITY, "global"),
      chunk("high", nan, "global"),
  };
  const auto sel = Briefloom::select_chunks(candidates, 1000000);
  std::vector<std::string> texts, tiers;
  for (const auto& c : sel.chunks) {
    texts.push_back(c.text);
    tiers.push_back(c.tier);
  }
  // Numbers by score; a number replaces a NaN duplicate (taking its place), a NaN never replaces;
  // then the NaNs in first-seen order.
  EXPECT_EQ(texts, (std::vector<std::string>{"high", "dup", "low", "neg", "ninf", "n1", "n2", "n3"}));
  EXPECT_EQ(tiers[0], "org");
  EXPECT_EQ(tiers[1], "global");
}

// Thousands of candidates over a few hundred texts (many sharing a hash slot) against a plain
// de-duplicate, stable sort and pack written with std::map.
TEST(Briefloom, LargeSelectionsMatchAPlainSelection) {
  std::mt19937 rng(7);
  for (const int n : {1, 17, 300, 5000}) {
    std::vector<MemoryChunk> candidates;
    for (int i = 0; i < n; ++i) {
      const std::string text = "item " + std::to_string(rng() % 700);
      // Coarse scores, so that equal scores keep first-seen order.
      candidates.push_back(MemoryChunk{text, static_cast<double>(rng() % 50) / 10.0, 1 + static_cast<std::int64_t>(rng() % 9),
                                       (i % 2) ? "user" : "org"});
    }
    std::map<std::string, std::size_t> slot_of;
    std::vector<MemoryChunk> want;
    for (const auto& c : candidates) {
      auto [it, inserted] = slot_of.try_emplace(c.text, want.size());
      if (inserted) want.push_back(c);
      else if (c.score > want[it->second].score) want[it->second] = c;
    }
    std::stable_sort(want.begin(), want.end(), [](const MemoryChunk& a, const MemoryChunk& b) { return a.score > b.score; });
    const std::int64_t budget = n * 2;
    std::vector<std::string> want_texts;
    std::int64_t used = 0;
    for (const auto& c : want) {
      if (used + c.tokens > budget) continue;
      used += c.tokens;
      want_texts.push_back(c.text + "/" + c.tier);
    }
    const auto sel = Briefloom::select_chunks(candidates, budget);
    std::vector<std::string> got;
    for (const auto& c : sel.chunks) got.push_back(c.text + "/" + c.tier);
    EXPECT_EQ(got, want_texts) << n;
    EXPECT_EQ(sel.used_tokens, used) << n;
  }
}

}  // namespace
}  // namespace corvantis::context
