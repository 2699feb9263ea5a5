#pragma once
// Source structure parser: the module metadata, the imported modules, and the top-level
// functions and classes (with their methods and docstrings) of one Python source text.
//
//   corvantis::code_gen::Sourcesift s(text);      // throws pyast::SyntaxError, logged first
//   ParseResult r = s.parse();
//   std::string json = r.to_json_text(4);
//   ParseResult f = corvantis::code_gen::parse_file("mod.py");
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvantis/code_gen/pyast.hpp"
#include "corvantis/common/export.hpp"
#include "corvantis/common/json.hpp"
#include "corvantis/common/logging.hpp"

namespace corvantis::code_gen {

struct CORVANTIS_API FunctionEntry {
  std::string name;
  std::optional<std::string> docstring;
  Json to_json() const;  // {"name", "docstring"}
};

struct CORVANTIS_API ClassEntry {
  std::string name;
  std::optional<std::string> docstring;
  std::vector<FunctionEntry> methods;
  Json to_json() const;  // {"name", "docstring", "methods"}
};

// Name to literal value (None where the expression is no literal), in first-assignment order.
using Metadata = std::vector<std::pair<std::string, pyast::Literal>>;

struct CORVANTIS_API ParseResult {
  Metadata metadata;
  std::vector<std::string> imports;  // each module path once, in no defined order
  std::vector<FunctionEntry> functions;
  std::vector<ClassEntry> classes;
  // {"metadata", "imports", "functions", "classes"}; throws TypeError for a metadata value JSON
  // cannot hold (bytes, sets, complex numbers, Ellipsis, non-text keys of other kinds), and
  // ValueError for an integer beyond Python's digit limit. Integers wider than 64 bits become
  // floats in the JSON value type; to_json_text writes them exactly.
  Json to_json() const;
  // What Python's json.dumps(result, indent=indent, ensure_ascii=True) writes (the command line's
  // output), integers of any width exactly; errors as to_json.
  std::string to_json_text(int indent = 4) const;
  // Printed form for the debug log: Python's display form of the mapping.
  std::string repr() const;
};

class CORVANTIS_API Sourcesift {
 public:
  // Parses `code`; a text that does not parse is logged ("Failed to parse code: ...") and the
  // parser's error is thrown. `logger_name` is the module's logger unless the command line runs.
  explicit Sourcesift(std::string code, const std::string& logger_name = "corvantis.code_gen.sourcesift");

  const core::Logger& logger() const { return logger_; }
  const std::string& code() const { return code_; }
  const pyast::Module& tree() const { return tree_; }

  Metadata get_metadata() const;
  std::vector<std::string> get_imports() const;
  std::vector<FunctionEntry> get_functions() const;
  std::vector<ClassEntry> get_classes() const;
  ParseResult parse() const;

 private:
  core::Logger logger_;
  std::string code_;
  pyast::Module tree_;
};

// The parse result of a UTF-8 source file. Throws pyast::OSError, pyast::UnicodeDecodeError or
// the parser's error.
CORVANTIS_API ParseResult parse_file(const std::string& file_path);
CORVANTIS_API ParseResult parse_file(const std::string& file_path, const std::string& logger_name);

// The command line: prints the usage line, the parse result as JSON (indent 4, ASCII) or the
// error line "Error parsing file '<path>': <error>" to `out`; always returns 0.
CORVANTIS_API int sourcesift_main(int argc, const char* const* argv, std::ostream& out);

// What the command line prints for one path (without the final line end).
CORVANTIS_API std::string sourcesift_render(const std::string& file_path, const std::string& logger_name = "__main__");

}  // namespace corvantis::code_gen
