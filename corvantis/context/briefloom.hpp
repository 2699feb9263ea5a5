#pragma once
// Briefloom: the memory part of a prompt. For one query and one request identity it collects
// scored hits from the four memory tiers (conversation thread, user, organisation, global),
// weighs each by similarity, tier and (user items) age, removes duplicate texts, orders the hits
// by score and packs their texts greedily into the token budget: the model's window less a
// reserve for the rest of the prompt.
//
//   Briefloom loom(8192);                                      // budget 8192 - 800 = 7392
//   std::vector<std::string> texts = loom.build_context("quarterly plan",
//       {.thread_id = "t1", .user_id = "u1", .org_id = "acme", .user_role_level = 2});
//
// Scores: similarity x SIM_SCALE x recency x tier weight (thread 3.0, user 2.0, org 1.2,
// global 1.0); recency is 1.0 except for user items, where it halves every 12 hours of age (a
// creation time in the future gives more than 1). A NaN score (0 x infinity from a far-future
// creation time) ranks after every number.
//
// Selection: duplicates by exact text; a later chunk replaces the stored one only with a strictly
// higher score and then takes its first-seen place. Chunks are ordered by score, highest first,
// ties in first-seen order (thread, user, org, global, then each tier's hit order). Packing walks
// every chunk and skips those that do not fit (no text is cut). The budget has no floor: 0 takes
// only chunks of 0 tokens, a negative budget takes nothing.
//
// The tiers, searched one after another on the calling thread, each for at most k_per_tier hits:
//   thread  Banterhold of the request's user, thread and organisation (the thread belongs to the
//           requesting user), its scored similarity search at the request's role level;
//   user    Personvault of the user and organisation, scored search at the request's role level;
//           hits whose created_at is missing or not ISO 8601 text with an offset are dropped with
//           the warning "Dropping user memory hit without a readable created_at";
//   org     Guildvault of the organisation, scored search at the request's role level;
//   global  the shared Commonvault, scored search at the request's role level.
// The organisation and global hits come from the vector store behind the caching layer: an item
// queued there less than one flush interval ago is not among them yet.
//
// Tier objects are built anew on every call (the global one is the process's instance); nothing
// is cached and the object has no mutable state, so one object may serve several threads at once.
// Failures of a tier, of token counting or of scoring end the call with that error.
//
// Log lines (logger "corvantis.context.briefloom"): debug "Token budget for memories: <n> tokens",
// info "Briefloom selected <n> chunks (<used> tokens)".
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvantis/common/export.hpp"

namespace corvantis::context {

inline constexpr const char* kBriefloomLoggerName = "corvantis.context.briefloom";

// One tier hit.
struct MemoryChunk {
  std::string text;     // the hit's document text, whole
  double score;         // the combined score
  std::int64_t tokens;  // count_tokens(text)
  std::string tier;     // "thread", "user", "org" or "global"
};

// Options of build_context. The three ids and the role level are required (TypeError when absent,
// before any tier is built).
struct BuildContextOptions {
  std::optional<std::string> thread_id = std::nullopt;
  std::optional<std::string> user_id = std::nullopt;
  std::optional<std::string> org_id = std::nullopt;
  std::optional<std::int64_t> user_role_level = std::nullopt;
  int k_per_tier = 20;
};

// The outcome of selecting chunks: the chosen chunks, best first, and the tokens they use.
struct ContextSelection {
  std::vector<MemoryChunk> chunks;
  std::int64_t used_tokens = 0;
};

class CORVANTIS_API Briefloom {
 public:
  static constexpr std::array<std::pair<std::string_view, double>, 4> TIER_WEIGHTS = {{
      {"thread", 3.0},
      {"user", 2.0},
      {"org", 1.2},
      {"global", 1.0},
  }};
  static constexpr int RECENCY_HALFLIFE_HOURS = 12;
  static constexpr double SIM_SCALE = 1.0;
  // Context windows of known models, in tokens (not read by any operation here).
  static constexpr std::array<std::pair<std::string_view, std::int64_t>, 18> MODEL_TOKEN_LIMITS = {{
      {"o1-mini", 128000},
      {"gpt-4o", 128000},
      {"gpt-4o mini", 128000},
      {"o1", 200000},
      {"o1-pro", 200000},
      {"o3", 200000},
      {"o3-mini", 200000},
      {"o3-pro", 200000},
      {"o4-mini", 200000},
      {"gpt-4.1", 1047576},
      {"gpt-4.1 mini", 1047576},
      {"gpt-4.1 nano", 1047576},
      {"o3-deep-research", 200000},
      {"o4-mini-deep-research", 200000},
      {"codex-mini-latest", 200000},
      {"gpt-3.5 turbo", 16385},
      {"gpt-4 turbo", 128000},
      {"gpt-4", 8192},
  }};

  // No range checks: zero, negative values and an overhead above the limit are accepted.
  explicit Briefloom(std::int64_t model_token_limit, std::int64_t prompt_overhead_tokens = 800);
  virtual ~Briefloom();

  std::int64_t model_limit() const noexcept { return model_limit_; }
  std::int64_t overhead() const noexcept { return overhead_; }

  // The chosen texts, highest score first.
  std::vector<std::string> build_context(const std::string& query, const BuildContextOptions& options) const;

  // 0.5 ^ (hours since created_at / RECENCY_HALFLIFE_HOURS), the current time read on each call.
  static double _decay_by_recency(std::chrono::system_clock::time_point created_at);
  // sim x SIM_SCALE x recency_factor x TIER_WEIGHTS[tier], left to right; an unknown tier is a KeyError.
  static double _combine_score(double sim, double recency_factor, std::string_view tier);

  // De-duplicates, orders and packs the candidates (in tier order) into `budget` tokens. The
  // first form copies the chosen chunks, the second moves them out of the candidates.
  static ContextSelection select_chunks(const std::vector<MemoryChunk>& candidates, std::int64_t budget);
  static ContextSelection select_chunks(std::vector<MemoryChunk>&& candidates, std::int64_t budget);

 protected:
  // The fetches, each returning its tier's chunks in hit order. Overridable (tests, hosts with
  // other stores).
  virtual std::vector<MemoryChunk> _fetch_thread(const std::string& query, const std::string& thread_id,
                                                 const std::string& user_id, const std::string& org_id,
                                                 std::int64_t role_level, int k) const;
  virtual std::vector<MemoryChunk> _fetch_user(const std::string& query, const std::string& user_id,
                                               const std::string& org_id, std::int64_t role_level, int k) const;
  virtual std::vector<MemoryChunk> _fetch_org(const std::string& query, const std::string& org_id,
                                              std::int64_t role_level, int k) const;
  virtual std::vector<MemoryChunk> _fetch_global(const std::string& query, std::int64_t role_level, int k) const;

 private:
  std::int64_t model_limit_;
  std::int64_t overhead_;
};

}  // namespace corvantis::context
