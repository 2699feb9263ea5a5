// Building the module out of the tree: the statements with their kinds, the nested blocks, and
// the expressions that literal evaluation and the docstring rule read (targets and values of
// module-level statements and of the first statement of each body), with number and string
// constants decoded.
//
// Threads: a Builder belongs to one parse; it only reads the grammar and the tree.
#include <cstdlib>
#include <string>

#include "corvantis/code_gen/pyast_tree_internal.hpp"

namespace corvantis::code_gen::pyast::detail {

// Appends to `out` in source order without clearing it; nested_blocks() relies on that when it
// gathers several blocks into one list.
void Builder::statements(TSNode parent, std::vector<Stmt>& out) {
  for (TSNode k : kids(parent)) statement(k, out);
}

// Appends one Stmt for n, except that a decorated definition without a definition node adds none.
// A kind with no case of its own becomes Other, so it still holds its place in the list and can
// keep a later string from passing for the first statement. Each Stmt is finished, body included,
// before it is moved into `out`.
void Builder::statement(TSNode n, std::vector<Stmt>& out) {
  switch (kind(n)) {
    case K::ExpressionStatement: expression_statement(n, out); return;
    case K::ImportStatement: {
      Stmt s;
      s.kind = Stmt::Kind::Import;
      s.lineno = line(n);
      for (TSNode k : kids(n)) {
        if (kind(k) == K::DottedName) s.names.push_back(dotted(k));
        // The real name is kept and the alias dropped: "import a.b as c" records "a.b".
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
      // The dots are counted apart from the name: "from ..a import b" gives level 2 and module
      // "a", while "from . import b" gives level 1 and leaves module empty. The imported names are
      // not recorded.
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
        // "async" is a plain token of the definition, so it is looked up with ts_node_child, which
        // counts unnamed children too.
        TSNode first = ts_node_child(n, 0);
        is_async = !ts_node_is_null(first) && text(first) == "async";
        s.kind = is_async ? Stmt::Kind::AsyncFunctionDef : Stmt::Kind::FunctionDef;
      } else {
        s.kind = Stmt::Kind::ClassDef;
      }
      s.lineno = line(n);
      Fields f = fields(n, g_.f_name, g_.f_body);
      s.name = identifier_text(text(f.at[0]));
      TSNode body = f.at[1];
      // expression_statement() reads depth_ to tell a body from module level. The decrement has to
      // match, or later module-level statements would lose their targets and values.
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
        // The statement takes the line where the whole decorated node starts. The size test keeps
        // back() from touching an earlier statement, or an empty list, when nothing was appended.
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
      // The bound matters because tree-sitter gives error nodes the symbol 65535, far beyond a
      // table indexed by grammar symbols.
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

// Flattens the blocks of all clauses into one list in source order: an if with body A and an else
// with body B yields A's statements followed by B's. Clauses are entered recursively because their
// blocks are children of the clause, not of the statement. The caller has already raised depth_.
void Builder::nested_blocks(TSNode n, std::vector<Stmt>& out) {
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

std::string Builder::dotted(TSNode n) const {
  std::string out;
  for (TSNode k : kids(n)) {
    if (!out.empty()) out += '.';
    out += identifier_text(text(k));
  }
  return out;
}

// Builds an assignment, annotated assignment, augmented assignment or bare expression. The kind
// and line are set on each path; targets and value are filled in at module level and for the first
// statement of a body.
void Builder::expression_statement(TSNode n, std::vector<Stmt>& out) {
  NodeList ks = kids(n);
  Stmt s;
  s.lineno = line(n);
  // A nonempty list means an earlier statement of the same compound statement, perhaps from
  // another clause. With "x = 1" under if and "y = 2" under else, x keeps its target and value,
  // while y keeps just its kind and line.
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
      // Chained assignments nest to the right in the tree, and this loop unrolls them: "a = b = 1"
      // gives targets a, b and value 1. It stops at the first right side that is no plain
      // assignment; one carrying a type is handed to expr() whole.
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
      // A bare "1, 2" makes its elements direct children of the statement with no tuple node
      // around them, so the tuple is put together here.
      Expr t;
      t.kind = Expr::Kind::Tuple;
      t.lineno = s.lineno;
      for (TSNode k : ks) t.elts.push_back(expr(k));
      s.value = std::move(t);
    }
  }
  out.push_back(std::move(s));
}

// Converts one expression node, recursing with d so that nesting stops at kMaxExprDepth. A null
// node, one nested too deep or one of an unlisted kind comes back as an Expr with just its line
// set. Operands go into elts in a fixed order: left then right for a binary operator, the callee
// alone for a call.
Expr Builder::expr(TSNode n, int depth) {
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
    // The value stays as default-constructed, so a default Literal has to stand for None.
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
      e.id = identifier_text(text(n));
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

void Builder::strings(TSNode n, Expr& e) {
  if (kind(n) == K::String)
    string_constant(single(n), e);
  else
    string_constant(kids(n), e);
}

void Builder::elements(TSNode n, Expr& e, int d) {
  for (TSNode c : kids(n)) e.elts.push_back(expr(c, d));
}

// Keeps elts and dict_unpack in step: item i owns elts[2i] and elts[2i+1], and dict_unpack[i] says
// whether it is an unpacking. For {"a": 1, **m}, elts holds "a", 1, an empty placeholder and m,
// and dict_unpack holds false, true. The placeholder must stay, or later keys and values would
// shift.
void Builder::dict_items(TSNode n, Expr& e, int d) {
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

bool Builder::only_kid(TSNode n, TSNode* out) const {
  NodeList ks = kids(n);
  if (ks.size() != 1) return false;
  *out = ks[0];
  return true;
}

bool Builder::first_kid(TSNode n, TSNode* out) const {
  NodeList ks = kids(n);
  if (ks.empty()) return false;
  *out = ks[0];
  return true;
}

NodeList Builder::single(TSNode n) {
  NodeList l;
  l.push_back(n);
  return l;
}

// Joins adjacent literals, so "a" "b" becomes "ab". One f-string among the decoded parts turns the
// whole into a JoinedStr, whose value is left unset because its text is not constant.
void Builder::string_constant(const NodeList& parts, Expr& e) {
  Literal acc;
  bool any_f = false, first = true;
  for (TSNode p : parts) {
    Literal v;
    bool is_f = false, is_b = false;
    std::string err;
    if (!detail::decode_string(text(p), v, &is_f, &is_b, &err)) continue;  // reported by the strictness pass
    any_f = any_f || is_f;
    // The first part that decodes supplies the literal's kind, and later ones add only text. A
    // part that fails does not clear `first`, so the next good one takes that role.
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

// Decodes a numeric token. Integers end up as decimal text where Python would print them, and
// otherwise as binary words.
Literal Builder::number(std::string_view raw, bool is_float) {
  std::string t;
  t.reserve(raw.size());
  for (char c : raw)
    if (c != '_') t += c;
  bool imag = !t.empty() && (t.back() == 'j' || t.back() == 'J');
  if (imag) t.pop_back();
  // The hex test is needed because e is also a hex digit: 0x1e is the integer 30, not a float with
  // an exponent.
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
    // Setting bit 0x20 lowercases a letter and leaves a digit as it is, so "0X" matches 'x' while
    // "00" stays in base 10.
    char p = static_cast<char>(t[1] | 0x20);
    if (p == 'x') base = 16;
    if (p == 'o') base = 8;
    if (p == 'b') base = 2;
    if (base != 10) start = 2;
  }
  if (base == 10) {
    // The decimal text is the value (Python's tokenizer allows leading zeros only in "00").
    const size_t nz = t.find_first_not_of('0');
    return Literal::of_int(nz == std::string::npos ? "0" : t.substr(nz));
  }
  // Power-of-two bases: the bits of the digits, in linear time.
  const int bits_per_digit = base == 16 ? 4 : base == 8 ? 3 : 1;
  std::vector<uint32_t> mag;
  mag.reserve((t.size() - start) * static_cast<size_t>(bits_per_digit) / 32 + 1);
  uint64_t acc = 0;
  int acc_bits = 0;
  // Digits are read from the least significant end and full 32-bit words are moved out as they
  // fill. Octal digits can straddle a word: after eleven of them acc holds 33 bits, 32 are pushed
  // and one stays. For 0x1ff the loop ends with 511 in acc, which is pushed below.
  for (size_t i = t.size(); i-- > start;) {
    const char c = t[i];
    const uint64_t d = (c >= '0' && c <= '9') ? static_cast<uint64_t>(c - '0') : static_cast<uint64_t>((c | 0x20) - 'a' + 10);
    acc |= d << acc_bits;
    acc_bits += bits_per_digit;
    if (acc_bits >= 32) {
      mag.push_back(static_cast<uint32_t>(acc));
      acc >>= 32;
      acc_bits -= 32;
    }
  }
  if (acc_bits > 0) mag.push_back(static_cast<uint32_t>(acc));
  while (!mag.empty() && mag.back() == 0) mag.pop_back();
  // Zero, as in 0x0, leaves no words. It must return here, since __builtin_clz is undefined for 0
  // and decimal_of() needs at least one word.
  if (mag.empty()) return Literal::of_int("0");
  const size_t bits = (mag.size() - 1) * 32 + (32 - static_cast<size_t>(__builtin_clz(mag.back())));
  // A value of more than 14290 bits has more than 4300 decimal digits: Python keeps it but
  // will not write it in decimal, so neither is it converted here.
  if (bits <= 14290) {
    // The bit bound spares a costly conversion, but the digit count decides: a number of 14285
    // bits can have 4300 digits or 4301. decimal_of() works on a copy, so mag is still whole if
    // the text proves too long.
    std::string dec = decimal_of(mag);
    if (dec.size() <= 4300) return Literal::of_int(std::move(dec));
  }
  Literal big;
  big.kind = Literal::Kind::Int;
  big.magnitude = std::move(mag);
  return big;
}

// Divides the number by 10^9 until nothing is left, and each remainder gives nine decimal digits.
// The words 0, 1 (2^32) leave 294967296 and then 4, which join to "4294967296". The time grows
// with the square of the length. mag must not be empty, or parts.back() has nothing to return.
std::string Builder::decimal_of(std::vector<uint32_t> mag) {
  std::vector<uint32_t> parts;  // base 10^9, least significant first
  while (!mag.empty()) {
    uint64_t rem = 0;
    for (size_t i = mag.size(); i-- > 0;) {
      // rem is below 10^9, so cur fits in 64 bits and its quotient in 32.
      const uint64_t cur = (rem << 32) | mag[i];
      mag[i] = static_cast<uint32_t>(cur / 1000000000ULL);
      rem = cur % 1000000000ULL;
    }
    parts.push_back(static_cast<uint32_t>(rem));
    while (!mag.empty() && mag.back() == 0) mag.pop_back();
  }
  std::string out = std::to_string(parts.back());
  for (size_t i = parts.size() - 1; i-- > 0;) {
    const std::string part = std::to_string(parts[i]);
    // Parts below the top one need their leading zeros back: 10^9 splits into 1 and 0, and without
    // padding would read "10".
    out.append(9 - part.size(), '0');
    out += part;
  }
  return out;
}

}  // namespace corvantis::code_gen::pyast::detail
