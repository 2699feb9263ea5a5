#pragma once
// Agent tools: a name, a description, a JSON schema of the arguments and `invoke`.
//
//   auto add = StructuredTool::from_function(
//       "add", "Add two integers",
//       {{"type", "object"},
//        {"properties", {{"a", {{"type", "integer"}}}, {"b", {{"type", "integer"}}}}},
//        {"required", {"a", "b"}}},
//       [](const Json& args, const Json& run_config) -> Json { return args["a"].get<int>() + args["b"].get<int>(); });
//   add->invoke({{"a", 1}, {"b", 2}}, run_config);   // 3
//
// Tools are shared objects (std::shared_ptr<BaseTool>): registries and agents hold references and
// never copy them. `invoke` receives the request's run configuration: identity (user, thread,
// organisation, security level) is read from run_config["configurable"], never from arguments a
// model wrote into a tool call.
//
// Name, description and documentation text can be changed after construction (a registry repairs
// a missing description); these setters are not synchronised with concurrent readers.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "corvantis/common/export.hpp"
#include "corvantis/common/json.hpp"

namespace corvantis::core {

class CORVANTIS_API BaseTool : public std::enable_shared_from_this<BaseTool> {
 public:
  BaseTool(std::string name, std::string description, Json args_schema);
  virtual ~BaseTool();
  BaseTool(const BaseTool&) = delete;
  BaseTool& operator=(const BaseTool&) = delete;

  const std::string& name() const { return name_; }
  void set_name(std::string name) { name_ = std::move(name); }
  const std::string& description() const { return description_; }
  void set_description(std::string description) { description_ = std::move(description); }
  // The documentation text of the tool (its function's docstring, when it has one).
  const std::optional<std::string>& doc() const { return doc_; }
  void set_doc(std::optional<std::string> doc) { doc_ = std::move(doc); }

  // JSON schema of the arguments: {"type": "object", "properties": {...}, "required": [...]}.
  const Json& args_schema() const { return args_schema_; }

  // Runs the tool. `input` is the argument mapping (a text is accepted by single-input tools);
  // it is checked against the schema first (see validate_tool_arguments). Errors of the tool
  // itself reach the caller unchanged.
  Json invoke(const Json& input) const;
  Json invoke(const Json& input, const Json& run_config) const;

  // The tool as the OpenAI API declares it:
  // {"type": "function", "function": {"name", "description", "parameters": <args schema>}}.
  Json tool_definition() const;

  // Short class name for display ("Tool", "StructuredTool", ...).
  virtual std::string type_name() const;

 protected:
  // Turns the caller's input into the argument mapping handed to run(); the default validates a
  // mapping against args_schema() and refuses anything else with TypeError.
  virtual Json prepare_input(const Json& input) const;
  // The tool's work, with validated arguments and the run configuration.
  virtual Json run(const Json& args, const Json& run_config) const = 0;

 private:
  std::string name_;
  std::string description_;
  std::optional<std::string> doc_;
  Json args_schema_;
};

using ToolPtr = std::shared_ptr<BaseTool>;

// A tool with one text input. Its schema has the single required text property "__arg1"; invoke
// takes a text, a mapping with exactly one entry (its value is the input), or no input at all
// (null or an empty mapping: the empty text).
class CORVANTIS_API Tool : public BaseTool {
 public:
  using TextFunc = std::function<Json(const std::string& input)>;
  using TextFuncWithConfig = std::function<Json(const std::string& input, const Json& run_config)>;

  Tool(std::string name, TextFunc func, std::string description);
  Tool(std::string name, TextFuncWithConfig func, std::string description);
  ~Tool() override;

  static std::shared_ptr<Tool> make(std::string name, TextFunc func, std::string description);
  static std::shared_ptr<Tool> make(std::string name, TextFuncWithConfig func, std::string description);

  std::string type_name() const override;

 protected:
  Json prepare_input(const Json& input) const override;
  Json run(const Json& args, const Json& run_config) const override;

 private:
  TextFuncWithConfig func_;
};

// A tool over a callable taking the validated argument mapping and the run configuration.
class CORVANTIS_API StructuredTool : public BaseTool {
 public:
  using Func = std::function<Json(const Json& args, const Json& run_config)>;

  StructuredTool(std::string name, std::string description, Json args_schema, Func func);
  ~StructuredTool() override;

  static std::shared_ptr<StructuredTool> from_function(std::string name, std::string description,
                                                       Json args_schema, Func func);

  std::string type_name() const override;

 protected:
  Json run(const Json& args, const Json& run_config) const override;

 private:
  Func func_;
};

// Checks an argument mapping against a tool's JSON schema and returns the arguments to use:
// declared defaults filled in for absent properties, properties the schema does not declare
// dropped (kept when the schema allows additionalProperties or declares no properties).
// Refused with TypeError naming the parameter: arguments that are not a mapping ("args"), a
// missing required property, a value of the wrong declared type ("type" as a text or a list of
// texts, "anyOf"/"oneOf" alternatives, "enum"; array items and nested objects are checked too).
// An integer is accepted where "number" is declared; a real with an integral value where
// "integer" is declared.
CORVANTIS_API Json validate_tool_arguments(const Json& schema, const Json& args);

// The same checks for a JSON value against a schema (output parsers), with "field" in the
// messages: "Missing required field: 'tasks[0].system_prompt'", "Field 'goal' must be of type
// string, got integer". Local "$ref"s must have been resolved (see resolve_schema_refs).
CORVANTIS_API Json validate_against_schema(const Json& schema, const Json& value);

// The schema with every local reference ("#/$defs/X", "#/definitions/X") replaced by the
// definition it names (recursively; a reference cycle is refused with ValueError).
CORVANTIS_API Json resolve_schema_refs(const Json& schema);

// The definition list of several tools, in order (the "tools" field of a chat request).
CORVANTIS_API Json tool_definitions(const std::vector<ToolPtr>& tools);

}  // namespace corvantis::core
