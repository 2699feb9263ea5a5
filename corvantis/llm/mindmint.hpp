#pragma once
// The process-wide factory of chat-model clients. Every client the system uses comes from here:
// the provider, model, API key and API base are resolved from the arguments and an AgentConfig,
// the provider's client is built, answers one verification ping, and is cached per (provider,
// model, API key) for every later caller.
//
//   utils::AgentConfig cfg = ...;
//   auto model = Mindmint::get_llm_model({.config = &cfg, .provider = "openai", .llm_model = "gpt-4.1"});
//   auto formatter = Mindmint::get_llm_by_role(&cfg, "formatting");
//   Mindmint::reset_provider("openai");   // the next request builds and pings anew
//
// Providers: "ollama" (Herdlink), "openai" (ChatOpenAI), "grok" (LoggingChatXAI), "gemini"
// (GeminiLLM), matched exactly and case-sensitively.
//
// Locking: a cache hit never waits for the factory's build lock; construction, the ping and the
// insertion run under that one lock, so at most one client is being built or verified at a time,
// and two threads asking for the same new client cause one build and one ping.
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "corvantis/core/chat_model.hpp"
#include "corvantis/common/export.hpp"
#include "corvantis/llm/herdlink_clients.hpp"
#include "corvantis/utils/agent_config.hpp"

namespace corvantis::llm::mindmint {

struct GetLlmModelOptions {
  // The configuration; nullptr: built with AgentConfig::from_legacy_config() after a
  // deprecation warning (once per calling line).
  const utils::AgentConfig* config = nullptr;
  // Each of these overrides the configuration's llm settings; nothing or the empty text counts
  // as not given.
  std::optional<std::string> provider = std::nullopt;
  std::optional<std::string> llm_model = std::nullopt;
  std::optional<std::string> api_base = std::nullopt;
};

// One cache entry's key: the resolved provider ("None" when none), the model as requested
// ("None" when none; a provider's default model never enters the key), and the API key (the
// empty text when there is none). The API base is not part of the key.
struct CacheKey {
  std::string provider;
  std::string model;
  std::string api_key;
  bool operator==(const CacheKey&) const = default;
};

// The builders of each provider's client (see herdlink_clients.hpp).
using ClientComponents = llm::ClientComponents;

class CORVANTIS_API Mindmint {
 public:
  Mindmint() = delete;

  // Default Ollama model and base URL.
  static constexpr const char* kDefaultOllamaModel = "gemma3:27b";
  static constexpr const char* kDefaultOllamaBaseUrl = "http://127.0.0.1:11434";

  // The cached client for the resolved (provider, model, API key), or a newly built and
  // verified one. Throws ValueError for a missing API key or an unknown provider
  // ("Unknown LLM provider: <provider>"), InitializationError when verification fails, and the
  // client's own construction error. Nothing is cached on failure. Without options.config the
  // deprecation warning is logged once per process for each calling line (`caller`, the call
  // site itself when left out), as a language's warnings are shown once per location.
  static std::shared_ptr<core::ChatModel> get_llm_model(
      const GetLlmModelOptions& options = {}, std::source_location caller = std::source_location::current());

  // Verifies a client just built: one ping (a single HumanMessage "ping") through invoke.
  // Throws InitializationError (component "Mindmint") when the client is null or the ping
  // raised. Internal to the factory; public for tests.
  static void verify_llm(const std::shared_ptr<const core::ChatModel>& llm, const std::string& provider,
                         const std::string& model);

  // The client for a role of work: "formatting" takes the configuration's llm_formatter when
  // one is configured; every other role (the default "reasoning" included) the primary model.
  // A null config is built with AgentConfig::from_legacy_config() (no deprecation warning).
  static std::shared_ptr<core::ChatModel> get_llm_by_role(const utils::AgentConfig* config,
                                                          const std::string& role = "reasoning");
  static std::shared_ptr<core::ChatModel> get_llm_by_role(const utils::AgentConfig& config,
                                                          const std::string& role = "reasoning") {
    return get_llm_by_role(&config, role);
  }

  // Forgets every cached client (clients are not closed; holders may go on using them).
  static void reset();
  // For tests that run several cases in one process: every calling line shows its deprecation
  // warning again, as in a new process.
  static void _forget_shown_warnings();
  // Forgets the cached clients of one provider, matched case-insensitively.
  static void reset_provider(const std::string& provider);

  // The keys of the cached clients, in insertion order.
  static std::vector<CacheKey> cached_keys();
  static size_t cache_size();

  // The builders used on a cache miss (ClientComponents::standard() at first). Hosts and tests
  // may substitute their own; the change takes effect for the next build.
  static void set_components(ClientComponents components);
  static ClientComponents components();
};

}  // namespace corvantis::llm::mindmint
