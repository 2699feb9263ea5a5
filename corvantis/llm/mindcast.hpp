#pragma once
// The legacy LLM factory driven by the key-value settings alone (`load_config`): a class-level
// cache of chat-model clients per (provider, model), no verification ping, no lock across a
// build, no resets. Host applications call it; the system's own modules use
// corvantis::llm::mindmint::Mindmint.
//
//   auto llm = corvantis::llm::mindcast::Mindmint::get_llm_model("openai");
//   auto same = corvantis::llm::mindcast::Mindmint::instance().get_llm_model("openai");
//
// Settings read (key: default): LLM_PROVIDER: "openai"; OLLAMA.MODEL: "gemma3:27b";
// OLLAMA.HOST: "http://127.0.0.1:11434"; OPENAI_API_KEY (no default; the environment is not
// consulted); OPENAI_MODEL: "o4-mini"; GROK_MODEL: "grok-2-1212"; GEMINI_MODEL:
// "gemini-3-pro-preview"; XAI_API_KEY, GEMINI_API_KEY, GOOGLE_API_KEY: "". Environment:
// XAI_API_KEY (before the setting), GOOGLE_API_KEY (after both settings), TEMPERATURE.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvantis/core/chat_model.hpp"
#include "corvantis/common/export.hpp"
#include "corvantis/llm/herdlink_clients.hpp"
#include "corvantis/common/json.hpp"

namespace corvantis::llm::mindcast {

// The builders of each provider's client (see herdlink_clients.hpp).
using ClientComponents = llm::ClientComponents;

class CORVANTIS_API Mindmint {
 public:
  // The shared instance (created on first use). It carries no state of its own.
  static Mindmint& instance();

  // A client for the provider (the argument when non-empty, else the setting LLM_PROVIDER)
  // and model, from the cache or newly built. A repeated call with an explicit provider is
  // answered from the cache alone. Throws ValueError for a missing key or an unknown provider,
  // TypeError for an LLM_PROVIDER setting that is not text, and the client's construction error.
  static std::shared_ptr<core::ChatModel> get_llm_model(const std::optional<std::string>& provider = std::nullopt,
                                                        const std::optional<std::string>& llm_model = std::nullopt);

  // Keys (provider, model) of the cached clients, in insertion order.
  static std::vector<std::pair<std::string, std::string>> cached_keys();

  // The builders used on a cache miss (ClientComponents::standard() at first).
  static void set_components(ClientComponents components);
  static ClientComponents components();

  Mindmint(const Mindmint&) = delete;
  Mindmint& operator=(const Mindmint&) = delete;

 private:
  Mindmint() = default;
};

namespace detail {

// True when the upper-cased key names a secret: it contains KEY, SECRET, TOKEN, PASSWORD, PASS,
// PWD, CRED, AUTH, PRIVATE or DSN anywhere.
CORVANTIS_API bool is_secret_key(std::string_view key);

// The masked copy of a settings value for the once-per-process configuration log line:
// mappings keep their keys and order, values under secret-looking keys become "***" (a whole
// nested value included), lists are masked element by element, texts have URL userinfo masked,
// other values are unchanged. Never throws: a mapping that cannot be masked is shown as "***".
CORVANTIS_API Json mask_settings(const Json& value);

// Forgets the cached clients and that the configuration line was written, as at the start of a
// process; the builders stay. For test programs that run many cases in one process.
CORVANTIS_API void forget_cached_state();

}  // namespace detail

}  // namespace corvantis::llm::mindcast
