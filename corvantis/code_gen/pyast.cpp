// Parsing: tree-sitter builds the tree, the strictness pass rejects what Python 3.11 rejects,
// and the statements and expressions the scans read are taken out of the tree.
#include "corvantis/code_gen/pyast.hpp"

#include <tree_sitter/api.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "corvantis/code_gen/pyast_internal.hpp"
#include "corvantis/core/textform.hpp"

// The grammar with Python's reserved words (pyast_reserved.c).
extern "C" int corvantis_python_reserved_init(void);
extern "C" const TSLanguage* corvantis_python_reserved_language(void);

namespace corvantis::code_gen::pyast {

using detail::ErrClass;
using detail::ErrorInfo;
using detail::Tok;
using detail::Token;

namespace {

// Node kinds the parser looks at; everything else is K::Other.
enum class K : uint8_t {
  Other, Error, Module, Comment, ExpressionStatement, Assignment, AugmentedAssignment, ImportStatement,
  FutureImportStatement, ImportFromStatement, DottedName, AliasedImport, RelativeImport, ImportPrefix,
  FunctionDefinition, ClassDefinition, DecoratedDefinition, Block, PrintStatement, ExecStatement,
  TypeAliasStatement, TypeParameter, Identifier, Integer, Float, String, ConcatenatedString, True, False,
  None, Ellipsis, Tuple, List, Set, Dictionary, Pair, DictionarySplat, ListSplat, UnaryOperator, NotOperator,
  BinaryOperator, Call, ArgumentList, GeneratorExpression, KeywordArgument, ParenthesizedExpression,
  ExpressionList, PatternList, TuplePattern, ListPattern, Attribute, Subscript, DeleteStatement, Parameters,
  LambdaParameters, DefaultParameter, TypedDefaultParameter, TypedParameter, ListSplatPattern,
  DictionarySplatPattern, KeywordSeparator, PositionalSeparator, ExceptClause, WithItem, AsPattern,
  AsPatternTarget, Yield, Await, ParenthesizedListSplat, Lambda, ConditionalExpression, NamedExpression,
  ComparisonOperator, BooleanOperator, ListComprehension, SetComprehension, DictionaryComprehension,
  Slice, Interpolation, Chevron, ForInClause, SplatType, ConstrainedType, Type, WildcardImport,
  ElifClause, ElseClause, ExceptGroupClause, FinallyClause, CaseClause,
};

struct Grammar {
  const TSLanguage* lang = nullptr;
  std::vector<K> kinds;
  std::vector<bool> statement;  // statement kinds (simple and compound)
  // Kinds the checking walk enters even when expressions need no look: statements, their
  // clauses and blocks, definitions with their parameter lists, and with-items.
  std::vector<bool> structural;
  // Kinds whose whole subtree the walk always checks (annotations).
  std::vector<bool> whole;
  // Kinds whose children the statement building finds by field.
  std::vector<bool> by_field;
  TSFieldId f_left, f_right, f_type, f_name, f_body, f_module_name, f_definition, f_operator, f_argument,
      f_function, f_arguments, f_alias, f_value, f_key, f_parameters, f_operand;

  Grammar() {
    if (int missing = corvantis_python_reserved_init(); missing != 0)
      throw utils::Error("the Python grammar has no keyword token for " + std::to_string(missing) + " reserved words");
    lang = corvantis_python_reserved_language();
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
        {"finally_clause", K::FinallyClause}, {"case_clause", K::CaseClause},
    };
    uint32_t n = ts_language_symbol_count(lang);
    kinds.assign(n, K::Other);
    statement.assign(n, false);
    structural.assign(n, false);
    whole.assign(n, false);
    by_field.assign(n, false);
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
      if (!nm || t != TSSymbolTypeRegular) continue;
      for (const auto& [name, k] : names)
        if (std::strcmp(nm, name) == 0) kinds[s] = k;
      std::string_view v(nm);
      for (const char* name : structural_names)
        if (v == name) structural[s] = true;
      whole[s] = v == "type";
      by_field[s] = v == "assignment" || v == "augmented_assignment" || v == "function_definition" ||
                    v == "class_definition" || v == "decorated_definition";
      statement[s] = (v.size() > 10 && v.substr(v.size() - 10) == "_statement") || v == "function_definition" ||
                     v == "class_definition" || v == "decorated_definition";
    }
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
};

const Grammar& grammar() {
  static const Grammar g;
  return g;
}

struct ParserDeleter {
  void operator()(TSParser* p) const { ts_parser_delete(p); }
};
struct TreeDeleter {
  bool owned = true;  // false for trees that live in an arena
  void operator()(TSTree* t) const {
    if (owned) ts_tree_delete(t);
  }
};

TSParser* thread_parser() {
  thread_local std::unique_ptr<TSParser, ParserDeleter> parser;
  if (!parser) {
    parser.reset(ts_parser_new());
    ts_parser_set_language(parser.get(), grammar().lang);
  }
  return parser.get();
}

uint32_t to_source(const std::vector<std::pair<uint32_t, uint32_t>>& shifts, uint32_t shown);
uint32_t to_shown(const std::vector<std::pair<uint32_t, uint32_t>>& shifts, uint32_t source);

// ---------------------------------------------------------------------------------------------

// Children of a node: most nodes have few, so they are kept inline.
class NodeList {
 public:
  void push_back(TSNode n) {
    if (heap_.empty() && size_ < kInline) {
      inline_[size_++] = n;
      return;
    }
    if (heap_.empty()) heap_.assign(inline_, inline_ + size_);
    heap_.push_back(n);
    ++size_;
  }
  const TSNode* begin() const { return heap_.empty() ? inline_ : heap_.data(); }
  const TSNode* end() const { return begin() + size_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const TSNode& operator[](size_t i) const { return begin()[i]; }
  const TSNode& back() const { return begin()[size_ - 1]; }

 private:
  static constexpr size_t kInline = 8;
  TSNode inline_[kInline];
  size_t size_ = 0;
  std::vector<TSNode> heap_;
};

// The children of the nodes the checking walk entered, recorded as it passes them, so that
// building the statements afterwards reads them from here instead of walking them again.
class ChildTable {
 public:
  // A named child that is no comment, with its field (0 when the parent's fields were not
  // asked for).
  struct Kid {
    TSNode node;
    TSFieldId field;
  };
  struct Span {
    bool found = false;   // whether the walk entered the node
    bool fields = false;  // whether the children carry their fields
    const Kid* kids = nullptr;
    uint32_t count = 0;
  };

  explicit ChildTable(size_t source_size) { pool_.reserve(source_size / 32 + 16); }

  // Children are collected per level of the walk: `open` when the walk steps into a node,
  // `add` for each named child, `close` when it steps back out.
  void open(TSNode parent, bool fields) {
    levels_.push_back({parent, static_cast<uint32_t>(pending_.size()), fields});
  }
  bool fields_wanted() const { return levels_.back().fields; }
  void add(const Kid& k) { pending_.push_back(k); }
  void close() {
    const Level l = levels_.back();
    levels_.pop_back();
    const auto begin = static_cast<uint32_t>(pool_.size());
    const auto count = static_cast<uint32_t>(pending_.size() - l.start);
    pool_.insert(pool_.end(), pending_.begin() + l.start, pending_.end());
    pending_.resize(l.start);
    insert(Entry{l.parent.id, ts_node_start_byte(l.parent), begin, count, l.fields});
  }

  // The recorded children of `n` (not `found` when the walk did not enter it).
  Span find(TSNode n) const {
    if (slots_.empty() || !n.id) return {};
    const uint32_t at = ts_node_start_byte(n);
    for (size_t i = slot_of(n.id);; i = (i + 1) & (slots_.size() - 1)) {
      const Entry& e = slots_[i];
      if (!e.id) return {};
      if (e.id == n.id && e.start == at) return {true, e.fields, pool_.data() + e.begin, e.count};
    }
  }

 private:
  struct Level {
    TSNode parent;
    uint32_t start;
    bool fields;
  };
  struct Entry {
    const void* id = nullptr;
    uint32_t start = 0, begin = 0, count = 0;
    bool fields = false;
  };

  size_t slot_of(const void* id) const {
    const uint64_t h = (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(id)) >> 3) * 0x9E3779B97F4A7C15ULL;
    return static_cast<size_t>(h >> 32) & (slots_.size() - 1);
  }
  void insert(const Entry& e) {
    if ((used_ + 1) * 2 > slots_.size()) grow();
    size_t i = slot_of(e.id);
    while (slots_[i].id) i = (i + 1) & (slots_.size() - 1);
    slots_[i] = e;
    ++used_;
  }
  void grow() {
    std::vector<Entry> old = std::move(slots_);
    slots_.assign(old.empty() ? 256 : old.size() * 2, Entry{});
    used_ = 0;
    for (const Entry& e : old)
      if (e.id) insert(e);
  }

  std::vector<Level> levels_;
  std::vector<Kid> pending_;
  std::vector<Kid> pool_;
  std::vector<Entry> slots_;
  size_t used_ = 0;
};

class Builder {
 public:
  Builder(std::string_view src, const Grammar& g, const ChildTable* table = nullptr) : src_(src), g_(g), table_(table) {}

  K kind(TSNode n) const {
    if (ts_node_is_null(n)) return K::Other;
    TSSymbol s = ts_node_symbol(n);
    if (s == static_cast<TSSymbol>(-1)) return K::Error;
    return s < g_.kinds.size() ? g_.kinds[s] : K::Other;
  }
  // Named, non-comment children.
  NodeList kids(TSNode n) const {
    NodeList out;
    if (const ChildTable::Span sp = recorded(n); sp.found) {
      for (uint32_t i = 0; i < sp.count; ++i) out.push_back(sp.kids[i].node);
      return out;
    }
    TSTreeCursor c = ts_tree_cursor_new(n);
    if (ts_tree_cursor_goto_first_child(&c)) {
      do {
        TSNode k = ts_tree_cursor_current_node(&c);
        if (ts_node_is_named(k) && !ts_node_is_extra(k)) out.push_back(k);
      } while (ts_tree_cursor_goto_next_sibling(&c));
    }
    ts_tree_cursor_delete(&c);
    return out;
  }
  // All children, anonymous ones included.
  NodeList all_kids(TSNode n) const {
    NodeList out;
    TSTreeCursor c = ts_tree_cursor_new(n);
    if (ts_tree_cursor_goto_first_child(&c)) {
      do {
        TSNode k = ts_tree_cursor_current_node(&c);
        if (!ts_node_is_extra(k)) out.push_back(k);
      } while (ts_tree_cursor_goto_next_sibling(&c));
    }
    ts_tree_cursor_delete(&c);
    return out;
  }
  std::string_view text(TSNode n) const {
    uint32_t a = ts_node_start_byte(n), b = ts_node_end_byte(n);
    return src_.substr(a, b - a);
  }
  int line(TSNode n) const { return static_cast<int>(ts_node_start_point(n).row) + 1; }
  TSNode field(TSNode n, TSFieldId f) const {
    if (recorded(n).fields) return fields(n, f, 0).at[0];
    return ts_node_child_by_field_id(n, f);
  }
  // The first child of each of up to three fields, in one pass over the children.
  struct Fields {
    TSNode at[3];
  };
  Fields fields(TSNode n, TSFieldId a, TSFieldId b, TSFieldId c = 0) const {
    Fields out{};
    const TSFieldId want[3] = {a, b, c};
    if (const ChildTable::Span sp = recorded(n); sp.fields) {
      for (uint32_t j = 0; j < sp.count; ++j) {
        const ChildTable::Kid& k = sp.kids[j];
        if (k.field == 0) continue;
        for (int i = 0; i < 3; ++i)
          if (want[i] == k.field && ts_node_is_null(out.at[i])) out.at[i] = k.node;
      }
      return out;
    }
    TSTreeCursor cur = ts_tree_cursor_new(n);
    if (ts_tree_cursor_goto_first_child(&cur)) {
      do {
        TSFieldId id = ts_tree_cursor_current_field_id(&cur);
        if (id == 0) continue;
        for (int i = 0; i < 3; ++i)
          if (want[i] == id && ts_node_is_null(out.at[i])) out.at[i] = ts_tree_cursor_current_node(&cur);
      } while (ts_tree_cursor_goto_next_sibling(&cur));
    }
    ts_tree_cursor_delete(&cur);
    return out;
  }

  // ---- statements ----

  void statements(TSNode parent, std::vector<Stmt>& out) {
    for (TSNode k : kids(parent)) statement(k, out);
  }

  void statement(TSNode n, std::vector<Stmt>& out) {
    switch (kind(n)) {
      case K::ExpressionStatement: expression_statement(n, out); return;
      case K::ImportStatement: {
        Stmt s;
        s.kind = Stmt::Kind::Import;
        s.lineno = line(n);
        for (TSNode k : kids(n)) {
          if (kind(k) == K::DottedName) s.names.push_back(dotted(k));
          if (kind(k) == K::AliasedImport) s.names.push_back(dotted(field(k, g_.f_name)));
        }
        out.push_back(std::move(s));
        return;
      }
      case K::FutureImportStatement: {
        Stmt s;
        s.kind = Stmt::Kind::ImportFrom;
        s.lineno = line(n);
        s.module = "__future__";
        out.push_back(std::move(s));
        return;
      }
      case K::ImportFromStatement: {
        Stmt s;
        s.kind = Stmt::Kind::ImportFrom;
        s.lineno = line(n);
        TSNode m = field(n, g_.f_module_name);
        if (kind(m) == K::DottedName) {
          s.module = dotted(m);
        } else if (kind(m) == K::RelativeImport) {
          for (TSNode k : kids(m)) {
            if (kind(k) == K::ImportPrefix) {
              for (char c : text(k))
                if (c == '.') ++s.level;
            } else if (kind(k) == K::DottedName) {
              s.module = dotted(k);
            }
          }
        }
        out.push_back(std::move(s));
        return;
      }
      case K::FunctionDefinition:
      case K::ClassDefinition: {
        Stmt s;
        bool is_async = false;
        if (kind(n) == K::FunctionDefinition) {
          TSNode first = ts_node_child(n, 0);
          is_async = !ts_node_is_null(first) && text(first) == "async";
          s.kind = is_async ? Stmt::Kind::AsyncFunctionDef : Stmt::Kind::FunctionDef;
        } else {
          s.kind = Stmt::Kind::ClassDef;
        }
        s.lineno = line(n);
        Fields f = fields(n, g_.f_name, g_.f_body);
        s.name = std::string(text(f.at[0]));
        TSNode body = f.at[1];
        ++depth_;
        if (!ts_node_is_null(body)) statements(body, s.body);
        --depth_;
        out.push_back(std::move(s));
        return;
      }
      case K::DecoratedDefinition: {
        TSNode d = field(n, g_.f_definition);
        if (!ts_node_is_null(d)) {
          size_t before = out.size();
          statement(d, out);
          if (out.size() > before) out.back().lineno = line(n);
        }
        return;
      }
      default: {
        Stmt s;
        s.kind = Stmt::Kind::Other;
        s.lineno = line(n);
        // Only compound statements hold blocks.
        const TSSymbol sym = ts_node_symbol(n);
        if (sym < g_.structural.size() && g_.structural[sym]) {
          ++depth_;
          nested_blocks(n, s.body);
          --depth_;
        }
        out.push_back(std::move(s));
        return;
      }
    }
  }

  // Statements of every block inside a compound statement (clauses included).
  void nested_blocks(TSNode n, std::vector<Stmt>& out) {
    for (TSNode k : kids(n)) {
      switch (kind(k)) {
        case K::Block: statements(k, out); break;
        case K::ElifClause:
        case K::ElseClause:
        case K::ExceptClause:
        case K::ExceptGroupClause:
        case K::FinallyClause:
        case K::CaseClause: nested_blocks(k, out); break;
        default: break;
      }
    }
  }

  std::string dotted(TSNode n) const {
    std::string out;
    for (TSNode k : kids(n)) {
      if (!out.empty()) out += '.';
      out += text(k);
    }
    return out;
  }

  void expression_statement(TSNode n, std::vector<Stmt>& out) {
    NodeList ks = kids(n);
    Stmt s;
    s.lineno = line(n);
    if (depth_ > 0 && !out.empty()) {
      // Inside a body only the first statement (a docstring candidate) keeps its expressions.
      const K k = ks.size() == 1 ? kind(ks[0]) : K::Other;
      if (k == K::Assignment)
        s.kind = ts_node_is_null(field(ks[0], g_.f_type)) ? Stmt::Kind::Assign : Stmt::Kind::AnnAssign;
      else
        s.kind = k == K::AugmentedAssignment ? Stmt::Kind::AugAssign : Stmt::Kind::Expr;
    } else if (ks.size() == 1 && kind(ks[0]) == K::Assignment) {
      TSNode a = ks[0];
      Fields f = fields(a, g_.f_left, g_.f_type, g_.f_right);
      if (!ts_node_is_null(f.at[1])) {
        s.kind = Stmt::Kind::AnnAssign;
        s.targets.push_back(expr(f.at[0]));
        if (!ts_node_is_null(f.at[2])) s.value = expr(f.at[2]);
      } else {
        s.kind = Stmt::Kind::Assign;
        for (;;) {
          s.targets.push_back(expr(f.at[0]));
          TSNode r = f.at[2];
          if (kind(r) == K::Assignment) {
            Fields next = fields(r, g_.f_left, g_.f_type, g_.f_right);
            if (ts_node_is_null(next.at[1])) {
              f = next;
              continue;
            }
          }
          s.value = expr(r);
          break;
        }
      }
    } else if (ks.size() == 1 && kind(ks[0]) == K::AugmentedAssignment) {
      s.kind = Stmt::Kind::AugAssign;
      Fields f = fields(ks[0], g_.f_left, g_.f_right);
      s.targets.push_back(expr(f.at[0]));
      s.value = expr(f.at[1]);
    } else {
      s.kind = Stmt::Kind::Expr;
      if (ks.size() == 1) {
        s.value = expr(ks[0]);
      } else {
        Expr t;
        t.kind = Expr::Kind::Tuple;
        t.lineno = s.lineno;
        for (TSNode k : ks) t.elts.push_back(expr(k));
        s.value = std::move(t);
      }
    }
    out.push_back(std::move(s));
  }

  // ---- expressions ----

  // Expressions nested deeper than this are kept as Other: literal evaluation in Python gives
  // up (RecursionError) well before, and the recursion here stays bounded.
  static constexpr int kMaxExprDepth = 900;

  Expr expr(TSNode n, int depth = 0) {
    Expr e;
    e.lineno = line(n);
    if (ts_node_is_null(n) || depth > kMaxExprDepth) return e;
    const int d = depth + 1;
    switch (kind(n)) {
      case K::Integer:
      case K::Float:
        e.kind = Expr::Kind::Constant;
        e.value = number(text(n), kind(n) == K::Float);
        break;
      case K::String:
      case K::ConcatenatedString: strings(n, e); break;
      case K::True:
      case K::False:
        e.kind = Expr::Kind::Constant;
        e.value = Literal::of_bool(kind(n) == K::True);
        break;
      case K::None: e.kind = Expr::Kind::Constant; break;
      case K::Ellipsis:
        e.kind = Expr::Kind::Constant;
        e.value.kind = Literal::Kind::Ellipsis;
        break;
      case K::Tuple:
      case K::ExpressionList:
      case K::PatternList:
      case K::TuplePattern:
      case K::List:
      case K::ListPattern:
      case K::Set: {
        K k = kind(n);
        e.kind = (k == K::List || k == K::ListPattern) ? Expr::Kind::List : k == K::Set ? Expr::Kind::Set : Expr::Kind::Tuple;
        elements(n, e, d);
        break;
      }
      case K::Dictionary:
        e.kind = Expr::Kind::Dict;
        dict_items(n, e, d);
        break;
      case K::UnaryOperator:
        e.kind = Expr::Kind::UnaryOp;
        {
          Fields f = fields(n, g_.f_operator, g_.f_argument);
          e.op = std::string(text(f.at[0]));
          e.elts.push_back(expr(f.at[1], d));
        }
        break;
      case K::NotOperator:
        e.kind = Expr::Kind::UnaryOp;
        e.op = "not";
        e.elts.push_back(expr(field(n, g_.f_argument), d));
        break;
      case K::BinaryOperator:
        e.kind = Expr::Kind::BinOp;
        {
          Fields f = fields(n, g_.f_operator, g_.f_left, g_.f_right);
          e.op = std::string(text(f.at[0]));
          e.elts.push_back(expr(f.at[1], d));
          e.elts.push_back(expr(f.at[2], d));
        }
        break;
      case K::Call: {
        e.kind = Expr::Kind::Call;
        Fields f = fields(n, g_.f_function, g_.f_arguments);
        e.elts.push_back(expr(f.at[0], d));
        TSNode args = f.at[1];
        // The tree keeps the count of named children; comments count there too, so a list
        // holding one is counted child by child.
        e.nargs = kind(args) != K::ArgumentList                  ? 1
                  : text(args).find('#') == std::string_view::npos ? ts_node_named_child_count(args)
                                                                   : kid_count(args);
        break;
      }
      case K::Identifier:
        e.kind = Expr::Kind::Name;
        e.id = std::string(text(n));
        break;
      case K::ParenthesizedExpression: {
        // Parentheses leave no trace in the tree: "(x)" is x.
        TSNode inner;
        if (only_kid(n, &inner)) return expr(inner, d);
        break;
      }
      default: break;
    }
    return e;
  }

  // The parts of expr() that hold child lists live in their own frames, so that the
  // recursion's frame stays small.
  __attribute__((noinline)) void strings(TSNode n, Expr& e) {
    if (kind(n) == K::String)
      string_constant(single(n), e);
    else
      string_constant(kids(n), e);
  }
  __attribute__((noinline)) void elements(TSNode n, Expr& e, int d) {
    for (TSNode c : kids(n)) e.elts.push_back(expr(c, d));
  }
  __attribute__((noinline)) void dict_items(TSNode n, Expr& e, int d) {
    for (TSNode c : kids(n)) {
      if (kind(c) == K::Pair) {
        e.elts.push_back(expr(field(c, g_.f_key), d));
        e.elts.push_back(expr(field(c, g_.f_value), d));
        e.dict_unpack.push_back(false);
      } else {
        Expr none;
        none.lineno = line(c);
        e.elts.push_back(none);
        TSNode inner;
        e.elts.push_back(first_kid(c, &inner) ? expr(inner, d) : none);
        e.dict_unpack.push_back(true);
      }
    }
  }
  __attribute__((noinline)) bool only_kid(TSNode n, TSNode* out) const {
    NodeList ks = kids(n);
    if (ks.size() != 1) return false;
    *out = ks[0];
    return true;
  }
  __attribute__((noinline)) bool first_kid(TSNode n, TSNode* out) const {
    NodeList ks = kids(n);
    if (ks.empty()) return false;
    *out = ks[0];
    return true;
  }
  __attribute__((noinline)) size_t kid_count(TSNode n) const { return kids(n).size(); }

  static NodeList single(TSNode n) {
    NodeList l;
    l.push_back(n);
    return l;
  }
  void string_constant(const NodeList& parts, Expr& e) {
    Literal acc;
    bool any_f = false, first = true;
    for (TSNode p : parts) {
      Literal v;
      bool is_f = false, is_b = false;
      std::string err;
      if (!detail::decode_string(text(p), v, &is_f, &is_b, &err)) continue;  // reported by the strictness pass
      any_f = any_f || is_f;
      if (first) {
        acc = std::move(v);
        first = false;
      } else {
        acc.text += v.text;
      }
    }
    e.kind = any_f ? Expr::Kind::JoinedStr : Expr::Kind::Constant;
    if (!any_f) e.value = std::move(acc);
  }

  static Literal number(std::string_view raw, bool is_float) {
    std::string t;
    t.reserve(raw.size());
    for (char c : raw)
      if (c != '_') t += c;
    bool imag = !t.empty() && (t.back() == 'j' || t.back() == 'J');
    if (imag) t.pop_back();
    bool looks_float = is_float || (t.find_first_of(".eE") != std::string::npos && !(t.size() > 1 && (t[1] == 'x' || t[1] == 'X')));
    if (imag || looks_float) {
      double d = std::strtod(t.c_str(), nullptr);
      if (imag) {
        Literal l;
        l.kind = Literal::Kind::Complex;
        l.imag = d;
        return l;
      }
      return Literal::of_float(d);
    }
    int base = 10;
    size_t start = 0;
    if (t.size() > 1 && t[0] == '0') {
      char p = static_cast<char>(t[1] | 0x20);
      if (p == 'x') base = 16;
      if (p == 'o') base = 8;
      if (p == 'b') base = 2;
      if (base != 10) start = 2;
    }
    // Arbitrary precision: base-1e9 limbs, little-endian.
    std::vector<uint32_t> limbs{0};
    for (size_t i = start; i < t.size(); ++i) {
      char c = t[i];
      unsigned d = (c >= '0' && c <= '9') ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 'a' + 10);
      uint64_t carry = d;
      for (auto& limb : limbs) {
        uint64_t v = static_cast<uint64_t>(limb) * static_cast<uint64_t>(base) + carry;
        limb = static_cast<uint32_t>(v % 1000000000ULL);
        carry = v / 1000000000ULL;
      }
      while (carry) {
        limbs.push_back(static_cast<uint32_t>(carry % 1000000000ULL));
        carry /= 1000000000ULL;
      }
    }
    std::string out = std::to_string(limbs.back());
    for (size_t i = limbs.size() - 1; i-- > 0;) {
      std::string part = std::to_string(limbs[i]);
      out += std::string(9 - part.size(), '0') + part;
    }
    return Literal::of_int(out);
  }

 private:
  ChildTable::Span recorded(TSNode n) const { return table_ ? table_->find(n) : ChildTable::Span{}; }

  std::string_view src_;
  const Grammar& g_;
  const ChildTable* table_;
  int depth_ = 0;  // how many bodies the statement being built lies in
};

// ---------------------------------------------------------------------------------------------
// Strictness pass

class Checker {
 public:
  Checker(std::string_view src, const Grammar& g, const Builder& b,
          const std::vector<std::pair<uint32_t, uint32_t>>* shifts, ChildTable* record = nullptr)
      : src_(src), g_(g), b_(b), shifts_(shifts), record_(record) {}

  std::optional<ErrorInfo> first;  // earliest precise parser-level error
  // The earliest region the grammar could not parse (an error node): Python's failure point
  // lies somewhere inside it.
  std::optional<ErrorInfo> region;
  uint32_t region_end = 0;

  // The parser-level error to report: a precise error before or inside the first error region
  // wins over the region itself.
  std::optional<ErrorInfo> result() const {
    if (!region) return first;
    // An unexpected indent after a line the grammar already failed on is not the first error.
    if (first && first->msg == "unexpected indent" && region->pos < first->anchor) return region;
    if (first && first->pos <= region_end) return first;
    return region;
  }

  void report(uint32_t pos, std::string msg, ErrClass cls = ErrClass::Syntax) {
    if (first && first->pos <= pos) return;
    ErrorInfo e;
    e.cls = cls;
    e.msg = std::move(msg);
    e.pos = pos;
    e.line = detail::line_of(src_, pos);
    e.col = 1;
    first = std::move(e);
  }
  void report(TSNode n, std::string msg, ErrClass cls = ErrClass::Syntax) { report(source_pos(ts_node_start_byte(n)), std::move(msg), cls); }
  uint32_t source_pos(uint32_t shown) const { return to_source(*shifts_, shown); }

  // ---- token stream ----
  void tokens(const std::vector<Token>& toks) {
    for (size_t i = 0; i < toks.size(); ++i) {
      const Token& t = toks[i];
      std::string_view tx = src_.substr(t.start, t.end - t.start);
      switch (t.type) {
        case Tok::Indent: {
          bool ok = i >= 2 && toks[i - 1].type == Tok::Newline && toks[i - 2].type == Tok::Op &&
                    src_.substr(toks[i - 2].start, toks[i - 2].end - toks[i - 2].start) == ":";
          if (!ok) {
            report(t.start, "unexpected indent", ErrClass::Indentation);
            if (first && first->pos == t.start && i >= 1) first->anchor = toks[i - 1].start;
          }
          break;
        }
        case Tok::Newline: {
          if (i >= 1 && toks[i - 1].type == Tok::Op && src_.substr(toks[i - 1].start, 1) == ":" &&
              toks[i - 1].end - toks[i - 1].start == 1 && i + 1 < toks.size() && toks[i + 1].type != Tok::Indent) {
            const Token& next = toks[i + 1];
            uint32_t pos = next.start;
            int line = next.line;
            size_t j = i + 1;
            while (j < toks.size() && toks[j].type == Tok::Dedent) ++j;
            if (j >= toks.size()) break;  // the tokenizer stopped at an error of its own here
            if (toks[j].type == Tok::EndMarker) {
              // Nothing follows: Python reports the last line of the text.
              pos = t.start;
              line = static_cast<int>(std::count(src_.begin(), src_.end(), '\n'));
            }
            std::string what = block_opener(toks, i - 1);
            ErrorInfo e;
            e.cls = ErrClass::Indentation;
            e.msg = what;
            e.pos = pos;
            e.line = line;
            if (!first || first->pos > pos) first = e;
          }
          break;
        }
        case Tok::Op:
          if (tx == "<>") report(t.start, "invalid syntax");
          break;
        case Tok::Name:
          if (tx == "try" && statement_start(toks, i)) try_clauses(toks, i);
          if (tx == "async" && i + 1 < toks.size()) {
            std::string_view nx = src_.substr(toks[i + 1].start, toks[i + 1].end - toks[i + 1].start);
            if (!(toks[i + 1].type == Tok::Name && (nx == "def" || nx == "for" || nx == "with")))
              report(toks[i + 1].start, "invalid syntax");
          }
          if (i + 1 < toks.size() && toks[i + 1].type == Tok::String && !detail::is_keyword(tx) &&
              !((tx == "match" || tx == "case") && statement_start(toks, i))) {
            if (tx == "print" || tx == "exec")
              report(t.start, "Missing parentheses in call to '" + std::string(tx) + "'. Did you mean " + std::string(tx) + "(...)?");
            else
              report(toks[i + 1].start, "invalid syntax");
          }
          break;
        case Tok::String: {
          // Only escapes, non-ASCII bytes and replacement fields can make a string invalid.
          bool suspicious = false;
          for (char c : tx)
            if (c == '\\' || c == '{' || c == '}' || static_cast<unsigned char>(c) >= 0x80) {
              suspicious = true;
              break;
            }
          if (suspicious) {
            Literal v;
            bool is_f = false, is_b = false;
            std::string err;
            if (!detail::decode_string(tx, v, &is_f, &is_b, &err)) {
              report(t.start, err);
            } else if (is_f) {
              if (auto m = detail::check_fstring(tx)) report(t.start, *m);
            }
          }
          // Implicit concatenation may not mix bytes and text.
          if (i > 0 && toks[i - 1].type == Tok::String) {
            std::string_view prev = src_.substr(toks[i - 1].start, toks[i - 1].end - toks[i - 1].start);
            if (is_bytes_token(prev) != is_bytes_token(tx)) report(toks[i - 1].start, "cannot mix bytes and nonbytes literals");
          }
          break;
        }
        default: break;
      }
    }
  }

  // A try statement must go on with "except" or "finally" after its body.
  void try_clauses(const std::vector<Token>& toks, size_t i) {
    auto tx = [&](size_t k) { return src_.substr(toks[k].start, toks[k].end - toks[k].start); };
    if (i + 1 >= toks.size() || toks[i + 1].type != Tok::Op || tx(i + 1) != ":") return;
    size_t k = i + 2;
    if (k < toks.size() && toks[k].type == Tok::Newline) {
      if (k + 1 >= toks.size() || toks[k + 1].type != Tok::Indent) return;  // reported as a missing block
      int depth = 0;
      for (k = k + 1; k < toks.size(); ++k) {
        if (toks[k].type == Tok::Indent) ++depth;
        if (toks[k].type == Tok::Dedent && --depth == 0) break;
      }
      ++k;
    } else {
      while (k < toks.size() && toks[k].type != Tok::Newline && toks[k].type != Tok::EndMarker) ++k;
      ++k;
    }
    if (k >= toks.size()) return;
    const Token& next = toks[k];
    if (next.type == Tok::Name && (tx(k) == "except" || tx(k) == "finally")) return;
    size_t j = k;
    while (j < toks.size() && toks[j].type == Tok::Dedent) ++j;
    bool at_end = j < toks.size() && toks[j].type == Tok::EndMarker;
    ErrorInfo e;
    e.msg = "expected 'except' or 'finally' block";
    // At the end of the text Python reports the last line; the error sits on the last token.
    size_t last = k - 1;
    while (last > i && (toks[last].type == Tok::Dedent || toks[last].type == Tok::Newline)) --last;
    e.pos = at_end ? toks[last].start : next.start;
    e.line = at_end ? static_cast<int>(std::count(src_.begin(), src_.end(), '\n')) : next.line;
    e.col = 1;
    if (!first || first->pos > e.pos) first = e;
  }

  static bool is_bytes_token(std::string_view tx) {
    for (char c : tx) {
      if (c == '\'' || c == '"') return false;
      if ((c | 0x20) == 'b') return true;
    }
    return false;
  }

  bool statement_start(const std::vector<Token>& toks, size_t i) const {
    if (i == 0) return true;
    const Token& p = toks[i - 1];
    if (p.type == Tok::Newline || p.type == Tok::Indent || p.type == Tok::Dedent) return true;
    std::string_view tx = src_.substr(p.start, p.end - p.start);
    return p.type == Tok::Op && (tx == ";" || tx == ":");
  }

  // "expected an indented block after ... on line N" for the statement whose ':' is at colon.
  std::string block_opener(const std::vector<Token>& toks, size_t colon) const {
    // Start of the logical line holding the colon.
    size_t s = colon;
    while (s > 0) {
      Tok pt = toks[s - 1].type;
      if (pt == Tok::Newline || pt == Tok::Indent || pt == Tok::Dedent) break;
      std::string_view ptx = src_.substr(toks[s - 1].start, toks[s - 1].end - toks[s - 1].start);
      if (pt == Tok::Op && ptx == ";") break;
      --s;
    }
    std::string_view w = src_.substr(toks[s].start, toks[s].end - toks[s].start);
    size_t k = s;
    if (w == "async" && s + 1 < colon) {
      k = s + 1;
      w = src_.substr(toks[k].start, toks[k].end - toks[k].start);
    }
    int line = toks[s].line;
    std::string what;
    if (w == "def")
      what = "function definition";
    else if (w == "class")
      what = "class definition";
    else if (w == "except" && k + 1 < colon && src_.substr(toks[k + 1].start, toks[k + 1].end - toks[k + 1].start) == "*")
      what = "'except*' statement";
    else if (w == "if" || w == "elif" || w == "else" || w == "for" || w == "while" || w == "with" || w == "try" ||
             w == "except" || w == "finally" || w == "match" || w == "case")
      what = "'" + std::string(w) + "' statement";
    if (what.empty()) return "expected an indented block";
    return "expected an indented block after " + what + " on line " + std::to_string(line);
  }

  // ---- tree ----
  // Python builds its syntax tree recursively and gives up beyond a nesting depth of about
  // 3000 nodes ("maximum recursion depth exceeded during ast construction"); so does this
  // parser, which also keeps the recursion of the tree building bounded.
  static constexpr int kMaxDepth = 2985;

  // Checks the tree. With `whole_tree` false only the statement structure is entered (and
  // annotations in full): the caller has established from the tokens that no expression holds
  // anything this walk would reject, and that no expression nests deep enough to matter.
  void tree(TSNode root, bool whole_tree) {
    defer_parameters_ = record_ && !whole_tree;
    TSTreeCursor c = ts_tree_cursor_new(root);
    std::vector<uint8_t> counted;  // per level below the root: whether it adds to the depth
    std::vector<uint8_t> entered;  // per level below the root: whether its nodes are checked whole
    bool here_whole = whole_tree;  // whether the current node lies in a subtree checked whole
    // Per level below the root: whether its nodes are recorded (children of structural nodes:
    // the statement building reads those; the whole walk's expressions are not kept).
    std::vector<uint8_t> recorded;
    int depth = 1;
    // The node under the cursor, and whether it adds to the depth (read once per step).
    TSNode n = ts_tree_cursor_current_node(&c);
    auto step = [&] {
      n = ts_tree_cursor_current_node(&c);
      const bool named = ts_node_is_named(n);
      if (recorded.back() && named && !ts_node_is_extra(n))
        record_->add(ChildTable::Kid{n, record_->fields_wanted() ? ts_tree_cursor_current_field_id(&c) : TSFieldId{0}});
      return named && !wrapper(b_.kind(n));
    };
    for (;;) {
      bool descend = visit(n);
      bool child_whole = here_whole;
      if (descend) {
        TSSymbol s = ts_node_symbol(n);
        if (s < g_.whole.size()) {
          child_whole = here_whole || g_.whole[s];
          descend = child_whole || g_.structural[s];
        }
      }
      if (descend && ts_tree_cursor_goto_first_child(&c)) {
        path_.push_back(n);
        const TSSymbol s = ts_node_symbol(n);
        const bool rec = record_ && s < g_.structural.size() && g_.structural[s];
        if (rec) record_->open(n, g_.by_field[s]);
        recorded.push_back(rec);
        bool adds = step();
        counted.push_back(adds);
        entered.push_back(child_whole);
        here_whole = child_whole;
        depth += adds;
        if (depth > kMaxDepth) {
          ts_tree_cursor_delete(&c);
          throw RecursionError("maximum recursion depth exceeded during ast construction");
        }
        continue;
      }
      for (;;) {
        if (ts_tree_cursor_goto_next_sibling(&c)) {
          bool adds = step();
          depth += static_cast<int>(adds) - counted.back();
          counted.back() = adds;
          break;
        }
        if (!ts_tree_cursor_goto_parent(&c)) {
          ts_tree_cursor_delete(&c);
          return;
        }
        const TSNode done = path_.back();
        path_.pop_back();
        if (recorded.back()) record_->close();
        recorded.pop_back();
        // Parameter lists left for when their children are recorded.
        if (defer_parameters_ && b_.kind(done) == K::Parameters) parameters(done);
        depth -= counted.back();
        counted.pop_back();
        entered.pop_back();
        here_whole = entered.empty() ? whole_tree : entered.back();
      }
    }
  }

  // Nodes of the grammar that have no node of their own in Python's tree.
  static bool wrapper(K k) {
    return k == K::ExpressionStatement || k == K::Block || k == K::ParenthesizedExpression ||
           k == K::ArgumentList || k == K::Comment || k == K::Type;
  }

 private:
  std::string_view src_;
  const Grammar& g_;
  const Builder& b_;
  const std::vector<std::pair<uint32_t, uint32_t>>* shifts_;
  ChildTable* record_;  // where the walk records the children of the nodes it enters
  std::vector<TSNode> path_;  // the nodes the walk has entered, from the root down
  // Whether parameter lists are checked when the walk leaves them, reading their recorded
  // children. Only when the walk is shallow: the whole walk can stop on a nesting too deep,
  // and the parameters' errors must come first then.
  bool defer_parameters_ = false;

  std::string_view text(TSNode n) const { return b_.text(n); }

  // Returns whether to look inside the node.
  bool visit(TSNode n) {
    if (ts_node_is_missing(n)) {
      error_node(n);
      return false;
    }
    if (!ts_node_is_named(n)) return false;
    K k = b_.kind(n);
    switch (k) {
      case K::Error:
        error_node(n, error_start(n));
        return true;
      case K::PrintStatement:
      case K::ExecStatement: {
        if (k == K::PrintStatement) {
          // "print >>f, x" is a tuple expression in Python 3.
          bool chevron = false;
          for (TSNode c : b_.kids(n))
            if (b_.kind(c) == K::Chevron) chevron = true;
          if (chevron) return true;
        }
        std::string w = k == K::PrintStatement ? "print" : "exec";
        report(n, "Missing parentheses in call to '" + w + "'. Did you mean " + w + "(...)?");
        return true;
      }
      case K::TypeAliasStatement: report(n, "invalid syntax"); return true;
      case K::Await: {
        // Python's "await" takes a primary; the grammar also lets it take "-x".
        NodeList inner = b_.kids(n);
        if (!inner.empty() && b_.kind(inner[0]) == K::UnaryOperator) report(inner[0], "invalid syntax");
        return true;
      }
      case K::TypeParameter: {
        // Type parameter lists of definitions are newer syntax; in annotations the node is a
        // plain subscript.
        K pk = b_.kind(ancestor(1));
        if (pk == K::FunctionDefinition || pk == K::ClassDefinition) report(n, "invalid syntax");
        return true;
      }
      case K::ListSplat: {
        NodeList inner = b_.kids(n);
        if (!inner.empty() && b_.kind(inner[0]) == K::ListSplat) report(inner[0], "invalid syntax");
        return true;
      }
      case K::ConstrainedType: report(n, "invalid syntax"); return true;
      case K::SplatType: {
        // "*Ts" annotates "*args" or sits in a subscript; "**T" is never a type.
        bool ok = false;
        if (text(n).substr(0, 2) != "**") {
          TSNode owner = ancestor(2);
          if (b_.kind(owner) == K::TypeParameter) ok = true;
          if (b_.kind(owner) == K::TypedParameter) {
            NodeList ks = b_.kids(owner);
            ok = !ks.empty() && b_.kind(ks[0]) == K::ListSplatPattern;
          }
        }
        if (!ok) report(n, "invalid syntax");
        return true;
      }
      case K::ForInClause:
        for (TSNode c : b_.all_kids(n))
          if (!ts_node_is_named(c) && text(c) == ",") {
            report(c, "invalid syntax");
            break;
          }
        return true;
      case K::AugmentedAssignment: {
        TSNode left = b_.field(n, g_.f_left);
        K lk = b_.kind(left);
        if (!(lk == K::Identifier || lk == K::Attribute || lk == K::Subscript ||
              (lk == K::TuplePattern && single_parenthesized(left))))
          report(left, "'" + std::string(expr_name(left)) + "' is an illegal expression for augmented assignment");
        return true;
      }
      case K::Assignment: {
        TSNode type = b_.field(n, g_.f_type);
        if (!ts_node_is_null(type)) {
          TSNode left = b_.field(n, g_.f_left);
          K lk = b_.kind(left);
          if (lk == K::TuplePattern && single_parenthesized(left))
            ;  // "(x): int" annotates x
          else if (lk == K::PatternList || lk == K::TuplePattern)
            report(left, "only single target (not tuple) can be annotated");
          else if (lk == K::ListPattern)
            report(left, "only single target (not list) can be annotated");
          else if (!(lk == K::Identifier || lk == K::Attribute || lk == K::Subscript))
            report(left, "illegal target for annotation");
          TSNode right = b_.field(n, g_.f_right);
          if (b_.kind(right) == K::Assignment) report(right, "invalid syntax");
        }
        return true;
      }
      case K::DeleteStatement:
        for (TSNode t : b_.kids(n)) del_target(t);
        return true;
      case K::Parameters:
        if (!defer_parameters_) parameters(n);
        return true;
      case K::LambdaParameters: parameters(n); return true;
      case K::ArgumentList: arguments(n); return true;
      case K::ExceptClause:
        for (TSNode c : b_.all_kids(n))
          if (!ts_node_is_named(c) && text(c) == ",") {
            report(b_.field(n, g_.f_value), "multiple exception types must be parenthesized");
            break;
          }
        return true;
      case K::ImportFromStatement:
      case K::FutureImportStatement: {
        NodeList all = b_.all_kids(n);
        bool paren = false;
        for (TSNode c : all)
          if (!ts_node_is_named(c) && text(c) == "(") paren = true;
        if (!paren && !all.empty() && !ts_node_is_named(all.back()) && text(all.back()) == ",")
          report(all.back(), "trailing comma not allowed without surrounding parentheses");
        // The imported names are plain names ("from m import a.b" is no import).
        TSNode module = b_.field(n, g_.f_module_name);
        for (TSNode c : b_.kids(n)) {
          if (ts_node_eq(c, module)) continue;
          TSNode name = b_.kind(c) == K::AliasedImport ? b_.field(c, g_.f_name) : c;
          if (b_.kind(name) == K::DottedName && ts_node_named_child_count(name) > 1) report(name, "invalid syntax");
        }
        return true;
      }
      case K::AsPatternTarget: {
        NodeList inner = b_.kids(n);
        if (!inner.empty() && b_.kind(ancestor(1)) == K::AsPattern && b_.kind(ancestor(2)) == K::WithItem)
          store_target(inner[0], "assign to");
        return true;
      }
      case K::Identifier:
        // Keywords taken as names by the error recovery of the grammar.
        if (detail::is_keyword(text(n))) error_node(n);
        return false;
      case K::String: {
        // Only the replacement fields of an f-string hold nodes worth checking; errors inside
        // other strings show in the tree's error flag.
        if (ts_node_has_error(n)) return true;
        std::string_view t = text(n);
        for (char c : t) {
          if (c == '\'' || c == '"') return false;
          if (c == 'f' || c == 'F') return true;
        }
        return false;
      }
      case K::Integer:
      case K::Float:
        return false;
      default: return true;
    }
  }

  bool single_parenthesized(TSNode t, int depth = 0) const {
    if (depth > kMaxTargetDepth) return false;
    for (TSNode c : b_.all_kids(t))
      if (!ts_node_is_named(c) && text(c) == ",") return false;
    NodeList inner = b_.kids(t);
    if (inner.size() != 1) return false;
    K k = b_.kind(inner[0]);
    return k == K::Identifier || k == K::Attribute || k == K::Subscript ||
           (k == K::TuplePattern && single_parenthesized(inner[0], depth + 1));
  }

  // The node `up` levels above the one the walk visits (a null node above the root).
  TSNode ancestor(size_t up) const { return up <= path_.size() ? path_[path_.size() - up] : TSNode{}; }

  // Where an error region really starts: statements the grammar completed (each ending its
  // line) before the token it could not take are not part of the error.
  uint32_t error_start(TSNode n) const {
    TSTreeCursor c = ts_tree_cursor_new(n);
    uint32_t at = ts_node_start_byte(n);
    if (ts_tree_cursor_goto_first_child(&c)) {
      do {
        TSNode k = ts_tree_cursor_current_node(&c);
        K kk = b_.kind(k);
        if (kk == K::Comment) continue;
        const TSPoint end = ts_node_end_point(k);
        TSNode next = ts_node_next_sibling(k);
        bool ends_line = end.column == 0 || (!ts_node_is_null(next) && ts_node_start_point(next).row > end.row);
        const TSSymbol sym = ts_node_symbol(k);  // an error node's symbol lies outside the grammar's table
        if (ts_node_is_named(k) && !ts_node_has_error(k) && sym < g_.statement.size() && g_.statement[sym] && ends_line)
          continue;
        at = ts_node_start_byte(k);
        break;
      } while (ts_tree_cursor_goto_next_sibling(&c));
    }
    ts_tree_cursor_delete(&c);
    return at;
  }

  void error_node(TSNode n) { error_node(n, ts_node_start_byte(n)); }
  void error_node(TSNode n, uint32_t start) {
    uint32_t pos = source_pos(start);
    if (region && region->pos <= pos) return;
    ErrorInfo e;
    e.msg = "invalid syntax";
    e.pos = pos;
    e.line = detail::line_of(src_, pos);
    e.col = 1;
    region = e;
    region_end = source_pos(ts_node_end_byte(n));
  }

  const char* expr_name(TSNode n) const {
    switch (b_.kind(n)) {
      case K::Tuple:
      case K::PatternList:
      case K::TuplePattern:
      case K::ExpressionList: return "tuple";
      case K::List:
      case K::ListPattern: return "list";
      case K::Call: return "function call";
      case K::Set: return "set display";
      case K::Dictionary: return "dict literal";
      case K::ListSplat:
      case K::ListSplatPattern: return "starred";
      default: return "expression";
    }
  }

  // Targets nest at most as deep as brackets may (200 levels); deeper text is refused anyway.
  static constexpr int kMaxTargetDepth = 250;

  void del_target(TSNode t, int depth = 0) {
    if (depth > kMaxTargetDepth) return;
    K k = b_.kind(t);
    switch (k) {
      case K::Identifier:
      case K::Attribute:
      case K::Subscript: return;
      case K::Tuple:
      case K::List:
      case K::ExpressionList:
      case K::TuplePattern:
      case K::ListPattern:
      case K::PatternList:
        for (TSNode c : b_.kids(t)) del_target(c, depth + 1);
        return;
      case K::ParenthesizedExpression: {
        NodeList inner = b_.kids(t);
        if (inner.size() == 1) del_target(inner[0], depth + 1);
        return;
      }
      case K::Call: report(t, "cannot delete function call"); return;
      case K::Integer:
      case K::Float:
      case K::String:
      case K::ConcatenatedString:
      case K::True:
      case K::False:
      case K::None:
      case K::Ellipsis: report(t, "cannot delete literal"); return;
      default: report(t, "cannot delete expression"); return;
    }
  }

  void store_target(TSNode t, const char* verb, int depth = 0) {
    if (depth > kMaxTargetDepth) return;
    K k = b_.kind(t);
    switch (k) {
      case K::Identifier:
      case K::Attribute:
      case K::Subscript: return;
      case K::Tuple:
      case K::List:
      case K::ExpressionList:
      case K::TuplePattern:
      case K::ListPattern:
      case K::PatternList:
        for (TSNode c : b_.kids(t)) store_target(c, verb, depth + 1);
        return;
      case K::ListSplat:
      case K::ListSplatPattern: {
        NodeList inner = b_.kids(t);
        if (!inner.empty()) store_target(inner[0], verb, depth + 1);
        return;
      }
      case K::ParenthesizedExpression: {
        NodeList inner = b_.kids(t);
        if (inner.size() == 1) store_target(inner[0], verb, depth + 1);
        return;
      }
      case K::Call: report(t, std::string("cannot ") + verb + " function call"); return;
      case K::Integer:
      case K::Float:
      case K::String:
      case K::ConcatenatedString:
      case K::True:
      case K::False:
      case K::None:
      case K::Ellipsis: report(t, std::string("cannot ") + verb + " literal"); return;
      default: report(t, std::string("cannot ") + verb + " expression"); return;
    }
  }

  void parameters(TSNode n) {
    bool seen_default = false, seen_star = false, seen_slash = false, seen_kwargs = false;
    bool bare_star = false, named_after_star = false;
    TSNode bare_star_node{};
    const NodeList ps = b_.kids(n);
    for (TSNode p : ps) {
      K k = b_.kind(p);
      if (seen_kwargs) {
        report(p, "arguments cannot follow var-keyword argument");
        return;
      }
      switch (k) {
        case K::Identifier:
        case K::TypedParameter: {
          // A typed parameter may hold a splat pattern (*args: int, **kw: int).
          K inner = K::Identifier;
          if (k == K::TypedParameter) {
            NodeList ks = b_.kids(p);
            if (!ks.empty()) inner = b_.kind(ks[0]);
          }
          if (inner == K::ListSplatPattern) {
            if (seen_star) report(p, "* argument may appear only once");
            seen_star = true;
            break;
          }
          if (inner == K::DictionarySplatPattern) {
            seen_kwargs = true;
            break;
          }
          if (seen_star) {
            named_after_star = true;
          } else if (seen_default) {
            report(p, "non-default argument follows default argument");
          }
          break;
        }
        case K::DefaultParameter:
        case K::TypedDefaultParameter:
          if (seen_star)
            named_after_star = true;
          else
            seen_default = true;
          break;
        case K::ListSplatPattern:
          if (seen_star) report(p, "* argument may appear only once");
          seen_star = true;
          break;
        case K::KeywordSeparator:
          if (seen_star) report(p, "* argument may appear only once");
          seen_star = true;
          bare_star = true;
          bare_star_node = p;
          break;
        case K::PositionalSeparator:
          if (seen_slash)
            report(p, "/ may appear only once");
          else if (seen_star)
            report(p, "/ must be ahead of *");
          seen_slash = true;
          break;
        case K::DictionarySplatPattern: seen_kwargs = true; break;
        case K::TuplePattern: report(p, "invalid syntax"); break;
        default: break;
      }
    }
    if (bare_star && !named_after_star) report(bare_star_node, "named arguments must follow bare *");
    // "/" may not come first.
    if (!ps.empty() && b_.kind(ps[0]) == K::PositionalSeparator) report(ps[0], "at least one argument must precede /");
  }

  void arguments(TSNode n) {
    bool seen_keyword = false, seen_kwsplat = false;
    uint32_t count = ts_node_named_child_count(n);
    if (count <= 1 && b_.kind(ts_node_named_child(n, 0)) != K::GeneratorExpression) return;
    NodeList ks = b_.kids(n);
    for (TSNode a : ks) {
      K k = b_.kind(a);
      if (k == K::KeywordArgument) {
        seen_keyword = true;
      } else if (k == K::DictionarySplat) {
        seen_kwsplat = true;
      } else if (k == K::ListSplat) {
        if (seen_kwsplat) report(a, "iterable argument unpacking follows keyword argument unpacking");
      } else {
        if (seen_kwsplat)
          report(a, "positional argument follows keyword argument unpacking");
        else if (seen_keyword)
          report(a, "positional argument follows keyword argument");
        if (k == K::GeneratorExpression && ks.size() > 1 && !parenthesized(a))
          report(a, "Generator expression must be parenthesized");
      }
    }
  }

  bool parenthesized(TSNode gen) const {
    // A generator expression inside an argument list carries its own parentheses only when
    // the text starts with "(".
    return b_.text(gen).substr(0, 1) == "(" &&
           ts_node_start_byte(gen) != ts_node_start_byte(ts_node_parent(gen));
  }
};

// Whether any expression of a text that the grammar parsed without errors needs the checking
// walk. The walk looks inside expressions for argument lists, lambda parameters, starred
// items, comprehension clauses, f-string replacement fields and nesting depth; this scan of the
// tokens finds every place where one of those checks could fail, and answers true there (it
// may also answer true where the walk then finds nothing). Reserved words used as names need
// no look: the grammar's lexer never makes them names (pyast_reserved.c).
// Whether a token's text is the given literal.
template <size_t N>
inline bool is(std::string_view text, const char (&literal)[N]) {
  return text.size() == N - 1 && std::memcmp(text.data(), literal, N - 1) == 0;
}

bool expressions_need_checking(const std::vector<Token>& toks, std::string_view src) {
  auto text = [&](size_t i) { return src.substr(toks[i].start, toks[i].end - toks[i].start); };
  auto is_op = [&](size_t i, auto const& op) { return toks[i].type == Tok::Op && is(text(i), op); };
  auto is_name = [&](size_t i, auto const& w) { return toks[i].type == Tok::Name && is(text(i), w); };
  // Whether the token ends an operand (so that a following "(" is a call, "**" a power).
  auto ends_operand = [&](size_t i) {
    switch (toks[i].type) {
      case Tok::Number:
      case Tok::String: return true;
      case Tok::Name: {
        std::string_view w = text(i);
        return !detail::is_keyword(w) || is(w, "None") || is(w, "True") || is(w, "False");
      }
      case Tok::Op: {
        std::string_view o = text(i);
        return is(o, ")") || is(o, "]") || is(o, "}") || is(o, "...");
      }
      default: return false;
    }
  };

  // Python's limit on the syntax tree's depth: each token adds at most a few levels, so a
  // bound of 8 per token of the deepest path, plus 4 per indentation level, is safe.
  constexpr int kLevelsPerToken = 8;
  struct Group {
    char open;
    bool call;           // "(" after an operand: an argument list (or a definition's parameters)
    bool parameters;     // "(" of "def name(": checked with the definition
    bool keyword = false, keyword_splat = false, arg_start = true;
    bool saw_for = false, in_for_target = false, comma_outside_target = false;
    bool dict_splat = false, element_ok = false, element_empty = true, bad_element = false;
    int lambda_params = 0;  // lambdas at this level whose parameter list is still open
    long segment = 0, widest = 0, inner = 0;  // depth bound: tokens of this level, deepest group inside
  };
  std::vector<Group> groups;
  long line_segment = 0, line_widest = 0, line_inner = 0, line_lambdas = 0;
  int line_lambda_params = 0;
  auto lambda_params = [&]() -> int& { return groups.empty() ? line_lambda_params : groups.back().lambda_params; };
  int indent = 0;

  // Marks the start of an operand in the innermost group; true where it is a positional
  // argument after a keyword argument or "**", which the walk must look at.
  auto operand_starts = [&](bool keyword) {
    if (groups.empty()) return false;
    Group& g = groups.back();
    bool misplaced = false;
    if (g.arg_start && g.call && !g.parameters) {
      if (keyword)
        g.keyword = true;
      else
        misplaced = g.keyword || g.keyword_splat;
    }
    g.arg_start = false;
    g.element_empty = false;
    return misplaced;
  };

  auto count = [&](long weight) {
    if (groups.empty())
      line_segment += weight;
    else
      groups.back().segment += weight;
  };

  for (size_t i = 0; i < toks.size(); ++i) {
    const Token& t = toks[i];
    if (t.type == Tok::Indent) {
      ++indent;
      continue;
    }
    if (t.type == Tok::Dedent) {
      --indent;
      continue;
    }
    if (t.type == Tok::Newline || t.type == Tok::EndMarker) {
      long bound = kLevelsPerToken * (std::max(line_widest, line_segment) + 1 + line_lambdas) + line_inner;
      if (1 + 4L * (indent + 1) + bound >= Checker::kMaxDepth) return true;
      line_segment = line_widest = line_inner = line_lambdas = 0;
      line_lambda_params = 0;
      groups.clear();
      continue;
    }
    std::string_view w = text(i);
    const bool prev_ends = i > 0 && ends_operand(i - 1);

    if (t.type == Tok::String) {
      // Replacement fields of f-strings hold expressions the tokens do not show.
      size_t q = w.find_first_of("'\"");
      std::string_view prefix = w.substr(0, q);
      bool fstring = prefix.find_first_of("fF") != std::string_view::npos;
      long weight = 1;
      if (fstring) {
        // The replacement fields' expressions are checked as the tokens they are; the nodes
        // inside an f-string come only from them.
        std::vector<std::string_view> fields;
        if (detail::check_fstring(w, &fields)) return true;
        for (std::string_view f : fields) {
          weight += static_cast<long>(f.size()) + 1;
          if (f.find_first_of("(*") == std::string_view::npos && f.find("for") == std::string_view::npos &&
              f.find("lambda") == std::string_view::npos)
            continue;
          std::string expr = "(" + std::string(f) + ")\n";
          detail::TokenizeResult inner = detail::tokenize(expr);
          if (inner.hard_error || inner.soft_error || inner.unclosed) return true;
          if (expressions_need_checking(inner.tokens, expr)) return true;
        }
      }
      count(weight);
      if (operand_starts(false)) return true;
      continue;
    }

    if (t.type == Tok::Name && (is(w, "async") || is(w, "await"))) {
      // The grammar also takes these two as names; Python only as keywords: "async" before
      // "def", "for" or "with", "await" before an operand.
      const bool has_next = i + 1 < toks.size();
      if (is(w, "async")) {
        if (!has_next || !(is_name(i + 1, "def") || is_name(i + 1, "for") || is_name(i + 1, "with"))) return true;
      } else {
        if (prev_ends || !has_next) return true;
        const Token& n = toks[i + 1];
        std::string_view nw = text(i + 1);
        bool operand = n.type == Tok::Number || n.type == Tok::String ||
                       (n.type == Tok::Name && (!detail::is_keyword(nw) || is(nw, "None") || is(nw, "True") || is(nw, "False"))) ||
                       (n.type == Tok::Op && (is(nw, "(") || is(nw, "[") || is(nw, "{") || is(nw, "...")));
        if (!operand) return true;
      }
    }

    if (t.type == Tok::Name && is(w, "lambda")) {
      ++line_lambdas;
      // Parameters in Python's order are fine; anything unusual is checked in the tree.
      bool seen_default = false, seen_star = false, bare_star = false, named_after_star = false;
      bool seen_slash = false, seen_kwargs = false;
      int before = 0;
      size_t j = i + 1;
      while (j < toks.size() && !is_op(j, ":")) {
        if (seen_kwargs) return true;
        if (is_op(j, "/")) {
          if (seen_slash || seen_star || before == 0) return true;
          seen_slash = true;
          ++j;
        } else if (is_op(j, "*")) {
          if (seen_star) return true;
          seen_star = true;
          ++j;
          if (j < toks.size() && toks[j].type == Tok::Name && !detail::is_keyword(text(j)))
            ++j;
          else
            bare_star = true;
        } else if (is_op(j, "**")) {
          ++j;
          if (j >= toks.size() || toks[j].type != Tok::Name || detail::is_keyword(text(j))) return true;
          seen_kwargs = true;
          ++j;
        } else if (toks[j].type == Tok::Name && !detail::is_keyword(text(j))) {
          ++j;
          bool has_default = j < toks.size() && is_op(j, "=");
          if (seen_star)
            named_after_star = true;
          else if (has_default)
            seen_default = true;
          else if (seen_default)
            return true;
          ++before;
          if (has_default) {
            // Skip the default value; the main scan still reads its tokens.
            int depth = 0;
            for (++j; j < toks.size(); ++j) {
              if (toks[j].type == Tok::Newline || toks[j].type == Tok::EndMarker) return true;
              if (toks[j].type != Tok::Op) continue;
              std::string_view o = text(j);
              if (is(o, "(") || is(o, "[") || is(o, "{")) ++depth;
              if (is(o, ")") || is(o, "]") || is(o, "}")) {
                if (depth == 0) return true;
                --depth;
              }
              if (depth == 0 && (is(o, ",") || is(o, ":"))) break;
            }
          }
        } else {
          return true;
        }
        if (j < toks.size() && is_op(j, ",")) {
          ++j;
        } else if (!(j < toks.size() && is_op(j, ":"))) {
          return true;
        }
      }
      if (j >= toks.size() || (bare_star && !named_after_star)) return true;
      // Until its ":", commas and stars at this level belong to the lambda's parameters.
      if (groups.empty())
        ++line_lambda_params;
      else
        ++groups.back().lambda_params;
    }

    if (t.type == Tok::Op) {
      if (is(w, "(") || is(w, "[") || is(w, "{")) {
        if (operand_starts(false)) return true;
        count(1);
        Group g;
        g.open = w[0];
        g.call = is(w, "(") && prev_ends;
        g.parameters = g.call && i >= 2 && toks[i - 1].type == Tok::Name && is_name(i - 2, "def");
        groups.push_back(g);
        continue;
      }
      if (is(w, ")") || is(w, "]") || is(w, "}")) {
        if (groups.empty()) continue;  // the tokenizer reports unbalanced brackets
        Group g = groups.back();
        groups.pop_back();
        // A comprehension or generator with a comma outside its targets: unparenthesized
        // generator arguments, "for x in a, b", "[a, b for ...]".
        if (g.saw_for && g.comma_outside_target) return true;
        if (g.open == '{') {
          if (!g.element_empty && !g.element_ok) g.bad_element = true;
          if (g.dict_splat && (g.bad_element || g.saw_for)) return true;
        }
        long bound = kLevelsPerToken * (std::max(g.widest, g.segment) + 1) + g.inner;
        if (groups.empty())
          line_inner = std::max(line_inner, bound);
        else
          groups.back().inner = std::max(groups.back().inner, bound);
        continue;
      }
      if (is(w, ",") && lambda_params() > 0) {
        count(1);
        continue;
      }
      if (is(w, ":") && lambda_params() > 0) {
        --lambda_params();
        count(1);
        continue;
      }
      if ((is(w, "*") || is(w, "**") || is(w, "/")) && lambda_params() > 0) {
        count(1);
        continue;
      }
      if (is(w, ",")) {
        if (groups.empty()) {
          line_widest = std::max(line_widest, line_segment);
          line_segment = 0;
          continue;
        }
        Group& g = groups.back();
        g.widest = std::max(g.widest, g.segment);
        g.segment = 0;
        g.arg_start = true;
        if (g.in_for_target) continue;
        g.comma_outside_target = true;
        if (g.open == '{') {
          if (!g.element_empty && !g.element_ok) g.bad_element = true;
          g.element_ok = false;
          g.element_empty = true;
        }
        continue;
      }
      if (is(w, "**") || is(w, "*")) {
        // Two stars in a row are never valid Python.
        if (i + 1 < toks.size() && (is_op(i + 1, "*") || is_op(i + 1, "**"))) return true;
        if (!prev_ends) {
          // A starred item.
          if (is(w, "**")) {
            if (groups.empty()) return true;
            Group& g = groups.back();
            if (g.open == '[' || (g.open == '(' && !g.call)) return true;
            if (g.open == '{') {
              if (!g.element_empty) return true;
              g.dict_splat = true;
              g.element_ok = true;
            } else if (!g.parameters) {
              if (!g.arg_start) return true;
              g.keyword_splat = true;
            }
          } else if (!groups.empty() && groups.back().arg_start && groups.back().call && groups.back().keyword_splat &&
                     !groups.back().parameters) {
            return true;
          }
          if (!groups.empty()) {
            groups.back().arg_start = false;
            groups.back().element_empty = false;
          }
          count(1);
          continue;
        }
      }
      if (is(w, ":") && !groups.empty() && groups.back().open == '{') groups.back().element_ok = true;
      if (is(w, "=") || is(w, ":=")) {
        count(1);
        continue;
      }
    }

    // Any other token: an argument that starts here is positional unless it is "name =".
    if (operand_starts(t.type == Tok::Name && i + 1 < toks.size() && is_op(i + 1, "="))) return true;
    if (!groups.empty()) {
      Group& g = groups.back();
      if (t.type == Tok::Name && is(w, "for")) {
        g.saw_for = true;
        g.in_for_target = true;
      } else if (t.type == Tok::Name && is(w, "in") && g.in_for_target) {
        g.in_for_target = false;
      }
    }
    count(1);
  }
  return false;
}

// Position maps between the source and the text shown to the grammar.
uint32_t to_source(const std::vector<std::pair<uint32_t, uint32_t>>& shifts, uint32_t shown) {
  auto it = std::upper_bound(shifts.begin(), shifts.end(), shown,
                             [](uint32_t v, const std::pair<uint32_t, uint32_t>& s) { return v < s.first; });
  if (it == shifts.begin()) return shown;
  return shown - std::prev(it)->second;
}
uint32_t to_shown(const std::vector<std::pair<uint32_t, uint32_t>>& shifts, uint32_t source) {
  uint32_t added = 0;
  for (const auto& [pos, total] : shifts) {
    if (pos - total > source) break;
    added = total;
  }
  return source + added;
}

std::string normalize_newlines(std::string_view in) {
  if (in.find('\r') == std::string_view::npos) {
    std::string out;
    out.reserve(in.size() + 1);
    out.append(in);
    if (out.empty() || out.back() != '\n') out += '\n';
    return out;
  }
  std::string out;
  out.reserve(in.size() + 1);
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '\r') {
      out += '\n';
      if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
    } else {
      out += c;
    }
  }
  if (out.empty() || out.back() != '\n') out += '\n';
  return out;
}

}  // namespace

namespace {

Module parse_text(std::string_view source, bool check_whole_tree) {
  if (source.find('\0') != std::string_view::npos) throw utils::ValueError("source code string cannot contain null bytes");
  // Texts are UTF-8; bytes that are not cannot reach the tree, docstrings or JSON.
  detail::check_utf8(source);
  std::string src = normalize_newlines(source);
  const Grammar& g = grammar();

  detail::TokenizeResult toks = detail::tokenize(src);

  // Two valid forms the grammar cannot take as written are shown to it in an equivalent
  // spelling of the same length: "from __future__ import *" and a statement starting with the
  // name "type" used in an expression ("type(x).y = 1", which it reads as a type alias).
  std::string shown = src;
  // The grammar's scanner also reads the indentation of lines inside brackets and after a
  // backslash, where Python ignores it: such a line indented less than its statement is shown
  // with enough blanks added after its own indentation. Lines keep their numbers; `shifts`
  // maps positions in the shown text back to the source.
  std::vector<std::pair<uint32_t, uint32_t>> shifts;  // (shown position, blanks added before it)
  if (!toks.continuation_lines.empty()) {
    std::string out;
    out.reserve(src.size() + 64);
    size_t from = 0;
    uint32_t added = 0;
    for (const auto& [start, want] : toks.continuation_lines) {
      size_t q = start;
      int col = 0;
      while (q < src.size() && (src[q] == ' ' || src[q] == '\t' || src[q] == '\f')) {
        col = src[q] == '\t' ? (col / 8 + 1) * 8 : src[q] == ' ' ? col + 1 : 0;
        ++q;
      }
      if (col >= want || q >= src.size()) continue;
      out.append(src, from, q - from);
      out.append(static_cast<size_t>(want - col), ' ');
      added += static_cast<uint32_t>(want - col);
      from = q;
      shifts.emplace_back(static_cast<uint32_t>(out.size()), added);
    }
    out.append(src, from, std::string::npos);
    shown = std::move(out);
  }
  {
    const auto& ts = toks.tokens;
    auto tx = [&](size_t k) { return std::string_view(src).substr(ts[k].start, ts[k].end - ts[k].start); };
    for (size_t k = 0; k < ts.size(); ++k) {
      bool at_start = k == 0 || ts[k - 1].type == Tok::Newline || ts[k - 1].type == Tok::Indent ||
                      ts[k - 1].type == Tok::Dedent || (ts[k - 1].type == Tok::Op && (tx(k - 1) == ";" || tx(k - 1) == ":"));
      if (!at_start || ts[k].type != Tok::Name) continue;
      if (tx(k) == "from" && k + 3 < ts.size() && tx(k + 1) == "__future__" && tx(k + 2) == "import" && tx(k + 3) == "*")
        shown[to_shown(shifts, ts[k + 3].start)] = '_';
      if (tx(k) == "type" && k + 1 < ts.size() && ts[k + 1].type == Tok::Op &&
          (tx(k + 1) == "(" || tx(k + 1) == "[" || tx(k + 1) == "."))
        shown[to_shown(shifts, ts[k].start) + 3] = '_';
    }
  }
  // In an arena scope the parser is made for this parse and its tree is dropped with the arena;
  // the parser itself is still deleted, inside the scope, since the grammar's scanner keeps its
  // own state on the C heap and frees it only then. Otherwise the thread's parser is reused and
  // the tree deleted.
  detail::TreeArena arena(shown.size());
  std::unique_ptr<TSParser, ParserDeleter> own_parser(arena.active() ? ts_parser_new() : nullptr);
  TSParser* parser = arena.active() ? own_parser.get() : thread_parser();
  if (arena.active() && (!parser || !ts_parser_set_language(parser, g.lang)))
    throw utils::Error("the Python parser could not be set up");
  TSTree* raw = ts_parser_parse_string(parser, nullptr, shown.data(), static_cast<uint32_t>(shown.size()));
  if (!raw) throw utils::Error("the Python parser could not parse the text");
  std::unique_ptr<TSTree, TreeDeleter> tree(raw, TreeDeleter{!arena.active()});
  TSNode root = ts_tree_root_node(raw);
  ChildTable table(shown.size());
  Builder b(shown, g, &table);

  Checker chk(src, g, b, &shifts, &table);
  chk.tokens(toks.tokens);
  // The token scan needs the whole token stream: after a tokenizer error the walk checks all.
  const bool tokens_complete = !toks.hard_error && !toks.soft_error && !toks.unclosed;
  chk.tree(root, check_whole_tree || ts_node_has_error(root) || !tokens_complete ||
                     expressions_need_checking(toks.tokens, src));
  if (toks.soft_error && (!chk.first || toks.soft_error->pos < chk.first->pos)) chk.first = toks.soft_error;

  const std::optional<ErrorInfo> P = chk.result();
  // Whether P is only the start of a region the grammar could not parse (Python's own failure
  // point then lies further on).
  const bool p_is_region = P && chk.region && P->pos == chk.region->pos && P->msg == chk.region->msg;
  const std::optional<ErrorInfo>& H = toks.hard_error;
  if (H && (!P || H->pos < P->pos)) detail::throw_error(*H);
  if (P && P->cls == ErrClass::Indentation && P->msg == "unexpected indent") detail::throw_error(*P);
  // A later tokenizer error replaces the parser's, unless it is one of indentation (those are
  // raised only where the parser reaches them).
  if (H && H->cls == ErrClass::Syntax && H->overrides) detail::throw_error(*H);
  if (toks.unclosed &&
      (!P || P->line > toks.unclosed->line ||
       // A region the grammar could not parse that reaches past the open bracket: Python fails
       // after the bracket.
       (p_is_region && (P->pos >= toks.unclosed->pos || chk.region_end > toks.unclosed->pos))))
    detail::throw_error(*toks.unclosed);
  if (P) detail::throw_error(*P);
  if (ts_node_has_error(root)) {
    // A missing hidden token (a line break between two statements on one line) is not visible
    // as a node: find the innermost node holding the error and, among its children, the first
    // one that starts on the line where the previous one ended.
    TSNode n = root;
    for (;;) {
      TSNode next{};
      bool found = false;
      for (uint32_t i = 0, c = ts_node_child_count(n); i < c; ++i) {
        TSNode k = ts_node_child(n, i);
        if (ts_node_has_error(k)) {
          next = k;
          found = true;
          break;
        }
      }
      if (!found) break;
      n = next;
    }
    uint32_t pos = ts_node_start_byte(n);
    for (uint32_t i = 1, c = ts_node_named_child_count(n); i < c; ++i) {
      TSNode prev = ts_node_named_child(n, i - 1), k = ts_node_named_child(n, i);
      if (ts_node_start_point(k).row == ts_node_end_point(prev).row) {
        pos = ts_node_start_byte(k);
        break;
      }
    }
    uint32_t at = to_source(shifts, pos);
    throw SyntaxError("invalid syntax", detail::line_of(src, at), 1);
  }

  Module m;
  b.statements(root, m.body);
  return m;
}

}  // namespace

Module parse(std::string_view source) { return parse_text(source, false); }

namespace detail {
Module parse_checking_whole_tree(std::string_view source) { return parse_text(source, true); }
}  // namespace detail

void walk(const Module& module, const std::function<void(const Stmt&)>& visit) {
  std::function<void(const std::vector<Stmt>&)> rec = [&](const std::vector<Stmt>& body) {
    for (const Stmt& s : body) {
      visit(s);
      rec(s.body);
    }
  };
  rec(module.body);
}

Literal literal_eval(std::string_view source) {
  // Strip leading blanks as Python does for text input, then parse as an expression statement.
  size_t i = 0;
  while (i < source.size() && (source[i] == ' ' || source[i] == '\t')) ++i;
  Module m = parse(std::string("__literal_eval__ = (") + std::string(source.substr(i)) + "\n)");
  if (m.body.size() != 1 || m.body[0].kind != Stmt::Kind::Assign || !m.body[0].value)
    throw utils::ValueError("malformed node or string");
  return literal_eval(*m.body[0].value);
}

}  // namespace corvantis::code_gen::pyast
