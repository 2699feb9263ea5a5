#pragma once
// The strictness pass of the Python parser (not installed for hosts): the Checker reads the
// token stream and the tree-sitter tree and records the error CPython 3.11 reports first for
// text the grammar accepts or fails on differently. Its parts live in three sources:
// pyast_check_tokens.cpp (the token stream: indentation, missing blocks, clauses),
// pyast_check_mistakes.cpp (CPython's named messages for common mistakes, read from the tokens
// of each logical line) and pyast_check_tree.cpp (the walk over the tree); the choice among the
// errors found is in pyast.cpp.
//
// Threads: a Checker belongs to one parse.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvantis/code_gen/pyast_internal.hpp"
#include "corvantis/code_gen/pyast_tree_internal.hpp"

namespace corvantis::code_gen::pyast::detail {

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
  // The tree nests deeper than Python's tree may (its RecursionError once the text parses).
  bool too_deep = false;

  // The parser-level error to report: a precise error before or inside the first error region
  // wins over the region itself.
  std::optional<ErrorInfo> result() const;

  // `line`: the line Python names when it differs from the line of `pos` (0: that line).
  void report(uint32_t pos, std::string msg, ErrClass cls = ErrClass::Syntax, int line = 0) {
    if (first && first->pos <= pos) return;
    // A settled error is Python's first unless something before its anchor fails.
    if (first && first->settled && pos >= first->anchor) return;
    ErrorInfo e;
    e.cls = cls;
    e.msg = std::move(msg);
    e.pos = pos;
    e.line = line > 0 ? line : detail::line_of(src_, pos);
    e.col = 1;
    first = std::move(e);
  }
  // An error known to be Python's where nothing before it fails (settled).
  void settle(const ErrorInfo& e) {
    if (!first || first->pos > e.pos) first = e;
  }
  void report(TSNode n, std::string msg, ErrClass cls = ErrClass::Syntax) { report(source_pos(ts_node_start_byte(n)), std::move(msg), cls); }
  uint32_t source_pos(uint32_t shown) const { return to_source(*shifts_, shown); }
  char source_char(uint32_t pos) const { return src_[pos]; }

  // ---- token stream ----
  void tokens(const std::vector<Token>& toks);

  // Whether the grammar parses the text before `end`, where the logical line starting at token
  // `s` ends, with every try statement left open given a clause: where it does not, the grammar
  // failed before `end` and so does Python's parser. With `body`, the line is a block's header
  // (its colon ends before `end`) and gets a body first. Run at most once per text for each kind
  // of error that asks (a missing block, an unexpected indent), and once more for a header the
  // grammar fails on.
  // The blocks left open are those around token `from` (s unless given). Where the text does
  // not parse, *error_at (if given) receives the source position of the first node the grammar
  // could not parse there.
  bool prefix_parses(const std::vector<Token>& toks, size_t s, uint32_t end, bool body,
                     uint32_t* error_at = nullptr, std::optional<size_t> from = std::nullopt) const;

  // An indent where no block opens. Python's parser fails on the INDENT token itself, before it
  // reads anything of the line, so no error of that line (nor any later tokenizer error) is
  // reached: the indent wins over every error found at its position or after it.
  void unexpected_indent(const std::vector<Token>& toks, size_t i);

  // ---- common mistakes ----
  // Where the grammar merely fails ("invalid syntax"), CPython names the mistake for many common
  // shapes. These are read from the tokens of each logical line; each rule fires only on text
  // Python rejects, and gives Python's message at the place Python reports.

  // Kinds of an expression as Python's messages name them ("function call", "literal", ...);
  // "name", "attribute", "subscript", "tuple", "list" and "starred" are the kinds a target may
  // be. nullptr where the tokens show no expression this knows.
  const char* expr_kind(const std::vector<Token>& toks, const std::vector<int32_t>& match, size_t a, size_t b,
                        bool* bitwise_level) const;

  static bool is_fstring_token(std::string_view w);

  static bool target_kind(const char* k);

  // The first part of a target list [a, b) that cannot be assigned to: its start and kind.
  // Tuples and lists are entered. `last_here` receives whether the part is the last element of
  // the outer list (the one Python reads as "part = value").
  bool invalid_target(const std::vector<Token>& toks, const std::vector<int32_t>& match, size_t a, size_t b,
                      size_t* at, const char** kind, bool* bitwise_level, bool* last_of_outer, int depth = 0) const;

  // An f-string's replacement field with two operands side by side: Python parses the field in
  // parentheses and names the missing comma, with the f-string's prefix.
  void fstring_comma(const Token& t);

  void mistakes(const std::vector<Token>& toks);

  template <class Tx, class Op, class Name, class Ends, class Starts>
  void line_mistakes(const std::vector<Token>& toks, const std::vector<int32_t>& match, size_t s, size_t e,
                     bool complete, Tx tx, Op op, Name name, Ends ends_operand, Starts starts_operand);

  // A try statement must go on with "except" or "finally" after its body.
  void try_clauses(const std::vector<Token>& toks, size_t i);

  static bool is_bytes_token(std::string_view tx);

  bool statement_start(const std::vector<Token>& toks, size_t i) const;

  // The first token of the statement before the one starting at token s on the same level of
  // indentation, if that statement's last line is the line before s (only a dedent back to s's
  // level between them); nullopt where s is at a line start without such a statement.
  std::optional<size_t> previous_sibling(const std::vector<Token>& toks, size_t s) const;

  // Whether the clause keyword (else, elif, except, finally) at token s continues the compound
  // statement before it on its level, as Python's grammar needs; a stray clause is invalid
  // syntax at the keyword, whatever follows its colon.
  bool clause_continues(const std::vector<Token>& toks, size_t s, std::string_view w) const;

  // "expected an indented block after ... on line N" for the statement whose ':' is at colon;
  // nullopt where that statement is no compound statement's header Python's parser gets to the
  // end of (a stray clause, a definition without a name, a colon after an expression).
  // *header is set to the header statement's first token.
  std::optional<std::string> block_opener(const std::vector<Token>& toks, size_t colon, size_t* header) const;

  // ---- tree ----
  static constexpr int kMaxDepth = kMaxTreeDepth;

  // Checks the tree. With `whole_tree` false only the statement structure is entered (and
  // annotations in full): the caller has established from the tokens that no expression holds
  // anything this walk would reject, and that no expression nests deep enough to matter.
  void tree(TSNode root, bool whole_tree);

  // Nodes of the grammar that have no node of their own in Python's tree.
  static bool wrapper(K k) {
    return k == K::ExpressionStatement || k == K::Block || k == K::ParenthesizedExpression ||
           k == K::ArgumentList || k == K::Comment || k == K::Type;
  }

 private:
  std::string_view src_;
  const Grammar& g_;
  const Builder& b_;
  bool header_failed_ = false;  // a block header the grammar fails on was met
  bool try_failed_ = false;     // a try statement without clauses after text the grammar fails on
  // Where the outermost of the brackets the text leaves open starts, if it leaves any open
  // (unset until a try statement's body reaches the end of the text).
  std::optional<std::optional<uint32_t>> open_at_end_;
  const std::vector<std::pair<uint32_t, uint32_t>>* shifts_;
  ChildTable* record_;  // where the walk records the children of the nodes it enters
  std::vector<TSNode> path_;  // the nodes the walk has entered, from the root down
  // Whether parameter lists are checked when the walk leaves them, reading their recorded
  // children. Only when the walk is shallow: the whole walk checks them where it meets them.
  bool defer_parameters_ = false;
  std::vector<uint32_t> newlines_;  // positions of the line breaks that end logical lines
  std::vector<bool> after_comma_;   // per line break: whether a comma ends its line
  bool tx_is(const Token& t, std::string_view w) const { return src_.substr(t.start, t.end - t.start) == w; }

  std::string_view text(TSNode n) const { return b_.text(n); }

  // Python ends a logical line at every line break outside brackets; the grammar reads on over
  // a line break where its rule cannot end ("x = a +", then "b"). A node that is no block or
  // compound statement and holds such a line end is an error there. Checked for the children
  // of blocks and compound statements, whose ranges hold those of their descendants.
  void line_ends_inside(TSNode n);
  // The header of a compound statement or clause (up to the ":" before its block) lies on one
  // logical line. Python names the token it expected where the header stops early.
  void header_line_end(TSNode n);
  void line_ends_inside_range(TSNode n);

  // Returns whether to look inside the node.
  bool visit(TSNode n);

  bool first_kid_is(TSNode parent, TSNode n) const;

  // Python takes "name := value" without parentheses only as an element of a display, a
  // positional argument, a subscript, the element of a comprehension, a decorator, and the
  // condition or subject of if, elif, while, match and a case guard.
  void named_expression(TSNode n);

  bool single_parenthesized(TSNode t, int depth = 0) const;

  // The node `up` levels above the one the walk visits (a null node above the root).
  TSNode ancestor(size_t up) const { return up <= path_.size() ? path_[path_.size() - up] : TSNode{}; }

  // Where an error region really starts: statements the grammar completed (each ending its
  // line) before the token it could not take are not part of the error.
  uint32_t error_start(TSNode n) const;

  void error_node(TSNode n) { error_node(n, ts_node_start_byte(n)); }
  void error_node(TSNode n, uint32_t start);

  const char* expr_name(TSNode n) const;

  // Targets nest at most as deep as brackets may (200 levels); deeper text is refused anyway.
  static constexpr int kMaxTargetDepth = 250;

  void del_target(TSNode t, int depth = 0);

  void store_target(TSNode t, const char* verb, int depth = 0);

  void parameters(TSNode n);

  void arguments(TSNode n);

  bool parenthesized(TSNode gen) const;
};

}  // namespace corvantis::code_gen::pyast::detail
