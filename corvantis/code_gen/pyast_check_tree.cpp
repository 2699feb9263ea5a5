// The strictness pass over the tree: the checking walk (nesting depth, the children it records
// for the statement building), line ends the grammar read over, error nodes, assignment and
// deletion targets, named expressions, parameter and argument lists.
//
// The walk is the parser's hot loop: visit() and the checks it calls stay in this unit, and
// the small accessors they use are inline in the class.
//
// Threads: a Checker belongs to one parse.
#include <algorithm>

#include "corvantis/code_gen/pyast_check_internal.hpp"

namespace corvantis::code_gen::pyast::detail {

void Checker::tree(TSNode root, bool whole_tree) {
  defer_parameters_ = record_ && !whole_tree;
  TSTreeCursor c = ts_tree_cursor_new(root);
  std::vector<int> counted;      // per level below the root: what its node adds to the depth
  std::vector<int> elifs;        // per level below the root: the "elif" clauses met so far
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
  // What the node under the cursor adds to the depth of Python's syntax tree, which nests where
  // the grammar's is flat and the reverse: the k-th "elif" of an if statement is k levels deep
  // (each is the "else" branch of the one before) and so is an "else" after it; "a and b and c"
  // is one node where the grammar nests the operators to the left.
  auto nesting = [&](bool adds) -> int {
    if (!adds) return 0;
    const K k = b_.kind(n);
    if (k == K::ElifClause) return ++elifs.back();
    if (k == K::ElseClause && elifs.back() > 0) return elifs.back();
    if (k == K::BooleanOperator && !path_.empty()) {
      const TSNode parent = path_.back();
      if (b_.kind(parent) == K::BooleanOperator && ts_node_eq(ts_node_child_by_field_id(parent, g_.f_left), n) &&
          ts_node_symbol(ts_node_child_by_field_id(parent, g_.f_operator)) ==
              ts_node_symbol(ts_node_child_by_field_id(n, g_.f_operator)))
        return 0;
    }
    return 1;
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
      elifs.push_back(0);
      const int adds = nesting(step());
      counted.push_back(adds);
      entered.push_back(child_whole);
      here_whole = child_whole;
      depth += adds;
      // Python builds its tree only of a text it parses: the walk goes on, since an error
      // anywhere in the text comes before the depth's.
      if (depth > kMaxDepth) too_deep = true;
      continue;
    }
    for (;;) {
      if (ts_tree_cursor_goto_next_sibling(&c)) {
        const int adds = nesting(step());
        depth += adds - counted.back();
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
      elifs.pop_back();
      entered.pop_back();
      here_whole = entered.empty() ? whole_tree : entered.back();
    }
  }
}

void Checker::line_ends_inside(TSNode n) {
  if (newlines_.empty()) return;
  const TSNode parent = ancestor(1);
  if (!ts_node_is_null(parent)) {
    const TSSymbol ps = ts_node_symbol(parent);
    if (ps >= g_.multiline.size() || !g_.multiline[ps]) return;
  }
  const TSSymbol sym = ts_node_symbol(n);
  if (sym < g_.multiline.size() && g_.multiline[sym]) {
    const K k = b_.kind(n);
    if (k == K::Decorator) {
      // A decorator holds its own line end: its "@" and expression may not.
      NodeList ks = b_.kids(n);
      if (!ks.empty()) {
        const uint32_t a = source_pos(ts_node_start_byte(n)), b = source_pos(ts_node_end_byte(ks[0]));
        auto it = std::lower_bound(newlines_.begin(), newlines_.end(), a);
        if (it != newlines_.end() && *it < b) report(*it, "invalid syntax");
      }
    } else if (k != K::Module && k != K::Block && k != K::DecoratedDefinition) {
      header_line_end(n);
    }
    return;
  }
  line_ends_inside_range(n);
}

void Checker::header_line_end(TSNode n) {
  const NodeList all = b_.all_kids(n);
  size_t colon = all.size();
  for (size_t i = 1; i < all.size(); ++i)
    if (b_.kind(all[i]) == K::Block && !ts_node_is_named(all[i - 1]) && text(all[i - 1]) == ":") {
      colon = i - 1;
      break;
    }
  if (colon == all.size()) return;
  const uint32_t a = source_pos(ts_node_start_byte(n)), c = source_pos(ts_node_start_byte(all[colon]));
  auto it = std::lower_bound(newlines_.begin(), newlines_.end(), a);
  if (it == newlines_.end() || *it >= c) return;
  const uint32_t at = *it;
  // The header's parts before the line end.
  size_t before = 0;
  while (before < colon && source_pos(ts_node_end_byte(all[before])) <= at) ++before;
  std::string msg = "invalid syntax";
  if (before == colon && before > 1) {
    msg = "expected ':'";
  } else if (before == 1 && colon == 1) {
    msg = "expected ':'";  // "else", "try", "finally"
  } else if (b_.kind(n) == K::FunctionDefinition && before >= 2 && before < colon && text(all[before - 1]) != "def" &&
             b_.kind(all[before]) == K::Parameters) {
    msg = "expected '('";
  } else if (b_.kind(n) == K::ClassDefinition && before >= 2 && before < colon && text(all[before - 1]) != "class") {
    msg = "expected ':'";
  }
  report(at, msg);
}

void Checker::line_ends_inside_range(TSNode n) {
  const uint32_t a = source_pos(ts_node_start_byte(n)), b = source_pos(ts_node_end_byte(n));
  auto it = std::lower_bound(newlines_.begin(), newlines_.end(), a);
  // After a trailing comma the line's tuple is complete and the next line a statement of its
  // own, which the grammar may have read as one with this line ("a,⏎b = 1"): the text is valid.
  if (it != newlines_.end() && *it + 1 < b && !after_comma_[static_cast<size_t>(it - newlines_.begin())])
    report(*it, "invalid syntax");
}

bool Checker::visit(TSNode n) {
  if (ts_node_is_missing(n)) {
    error_node(n);
    return false;
  }
  if (!ts_node_is_named(n)) return false;
  K k = b_.kind(n);
  if (k != K::Error) line_ends_inside(n);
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
      // "print(a b)" is a call with a missing comma, which the token rules name.
      std::string_view rest = text(n).substr(w.size());
      while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.remove_prefix(1);
      if (!rest.empty() && rest[0] == '(') return true;
      report(n, "Missing parentheses in call to '" + w + "'. Did you mean " + w + "(...)?");
      return true;
    }
    case K::TypeAliasStatement: report(n, "invalid syntax"); return true;
    case K::NamedExpression: named_expression(n); return true;
    case K::DictionarySplat: {
      const K pk = b_.kind(ancestor(1));
      if (pk != K::ArgumentList && pk != K::Dictionary) report(n, "invalid syntax");
      return true;
    }
    case K::Tuple: {
      // "(*a)" is no tuple: a starred item in parentheses needs a comma.
      if (ts_node_named_child_count(n) != 1) return true;
      NodeList ks = b_.kids(n);
      if (ks.size() != 1 || b_.kind(ks[0]) != K::ListSplat) return true;
      for (TSNode c : b_.all_kids(n))
        if (!ts_node_is_named(c) && text(c) == ",") return true;
      report(ks[0], "cannot use starred expression here");
      return true;
    }
    case K::ParenthesizedListSplat:
      if (b_.kind(ancestor(1)) != K::ArgumentList) report(n, "cannot use starred expression here");
      return true;
    case K::Await: {
      // Python's "await" takes a primary; the grammar also lets it take "-x".
      NodeList inner = b_.kids(n);
      if (!inner.empty() && (b_.kind(inner[0]) == K::UnaryOperator || b_.kind(inner[0]) == K::Await))
        report(inner[0], "invalid syntax");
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
      // A starred item stands in displays, argument lists, subscripts, expression lists and
      // the statements that take them, never as the operand of an operator. The grammar binds
      // "*" tighter than Python does: "*a + b" (Python's "*(a + b)") is a sum whose left
      // operand is "*a", so the operators that start with the item are passed over first.
      size_t up = 1;
      for (;; ++up) {
        const TSNode p = ancestor(up);
        const K pk = b_.kind(p);
        const bool op = pk == K::BinaryOperator || pk == K::BooleanOperator || pk == K::ComparisonOperator ||
                        pk == K::ConditionalExpression || pk == K::Call || pk == K::Attribute || pk == K::Subscript;
        if (!op || ts_node_start_byte(p) != ts_node_start_byte(n)) break;
      }
      const TSNode container = ancestor(up);
      switch (b_.kind(container)) {
        case K::List:
        case K::Tuple:
        case K::Set:
        case K::ExpressionList:
        case K::PatternList:
        case K::TuplePattern:
        case K::ListPattern:
        case K::ArgumentList:
        case K::Subscript:
        case K::Assignment:
        case K::AugmentedAssignment:
        case K::ReturnStatement:
        case K::Yield:
        case K::ForStatement:
        case K::ExceptClause:
        case K::ExceptGroupClause:
        case K::AsPattern:
        case K::ExpressionStatement:
        case K::Type:  // "*args: *tuple[int, str]"
        case K::DeleteStatement: break;
        case K::ParenthesizedExpression: report(n, "cannot use starred expression here"); break;
        case K::Pair: report(n, "cannot use a starred expression in a dictionary value"); break;
        case K::ListComprehension:
        case K::SetComprehension:
        case K::GeneratorExpression:
          if (up == 1 && first_kid_is(container, n)) {
            report(n, "iterable unpacking cannot be used in comprehension");
            break;
          }
          [[fallthrough]];
        default: report(n, "invalid syntax"); break;
      }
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
      // "a = b: int" annotates no target of its own.
      if (!ts_node_is_null(type) && b_.kind(ancestor(1)) == K::Assignment) report(type, "invalid syntax");
      if (!ts_node_is_null(type)) {
        TSNode left = b_.field(n, g_.f_left);
        K lk = b_.kind(left);
        if (lk == K::TuplePattern && single_parenthesized(left))
          ;  // "(x): int" annotates x
        else if (lk == K::PatternList || lk == K::TuplePattern)
          report(left, "only single target (not tuple) can be annotated");
        else if (lk == K::ListPattern)
          report(left, "only single target (not list) can be annotated");
        else if (lk == K::ListSplat || lk == K::ListSplatPattern)
          report(left, "invalid syntax");  // "*a: int" is no expression Python could name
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
    case K::RaiseStatement: {
      // "raise E, v" is Python 2.
      NodeList ks = b_.kids(n);
      if (!ks.empty() && b_.kind(ks[0]) == K::ExpressionList)
        for (TSNode c : b_.all_kids(ks[0]))
          if (!ts_node_is_named(c) && text(c) == ",") {
            report(c, "invalid syntax");
            break;
          }
      return true;
    }
    case K::ImportStatement: {
      // "import a," has no parentheses to allow a trailing comma.
      NodeList all = b_.all_kids(n);
      if (!all.empty() && !ts_node_is_named(all.back()) && text(all.back()) == ",") report(all.back(), "invalid syntax");
      return true;
    }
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

bool Checker::first_kid_is(TSNode parent, TSNode n) const {
  NodeList ks = b_.kids(parent);
  return !ks.empty() && ts_node_eq(ks[0], n);
}

void Checker::named_expression(TSNode n) {
  const TSNode parent = ancestor(1);
  const K pk = b_.kind(parent);
  bool ok = false;
  switch (pk) {
    case K::ParenthesizedExpression:
    case K::ArgumentList:
    case K::List:
    case K::Set:
    case K::Tuple:
    case K::Decorator:
    case K::Interpolation: ok = true; break;  // "{x:=10}" in an f-string is a format spec
    case K::Subscript:
    case K::ListComprehension:
    case K::SetComprehension:
    case K::GeneratorExpression: ok = pk == K::Subscript ? !first_kid_is(parent, n) : first_kid_is(parent, n); break;
    case K::IfClause: ok = b_.kind(ancestor(2)) == K::CaseClause; break;
    case K::Lambda:
      report(parent, "cannot use assignment expressions with lambda");
      return;
    default: {
      const TSSymbol ps = ts_node_symbol(parent);
      ok = !ts_node_is_null(parent) && ps < g_.walrus_header.size() && g_.walrus_header[ps];
      break;
    }
  }
  if (ok) return;
  for (TSNode c : b_.all_kids(n))
    if (!ts_node_is_named(c) && text(c) == ":=") {
      report(c, "invalid syntax");
      return;
    }
  report(n, "invalid syntax");
}

bool Checker::single_parenthesized(TSNode t, int depth) const {
  if (depth > kMaxTargetDepth) return false;
  for (TSNode c : b_.all_kids(t))
    if (!ts_node_is_named(c) && text(c) == ",") return false;
  NodeList inner = b_.kids(t);
  if (inner.size() != 1) return false;
  K k = b_.kind(inner[0]);
  return k == K::Identifier || k == K::Attribute || k == K::Subscript ||
         (k == K::TuplePattern && single_parenthesized(inner[0], depth + 1));
}

uint32_t Checker::error_start(TSNode n) const {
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
      if (ts_node_is_named(k) && !ts_node_has_error(k) && ends_line &&
          ((sym < g_.statement.size() && g_.statement[sym]) || kk == K::Decorator))
        continue;
      at = ts_node_start_byte(k);
      break;
    } while (ts_tree_cursor_goto_next_sibling(&c));
  }
  ts_tree_cursor_delete(&c);
  return at;
}

void Checker::error_node(TSNode n, uint32_t start) {
  uint32_t pos = source_pos(start);
  if (region && region->pos <= pos) return;
  ErrorInfo e;
  e.msg = "invalid syntax";
  e.pos = pos;
  e.line = detail::line_of(src_, pos);
  e.col = 1;
  e.region = true;
  region = e;
  region_end = source_pos(ts_node_end_byte(n));
}

const char* Checker::expr_name(TSNode n) const {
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

void Checker::del_target(TSNode t, int depth) {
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
      if (inner.size() == 1 && b_.kind(inner[0]) == K::NamedExpression)
        report(t, "cannot delete named expression");
      else if (inner.size() == 1)
        del_target(inner[0], depth + 1);
      return;
    }
    case K::NamedExpression: return;  // without parentheses: reported where it stands
    case K::ListSplat: report(t, "cannot delete starred"); return;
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

void Checker::store_target(TSNode t, const char* verb, int depth) {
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
    case K::NamedExpression: report(t, std::string("cannot ") + verb + " named expression"); return;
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

void Checker::parameters(TSNode n) {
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

void Checker::arguments(TSNode n) {
  // "f(,)": a comma needs an argument before it.
  if (ts_node_child_count(n) >= 2) {
    TSNode second = ts_node_child(n, 1);
    if (!ts_node_is_named(second) && text(second) == ",") report(second, "invalid syntax");
  }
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

bool Checker::parenthesized(TSNode gen) const {
  // A generator expression inside an argument list carries its own parentheses only when
  // the text starts with "(".
  return b_.text(gen).substr(0, 1) == "(" &&
         ts_node_start_byte(gen) != ts_node_start_byte(ts_node_parent(gen));
}

}  // namespace corvantis::code_gen::pyast::detail
