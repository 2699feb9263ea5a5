#pragma once
// Internals of the Python parser over the tree-sitter tree, shared by its source files (not
// installed for hosts): the node kinds and fields the parser reads, the per-thread parser, the
// position maps between the source and the text shown to the grammar, the table of children
// the checking walk records for the statement building, and the Builder (pyast_build.cpp).
// What is defined here stays inline on purpose: the checking walk calls the child table, the
// position map and the Builder's tree accessors (kind, kids, field, text) for every node.
//
// Threads: the grammar is built once and then only read; each thread parses with its own
// parser; a ChildTable belongs to one parse.
#include <tree_sitter/api.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

#include "corvantis/code_gen/pyast_internal.hpp"

namespace corvantis::code_gen::pyast::detail {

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
  ElifClause, ElseClause, ExceptGroupClause, FinallyClause, CaseClause, Decorator, IfClause, KeywordIdentifier,
  ReturnStatement, ForStatement, RaiseStatement,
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
  // Kinds whose text may hold the end of a logical line: the module, blocks, compound
  // statements and their clauses. Any other node ends before the line does.
  std::vector<bool> multiline;
  // Statements whose condition or subject may be an unparenthesized assignment expression.
  std::vector<bool> walrus_header;
  TSFieldId f_left, f_right, f_type, f_name, f_body, f_module_name, f_definition, f_operator, f_argument,
      f_function, f_arguments, f_alias, f_value, f_key, f_parameters, f_operand;

  Grammar();
};

// The grammar with Python's reserved words, built on first use.
const Grammar& grammar();

struct ParserDeleter {
  void operator()(TSParser* p) const { ts_parser_delete(p); }
};
struct TreeDeleter {
  bool owned = true;  // false for trees that live in an arena
  void operator()(TSTree* t) const {
    if (owned) ts_tree_delete(t);
  }
};

// This thread's parser, set to the grammar (reused by every parse outside an arena scope).
TSParser* thread_parser();

// Position maps between the source and the text shown to the grammar: `shifts` holds, in
// order, (shown position, blanks added before it).
inline uint32_t to_source(const std::vector<std::pair<uint32_t, uint32_t>>& shifts, uint32_t shown) {
  auto it = std::upper_bound(shifts.begin(), shifts.end(), shown,
                             [](uint32_t v, const std::pair<uint32_t, uint32_t>& s) { return v < s.first; });
  if (it == shifts.begin()) return shown;
  return shown - std::prev(it)->second;
}
uint32_t to_shown(const std::vector<std::pair<uint32_t, uint32_t>>& shifts, uint32_t source);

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

// Builds the statements and expressions the scans read out of the tree (pyast_build.cpp).
class Builder {
 public:
  Builder(std::string_view src, const Grammar& g, const ChildTable* table = nullptr) : src_(src), g_(g), table_(table) {}
  // The text shown to the grammar.
  std::string_view text() const { return src_; }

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

  void statements(TSNode parent, std::vector<Stmt>& out);

  void statement(TSNode n, std::vector<Stmt>& out);

  // Statements of every block inside a compound statement (clauses included).
  void nested_blocks(TSNode n, std::vector<Stmt>& out);

  std::string dotted(TSNode n) const;

  void expression_statement(TSNode n, std::vector<Stmt>& out);

  // ---- expressions ----

  // Expressions nested deeper than this are kept as Other: literal evaluation in Python gives
  // up (RecursionError) well before, and the recursion here stays bounded.
  static constexpr int kMaxExprDepth = 900;

  Expr expr(TSNode n, int depth = 0);

  // The parts of expr() that hold child lists live in their own frames, so that the
  // recursion's frame stays small.
  __attribute__((noinline)) void strings(TSNode n, Expr& e);
  __attribute__((noinline)) void elements(TSNode n, Expr& e, int d);
  __attribute__((noinline)) void dict_items(TSNode n, Expr& e, int d);
  __attribute__((noinline)) bool only_kid(TSNode n, TSNode* out) const;
  __attribute__((noinline)) bool first_kid(TSNode n, TSNode* out) const;
  __attribute__((noinline)) size_t kid_count(TSNode n) const { return kids(n).size(); }

  static NodeList single(TSNode n);
  void string_constant(const NodeList& parts, Expr& e);

  static Literal number(std::string_view raw, bool is_float);

  // Decimal digits of a magnitude (32-bit limbs, least significant first), by repeated
  // division by 10^9; used for values of at most a few hundred limbs.
  static std::string decimal_of(std::vector<uint32_t> mag);

 private:
  ChildTable::Span recorded(TSNode n) const { return table_ ? table_->find(n) : ChildTable::Span{}; }

  std::string_view src_;
  const Grammar& g_;
  const ChildTable* table_;
  int depth_ = 0;  // how many bodies the statement being built lies in
};

}  // namespace corvantis::code_gen::pyast::detail
