#pragma once
// corvantis/utils/: configuration (settings, AgentConfig, the memory tools' module
// configuration) and the small runtime deliverables linkwell and safe; uses common/ and db/.
//
// Key-value settings read from a TOML settings file.
//
// Where the settings come from (load_config() without a path, and Config()):
//   1. the file named by the environment variable CV_CONFIG_FILE, when it is set and not empty
//      (a file that does not exist there is an error: the variable was set on purpose);
//   2. otherwise ./corvantis.toml in the working directory, when it exists;
//   3. otherwise no settings at all (every get() answers its default).
// The file is read afresh each time a Config is built; callers build a fresh one at each use.
//
// Keys may contain dots: get("OLLAMA.HOST") finds a top-level key written literally as
// "OLLAMA.HOST" = "...", as well as HOST inside the table [OLLAMA] (or the TOML dotted key
// OLLAMA.HOST = "..."). A literal key wins over the nested path where both exist.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvantis/common/export.hpp"
#include "corvantis/common/json.hpp"

namespace corvantis::utils {

// Environment variable naming the settings file.
inline constexpr const char* kConfigFileEnv = "CV_CONFIG_FILE";
// Settings file looked for in the working directory.
inline constexpr const char* kDefaultConfigFileName = "corvantis.toml";

// Deepest nesting a settings file may hold: every part of a dotted key or table header, every
// array and inline table counts one level. A deeper file is refused with a ConfigurationError
// naming the file, line and column before it is parsed.
inline constexpr std::size_t kMaxSettingsDepth = 256;
// Largest settings file read (bytes); a larger one is refused with a ConfigurationError.
inline constexpr std::size_t kMaxSettingsFileBytes = std::size_t{16} << 20;

class CORVANTIS_API Config {
 public:
  // Settings from the default location (see above). Throws ConfigurationError when the file
  // named by CV_CONFIG_FILE is missing or a settings file cannot be parsed.
  Config();
  // Settings from an explicit file. Throws ConfigurationError when it is missing or malformed.
  explicit Config(const std::filesystem::path& path);
  // Settings from a mapping already in memory (hosts and tests).
  static Config from_mapping(Json raw);

  // The value stored under `key`, or nullopt when there is none.
  std::optional<Json> get(std::string_view key) const;
  // The value stored under `key`, or `default_value` when there is none.
  Json get(std::string_view key, const Json& default_value) const;
  // The text stored under `key`: a string as it is, a number or boolean in its TOML form;
  // nullopt when the key is absent or holds a table/array.
  std::optional<std::string> get_string(std::string_view key) const;

  // The raw mapping of all settings (nested tables are nested objects).
  const Json& raw() const noexcept { return raw_; }
  // Where the settings were read from; empty when there was no file.
  const std::string& source() const noexcept { return source_; }

 private:
  Config(Json raw, std::string source);
  Json raw_ = Json::object();
  std::string source_;
};

// Reads the settings: from `path` when given, else from the default location (see above).
CORVANTIS_API Config load_config(const std::optional<std::string>& path = std::nullopt);

// The file load_config() without a path would read, or nullopt when there is none.
CORVANTIS_API std::optional<std::filesystem::path> default_config_path();

}  // namespace corvantis::utils
