// The tree-sitter side of the parser: the grammar with Python's reserved words and the node
// kinds and fields the parser reads, each thread's parser, and the position maps between the
// source and the text shown to the grammar.
//
// Threads: the grammar is built once (a function-local static) and then only read; each thread
// keeps its own parser.
#include <cstring>
#include <memory>
#include <string>

#include "corvantis/code_gen/pyast_tree_internal.hpp"

// The grammar with Python's reserved words (pyast_reserved.c).
extern "C" int corvantis_python_reserved_init(void);
// Valid to call only once the init function has returned 0: the Grammar constructor keeps that
// order and throws before it gets here otherwise.
extern "C" const TSLanguage* corvantis_python_reserved_language(void);

namespace corvantis::code_gen::pyast::detail {

// Resolves node and field names to ids once, so that later checks on a node are an index by its
// symbol instead of a string comparison. A throw leaves the static in grammar() unbuilt, and the
// next call to grammar() runs this constructor again.
Grammar::Grammar() {
  // The result is a count, not an error code: 0 means every reserved word has its token, and 2
  // would put "for 2 reserved words" into the message.
  if (int missing = corvantis_python_reserved_init(); missing != 0)
    throw utils::Error("the Python grammar has no keyword token for " + std::to_string(missing) + " reserved words");
  lang = corvantis_python_reserved_language();
  // A node kind needs a row here as well as an enumerator in K; without the row its symbols stay
  // K::Other. A row whose name the grammar does not have matches nothing and raises no error.
  static const std::pair<const char*, K> names[] = {
      {"ERROR", K::Error}, {"module", K::Module}, {"comment", K::Comment},
      {"expression_statement", K::ExpressionStatement}, {"assignment", K::Assignment},
      {"augmented_assignment", K::AugmentedAssignment}, {"import_statement", K::ImportStatement},
      {"future_import_statement", K::FutureImportStatement}, {"import_from_statement", K::ImportFromStatement},
      {"dotted_name", K::DottedName}, {"aliased_import", K::AliasedImport}, {"relative_import", K::RelativeImport},
      {"import_prefix", K::ImportPrefix}, {"function_definition", K::FunctionDefinition},
      {"class_definition", K::ClassDefinition}, {"decorated_definition", K::DecoratedDefinition},
      {"block", K::Block}, {"print_statement", K::PrintStatement}, {"exec_statement", K::ExecStatement},
      {"type_alias_statement", K::TypeAliasStatement}, {"type_parameter", K::TypeParameter},
      {"identifier", K::Identifier}, {"integer", K::Integer}, {"float", K::Float}, {"string", K::String},
      {"concatenated_string", K::ConcatenatedString}, {"true", K::True}, {"false", K::False}, {"none", K::None},
      {"ellipsis", K::Ellipsis}, {"tuple", K::Tuple}, {"list", K::List}, {"set", K::Set},
      {"dictionary", K::Dictionary}, {"pair", K::Pair}, {"dictionary_splat", K::DictionarySplat},
      {"list_splat", K::ListSplat}, {"unary_operator", K::UnaryOperator}, {"not_operator", K::NotOperator},
      {"binary_operator", K::BinaryOperator}, {"call", K::Call}, {"argument_list", K::ArgumentList},
      {"generator_expression", K::GeneratorExpression}, {"keyword_argument", K::KeywordArgument},
      {"parenthesized_expression", K::ParenthesizedExpression}, {"expression_list", K::ExpressionList},
      {"pattern_list", K::PatternList}, {"tuple_pattern", K::TuplePattern}, {"list_pattern", K::ListPattern},
      {"attribute", K::Attribute}, {"subscript", K::Subscript}, {"delete_statement", K::DeleteStatement},
      {"parameters", K::Parameters}, {"lambda_parameters", K::LambdaParameters},
      {"default_parameter", K::DefaultParameter}, {"typed_default_parameter", K::TypedDefaultParameter},
      {"typed_parameter", K::TypedParameter}, {"list_splat_pattern", K::ListSplatPattern},
      {"dictionary_splat_pattern", K::DictionarySplatPattern}, {"keyword_separator", K::KeywordSeparator},
      {"positional_separator", K::PositionalSeparator}, {"except_clause", K::ExceptClause},
      {"with_item", K::WithItem}, {"as_pattern", K::AsPattern}, {"as_pattern_target", K::AsPatternTarget},
      {"yield", K::Yield}, {"await", K::Await}, {"parenthesized_list_splat", K::ParenthesizedListSplat},
      {"lambda", K::Lambda}, {"conditional_expression", K::ConditionalExpression},
      {"named_expression", K::NamedExpression}, {"comparison_operator", K::ComparisonOperator},
      {"boolean_operator", K::BooleanOperator}, {"list_comprehension", K::ListComprehension},
      {"set_comprehension", K::SetComprehension}, {"dictionary_comprehension", K::DictionaryComprehension},
      {"slice", K::Slice}, {"interpolation", K::Interpolation},
      {"chevron", K::Chevron}, {"for_in_clause", K::ForInClause}, {"splat_type", K::SplatType},
      {"constrained_type", K::ConstrainedType}, {"type", K::Type}, {"wildcard_import", K::WildcardImport},
      {"elif_clause", K::ElifClause}, {"else_clause", K::ElseClause}, {"except_group_clause", K::ExceptGroupClause},
      {"finally_clause", K::FinallyClause}, {"case_clause", K::CaseClause}, {"decorator", K::Decorator},
      {"if_clause", K::IfClause}, {"keyword_identifier", K::KeywordIdentifier},
      {"return_statement", K::ReturnStatement}, {"for_statement", K::ForStatement},
      {"raise_statement", K::RaiseStatement},
  };
  // Symbol ids run from 0 to n - 1. The error symbol, the largest TSSymbol value, lies outside
  // that range, which is why Builder::kind tests for it before it indexes `kinds`.
  uint32_t n = ts_language_symbol_count(lang);
  kinds.assign(n, K::Other);
  // The flag tables have the same length as `kinds`, so one bounds check on a symbol covers them
  // all. They must not be written after construction: vector<bool> packs neighbouring flags into
  // one word, so a write for one symbol would race with other threads reading another.
  statement.assign(n, false);
  structural.assign(n, false);
  whole.assign(n, false);
  by_field.assign(n, false);
  multiline.assign(n, false);
  walrus_header.assign(n, false);
  static const char* const multiline_names[] = {
      "module", "block", "if_statement", "elif_clause", "else_clause", "for_statement", "while_statement",
      "try_statement", "except_clause", "except_group_clause", "finally_clause", "with_statement",
      "function_definition", "class_definition", "decorated_definition", "decorator", "match_statement",
      "case_clause",
  };
  static const char* const structural_names[] = {
      "module", "block", "expression_statement", "assignment", "if_statement", "elif_clause", "else_clause",
      "for_statement", "while_statement", "try_statement", "except_clause", "except_group_clause",
      "finally_clause", "with_statement", "with_clause", "with_item", "as_pattern", "function_definition",
      "class_definition", "decorated_definition", "parameters", "typed_parameter", "typed_default_parameter",
      "match_statement", "case_clause",
  };
  for (uint32_t s = 0; s < n; ++s) {
    const char* nm = ts_language_symbol_name(lang, static_cast<TSSymbol>(s));
    TSSymbolType t = ts_language_symbol_type(lang, static_cast<TSSymbol>(s));
    // Keyword tokens can be spelled like named nodes: the word `lambda` and the whole lambda
    // expression both have the name "lambda". Only the regular (named) symbol may get a kind and
    // flags, or the bare keyword would be taken for the expression.
    if (!nm || t != TSSymbolTypeRegular) continue;
    // The search is by name for each symbol, not the other way round, because a grammar may give
    // several symbols the same name, and each of them needs the kind.
    for (const auto& [name, k] : names)
      if (std::strcmp(nm, name) == 0) kinds[s] = k;
    // As a string_view, the comparisons below go by content; `==` on the raw pointers would
    // compare addresses.
    std::string_view v(nm);
    for (const char* name : structural_names)
      if (v == name) structural[s] = true;
    for (const char* name : multiline_names)
      if (v == name) multiline[s] = true;
    walrus_header[s] = v == "if_statement" || v == "elif_clause" || v == "while_statement" || v == "match_statement";
    whole[s] = v == "type";
    by_field[s] = v == "assignment" || v == "augmented_assignment" || v == "function_definition" ||
                  v == "class_definition" || v == "decorated_definition";
    // "_statement" has 10 characters. The size test keeps `v.size() - 10` from wrapping around on
    // short names such as "call", and "if_statement" (12 characters) passes because its substring
    // from 2 is the suffix. The three definitions are statements without that suffix, so they are
    // named one by one.
    statement[s] = (v.size() > 10 && v.substr(v.size() - 10) == "_statement") || v == "function_definition" ||
                   v == "class_definition" || v == "decorated_definition";
  }
  // The library returns 0 for a field name it does not know. Since 0 also marks a child without a
  // field, and Builder::fields skips such children, an unknown name finds nothing there.
  auto field = [&](const char* f) { return ts_language_field_id_for_name(lang, f, static_cast<uint32_t>(std::strlen(f))); };
  f_left = field("left");
  f_right = field("right");
  f_type = field("type");
  f_name = field("name");
  f_body = field("body");
  f_module_name = field("module_name");
  f_definition = field("definition");
  f_operator = field("operator");
  f_argument = field("argument");
  f_function = field("function");
  f_arguments = field("arguments");
  f_alias = field("alias");
  f_value = field("value");
  f_key = field("key");
  f_parameters = field("parameters");
  f_operand = field("operand");
}

const Grammar& grammar() {
  // The language guarantees that one thread builds this while others arriving at the same time
  // wait, so no lock is needed.
  static const Grammar g;
  return g;
}

TSParser* thread_parser() {
  // Owned by the thread and deleted when it exits. Callers get a borrowed pointer that they must
  // not delete or hand to another thread.
  thread_local std::unique_ptr<TSParser, ParserDeleter> parser;
  if (!parser) {
    parser.reset(ts_parser_new());
    ts_parser_set_language(parser.get(), grammar().lang);
  }
  return parser.get();
}

// The inverse of to_source. With shifts {(5, 2), (12, 3)}, blanks were added before source
// positions 3 and 9: source 2 stays 2, 3 becomes 5, 8 becomes 10 and 9 becomes 12. With no shifts
// the position comes back unchanged.
uint32_t to_shown(const std::vector<std::pair<uint32_t, uint32_t>>& shifts, uint32_t source) {
  uint32_t added = 0;
  for (const auto& [pos, total] : shifts) {
    // `pos` counts in the shown text, so subtracting the blanks up to it gives the source position
    // of the entry. Stopping at the first entry past `source` relies on the entries being in
    // order.
    if (pos - total > source) break;
    // Assigned, not summed, because each total already includes the blanks of the entries before
    // it.
    added = total;
  }
  return source + added;
}

}  // namespace corvantis::code_gen::pyast::detail
