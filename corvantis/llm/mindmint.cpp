/*
 * Hands out chat-model clients from a process-wide cache keyed by provider, model and API key,
 * building and pinging a client before it is stored. A request first looks in a thread-local copy
 * of the cache; on a miss it takes the build lock, looks in the shared map, and only then
 * constructs. Writers change the shared map while holding both the build lock and the map lock,
 * taken in that order, and raise a version counter that tells each thread to refresh its copy. The
 * component set that supplies the constructors has a mutex of its own and can be replaced at run
 * time.
 */
#include "corvantis/llm/mindmint.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "corvantis/common/logging.hpp"
#include "corvantis/common/redaction.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/llm/modelcontract.hpp"
#include "corvantis/clients/secret_scrub.hpp"
#include "corvantis/net/http.hpp"
#include "corvantis/common/exceptions.hpp"

namespace corvantis::llm::mindmint {

namespace {

using utils::ConfigurationError;
using utils::InitializationError;
using utils::ValueError;

constexpr const char* kLoggerName = "corvantis.llm.mindmint";
constexpr const char* kDeprecation =
    "Mindmint.get_llm_model() without config is deprecated. Pass AgentConfig explicitly or use "
    "AgentConfig.from_legacy_config().";
// Compared with the start of the lower-cased model name, so "GPT-4o-mini" matches while
// "gpt-4-turbo" does not.
constexpr const char* kRestrictedPrefixes[] = {"o1", "o2", "o3", "o4", "gpt-4o"};

// The calling locations whose deprecation warning was shown (once per location). The set lives
// for the process, like the lines it names.
struct ShownWarnings {
  std::mutex mu;
  std::set<std::pair<std::string, std::uint_least32_t>> seen;
};
ShownWarnings& shown_warnings() {
  // Allocated once and never deleted, so calls made during static destruction still find a live
  // object.
  static auto* shown = new ShownWarnings();
  return *shown;
}

// Whether this is the first call of the process from that line.
bool first_call_from(const std::source_location& where) {
  ShownWarnings& shown = shown_warnings();
  std::lock_guard lock(shown.mu);
  // emplace reports true only when the pair was new. Two calls on the same source line count as
  // one location, since the column is not part of the pair.
  return shown.seen.emplace(where.file_name(), where.line()).second;
}

// A key seen through views, for lookups that copy nothing.
struct KeyView {
  // The views own nothing: the strings behind them must outlive the lookup.
  std::string_view provider;
  std::string_view model;
  std::string_view api_key;
};

KeyView view_of(const CacheKey& k) { return KeyView{k.provider, k.model, k.api_key}; }

// Together with KeyEq's is_transparent, this lets the unordered maps be searched with a KeyView,
// without building a CacheKey.
struct KeyHash {
  using is_transparent = void;
  size_t operator()(const KeyView& k) const noexcept {
    std::hash<std::string_view> h;
    size_t seed = h(k.provider);
    // Each step mixes in the seed so far, so the order of the fields matters and swapping provider
    // and model does not simply cancel out.
    seed ^= h(k.model) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    seed ^= h(k.api_key) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
  }
  // Goes through the view overload because a stored key and a view of equal text must hash alike,
  // or lookups by view would miss.
  size_t operator()(const CacheKey& k) const noexcept { return (*this)(view_of(k)); }
};

struct KeyEq {
  using is_transparent = void;
  static bool same(const KeyView& a, const KeyView& b) {
    return a.provider == b.provider && a.model == b.model && a.api_key == b.api_key;
  }
  // Must agree with same(), otherwise lookups by key and by view could give different answers.
  bool operator()(const CacheKey& a, const CacheKey& b) const { return a == b; }
  bool operator()(const KeyView& a, const CacheKey& b) const { return same(a, view_of(b)); }
  bool operator()(const CacheKey& a, const KeyView& b) const { return same(view_of(a), b); }
};

struct Entry {
  std::shared_ptr<core::ChatModel> client;
  std::uint64_t seq = 0;  // insertion order
};

// The factory's class-level state. Never destroyed: cached clients live until the process ends.
struct State {
  // The build lock: second lookup, construction, verification, insertion, and resets.
  std::mutex lock;
  // Guards the map itself, so that the lookup without `lock` is safe while a writer (holding
  // `lock`) inserts or clears. Writers hold it only for the change of the map.
  std::shared_mutex cache_mu;
  std::unordered_map<CacheKey, Entry, KeyHash, KeyEq> cache;
  // Read and advanced only under the build lock. Resets leave it alone, so numbers keep rising for
  // the life of the process.
  std::uint64_t next_seq = 0;
  // Bumped (under `cache_mu`, exclusively) by every change of `cache`.
  std::atomic<std::uint64_t> version{0};

  std::mutex components_mu;
  ClientComponents components = ClientComponents::standard();
};

State& state() {
  static State* s = new State();
  return *s;
}

// Each thread's copy of the cache, refreshed when the cache has changed since it was taken, so
// that a hit reads only thread-local data and one shared counter, and never waits for `lock`.
// The copy may keep a removed client alive until the thread's next call; it is never handed out
// after that call sees the change.
struct LocalView {
  // Starts at the largest value, which differs from the shared counter's initial 0, so a thread's
  // first lookup takes a copy.
  std::uint64_t version = ~std::uint64_t{0};
  std::unordered_map<CacheKey, std::shared_ptr<core::ChatModel>, KeyHash, KeyEq> map;
};

std::shared_ptr<core::ChatModel> lookup_without_lock(const KeyView& key) {
  static thread_local LocalView local;
  State& s = state();
  // The acquire load pairs with the release increment made by writers. While the versions match,
  // the lookup takes no lock at all.
  if (local.version != s.version.load(std::memory_order_acquire)) {
    std::shared_lock read(s.cache_mu);
    local.map.clear();
    for (const auto& [k, e] : s.cache) local.map.emplace(k, e.client);
    // Stored last, so a copy that throws midway is retried on the next call. The counter is read
    // again here because the shared lock keeps writers out, making this the version of the map
    // just copied; the lock also makes relaxed order enough.
    local.version = s.version.load(std::memory_order_relaxed);
  }
  auto it = local.map.find(key);
  return it == local.map.end() ? nullptr : it->second;
}

const core::Logger& logger() {
  static const core::Logger log = core::get_logger(kLoggerName);
  return log;
}

// Touches only A to Z, so the result does not depend on the locale and other bytes pass through
// unchanged.
std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool given(const std::optional<std::string>& v) { return v.has_value() && !v->empty(); }

// An empty string counts as not given: argument "" with configured "abc" yields "abc". The result
// refers to one of the two parameters, so both must outlive it, and it may still be empty or unset
// when neither was given.
const std::optional<std::string>& first_given(const std::optional<std::string>& arg,
                                              const std::optional<std::string>& cfg) {
  return given(arg) ? arg : cfg;
}

long long elapsed_ms(std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::steady_clock::now() - start;
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();  // truncates toward zero
}

// The OpenAI temperature rule: TEMPERATURE (empty when unset) is passed as a real number unless
// it is empty or the model is one that refuses a temperature. Text that is not a number throws
// ValueError (a construction error of the OpenAI branch).
std::optional<double> openai_temperature(const std::optional<std::string>& model) {
  const char* env = std::getenv("TEMPERATURE");
  std::string setting = env ? env : "";
  if (setting.empty()) return std::nullopt;
  // Checked before parsing, so a malformed TEMPERATURE causes no error for a model that takes
  // none.
  if (model) {
    std::string m = lower_ascii(*model);
    for (const char* prefix : kRestrictedPrefixes) {
      // With start position 0, rfind can match only at the beginning, which makes it a prefix
      // test.
      if (m.rfind(prefix, 0) == 0) return std::nullopt;
    }
  }
  auto value = core::parse_float(setting);
  if (!value) throw ValueError("could not convert string to float: " + core::repr_string(setting));
  return value;
}

void verify_with_secret(const std::shared_ptr<const core::ChatModel>& llm, const std::string& provider,
                        const std::string& model, const std::string& secret) {
  if (!llm) throw InitializationError("Mindmint", "LLM creation returned None for " + provider + "/" + model);
  logger()->info("LLM ping: verifying {}/{} ...", provider, model);
  const auto start = std::chrono::steady_clock::now();
  try {
    // The reply is discarded; returning without an exception is what counts as success.
    llm->invoke(std::vector<core::Message>{core::HumanMessage("ping")});
  } catch (const std::exception& e) {
    // Comes before the logging and wrapping, so an exception rethrown here is not reported as a
    // failed ping.
    utils::rethrow_if_cancelled(std::current_exception());
    const long long ms = elapsed_ms(start);
    // The same redacted text serves both the log line and the new exception. An empty secret means
    // there is nothing to redact.
    const std::string text = secret.empty() ? std::string(e.what()) : core::redact_secrets(e.what(), {secret});
    logger()->error("LLM ping failed for {}/{} after {}ms: {}", provider, model, ms, text);
    throw InitializationError("Mindmint", "LLM ping failed for " + provider + "/" + model + ": " + text,
                              scrub_secret(std::current_exception(), secret));
  }
  logger()->info("LLM ping ok: {}/{} responded in {}ms", provider, model, elapsed_ms(start));
}

// Returns a copy, so the mutex is not held during a slow construction and a concurrent
// set_components cannot change a build already under way.
ClientComponents current_components() {
  State& s = state();
  std::lock_guard g(s.components_mu);
  return s.components;
}


// Builds the client for `key` (under the build lock). Errors leave with their own type.
std::shared_ptr<core::ChatModel> build_client(const CacheKey& key, const std::optional<std::string>& provider,
                                              const std::optional<std::string>& model,
                                              const std::optional<std::string>& api_base) {
  const ClientComponents comps = current_components();
  const std::string& api_key = key.api_key;
  const std::string p = provider.value_or("");
  // Provider names are matched exactly here: "Ollama" would fall through to the unknown-provider
  // error at the end.
  if (provider && p == "ollama") {
    try {
      if (!comps.ollama) client_component_missing("Herdlink");
      // An unset or empty model or base address falls back to the default, while the cache key
      // keeps what the caller resolved to, such as "None" for an unset model.
      return comps.ollama(given(model) ? *model : Mindmint::kDefaultOllamaModel,
                          given(api_base) ? *api_base : Mindmint::kDefaultOllamaBaseUrl);
    } catch (const std::exception& e) {
      utils::rethrow_if_cancelled(std::current_exception());
      logger()->error("Failed to create ChatOllama LLM: {}", core::mask_urls_in_text(e.what()));
      throw;
    }
  }
  if (provider && p == "openai") {
    // Stands outside the try block, so a missing key is thrown without the creation-failure log
    // line. A bad TEMPERATURE, parsed inside it, is logged.
    if (api_key.empty()) throw ValueError("OPENAI_API_KEY must be provided for OpenAI LLM.");
    try {
      std::optional<double> temperature = openai_temperature(model);
      if (!comps.openai) client_component_missing("ChatOpenAI");
      return comps.openai(model, api_key, temperature);
    } catch (const std::exception& e) {
      utils::rethrow_if_cancelled(std::current_exception());
      logger()->error("Failed to create OpenAI LLM: {}", core::redact_secrets(e.what(), {api_key}));
      throw;
    }
  }
  if (provider && p == "grok") {
    if (api_key.empty()) throw ValueError("XAI_API_KEY must be provided for Grok LLM.");
    if (!comps.grok) client_component_missing("LoggingChatXAI");
    return comps.grok(model, api_key);
  }
  if (provider && p == "gemini") {
    // Tested before the key, the reverse of the grok branch, so the component check comes first
    // when both are absent.
    if (!comps.gemini) client_component_missing("GeminiLLM");
    if (api_key.empty()) throw ValueError("GEMINI_API_KEY must be provided for Gemini LLM.");
    return comps.gemini(model, api_key);
  }
  throw ValueError("Unknown LLM provider: " + key.provider);
}

}  // namespace


std::shared_ptr<core::ChatModel> Mindmint::get_llm_model(const GetLlmModelOptions& options,
                                                         std::source_location caller) {
  // Lives at function scope because config, and the provider and model references taken from it
  // below, may point into it until the call ends.
  std::optional<utils::AgentConfig> legacy;
  const utils::AgentConfig* config = options.config;
  if (config == nullptr) {
    if (first_call_from(caller)) logger()->warn(kDeprecation);
    legacy = utils::AgentConfig::from_legacy_config();
    config = &*legacy;
  }

  const std::optional<std::string>& provider = first_given(options.provider, config->llm.provider);
  const std::optional<std::string>& model = first_given(options.llm_model, config->llm.model_name);
  const std::string api_key = config->get_api_key(provider);
  // An unset provider or model appears as "None" in the key, but build_client still receives the
  // optionals and can tell unset from text.
  const KeyView view{provider ? std::string_view(*provider) : std::string_view("None"),
                     model ? std::string_view(*model) : std::string_view("None"), api_key};

  if (auto client = lookup_without_lock(view)) {
    logger()->debug("Mindmint cache hit: provider={} model={}", view.provider, view.model);
    return client;
  }

  // Owning strings are needed from here on, since the key may be stored in the map; hits above
  // avoid this copy.
  const CacheKey key{std::string(view.provider), std::string(view.model), api_key};
  const std::optional<std::string>& api_base = first_given(options.api_base, config->llm.api_base);
  State& s = state();
  // Held through construction and ping, so misses queue up, even for different keys. If two
  // threads miss the same key, the second finds the first one's client in the lookup below instead
  // of building another.
  std::unique_lock build(s.lock);
  {
    // Writers hold `lock`, so this lookup needs no read lock on the map.
    auto it = s.cache.find(key);
    if (it != s.cache.end()) {
      auto client = it->second.client;
      build.unlock();
      logger()->debug("Mindmint cache hit (lock): provider={} model={}", key.provider, key.model);
      return client;
    }
  }
  logger()->info("Creating LLM: provider={} model={}", key.provider, key.model);
  try {
    std::shared_ptr<core::ChatModel> client = build_client(key, provider, model, api_base);
    // Runs before insertion, so a client that fails its ping is never cached and the next request
    // tries again.
    verify_with_secret(client, key.provider, key.model, key.api_key);
    // Taken only after the network call, so threads refreshing their copies or listing keys do not
    // wait for a ping.
    std::unique_lock write(s.cache_mu);
    s.cache[key] = Entry{client, s.next_seq++};
    // Raised while cache_mu is still held, so no reader can pair the new map with the old version.
    s.version.fetch_add(1, std::memory_order_release);
    return client;
  } catch (const std::exception&) {
    std::rethrow_exception(scrub_secret(std::current_exception(), key.api_key));
  }
}

void Mindmint::verify_llm(const std::shared_ptr<const core::ChatModel>& llm, const std::string& provider,
                          const std::string& model) {
  verify_with_secret(llm, provider, model, "");
}

std::shared_ptr<core::ChatModel> Mindmint::get_llm_by_role(const utils::AgentConfig* config, const std::string& role) {
  std::optional<utils::AgentConfig> legacy;
  // Resolving the legacy configuration here means get_llm_model receives a non-null config and
  // logs no deprecation warning for this path.
  if (config == nullptr) {
    legacy = utils::AgentConfig::from_legacy_config();
    config = &*legacy;
  }
  if (role == "formatting" && config->llm_formatter.has_value()) {
    const utils::LLMSettings& f = *config->llm_formatter;
    logger()->info("get_llm_by_role: role={} provider={} model={}", role, f.provider.value_or("None"),
                   f.model_name.value_or("None"));
    // Formatter fields left unset or empty fall back to the primary settings inside get_llm_model:
    // a formatter with only a model name keeps the primary provider.
    return get_llm_model({.config = config, .provider = f.provider, .llm_model = f.model_name, .api_base = f.api_base});
  }
  logger()->debug("get_llm_by_role: role={} using primary LLM", role);
  return get_llm_model({.config = config});
}

void Mindmint::_forget_shown_warnings() {
  ShownWarnings& shown = shown_warnings();
  std::lock_guard lock(shown.mu);
  shown.seen.clear();
}

// Waits for any build in progress, whose client is then inserted and cleared with the rest.
// Clients already handed out stay alive through their shared pointers.
void Mindmint::reset() {
  State& s = state();
  {
    std::lock_guard build(s.lock);
    std::unique_lock write(s.cache_mu);
    s.cache.clear();
    s.version.fetch_add(1, std::memory_order_release);
  }
  logger()->info("Mindmint: all cached LLM instances cleared");
}

void Mindmint::reset_provider(const std::string& provider) {
  const std::string wanted = lower_ascii(provider);
  size_t removed = 0;
  State& s = state();
  {
    std::lock_guard build(s.lock);
    std::unique_lock write(s.cache_mu);
    for (auto it = s.cache.begin(); it != s.cache.end();) {
      // Both sides are lower-cased, so "OpenAI" clears entries stored under "openai".
      if (lower_ascii(it->first.provider) == wanted) {
        // erase invalidates the current iterator and returns the next one, so the loop advances by
        // itself only when nothing was removed.
        it = s.cache.erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
    // Without a removal the counter stays put, which spares every thread a needless fresh copy.
    if (removed > 0) s.version.fetch_add(1, std::memory_order_release);
  }
  if (removed > 0) {
    logger()->info("Mindmint: cleared {} cached instance(s) for provider '{}'", removed, wanted);
  }
}

// The map has no useful order, so keys are copied with their sequence numbers under the shared
// lock and sorted after it is released, oldest insertion first. Sequence numbers are unique, so
// ties cannot occur.
std::vector<CacheKey> Mindmint::cached_keys() {
  State& s = state();
  std::vector<std::pair<std::uint64_t, CacheKey>> keyed;
  {
    std::shared_lock read(s.cache_mu);
    for (const auto& [k, e] : s.cache) keyed.emplace_back(e.seq, k);
  }
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<CacheKey> out;
  out.reserve(keyed.size());
  for (auto& [seq, k] : keyed) out.push_back(std::move(k));
  return out;
}

size_t Mindmint::cache_size() {
  State& s = state();
  std::shared_lock read(s.cache_mu);
  return s.cache.size();
}

// Affects later builds only: clients already cached keep being returned until a reset removes
// them.
void Mindmint::set_components(ClientComponents components) {
  State& s = state();
  std::lock_guard g(s.components_mu);
  s.components = std::move(components);
}

ClientComponents Mindmint::components() { return current_components(); }

}  // namespace corvantis::llm::mindmint
