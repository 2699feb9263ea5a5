/*
 * Turns the text of one Python source into its module metadata, imported modules, top-level
 * functions and classes, and renders the result as JSON or in Python's display form. The
 * constructor parses the text once and keeps the tree; the getters are const scans over it, and
 * parse() runs all four to fill a ParseResult. The command-line path goes from sourcesift_main
 * through sourcesift_render, which reads, parses and serializes in one step and turns failures
 * into a line of text.
 */
#include "corvantis/code_gen/sourcesift.hpp"

#include <ostream>
#include <set>

#include "corvantis/common/textform.hpp"

namespace corvantis::code_gen {

namespace {

// A missing docstring becomes null, which keeps it distinct from one that is present but empty.
Json optional_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }
std::string repr_optional(const std::optional<std::string>& s) { return s ? core::repr_string(*s) : "None"; }

std::string repr_function(const FunctionEntry& f) {
  return "{'name': " + core::repr_string(f.name) + ", 'docstring': " + repr_optional(f.docstring) + "}";
}

FunctionEntry function_entry(const pyast::Stmt& s) { return FunctionEntry{s.name, pyast::get_docstring(s)}; }

}  // namespace

Json FunctionEntry::to_json() const {
  Json o = Json::object();
  o["name"] = name;
  o["docstring"] = optional_text(docstring);
  return o;
}

Json ClassEntry::to_json() const {
  Json o = Json::object();
  o["name"] = name;
  o["docstring"] = optional_text(docstring);
  Json m = Json::array();
  for (const auto& f : methods) m.push_back(f.to_json());
  o["methods"] = m;
  return o;
}

Json ParseResult::to_json() const {
  Json o = Json::object();
  // The scan found each name once: the members are appended without a search per key.
  Json meta = Json::object();
  // The cast reaches the vector beneath the ordered object, whose own insertion compares keys one
  // by one. Nothing here rejects a repeated name, so metadata must already hold unique keys or the
  // object would carry duplicates.
  auto& members = static_cast<std::vector<std::pair<const std::string, Json>>&>(meta.get_ref<Json::object_t&>());
  members.reserve(metadata.size());
  for (const auto& [k, v] : metadata) members.emplace_back(k, v.to_json());
  o["metadata"] = std::move(meta);
  o["imports"] = imports;
  Json fs = Json::array();
  for (const auto& f : functions) fs.push_back(f.to_json());
  o["functions"] = fs;
  Json cs = Json::array();
  for (const auto& c : classes) cs.push_back(c.to_json());
  o["classes"] = cs;
  return o;
}

std::string ParseResult::to_json_text(int indent) const {
  // The parts without literal values are written by the JSON writer and moved one level in.
  auto nested = [&](const Json& v) {
    std::string text = core::json_dumps(v, {.ensure_ascii = true, .indent = indent});
    std::string out;
    out.reserve(text.size() + 64);
    for (char c : text) {
      out += c;
      if (c == '\n' && indent > 0) out.append(static_cast<size_t>(indent), ' ');
    }
    return out;
  };
  // A negative indent selects the one-line form with ", " between members; 0 still breaks lines
  // but adds no spaces.
  const std::string pad = indent >= 0 ? "\n" + std::string(static_cast<size_t>(indent), ' ') : "";
  const std::string sep = indent >= 0 ? "," : ", ";
  std::string out = "{" + pad + "\"metadata\": ";
  if (metadata.empty()) {
    out += "{}";
  } else {
    out += '{';
    for (size_t i = 0; i < metadata.size(); ++i) {
      if (i) out += sep;
      if (indent >= 0) {
        out += '\n';
        out.append(static_cast<size_t>(indent) * 2, ' ');
      }
      out += core::json_dumps(Json(metadata[i].first), {.ensure_ascii = true});
      out += ": ";
      // Metadata values sit two levels deep: with indent 4, the items of a tuple land at 12 spaces
      // and its closing bracket at 8.
      metadata[i].second.dump_json(out, indent, 2);
    }
    out += pad + "}";
  }
  Json fs = Json::array();
  for (const auto& f : functions) fs.push_back(f.to_json());
  Json cs = Json::array();
  for (const auto& c : classes) cs.push_back(c.to_json());
  out += sep + pad + "\"imports\": " + nested(Json(imports));
  out += sep + pad + "\"functions\": " + nested(fs);
  out += sep + pad + "\"classes\": " + nested(cs);
  return out + (indent >= 0 ? "\n}" : "}");
}

// Reads the literals directly instead of going through to_json, so logging a result does not
// depend on its values being valid JSON.
std::string ParseResult::repr() const {
  std::string out = "{'metadata': {";
  for (size_t i = 0; i < metadata.size(); ++i) {
    if (i) out += ", ";
    out += core::repr_string(metadata[i].first) + ": " + metadata[i].second.repr();
  }
  out += "}, 'imports': " + core::repr_list(imports) + ", 'functions': [";
  for (size_t i = 0; i < functions.size(); ++i) out += (i ? ", " : "") + repr_function(functions[i]);
  out += "], 'classes': [";
  for (size_t i = 0; i < classes.size(); ++i) {
    const auto& c = classes[i];
    out += (i ? ", " : "");
    out += "{'name': " + core::repr_string(c.name) + ", 'docstring': " + repr_optional(c.docstring) + ", 'methods': [";
    for (size_t j = 0; j < c.methods.size(); ++j) out += (j ? ", " : "") + repr_function(c.methods[j]);
    out += "]}";
  }
  return out + "]}";
}

Sourcesift::Sourcesift(std::string code, const std::string& logger_name)
    : logger_(core::get_logger(logger_name)), code_(std::move(code)) {
  logger_->info("Initializing Sourcesift");
  try {
    // Parsing happens in the body, not the initializer list, so that a failure can be logged
    // first. It reads code_ because the parameter has been moved from. The bare throw keeps the
    // exception's type for callers that catch pyast::SyntaxError.
    tree_ = pyast::parse(code_);
    logger_->debug("Parsed AST tree successfully");
  } catch (const std::exception& e) {
    core::log_exception(logger_, spdlog::level::err, std::string("Failed to parse code: ") + e.what(), e);
    throw;
  }
}

Metadata Sourcesift::get_metadata() const {
  logger_->info("Extracting metadata from code");
  return pyast::metadata_scan(tree_);
}

std::vector<std::string> Sourcesift::get_imports() const {
  logger_->info("Extracting imports from code");
  std::set<std::string> found;
  // Unlike the function and class scans, this walk also reaches imports nested in functions,
  // classes and try blocks. "import os.path as p" yields "os.path", "from .sub import x" yields
  // "sub", and "from . import y" names no module and adds nothing.
  pyast::walk(tree_, [&](const pyast::Stmt& s) {
    if (s.kind == pyast::Stmt::Kind::Import)
      found.insert(s.names.begin(), s.names.end());
    else if (s.kind == pyast::Stmt::Kind::ImportFrom && s.module && !s.module->empty())
      found.insert(*s.module);
  });
  return {found.begin(), found.end()};
}

std::vector<FunctionEntry> Sourcesift::get_functions() const {
  logger_->info("Extracting functions from code");
  std::vector<FunctionEntry> out;
  // Looks only at direct children of the module, so a def under an if or inside another function
  // is left out, as is an async def.
  for (const auto& s : tree_.body)
    if (s.kind == pyast::Stmt::Kind::FunctionDef) out.push_back(function_entry(s));
  return out;
}

std::vector<ClassEntry> Sourcesift::get_classes() const {
  logger_->info("Extracting classes from code");
  std::vector<ClassEntry> out;
  for (const auto& s : tree_.body) {
    if (s.kind != pyast::Stmt::Kind::ClassDef) continue;
    ClassEntry c{s.name, pyast::get_docstring(s), {}};
    // The same direct-child rule applies here: methods of nested classes or under a condition are
    // not collected.
    for (const auto& m : s.body)
      if (m.kind == pyast::Stmt::Kind::FunctionDef) c.methods.push_back(function_entry(m));
    out.push_back(std::move(c));
  }
  return out;
}

ParseResult Sourcesift::parse() const {
  logger_->info("Running full code parse");
  ParseResult r;
  r.metadata = get_metadata();
  r.imports = get_imports();
  r.functions = get_functions();
  r.classes = get_classes();
  // The guard avoids building the display text of the whole result when debug logging is off.
  if (logger_->should_log(spdlog::level::debug)) logger_->debug("Parse result: " + r.repr());
  return r;
}

ParseResult parse_file(const std::string& file_path) { return parse_file(file_path, "corvantis.code_gen.sourcesift"); }

ParseResult parse_file(const std::string& file_path, const std::string& logger_name) {
  // The file is read before the Sourcesift exists, so a read error leaves without the
  // constructor's log lines.
  return Sourcesift(pyast::read_source_file(file_path), logger_name).parse();
}

std::string sourcesift_render(const std::string& file_path, const std::string& logger_name) {
  try {
    ParseResult r = parse_file(file_path, logger_name);
    // Serializing stays inside the try because a file can parse and still fail here, as with
    // __version__ = b'1.0', which JSON cannot hold.
    return r.to_json_text(4);
  } catch (const std::exception& e) {
    // Must run before the return, or an exception it would pass on would end up as an error line.
    utils::rethrow_if_cancelled(std::current_exception());
    return "Error parsing file '" + file_path + "': " + e.what();
  }
}

int sourcesift_main(int argc, const char* const* argv, std::ostream& out) {
  if (argc < 2) {
    // With argc 0 there is no program name in argv[0], so a fixed one is printed.
    out << "Usage: " << (argc > 0 ? argv[0] : "corvantis-sourcesift") << " <file_path>\n";
    return 0;
  }
  // Arguments after the first are ignored.
  out << sourcesift_render(argv[1]) << "\n";
  return 0;
}

}  // namespace corvantis::code_gen
