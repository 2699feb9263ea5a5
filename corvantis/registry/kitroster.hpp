#pragma once
// The tool registry: the name-to-tool map from which the orchestrators take their tools.
//
// A registry exists in two forms: the one shared instance of the process (`get_instance()`, or
// `Kitroster::shared()`, built from legacy settings on first use with a deprecation warning), and
// separate instances, one per configuration (`Kitroster(config)`). Tools are kept in registration
// order, one per name; registering a name again replaces the tool and keeps the name's position.
// The registry holds references: callers receive the very objects that were registered.
//
// Tools are filled in from tool directories (`load_tools_from_directory`): shared libraries
// exporting the entry point of tool_module.hpp. The shipped tool directory lies beside this
// library: <libdir>/corvantis/registry/../agents/tools, whose modules load by the dotted name
// "corvantis.agents.tools.<tool>"; other directories load by file path.
//
// Thread safety: every operation may be called from any thread; the map is guarded by a
// readers-writer lock (registration is rare, lookups are frequent).
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "corvantis/common/export.hpp"
#include "corvantis/common/json.hpp"
#include "corvantis/common/logging.hpp"
#include "corvantis/core/tools.hpp"
#include "corvantis/utils/agent_config.hpp"

namespace corvantis::registry {

// Packages that must be present before the tool module of a given name is loaded.
CORVANTIS_API const std::vector<std::pair<std::string, std::vector<std::string>>>& required_tool_deps();

// Whether a package can be found: a shared library "lib<package>.so" that the dynamic loader
// finds, or that lies in <tools_dir>/deps/. The module itself is never loaded for this test.
CORVANTIS_API bool find_package(const std::string& package, const std::string& tools_dir = "");

// The tool name of a directory entry under the tool-module name pattern
// "^(?P<name>.+?)(?:\..+)?\.(?:so|pyd|py)$", or nullopt when the entry is no tool module.
CORVANTIS_API std::optional<std::string> tool_module_name(const std::string& file_name);

// Flattens a nested settings mapping into one level: keys joined by "_" and upper-cased at the
// leaves, booleans as "True"/"False", other values unchanged. TypeError when `data` is not a
// mapping.
CORVANTIS_API Json _flatten_toml_config(const Json& data, const std::string& parent_key = "");

class CORVANTIS_API Kitroster {
 public:
  // A separate registry with its own empty map.
  explicit Kitroster(utils::AgentConfig config, std::string logger_name = "corvantis.registry.kitroster");
  ~Kitroster();
  Kitroster(const Kitroster&) = delete;
  Kitroster& operator=(const Kitroster&) = delete;

  // The shared registry of the process (construction without a configuration). Its first
  // successful initialisation warns "Kitroster() without config is deprecated. Pass AgentConfig
  // explicitly." and builds the configuration from legacy settings; a failure there reaches the
  // caller and the next call tries again.
  static Kitroster& get_instance();

  const utils::AgentConfig& config() const { return config_; }
  const core::Logger& logger() const;
  bool is_shared() const { return shared_; }

  // Registers a tool, repairing a blank description (documentation text, else
  // "No description provided."). A null tool is refused with TypeError.
  void register_tool(const core::ToolPtr& tool);
  // The tool of that name, or null.
  core::ToolPtr get_tool(const std::string& name) const;
  // The tools of the names, in order; unknown names are skipped with a warning.
  std::vector<core::ToolPtr> get_tools_by_names(const std::vector<std::string>& names) const;
  // The registered names / tools in registration order.
  std::vector<std::string> list_tools() const;
  std::vector<core::ToolPtr> as_langchain_tools() const;
  // One line "name: description" per tool, or "No tools are currently registered.". Extra
  // positional (a list) or keyword (a mapping) arguments are accepted, warned about and ignored.
  std::string inspect_tools(const Json& args = Json::array(), const Json& kwargs = Json::object()) const;
  // A new tool "kitroster" whose call lists the registry at the time of the call. The tool keeps
  // the registry's tools and logger alive, so it may outlive the Kitroster object it came from.
  // Its input reaches inspect_tools as one positional argument (none for a call without input).
  core::ToolPtr as_langchain_registry_tool();

  // Loads the shipped tool directory, then `directories` (or, when none or empty, the configured
  // tools_dir), then logs the closing line. Best effort per file (a module whose packages are
  // missing, or that fails to import or to run, is logged and skipped), except that a library
  // loaded by file path that cannot be opened at all ends the whole call with that error: what
  // was registered before stays, and the closing line is not written.
  void load_tools_from_directory();
  void load_tools_from_directory(const std::string& directory);
  void load_tools_from_directory(const std::vector<std::string>& directories);
  // Loads one directory; a non-empty module prefix loads modules by dotted name.
  void _load_tools_from_single_directory(const std::string& tools_dir, const std::optional<std::string>& module_prefix);

  // The shipped tool directory (kept unnormalised, with its "..").
  static std::string shipped_tools_dir();

  // Agent routing mapping a user may attach (agent name -> tools); the registry never reads it.
  void set_agent_tools(std::map<std::string, std::vector<core::ToolPtr>> agent_tools);
  std::optional<std::map<std::string, std::vector<core::ToolPtr>>> agent_tools() const;

  size_t size() const;

  // The map, its lock and the logger: shared with the registry tools handed out, which may
  // outlive this object. Internal.
  struct Contents;

 private:
  struct SharedTag {};
  Kitroster(SharedTag);
  void initialise(utils::AgentConfig config, const std::string& logger_name);
  void load_directories(std::optional<std::vector<std::string>> directories);

  bool shared_ = false;
  utils::AgentConfig config_;
  std::shared_ptr<Contents> contents_;
  std::optional<std::map<std::string, std::vector<core::ToolPtr>>> agent_tools_;
};

}  // namespace corvantis::registry
