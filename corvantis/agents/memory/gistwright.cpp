/*
 * Condenses the stored documents that match a filter into one text and builds the filter and
 * security level used for such a digest. The public entry points pass a pointer to their filter
 * into one internal routine, which goes from cache lookup to model, search, limits, model calls,
 * final cut and cache store, in that order. The cache key, the start time and the TTL are fixed at
 * the beginning and used again when the result is stored. Cache and clock are process-wide, each
 * behind its own mutex, and neither lock is held during a search or a model call. Cancellation is
 * rethrown ahead of the handling in each catch block that would otherwise absorb a failure of the
 * model or the store.
 */
#include "corvantis/agents/memory/gistwright.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corvantis/stores/memory/constants.hpp"
#include "corvantis/core/chat_model.hpp"
#include "corvantis/core/document.hpp"
#include "corvantis/common/logging.hpp"
#include "corvantis/core/output_parsers.hpp"
#include "corvantis/core/prompts.hpp"
#include "corvantis/core/runnable.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/llm/mindmint.hpp"
#include "corvantis/utils/memory_tools.hpp"
#include "corvantis/common/exceptions.hpp"
#include "corvantis/stores/vectorstores/base.hpp"
#include "corvantis/stores/vectorstores/factory.hpp"

namespace corvantis::agents::memory {
namespace {

using core::Document;
using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;

// Searched for as a substring of the error text in the outer retrieval handler, where it decides
// whether a failure is rethrown or absorbed. It has to match the wording of the raised error
// exactly.
constexpr const char* kEmbeddingBackendMarker = "Embedding function is missing required methods";

// The function-local static is built on first use, so code that runs during static initialisation
// can log through it whatever the order of initialisation.
const core::Logger& logger() {
  static const core::Logger l = core::get_logger(gistwright::kLoggerName);
  return l;
}
// The module logger exists as soon as the library is loaded.
[[maybe_unused]] const bool g_logger_created = (logger(), true);

// Passing a string view selects the overload that writes the text as it is. Filters contain
// braces, which must not be read as format placeholders.
void log(spdlog::level::level_enum level, const std::string& text) {
  logger()->log(level, spdlog::string_view_t(text));
}

// ------------------------------------------------------------------------------------ clock

std::mutex g_clock_mu;
std::shared_ptr<const gistwright::Clock> g_clock;  // null: the steady clock
std::atomic<bool> g_clock_installed{false};        // spares the lock when no clock is installed

// Reads the time for cache ages. The shared pointer is copied under the lock and the clock is
// called after the lock is released, so a slow clock blocks nobody and a concurrent set_clock
// cannot destroy the function while it runs.
double monotonic_seconds() {
  if (g_clock_installed.load(std::memory_order_acquire)) {
    std::shared_ptr<const gistwright::Clock> c;
    {
      std::lock_guard<std::mutex> guard(g_clock_mu);
      c = g_clock;
    }
    // The flag may have been read as true just before set_clock(nullptr) cleared the pointer; the
    // call then falls through to the steady clock.
    if (c && *c) return (*c)();
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Uses the real steady clock even when a test clock is installed, so logged durations do not
// follow set_clock.
long long elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// ------------------------------------------------------------------------------------ cache

struct Entry {
  // Seconds from monotonic_seconds, taken when the storing call began and not when its summary was
  // finished.
  double stored_at = 0;
  std::string text;
};

std::shared_mutex g_cache_mu;
std::unordered_map<std::string, Entry> g_cache;

// Returns a copy made under the shared lock, so the text stays valid after another thread erases
// the entry. A stale entry is reported as a miss but left in place, since erasing would need the
// exclusive lock.
std::optional<std::string> cache_lookup(const std::string& key, double now, long long ttl) {
  std::shared_lock<std::shared_mutex> guard(g_cache_mu);
  auto it = g_cache.find(key);
  if (it == g_cache.end()) return std::nullopt;
  // Age must be strictly below the TTL: an entry stored at 100 with a TTL of 90 is a hit at 189
  // and a miss at 190. The negated form also treats a NaN age as stale.
  if (!(now - it->second.stored_at < static_cast<double>(ttl))) return std::nullopt;
  return it->second.text;
}

// Stores the entry and drops every other entry that is no longer fresh under `ttl`.
void cache_store(const std::string& key, double now, long long ttl, const std::string& text) {
  std::unique_lock<std::shared_mutex> guard(g_cache_mu);
  for (auto it = g_cache.begin(); it != g_cache.end();) {
    // The entry being stored is skipped because insert_or_assign replaces it below. The sweep
    // visits the whole map under the exclusive lock, so its cost grows with the number of entries.
    if (it->first != key && !(now - it->second.stored_at < static_cast<double>(ttl))) {
      it = g_cache.erase(it);
    } else {
      ++it;
    }
  }
  g_cache.insert_or_assign(key, Entry{now, text});
}

// ------------------------------------------------------------------------------------ settings

// Integer text of a setting; a value of integer form too large for 64 bits saturates.
std::optional<long long> parse_setting_int(const std::string& text) {
  // A failed parse can mean bad text or a number that is too large, and the probe tells them
  // apart. "99999999999999999999" becomes all zeros, which parses, so the result is the largest
  // 64-bit value; "12x" becomes "00x", which does not, so the result is nullopt.
  if (auto v = core::parse_int(text)) return v;
  // Same text with every digit made 0: parses exactly when the form is an integer's.
  std::string probe = text;
  bool negative = false;
  for (char& c : probe) {
    if (c >= '0' && c <= '9') c = '0';
  }
  if (!core::parse_int(probe)) return std::nullopt;
  // The scan ends at the first digit, so only a minus sign in front of the number selects the
  // lower bound.
  for (char c : text) {
    if (c == '-') negative = true;
    if (c >= '0' && c <= '9') break;
  }
  return negative ? std::numeric_limits<long long>::min() : std::numeric_limits<long long>::max();
}

utils::ValueError not_an_integer(const std::string& text) {
  return utils::ValueError("invalid literal for int() with base 10: " + core::repr_string(text));
}

// A setting that must be an integer when set: unset -> `fallback`; set to anything that is not an
// integer (the empty text included) -> ValueError.
long long strict_int_setting(const char* name, long long fallback) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return fallback;
  std::string text(raw);
  if (auto v = parse_setting_int(text)) return *v;
  throw not_an_integer(text);
}

// A limit: unset, empty or not an integer -> `fallback`.
long long lenient_int_setting(const char* name, long long fallback) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || *raw == '\0') return fallback;
  if (auto v = parse_setting_int(raw)) return *v;
  return fallback;
}

// The reduce chunk: unset or empty -> 5; not an integer -> ValueError.
long long reduce_chunk_setting() {
  const char* raw = std::getenv("CV_SUMMARY_REDUCE_CHUNK");
  if (raw == nullptr || *raw == '\0') return 5;
  std::string text(raw);
  if (auto v = parse_setting_int(text)) return *v;
  throw not_an_integer(text);
}

// ------------------------------------------------------------------------------------ helpers

bool is_nonempty_mapping(const SearchFilter* f) { return f && f->is_object() && !f->empty(); }
// Both the cache key and the search use this test, so a filter treated as absent in the search
// also shares the key of {}.
bool filter_given(const SearchFilter* f) { return f && core::truthy(*f); }
const char* py_bool(bool b) { return b ? "True" : "False"; }
std::string org_text(const std::optional<std::string>& org_id) { return org_id ? *org_id : "None"; }

// Text for the log, and the fallback key when JSON encoding fails. The replace handler substitutes
// invalid UTF-8 instead of throwing, so the fallback copes with strings that a strict dump
// rejects.
std::string filter_text(const SearchFilter* f) {
  if (!f) return "None";
  try {
    return core::py_repr(*f);
  } catch (const std::exception&) {
    return f->dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep, size_t begin = 0,
                 size_t end = std::string::npos) {
  std::string out;
  // Clamping lets the reduce loop pass i + step beyond the last element; the final, shorter group
  // is then joined as it is.
  end = std::min(end, parts.size());
  for (size_t i = begin; i < end; ++i) {
    if (i > begin) out += sep;
    out += parts[i];
  }
  return out;
}

// The key "documents" must stay equal to the placeholder in both prompt templates.
std::string invoke_text(const core::RunnablePtr& chain, const std::string& documents) {
  return chain->invoke(Json{{"documents", documents}}).text();
}

// The first max_tokens * 4 characters when the text's estimate exceeds max_tokens; a negative
// budget keeps all but the last |max_tokens| * 4 characters.
std::string final_cut(std::string summary, std::int64_t max_tokens) {
  // Works in characters, not bytes. For a text of 100 characters (estimate 26), max_tokens 10
  // keeps the first 40, 0 keeps nothing, and -5 keeps 100 - 20 = 80.
  if (gistwright::estimate_tokens(summary) <= max_tokens) return summary;
  const auto n = static_cast<std::int64_t>(core::utf8_length(summary));
  std::int64_t end;
  // Beyond this bound the multiplication by kCharsPerToken would overflow, so such budgets are
  // resolved without it: a huge one keeps the whole text, a hugely negative one keeps nothing.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / gistwright::kCharsPerToken;
  if (max_tokens >= 0) {
    end = max_tokens > kLimit ? n : std::min(n, max_tokens * gistwright::kCharsPerToken);
  } else {
    end = max_tokens < -kLimit ? 0 : std::max<std::int64_t>(0, n + max_tokens * gistwright::kCharsPerToken);
  }
  return core::utf8_prefix(summary, static_cast<size_t>(end));
}

// The cache key of a filter (nullptr: absent) and an organisation id.
std::string key_of(const SearchFilter* store_filter, const std::optional<std::string>& org_id) {
  static const Json kEmpty = Json::object();
  const Json& filter = filter_given(store_filter) ? *store_filter : kEmpty;
  std::string flt;
  try {
    // Sorting the keys gives filters that differ only in member order the same cache entry.
    flt = core::json_dumps(filter, {.sort_keys = true, .compact = true, .ensure_ascii = true});
  } catch (const std::exception&) {
    flt = filter_text(&filter);
  }
  // An absent organisation and "" produce the same key.
  return "org=" + org_id.value_or("") + "|flt=" + flt;
}

}  // namespace

namespace gistwright {

std::int64_t estimate_tokens(std::string_view text) {
  // Counts code points, so accented letters weigh the same as ASCII ones. The empty text gives 1,
  // and 7 characters give 7 / 4 + 1 = 2.
  return static_cast<std::int64_t>(core::utf8_length(text)) / kCharsPerToken + 1;
}

std::string cache_key(const std::optional<SearchFilter>& store_filter, const std::optional<std::string>& org_id) {
  return key_of(store_filter ? &*store_filter : nullptr, org_id);
}

std::size_t summary_cache_size() {
  std::shared_lock<std::shared_mutex> guard(g_cache_mu);
  return g_cache.size();
}

void clear_summary_cache() {
  std::unique_lock<std::shared_mutex> guard(g_cache_mu);
  g_cache.clear();
}

void set_clock(Clock clock) {
  std::lock_guard<std::mutex> guard(g_clock_mu);
  g_clock = clock ? std::make_shared<const Clock>(std::move(clock)) : nullptr;
  // Set after the pointer, with release order that pairs with the acquire load in
  // monotonic_seconds. An empty function stores null and turns the flag off again.
  g_clock_installed.store(g_clock != nullptr, std::memory_order_release);
}

}  // namespace gistwright

namespace {

// Does the work for both public entry points; a null store_filter means that none was given. The
// step numbers in the body follow the logical order, and step 6 stands before step 5 because both
// searches call it.
std::string summarize(const SearchFilter* store_filter, const SummarizeMemoryOptions& options) {
  const std::optional<std::string>& org_id = options.org_id;
  const bool has_filter = filter_given(store_filter);

  // 1-2. Key, clock, TTL and the cache.
  const std::string key = key_of(store_filter, org_id);
  // Taken before the slow work and reused when storing, so age counts from the start of the call.
  // With a TTL of 90, a run from 100 to 130 leaves an entry that goes stale at 190, not 220.
  const double now = monotonic_seconds();
  const long long ttl = strict_int_setting("CV_SUMMARY_TTL_SECONDS", 90);
  // A TTL of zero or less turns off both the lookup here and the stores further down.
  if (ttl > 0) {
    if (auto hit = cache_lookup(key, now, ttl)) {
      if (logger()->should_log(info)) {
        log(info, "summary_cache: hit for org_id=" + org_text(org_id) + " filter=" +
                      py_bool(is_nonempty_mapping(store_filter)));
      }
      return std::move(*hit);
    }
  }

  // 3. The chat model.
  std::shared_ptr<core::ChatModel> model;
  try {
    // The configuration the host registered (the orchestrator's) when there is one; the
    // settings file and environment otherwise.
    const std::shared_ptr<const utils::AgentConfig> config = tools::get_module_config();
    // The factory receives a raw pointer; the local shared pointer keeps the configuration alive
    // for the duration of this call.
    model = llm::mindmint::Mindmint::get_llm_model({.config = config.get()});
  } catch (const std::exception& e) {
    utils::rethrow_if_cancelled(std::current_exception());
    log(warn, std::string("Summarization chain unavailable: ") + e.what());
    throw;
  }

  // 4. Limits.
  const long long max_docs = lenient_int_setting("CV_SUMMARY_MAX_DOCS", 200);
  const long long max_doc_chars = lenient_int_setting("CV_SUMMARY_MAX_DOC_CHARS", 0);
  const long long max_total_chars = lenient_int_setting("CV_SUMMARY_MAX_TOTAL_CHARS", 0);
  std::vector<Document> docs;
  long long total_chars = 0;
  // The search takes an int, so a larger limit is clamped instead of wrapping: 5000000000 becomes
  // 2147483647. The unclamped max_docs still governs how many documents are kept.
  const int k = static_cast<int>(std::clamp<long long>(max_docs, std::numeric_limits<int>::min(),
                                                       std::numeric_limits<int>::max()));

  // 6. Moves one search result into `docs` under the limits.
  auto append_docs = [&](const std::vector<Document>& results) {
    // The document count and character total carry over between the two searches, so the
    // organisation's results use up the limits first. With 100 characters per document and 250 in
    // total, three documents of 120 characters are kept as 100, 100 and 50.
    for (const Document& item : results) {
      if (static_cast<long long>(docs.size()) >= max_docs) return;
      Document doc = item;
      auto length = static_cast<long long>(core::utf8_length(doc.page_content));
      if (max_doc_chars > 0 && length > max_doc_chars) {
        doc = Document{core::utf8_prefix(item.page_content, static_cast<size_t>(max_doc_chars)), item.metadata,
                       std::nullopt};
        length = max_doc_chars;
      }
      if (max_total_chars > 0 && total_chars + length > max_total_chars) {
        // The document that crosses the total is shortened to what is left, and the batch ends
        // there even if a later, smaller document would have fitted.
        const long long remaining = max_total_chars - total_chars;
        if (remaining > 0) {
          docs.push_back(Document{core::utf8_prefix(doc.page_content, static_cast<size_t>(remaining)),
                                  doc.metadata, std::nullopt});
          total_chars += remaining;
        }
        return;
      }
      total_chars += length;
      docs.push_back(std::move(doc));
    }
  };

  // 5. Retrieval: the organisation's scope, then the global scope.
  const auto t0_retr = std::chrono::steady_clock::now();
  try {
    std::shared_ptr<vectorstores::VectorStore> provider = vectorstores::VectorStoreFactory::get_provider();
    // The inner handler keeps a failure of the first search from ending retrieval, so the global
    // search can still run. A failure of the global search is logged and rethrown to the outer
    // handler, which decides its fate.
    try {
      log(info, "Store filter: " + filter_text(store_filter));
      vectorstores::SearchOptions search;
      search.k = k;
      if (has_filter) search.filter = *store_filter;
      search.org_id = org_id;
      append_docs(provider->similarity_search("*", search));
    } catch (const std::exception& e) {
      utils::rethrow_if_cancelled(std::current_exception());
      core::log_exception(logger(), warn, std::string("Provider similarity_search failed on org scope: ") + e.what(),
                          std::current_exception());
    }
    // Skips the second search when the first one has already filled a limit; a total of 0 means no
    // character limit.
    const bool room_left = static_cast<long long>(docs.size()) < max_docs &&
                           (max_total_chars == 0 || total_chars < max_total_chars);
    if (org_id && !org_id->empty() && room_left) {
      try {
        vectorstores::SearchOptions search;
        search.k = k;
        search.filter = has_filter ? *store_filter : Json::object();
        append_docs(provider->similarity_search("*", search));
      } catch (const std::exception& e) {
        utils::rethrow_if_cancelled(std::current_exception());
        log(warn, std::string("Provider similarity_search failed on global scope: ") + e.what());
        throw;
      }
    }
  } catch (const std::exception& e) {
    utils::rethrow_if_cancelled(std::current_exception());
    const std::string what = e.what();
    if (what.find(kEmbeddingBackendMarker) != std::string::npos) {
      log(err, "Skipping summarization due to incompatible embedding backend: " + what);
      throw;
    }
    // Documents collected before the failure stay in docs and are still summarised.
    core::log_exception(logger(), warn, "Vector-store retrieval failed: " + what, std::current_exception());
  }
  const long long retr_ms = elapsed_ms(t0_retr);

  // 7. Nothing found.
  if (docs.empty()) {
    log(info, "summary: docs=0 org_id=" + org_text(org_id) + " filter=" + py_bool(is_nonempty_mapping(store_filter)) +
                  " took_ms=" + std::to_string(retr_ms));
    // The empty result is cached too, so repeated calls for a filter without matches skip the
    // model lookup and the searches until the entry expires.
    if (ttl > 0) cache_store(key, now, ttl, "");
    return "";
  }

  // 8. Estimate.
  std::vector<std::string> texts;
  texts.reserve(docs.size());
  long long collected = 0;
  for (const Document& d : docs) {
    texts.push_back(d.page_content);
    collected += static_cast<long long>(core::utf8_length(d.page_content));
  }
  // Computed from the shortened documents, without the separators that joining adds.
  const long long est_tokens = collected / gistwright::kCharsPerToken + 1;
  log(info, "summary: docs=" + std::to_string(docs.size()) + " est_tokens=" + std::to_string(est_tokens) +
                " retr_ms=" + std::to_string(retr_ms) + " max_docs=" + std::to_string(max_docs));

  // 9. Pipes (failures here reach the caller).
  auto map_prompt = core::ChatPromptTemplate::from_messages({{"system", gistwright::kMapPrompt}});
  auto reduce_prompt = core::ChatPromptTemplate::from_messages({{"system", gistwright::kReducePrompt}});
  auto parser = std::make_shared<core::StrOutputParser>();
  // One chain serves both the single call over the joined texts and the per-document map calls;
  // the two chains share the model and the parser.
  const core::RunnablePtr simple_chain = map_prompt | model | parser;
  const core::RunnablePtr reduce_chain = reduce_prompt | model | parser;

  // 10. Summarising.
  std::string summary;
  try {
    const auto t0 = std::chrono::steady_clock::now();
    std::string chain_type;
    // The bound is strict: 15995 characters estimate to 3999 and go into one call, 15996 estimate
    // to 4000 and take the map-reduce path.
    if (est_tokens < gistwright::kStuffThresholdTokens) {
      chain_type = "stuff";
      summary = invoke_text(simple_chain, join(texts, "\n\n"));
    } else {
      chain_type = "map_reduce";
      std::vector<std::string> partials;
      for (const std::string& text : texts) {
        try {
          partials.push_back(invoke_text(simple_chain, text));
        } catch (const std::exception& e) {
          utils::rethrow_if_cancelled(std::current_exception());
          log(warn, std::string("summary_map: skipping doc due to error: ") + e.what());
        }
      }
      if (!partials.empty()) {
        // The setting is read only here, inside the try block, so a value that is not an integer
        // leads to the joined-texts fallback and not to an error for the caller. The minimum of 2
        // matters because groups of one would never shrink the list.
        long long chunk_size = std::max<long long>(reduce_chunk_setting(), gistwright::kMinReduceChunk);
        int rounds = 0;
        // Each round replaces the partial summaries by one per group. Twelve partials with a chunk
        // of 5 become 3 (groups of 5, 5 and 2), and the next round, with a chunk of 4, merges
        // those into 1.
        while (partials.size() > 1 && rounds < gistwright::kMaxReduceRounds) {
          std::vector<std::string> next_stage;
          const auto step = static_cast<size_t>(chunk_size);
          for (size_t i = 0; i < partials.size(); i += step) {
            try {
              next_stage.push_back(invoke_text(reduce_chain, join(partials, "\n\n", i, i + step)));
            } catch (const std::exception& e) {
              utils::rethrow_if_cancelled(std::current_exception());
              log(warn, std::string("summary_reduce: reduce chunk failed: ") + e.what());
            }
          }
          // If all calls of a round fail, the previous partials are kept and tried again with a
          // smaller chunk; the round limit ends the loop should the failures persist.
          if (!next_stage.empty()) partials = std::move(next_stage);
          chunk_size = std::max<long long>(chunk_size - 1, gistwright::kMinReduceChunk);
          ++rounds;
        }
        // The list cannot be empty here: it was checked before the loop and is replaced only by a
        // non-empty stage.
        summary = partials.front();
      }
    }
    log(info, "summary_chain: type=" + chain_type + " took_ms=" + std::to_string(elapsed_ms(t0)));
    if (logger()->should_log(debug)) log(debug, "summary_chain: " + summary);
  } catch (const std::exception& e) {
    utils::rethrow_if_cancelled(std::current_exception());
    log(warn, std::string("Summarization chain failed: ") + e.what());
    // The fallback text passes through the same final cut and cache store as a model's summary.
    summary = join(texts, "\n");
  }

  // 11-12. Final cut, store, return.
  summary = final_cut(std::move(summary), options.max_tokens);
  if (ttl > 0) cache_store(key, now, ttl, summary);
  return summary;
}

}  // namespace

std::string summarize_memory(const std::optional<SearchFilter>& store_filter, const SummarizeMemoryOptions& options) {
  return summarize(store_filter ? &*store_filter : nullptr, options);
}

namespace gistwright {

std::string summarize_filter(const SearchFilter& store_filter, const SummarizeMemoryOptions& options) {
  return summarize(&store_filter, options);
}

}  // namespace gistwright

// --- the digest filter of one identity ----------------------------------------------------------

std::optional<long long> security_level_of(const Json& identity) {
  // The presence check has to come first: identity is const, so operator[] cannot insert a missing
  // key and must not be used to look for one.
  if (!identity.is_object() || !identity.contains("security_level")) return std::nullopt;
  const Json& v = identity["security_level"];
  if (v.is_null()) return std::nullopt;
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    // Floor rounds towards negative infinity, so 2.7 gives 2 and -0.5 gives -1.
    const double d = std::floor(v.get<double>());
    // Outside the integer range (or NaN) a level means nothing: it counts as 0, never as a cast.
    if (!(d >= -9.2e18 && d <= 9.2e18)) return 0;
    return static_cast<long long>(d);
  }
  if (v.is_string()) {
    if (v.get<std::string>().empty()) return std::nullopt;
    // Text that does not parse as an integer, such as "high", gives 0, whereas the empty text
    // above means that no level was set.
    return core::parse_int(v.get<std::string>()).value_or(0);
  }
  // Reached by booleans, arrays and objects.
  return 0;
}

// Builds the filter from the inside out. For user "u1", organisation "acme" and level 2 the result
// is an $and of two parts: an $or of u1's items and the system user's items, both bound to acme,
// and a clause that rejects a role_level above 2. Without a user the first part is just the
// organisation-wide clause.
std::optional<SearchFilter> memory_digest_filter(const std::string& user_id, const std::string& org_id,
                                                 std::optional<long long> security_level) {
  // A user id is unique only within its organisation: without one the digest would span them all.
  if (org_id.empty()) throw utils::ValueError("memory_digest_filter: org_id must not be empty");
  const std::string system_user(SYSTEM_USER_ID);
  Json identity;
  Json org_wide = Json{{"$and", Json::array({Json{{"user_id", system_user}}, Json{{"org_id", org_id}}})}};
  Json own = Json{{"$and", Json::array({Json{{"user_id", user_id}}, Json{{"org_id", org_id}}})}};
  if (!user_id.empty())
    identity = Json{{"$or", Json::array({own, org_wide})}};
  else
    identity = org_wide;
  // No level means no level clause at all, which differs from level 0.
  if (!security_level) return identity;
  // The two forms differ for items without a role_level, which count as 0. The negated $gt lets
  // them through for levels from 0 up, while for a negative level the plain $lte asks for a stored
  // value at or below it.
  Json level = *security_level >= 0
                   ? Json{{"$not", Json{{"role_level", Json{{"$gt", *security_level}}}}}}
                   : Json{{"role_level", Json{{"$lte", *security_level}}}};
  // The level is joined outside the $or, so it restricts the user's own items as well as the
  // organisation-wide ones.
  return Json{{"$and", Json::array({identity, level})}};
}

}  // namespace corvantis::agents::memory
