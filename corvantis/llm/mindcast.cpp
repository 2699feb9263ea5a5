#include "corvantis/llm/mindcast.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>

#include "corvantis/common/logging.hpp"
#include "corvantis/common/redaction.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/llm/modelcontract.hpp"
#include "corvantis/clients/secret_scrub.hpp"
#include "corvantis/net/http.hpp"
#include "corvantis/utils/config.hpp"
#include "corvantis/common/exceptions.hpp"

namespace corvantis::llm::mindcast {

namespace detail {

namespace {

constexpr std::array<std::string_view, 10> kSecretMarkers = {"KEY",  "SECRET", "TOKEN", "PASSWORD", "PASS",
                                                             "PWD",  "CRED",   "AUTH",  "PRIVATE",  "DSN"};

}  // namespace

bool is_secret_key(std::string_view key) {
  std::string upper(key);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (auto marker : kSecretMarkers) {
    if (upper.find(marker) != std::string::npos) return true;
  }
  return false;
}

Json mask_settings(const Json& value) {
  try {
    if (value.is_object()) {
      Json out = Json::object();
      for (auto it = value.begin(); it != value.end(); ++it) {
        out[it.key()] = is_secret_key(it.key()) ? Json("***") : mask_settings(it.value());
      }
      return out;
    }
    if (value.is_array()) {
      Json out = Json::array();
      for (const auto& item : value) out.push_back(mask_settings(item));
      return out;
    }
    if (value.is_string()) return core::mask_setting_value(value.get_ref<const std::string&>());
    return value;
  } catch (const std::exception&) {
    return "***";
  }
}

}  // namespace detail

namespace {

using utils::ConfigurationError;
using utils::TypeError;
using utils::ValueError;

constexpr const char* kDefaultOllamaModel = "gemma3:27b";
constexpr const char* kDefaultOllamaHost = "http://127.0.0.1:11434";
constexpr const char* kRestrictedPrefixes[] = {"o1", "o2", "o3", "o4", "gpt-4o"};

using Key = std::pair<std::string, std::string>;

struct Entry {
  std::shared_ptr<core::ChatModel> client;
  std::uint64_t seq = 0;
};

// Class-level state, never destroyed: cached clients live until the process ends. `mu` makes
// each single lookup or store atomic; nothing holds it across a build.
struct State {
  std::mutex mu;
  std::map<Key, Entry> cache;
  std::uint64_t next_seq = 0;
  std::atomic<bool> logged_config_once{false};
  std::mutex components_mu;
  ClientComponents components = ClientComponents::standard();
};

State& state() {
  static State* s = new State();
  return *s;
}

const core::Logger& logger() {
  static const core::Logger log = core::get_logger("corvantis.llm.mindcast");
  return log;
}

std::shared_ptr<core::ChatModel> lookup(const Key& key) {
  State& s = state();
  std::lock_guard g(s.mu);
  auto it = s.cache.find(key);
  return it == s.cache.end() ? nullptr : it->second.client;
}

void store(const Key& key, std::shared_ptr<core::ChatModel> client) {
  State& s = state();
  std::lock_guard g(s.mu);
  auto& e = s.cache[key];
  e.client = std::move(client);
  e.seq = s.next_seq++;
}

bool non_empty(const std::optional<std::string>& v) { return v && !v->empty(); }

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A setting's value as text (texts as they are, other values in their display form).
std::string text_of(const Json& v) { return core::py_str(v); }

// The sampling temperature for an OpenAI model: TEMPERATURE when set, the model does not refuse
// one, and the value reads as a real number; otherwise none, silently.
std::optional<double> openai_temperature(const std::string& model) {
  std::string setting = env_text("TEMPERATURE");
  if (setting.empty()) return std::nullopt;
  std::string lower = model;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* prefix : kRestrictedPrefixes) {
    if (lower.rfind(prefix, 0) == 0) return std::nullopt;
  }
  return core::parse_float(setting);
}

ClientComponents current_components() {
  State& s = state();
  std::lock_guard g(s.components_mu);
  return s.components;
}


void log_config_once(const utils::Config& settings) {
  State& s = state();
  if (s.logged_config_once.exchange(true)) return;
  Json masked = Json::object();
  try {
    masked = detail::mask_settings(settings.raw());
  } catch (const std::exception&) {
    masked = Json::object();
  }
  logger()->info("Loaded configuration (sanitized): {}", core::py_repr(masked));
}

}  // namespace


Mindmint& Mindmint::instance() {
  static Mindmint* shared = new Mindmint();
  return *shared;
}

std::shared_ptr<core::ChatModel> Mindmint::get_llm_model(const std::optional<std::string>& provider,
                                                         const std::optional<std::string>& llm_model) {
  const std::string model_arg = non_empty(llm_model) ? *llm_model : std::string();
  if (non_empty(provider)) {
    if (auto hit = lookup(Key{*provider, model_arg})) return hit;
  }

  logger()->debug("Getting LLM");
  utils::Config settings = utils::load_config();
  log_config_once(settings);

  std::optional<std::string> resolved = provider;
  if (!non_empty(provider)) {
    Json setting = settings.get("LLM_PROVIDER", Json("openai"));
    if (setting.is_null()) {
      resolved = std::nullopt;
    } else if (setting.is_string()) {
      resolved = setting.get<std::string>();
    } else {
      throw TypeError(std::string("LLM_PROVIDER setting must be text, not ") + setting.type_name());
    }
  }
  const std::string provider_text = resolved.value_or("None");
  logger()->info("Creating LLM model of type: {}", provider_text);

  const Key key{provider_text, model_arg};
  if (auto hit = lookup(key)) return hit;

  const std::string p = resolved.value_or("");
  if (resolved && p == "ollama") {
    const std::string model = text_of(settings.get("OLLAMA.MODEL", Json(kDefaultOllamaModel)));
    const std::string host = text_of(settings.get("OLLAMA.HOST", Json(kDefaultOllamaHost)));
    logger()->info("Using ChatOllama model: {}", model);
    try {
      const ClientComponents comps = current_components();
      if (!comps.ollama) client_component_missing("Herdlink");
      auto client = comps.ollama(model, host);
      store(key, client);
      return client;
    } catch (const std::exception& e) {
      utils::rethrow_if_cancelled(std::current_exception());
      logger()->error("Failed to create ChatOllama LLM: {}", core::mask_urls_in_text(e.what()));
      throw;
    }
  }
  if (resolved && p == "openai") {
    const std::optional<Json> key_setting = settings.get("OPENAI_API_KEY");
    if (!key_setting || !core::truthy(*key_setting)) {
      throw ValueError("OPENAI_API_KEY must be provided for OpenAILLM LLM.");
    }
    const std::string api_key = text_of(*key_setting);
    const std::string model = !model_arg.empty() ? model_arg : text_of(settings.get("OPENAI_MODEL", Json("o4-mini")));
    logger()->info("Using OpenAI model: {}", model);
    try {
      const std::optional<double> temperature = openai_temperature(model);
      const ClientComponents comps = current_components();
      if (!comps.openai) client_component_missing("ChatOpenAI");
      auto client = comps.openai(model, api_key, temperature);
      store(key, client);
      return client;
    } catch (const std::exception& e) {
      utils::rethrow_if_cancelled(std::current_exception());
      logger()->error("Failed to create OpenAI LLM: {}", core::redact_secrets(e.what(), {api_key}));
      std::rethrow_exception(scrub_secret(std::current_exception(), api_key));
    }
  }
  if (resolved && p == "grok") {
    const ClientComponents comps = current_components();
    if (!comps.grok) client_component_missing("LoggingChatXAI");
    std::string api_key = env_text("XAI_API_KEY");
    if (api_key.empty()) {
      Json setting = settings.get("XAI_API_KEY", Json(""));
      if (core::truthy(setting)) api_key = text_of(setting);
    }
    if (api_key.empty()) throw ValueError("XAI_API_KEY must be provided for Grok LLM.");
    const std::string model = !model_arg.empty() ? model_arg : text_of(settings.get("GROK_MODEL", Json("grok-2-1212")));
    logger()->info("Using Grok model: {}", model);
    try {
      auto client = comps.grok(model, api_key);
      store(key, client);
      return client;
    } catch (const std::exception&) {
      std::rethrow_exception(scrub_secret(std::current_exception(), api_key));
    }
  }
  if (resolved && p == "gemini") {
    const ClientComponents comps = current_components();
    if (!comps.gemini) client_component_missing("GeminiLLM");
    std::string api_key;
    for (const char* name : {"GEMINI_API_KEY", "GOOGLE_API_KEY"}) {
      Json setting = settings.get(name, Json(""));
      if (core::truthy(setting)) {
        api_key = text_of(setting);
        break;
      }
    }
    if (api_key.empty()) api_key = env_text("GOOGLE_API_KEY");
    if (api_key.empty()) throw ValueError("GEMINI_API_KEY or GOOGLE_API_KEY must be provided for Gemini LLM.");
    const std::string model =
        !model_arg.empty() ? model_arg : text_of(settings.get("GEMINI_MODEL", Json("gemini-3-pro-preview")));
    logger()->info("Using Gemini model: {}", model);
    try {
      auto client = comps.gemini(model, api_key);
      store(key, client);
      return client;
    } catch (const std::exception&) {
      std::rethrow_exception(scrub_secret(std::current_exception(), api_key));
    }
  }
  throw ValueError("Unknown LLM provider: " + provider_text);
}

std::vector<std::pair<std::string, std::string>> Mindmint::cached_keys() {
  State& s = state();
  std::vector<std::pair<std::uint64_t, Key>> keyed;
  {
    std::lock_guard g(s.mu);
    for (const auto& [k, e] : s.cache) keyed.emplace_back(e.seq, k);
  }
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Key> out;
  for (auto& [seq, k] : keyed) out.push_back(std::move(k));
  return out;
}

void Mindmint::set_components(ClientComponents components) {
  State& s = state();
  std::lock_guard g(s.components_mu);
  s.components = std::move(components);
}

ClientComponents Mindmint::components() { return current_components(); }

void detail::forget_cached_state() {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.cache.clear();
  s.next_seq = 0;
  s.logged_config_once = false;
}

}  // namespace corvantis::llm::mindcast
