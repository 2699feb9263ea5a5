/*
 * Turns one query into a list of memory texts. build_context derives a token budget, gathers
 * candidates from the four fetches and passes them to select_chunks, whose two forms both rely on
 * choose. That helper works on indices into the candidate vector, so chunks are copied or moved
 * only once the winners are known. The fetches fill in score and token count up front, so
 * selection needs no knowledge of tiers. The order in which the fetches are appended matters,
 * because it settles ties between equal scores.
 */
#include "corvantis/context/briefloom.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <functional>
#include <limits>

#include "corvantis/agents/memory/banterhold.hpp"
#include "corvantis/agents/memory/commonvault.hpp"
#include "corvantis/agents/memory/guildvault.hpp"
#include "corvantis/agents/memory/personvault.hpp"
#include "corvantis/stores/memory/types.hpp"
#include "corvantis/context/tallykit.hpp"
#include "corvantis/common/logging.hpp"
#include "corvantis/common/exceptions.hpp"

namespace corvantis::context {

namespace {

const core::Logger& logger() {
  // Built on first use; the language runs this initialisation once even when several threads
  // arrive together.
  static const core::Logger log = core::get_logger(kBriefloomLoggerName);
  return log;
}

// The order of scores: higher first, and a NaN after every number (NaNs equal among themselves),
// so that sorting stays a strict weak ordering whatever the scores are.
inline bool ranks_before(double a, double b) { return !std::isnan(a) && (std::isnan(b) || a > b); }

// A chunk for each scored hit of a tier, with the recency factor 1.
template <class Hits>
std::vector<MemoryChunk> chunks_of(const Hits& hits, std::string_view tier) {
  std::vector<MemoryChunk> out;
  out.reserve(hits.size());
  for (const auto& [doc, sim] : hits) {
    // The tier string must be a name in TIER_WEIGHTS, otherwise scoring throws and the whole fetch
    // ends.
    out.push_back(MemoryChunk{doc.page_content, Briefloom::_combine_score(sim, 1.0, tier),
                              count_tokens(doc.page_content), std::string(tier)});
  }
  return out;
}

}  // namespace

Briefloom::Briefloom(std::int64_t model_token_limit, std::int64_t prompt_overhead_tokens)
    : model_limit_(model_token_limit), overhead_(prompt_overhead_tokens) {}

Briefloom::~Briefloom() = default;

double Briefloom::_combine_score(double sim, double recency_factor, std::string_view tier) {
  for (const auto& [name, weight] : TIER_WEIGHTS) {
    // The match is exact, including case. With sim 0.8, recency 0.25 and tier "user" (weight 2.0)
    // the result is 0.8 x 1.0 x 0.25 x 2.0 = 0.4.
    if (name == tier) return sim * SIM_SCALE * recency_factor * weight;
  }
  throw utils::KeyError(std::string(tier));
}

double Briefloom::_decay_by_recency(std::chrono::system_clock::time_point created_at) {
  // In floating point: the clock's own difference overflows for times centuries apart.
  using Seconds = std::chrono::duration<double>;
  const double age = Seconds(std::chrono::system_clock::now().time_since_epoch()).count() -
                     Seconds(created_at.time_since_epoch()).count();
  // Hours stay fractional, so the factor falls smoothly: 24 hours gives 0.5^2 = 0.25, and -12
  // hours gives 0.5^-1 = 2. Nothing clamps it, so extreme ages reach 0 or infinity.
  const double hours = age / 3600.0;
  return std::pow(0.5, hours / RECENCY_HALFLIFE_HOURS);
}

namespace {

// The chosen candidates' indices, best first, and the tokens they use.
std::vector<std::size_t> choose(const std::vector<MemoryChunk>& candidates, std::int64_t budget, std::int64_t& used) {
  // De-duplicate: slots in first-seen order; a strictly higher score replaces a slot's chunk.
  std::vector<std::size_t> slots;
  slots.reserve(candidates.size());
  {
    // Texts to slots in an open-addressing table of slot numbers + 1 (0: empty), at most half
    // full: one allocation for all texts instead of a node per text.
    std::size_t capacity = 16;
    while (capacity < candidates.size() * 2) capacity <<= 1;
    // The capacity is a power of two, so the mask replaces a modulo: 20 candidates need 40
    // entries, giving capacity 64 and mask 63. Keeping half the table empty also guarantees that
    // each probe below ends.
    const std::size_t mask = capacity - 1;
    std::vector<std::size_t> table(capacity, 0);
    const std::hash<std::string_view> hash;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const std::string& text = candidates[i].text;
      // Linear probing: on a collision it tries the next entry, wrapping from the last to the
      // first.
      for (std::size_t at = hash(text) & mask;; at = (at + 1) & mask) {
        const std::size_t entry = table[at];
        if (entry == 0) {
          slots.push_back(i);
          // The size after the push is the new slot's index plus 1, which keeps 0 free to mean
          // empty.
          table[at] = slots.size();
          break;
        }
        // A reference, so that assigning to it swaps the candidate while the slot keeps its
        // first-seen position.
        std::size_t& slot = slots[entry - 1];
        // Different texts can land on the same entry, so only a full comparison proves a
        // duplicate; otherwise probing goes on.
        if (candidates[slot].text == text) {
          if (ranks_before(candidates[i].score, candidates[slot].score)) slot = i;
          break;
        }
      }
    }
  }
  // NaN scores are rare: without them the plain order serves.
  const bool any_nan = std::any_of(slots.begin(), slots.end(), [&](std::size_t i) { return std::isnan(candidates[i].score); });
  // A plain > treats NaN as equivalent to both 1 and 2, though those two differ. That breaks the
  // ordering the sort requires, hence the separate comparator.
  if (any_nan) {
    std::stable_sort(slots.begin(), slots.end(), [&](std::size_t a, std::size_t b) {
      return ranks_before(candidates[a].score, candidates[b].score);
    });
  } else {
    // The sort must be stable: slots are in first-seen order, and that order decides between equal
    // scores.
    std::stable_sort(slots.begin(), slots.end(),
                     [&](std::size_t a, std::size_t b) { return candidates[a].score > candidates[b].score; });
  }
  // Pack: skip what does not fit, walk every chunk.
  used = 0;
  std::size_t kept = 0;
  for (std::size_t i : slots) {
    std::int64_t with = 0;
    // An addition that overflows counts as not fitting. With budget 95 and chunks of 80, 30 and 15
    // tokens, the 30 would make 110 and is skipped, then the 15 brings the total to exactly 95.
    if (__builtin_add_overflow(used, candidates[i].tokens, &with) || with > budget) continue;
    used = with;
    // Compacts in place: kept never passes the position being read, so no unread index is
    // overwritten.
    slots[kept++] = i;
  }
  slots.resize(kept);
  return slots;
}

}  // namespace

ContextSelection Briefloom::select_chunks(const std::vector<MemoryChunk>& candidates, std::int64_t budget) {
  ContextSelection out;
  const auto chosen = choose(candidates, budget, out.used_tokens);
  out.chunks.reserve(chosen.size());
  for (std::size_t i : chosen) out.chunks.push_back(candidates[i]);
  return out;
}

ContextSelection Briefloom::select_chunks(std::vector<MemoryChunk>&& candidates, std::int64_t budget) {
  ContextSelection out;
  const auto chosen = choose(candidates, budget, out.used_tokens);
  out.chunks.reserve(chosen.size());
  // Moving is sound because choose has finished comparing texts and returns each index at most
  // once.
  for (std::size_t i : chosen) out.chunks.push_back(std::move(candidates[i]));
  return out;
}

std::vector<std::string> Briefloom::build_context(const std::string& query, const BuildContextOptions& options) const {
  // Only absence is tested, so an empty string or a role level of 0 passes. The first missing
  // argument is the one reported.
  if (!options.thread_id) throw utils::TypeError("build_context() missing required argument: 'thread_id'");
  if (!options.user_id) throw utils::TypeError("build_context() missing required argument: 'user_id'");
  if (!options.org_id) throw utils::TypeError("build_context() missing required argument: 'org_id'");
  if (!options.user_role_level) throw utils::TypeError("build_context() missing required argument: 'user_role_level'");

  // Limit and overhead are any 64-bit values: the difference saturates instead of wrapping.
  std::int64_t budget = 0;
  if (__builtin_sub_overflow(model_limit_, overhead_, &budget)) {
    // Subtracting a negative overhead can only overflow upwards, and a positive one only
    // downwards, so the overhead's sign picks the limit.
    budget = overhead_ < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  logger()->debug("Token budget for memories: {} tokens", budget);

  const int k = options.k_per_tier;
  std::vector<MemoryChunk> candidates =
      _fetch_thread(query, *options.thread_id, *options.user_id, *options.org_id, *options.user_role_level, k);
  // Takes the vector by value so that each fetch's temporary result is moved in, strings included.
  auto append = [&](std::vector<MemoryChunk> more) {
    candidates.insert(candidates.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  };
  append(_fetch_user(query, *options.user_id, *options.org_id, *options.user_role_level, k));
  append(_fetch_org(query, *options.org_id, *options.user_role_level, k));
  append(_fetch_global(query, *options.user_role_level, k));

  // The move selects the overload that empties the chosen candidates, so candidates must not be
  // read afterwards.
  ContextSelection chosen = select_chunks(std::move(candidates), budget);
  logger()->info("Briefloom selected {} chunks ({} tokens)", chosen.chunks.size(), chosen.used_tokens);
  std::vector<std::string> texts;
  texts.reserve(chosen.chunks.size());
  for (auto& c : chosen.chunks) texts.push_back(std::move(c.text));
  return texts;
}

std::vector<MemoryChunk> Briefloom::_fetch_thread(const std::string& query, const std::string& thread_id,
                                                  const std::string& user_id, const std::string& org_id,
                                                  std::int64_t role_level, int k) const {
  agents::memory::Banterhold thread({.user_id = user_id, .thread_id = thread_id, .org_id = org_id});
  return chunks_of(thread.similarity_search_with_score(query, k, role_level), "thread");
}

std::vector<MemoryChunk> Briefloom::_fetch_user(const std::string& query, const std::string& user_id,
                                                const std::string& org_id, std::int64_t role_level, int k) const {
  agents::memory::Personvault user(user_id, org_id);
  const auto hits = user.scored_search(query, {.caller_role_level = role_level, .k = k});
  std::vector<MemoryChunk> out;
  out.reserve(hits.size());
  for (const auto& [doc, sim] : hits) {
    std::optional<std::chrono::system_clock::time_point> created;
    const auto& meta = doc.metadata;
    if (meta.is_object()) {
      const auto it = meta.find(agents::memory::kCreatedAtKey);
      // created stays empty when the metadata is no object, the key is absent or its value is not
      // a string.
      if (it != meta.end() && it->is_string()) created = agents::memory::parse_created_at(it->get<std::string>());
    }
    if (!created) {
      logger()->warn("Dropping user memory hit without a readable created_at");
      // Without an age there is no recency factor, so the hit is left out; no further hit is
      // fetched in its place, and the tier may yield fewer than k chunks.
      continue;
    }
    // The clock is read again for each hit, so equal creation times can still give minutely
    // different scores.
    const double recency = _decay_by_recency(*created);
    out.push_back(MemoryChunk{doc.page_content, _combine_score(sim, recency, "user"), count_tokens(doc.page_content),
                              "user"});
  }
  return out;
}

std::vector<MemoryChunk> Briefloom::_fetch_org(const std::string& query, const std::string& org_id,
                                               std::int64_t role_level, int k) const {
  agents::memory::Guildvault org(org_id);
  return chunks_of(org.scored_search(query, {.caller_role_level = role_level, .k = k}), "org");
}

std::vector<MemoryChunk> Briefloom::_fetch_global(const std::string& query, std::int64_t role_level,
                                                  int k) const {
  // Neither user nor organisation is passed on; the role level is the only part of the request's
  // identity this search receives.
  return chunks_of(
      agents::memory::Commonvault::instance().scored_search(query, {.caller_role_level = role_level, .k = k}),
      "global");
}

}  // namespace corvantis::context
