#pragma once
// corvantis.cache.stashmere, its basics: the module's logger, the settings it reads from the
// environment (see stashmere.hpp for the list), the cache root, the clocks and the text forms
// the query cache and the local filter compare. Included through stashmere.hpp.
//
// Thread rules: every function here may be called from any thread; the settings are read anew at
// each call (a wrapper reads them once, at its initialisation).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "corvantis/common/export.hpp"
#include "corvantis/common/json.hpp"
#include "corvantis/common/logging.hpp"

namespace corvantis::cache {

inline constexpr const char* kLoggerName = "corvantis.cache.stashmere";

// Options of a wrapper's construction.
struct CacheOptions {
  // Cache root; nullopt or "" for the module configuration's, else "./data/cache".
  std::optional<std::string> cache_dir = {};
  // The wall clock the graph outbox stamps acknowledgements with, in microseconds since the Unix
  // epoch; unset: the system clock. For tests of a clock that steps.
  std::function<std::int64_t()> wall_micros = {};
};

namespace detail {

// The module's one logger, "corvantis.cache.stashmere".
CORVANTIS_API const core::Logger& logger();

// ---------------------------------------------------------------- settings

// The variable's text; the default text when it is unset (a variable set to "" reads as "").
CORVANTIS_API std::string env_text(const char* name, const char* default_text);
// A flag variable: its lower-cased, untrimmed text is "1", "true", "yes" or "on".
CORVANTIS_API bool env_flag(const char* name, const char* default_text);
// A choice variable: its text lower-cased, without surrounding white space.
CORVANTIS_API std::string env_choice(const char* name, const char* default_text);
// An integer setting; ValueError naming the variable when the text is not an integer.
CORVANTIS_API std::int64_t env_int(const char* name, const char* default_text);
// CV_CACHE_FLUSH_S: ValueError unless a positive finite real.
CORVANTIS_API double flush_interval_setting();
// CV_CACHE_EXIT_WAIT_S: ValueError unless a finite real at or above 0.
CORVANTIS_API double exit_wait_setting();

// A wrapper's flush-thread settings, read in this order: CV_CACHE_FLUSH_S, CV_CACHE_BATCH (the
// wrapper's default when unset), CV_CACHE_EXIT_WAIT_S.
struct FlushSettings {
  double interval_s;
  std::int64_t batch_size;
  double exit_wait_s;
};
CORVANTIS_API FlushSettings flush_settings(const char* default_batch);

// The shadow index uses the hash embedding: CV_DISABLE_OPENAI_EMBEDDINGS is set, or neither
// OPENAI_API_KEY nor CV_OPENAI_API_KEY holds a value.
CORVANTIS_API bool use_hash_embeddings();

// The cache root: the module configuration's non-empty `cache_dir`, else "./data/cache".
CORVANTIS_API std::string get_cache_dir();
// A wrapper's directory "<root>/<sub>", created: the root is options.cache_dir when non-empty,
// else get_cache_dir().
CORVANTIS_API std::string wrapper_cache_dir(const CacheOptions& options, const char* sub);
// The module configuration's `vector_store.index_path` without surrounding white space, as the
// FAISS provider reads it (so the cache saves where the provider loaded from); nullopt when that
// leaves nothing.
CORVANTIS_API std::optional<std::string> get_faiss_index_path();

// ---------------------------------------------------------------- text forms and clocks

// Text form of a value as the local filter and the scope triples compare it: texts bare,
// integers in decimal, True/False, None, floats in repr form, containers in display form.
CORVANTIS_API std::string text_form(const Json& v);

// Display form of a cache key: a record (JSON array) as a tuple, anything else as its repr.
CORVANTIS_API std::string key_repr(const Json& key);

// Wall clock in seconds since the epoch, and the steady clock in seconds.
CORVANTIS_API double wall_seconds();
CORVANTIS_API double steady_seconds();

}  // namespace detail
}  // namespace corvantis::cache
