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
#include "corvantis/code_gen/pyast_tree_internal.hpp"
#include "corvantis/core/textform.hpp"

namespace corvantis::code_gen::pyast {

using detail::Builder;
using detail::ChildTable;
using detail::ErrClass;
using detail::ErrorInfo;
using detail::expressions_need_checking;
using detail::Grammar;
using detail::grammar;
using detail::K;
using detail::kMaxTreeDepth;
using detail::NodeList;
using detail::ParserDeleter;
using detail::thread_parser;
using detail::to_shown;
using detail::to_source;
using detail::Tok;
using detail::Token;
using detail::TreeDeleter;

namespace {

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
    // An unexpected indent after a line the grammar already failed on is not the first error.
    if (region && first && first->msg == "unexpected indent" && region->pos < first->anchor) return region;
    // The text before an unexpected indent does not parse, though no region starts there:
    // Python fails where the grammar first did in that text.
    if (first && first->msg == "unexpected indent" && first->before) {
      ErrorInfo e;
      e.msg = "invalid syntax";
      e.pos = *first->before;
      e.line = detail::line_of(src_, e.pos);
      e.col = 1;
      return e;
    }
    // A missing block is recorded only where the text up to its header parses, an unexpected
    // indent is settled where the text before it parses: the region the grammar could not
    // parse then comes from that error itself.
    if (!region || (first && first->settled)) return first;
    if (first && first->pos <= region_end) return first;
    return region;
  }

  void report(uint32_t pos, std::string msg, ErrClass cls = ErrClass::Syntax) {
    if (first && first->pos <= pos) return;
    // A settled error is Python's first unless something before its anchor fails.
    if (first && first->settled && pos >= first->anchor) return;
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
    mistakes(toks);
    for (size_t i = 0; i < toks.size(); ++i) {
      const Token& t = toks[i];
      std::string_view tx = src_.substr(t.start, t.end - t.start);
      switch (t.type) {
        case Tok::Newline:
          if (t.end > t.start) {
            newlines_.push_back(t.start);
            after_comma_.push_back(i > 0 && toks[i - 1].type == Tok::Op && tx_is(toks[i - 1], ","));
          }
          break;
        default: break;
      }
      switch (t.type) {
        case Tok::Indent: {
          bool ok = i >= 2 && toks[i - 1].type == Tok::Newline && toks[i - 2].type == Tok::Op &&
                    src_.substr(toks[i - 2].start, toks[i - 2].end - toks[i - 2].start) == ":";
          if (!ok) unexpected_indent(toks, i);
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
            size_t header = 0;
            std::optional<std::string> what = block_opener(toks, i - 1, &header);
            // A header Python's parser fails on before its colon is no block opener: the
            // parser's error there (or before it) is the one reported, and no later missing
            // block can come first.
            if (!what || header_failed_) break;
            if (!prefix_parses(toks, header, toks[i - 1].end, true)) {
              header_failed_ = true;
              break;
            }
            ErrorInfo e;
            e.cls = ErrClass::Indentation;
            e.msg = std::move(*what);
            e.pos = pos;
            e.line = line;
            e.settled = true;
            e.anchor = pos;
            if (!first || first->pos > pos) first = e;
          }
          break;
        }
        case Tok::Op:
          if (tx == "<>") report(t.start, "invalid syntax");
          break;
        case Tok::Name:
          if (tx == "try" && statement_start(toks, i)) try_clauses(toks, i);
          // A clause that continues no compound statement fails at its keyword.
          if ((tx == "else" || tx == "elif" || tx == "except" || tx == "finally") && statement_start(toks, i) &&
              !clause_continues(toks, i, tx))
            report(t.start, "invalid syntax");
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
        case Tok::Number: {
          // Python converts decimal integer literals of at most 4300 digits.
          if (tx.size() <= 4300) break;
          if (tx.size() > 1 && tx[0] == '0' && (tx[1] | 0x20) != 'e' && tx[1] != '.' && tx[1] != '_' && (tx[1] | 0x20) != 'j')
            break;  // hexadecimal, octal, binary (or leading zeros, refused by the tokenizer)
          if (tx.find_first_of(".eEjJ") != std::string_view::npos) break;  // float or imaginary
          const size_t digits = tx.size() - static_cast<size_t>(std::count(tx.begin(), tx.end(), '_'));
          if (digits > 4300)
            report(t.start, "Exceeds the limit (4300 digits) for integer string conversion: value has " +
                                std::to_string(digits) +
                                " digits; use sys.set_int_max_str_digits() to increase the limit - Consider hexadecimal "
                                "for huge integer literals to avoid decimal conversion limits.");
          break;
        }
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
                     uint32_t* error_at = nullptr, std::optional<size_t> from = std::nullopt) const {
    const size_t walk = from.value_or(s);
    const std::string_view shown = b_.text();
    auto indent_of = [&](size_t k) {
      const uint32_t at = to_shown(*shifts_, toks[k].start);
      uint32_t line_start = at;
      while (line_start > 0 && shown[line_start - 1] != '\n') --line_start;
      return shown.substr(line_start, at - line_start);
    };
    auto tx = [&](size_t k) { return src_.substr(toks[k].start, toks[k].end - toks[k].start); };
    std::string text(shown.substr(0, to_shown(*shifts_, end)));
    auto add_block = [&](std::string_view indent, const char* header) {
      if (header) {
        text.append(indent);
        text += header;
        text += '\n';
      }
      text.append(indent);
      text += " pass\n";
    };
    text += '\n';
    if (body) add_block(indent_of(s), nullptr);
    // A try on this line whose body the walk below does not enter (a header, a one-line try).
    if (tx(s) == "try" && (body || std::none_of(toks.begin() + static_cast<std::ptrdiff_t>(s),
                                                toks.begin() + static_cast<std::ptrdiff_t>(walk),
                                                [](const Token& t) { return t.type == Tok::Indent; })))
      add_block(indent_of(s), "finally:");
    // The headers of the blocks around token `walk`, innermost first: a try among them needs a
    // clause after its body.
    int depth = 0;
    for (size_t k = walk; k-- > 0;) {
      if (toks[k].type == Tok::Dedent) {
        ++depth;
      } else if (toks[k].type == Tok::Indent && depth-- == 0) {
        depth = 0;
        size_t j = k > 0 ? k - 1 : 0;  // the header's line break
        while (j > 0 && toks[j - 1].type != Tok::Newline && toks[j - 1].type != Tok::Indent &&
               toks[j - 1].type != Tok::Dedent)
          --j;
        if (tx(j) == "try") add_block(indent_of(j), "finally:");
        k = j;
      }
    }
    // A parser of its own: inside the parse's arena scope the thread's parser must not be used.
    std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
    if (!parser || !ts_parser_set_language(parser.get(), g_.lang)) throw utils::Error("the Python parser could not be set up");
    std::unique_ptr<TSTree, TreeDeleter> tree(
        ts_parser_parse_string(parser.get(), nullptr, text.data(), static_cast<uint32_t>(text.size())));
    if (!tree) throw utils::Error("the Python parser could not parse the text");
    TSNode n = ts_tree_root_node(tree.get());
    if (!ts_node_has_error(n)) return true;
    if (error_at) {
      while (ts_node_symbol(n) != static_cast<TSSymbol>(-1) && !ts_node_is_missing(n)) {
        bool found = false;
        for (uint32_t i = 0, c = ts_node_child_count(n); i < c; ++i) {
          TSNode k = ts_node_child(n, i);
          if (ts_node_has_error(k) || ts_node_is_missing(k)) {
            n = k;
            found = true;
            break;
          }
        }
        if (!found) break;
      }
      *error_at = std::min(source_pos(ts_node_start_byte(n)), end);
    }
    return false;
  }

  // An indent where no block opens. Python's parser fails on the INDENT token itself, before it
  // reads anything of the line, so no error of that line (nor any later tokenizer error) is
  // reached: the indent wins over every error found at its position or after it.
  void unexpected_indent(const std::vector<Token>& toks, size_t i) {
    const Token& t = toks[i];
    if (first && first->pos < t.start) return;
    ErrorInfo e;
    e.cls = ErrClass::Indentation;
    e.msg = "unexpected indent";
    e.pos = t.start;
    e.line = t.line;
    e.col = 1;
    if (i >= 1) e.anchor = toks[i - 1].start;
    if (i >= 1 && toks[i - 1].type == Tok::Newline) {
      size_t line = i - 1;  // the first token of the logical line before the indent
      while (line > 0 && toks[line - 1].type != Tok::Newline && toks[line - 1].type != Tok::Indent &&
             toks[line - 1].type != Tok::Dedent)
        --line;
      uint32_t error_at = 0;
      if (line < i - 1) {
        e.settled = prefix_parses(toks, line, toks[i - 1].start, false, &error_at);
        if (!e.settled) e.before = error_at;
      }
    }
    first = std::move(e);
  }

  // ---- common mistakes ----
  // Where the grammar merely fails ("invalid syntax"), CPython names the mistake for many common
  // shapes. These are read from the tokens of each logical line; each rule fires only on text
  // Python rejects, and gives Python's message at the place Python reports.

  // Kinds of an expression as Python's messages name them ("function call", "literal", ...);
  // "name", "attribute", "subscript", "tuple", "list" and "starred" are the kinds a target may
  // be. nullptr where the tokens show no expression this knows.
  const char* expr_kind(const std::vector<Token>& toks, const std::vector<int32_t>& match, size_t a, size_t b,
                        bool* bitwise_level) const {
    *bitwise_level = true;
    if (a >= b) return nullptr;
    auto tx = [&](size_t k) { return src_.substr(toks[k].start, toks[k].end - toks[k].start); };
    {
      // Tokens that can neither start nor end an expression: then this is no expression.
      const std::string_view f = tx(a), l = tx(b - 1);
      const bool starts = toks[a].type == Tok::Number || toks[a].type == Tok::String ||
                          (toks[a].type == Tok::Name && (!detail::is_keyword(f) || f == "None" || f == "True" ||
                                                         f == "False" || f == "not" || f == "lambda" || f == "await" ||
                                                         f == "yield")) ||
                          (toks[a].type == Tok::Op && (f == "(" || f == "[" || f == "{" || f == "-" || f == "+" ||
                                                       f == "~" || f == "*" || f == "..."));
      const bool ends = toks[b - 1].type == Tok::Number || toks[b - 1].type == Tok::String ||
                        (toks[b - 1].type == Tok::Name && (!detail::is_keyword(l) || l == "None" || l == "True" ||
                                                           l == "False" || (l == "yield" && b - 1 == a))) ||
                        (toks[b - 1].type == Tok::Op && (l == ")" || l == "]" || l == "}" || l == "..."));
      if (!starts || !ends) return nullptr;
    }
    auto op = [&](size_t k, std::string_view w) { return toks[k].type == Tok::Op && tx(k) == w; };
    auto name = [&](size_t k, std::string_view w) { return toks[k].type == Tok::Name && tx(k) == w; };
    // Operators at the outer level of the span.
    bool comma = false, comparison = false, boolean = false, binary = false, conditional = false, has_for = false;
    for (size_t k = a; k < b; ++k) {
      if (toks[k].type == Tok::Op && match[k] > static_cast<int32_t>(k)) {
        k = static_cast<size_t>(match[k]);
        continue;
      }
      const std::string_view w = tx(k);
      if (toks[k].type == Tok::Op) {
        if (w == ",") comma = true;
        if (w == "<" || w == ">" || w == "==" || w == ">=" || w == "<=" || w == "!=") comparison = true;
        if (k > a && (w == "+" || w == "-" || w == "*" || w == "/" || w == "//" || w == "%" || w == "**" || w == "@" ||
                      w == "|" || w == "&" || w == "^" || w == "<<" || w == ">>"))
          binary = true;
      } else if (toks[k].type == Tok::Name) {
        if (w == "in" || w == "is") comparison = true;
        if (w == "and" || w == "or" || (w == "not" && k > a)) boolean = true;
        if (w == "if" && k > a) conditional = true;
        if (w == "for") has_for = true;
        if (w == "lambda" && k == a) {
          *bitwise_level = false;
          return "lambda";
        }
      }
    }
    if (comma) return "tuple";
    if (conditional) {
      *bitwise_level = false;
      return "conditional expression";
    }
    if (boolean || name(a, "not")) {
      *bitwise_level = false;
      return "expression";
    }
    if (comparison) {
      *bitwise_level = false;
      return "comparison";
    }
    if (binary) return "expression";
    if (op(a, "-") || op(a, "+") || op(a, "~")) return "expression";
    if (op(a, "*")) return "starred";
    if (name(a, "await")) return "await expression";
    if (name(a, "yield")) return "yield expression";
    if (has_for) return nullptr;  // a comprehension clause outside brackets: not an expression here
    if (b - a == 1) {
      const std::string_view w = tx(a);
      switch (toks[a].type) {
        case Tok::Number: return "literal";
        case Tok::String: return is_fstring_token(w) ? "f-string expression" : "literal";
        case Tok::Name:
          if (w == "True" || w == "False" || w == "None") return w == "True" ? "True" : w == "False" ? "False" : "None";
          return detail::is_keyword(w) ? nullptr : "name";
        case Tok::Op: return w == "..." ? "ellipsis" : nullptr;
        default: return nullptr;
      }
    }
    bool all_strings = true;
    for (size_t k = a; k < b; ++k) all_strings = all_strings && toks[k].type == Tok::String;
    if (all_strings) return is_fstring_token(tx(a)) ? "f-string expression" : "literal";
    // A bracketed atom spanning the whole expression.
    if (toks[a].type == Tok::Op && match[a] == static_cast<int32_t>(b - 1)) {
      const char open = tx(a)[0];
      bool inner_comma = false, inner_for = false, inner_colon = false, inner_walrus = false;
      for (size_t k = a + 1; k + 1 < b; ++k) {
        if (toks[k].type == Tok::Op && match[k] > static_cast<int32_t>(k)) {
          k = static_cast<size_t>(match[k]);
          continue;
        }
        inner_comma = inner_comma || op(k, ",");
        inner_colon = inner_colon || op(k, ":");
        inner_walrus = inner_walrus || op(k, ":=");
        inner_for = inner_for || name(k, "for");
      }
      if (open == '(') {
        if (inner_for) {
          *bitwise_level = false;
          return "generator expression";
        }
        if (b - a == 2 || inner_comma) return "tuple";
        // "(a := 1)": a named expression needs its parentheses wherever it stands alone.
        if (inner_walrus) return "named expression";
        bool inner_level = true;
        const char* k = expr_kind(toks, match, a + 1, b - 1, &inner_level);
        return k;
      }
      if (open == '[') return inner_for ? "list comprehension" : "list";
      if (open == '{') return inner_for ? (inner_colon ? "dict comprehension" : "set comprehension")
                                        : (inner_colon || b - a == 2 ? "dict literal" : "set display");
      return nullptr;
    }
    // A primary: what its last part makes it.
    const size_t last = b - 1;
    if (op(last, ")") && match[last] > static_cast<int32_t>(a)) return "function call";
    if (op(last, "]") && match[last] > static_cast<int32_t>(a)) return "subscript";
    if (toks[last].type == Tok::Name && last > a && op(last - 1, ".")) return "attribute";
    return nullptr;
  }

  static bool is_fstring_token(std::string_view w) {
    for (char c : w) {
      if (c == '\'' || c == '"') return false;
      if (c == 'f' || c == 'F') return true;
    }
    return false;
  }

  static bool target_kind(const char* k) {
    return k && (std::strcmp(k, "name") == 0 || std::strcmp(k, "attribute") == 0 || std::strcmp(k, "subscript") == 0 ||
                 std::strcmp(k, "starred") == 0);
  }

  // The first part of a target list [a, b) that cannot be assigned to: its start and kind.
  // Tuples and lists are entered. `last_here` receives whether the part is the last element of
  // the outer list (the one Python reads as "part = value").
  bool invalid_target(const std::vector<Token>& toks, const std::vector<int32_t>& match, size_t a, size_t b,
                      size_t* at, const char** kind, bool* bitwise_level, bool* last_of_outer, int depth = 0) const {
    if (depth > 50) return false;
    auto tx = [&](size_t k) { return src_.substr(toks[k].start, toks[k].end - toks[k].start); };
    // Split at the outer commas.
    std::vector<std::pair<size_t, size_t>> parts;
    size_t s = a;
    for (size_t k = a; k < b; ++k) {
      if (toks[k].type == Tok::Op && match[k] > static_cast<int32_t>(k)) {
        k = static_cast<size_t>(match[k]);
        continue;
      }
      if (toks[k].type == Tok::Op && tx(k) == ",") {
        parts.emplace_back(s, k);
        s = k + 1;
      }
    }
    parts.emplace_back(s, b);
    for (size_t i = 0; i < parts.size(); ++i) {
      auto [pa, pb] = parts[i];
      if (pa >= pb) continue;
      if (toks[pa].type == Tok::Op && tx(pa) == "*") ++pa;  // starred target
      bool level = true;
      const char* k = expr_kind(toks, match, pa, pb, &level);
      if (!k) return false;  // unknown shape: say nothing
      if (target_kind(k)) continue;
      const bool bracketed = toks[pa].type == Tok::Op && match[pa] == static_cast<int32_t>(pb - 1) &&
                             (tx(pa) == "(" || tx(pa) == "[");
      if ((std::strcmp(k, "tuple") == 0 || std::strcmp(k, "list") == 0) && bracketed) {
        bool inner_level = true, inner_last = false;
        if (invalid_target(toks, match, pa + 1, pb - 1, at, kind, &inner_level, &inner_last, depth + 1)) {
          *bitwise_level = inner_level;
          *last_of_outer = false;
          return true;
        }
        continue;
      }
      *at = pa;
      *kind = k;
      *bitwise_level = level && !(std::strcmp(k, "tuple") == 0 || std::strcmp(k, "list") == 0 ||
                                  std::strcmp(k, "True") == 0 || std::strcmp(k, "False") == 0 ||
                                  std::strcmp(k, "None") == 0);
      *last_of_outer = i + 1 == parts.size();
      return true;
    }
    return false;
  }

  // An f-string's replacement field with two operands side by side: Python parses the field in
  // parentheses and names the missing comma, with the f-string's prefix.
  void fstring_comma(const Token& t) {
    std::vector<std::string_view> fields;
    const std::string_view w = src_.substr(t.start, t.end - t.start);
    if (detail::check_fstring(w, &fields)) return;  // reported as the f-string's own error
    for (std::string_view f : fields) {
      const std::string expr = "(" + std::string(f) + ")\n";
      const detail::TokenizeResult inner = detail::tokenize(expr);
      if (inner.hard_error || inner.soft_error || inner.unclosed) continue;
      const auto& ts = inner.tokens;
      auto itx = [&](size_t k) { return std::string_view(expr).substr(ts[k].start, ts[k].end - ts[k].start); };
      auto operand_end = [&](size_t k) {
        if (ts[k].type == Tok::Number || ts[k].type == Tok::String) return true;
        if (ts[k].type == Tok::Name) return !detail::is_keyword(itx(k)) || itx(k) == "None" || itx(k) == "True" || itx(k) == "False";
        return ts[k].type == Tok::Op && (itx(k) == ")" || itx(k) == "]" || itx(k) == "}");
      };
      auto operand_start = [&](size_t k) {
        if (ts[k].type == Tok::Number || ts[k].type == Tok::String) return true;
        return ts[k].type == Tok::Name && (!detail::is_keyword(itx(k)) || itx(k) == "None" || itx(k) == "True" ||
                                           itx(k) == "False" || itx(k) == "lambda" || itx(k) == "await");
      };
      for (size_t k = 0; k + 1 < ts.size(); ++k)
        if (operand_end(k) && operand_start(k + 1) && !(ts[k].type == Tok::Name && ts[k + 1].type == Tok::String) &&
            !(ts[k].type == Tok::String && ts[k + 1].type == Tok::String)) {
          report(t.start, "f-string: invalid syntax. Perhaps you forgot a comma?");
          return;
        }
    }
  }

  void mistakes(const std::vector<Token>& toks) {
    // Matching brackets, by token index.
    std::vector<int32_t> match(toks.size(), -1);
    {
      std::vector<size_t> stack;
      for (size_t k = 0; k < toks.size(); ++k) {
        if (toks[k].type != Tok::Op || toks[k].end - toks[k].start != 1) continue;
        const char c = src_[toks[k].start];
        if (c == '(' || c == '[' || c == '{') {
          stack.push_back(k);
        } else if ((c == ')' || c == ']' || c == '}') && !stack.empty()) {
          match[k] = static_cast<int32_t>(stack.back());
          match[stack.back()] = static_cast<int32_t>(k);
          stack.pop_back();
        }
      }
    }
    auto tx = [&](size_t k) { return src_.substr(toks[k].start, toks[k].end - toks[k].start); };
    auto op = [&](size_t k, std::string_view w) { return toks[k].type == Tok::Op && tx(k) == w; };
    auto name = [&](size_t k, std::string_view w) { return toks[k].type == Tok::Name && tx(k) == w; };
    auto ends_operand = [&](size_t k) {
      switch (toks[k].type) {
        case Tok::Number:
        case Tok::String: return true;
        case Tok::Name: {
          const std::string_view w = tx(k);
          return !detail::is_keyword(w) || w == "None" || w == "True" || w == "False";
        }
        case Tok::Op: return op(k, ")") || op(k, "]") || op(k, "}") || op(k, "...");
        default: return false;
      }
    };
    auto starts_operand = [&](size_t k) {
      switch (toks[k].type) {
        case Tok::Number:
        case Tok::String: return true;
        case Tok::Name: {
          const std::string_view w = tx(k);
          return !detail::is_keyword(w) || w == "None" || w == "True" || w == "False" || w == "lambda" || w == "not" ||
                 w == "await";
        }
        default: return false;
      }
    };

    size_t s = 0;
    while (s < toks.size()) {
      while (s < toks.size() && (toks[s].type == Tok::Newline || toks[s].type == Tok::Indent ||
                                 toks[s].type == Tok::Dedent || op(s, ";")))
        ++s;
      if (s >= toks.size() || toks[s].type == Tok::EndMarker) break;
      // The logical line [s, e), e at its NEWLINE (or the end of the tokens).
      size_t e = s;
      while (e < toks.size() && toks[e].type != Tok::Newline && toks[e].type != Tok::EndMarker && !op(e, ";")) {
        if (toks[e].type == Tok::Op && match[e] > static_cast<int32_t>(e)) e = static_cast<size_t>(match[e]);
        ++e;
      }
      if (e > toks.size()) e = toks.size();
      const bool complete = e < toks.size() && toks[e].type == Tok::Newline;
      line_mistakes(toks, match, s, e, complete, tx, op, name, ends_operand, starts_operand);
      s = e;
    }
  }

  template <class Tx, class Op, class Name, class Ends, class Starts>
  void line_mistakes(const std::vector<Token>& toks, const std::vector<int32_t>& match, size_t s, size_t e,
                     bool complete, Tx tx, Op op, Name name, Ends ends_operand, Starts starts_operand) {
    auto closes = [&](size_t k) { return op(k, ")") || op(k, "]") || op(k, "}"); };
    auto opens = [&](size_t k) { return op(k, "(") || op(k, "[") || op(k, "{"); };
    size_t head = s;
    if (name(s, "async") && s + 1 < e) head = s + 1;
    const std::string_view kw = toks[head].type == Tok::Name ? tx(head) : std::string_view{};
    const bool compound = kw == "if" || kw == "elif" || kw == "else" || kw == "for" || kw == "while" || kw == "def" ||
                          kw == "class" || kw == "try" || kw == "except" || kw == "finally" || kw == "with";
    if (kw == "case" || kw == "match") return;

    // Outer-level tokens of the line: '=' (outside lambdas), ':' (outside lambdas).
    std::vector<size_t> assigns;
    size_t colon = e, aug = e, lambda_at = e;
    int lambdas = 0;
    for (size_t k = s; k < e; ++k) {
      if (opens(k) && match[k] > static_cast<int32_t>(k) && static_cast<size_t>(match[k]) < e) {
        k = static_cast<size_t>(match[k]);
        continue;
      }
      if (name(k, "lambda")) {
        ++lambdas;
        if (lambda_at == e) lambda_at = k;
        continue;
      }
      if (op(k, ":")) {
        if (lambdas > 0)
          --lambdas;
        else if (colon == e)
          colon = k;
        continue;
      }
      if (lambda_at != e) continue;
      if (op(k, "=")) assigns.push_back(k);
      const std::string_view w = tx(k);
      if (toks[k].type == Tok::Op && aug == e && w.size() >= 2 && w.back() == '=' && w != "==" && w != "!=" &&
          w != "<=" && w != ">=" && w != ":=")
        aug = k;
    }

    if (compound && complete) {
      // A header needs its ':' before the end of the line.
      const bool header_starts = head + 1 == e || kw == "else" || kw == "try" || kw == "finally" ||
                                 toks[head + 1].type != Tok::Op || opens(head + 1) || op(head + 1, "-") ||
                                 op(head + 1, "+") || op(head + 1, "~") || op(head + 1, "*") || op(head + 1, "...");
      const bool header_ends = ends_operand(e - 1) || (e - 1 == head && (kw == "else" || kw == "try" ||
                                                                        kw == "finally" || kw == "except"));
      // "for ... in" and "def name(...)" are followed by a ':' Python insists on, whatever ends
      // the line.
      bool forced = false;
      if (kw == "def" && head + 2 < e && op(head + 2, "(") && match[head + 2] > static_cast<int32_t>(head + 2))
        forced = true;
      if (kw == "for")
        for (size_t k = head + 1; k < e; ++k) {
          if (opens(k) && match[k] > static_cast<int32_t>(k) && static_cast<size_t>(match[k]) < e) {
            k = static_cast<size_t>(match[k]);
            continue;
          }
          if (name(k, "in") && k + 1 < e) forced = true;
        }
      if (colon == e && header_starts && (header_ends || forced)) {
        std::string msg = "expected ':'";
        if (head + 1 == e && (kw == "if" || kw == "elif" || kw == "while" || kw == "for" || kw == "with" ||
                              kw == "def" || kw == "class"))
          msg = "invalid syntax";
        else if (kw == "def" && head + 2 == e)
          msg = "expected '('";
        else if (kw == "except" && head + 1 == e)
          msg = "invalid syntax";
        report(toks[e].start, msg);
      }
      // "if x = 1:"
      if ((kw == "if" || kw == "elif" || kw == "while") && !assigns.empty() && assigns[0] < colon &&
          assigns[0] + 1 < e && (starts_operand(assigns[0] + 1) || opens(assigns[0] + 1))) {
        bool level = true;
        const char* k = expr_kind(toks, match, head + 1, assigns[0], &level);
        if (k && std::strcmp(k, "name") == 0)
          report(toks[head + 1].start, "invalid syntax. Maybe you meant '==' or ':=' instead of '='?");
        else if (k && std::strcmp(k, "starred") != 0 && level && assigns.size() == 1)
          report(toks[head + 1].start, std::string("cannot assign to ") + k + " here. Maybe you meant '==' instead of '='?");
      }
      // "for <target> in", "with x as <target>"
      if (kw == "for") {
        size_t in = head + 1;
        while (in < colon && !name(in, "in")) {
          if (opens(in) && match[in] > static_cast<int32_t>(in)) in = static_cast<size_t>(match[in]);
          ++in;
        }
        size_t at = 0;
        const char* k = nullptr;
        bool level = true, last = false;
        if (in < colon && invalid_target(toks, match, head + 1, in, &at, &k, &level, &last))
          report(toks[at].start, std::string("cannot assign to ") + k);
      }
      if (kw == "with")
        for (size_t k = head + 1; k < colon; ++k) {
          if (opens(k) && match[k] > static_cast<int32_t>(k)) {
            k = static_cast<size_t>(match[k]);
            continue;
          }
          if (!name(k, "as")) continue;
          size_t t = k + 1, u = t;
          while (u < colon && !op(u, ",")) {
            if (opens(u) && match[u] > static_cast<int32_t>(u)) u = static_cast<size_t>(match[u]);
            ++u;
          }
          size_t at = 0;
          const char* what = nullptr;
          bool level = true, last = false;
          if (invalid_target(toks, match, t, u, &at, &what, &level, &last))
            report(toks[at].start, std::string("cannot assign to ") + what);
        }
    }

    if (!compound && colon == e && !assigns.empty()) {
      // Assignment targets.
      const bool yield_target = name(s, "yield");
      size_t from = s;
      for (size_t i = 0; i < assigns.size(); ++i) {
        if (yield_target && i == 0) {
          report(toks[s].start, "assignment to yield expression not possible");
          break;
        }
        size_t at = 0;
        const char* k = nullptr;
        bool level = true, last = false;
        if (invalid_target(toks, match, from, assigns[i], &at, &k, &level, &last)) {
          const bool keyword = std::strcmp(k, "True") == 0 || std::strcmp(k, "False") == 0 || std::strcmp(k, "None") == 0;
          if (assigns.size() == 1 && last && level && !keyword)
            report(toks[at].start, std::string("cannot assign to ") + k + " here. Maybe you meant '==' instead of '='?");
          else
            report(toks[at].start, std::string("cannot assign to ") + k);
          break;
        }
        from = assigns[i] + 1;
      }
    }
    if (!compound && colon == e && assigns.empty() && aug != e) {
      bool level = true;
      const char* k = expr_kind(toks, match, s, aug, &level);
      if (k && !(std::strcmp(k, "name") == 0 || std::strcmp(k, "attribute") == 0 || std::strcmp(k, "subscript") == 0))
        report(toks[s].start, std::string("'") + k + "' is an illegal expression for augmented assignment");
    }

    // Annotated targets: "x() : int = 1".
    // Python names the target only where an expression stands on both sides of the colon: two
    // operands side by side ("indef f():") or no expression after the colon is invalid syntax.
    auto juxtaposed = [&](size_t a, size_t b) {
      for (size_t j = a; j + 1 < b; ++j) {
        if (opens(j) && match[j] > static_cast<int32_t>(j) && static_cast<size_t>(match[j]) < b) j = static_cast<size_t>(match[j]);
        if (j + 1 >= b || !ends_operand(j)) continue;
        const size_t n = j + 1;
        if (toks[j].type == Tok::String && toks[n].type == Tok::String) continue;  // concatenation
        if ((toks[n].type == Tok::Name || toks[n].type == Tok::Number || toks[n].type == Tok::String) && starts_operand(n))
          return true;
      }
      return false;
    };
    if (!compound && colon != e && colon > s && (assigns.empty() || colon < assigns[0]) && lambda_at == e &&
        colon + 1 < e && (starts_operand(colon + 1) || opens(colon + 1) || op(colon + 1, "-") || op(colon + 1, "+") ||
                          op(colon + 1, "~") || op(colon + 1, "...")) &&
        !juxtaposed(s, colon)) {
      bool level = true;
      const char* k = expr_kind(toks, match, s, colon, &level);
      if (k && std::strcmp(k, "starred") != 0 &&
          !(std::strcmp(k, "name") == 0 || std::strcmp(k, "attribute") == 0 || std::strcmp(k, "subscript") == 0)) {
        if (std::strcmp(k, "tuple") == 0)
          report(toks[s].start, "only single target (not tuple) can be annotated");
        else if (std::strcmp(k, "list") == 0)
          report(toks[s].start, "only single target (not list) can be annotated");
        else
          report(toks[s].start, "illegal target for annotation");
      }
    }

    // "global a," has no parentheses to allow a trailing comma.
    if ((kw == "global" || kw == "nonlocal") && complete && e > s + 1 && op(e - 1, ","))
      report(toks[e - 1].start, "invalid syntax");

    // "a if b" without "else" at the line's outer level (inside brackets: below).
    if (!compound && lambda_at == e)
      for (size_t j = s; j < e; ++j) {
        if (opens(j) && match[j] > static_cast<int32_t>(j) && static_cast<size_t>(match[j]) < e) {
          j = static_cast<size_t>(match[j]);
          continue;
        }
        if (j == s || !name(j, "if") || !ends_operand(j - 1)) continue;
        bool has_else = false;
        size_t u = j + 1;
        for (; u < e && !op(u, "=") && !op(u, ","); ++u) {
          if (opens(u) && match[u] > static_cast<int32_t>(u) && static_cast<size_t>(match[u]) < e) {
            u = static_cast<size_t>(match[u]);
            continue;
          }
          if (name(u, "else")) has_else = true;
        }
        if (!has_else) {
          // The expression before "if" starts after the last "=" or "," before it.
          size_t a = s;
          for (size_t v = s; v < j; ++v) {
            if (opens(v) && match[v] > static_cast<int32_t>(v) && static_cast<size_t>(match[v]) < j) {
              v = static_cast<size_t>(match[v]);
              continue;
            }
            if (op(v, "=") || op(v, ",") || (toks[v].type == Tok::Op && tx(v).size() >= 2 && tx(v).back() == '=')) a = v + 1;
          }
          report(toks[a].start, "expected 'else' after 'if' expression");
        }
        break;
      }

    // Inside brackets.
    for (size_t k = s; k < e; ++k) {
      if (name(k, "lambda") && k + 1 < e && op(k + 1, "("))
        report(toks[k + 1].start, "Lambda expression parameters cannot be parenthesized");
      if (op(k, ":=")) {
        // The target of an assignment expression is a name.
        size_t a = k;
        while (a > s) {
          const size_t p = a - 1;
          if (closes(p) && match[p] >= 0 && static_cast<size_t>(match[p]) >= s) {
            a = static_cast<size_t>(match[p]);
            continue;
          }
          if (opens(p) || op(p, ",") || op(p, "=") || op(p, ":") ||
              (toks[p].type == Tok::Name && detail::is_keyword(tx(p)) && !(tx(p) == "None" || tx(p) == "True" || tx(p) == "False")))
            break;
          a = p;
        }
        bool level = true;
        const char* what = expr_kind(toks, match, a, k, &level);
        if (what && std::strcmp(what, "name") != 0 && std::strcmp(what, "starred") != 0)
          report(toks[a].start, std::string("cannot use assignment expressions with ") + what);
      }
      // A ':' never opens a parenthesis, a dict or a list display ("def f(:").
      if (k + 1 < e && op(k + 1, ":") && (op(k, "(") || op(k, "{") || (op(k, "[") && !(k > s && ends_operand(k - 1)))))
        report(toks[k + 1].start, "invalid syntax");
      // Replacement fields of f-strings: two operands side by side.
      if (toks[k].type == Tok::String && is_fstring_token(tx(k))) fstring_comma(toks[k]);
      if (!opens(k) || match[k] < 0 || static_cast<size_t>(match[k]) > e) continue;
      const size_t close = static_cast<size_t>(match[k]);
      const char open = tx(k)[0];
      const bool call = open == '(' && k > s && ends_operand(k - 1);
      const bool parameters = call && k >= s + 2 && name(k - 2, "def");
      // Elements at this level.
      std::vector<std::pair<size_t, size_t>> items;
      size_t first_for = close, first_comma = close, item = k + 1;
      bool lambda_inside = false;
      int for_target = 0;
      for (size_t j = k + 1; j < close; ++j) {
        if (opens(j) && match[j] > static_cast<int32_t>(j)) {
          j = static_cast<size_t>(match[j]);
          continue;
        }
        if (name(j, "lambda")) lambda_inside = true;
        if (name(j, "for")) {
          if (first_for == close) first_for = j;
          ++for_target;
        }
        if (name(j, "in") && for_target > 0) --for_target;
        if (op(j, ",") && for_target == 0) {
          if (first_comma == close) first_comma = j;
          items.emplace_back(item, j);
          item = j + 1;
        }
        // Two operands side by side: a comma is missing (Python says so of expressions only, not
        // after a definition's parameter name, and only where an operand follows "await" or
        // "not").
        const bool prefix_operator = name(j + 1, "await") || name(j + 1, "not");
        if (j + 1 < close && ends_operand(j) && starts_operand(j + 1) &&
            !(prefix_operator && (j + 2 >= close || !(starts_operand(j + 2) || opens(j + 2)))) &&
            !(name(j + 1, "not") && j + 2 < close && name(j + 2, "in")) &&
            !(toks[j].type == Tok::Name && toks[j + 1].type == Tok::String) &&
            !(toks[j].type == Tok::String && toks[j + 1].type == Tok::String) &&
            !(toks[j].type == Tok::Name && (tx(j) == "match" || tx(j) == "case" || tx(j) == "_"))) {
          // The operand that ends at j starts after the last separator before it.
          size_t a = j;
          while (a > k + 1) {
            const size_t p = a - 1;
            if (closes(p) && match[p] > static_cast<int32_t>(k)) {
              a = static_cast<size_t>(match[p]);
              continue;
            }
            if (op(p, ".") || (opens(a) && ends_operand(p))) {
              a = p;
              continue;
            }
            if (toks[p].type == Tok::Name && toks[a].type == Tok::Op && tx(a) == ".") {
              a = p;
              continue;
            }
            break;
          }
          const bool parameter_name = parameters && a == j && toks[j].type == Tok::Name &&
                                      (a == k + 1 || op(a - 1, ",") || op(a - 1, "*") || op(a - 1, "**"));
          if (!parameter_name) report(toks[a].start, "invalid syntax. Perhaps you forgot a comma?");
        }
        // "a if b" without "else".
        if (name(j, "if") && j > k + 1 && ends_operand(j - 1) && first_for == close) {
          bool has_else = false;
          for (size_t u = j + 1; u < close && !op(u, ","); ++u) {
            if (opens(u) && match[u] > static_cast<int32_t>(u)) {
              u = static_cast<size_t>(match[u]);
              continue;
            }
            if (name(u, "else")) has_else = true;
            if (name(u, "for") || op(u, ":")) break;
          }
          if (!has_else) report(toks[item].start, "expected 'else' after 'if' expression");
        }
      }
      if (item < close) items.emplace_back(item, close);
      if (first_for != close && first_comma != close && !parameters && !lambda_inside) {
        if (call && first_comma > first_for)
          report(toks[items.empty() ? k + 1 : k + 1].start, "Generator expression must be parenthesized");
        else if (!call && first_comma < first_for)
          report(toks[k + 1].start, "did you forget parentheses around the comprehension target?");
      }
      if (open == '{' && first_for == close && !lambda_inside) {
        bool dict = false;
        for (auto [a, b] : items)
          for (size_t j = a; j < b; ++j) {
            if (opens(j) && match[j] > static_cast<int32_t>(j)) {
              j = static_cast<size_t>(match[j]);
              continue;
            }
            if (op(j, ":") || (j == a && op(j, "**"))) dict = true;
          }
        if (dict)
          for (auto [a, b] : items) {
            if (a >= b || op(a, "**")) continue;
            size_t c = b;
            for (size_t j = a; j < b; ++j) {
              if (opens(j) && match[j] > static_cast<int32_t>(j)) {
                j = static_cast<size_t>(match[j]);
                continue;
              }
              if (op(j, ":")) {
                c = j;
                break;
              }
            }
            if (c == b) {
              report(toks[a].start, "':' expected after dictionary key");
              break;
            }
            if (c + 1 == b) {
              report(toks[a].start, "expression expected after dictionary key and ':'");
              break;
            }
          }
      }
      if (call && !parameters)
        for (auto [a, b] : items) {
          if (a >= b || name(a, "lambda") || op(a, "*") || op(a, "**")) continue;
          size_t eq = b;
          for (size_t j = a; j < b; ++j) {
            if (opens(j) && match[j] > static_cast<int32_t>(j)) {
              j = static_cast<size_t>(match[j]);
              continue;
            }
            if (name(j, "lambda")) break;
            if (op(j, "=")) {
              eq = j;
              break;
            }
          }
          if (eq == b || (eq == a + 1 && toks[a].type == Tok::Name && !detail::is_keyword(tx(a)))) continue;
          if (eq == a + 1 && (name(a, "True") || name(a, "False") || name(a, "None")))
            report(toks[a].start, "cannot assign to " + std::string(tx(a)));
          else if (eq > a)
            report(toks[a].start, "expression cannot contain assignment, perhaps you meant \"==\"?");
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
    if (first && first->pos <= e.pos) return;
    // Python asks for the clause only after it parsed the try's body: where the grammar fails
    // in the text before, so does Python, there (and before every later try's clause).
    if (try_failed_) return;
    // The text up to the next statement, with the try (and every try in its body still open
    // at its end) given a clause.
    size_t body_end = k;
    while (body_end > i + 1 && (toks[body_end - 1].type == Tok::Dedent || toks[body_end - 1].type == Tok::Newline ||
                                toks[body_end - 1].type == Tok::EndMarker))
      --body_end;
    uint32_t error_at = 0;
    if (!prefix_parses(toks, i, at_end ? static_cast<uint32_t>(src_.size()) : next.start, false, &error_at,
                       body_end - 1)) {
      try_failed_ = true;
      // The grammar's error region in the whole text may start at the try itself; in the text
      // that ends with the body, the grammar fails where Python does, if that is in the try.
      if (error_at > toks[i].start) report(error_at, "invalid syntax");
      return;
    }
    e.settled = true;
    e.anchor = e.pos;
    first = e;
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

  // The first token of the statement before the one starting at token s on the same level of
  // indentation, if that statement's last line is the line before s (only a dedent back to s's
  // level between them); nullopt where s is at a line start without such a statement.
  std::optional<size_t> previous_sibling(const std::vector<Token>& toks, size_t s) const {
    if (s == 0 || (toks[s - 1].type != Tok::Newline && toks[s - 1].type != Tok::Dedent)) return std::nullopt;
    int depth = 0;
    for (size_t k = s; k-- > 0;) {
      const Tok t = toks[k].type;
      if (t == Tok::Dedent) {
        ++depth;
      } else if (t == Tok::Indent) {
        if (--depth < 0) return std::nullopt;
      } else if (t != Tok::Newline && depth == 0 &&
                 (k == 0 || toks[k - 1].type == Tok::Newline || toks[k - 1].type == Tok::Indent ||
                  toks[k - 1].type == Tok::Dedent)) {
        return k;
      }
    }
    return std::nullopt;
  }

  // Whether the clause keyword (else, elif, except, finally) at token s continues the compound
  // statement before it on its level, as Python's grammar needs; a stray clause is invalid
  // syntax at the keyword, whatever follows its colon.
  bool clause_continues(const std::vector<Token>& toks, size_t s, std::string_view w) const {
    auto prev = previous_sibling(toks, s);
    if (!prev) return false;
    size_t k = *prev;
    std::string_view p = src_.substr(toks[k].start, toks[k].end - toks[k].start);
    if (p == "async" && k + 1 < toks.size()) p = src_.substr(toks[k + 1].start, toks[k + 1].end - toks[k + 1].start);
    if (w == "elif") return p == "if" || p == "elif";
    if (w == "else") return p == "if" || p == "elif" || p == "for" || p == "while" || p == "except" || p == "try";
    if (w == "except") return p == "try" || p == "except";
    if (w == "finally") return p == "try" || p == "except" || p == "else";
    return true;
  }

  // "expected an indented block after ... on line N" for the statement whose ':' is at colon;
  // nullopt where that statement is no compound statement's header Python's parser gets to the
  // end of (a stray clause, a definition without a name, a colon after an expression).
  // *header is set to the header statement's first token.
  std::optional<std::string> block_opener(const std::vector<Token>& toks, size_t colon, size_t* header) const {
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
    *header = s;
    std::string what;
    if ((w == "else" || w == "elif" || w == "except" || w == "finally") && !clause_continues(toks, s, w))
      return std::nullopt;
    if ((w == "def" || w == "class") && (k + 1 >= colon || toks[k + 1].type != Tok::Name ||
                                        detail::is_keyword(src_.substr(toks[k + 1].start, toks[k + 1].end - toks[k + 1].start))))
      return std::nullopt;
    if (w == "def")
      what = "function definition";
    else if (w == "class")
      what = "class definition";
    else if (w == "except" && k + 1 < colon && src_.substr(toks[k + 1].start, toks[k + 1].end - toks[k + 1].start) == "*")
      what = "'except*' statement";
    else if (w == "if" || w == "elif" || w == "else" || w == "for" || w == "while" || w == "with" || w == "try" ||
             w == "except" || w == "finally" || w == "match" || w == "case")
      what = "'" + std::string(w) + "' statement";
    if (what.empty()) return std::nullopt;
    return "expected an indented block after " + what + " on line " + std::to_string(line);
  }

  // ---- tree ----
  static constexpr int kMaxDepth = kMaxTreeDepth;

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
  bool header_failed_ = false;  // a block header the grammar fails on was met
  bool try_failed_ = false;     // a try statement without clauses after text the grammar fails on
  const std::vector<std::pair<uint32_t, uint32_t>>* shifts_;
  ChildTable* record_;  // where the walk records the children of the nodes it enters
  std::vector<TSNode> path_;  // the nodes the walk has entered, from the root down
  // Whether parameter lists are checked when the walk leaves them, reading their recorded
  // children. Only when the walk is shallow: the whole walk can stop on a nesting too deep,
  // and the parameters' errors must come first then.
  bool defer_parameters_ = false;
  std::vector<uint32_t> newlines_;  // positions of the line breaks that end logical lines
  std::vector<bool> after_comma_;   // per line break: whether a comma ends its line
  bool tx_is(const Token& t, std::string_view w) const { return src_.substr(t.start, t.end - t.start) == w; }

  std::string_view text(TSNode n) const { return b_.text(n); }

  // Python ends a logical line at every line break outside brackets; the grammar reads on over
  // a line break where its rule cannot end ("x = a +", then "b"). A node that is no block or
  // compound statement and holds such a line end is an error there. Checked for the children
  // of blocks and compound statements, whose ranges hold those of their descendants.
  void line_ends_inside(TSNode n) {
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
  // The header of a compound statement or clause (up to the ":" before its block) lies on one
  // logical line. Python names the token it expected where the header stops early.
  void header_line_end(TSNode n) {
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
  void line_ends_inside_range(TSNode n) {
    const uint32_t a = source_pos(ts_node_start_byte(n)), b = source_pos(ts_node_end_byte(n));
    auto it = std::lower_bound(newlines_.begin(), newlines_.end(), a);
    // After a trailing comma the line's tuple is complete and the next line a statement of its
    // own, which the grammar may have read as one with this line ("a,⏎b = 1"): the text is valid.
    if (it != newlines_.end() && *it + 1 < b && !after_comma_[static_cast<size_t>(it - newlines_.begin())])
      report(*it, "invalid syntax");
  }

  // Returns whether to look inside the node.
  bool visit(TSNode n) {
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

  bool first_kid_is(TSNode parent, TSNode n) const {
    NodeList ks = b_.kids(parent);
    return !ks.empty() && ts_node_eq(ks[0], n);
  }

  // Python takes "name := value" without parentheses only as an element of a display, a
  // positional argument, a subscript, the element of a comprehension, a decorator, and the
  // condition or subject of if, elif, while, match and a case guard.
  void named_expression(TSNode n) {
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

  void error_node(TSNode n) { error_node(n, ts_node_start_byte(n)); }
  void error_node(TSNode n, uint32_t start) {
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

  bool parenthesized(TSNode gen) const {
    // A generator expression inside an argument list carries its own parentheses only when
    // the text starts with "(".
    return b_.text(gen).substr(0, 1) == "(" &&
           ts_node_start_byte(gen) != ts_node_start_byte(ts_node_parent(gen));
  }
};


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

// Inside the innermost bracket left open at the end of the text, the first ':' directly inside
// a '(' that neither a lambda nor a parameter's annotation explains ("def f(:", "f(a, :").
// Python's parser stops there without reading on to the end of the text, so whether it reports
// the bracket left open depends on that colon's line. Returns the colon's token.
std::optional<size_t> stray_colon_in_open_paren(const std::vector<Token>& toks, std::string_view src, uint32_t open_pos) {
  auto tx = [&](size_t k) { return src.substr(toks[k].start, toks[k].end - toks[k].start); };
  size_t open = 0;
  while (open < toks.size() && toks[open].start != open_pos) ++open;
  if (open >= toks.size() || toks[open].type != Tok::Op || tx(open) != "(") return std::nullopt;
  const bool parameters = open >= 2 && toks[open - 1].type == Tok::Name && tx(open - 2) == "def";
  int depth = 0, lambdas = 0;
  for (size_t k = open + 1; k < toks.size(); ++k) {
    if (toks[k].type != Tok::Op && toks[k].type != Tok::Name) continue;
    const std::string_view w = tx(k);
    if (toks[k].type == Tok::Op && (w == "(" || w == "[" || w == "{")) {
      ++depth;
    } else if (toks[k].type == Tok::Op && (w == ")" || w == "]" || w == "}")) {
      if (--depth < 0) return std::nullopt;
    } else if (depth == 0 && toks[k].type == Tok::Name && w == "lambda") {
      ++lambdas;
    } else if (depth == 0 && toks[k].type == Tok::Op && w == ":") {
      if (lambdas > 0) {
        --lambdas;
        continue;
      }
      // "def f(a: int": an annotation after a parameter's name.
      if (parameters && toks[k - 1].type == Tok::Name && !detail::is_keyword(tx(k - 1)) &&
          (tx(k - 2) == "(" || tx(k - 2) == "," || tx(k - 2) == "*" || tx(k - 2) == "**"))
        continue;
      return k;
    }
  }
  return std::nullopt;
}

Module parse_text(std::string_view source, bool check_whole_tree) {
  if (source.find('\0') != std::string_view::npos) throw SyntaxError("source code string cannot contain null bytes", 0);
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
    // A starred expression standing alone as a statement ("*'x'", "*a + b"): Python's parser
    // accepts it, the grammar only a starred name. It is shown as a negation, which the grammar
    // reads with the same extent, where nothing on the line binds looser than the star does.
    for (size_t k = 0; k < ts.size(); ++k) {
      bool at_start = k == 0 || ts[k - 1].type == Tok::Newline || ts[k - 1].type == Tok::Indent ||
                      ts[k - 1].type == Tok::Dedent || (ts[k - 1].type == Tok::Op && tx(k - 1) == ";");
      if (!at_start || ts[k].type != Tok::Op || tx(k) != "*") continue;
      if (k + 1 >= ts.size() || (ts[k + 1].type == Tok::Name && !detail::is_keyword(tx(k + 1))))
        continue;  // "*a", "*a.b": the grammar takes them
      int depth = 0;
      bool plain = true;
      size_t j = k + 1;
      for (; j < ts.size() && plain; ++j) {
        const std::string_view w = tx(j);
        if (ts[j].type == Tok::Newline || ts[j].type == Tok::EndMarker) break;
        if (ts[j].type == Tok::Op) {
          if (w == "(" || w == "[" || w == "{") ++depth;
          else if (w == ")" || w == "]" || w == "}") --depth;
          else if (depth == 0 && (w == ";")) break;
          else if (depth == 0 && (w == "," || w == ":" || w == ":=" || w.back() == '=' || w == "<" || w == ">"))
            plain = false;  // assignments, comparisons, tuples: left to the grammar as written
        } else if (depth == 0 && ts[j].type == Tok::Name &&
                   (w == "if" || w == "else" || w == "or" || w == "and" || w == "not" || w == "lambda" || w == "in" ||
                    w == "is" || w == "for" || w == "yield")) {
          plain = false;
        }
      }
      if (plain && depth == 0 && j > k + 1) shown[to_shown(shifts, ts[k].start)] = '-';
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
  const bool p_is_region = P && P->region;
  const std::optional<ErrorInfo>& H = toks.hard_error;
  if (H && (!P || H->pos < P->pos)) detail::throw_error(*H);
  // A dedent to no outer level fails when the parser asks for the line's first token, before
  // it can fail anywhere on that line.
  if (H && H->cls != ErrClass::Syntax && P && P->cls == ErrClass::Syntax && P->line == H->line &&
      H->msg == "unindent does not match any outer indentation level")
    detail::throw_error(*H);
  if (P && P->cls == ErrClass::Indentation && P->msg == "unexpected indent") detail::throw_error(*P);
  // A later tokenizer error replaces the parser's, unless it is one of indentation (those are
  // raised only where the parser reaches them).
  if (H && H->cls == ErrClass::Syntax && H->overrides) detail::throw_error(*H);
  if (toks.unclosed) {
    // A colon Python's parser stops at, on the line of the bracket left open: the error is
    // there ("def f(:"); on a later line the bracket left open is reported.
    auto colon = stray_colon_in_open_paren(toks.tokens, src, toks.unclosed->pos);
    if (colon && toks.tokens[*colon].line == toks.unclosed->line &&
        (!P || P->pos >= toks.tokens[*colon].start || (p_is_region && P->pos >= toks.unclosed->pos))) {
      const Token& c = toks.tokens[*colon];
      const size_t line_start = src.rfind('\n', c.start == 0 ? 0 : c.start - 1);
      const uint32_t col = c.start - static_cast<uint32_t>(line_start == std::string::npos ? 0 : line_start + 1) + 1;
      throw SyntaxError("invalid syntax", c.line, static_cast<int>(col));
    }
  }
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
