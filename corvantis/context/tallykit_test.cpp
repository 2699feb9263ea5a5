/*
 * Checks token counting against stored reference results, then on edge cases: special-token
 * spellings, invalid UTF-8, empty text and the estimate used without a data file. The encoding is
 * settled once when the library loads, so the cases that need another data file, or none, run a
 * probe program in a child process with its own environment. Tests running in one process share a
 * single memo with its counters and byte limit. The memo tests therefore compare counter
 * differences, use texts of their own and put the default limit back.
 */
#include "corvantis/context/tallykit.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "corvantis/common/json.hpp"
#include "corvantis/common/exceptions.hpp"
#include "testing/support.hpp"

namespace corvantis::context {
namespace {

using corvantis::testing::program_path;
using corvantis::testing::run_process;
using corvantis::testing::source_dir;

// texts, kinds and counts run in parallel by corpus index. tokens is a JSON object keyed by that
// index written as a decimal string, so it can cover only some of the texts.
struct Golden {
  std::vector<std::string> texts;
  std::vector<std::string> kinds;
  std::vector<int64_t> counts;
  Json tokens;
};

const Golden& golden() {
  // Read once, on first use, and shared by the tests of this process. If the lambda throws, the
  // static stays uninitialised and the next call reads the files again.
  static const Golden g = [] {
    Golden out;
    std::ifstream c(source_dir() / "tests" / "golden" / "tokens_corpus.json");
    std::ifstream r(source_dir() / "tests" / "golden" / "tokens_golden.json");
    Json corpus = Json::parse(c);
    Json ref = Json::parse(r);
    for (const auto& e : corpus) {
      out.texts.push_back(e.at("text").get<std::string>());
      out.kinds.push_back(e.at("kind").get<std::string>());
    }
    for (const auto& n : ref.at("counts")) out.counts.push_back(n.get<int64_t>());
    out.tokens = ref.at("tokens");
    return out;
  }();
  return g;
}

TEST(Tallykit, EncodingIsLoadedFromTheBuildTree) {
  // Stops the test here on null, because the lines below dereference enc().
  ASSERT_NE(enc(), nullptr) << "no data file at " << default_ranks_path();
  EXPECT_EQ(enc()->name(), "cl100k_base");
  EXPECT_EQ(enc()->vocabulary_size(), 100256u);
  EXPECT_TRUE(std::filesystem::exists(default_ranks_path()));
  EXPECT_EQ(std::filesystem::path(default_ranks_path()).filename(), "cl100k_base.tiktoken");
}

TEST(Tallykit, CountsEqualTheReferenceOnTheGoldenCorpus) {
  const Golden& g = golden();
  ASSERT_EQ(g.texts.size(), g.counts.size());
  ASSERT_GT(g.texts.size(), 100u);
  // Requires each category to be present, so that agreement on the counts can't come from a corpus
  // that lacks the hard cases.
  std::set<std::string> kinds(g.kinds.begin(), g.kinds.end());
  for (const char* k : {"prose", "code", "cjk", "emoji", "whitespace", "digits", "contraction", "special", "long"})
    EXPECT_TRUE(kinds.count(k)) << k;
  int mismatches = 0;
  for (size_t i = 0; i < g.texts.size(); ++i) {
    const int64_t got = count_tokens(g.texts[i]);
    // The increment sits behind the comparison, so only mismatches are counted. The first nine are
    // described one by one; the final check still fails on the total.
    if (got != g.counts[i] && ++mismatches < 10)
      ADD_FAILURE() << "text " << i << " (" << g.kinds[i] << "): count " << got << ", reference " << g.counts[i];
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(Tallykit, TokensEqualTheReferenceForShortTexts) {
  const Golden& g = golden();
  ASSERT_FALSE(g.tokens.empty());
  for (const auto& [index, toks] : g.tokens.items()) {
    const size_t i = std::stoul(index);
    const std::vector<uint32_t> got = enc()->encode(g.texts[i]);
    EXPECT_EQ(got, toks.get<std::vector<uint32_t>>()) << "text " << i << ": " << g.texts[i];
  }
}

TEST(Tallykit, SpecialTokenSpellingsAreOrdinaryText) {
  // "<|endoftext|>" as ordinary text: "<", "|", "endo", "ft", "ext", "|", ">" -> never the
  // single special token, and never an error.
  EXPECT_EQ(count_tokens("<|endoftext|>"), 7);
  const auto toks = enc()->encode("<|endoftext|>");
  // 100257 is the id of the special token itself in cl100k_base; finding it would mean the
  // spelling had been recognised instead of split.
  EXPECT_EQ(std::count(toks.begin(), toks.end(), 100257u), 0);
  EXPECT_NO_THROW(count_tokens("hello <|fim_prefix|> world <|endofprompt|>"));
}

TEST(Tallykit, EmptyTextCountsZeroWithTheEncoder) { EXPECT_EQ(count_tokens(""), 0); }

TEST(Tallykit, InvalidUtf8CountsAsReplacementCharacters) {
  EXPECT_EQ(count_tokens(std::string("abc\xff", 4)), count_tokens("abc\xEF\xBF\xBD"));
  // A lone lead byte with no continuation is one invalid byte, so it must encode exactly as one
  // U+FFFD, whose UTF-8 form is EF BF BD.
  EXPECT_EQ(enc()->encode(std::string("\xC3", 1)), enc()->encode("\xEF\xBF\xBD"));
}

TEST(Tallykit, EstimateIsCodePointsOverFour) {
  // Integer division with a floor of 1: 7 code points give 1, 11 give 2, 12 give 3, and the empty
  // text gives 1, not 0.
  struct Case {
    std::string text;
    int64_t want;
  } cases[] = {
      {"", 1},        {"a", 1},          {"abcdefg", 1},  {"abcdefgh", 2}, {"abcdefghijk", 2},
      {"abcdefghijkl", 3}, {"日本語の文章です", 2},  // 8 code points of 3 bytes each: 2, not 6
  };
  for (const auto& c : cases) EXPECT_EQ(estimate_tokens(c.text), c.want) << c.text;
}

TEST(Tallykit, WithoutTheDataFileEveryCountIsTheEstimate) {
  // The special spelling has 13 characters, so its estimate is 13 / 4 = 3, where the encoding
  // would count 7. The empty text gives 1 here and 0 with the encoding.
  auto r = run_process({program_path("tallykit_probe").string(), "", "abcdefgh", "日本語の文章です", "<|endoftext|>"},
                       {"CV_TOKENIZER_FILE=/nonexistent/cl100k_base.tiktoken"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "none\n1\n2\n2\n3\n");
}

TEST(Tallykit, WithTheDataFileTheProbeCountsTokens) {
  auto r = run_process({program_path("tallykit_probe").string(), "", "<|endoftext|>"}, {}, "", "",
                       {"CV_TOKENIZER_FILE"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "enc\n0\n7\n");
}

TEST(Tallykit, AMalformedDataFileMakesCountingFail) {
  corvantis::testing::TempDir dir;
  const auto bad = dir.path() / "bad.tiktoken";
  // The first line is well formed and the second is not, so one bad line must fail the whole load.
  // Unlike a missing file, this must not fall back to the estimate.
  std::ofstream(bad) << "IQ== 0\nnot base64!! x\n";
  auto r = run_process({program_path("tallykit_probe").string(), "abc"}, {"CV_TOKENIZER_FILE=" + bad.string()});
  EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
  EXPECT_NE(r.out.find("error: Malformed tokenizer data"), std::string::npos) << r.out;
}

TEST(Tallykit, SecondCallIsAnsweredFromTheMemo) {
  // Must not be counted anywhere else in the process beforehand, or the first call would be a hit
  // and the miss check would fail.
  const std::string text = "memo test text that nobody else counts 1";
  const auto before = token_memo_stats();
  const int64_t first = count_tokens(text);
  const auto mid = token_memo_stats();
  EXPECT_EQ(mid.misses, before.misses + 1);
  EXPECT_EQ(count_tokens(std::string(text)), first);  // an equal text, another object
  const auto after = token_memo_stats();
  EXPECT_EQ(after.hits, mid.hits + 1);
  EXPECT_EQ(after.misses, mid.misses);
}

TEST(Tallykit, MemoDropsTheLeastRecentlyUsedText) {
  auto key = [](int i) { return "lru-text-" + std::to_string(i); };
  count_tokens("lru-first");
  count_tokens("lru-kept");
  // The two texts above plus 2046 keys make exactly 2048 distinct texts. That fills the memo and
  // pushes out whatever earlier tests left, with "lru-first" now the oldest entry.
  for (int i = 0; i < static_cast<int>(kTokenMemoCapacity) - 2; ++i) {
    count_tokens(key(i));
    if (i == 100) count_tokens("lru-kept");  // asked again in between: stays
  }
  EXPECT_EQ(token_memo_stats().size, kTokenMemoCapacity);
  count_tokens("lru-one-more");  // drops the least recently used entry
  EXPECT_EQ(token_memo_stats().size, kTokenMemoCapacity);

  auto s0 = token_memo_stats();
  count_tokens("lru-kept");
  auto s1 = token_memo_stats();
  EXPECT_EQ(s1.hits, s0.hits + 1) << "a text used again in between was dropped";
  count_tokens("lru-first");
  auto s2 = token_memo_stats();
  EXPECT_EQ(s2.misses, s1.misses + 1) << "the least recently used text was not dropped";
}

TEST(Tallykit, MemoIsCappedByBytesToo) {
  EXPECT_THROW(set_token_memo_max_bytes(0), utils::ValueError);
  set_token_memo_max_bytes(64 * 1024);  // texts above 4 KiB are counted, not kept
  EXPECT_LE(token_memo_stats().bytes, 64u * 1024);
  // 40 texts of 3 KiB: 120 KiB, well under the entry cap but twice the byte cap.
  for (int i = 0; i < 40; ++i) {
    // Each text is 3064 + 3 or 4 bytes, below the 4 KiB share, so it is kept. At most 21 fit in
    // 65536 bytes (21 * 3068 = 64428), which also satisfies the 60 KiB lower bound below.
    const std::string text = std::string(3 * 1024 - 8, static_cast<char>('a' + i % 26)) + " n" + std::to_string(i);
    // One of the two calls computes the count and the other finds it in the memo, so this compares
    // both paths.
    EXPECT_EQ(count_tokens(text), count_tokens(text));
    EXPECT_LE(token_memo_stats().bytes, 64u * 1024);
  }
  const auto full = token_memo_stats();
  EXPECT_GE(full.bytes, 60u * 1024);  // the room is used
  EXPECT_LT(full.size, 40u);
  // The most recent text is kept, a text above the per-text share is not.
  const std::string last = std::string(3 * 1024 - 8, static_cast<char>('a' + 39 % 26)) + " n39";
  auto s0 = token_memo_stats();
  count_tokens(last);
  EXPECT_EQ(token_memo_stats().hits, s0.hits + 1);
  const std::string big(5 * 1024, 'z');
  count_tokens(big);
  s0 = token_memo_stats();
  count_tokens(big);
  EXPECT_EQ(token_memo_stats().misses, s0.misses + 1);
  // Lowering the limit drops old texts at once.
  set_token_memo_max_bytes(8 * 1024);
  EXPECT_LE(token_memo_stats().bytes, 8u * 1024);
  // The limit is process-wide, so it must be restored for tests that run afterwards.
  set_token_memo_max_bytes(kTokenMemoMaxBytes);
}

TEST(Tallykit, EightThreadsShareTheMemo) {
  const Golden& g = golden();
  constexpr int kThreads = 8;
  // Each thread writes only its own element, and the main thread reads them after the joins, so no
  // lock is needed.
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round)
        for (size_t i = 0; i < g.texts.size(); ++i) {
          // Thread 0 starts with texts 0, 7, 14 and thread 3 with 3, 10, 17, so lookups and
          // insertions of the same texts interleave.
          const size_t k = (i * 7 + static_cast<size_t>(t)) % g.texts.size();  // different orders
          if (count_tokens(g.texts[k]) != g.counts[k]) ++wrong[t];
          // Churn: texts of this thread alone, enough to evict shared entries now and then.
          count_tokens("thread " + std::to_string(t) + " text " + std::to_string(i + round * 1000));
        }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
  EXPECT_LE(token_memo_stats().size, kTokenMemoCapacity);
}

}  // namespace
}  // namespace corvantis::context
