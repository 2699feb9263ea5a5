/*
 * Implements what agents share: construction with a type check, one log line, and a text form that
 * shows the API information's keys only. Both the log line and str() go through masked(). The
 * run_task and chat bodies here run only when a subclass calls them by qualified name.
 */
#include "corvantis/agents/actorshell.hpp"

#include <string_view>
#include <utility>

#include "corvantis/common/textform.hpp"

namespace corvantis::agents {

NotImplementedError::~NotImplementedError() = default;

namespace {

void check_api_info(const std::shared_ptr<Json>& api_info) {
  if (api_info && !api_info->is_null() && !api_info->is_object()) {
    throw utils::TypeError("api_info must be a mapping or None, got " + std::string(api_info->type_name()));
  }
}

}  // namespace

Actorshell::Actorshell(std::string class_name, std::shared_ptr<Json> api_info) {
  check_api_info(api_info);
  class_name_ = std::move(class_name);
  logger_ = core::get_logger(class_name_);
  // A JSON null passes the check but is no object, so it ends in the else branch like a null
  // pointer or an empty mapping. api_info_ is therefore set in both cases, and str() can
  // dereference it.
  if (api_info && api_info->is_object() && !api_info->empty()) {
    api_info_ = std::move(api_info);
  } else {
    api_info_ = std::make_shared<Json>(Json::object());
  }
  // The text is an argument to "{}" because its own braces would otherwise be parsed as format
  // fields.
  logger_->info("{}", class_name_ + " initialized with API info: " + masked(*api_info_));
}

Actorshell::~Actorshell() = default;

AgentResult Actorshell::run_task(const Json&, const RunTaskOptions&) {
  throw NotImplementedError("Subclasses must implement the run_task method.");
}

AgentResult Actorshell::chat(const Json& messages, const ChatOptions& options) {
  if (!messages.is_array()) {
    throw utils::TypeError("messages must be a list, got " + std::string(messages.type_name()));
  }
  if (options.config != nullptr && !options.config->is_null() && !options.config->is_object()) {
    throw utils::TypeError("config must be a mapping or None, got " + std::string(options.config->type_name()));
  }
  return {};
}

// {"port": 8080} gives {'port': ***}; a nested mapping becomes a single ***, its inner keys
// unseen.
std::string Actorshell::masked(const Json& api_info) {
  std::string out = "{";
  bool first = true;
  if (api_info.is_object()) {
    for (const auto& [key, value] : api_info.items()) {
      (void)value;
      if (!first) out += ", ";
      first = false;
      out += core::repr_string(key) + ": ***";
    }
  }
  return out + "}";
}

std::string Actorshell::str() const { return class_name_ + "(api_info=" + masked(*api_info_) + ")"; }

}  // namespace corvantis::agents
