/*
 * Builds an AgentConfig either from the flat settings with the environment as fallback or from a
 * JSON mapping, and turns it back into JSON, printable text or a hash. Bad settings text raises
 * ConfigurationError, while a wrong JSON type raises TypeError naming the field's path. The JSON
 * form is the base of the other two outputs and holds SecretStr fields as masks. The printed form
 * masks further on top of it, and the fingerprint puts the real secrets back before hashing.
 */
#include "corvantis/utils/agent_config.hpp"

#include <cctype>
#include <cstdlib>

#include "corvantis/common/hashing.hpp"
#include "corvantis/common/redaction.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/utils/config.hpp"
#include "corvantis/common/exceptions.hpp"

namespace corvantis::utils {

// ---------------------------------------------------------------- SecretStr

std::string SecretStr::str() const { return value_.empty() ? std::string() : std::string(kMask); }

// Built on str(), so the result shows whether a secret is set but not its content.
std::string SecretStr::repr() const { return "SecretStr(" + core::repr_string(str()) + ")"; }

std::ostream& operator<<(std::ostream& os, const SecretStr& s) { return os << s.str(); }

// Writes the mask, so JSON made from a secret cannot restore it: reading that JSON back gives a
// secret whose value is the mask itself.
void to_json(Json& j, const SecretStr& s) { j = s.str(); }

void from_json(const Json& j, SecretStr& s) {
  // Null is refused here as well, and the message leaves the offending value out.
  if (!j.is_string()) throw TypeError("a secret value must be text");
  s = SecretStr(j.get<std::string>());
}

// Gives the default when there is no extra mapping or the key is missing. A key that is present
// with a null value returns that null, not the default. The key is looked up as one literal name,
// without splitting at dots.
Json MilvusSettings::extra_get(std::string_view key, const Json& default_value) const {
  if (!extra.has_value() || !extra->is_object()) return default_value;
  auto it = extra->find(std::string(key));
  return it == extra->end() ? default_value : *it;
}

// ---------------------------------------------------------------- helpers

namespace {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to nothing counts as unset, so the caller goes on to its next source or
  // default.
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// A setting as text: strings as they are, numbers and booleans in their text form; empty or
// missing gives nullopt.
std::optional<std::string> setting_text(const Config& settings, std::string_view key) {
  auto v = settings.get_string(key);
  if (!v.has_value() || v->empty()) return std::nullopt;
  return v;
}

std::optional<std::string> setting_or_env(const Config& settings, std::string_view key, const char* env) {
  // A non-empty setting wins over the environment. An empty one does not block the fallback, and a
  // null `env` means there is none.
  if (auto v = setting_text(settings, key)) return v;
  if (env != nullptr) return env_text(env);
  return std::nullopt;
}

// Replaces only a missing value, not an empty one. That is enough for the callers here, since
// setting_text and env_text have already turned empty text into nullopt.
std::string text_or(const std::optional<std::string>& v, const std::string& dflt) { return v ? *v : dflt; }

bool parse_flag(const std::string& field, const std::string& text) {
  std::string t;
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char can hold.
  for (char c : text) t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t == "1" || t == "true" || t == "yes" || t == "on") return true;
  if (t == "0" || t == "false" || t == "no" || t == "off" || t.empty()) return false;
  // Surrounding spaces are not trimmed, so " true" ends here too. The message quotes the text as
  // it was given, before lower-casing.
  throw ConfigurationError("Setting " + field + " is not a truth value: " + core::repr_string(text));
}

std::int64_t parse_integer(const std::string& field, const std::string& text) {
  auto v = core::parse_int(text);
  if (!v) throw ConfigurationError("Setting " + field + " is not an integer: " + core::repr_string(text));
  return *v;
}

double parse_real(const std::string& field, const std::string& text) {
  auto v = core::parse_float(text);
  if (!v) throw ConfigurationError("Setting " + field + " is not a number: " + core::repr_string(text));
  return *v;
}

// ---- JSON reading with type checks naming the field.

const Json* member(const Json& j, const char* key) {
  // A null value is treated like a missing key, so the field keeps its default. The returned
  // pointer points into `j` and must not outlive it.
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

// What a field of each C++ type accepts from JSON, and how the type error names it.
template <typename T>
struct FieldKind;
// The general template is declared but not defined, so reading a field of a type without a
// specialization fails to compile.
template <>
struct FieldKind<std::string> {
  static bool accepts(const Json& v) { return v.is_string(); }
  static std::string read(const Json& v) { return v.get<std::string>(); }
  static constexpr const char* what = " must be text";
};
template <>
struct FieldKind<SecretStr> {
  // The secret is taken from plain text, and the type error names only the field, so a wrong value
  // does not reach the message.
  static bool accepts(const Json& v) { return v.is_string(); }
  static SecretStr read(const Json& v) { return SecretStr(v.get<std::string>()); }
  static constexpr const char* what = " must be text";
};
template <>
struct FieldKind<bool> {
  // Stricter than parse_flag: in JSON neither 1 nor "true" passes for a truth value.
  static bool accepts(const Json& v) { return v.is_boolean(); }
  static bool read(const Json& v) { return v.get<bool>(); }
  static constexpr const char* what = " must be a truth value";
};
template <>
struct FieldKind<std::int64_t> {
  static bool accepts(const Json& v) { return v.is_number_integer(); }
  static std::int64_t read(const Json& v) { return v.get<std::int64_t>(); }
  static constexpr const char* what = " must be an integer";
};
template <>
struct FieldKind<double> {
  // Integers pass as well, so a timeout written as 5 is read as 5.0.
  static bool accepts(const Json& v) { return v.is_number(); }
  static double read(const Json& v) { return v.get<double>(); }
  static constexpr const char* what = " must be a number";
};

// Leaves `out` as it is when the key is missing or null, which is how defaults survive. `path`
// must carry its own trailing dot: "vector_store.milvus." and "port" give
// "vector_store.milvus.port must be an integer".
template <typename T>
void read_field(const Json& j, const char* key, const std::string& path, T& out) {
  if (const Json* v = member(j, key)) {
    if (!FieldKind<T>::accepts(*v)) throw TypeError(path + key + FieldKind<T>::what);
    out = FieldKind<T>::read(*v);
  }
}

// The presence test comes first because the overload for plain values is silent about a missing
// key, and a default-made value would then be stored as if it had been given. If the type check
// throws, `out` is unchanged.
template <typename T>
void read_field(const Json& j, const char* key, const std::string& path, std::optional<T>& out) {
  if (member(j, key) == nullptr) return;
  T value{};
  read_field(j, key, path, value);
  out = std::move(value);
}

LLMSettings llm_from_json(const Json& j, const std::string& path) {
  // Here `path` comes without a dot, since this message names the mapping itself. The dot is added
  // for the fields, as in "llm.provider must be text".
  if (!j.is_object()) throw TypeError(path + " must be a mapping");
  LLMSettings s;
  read_field(j, "provider", path + ".", s.provider);
  read_field(j, "model_name", path + ".", s.model_name);
  read_field(j, "api_base", path + ".", s.api_base);
  return s;
}

// Unset becomes null instead of leaving the key out, and from_json reads null as unset, so the two
// forms agree.
Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }
template <typename T>
Json opt_json(const std::optional<T>& v) {
  return v ? Json(*v) : Json();
}

Json llm_to_json(const LLMSettings& s) {
  return Json{{"provider", opt_json(s.provider)}, {"model_name", opt_json(s.model_name)}, {"api_base", opt_json(s.api_base)}};
}

}  // namespace

// ---------------------------------------------------------------- AgentConfig

std::string AgentConfig::get_api_key(const std::optional<std::string>& provider) const {
  // Tries the configured keys first and the environment only when api_keys_from_env allows it. No
  // key found gives empty text, not an error.
  if (!provider.has_value() || provider->empty()) return std::string();
  auto it = api_keys.find(*provider);
  // A key stored as empty text does not count as configured, and the search goes on to the
  // environment.
  if (it != api_keys.end() && !it->second.empty()) return it->second.get_secret_value();
  if (!api_keys_from_env) return std::string();
  // The aliases "xai" and "google" matter only for the environment. The lookup above takes the
  // provider name exactly, so a key stored under "grok" is not found for "xai".
  const std::string& p = *provider;
  std::optional<std::string> v;
  if (p == "openai") {
    v = env_text("OPENAI_API_KEY");
    if (!v) v = env_text("CV_OPENAI_API_KEY");
  } else if (p == "grok" || p == "xai") {
    v = env_text("XAI_API_KEY");
  } else if (p == "gemini" || p == "google") {
    v = env_text("GEMINI_API_KEY");
    if (!v) v = env_text("GOOGLE_API_KEY");
  }
  return v.value_or(std::string());
}

AgentConfig AgentConfig::from_legacy_config() { return from_legacy_config(load_config()); }

AgentConfig AgentConfig::from_legacy_config(const Config& s) {
  AgentConfig c;
  // Model.
  std::string provider = text_or(setting_text(s, "LLM_PROVIDER"), "openai");
  // The name is compared below exactly as written, so "OpenAI" takes the last branch and not the
  // one for "openai".
  c.llm.provider = provider;
  if (provider == "openai") {
    c.llm.model_name = text_or(setting_text(s, "OPENAI_MODEL"), "o4-mini");
    c.llm.api_base = setting_or_env(s, "OPENAI_BASE_URL", "OPENAI_BASE_URL");
  } else if (provider == "ollama") {
    c.llm.model_name = text_or(setting_text(s, "OLLAMA.MODEL"), "gemma3:27b");
    c.llm.api_base = setting_text(s, "OLLAMA.HOST");
  } else if (provider == "grok") {
    c.llm.model_name = text_or(setting_text(s, "GROK_MODEL"), "grok-2-1212");
  } else if (provider == "gemini") {
    c.llm.model_name = text_or(setting_text(s, "GEMINI_MODEL"), "gemini-3-pro-preview");
  } else {
    // A provider not listed above has no default model, so the name stays unset unless LLM_MODEL
    // gives one.
    c.llm.model_name = setting_text(s, "LLM_MODEL");
  }
  // The provider switches the formatter on: without it, FORMATTER.MODEL and FORMATTER.API_BASE
  // have no effect and llm_formatter stays unset.
  if (auto fp = setting_text(s, "FORMATTER.PROVIDER")) {
    LLMSettings f;
    f.provider = *fp;
    f.model_name = setting_text(s, "FORMATTER.MODEL");
    f.api_base = setting_text(s, "FORMATTER.API_BASE");
    c.llm_formatter = f;
  }
  // Keys: settings first, then the environment.
  if (auto k = setting_or_env(s, "OPENAI_API_KEY", "OPENAI_API_KEY")) c.api_keys["openai"] = SecretStr(*k);
  else if (auto k2 = env_text("CV_OPENAI_API_KEY")) c.api_keys["openai"] = SecretStr(*k2);
  // Stored under "grok", the name the provider setting uses, although the variable is called XAI.
  if (auto k = setting_or_env(s, "XAI_API_KEY", "XAI_API_KEY")) c.api_keys["grok"] = SecretStr(*k);
  // Both sources of the GEMINI name are tried before the GOOGLE name, so GEMINI_API_KEY from the
  // environment wins over GOOGLE_API_KEY from the settings.
  if (auto k = setting_or_env(s, "GEMINI_API_KEY", "GEMINI_API_KEY")) c.api_keys["gemini"] = SecretStr(*k);
  else if (auto k2 = setting_or_env(s, "GOOGLE_API_KEY", "GOOGLE_API_KEY")) c.api_keys["gemini"] = SecretStr(*k2);

  // Assigned only when a value was found, so the member's own default holds otherwise. The flags
  // and numbers below follow the same pattern.
  if (auto v = setting_or_env(s, "FAIL_FAST", "CV_FAIL_FAST")) c.fail_fast = parse_flag("FAIL_FAST", *v);
  c.org_id = text_or(setting_or_env(s, "ORG_ID", "CV_ORG_ID"), "default");
  c.data_dir = text_or(setting_or_env(s, "DATA_DIR", "CV_DATA_DIR"), "./data");
  // Must come after data_dir, which always has a value by now. With DATA_DIR set to /srv/cv and no
  // CACHE_DIR, the result is /srv/cv/cache.
  c.cache_dir = text_or(setting_or_env(s, "CACHE_DIR", "CV_CACHE_DIR"), *c.data_dir + "/cache");
  c.tools_dir = setting_or_env(s, "TOOLS_DIR", "CV_TOOLS_DIR");
  c.embedding.model_name = setting_or_env(s, "EMBEDDING_MODEL", "CV_EMBEDDING_MODEL");

  c.vector_store.provider = text_or(setting_or_env(s, "VECTOR_STORE.PROVIDER", "CV_VECTOR_STORE"), "milvus");
  c.vector_store.index_path = setting_or_env(s, "VECTOR_STORE.INDEX_PATH", "CV_FAISS_INDEX_PATH");

  MilvusSettings& m = c.vector_store.milvus;
  m.uri = setting_or_env(s, "MILVUS.URI", "MILVUS_URI");
  m.host = setting_or_env(s, "MILVUS.HOST", "MILVUS_HOST");
  // Text that is not an integer stops the whole build with a ConfigurationError instead of leaving
  // the port unset.
  if (auto v = setting_or_env(s, "MILVUS.PORT", "MILVUS_PORT")) m.port = parse_integer("MILVUS.PORT", *v);
  if (auto v = setting_or_env(s, "MILVUS.SECURE", "MILVUS_SECURE")) m.secure = parse_flag("MILVUS.SECURE", *v);
  m.user = setting_or_env(s, "MILVUS.USER", "MILVUS_USER");
  if (auto v = setting_or_env(s, "MILVUS.PASSWORD", "MILVUS_PASSWORD")) m.password = SecretStr(*v);
  if (auto v = setting_or_env(s, "MILVUS.TOKEN", "MILVUS_TOKEN")) m.token = SecretStr(*v);
  m.collection_prefix = setting_or_env(s, "MILVUS.COLLECTION_PREFIX", "MILVUS_COLLECTION_PREFIX");
  if (auto v = setting_or_env(s, "MILVUS.TIMEOUT", "MILVUS_TIMEOUT")) m.timeout = parse_real("MILVUS.TIMEOUT", *v);
  if (auto v = setting_or_env(s, "MILVUS.AUTO_ID", "MILVUS_AUTO_ID")) m.auto_id = parse_flag("MILVUS.AUTO_ID", *v);
  m.embedding_model = setting_or_env(s, "MILVUS.EMBEDDING_MODEL", "MILVUS_EMBEDDING_MODEL");
  if (auto v = setting_or_env(s, "MILVUS.FALLBACK_DIM", "MILVUS_FALLBACK_DIM")) {
    m.fallback_dim = parse_integer("MILVUS.FALLBACK_DIM", *v);
  }
  // Comes from the settings alone, with no environment fallback. A value that is not a mapping is
  // passed over here, while from_json raises a TypeError for it.
  if (auto extra = s.get("MILVUS.EXTRA"); extra && extra->is_object()) m.extra = *extra;
  return c;
}

// Reads only the mapping, not the settings or the environment. Missing or null fields keep their
// defaults, and keys this function does not ask for are ignored without an error.
AgentConfig AgentConfig::from_json(const Json& j) {
  if (!j.is_object()) throw TypeError("AgentConfig must be built from a mapping");
  AgentConfig c;
  if (const Json* v = member(j, "llm")) c.llm = llm_from_json(*v, "llm");
  if (const Json* v = member(j, "llm_formatter")) c.llm_formatter = llm_from_json(*v, "llm_formatter");
  read_field(j, "fail_fast", "", c.fail_fast);
  read_field(j, "org_id", "", c.org_id);
  read_field(j, "data_dir", "", c.data_dir);
  read_field(j, "cache_dir", "", c.cache_dir);
  read_field(j, "tools_dir", "", c.tools_dir);
  if (const Json* v = member(j, "embedding")) {
    if (!v->is_object()) throw TypeError("embedding must be a mapping");
    read_field(*v, "model_name", "embedding.", c.embedding.model_name);
  }
  if (const Json* vs = member(j, "vector_store")) {
    if (!vs->is_object()) throw TypeError("vector_store must be a mapping");
    read_field(*vs, "provider", "vector_store.", c.vector_store.provider);
    read_field(*vs, "index_path", "vector_store.", c.vector_store.index_path);
    if (const Json* mj = member(*vs, "milvus")) {
      if (!mj->is_object()) throw TypeError("vector_store.milvus must be a mapping");
      const std::string p = "vector_store.milvus.";
      MilvusSettings& m = c.vector_store.milvus;
      read_field(*mj, "uri", p, m.uri);
      read_field(*mj, "host", p, m.host);
      read_field(*mj, "port", p, m.port);
      read_field(*mj, "secure", p, m.secure);
      read_field(*mj, "user", p, m.user);
      read_field(*mj, "password", p, m.password);
      read_field(*mj, "token", p, m.token);
      read_field(*mj, "collection_prefix", p, m.collection_prefix);
      read_field(*mj, "timeout", p, m.timeout);
      read_field(*mj, "auto_id", p, m.auto_id);
      read_field(*mj, "embedding_model", p, m.embedding_model);
      read_field(*mj, "fallback_dim", p, m.fallback_dim);
      // The mapping is copied whole, without checking the types of its entries.
      if (const Json* e = member(*mj, "extra")) {
        if (!e->is_object()) throw TypeError(p + "extra must be a mapping");
        m.extra = *e;
      }
    }
  }
  if (const Json* keys = member(j, "api_keys")) {
    if (!keys->is_object()) throw TypeError("api_keys must be a mapping");
    for (auto it = keys->begin(); it != keys->end(); ++it) {
      // Unlike the fields above, a null entry is an error here, because the loop does not go
      // through member(). The message names the key and leaves out the value.
      if (!it->is_string()) throw TypeError("api_keys." + it.key() + " must be text");
      c.api_keys[it.key()] = SecretStr(it->get<std::string>());
    }
  }
  read_field(j, "api_keys_from_env", "", c.api_keys_from_env);
  return c;
}

// Password, token and API keys come out as masks through the SecretStr conversion, while the names
// of the API keys stay readable. The extra mapping is copied as it is, and repr() masks it
// afterwards.
Json AgentConfig::to_json() const {
  const MilvusSettings& m = vector_store.milvus;
  Json milvus{{"uri", opt_json(m.uri)},
              {"host", opt_json(m.host)},
              {"port", opt_json(m.port)},
              {"secure", m.secure},
              {"user", opt_json(m.user)},
              {"password", m.password ? Json(*m.password) : Json()},
              {"token", m.token ? Json(*m.token) : Json()},
              {"collection_prefix", opt_json(m.collection_prefix)},
              {"timeout", opt_json(m.timeout)},
              {"auto_id", opt_json(m.auto_id)},
              {"embedding_model", opt_json(m.embedding_model)},
              {"fallback_dim", opt_json(m.fallback_dim)}};
  // Added only when set, unlike the other fields, which appear as null. That is why repr() tests
  // for it before masking.
  if (m.extra) milvus["extra"] = *m.extra;
  Json keys = Json::object();
  for (const auto& [name, key] : api_keys) keys[name] = key;
  return Json{{"llm", llm_to_json(llm)},
              {"llm_formatter", llm_formatter ? llm_to_json(*llm_formatter) : Json()},
              {"fail_fast", fail_fast},
              {"org_id", opt_json(org_id)},
              {"data_dir", opt_json(data_dir)},
              {"cache_dir", opt_json(cache_dir)},
              {"tools_dir", opt_json(tools_dir)},
              {"embedding", Json{{"model_name", opt_json(embedding.model_name)}}},
              {"vector_store", Json{{"provider", vector_store.provider},
                                    {"index_path", opt_json(vector_store.index_path)},
                                    {"milvus", milvus}}},
              {"api_keys", keys},
              {"api_keys_from_env", api_keys_from_env}};
}

namespace {

// Whether a key of a free-form mapping (the Milvus `extra` settings) names a credential.
bool credential_key(const std::string& key) {
  // Lower-cased and then searched for substrings, so "DB_PASSWORD" and "auth_token" match, and so
  // does "tokenizer".
  std::string k;
  for (char c : key) k.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  for (const char* word : {"password", "passwd", "secret", "token", "api_key", "apikey"}) {
    if (k.find(word) != std::string::npos) return true;
  }
  return false;
}

// The printed form of a settings value: passwords inside URLs masked (the one masking rule of
// the project, so a password holding "#", "/", "?" or "@" goes whole). In a free-form mapping
// (`credentials`), values under credential names are replaced by the mask of secret values.
void mask_for_print(Json& v, bool credentials) {
  if (v.is_string()) {
    const std::string& text = v.get_ref<const std::string&>();
    // A URL, or one without its scheme that carries "user:password@" ("root:pw@127.0.0.1:19530").
    const std::size_t at = text.rfind('@');
    // Without a scheme, a colon has to stand before the last "@". "root:pw@host" has them at 4 and
    // 7 and is masked, while in "ops@host:80" the colon comes later and the text stays.
    if (text.find("://") != std::string::npos || (at != std::string::npos && text.find(':') < at)) {
      v = core::mask_url_userinfo(text);
    }
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      // Empty and null credentials are left visible, so the printed text shows that nothing was
      // set.
      const bool empty = it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty());
      if (credentials && credential_key(it.key()) && !empty) {
        *it = std::string(SecretStr::kMask);
      } else {
        // The flag goes down with the recursion, so credentials nested deeper in the mapping are
        // found too. A value under a credential name is replaced whole above, even when it is a
        // mapping or a list.
        mask_for_print(*it, credentials);
      }
    }
  } else if (v.is_array()) {
    for (auto& item : v) mask_for_print(item, credentials);
  }
}

}  // namespace

std::string AgentConfig::repr() const {
  Json j = to_json();
  Json& milvus = j["vector_store"]["milvus"];
  // The extra mapping is masked by key name first, and the pass over the whole config then masks
  // only URLs. With key names applied everywhere, the api_keys_from_env flag would be masked too,
  // since its name contains "api_key".
  if (milvus.contains("extra")) mask_for_print(milvus["extra"], true);
  mask_for_print(j, false);
  std::string out = "AgentConfig(";
  bool first = true;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!first) out += ", ";
    first = false;
    out += it.key() + "=" + core::py_repr(*it);
  }
  return out + ")";
}

std::string AgentConfig::fingerprint() const {
  // Puts the real secrets back over the masks, since otherwise two configs differing only in a
  // password would hash alike. Keys that get_api_key would find in the environment are not part of
  // it, only the flag that allows the lookup.
  Json j = to_json();
  // An unset secret stays null, as in to_json, and so hashes differently from one set to empty
  // text.
  auto plain = [](const std::optional<SecretStr>& s) { return s ? Json(s->get_secret_value()) : Json(); };
  j["vector_store"]["milvus"]["password"] = plain(vector_store.milvus.password);
  j["vector_store"]["milvus"]["token"] = plain(vector_store.milvus.token);
  for (const auto& [name, key] : api_keys) j["api_keys"][name] = key.get_secret_value();
  // Sorted keys make the hashed text independent of the order in which mapping entries were added.
  // The plain secrets exist only in this local JSON and its text, and just the hash is returned.
  return core::sha256_hex(core::json_dumps(j, {.sort_keys = true}));
}

// Printing goes through repr(), so a config written to a stream gets the same masking.
std::ostream& operator<<(std::ostream& os, const AgentConfig& c) { return os << c.repr(); }

}  // namespace corvantis::utils
