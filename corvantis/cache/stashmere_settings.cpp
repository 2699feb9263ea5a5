// corvantis.cache.stashmere, its basics: logger, settings, cache root, clocks and text forms.
// Every function here is safe from any thread; nothing is cached except the logger.
#include "corvantis/cache/stashmere_settings.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "corvantis/utils/memory_tools.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/common/exceptions.hpp"

namespace corvantis::cache::detail {

// Never destroyed: the flush threads' exit hooks log through it after static destruction began.
const core::Logger& logger() {
  // A function-local static is initialised once even when several threads ask for the logger at
  // the same moment.
  static const core::Logger* log = new core::Logger(core::get_logger(kLoggerName));
  return *log;
}

// ---------------------------------------------------------------- settings

std::string env_text(const char* name, const char* default_text) {
  // The text is copied out at once, so the result does not depend on the environment's own buffer.
  // Only an unset variable takes the default.
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string(default_text);
}

namespace {
std::string lower(std::string s) {
  // Only ASCII letters change, whatever the locale, so the bytes of UTF-8 text pass through
  // untouched.
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The text without surrounding white space (str.strip()).
std::string trim(const std::string& s) { return std::string(core::strip_space(s)); }
}  // namespace

// The default text goes through the same test as a set value. "Yes" is on, while " 1" is off
// because nothing trims it.
bool env_flag(const char* name, const char* default_text) {
  const std::string v = lower(env_text(name, default_text));
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

// " FAISS " gives "faiss". The result is not checked against a list of choices; that is left to
// the caller.
std::string env_choice(const char* name, const char* default_text) { return trim(lower(env_text(name, default_text))); }

std::int64_t env_int(const char* name, const char* default_text) {
  const std::string text = env_text(name, default_text);
  auto v = core::parse_int(text);
  // A variable set to "" ends here too, since the default stands in only for an unset one.
  if (!v) throw utils::ValueError(std::string(name) + ": invalid integer value " + core::repr_string(text));
  return *v;
}

double flush_interval_setting() {
  const std::string text = env_text("CV_CACHE_FLUSH_S", "0.75");
  auto v = core::parse_float(text);
  if (!v) throw utils::ValueError("CV_CACHE_FLUSH_S: invalid number " + core::repr_string(text));
  // NaN compares false with everything, so `*v <= 0` alone would let it through; the finite test
  // has to stand beside it.
  if (!std::isfinite(*v) || *v <= 0)
    throw utils::ValueError("CV_CACHE_FLUSH_S must be a positive finite number of seconds, got " +
                            core::repr_string(text));
  return *v;
}

double exit_wait_setting() {
  const std::string text = env_text("CV_CACHE_EXIT_WAIT_S", "5");
  auto v = core::parse_float(text);
  // Zero passes here, unlike for the flush interval. The `!v` test comes first because the others
  // dereference it.
  if (!v || !std::isfinite(*v) || *v < 0)
    throw utils::ValueError("CV_CACHE_EXIT_WAIT_S must be a finite number of seconds at or above 0, got " +
                            core::repr_string(text));
  return *v;
}

FlushSettings flush_settings(const char* default_batch) {
  // Named locals fix the reading order, so when several variables are malformed the interval's
  // error is the one raised.
  const double interval = flush_interval_setting();
  const std::int64_t batch = env_int("CV_CACHE_BATCH", default_batch);
  return {.interval_s = interval, .batch_size = batch, .exit_wait_s = exit_wait_setting()};
}

std::string get_cache_dir() {
  auto config = agents::tools::get_module_config();
  if (config && config->cache_dir && !config->cache_dir->empty()) return *config->cache_dir;
  return "./data/cache";
}

std::string wrapper_cache_dir(const CacheOptions& options, const char* sub) {
  const std::string root = options.cache_dir && !options.cache_dir->empty() ? *options.cache_dir : get_cache_dir();
  const std::string dir = (std::filesystem::path(root) / sub).string();
  // Directories that already exist are no error. A failure throws, so a caller never gets the path
  // of a directory that could not be made.
  std::filesystem::create_directories(dir);
  return dir;
}

std::optional<std::string> get_faiss_index_path() {
  auto config = agents::tools::get_module_config();
  if (!config || !config->vector_store.index_path) return std::nullopt;
  // Trimming comes before the emptiness test, so a path of blanks alone counts as no path.
  std::string path = trim(*config->vector_store.index_path);
  if (path.empty()) return std::nullopt;
  return path;
}

// ---------------------------------------------------------------- embedding choice

bool use_hash_embeddings() {
  if (env_flag("CV_DISABLE_OPENAI_EMBEDDINGS", "0")) return true;
  const char* a = std::getenv("OPENAI_API_KEY");
  const char* b = std::getenv("CV_OPENAI_API_KEY");
  // A key variable set to "" counts as absent, so both pointers are tested for null and for a
  // first character.
  return !(a && *a) && !(b && *b);
}

// ---------------------------------------------------------------- text forms and clocks

std::string text_form(const Json& v) { return core::py_str(v); }

std::string key_repr(const Json& key) {
  // The array ["acme", "42"] is shown as ('acme', '42').
  if (key.is_array()) return core::repr_tuple(std::vector<Json>(key.begin(), key.end()));
  return core::py_repr(key);
}

double wall_seconds() {
  using namespace std::chrono;
  // This clock can be stepped backwards or forwards by the system, so differences between two
  // readings may be negative.
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

double steady_seconds() {
  using namespace std::chrono;
  // The steady clock's zero point is arbitrary; only differences between readings mean anything.
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace corvantis::cache::detail
