#pragma once
// Source validator: whether a Python text parses, which required module metadata names it
// lacks, and which top-level functions, classes and methods have no docstring.
//
//   corvantis::code_gen::Lintwarden v(text);   // a syntax error is kept, never thrown
//   Json report = v.validate();                // syntax_valid, syntax_error, missing_metadata,
//                                              // docstring_warnings (in this order)
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "corvantis/code_gen/pyast.hpp"
#include "corvantis/common/export.hpp"
#include "corvantis/common/json.hpp"
#include "corvantis/common/logging.hpp"

namespace corvantis::code_gen {

class CORVANTIS_API Lintwarden {
 public:
  // Parses `code`. A syntax error is stored in `syntax_error`; any other parser failure (a text
  // holding NUL) is thrown. `logger_name` is the module's logger unless the command line runs.
  explicit Lintwarden(std::string code, const std::string& logger_name = "corvantis.code_gen.lintwarden");

  core::Logger logger;
  std::string code;
  std::optional<pyast::Module> tree;
  std::optional<std::string> syntax_error;

  // Parses `code` anew: success replaces `tree` (an earlier `syntax_error` stays); a syntax
  // error replaces `syntax_error` and clears `tree`.
  void parse_code();
  // (true, "") with a tree; otherwise (false, the stored error or "Unknown syntax error.").
  std::pair<bool, std::string> validate_syntax() const;
  // Required names (default "__author__", "__version__") that the metadata scan does not find.
  std::vector<std::string> validate_metadata(const std::optional<std::vector<std::string>>& required_keys = std::nullopt) const;
  std::vector<std::string> validate_docstrings() const;
  Json validate() const;
};

// The validation report of a UTF-8 source file; throws pyast::OSError or
// pyast::UnicodeDecodeError for a file that cannot be read.
CORVANTIS_API Json validate_file(const std::string& file_path);
CORVANTIS_API Json validate_file(const std::string& file_path, const std::string& logger_name);

// The command line: usage line (exit 0), the report as JSON (exit 0), or the error's report on
// `err` and nothing on `out` (exit 1).
CORVANTIS_API int lintwarden_main(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace corvantis::code_gen
