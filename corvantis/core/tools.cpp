/*
 * Checks JSON arguments against a subset of JSON schema and hands the result to a callable. An
 * invoke passes its input through the virtual prepare_input, then gives what that returns to the
 * virtual run together with the run configuration. The default preparation goes through
 * check_object and check_value, which call each other down nested schemas and return a new value,
 * leaving the caller's untouched. Tool replaces that step and maps its input onto "__arg1" itself.
 * References are expanded by a separate pass that the checks do not start, so a schema holding
 * "$ref" has to go through resolve_schema_refs first.
 */
#include "corvantis/core/tools.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "corvantis/common/textform.hpp"
#include "corvantis/common/exceptions.hpp"

namespace corvantis::core {

using utils::TypeError;

namespace {

// Uses the schema's own type words, so "got ..." can be read against the declared type. A real is
// "number" even when whole: 2.0 is reported as "number" although matches_type takes it for
// "integer".
const char* json_kind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

bool matches_type(const std::string& type, const Json& v) {
  if (type == "string") return v.is_string();
  if (type == "integer") {
    if (v.is_number_integer()) return true;
    if (v.is_number_float()) {
      double d = v.get<double>();
      // 2.0 passes and 2.5 does not. The isfinite test is needed because floor(infinity) equals
      // infinity and would count as whole.
      return std::isfinite(d) && std::floor(d) == d;
    }
    return false;
  }
  if (type == "number") return v.is_number();
  if (type == "boolean") return v.is_boolean();
  if (type == "array") return v.is_array();
  if (type == "object") return v.is_object();
  if (type == "null") return v.is_null();
  return true;  // unknown type names are not checked
}

// Returns the value to use (integral reals turned into integers where "integer" is declared), or
// throws TypeError naming `path`.
struct Noun {
  // Both spellings are kept because the word opens some messages and sits inside others. The lower
  // form also tells check_object whether to call the whole input "args" or "value".
  std::string lower;  // "argument"
  std::string upper;  // "Argument"
};

// Declared ahead because check_object and check_value are mutually recursive.
Json check_value(const Json& schema, const Json& v, const std::string& path, const Noun& noun);

// Required names are checked first, then the declared properties. `top` marks the outermost
// mapping, which has no path of its own: a key there is reported as 'query', one inside "filter"
// as 'filter.org_id'.
Json check_object(const Json& schema, const Json& args, const std::string& path, bool top, const Noun& noun) {
  if (!args.is_object()) {
    throw TypeError(top ? (noun.lower == "argument" ? std::string("args") : std::string("value")) +
                              " must be a mapping of " + noun.lower + " names to values, got " + json_kind(args)
                        : noun.upper + " '" + path + "' must be of type object, got " + json_kind(args));
  }
  auto props_it = schema.find("properties");
  const bool has_props = props_it != schema.end() && props_it->is_object();
  Json out = Json::object();
  if (auto req = schema.find("required"); req != schema.end() && req->is_array()) {
    for (const auto& r : *req) {
      if (!r.is_string()) continue;
      const std::string key = r.get<std::string>();
      // Presence is what counts here: a key holding null is not missing, and its value is left to
      // the type check below.
      if (!args.contains(key)) {
        bool has_default = has_props && props_it->contains(key) && (*props_it)[key].is_object() &&
                           (*props_it)[key].contains("default");
        // A required property with a default is let through, because the loop over the properties
        // fills it in.
        if (!has_default) {
          throw TypeError("Missing required " + noun.lower + ": '" + (top ? key : path + "." + key) + "'");
        }
      }
    }
  }
  // With no declared properties there is nothing to check or drop, so the mapping is returned
  // whole, but only after the required names were looked for.
  if (!has_props) return args;
  bool keep_extra = false;
  if (auto ap = schema.find("additionalProperties"); ap != schema.end()) {
    // true or a schema object keeps undeclared entries; false or an absent keyword drops them.
    keep_extra = ap->is_boolean() ? ap->get<bool>() : ap->is_object();
  }
  // Walks the declared properties rather than the arguments, which is why undeclared entries do
  // not reach `out` unless keep_extra adds them afterwards.
  for (auto it = props_it->begin(); it != props_it->end(); ++it) {
    const std::string key = it.key();
    const std::string sub = top ? key : path + "." + key;
    auto a = args.find(key);
    if (a != args.end()) {
      out[key] = check_value(it.value(), *a, sub, noun);
    } else if (it.value().is_object() && it.value().contains("default")) {
      // The default is copied as written, without check_value, so it should already have the
      // declared form.
      out[key] = it.value()["default"];
    }
  }
  if (keep_extra) {
    for (auto it = args.begin(); it != args.end(); ++it) {
      if (!props_it->contains(it.key())) out[it.key()] = it.value();
    }
  }
  return out;
}

// Keywords are read in a fixed order: alternatives, then "enum", then "type". A non-empty list of
// alternatives settles the result alone, by returning or throwing, so the later keywords beside it
// are not consulted.
Json check_value(const Json& schema, const Json& v, const std::string& path, const Noun& noun) {
  if (!schema.is_object()) return v;
  for (const char* alt_key : {"anyOf", "oneOf"}) {
    auto alts = schema.find(alt_key);
    if (alts != schema.end() && alts->is_array() && !alts->empty()) {
      std::vector<std::string> kinds;
      for (const auto& alt : *alts) {
        try {
          // The first alternative that accepts the value wins and its converted value is returned,
          // so their order matters. A TypeError just moves on to the next one; other exceptions
          // leave the function.
          return check_value(alt, v, path, noun);
        } catch (const TypeError&) {
          if (alt.is_object() && alt.contains("type")) kinds.push_back(py_str(alt["type"]));
        }
      }
      std::string expected;
      for (size_t i = 0; i < kinds.size(); ++i) expected += (i ? " or " : "") + kinds[i];
      throw TypeError(noun.upper + " '" + path + "' must be of type " + (expected.empty() ? "another kind" : expected) +
                      ", got " + json_kind(v));
    }
  }
  if (auto e = schema.find("enum"); e != schema.end() && e->is_array()) {
    bool found = false;
    // Uses Json equality, under which 1 and 1.0 are equal. A listed value still goes on to the
    // "type" check below.
    for (const auto& x : *e) found = found || x == v;
    if (!found) throw TypeError(noun.upper + " '" + path + "' must be one of " + py_repr(*e) + ", got " + py_repr(v));
  }
  auto t = schema.find("type");
  if (t != schema.end()) {
    std::vector<std::string> types;
    if (t->is_string()) types.push_back(t->get<std::string>());
    if (t->is_array()) {
      for (const auto& x : *t) {
        if (x.is_string()) types.push_back(x.get<std::string>());
      }
    }
    if (!types.empty()) {
      const std::string* matched = nullptr;
      // The first matching name decides the conversion: 2.0 against ["integer", "number"] becomes
      // 2, while against ["number", "integer"] it stays a real.
      for (const auto& ty : types) {
        if (matches_type(ty, v)) {
          matched = &ty;
          break;
        }
      }
      if (!matched) {
        std::string expected;
        for (size_t i = 0; i < types.size(); ++i) expected += (i ? " or " : "") + types[i];
        throw TypeError(noun.upper + " '" + path + "' must be of type " + expected + ", got " + json_kind(v));
      }
      if (*matched == "integer") {
        // A whole number is passed on as a 64-bit integer; one outside that range has no such form.
        const bool in_range = v.is_number_float()
                                  ? v.get<double>() >= -0x1p63 && v.get<double>() < 0x1p63
                                  : !v.is_number_unsigned() ||
                                        v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX);
        // The upper bound for reals is strict because 2^63 is itself a double and lies one past
        // INT64_MAX, while -2^63 is exactly INT64_MIN. A signed integer fits by its type, and an
        // unsigned one can only be too large.
        if (!in_range) {
          throw TypeError(noun.upper + " '" + path + "' must be an integer within the 64-bit range, got " + py_repr(v));
        }
        // Must stay after the range check: converting a double that int64_t cannot hold is
        // undefined behaviour.
        if (v.is_number_float()) return Json(static_cast<std::int64_t>(v.get<double>()));
      }
      if (*matched == "object") return check_object(schema, v, path, false, noun);
      if (*matched == "array") {
        auto items = schema.find("items");
        if (items == schema.end() || !items->is_object()) return v;
        Json out = Json::array();
        for (size_t i = 0; i < v.size(); ++i) {
          // The index becomes part of the path, so a bad second tag is reported as 'tags[1]' and a
          // key inside an item as 'tasks[0].system_prompt'. Items are collected anew because each
          // may have been converted or had defaults added.
          out.push_back(check_value(*items, v[i], path + "[" + std::to_string(i) + "]", noun));
        }
        return out;
      }
    }
  }
  return v;
}

}  // namespace

// A schema that is not an object counts as an empty one: it accepts any mapping unchanged but
// still refuses other input.
Json validate_tool_arguments(const Json& schema, const Json& args) {
  return check_object(schema.is_object() ? schema : Json::object(), args, "", true, Noun{"argument", "Argument"});
}

Json validate_against_schema(const Json& schema, const Json& value) {
  // The conditional yields a temporary, which this const reference keeps alive until the function
  // ends.
  const Json& s = schema.is_object() ? schema : Json::object();
  const Noun noun{"field", "Field"};
  // An object schema, or one without a type, is checked as the top level so that paths start at
  // the field name. Anything else starts at "value", so the second item of a bad array is
  // 'value[1]'.
  if (!s.contains("type") || s["type"] == "object") return check_object(s, value, "", true, noun);
  return check_value(s, value, "value", noun);
}

namespace {

// `root` stays the whole schema, since references are looked up from there at any depth. `stack`
// holds the references being expanded right now, not all those seen, so two properties may share a
// definition without being taken for a cycle.
Json resolve_refs(const Json& node, const Json& root, std::vector<std::string>& stack) {
  if (node.is_array()) {
    Json out = Json::array();
    for (const auto& x : node) out.push_back(resolve_refs(x, root, stack));
    return out;
  }
  if (!node.is_object()) return node;
  auto ref = node.find("$ref");
  if (ref != node.end() && ref->is_string()) {
    const std::string r = ref->get<std::string>();
    std::string section, name;
    for (const char* prefix : {"#/$defs/", "#/definitions/"}) {
      if (r.rfind(prefix, 0) == 0) {
        // Cuts the leading "#/" and the last slash: "#/$defs/" has 8 characters, so substr(2, 5)
        // gives "$defs". For "#/$defs/T" the name is then "T".
        section = std::string(prefix).substr(2, std::string(prefix).size() - 3);
        name = r.substr(std::string(prefix).size());
      }
    }
    if (section.empty()) throw utils::ValueError("Unsupported schema reference " + repr_string(r));
    auto sec = root.find(section);
    if (sec == root.end() || !sec->is_object() || !sec->contains(name)) {
      throw utils::ValueError("Schema reference " + repr_string(r) + " names no definition");
    }
    if (std::find(stack.begin(), stack.end(), r) != stack.end()) {
      throw utils::ValueError("Schema reference cycle through " + repr_string(r));
    }
    stack.push_back(r);
    Json resolved = resolve_refs((*sec)[name], root, stack);
    // Popped before the siblings are resolved, so they may refer to the same definition. After a
    // throw the entry stays, which does no harm because the stack lives for one
    // resolve_schema_refs call.
    stack.pop_back();
    // Sibling keywords (a description next to the reference) are kept.
    for (auto it = node.begin(); it != node.end(); ++it) {
      // A sibling replaces the definition's keyword of the same name.
      if (it.key() != "$ref" && resolved.is_object()) resolved[it.key()] = resolve_refs(it.value(), root, stack);
    }
    return resolved;
  }
  Json out = Json::object();
  for (auto it = node.begin(); it != node.end(); ++it) {
    // Definitions are copied in where they are used, so the sections are left out. One that
    // nothing refers to is not visited, and an unknown reference inside it raises no error.
    if (it.key() == "$defs" || it.key() == "definitions") continue;
    out[it.key()] = resolve_refs(it.value(), root, stack);
  }
  return out;
}

}  // namespace

Json resolve_schema_refs(const Json& schema) {
  std::vector<std::string> stack;
  return resolve_refs(schema, schema, stack);
}

// --- BaseTool -----------------------------------------------------------------------------------

BaseTool::BaseTool(std::string name, std::string description, Json args_schema)
    : name_(std::move(name)), description_(std::move(description)), args_schema_(std::move(args_schema)) {
  // A null schema means a tool without arguments: any mapping is accepted, and run receives an
  // empty one because no property is declared.
  if (args_schema_.is_null()) args_schema_ = Json{{"type", "object"}, {"properties", Json::object()}};
  if (!args_schema_.is_object()) throw TypeError("args_schema must be a JSON schema object");
}

BaseTool::~BaseTool() = default;

// Passes an empty mapping, not null, as the configuration.
Json BaseTool::invoke(const Json& input) const { return invoke(input, Json::object()); }

Json BaseTool::invoke(const Json& input, const Json& run_config) const {
  // When preparation throws, run is not called.
  Json args = prepare_input(input);
  return run(args, run_config);
}

Json BaseTool::prepare_input(const Json& input) const { return validate_tool_arguments(args_schema_, input); }

Json BaseTool::tool_definition() const {
  Json params = args_schema_;
  // Fills in a copy for the definition only. Validation keeps reading the stored schema, where
  // absent "properties" still means that arguments pass unfiltered.
  if (!params.contains("type")) params["type"] = "object";
  if (!params.contains("properties")) params["properties"] = Json::object();
  return Json{{"type", "function"},
              {"function", Json{{"name", name_}, {"description", description_}, {"parameters", std::move(params)}}}};
}

std::string BaseTool::type_name() const { return "BaseTool"; }

Json tool_definitions(const std::vector<ToolPtr>& tools) {
  Json out = Json::array();
  for (const auto& t : tools) {
    if (!t) throw TypeError("tools must not hold a null tool");
    out.push_back(t->tool_definition());
  }
  return out;
}

// --- Tool ---------------------------------------------------------------------------------------

namespace {
// The key "__arg1" must be the same here, in Tool::prepare_input and in Tool::run.
Json single_text_schema() {
  return Json{{"type", "object"},
              {"properties", Json{{"__arg1", Json{{"title", "__arg1"}, {"type", "string"}}}}},
              {"required", Json::array({"__arg1"})}};
}
}  // namespace

Tool::Tool(std::string name, TextFunc func, std::string description)
    : BaseTool(std::move(name), std::move(description), single_text_schema()) {
  // Tested before wrapping, because the lambda around an empty function would itself count as
  // callable and the error would surface only at the first call.
  if (!func) throw TypeError("func must be callable");
  func_ = [f = std::move(func)](const std::string& input, const Json&) { return f(input); };
}

Tool::Tool(std::string name, TextFuncWithConfig func, std::string description)
    : BaseTool(std::move(name), std::move(description), single_text_schema()), func_(std::move(func)) {
  // Tests the member, since the parameter has already been moved from.
  if (!func_) throw TypeError("func must be callable");
}

Tool::~Tool() = default;

// The two overloads are told apart by the parameters the callable accepts, as std::function
// converts only from something it can call that way.
std::shared_ptr<Tool> Tool::make(std::string name, TextFunc func, std::string description) {
  return std::make_shared<Tool>(std::move(name), std::move(func), std::move(description));
}

std::shared_ptr<Tool> Tool::make(std::string name, TextFuncWithConfig func, std::string description) {
  return std::make_shared<Tool>(std::move(name), std::move(func), std::move(description));
}

std::string Tool::type_name() const { return "Tool"; }

// Does not consult the schema. The name of a single entry is ignored: {"text": "xy"} becomes
// {"__arg1": "xy"}.
Json Tool::prepare_input(const Json& input) const {
  if (input.is_string()) return Json{{"__arg1", input}};
  // A call without arguments (a model calling a listing tool with {}) gives the empty text.
  if (input.is_null() || (input.is_object() && input.empty())) return Json{{"__arg1", ""}};
  if (input.is_object() && input.size() == 1) {
    const Json& v = input.begin().value();
    if (!v.is_string()) {
      throw TypeError("Argument '" + input.begin().key() + "' must be of type string, got " + json_kind(v));
    }
    return Json{{"__arg1", v}};
  }
  // Empty and one-entry mappings have returned or thrown by now, so two or more entries are left.
  if (input.is_object()) {
    throw TypeError("Tool '" + name() + "' takes a single text input, got " + std::to_string(input.size()) +
                    " arguments");
  }
  throw TypeError("Argument 'input' must be of type string, got " + std::string(json_kind(input)));
}

Json Tool::run(const Json& args, const Json& run_config) const {
  // Indexing a const Json needs the key to exist; prepare_input sets it to a text on each path
  // that returns. An override has to keep to that.
  return func_(args["__arg1"].get<std::string>(), run_config);
}

// --- StructuredTool -----------------------------------------------------------------------------

StructuredTool::StructuredTool(std::string name, std::string description, Json args_schema, Func func)
    : BaseTool(std::move(name), std::move(description), std::move(args_schema)), func_(std::move(func)) {
  // The base constructor runs first, so an unusable schema is reported before a missing function.
  if (!func_) throw TypeError("func must be callable");
}

StructuredTool::~StructuredTool() = default;

std::shared_ptr<StructuredTool> StructuredTool::from_function(std::string name, std::string description,
                                                              Json args_schema, Func func) {
  return std::make_shared<StructuredTool>(std::move(name), std::move(description), std::move(args_schema),
                                          std::move(func));
}

std::string StructuredTool::type_name() const { return "StructuredTool"; }

// Optional properties without a default may be absent from `args`, so the function has to test for
// them before indexing.
Json StructuredTool::run(const Json& args, const Json& run_config) const { return func_(args, run_config); }

}  // namespace corvantis::core
