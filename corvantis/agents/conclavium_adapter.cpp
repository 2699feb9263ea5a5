// The registry's tools as the hierarchical orchestrator's specialists see them: the cue words that
// spread the registry over the four roles, the allocation itself, and the adapter (ToolBinding)
// that registers each tool on its specialist's assistant. The adapter hands every call the running
// request's identity as the tool's run configuration (and as its "config" argument when the tool's
// schema declares one), never what the model wrote; "config" is never advertised to the model.
//
// Threads: the allocation runs once, while the orchestrator is built. An adapter runs on the
// thread that calls it (the specialist's exchange, on the request's thread) and reads the
// request's identity through the orchestrator, which guards it with its identity lock; adapters
// hold no state of their own besides the tool and that configuration source.
#include "corvantis/agents/conclavium.hpp"

#include "corvantis/agents/conclavium_internal.hpp"
#include "corvantis/common/logging.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/common/exceptions.hpp"

namespace corvantis::agents {

using utils::TypeError;
using utils::ValueError;
using conclavium::detail::lower_ascii;
using conclavium::detail::module_logger;

namespace {

// Whether a tool's argument schema declares "config".
bool wants_config(const core::BaseTool& tool) {
  const Json& schema = tool.args_schema();
  if (!schema.is_object() || schema.empty()) return false;
  auto props = schema.find("properties");
  if (props == schema.end() || !props->is_object()) return false;
  return props->contains("config");
}

// Whether a non-empty argument schema can describe the named arguments the adapter passes: an
// object schema whose properties are a mapping and whose required names are a list. Anything else
// would be refused by the model's service for every request that offers it.
bool describes_named_arguments(const Json& schema) {
  if (!schema.is_object()) return false;
  if (auto t = schema.find("type"); t != schema.end() && *t != Json("object")) return false;
  if (auto p = schema.find("properties"); p != schema.end() && !p->is_object()) return false;
  if (auto r = schema.find("required"); r != schema.end() && !r->is_array()) return false;
  return true;
}

}  // namespace

namespace conclavium {
const std::vector<std::string>& cue_words(const std::string& role) {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
      {"data_retrieval", {"search", "fetch", "http", "web", "query", "scrape", "vector"}},
      {"data_processing", {"process", "clean", "summarize", "python", "pandas", "transform"}},
      {"decision_making", {"plan", "decision", "memory", "graph", "priorit", "evaluate"}},
      {"output_generation", {"report", "write", "generate", "pdf", "render", "notify"}}};
  for (const auto& [r, cues] : table) {
    if (r == role) return cues;
  }
  throw utils::KeyError("no cue words for role " + core::repr_string(role));
}
}  // namespace conclavium

// --- function signatures ------------------------------------------------------------------------

Json _tool_signature(const std::string& name, const std::string& description, const Json& parameters) {
  if (!parameters.is_object()) {
    throw TypeError(std::string("parameters must be a mapping, got ") + parameters.type_name());
  }
  return Json{{"type", "function"},
              {"function", Json{{"name", name}, {"description", description}, {"parameters", parameters}}}};
}

// --- ToolBinding --------------------------------------------------------------------------------

core::ConversableFunction ToolBinding::as_callable() const {
  if (!tool) throw ValueError("ToolBinding has no tool");
  core::ToolPtr t = tool;
  std::function<Json()> factory = config_factory;
  return [t, factory](const Json& kwargs) -> Json {
    if (!kwargs.is_null() && !kwargs.is_object()) {
      throw TypeError(t->name() + "() accepts named arguments only");
    }
    Json payload = kwargs.is_object() ? kwargs : Json::object();
    // The run configuration is the request's, never the model's.
    payload.erase("config");
    const Json run_config = factory ? factory() : Json::object();
    if (wants_config(*t)) payload["config"] = run_config;
    try {
      return t->invoke(payload, run_config);
    } catch (const utils::RequestCancelled&) {
      throw;
    } catch (const std::exception& e) {
      core::log_exception(module_logger(), spdlog::level::warn,
                          "Tool '" + t->name() + "' invocation failed: " + e.what(), std::current_exception());
      throw;
    }
  };
}

Json ToolBinding::signature() const {
  if (!tool) throw ValueError("ToolBinding has no tool");
  Json params = Json{{"type", "object"}, {"properties", Json::object()}, {"required", Json::array()}};
  const Json& schema = tool->args_schema();
  // An empty schema is no schema and keeps the default silently.
  if (!schema.is_object() || !schema.empty()) {
    if (describes_named_arguments(schema)) {
      params = schema;
    } else {
      module_logger()->debug("Falling back to default schema for tool {}", tool->name());
    }
  }
  // "config" is filled in by the adapter; the model is never asked for it.
  if (auto props = params.find("properties"); props != params.end() && props->is_object()) props->erase("config");
  if (auto req = params.find("required"); req != params.end() && req->is_array()) {
    Json kept = Json::array();
    for (const Json& r : *req) {
      if (r != Json("config")) kept.push_back(r);
    }
    *req = std::move(kept);
  }
  const std::string& description = tool->description().empty() ? tool->name() : tool->description();
  return _tool_signature(tool->name(), description, params);
}

// --- the registry spread over the roles ---------------------------------------------------------

Json HierarchicalAutoGenOrchestrator::_tool_config_payload() const {
  return Json{{"configurable", _current_identity()}};
}

RoleMap<std::vector<ToolBinding>> HierarchicalAutoGenOrchestrator::_allocate_tools() const {
  RoleMap<std::vector<ToolBinding>> out;
  for (const char* role : conclavium::kRoles) out.insert_or_assign(role, {});
  const std::vector<core::ToolPtr> tools = registry_.as_langchain_tools();
  if (tools.empty()) return out;
  auto least_filled = [&out]() -> std::string {
    std::string best = conclavium::kRoles[0];
    for (const char* role : conclavium::kRoles) {
      if (out.at(role).size() < out.at(best).size()) best = role;
    }
    return best;
  };
  auto bucket = [&](const core::BaseTool& tool) -> std::string {
    const std::string name = lower_ascii(tool.name());
    const std::string description = lower_ascii(tool.description());
    for (const char* role : conclavium::kRoles) {
      for (const std::string& cue : conclavium::cue_words(role)) {
        if (name.find(cue) != std::string::npos || description.find(cue) != std::string::npos) return role;
      }
    }
    return least_filled();
  };
  for (const core::ToolPtr& tool : tools) {
    if (!tool) throw TypeError("the registry listed a null tool");
    std::string role = bucket(*tool);
    if (static_cast<long long>(out.at(role).size()) >= max_tools_per_agent_) role = least_filled();
    out.at(role).push_back(ToolBinding{tool, [this]() { return _tool_config_payload(); }});
  }
  return out;
}

}  // namespace corvantis::agents
