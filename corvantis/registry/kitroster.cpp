#include "corvantis/registry/kitroster.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "corvantis/common/textform.hpp"
#include "corvantis/registry/tool_module.hpp"
#include "corvantis/common/exceptions.hpp"

namespace corvantis::registry {
namespace fs = std::filesystem;

namespace {

constexpr const char* kModuleLogger = "corvantis.registry.kitroster";
constexpr const char* kShippedPrefix = "corvantis.agents.tools";

// Whether a text is empty or white space only (Unicode white space, as str.isspace).
bool blank(const std::string& s) { return core::is_blank(s); }

// ---- the process-wide module table -------------------------------------------------------------
// A module imported by dotted name runs once per process; later imports hand back the tools of
// that one execution. A module loaded by file path runs each time and replaces its entry.
struct LoadedModule {
  void* handle = nullptr;
  std::vector<std::pair<std::string, core::ToolPtr>> bindings;
};

struct ModuleTable {
  std::mutex mu;
  std::map<std::string, LoadedModule> modules;
};

ModuleTable& module_table() {
  static ModuleTable* t = new ModuleTable();  // lives until exit: tool objects may point into modules
  return *t;
}

// Loading a module failed in the way Python reports as an import error.
class ToolImportError : public utils::Error {
 public:
  using utils::Error::Error;
};

std::string dl_error_text() {
  const char* e = dlerror();
  return e ? e : "unknown error";
}

// Runs a library's entry point and returns what it bound, alphabetically by binding name.
std::vector<std::pair<std::string, core::ToolPtr>> execute_module(void* handle, const std::string& path) {
  dlerror();
  void* sym = dlsym(handle, kToolModuleEntryPoint);
  if (!sym) {
    throw ToolImportError("dynamic module does not define module export function (" +
                          std::string(kToolModuleEntryPoint) + "): " + path);
  }
  ToolModuleSink sink;
  reinterpret_cast<ToolModuleEntry>(sym)(sink);
  auto bindings = sink.bindings();
  std::stable_sort(bindings.begin(), bindings.end(), [](auto& a, auto& b) { return a.first < b.first; });
  return bindings;
}

void* open_library(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) throw ToolImportError(dl_error_text());
  return handle;
}

// Import by dotted name: the module file lies in `dir`; an already imported module is returned
// without running it again.
std::vector<std::pair<std::string, core::ToolPtr>> import_module(const std::string& dotted, const std::string& path) {
  auto& table = module_table();
  std::lock_guard lock(table.mu);
  auto it = table.modules.find(dotted);
  if (it != table.modules.end()) return it->second.bindings;
  void* handle = open_library(path);
  auto bindings = execute_module(handle, path);
  table.modules[dotted] = LoadedModule{handle, bindings};
  return bindings;
}

// Load by file location: the library was opened when its module object was made; it is entered
// into the module table under the bare tool name before it runs, replacing any entry of that
// name, and left there when its execution fails.
std::vector<std::pair<std::string, core::ToolPtr>> exec_from_file(const std::string& tool_name, const std::string& path,
                                                                  void* handle) {
  auto& table = module_table();
  {
    std::lock_guard lock(table.mu);
    table.modules[tool_name] = LoadedModule{handle, {}};
  }
  auto bindings = execute_module(handle, path);
  std::lock_guard lock(table.mu);
  table.modules[tool_name].bindings = bindings;
  return bindings;
}

struct SharedSlot {
  std::mutex mu;
  Kitroster* instance = nullptr;
  bool initialised = false;
};

SharedSlot& shared_slot() {
  static SharedSlot* s = new SharedSlot();
  return *s;
}

}  // namespace

struct Kitroster::Contents {
  core::Logger logger;
  mutable std::shared_mutex mu;
  std::vector<std::string> order;
  std::map<std::string, core::ToolPtr, std::less<>> tools;

  std::string inspect(const Json& args, const Json& kwargs) const {
    if (args.is_array() ? !args.empty() : !args.is_null())
      logger->warn("Received unexpected positional arguments in inspect_tools: " +
                   (args.is_array() ? core::repr_tuple(std::vector<Json>(args.begin(), args.end()))
                                    : core::py_repr(args)));
    if (kwargs.is_object() ? !kwargs.empty() : !kwargs.is_null())
      logger->warn("Received unexpected arguments in inspect_tools: " + core::py_repr(kwargs));
    std::vector<core::ToolPtr> listed;
    {
      std::shared_lock lock(mu);
      for (const auto& n : order) listed.push_back(tools.find(n)->second);
    }
    if (listed.empty()) return "No tools are currently registered.";
    logger->info("Inspecting tools, count: " + std::to_string(listed.size()));
    std::string out;
    for (size_t i = 0; i < listed.size(); ++i) {
      if (i) out += "\n";
      out += listed[i]->name() + ": " + listed[i]->description();
    }
    return out;
  }
};

namespace {

// The tool that lists a registry at call time. It holds the registry's contents, not the
// registry object, so calling it after the registry is gone still lists what was registered.
// Like a single-input tool of the agent framework, it hands its input to inspect_tools as one
// positional argument; a call without input (null or an empty mapping) passes none.
class RegistryTool : public core::Tool {
 public:
  using Contents = Kitroster::Contents;
  explicit RegistryTool(std::shared_ptr<const Contents> contents)
      : core::Tool("kitroster", TextFunc([](const std::string&) -> Json { return Json(); }), "List all registered tools"),
        contents_(std::move(contents)) {}

 protected:
  Json prepare_input(const Json& input) const override {
    if (input.is_null() || (input.is_object() && input.empty())) return Json::array();
    if (input.is_object()) {
      if (input.size() != 1)
        throw utils::TypeError("Tool '" + name() + "' takes a single text input, got " + std::to_string(input.size()) +
                               " arguments");
      return Json::array({input.begin().value()});
    }
    return Json::array({input});
  }
  Json run(const Json& args, const Json&) const override { return contents_->inspect(args, Json::object()); }

 private:
  std::shared_ptr<const Contents> contents_;
};

}  // namespace

const std::vector<std::pair<std::string, std::vector<std::string>>>& required_tool_deps() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> deps = {
      {"aws_cli_tool", {"awscli"}},       {"postgres_tool", {"psycopg2"}}, {"sql_server_query", {"pyodbc"}},
      {"pandas_explorer", {"pandas"}},    {"pdf_creator", {"markdown"}},
  };
  return deps;
}

bool find_package(const std::string& package, const std::string& tools_dir) {
  if (package.empty() || package.find('/') != std::string::npos) return false;
  const std::string lib = "lib" + package + ".so";
  if (!tools_dir.empty()) {
    std::error_code ec;
    if (fs::is_regular_file(fs::path(tools_dir) / "deps" / lib, ec)) return true;
  }
  // RTLD_NOLOAD first: already in the process. Otherwise ask the loader to find it, then let go.
  if (void* h = dlopen(lib.c_str(), RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD)) {
    dlclose(h);
    return true;
  }
  if (void* h = dlopen(lib.c_str(), RTLD_LAZY | RTLD_LOCAL)) {
    dlclose(h);
    return true;
  }
  dlerror();
  return false;
}

std::optional<std::string> tool_module_name(const std::string& file_name) {
  // The name up to its first dot that is followed by more than the extension ("calc.cpython-311.so"
  // -> "calc"), or up to the extension; the extension is ".so", ".pyd" or ".py". A plain scan: the
  // name comes from a directory listing. A line break in the name never matches.
  if (file_name.find_first_of("\r\n") != std::string::npos) return std::nullopt;
  std::size_t ext = std::string::npos;
  for (std::string_view e : {".so", ".pyd", ".py"}) {
    if (file_name.size() > e.size() && std::string_view(file_name).ends_with(e)) {
      ext = file_name.size() - e.size();
      break;
    }
  }
  if (ext == std::string::npos || ext == 0) return std::nullopt;
  const std::size_t dot = file_name.find('.', 1);
  return file_name.substr(0, dot + 1 < ext ? dot : ext);
}

Json _flatten_toml_config(const Json& data, const std::string& parent_key) {
  if (!data.is_object()) throw utils::TypeError("data must be a dict, got " + std::string(data.type_name()));
  Json out = Json::object();
  for (auto it = data.begin(); it != data.end(); ++it) {
    std::string joined = parent_key.empty() ? it.key() : parent_key + "_" + it.key();
    if (it.value().is_object()) {
      Json nested = _flatten_toml_config(it.value(), joined);
      for (auto n = nested.begin(); n != nested.end(); ++n) out[n.key()] = n.value();
      continue;
    }
    const std::string upper = core::to_upper(joined);  // full Unicode upper case ("ß" -> "SS")
    if (it.value().is_boolean()) out[upper] = it.value().get<bool>() ? "True" : "False";
    else out[upper] = it.value();
  }
  return out;
}

// ---- construction --------------------------------------------------------------------------------

Kitroster::Kitroster(utils::AgentConfig config, std::string logger_name) : contents_(std::make_shared<Contents>()) {
  initialise(std::move(config), logger_name);
}

Kitroster::Kitroster(SharedTag) : shared_(true), contents_(std::make_shared<Contents>()) {}

Kitroster::~Kitroster() = default;

void Kitroster::initialise(utils::AgentConfig config, const std::string& logger_name) {
  config_ = std::move(config);
  contents_->logger = core::get_logger(logger_name);
  {
    std::unique_lock lock(contents_->mu);
    contents_->order.clear();
    contents_->tools.clear();
  }
  contents_->logger->info(std::string("Kitroster initialized (singleton=") + (shared_ ? "True" : "False") + ")");
}

Kitroster& Kitroster::get_instance() {
  auto& slot = shared_slot();
  std::lock_guard lock(slot.mu);
  if (!slot.instance) slot.instance = new Kitroster(SharedTag{});  // lives for the process
  if (!slot.initialised) {
    core::get_logger(kModuleLogger)->warn("Kitroster() without config is deprecated. Pass AgentConfig explicitly.");
    slot.instance->initialise(utils::AgentConfig::from_legacy_config(), kModuleLogger);
    slot.initialised = true;
  }
  return *slot.instance;
}

// ---- registration and lookup ---------------------------------------------------------------------

void Kitroster::register_tool(const core::ToolPtr& tool) {
  if (!tool) throw utils::TypeError("tool must be a Tool, got None");
  const std::string name = tool->name();
  if (blank(tool->description())) {
    const auto& doc = tool->doc();
    const bool doc_usable = doc && !blank(*doc);
    std::string replacement = doc_usable ? *doc : "No description provided.";
    tool->set_description(replacement);
    if (!doc_usable) tool->set_doc(replacement);
    contents_->logger->warn("Tool '" + name + "' has invalid or missing 'description' field. Using default description: " +
                  replacement);
  }
  bool replaced = false;
  {
    std::unique_lock lock(contents_->mu);
    auto it = contents_->tools.find(name);
    if (it != contents_->tools.end()) {
      replaced = true;
      it->second = tool;
    } else {
      contents_->tools.emplace(name, tool);
      contents_->order.push_back(name);
    }
  }
  if (contents_->logger->should_log(spdlog::level::debug)) {
    if (replaced) contents_->logger->debug("Tool with name '" + name + "' is already registered. Overriding.");
    contents_->logger->debug("Registered tool: " + name);
  }
}

core::ToolPtr Kitroster::get_tool(const std::string& name) const {
  core::ToolPtr found;
  {
    std::shared_lock lock(contents_->mu);
    auto it = contents_->tools.find(name);
    if (it != contents_->tools.end()) found = it->second;
  }
  if (contents_->logger->should_log(spdlog::level::debug))
    contents_->logger->debug("get_tool(" + name + ") -> " + (found ? "found" : "not found"));
  return found;
}

std::vector<core::ToolPtr> Kitroster::get_tools_by_names(const std::vector<std::string>& names) const {
  std::vector<core::ToolPtr> out;
  std::vector<std::string> missing;
  {
    std::shared_lock lock(contents_->mu);
    for (const auto& n : names) {
      auto it = contents_->tools.find(n);
      if (it != contents_->tools.end()) out.push_back(it->second);
      else missing.push_back(n);
    }
  }
  for (const auto& n : missing) contents_->logger->warn("Requested tool '" + n + "' not found in registry.");
  return out;
}

std::vector<std::string> Kitroster::list_tools() const {
  std::vector<std::string> names;
  {
    std::shared_lock lock(contents_->mu);
    names = contents_->order;
  }
  contents_->logger->debug("list_tools: returning " + std::to_string(names.size()) + " tools");
  return names;
}

std::vector<core::ToolPtr> Kitroster::as_langchain_tools() const {
  std::vector<core::ToolPtr> out;
  {
    std::shared_lock lock(contents_->mu);
    out.reserve(contents_->order.size());
    for (const auto& n : contents_->order) out.push_back(contents_->tools.find(n)->second);
  }
  contents_->logger->debug("as_langchain_tools: returning " + std::to_string(out.size()) + " tools");
  return out;
}

size_t Kitroster::size() const {
  std::shared_lock lock(contents_->mu);
  return contents_->order.size();
}

std::string Kitroster::inspect_tools(const Json& args, const Json& kwargs) const {
  return contents_->inspect(args, kwargs);
}

const core::Logger& Kitroster::logger() const { return contents_->logger; }

core::ToolPtr Kitroster::as_langchain_registry_tool() { return std::make_shared<RegistryTool>(contents_); }

void Kitroster::set_agent_tools(std::map<std::string, std::vector<core::ToolPtr>> agent_tools) {
  std::unique_lock lock(contents_->mu);
  agent_tools_ = std::move(agent_tools);
}

std::optional<std::map<std::string, std::vector<core::ToolPtr>>> Kitroster::agent_tools() const {
  std::shared_lock lock(contents_->mu);
  return agent_tools_;
}

// ---- loading -------------------------------------------------------------------------------------

std::string Kitroster::shipped_tools_dir() {
  Dl_info info{};
  fs::path libdir;
  if (dladdr(reinterpret_cast<void*>(&Kitroster::shipped_tools_dir), &info) && info.dli_fname)
    libdir = fs::path(info.dli_fname).parent_path();
  // Plain joining: the ".." stays in the path, as the log line shows it.
  return (libdir / "corvantis" / "registry" / ".." / "agents" / "tools").string();
}

void Kitroster::load_tools_from_directory() { load_directories(std::nullopt); }

void Kitroster::load_tools_from_directory(const std::string& directory) {
  load_directories(std::vector<std::string>{directory});
}

void Kitroster::load_tools_from_directory(const std::vector<std::string>& directories) {
  load_directories(directories);
}

void Kitroster::load_directories(std::optional<std::vector<std::string>> directories) {
  const std::string shipped = shipped_tools_dir();
  contents_->logger->info("Loading shipped tools from: " + shipped);
  _load_tools_from_single_directory(shipped, std::string(kShippedPrefix));

  const bool configured = config_.tools_dir && !config_.tools_dir->empty();
  std::optional<std::vector<std::string>> custom = std::move(directories);
  if (!custom && configured) custom = std::vector<std::string>{*config_.tools_dir};
  if (custom && !custom->empty()) {
    for (const auto& dir : *custom) {
      contents_->logger->info("Loading tools from custom directory: " + dir);
      _load_tools_from_single_directory(dir, std::nullopt);
    }
  } else if (configured) {
    contents_->logger->info("Loading tools from configured TOOLS_DIR: " + *config_.tools_dir);
    _load_tools_from_single_directory(*config_.tools_dir, std::nullopt);
  }

  std::vector<std::string> names = list_tools();
  std::sort(names.begin(), names.end());
  contents_->logger->info("Tool loading complete: " + std::to_string(names.size()) + " tools registered: " + core::repr_list(names));
}

void Kitroster::_load_tools_from_single_directory(const std::string& tools_dir,
                                                  const std::optional<std::string>& module_prefix) {
  if (tools_dir.empty()) {
    contents_->logger->warn("Tools directory is not configured (None). Skipping loading custom tools.");
    return;
  }
  std::error_code ec;
  if (!fs::is_directory(tools_dir, ec)) {
    contents_->logger->warn("Tools directory does not exist or is not a directory: " + tools_dir);
    std::error_code cec;
    fs::create_directories(tools_dir, cec);
    if (cec || !fs::is_directory(tools_dir)) {
      std::string why = cec ? cec.message() : "File exists";
      contents_->logger->warn("Could not create tools directory " + tools_dir + ": " + why);
    } else {
      contents_->logger->info("Created tools directory: " + tools_dir);
    }
    return;
  }
  contents_->logger->info("Loading tools from directory: " + tools_dir);

  const bool by_name = module_prefix && !module_prefix->empty();
  // Listing order as the file system gives it (directory_iterator; nothing sorted). An error
  // while listing reaches the caller.
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(tools_dir)) entries.push_back(e.path().filename().string());

  for (const auto& entry : entries) {
    if (entry.rfind("__", 0) == 0) continue;
    auto tool_name = tool_module_name(entry);
    if (!tool_name) continue;
    const std::string module_path = (fs::path(tools_dir) / entry).string();
    std::string full_module_name = *tool_name;
    void* file_handle = nullptr;  // loading by file location: the opened library
    if (by_name) {
      full_module_name = *module_prefix + "." + *tool_name;
    } else if (!(entry.size() > 3 && entry.compare(entry.size() - 3, 3, ".so") == 0)) {
      // Only shared libraries have a loader here; Python sources and .pyd files do not.
      contents_->logger->error("Loader missing for tool module " + module_path + "; skipping");
      continue;
    } else {
      // Making the module object opens the library. A file that cannot be opened (not a
      // library, built for another system, missing its own dependencies) ends the whole load:
      // the error reaches the caller and the closing line is not written.
      file_handle = open_library(module_path);
    }

    std::vector<std::string> missing;
    for (const auto& [name, packages] : required_tool_deps()) {
      if (name != *tool_name) continue;
      for (const auto& p : packages)
        if (!find_package(p, tools_dir)) missing.push_back(p);
    }
    if (!missing.empty()) {
      if (file_handle) dlclose(file_handle);
      std::string joined;
      for (size_t i = 0; i < missing.size(); ++i) joined += (i ? ", " : "") + missing[i];
      contents_->logger->warn("Skipping tool '" + *tool_name + "' due to missing deps: " + joined);
      continue;
    }

    contents_->logger->debug("Loading tool from file: " + entry);
    std::vector<std::pair<std::string, core::ToolPtr>> bindings;
    try {
      if (by_name) {
        if (!(entry.size() > 3 && entry.compare(entry.size() - 3, 3, ".so") == 0))
          throw ToolImportError("No module named '" + full_module_name + "'");
        bindings = import_module(full_module_name, module_path);
      } else {
        bindings = exec_from_file(*tool_name, module_path, file_handle);
      }
    } catch (const ToolImportError& e) {
      contents_->logger->warn("Failed to load optional tool module " + full_module_name + ": " + e.what());
      continue;
    } catch (const std::exception& e) {
      utils::rethrow_if_cancelled(std::current_exception());
      core::log_exception(contents_->logger, spdlog::level::err, "Failed to load tool module " + full_module_name + ": " + e.what(),
                          e);
      continue;
    }
    contents_->logger->debug("Loaded module: " + full_module_name);

    bool tools_found = false;
    for (const auto& [attr_name, tool] : bindings) {
      // A tool must carry a name; a blank description is repaired by register_tool.
      if (tool->name().empty()) {
        contents_->logger->warn("Tool " + attr_name + " missing 'name' or 'description'; skipping");
        continue;
      }
      register_tool(tool);
      tools_found = true;
    }
    if (!tools_found) contents_->logger->info("No valid Tool instances found in " + full_module_name);
  }
}

}  // namespace corvantis::registry
