// The strictness pass over the token stream: logical line ends, blocks a header leaves
// missing, unexpected indents, try statements without clauses, and the parse of a text's
// prefix that tells whether the grammar already failed before an error the tokens show.
//
// Threads: a Checker belongs to one parse; the prefix parses use parsers of their own.
#include <algorithm>
#include <memory>
#include <string>

#include "corvantis/code_gen/pyast_check_internal.hpp"

namespace corvantis::code_gen::pyast::detail {
namespace {
constexpr const char* kTryWithoutClause = "expected 'except' or 'finally' block";
}  // namespace

void Checker::tokens(const std::vector<Token>& toks) {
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
        // Python decodes a run of adjacent strings once it has read the token after the run, and
        // names that token's line for what fails there.
        auto line_after_run = [&] {
          size_t j = i + 1;
          while (j < toks.size() && toks[j].type == Tok::String) ++j;
          return j < toks.size() ? toks[j].line : toks.back().line;
        };
        if (suspicious) {
          Literal v;
          bool is_f = false, is_b = false;
          std::string err;
          if (!detail::decode_string(tx, v, &is_f, &is_b, &err)) {
            // Non-ASCII bytes are the tokenizer's own error, on the token's line.
            const bool at_token = err == "bytes can only contain ASCII literal characters";
            report(t.start, err, ErrClass::Syntax, at_token ? 0 : line_after_run());
          } else if (is_f) {
            if (auto m = detail::check_fstring(tx)) report(t.start, *m, ErrClass::Syntax, line_after_run());
          }
        }
        // Implicit concatenation may not mix bytes and text.
        if (i > 0 && toks[i - 1].type == Tok::String) {
          std::string_view prev = src_.substr(toks[i - 1].start, toks[i - 1].end - toks[i - 1].start);
          if (is_bytes_token(prev) != is_bytes_token(tx))
            report(toks[i - 1].start, "cannot mix bytes and nonbytes literals", ErrClass::Syntax, line_after_run());
        }
        break;
      }
      default: break;
    }
  }
}

bool Checker::prefix_parses(const std::vector<Token>& toks, size_t s, uint32_t end, bool body,
                   uint32_t* error_at, std::optional<size_t> from) const {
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
  // A decorator's line: the definition it decorates is still to come.
  if (!body && toks[s].type == Tok::Op && tx(s) == "@") {
    text.append(indent_of(s));
    text += "def _(): pass\n";
  }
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

void Checker::unexpected_indent(const std::vector<Token>& toks, size_t i) {
  const Token& t = toks[i];
  if (first && first->pos < t.start) return;
  // A try statement whose body ends just before the indent: Python's parser names the missing
  // clause there before it fails on the indent.
  if (first && first->pos == t.start && first->msg == kTryWithoutClause) return;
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

void Checker::try_clauses(const std::vector<Token>& toks, size_t i) {
  auto tx = [&](size_t k) { return src_.substr(toks[k].start, toks[k].end - toks[k].start); };
  if (i + 1 >= toks.size() || toks[i + 1].type != Tok::Op || tx(i + 1) != ":") return;
  size_t k = i + 2;
  if (k < toks.size() && toks[k].type == Tok::Newline) {
    if (k + 1 >= toks.size() || toks[k + 1].type != Tok::Indent) return;  // reported as a missing block
    int depth = 0;
    for (k = k + 1; k < toks.size(); ++k) {
      if (toks[k].type == Tok::Indent) {
        // An indent in the body where no block opens: Python's parser fails on it, before it
        // asks for a clause; that error is the indent's own.
        if (depth > 0 && !(toks[k - 1].type == Tok::Newline && toks[k - 2].type == Tok::Op && tx(k - 2) == ":"))
          return;
        ++depth;
      }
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
  if (j >= toks.size()) return;  // the tokenizer stopped at an error of its own, which comes first
  bool at_end = toks[j].type == Tok::EndMarker;
  // A body that ends inside a bracket the text leaves open: Python's parser fails in the bracket
  // (or reports it never closed) before it asks for a clause.
  if (at_end) {
    if (!open_at_end_) {  // found once, when first needed
      std::optional<uint32_t> outermost;
      size_t depth = 0;
      for (const Token& t : toks)
        if (t.type == Tok::Op && t.end == t.start + 1) {
          const char c = src_[t.start];
          if (c == '(' || c == '[' || c == '{') {
            if (depth++ == 0) outermost = t.start;
          } else if ((c == ')' || c == ']' || c == '}') && depth > 0 && --depth == 0) {
            outermost.reset();
          }
        }
      open_at_end_ = outermost;
    }
    if (*open_at_end_ && **open_at_end_ > toks[i].start) return;
  }
  ErrorInfo e;
  e.msg = kTryWithoutClause;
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

bool Checker::is_bytes_token(std::string_view tx) {
  for (char c : tx) {
    if (c == '\'' || c == '"') return false;
    if ((c | 0x20) == 'b') return true;
  }
  return false;
}

bool Checker::statement_start(const std::vector<Token>& toks, size_t i) const {
  if (i == 0) return true;
  const Token& p = toks[i - 1];
  if (p.type == Tok::Newline || p.type == Tok::Indent || p.type == Tok::Dedent) return true;
  std::string_view tx = src_.substr(p.start, p.end - p.start);
  return p.type == Tok::Op && (tx == ";" || tx == ":");
}

std::optional<size_t> Checker::previous_sibling(const std::vector<Token>& toks, size_t s) const {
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

bool Checker::clause_continues(const std::vector<Token>& toks, size_t s, std::string_view w) const {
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

std::optional<std::string> Checker::block_opener(const std::vector<Token>& toks, size_t colon, size_t* header) const {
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

}  // namespace corvantis::code_gen::pyast::detail
