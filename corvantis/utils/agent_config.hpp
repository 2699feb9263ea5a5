#pragma once
// The typed configuration object handed to constructors and factories.
//
// Every field is a plain member; "nothing" is std::nullopt and an empty text counts as not set
// wherever the readers say so. Secrets (API keys, the Milvus password and token) are SecretStr:
// their plain text is reachable only through get_secret_value(); every printed form (stream,
// fmt/spdlog, JSON, repr) shows a fixed mask.
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "corvantis/common/export.hpp"
#include "corvantis/common/json.hpp"

namespace corvantis::utils {

class Config;

// A secret text. Never printed in clear.
class CORVANTIS_API SecretStr {
 public:
  // The mask shown in place of a non-empty secret; an empty secret prints as the empty text.
  static constexpr std::string_view kMask = "**********";

  SecretStr() = default;
  explicit SecretStr(std::string value) : value_(std::move(value)) {}

  const std::string& get_secret_value() const noexcept { return value_; }
  bool empty() const noexcept { return value_.empty(); }
  // "**********" (or "" when empty).
  std::string str() const;
  // "SecretStr('**********')" (or "SecretStr('')").
  std::string repr() const;

  bool operator==(const SecretStr&) const = default;

 private:
  std::string value_ = {};
};

CORVANTIS_API std::ostream& operator<<(std::ostream& os, const SecretStr& s);
// JSON form: the mask. Reading JSON takes the plain text of a string.
CORVANTIS_API void to_json(Json& j, const SecretStr& s);
CORVANTIS_API void from_json(const Json& j, SecretStr& s);

// One model entry: `llm` and `llm_formatter`.
struct LLMSettings {
  std::optional<std::string> provider = {};    // "openai", "ollama", "grok", "gemini"
  std::optional<std::string> model_name = {};
  std::optional<std::string> api_base = {};    // may be empty or nothing
};

struct EmbeddingSettings {
  std::optional<std::string> model_name = {};
};

// The Milvus section, vector_store.milvus.
struct CORVANTIS_API MilvusSettings {
  std::optional<std::string> uri = {};
  std::optional<std::string> host = {};
  std::optional<std::int64_t> port = {};       // nothing or 0: the default port
  bool secure = false;
  std::optional<std::string> user = {};
  std::optional<SecretStr> password = {};
  std::optional<SecretStr> token = {};
  std::optional<std::string> collection_prefix = {};
  std::optional<double> timeout = {};          // seconds; passed on as configured
  std::optional<bool> auto_id = {};            // passed on as configured
  std::optional<std::string> embedding_model = {};
  std::optional<std::int64_t> fallback_dim = {};
  // Optional mapping with "search_params" and "index_params" (mappings or JSON texts). nullopt
  // means the section has no `extra` at all.
  std::optional<Json> extra = {};

  // extra's entry `key`, or `default_value` when extra or the entry is missing.
  Json extra_get(std::string_view key, const Json& default_value = Json()) const;
};

struct VectorStoreSettings {
  // The provider VectorStoreFactory::get_provider builds: "milvus" or "faiss" (or any name a
  // loaded library registered).
  std::string provider = "milvus";
  std::optional<std::string> index_path = {};  // FAISS index directory; empty or nothing
  MilvusSettings milvus = {};
};

class CORVANTIS_API AgentConfig {
 public:
  LLMSettings llm = {};
  std::optional<LLMSettings> llm_formatter = {};
  bool fail_fast = true;
  std::optional<std::string> org_id = {};
  std::optional<std::string> data_dir = {};
  std::optional<std::string> cache_dir = {};
  std::optional<std::string> tools_dir = {};
  EmbeddingSettings embedding = {};
  VectorStoreSettings vector_store = {};
  // API keys by provider name ("openai", "grok", "gemini", ...).
  std::map<std::string, SecretStr> api_keys = {};
  // When true, a provider without an entry in api_keys takes its key from the environment at
  // the time of the call (see get_api_key).
  bool api_keys_from_env = true;

  // The key for `provider`; the empty text when there is none (or no provider). Lookup:
  // api_keys[provider], then, when api_keys_from_env, the environment:
  //   "openai": OPENAI_API_KEY, then CV_OPENAI_API_KEY; "grok"/"xai": XAI_API_KEY;
  //   "gemini"/"google": GEMINI_API_KEY, then GOOGLE_API_KEY.
  std::string get_api_key(const std::optional<std::string>& provider) const;

  // Builds a complete configuration from the legacy key-value settings (load_config()) and the
  // environment. Settings keys, each with the environment variable consulted when the setting is
  // absent or empty, and the default:
  //   LLM_PROVIDER (-)                      "openai"
  //   model: OPENAI_MODEL / OLLAMA.MODEL / GROK_MODEL / GEMINI_MODEL for the chosen provider
  //          ("o4-mini", "gemma3:27b", "grok-2-1212", "gemini-3-pro-preview")
  //   api_base: OPENAI_BASE_URL (env OPENAI_BASE_URL) for "openai", OLLAMA.HOST for "ollama"
  //   FORMATTER.PROVIDER / FORMATTER.MODEL / FORMATTER.API_BASE: llm_formatter when PROVIDER set
  //   FAIL_FAST (CV_FAIL_FAST)               true
  //   ORG_ID (CV_ORG_ID)                    "default"
  //   DATA_DIR (CV_DATA_DIR)                "./data"
  //   CACHE_DIR (CV_CACHE_DIR)              DATA_DIR + "/cache"
  //   TOOLS_DIR (CV_TOOLS_DIR)              nothing
  //   EMBEDDING_MODEL (CV_EMBEDDING_MODEL)  nothing
  //   VECTOR_STORE.PROVIDER (CV_VECTOR_STORE) "milvus"
  //   VECTOR_STORE.INDEX_PATH (CV_FAISS_INDEX_PATH) nothing
  //   MILVUS.URI, .HOST, .PORT, .SECURE, .USER, .PASSWORD, .TOKEN, .COLLECTION_PREFIX, .TIMEOUT,
  //   .AUTO_ID, .EMBEDDING_MODEL, .FALLBACK_DIM, .EXTRA (env MILVUS_URI, MILVUS_HOST, ...)
  //   OPENAI_API_KEY, XAI_API_KEY, GEMINI_API_KEY, GOOGLE_API_KEY (same-named env variables)
  // Throws ConfigurationError when the settings file cannot be read.
  static AgentConfig from_legacy_config();
  // The same from given settings (the environment is still consulted).
  static AgentConfig from_legacy_config(const Config& settings);

  // A configuration from a mapping shaped like to_json() (secrets as plain strings). Unknown keys
  // are ignored; a value of the wrong type is a TypeError naming the field.
  static AgentConfig from_json(const Json& j);
  // The mapping form, secrets masked.
  Json to_json() const;
  // "AgentConfig(llm=..., ...)": a one-line display form, secrets masked.
  std::string repr() const;
  // A SHA-256 digest (hex) over every field, secrets included: equal configurations have equal
  // fingerprints. The factories key their objects by it; it reveals nothing of the secrets.
  std::string fingerprint() const;
};

CORVANTIS_API std::ostream& operator<<(std::ostream& os, const AgentConfig& c);

}  // namespace corvantis::utils

template <>
struct fmt::formatter<corvantis::utils::SecretStr> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const corvantis::utils::SecretStr& s, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(
        s.empty() ? std::string_view() : corvantis::utils::SecretStr::kMask, ctx);
  }
};

template <>
struct fmt::formatter<corvantis::utils::AgentConfig> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const corvantis::utils::AgentConfig& c, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(c.repr(), ctx);
  }
};
