/*
 * Parses a Python text on construction and answers later questions from the stored outcome: `tree`
 * holds the module, or is empty while `syntax_error` keeps the parser's text. The checks are const
 * and read only that state, so they can run in any order, and validate() joins their results into
 * one JSON report. The file and command-line entries put the same path behind a file name, the
 * latter turning exceptions into an exit status.
 */
#include "corvantis/code_gen/lintwarden.hpp"

#include <algorithm>
#include <unordered_set>

#include "corvantis/common/textform.hpp"

namespace corvantis::code_gen {

Lintwarden::Lintwarden(std::string code_text, const std::string& logger_name)
    : logger(core::get_logger(logger_name)), code(std::move(code_text)) {
  logger->info("Initializing Lintwarden");
  parse_code();
}

void Lintwarden::parse_code() {
  logger->info("Parsing code to AST for syntax validation");
  try {
    tree = pyast::parse(code);
    logger->debug("AST parsing successful");
  } catch (const pyast::SyntaxError& e) {
    syntax_error = e.what();
    // A second parse may follow a good one. Validity is judged by `tree` alone, so a tree left
    // from the earlier text would make the failing text count as valid.
    tree.reset();
    logger->warn(std::string("Syntax error during parsing: ") + e.what());
  }
}

std::pair<bool, std::string> Lintwarden::validate_syntax() const {
  logger->info("Validating syntax");
  if (tree) {
    logger->debug("Syntax is valid");
    return {true, ""};
  }
  // An empty stored text counts as none, because an empty message in the report goes with valid
  // syntax.
  std::string message = syntax_error && !syntax_error->empty() ? *syntax_error : "Unknown syntax error.";
  logger->error("Syntax validation failed: " + message);
  return {false, message};
}

std::vector<std::string> Lintwarden::validate_metadata(const std::optional<std::vector<std::string>>& required_keys) const {
  logger->info("Validating metadata fields in code");
  // An empty list that is passed in requires nothing; only an absent one selects the defaults.
  std::vector<std::string> keys = required_keys ? *required_keys : std::vector<std::string>{"__author__", "__version__"};
  std::unordered_set<std::string> found;
  if (tree)
    for (auto& [name, value] : pyast::metadata_scan(*tree)) found.insert(name);
  std::vector<std::string> missing;
  // Walking the required keys keeps the caller's order and reports a missing key as often as it is
  // listed. Without a tree `found` is empty, so each key is missing.
  for (const auto& k : keys)
    if (!found.count(k)) missing.push_back(k);
  return missing;
}

std::vector<std::string> Lintwarden::validate_docstrings() const {
  logger->info("Validating docstrings in functions and classes");
  if (!tree) {
    logger->warn("Skipping docstring validation due to parse errors");
    return {};
  }
  auto missing = [](const pyast::Stmt& s) {
    auto d = pyast::get_docstring(s);
    return !d || d->empty();
  };
  std::vector<std::string> out;
  // Only the module's own statements and the direct members of its classes are looked at; a
  // definition inside an `if` or a function is passed over.
  for (const auto& s : tree->body) {
    if (s.kind == pyast::Stmt::Kind::FunctionDef) {
      if (missing(s)) out.push_back("Function '" + s.name + "' is missing a docstring.");
    } else if (s.kind == pyast::Stmt::Kind::ClassDef) {
      if (missing(s)) out.push_back("Class '" + s.name + "' is missing a docstring.");
      for (const auto& m : s.body)
        if (m.kind == pyast::Stmt::Kind::FunctionDef && m.name != "__init__" && missing(m))
          out.push_back("Method '" + s.name + "." + m.name + "' is missing a docstring.");
    }
  }
  return out;
}

Json Lintwarden::validate() const {
  logger->info("Starting full code validation");
  auto [valid, message] = validate_syntax();
  std::vector<std::string> missing, warnings;
  // Both lists stay empty after a syntax error. Without this condition validate_metadata() would
  // report both default names for a text that was never scanned.
  if (valid) {
    missing = validate_metadata();
    warnings = validate_docstrings();
  }
  Json report = Json::object();
  report["syntax_valid"] = valid;
  report["syntax_error"] = message;
  report["missing_metadata"] = missing;
  report["docstring_warnings"] = warnings;
  if (logger->should_log(spdlog::level::debug)) {
    std::string printed = std::string("{'syntax_valid': ") + (valid ? "True" : "False") +
                          ", 'syntax_error': " + core::repr_string(message) +
                          ", 'missing_metadata': " + core::repr_list(missing) +
                          ", 'docstring_warnings': " + core::repr_list(warnings) + "}";
    logger->debug("Validation result: " + printed);
  }
  return report;
}

Json validate_file(const std::string& file_path) { return validate_file(file_path, "corvantis.code_gen.lintwarden"); }

Json validate_file(const std::string& file_path, const std::string& logger_name) {
  return Lintwarden(pyast::read_source_file(file_path), logger_name).validate();
}

int lintwarden_main(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  if (argc < 2) {
    out << "Usage: " << (argc > 0 ? argv[0] : "corvantis-lintwarden") << " <file_path>\n";
    return 0;
  }
  // Filled completely before anything goes to `out`, so an error while reading, validating or
  // serialising leaves `out` empty.
  std::string text;
  try {
    text = core::json_dumps(validate_file(argv[1], "__main__"), {.ensure_ascii = true, .indent = 4});
  } catch (const std::exception& e) {
    err << "Traceback (most recent call last):\n" << pyast::error_type_name(e) << ": " << e.what() << "\n";
    return 1;
  }
  out << text << "\n";
  return 0;
}

}  // namespace corvantis::code_gen
