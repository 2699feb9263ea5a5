// Bounds on the grammar's error recovery, which on text it cannot parse costs hundreds of bytes
// and microseconds per byte where Python stops at the first error: chains that nest without
// brackets are shown shortened, runs of an operator that valid Python never repeats are cut
// where Python fails in them, and a long text with an error is judged by prefixes of it.
//
// Threads: pure functions of their arguments; settle_in_prefixes parses with this thread's parser.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "corvantis/code_gen/pyast_internal.hpp"
#include "corvantis/code_gen/pyast_parse_internal.hpp"
#include "corvantis/code_gen/pyast_tree_internal.hpp"

namespace corvantis::code_gen::pyast::detail {
namespace {

// Chains that nest without brackets ("- - - 1", "not not x", "2**2**2", "lambda: lambda: 1",
// "a if b else a if b else c") make the grammar's tree one level deeper per link, at hundreds of
// bytes per link, and a chain much longer than Python's depth limit can only end in the depth
// error the walk finds where it enters the chain, or in an error elsewhere in the text. The
// grammar is shown such a chain with the links past kChainKept blanked out (the last link
// kept): the tree it builds of the shorter chain is still past the limit at the same place, so
// the walk finds the depth there as before, and every text around the chain is seen unchanged. Only a chain followed by the start of an operand is
// shortened: one that is not ends in a syntax error the shortened chain could place elsewhere.
constexpr size_t kChainKept = 2 * static_cast<size_t>(detail::kMaxTreeDepth);
constexpr size_t kRunKept = 16;

}  // namespace

void shorten_nesting_chains(const std::vector<Token>& ts, std::string_view src,
                            const std::vector<std::pair<uint32_t, uint32_t>>& shifts, std::string& shown,
                            std::optional<uint32_t> stray) {
  auto tx = [&](size_t k) { return src.substr(ts[k].start, ts[k].end - ts[k].start); };
  auto op = [&](size_t k, std::string_view w) { return ts[k].type == Tok::Op && tx(k) == w; };
  auto word = [&](size_t k, std::string_view w) { return ts[k].type == Tok::Name && tx(k) == w; };
  // A one-token operand: a number, a string or a name that is not a reserved word.
  auto operand = [&](size_t k) {
    if (ts[k].type == Tok::Number || ts[k].type == Tok::String) return true;
    if (ts[k].type != Tok::Name) return false;
    const std::string_view w = tx(k);
    return !detail::is_keyword(w) || w == "None" || w == "True" || w == "False";
  };
  auto operand_start = [&](size_t k) { return operand(k) || op(k, "(") || op(k, "[") || op(k, "{"); };
  auto unary = [&](size_t k) { return op(k, "-") || op(k, "+") || op(k, "~"); };
  // The length in tokens of a chain link starting at k, or 0. Links of one chain have one shape.
  enum class Link { Unary, Not, Await, Power, Lambda, Conditional };
  auto link = [&](size_t k, Link kind) -> size_t {
    switch (kind) {
      case Link::Unary: return unary(k) ? 1 : 0;
      case Link::Not: return word(k, "not") ? 1 : 0;
      case Link::Await: return word(k, "await") ? 1 : 0;
      case Link::Power: return k + 1 < ts.size() && operand(k) && op(k + 1, "**") ? 2 : 0;
      case Link::Lambda: return k + 1 < ts.size() && word(k, "lambda") && op(k + 1, ":") ? 2 : 0;
      case Link::Conditional:
        return k + 3 < ts.size() && operand(k) && word(k + 1, "if") && operand(k + 2) && word(k + 3, "else") ? 4 : 0;
    }
    return 0;
  };
  constexpr Link kinds[] = {Link::Unary, Link::Not, Link::Await, Link::Power, Link::Lambda, Link::Conditional};
  for (size_t k = 0; k < ts.size();) {
    size_t advanced = 1;
    // A run of one operator that valid Python never repeats ("* *", "** **", ", ,", "@ @", more
    // than two ":", and ". ." outside the dots of a relative import) makes the text fail within
    // the run's first tokens; the grammar, whose recovery costs hundreds of bytes per token of
    // such a run, is shown only the run's first kRunKept tokens and its last.
    const bool import_dots = k > 0 && (word(k - 1, "from") || op(k - 1, "..."));
    if (op(k, "*") || op(k, "**") || op(k, ",") || op(k, "@") || op(k, ":") || (op(k, ".") && !import_dots)) {
      size_t end = k;
      while (end < ts.size() && ts[end].type == Tok::Op && tx(end) == tx(k)) ++end;
      // Where a character no token starts with ('$') follows the run, the error reported can
      // depend on the run's full length: such a run is shown whole.
      const bool stray_after = stray && *stray >= ts[k].start;
      if (end - k > kRunKept + 1 && !stray_after) {
        for (size_t j = k + kRunKept; j + 1 < end; ++j)
          for (uint32_t p = ts[j].start; p < ts[j].end; ++p) shown[to_shown(shifts, p)] = ' ';
      }
      k = end;
      continue;
    }
    for (const Link kind : kinds) {
      const size_t width = link(k, kind);
      if (width == 0) continue;
      size_t links = 0, end = k;
      while (end < ts.size() && link(end, kind) == width) {
        end += width;
        ++links;
      }
      advanced = end - k;
      if (links <= kChainKept + 1 || end >= ts.size() || !operand_start(end)) break;
      // Blank the links after the first kChainKept, all but the last.
      for (size_t j = k + kChainKept * width; j < end - width; ++j)
        for (uint32_t p = ts[j].start; p < ts[j].end; ++p) shown[to_shown(shifts, p)] = ' ';
      break;
    }
    k += advanced;
  }
}

// A run of one operator that valid Python never repeats (see shorten_nesting_chains) fails
// within its first three tokens, wherever the grammar's recovery places the error: Python's
// parser takes as many of the run's tokens as can continue the text before it (one "*" after an
// operand or as a star, a subscript's "::", ...) and fails on the next. Runs of three tokens or
// more are placed so (two ":" can be valid); the grammar's recovery on shorter ones stays local.

std::optional<RunFailure> first_operator_run(const std::vector<Token>& ts, std::string_view src) {
  auto tx = [&](size_t k) { return src.substr(ts[k].start, ts[k].end - ts[k].start); };
  auto op = [&](size_t k, std::string_view w) { return ts[k].type == Tok::Op && tx(k) == w; };
  auto ends_operand = [&](size_t k) {
    if (ts[k].type == Tok::Number || ts[k].type == Tok::String) return true;
    if (ts[k].type == Tok::Name) {
      const std::string_view w = tx(k);
      return !detail::is_keyword(w) || w == "None" || w == "True" || w == "False";
    }
    return op(k, ")") || op(k, "]") || op(k, "}") || op(k, "...");
  };
  struct Bracket {
    char kind;
    bool after_operand;  // a call's "(", a subscript's "["
    bool parameters;     // the "(" of "def name("
  };
  // Valid text has no such run: the brackets are followed only from the start of the logical
  // line holding one.
  for (size_t k = 0; k + 2 < ts.size(); ++k) {
    if (ts[k].type != Tok::Op || ts[k + 1].type != Tok::Op || ts[k + 2].type != Tok::Op) continue;
    const std::string_view w = tx(k);
    if (tx(k + 1) != w || tx(k + 2) != w) continue;
    if (!(w == "*" || w == "**" || w == "," || w == "@" || w == ":" || w == ".")) continue;
    // The dots of a relative import.
    if (w == "." && k > 0 && ((ts[k - 1].type == Tok::Name && tx(k - 1) == "from") || op(k - 1, "..."))) {
      while (k + 1 < ts.size() && op(k + 1, ".")) ++k;
      continue;
    }
    size_t statement = k;
    while (statement > 0 && ts[statement - 1].type != Tok::Newline && ts[statement - 1].type != Tok::Indent &&
           ts[statement - 1].type != Tok::Dedent)
      --statement;
    std::vector<Bracket> brackets;
    for (size_t j = statement; j < k; ++j) {
      if (ts[j].type != Tok::Op) continue;
      const std::string_view b = tx(j);
      if (b == "(" || b == "[" || b == "{") {
        const bool after = j > 0 && ends_operand(j - 1);
        brackets.push_back({b[0], after, after && b[0] == '(' && j >= 2 && ts[j - 2].type == Tok::Name && tx(j - 2) == "def"});
      } else if ((b == ")" || b == "]" || b == "}") && !brackets.empty()) {
        brackets.pop_back();
      }
    }
    size_t end = k;
    while (end < ts.size() && ts[end].type == Tok::Op && tx(end) == w) ++end;
    // How many of the run's tokens continue the text before it.
    const Bracket inner = brackets.empty() ? Bracket{0, false, false} : brackets.back();
    const bool operand = k > 0 && ends_operand(k - 1);
    const bool opens = k > 0 && (op(k - 1, "(") || op(k - 1, "[") || op(k - 1, "{") || op(k - 1, ","));
    const bool after_lambda = k > 0 && ts[k - 1].type == Tok::Name && tx(k - 1) == "lambda";
    size_t taken = 0;
    if (inner.parameters)
      taken = (w == "*" || w == "**") ? (opens ? 1 : 0) : (w == ":" || w == ",") && operand ? 1 : 0;
    else if (w == ":")
      taken = inner.kind == '[' && inner.after_operand ? 2
              : inner.kind == '(' || inner.kind == '['     ? 0
              : (operand || after_lambda || inner.kind == 0) ? 1
                                                             : 0;
    else if (operand)
      taken = 1;
    else if (w == "*")
      taken = k > 0 && ts[k - 1].type == Tok::Op && !opens && !op(k - 1, "=") && !op(k - 1, ":") ? 0 : 1;
    else if (w == "**")
      taken = ((inner.kind == '(' && inner.after_operand) || inner.kind == '{') && opens ? 1 : 0;
    return RunFailure{k + taken, statement, end};
  }
  return std::nullopt;
}

namespace {

// Whether a top-level clause starting with `clause` can continue the compound statement whose
// last clause started with `last` (an if's else, a try's finally, ...).
bool continues(std::string_view clause, std::string_view last) {
  if (clause == "elif") return last == "if" || last == "elif";
  if (clause == "else")
    return last == "if" || last == "elif" || last == "for" || last == "while" || last == "except" || last == "async";
  if (clause == "except") return last == "try" || last == "except";
  if (clause == "finally") return last == "try" || last == "except" || last == "else";
  return false;
}

bool opens_bracket(std::string_view w) { return w == "(" || w == "[" || w == "{"; }
bool closes_bracket(std::string_view w) { return w == ")" || w == "]" || w == "}"; }

// Tokens before which a prefix may end (their indexes): the first token of a logical line, not
// the first of its block, that does not continue the statement before it at its indentation (a
// clause such as else or except that statement can take; the statement after a decorator); and
// inside a logical line holding a simple statement, the token after a ';' or a ',' and the first
// token of each further physical line that follows an operand (neither a closing bracket). A block cut there ends early
// and still holds whole statements; a simple statement cut there ends with the token before the
// cut and is closed by closing its open brackets.
std::vector<uint32_t> prefix_cuts(const std::vector<Token>& ts, std::string_view src) {
  std::vector<uint32_t> out;
  auto tx = [&](size_t k) { return src.substr(ts[k].start, ts[k].end - ts[k].start); };
  size_t line_first = 0;  // first token of the current logical line
  bool simple = false;    // whether that line holds a simple statement (compound headers are left whole)
  // Per open indentation, outermost first: its column and the first word of its last line.
  std::vector<std::pair<int, std::string_view>> levels;
  auto simple_line = [&](size_t k) {
    if (ts[k].type == Tok::Op) return tx(k) != "@";
    if (ts[k].type != Tok::Name) return true;
    static constexpr std::string_view kCompound[] = {"if",   "elif",  "else",  "for",   "while", "try",  "except",
                                                     "finally", "with", "def", "class", "async", "match", "case"};
    return std::find(std::begin(kCompound), std::end(kCompound), tx(k)) == std::end(kCompound);
  };
  if (!ts.empty()) {
    levels.emplace_back(ts[0].col, tx(0));
    simple = simple_line(0);
  }
  for (size_t k = 1; k < ts.size(); ++k) {
    const Tok before = ts[k - 1].type;
    if (ts[k].type == Tok::Dedent || ts[k].type == Tok::Newline || ts[k].type == Tok::Indent) continue;
    if (ts[k].type == Tok::EndMarker) break;
    if (before != Tok::Newline && before != Tok::Dedent && before != Tok::Indent) {
      const bool separated = ts[k - 1].type == Tok::Op && (tx(k - 1) == ";" || tx(k - 1) == ",");
      // A line that starts after an operand ends where an expression may end.
      const bool operand_ends = ts[k - 1].type == Tok::Number || ts[k - 1].type == Tok::String ||
                                (ts[k - 1].type == Tok::Name && !detail::is_keyword(tx(k - 1))) ||
                                (ts[k - 1].type == Tok::Op && closes_bracket(tx(k - 1)));
      if (simple && (separated || (operand_ends && ts[k].line != ts[k - 1].line)) &&
          !(ts[k].type == Tok::Op && closes_bracket(tx(k))))
        out.push_back(static_cast<uint32_t>(k));
      continue;
    }
    const size_t prev_first = line_first;
    line_first = k;
    simple = simple_line(k);
    const int col = ts[k].col;
    while (!levels.empty() && levels.back().first > col) levels.pop_back();
    const bool block_start = levels.empty() || levels.back().first != col;
    const std::string_view last = block_start ? std::string_view() : levels.back().second;
    if (block_start) levels.emplace_back(col, tx(k));
    else levels.back().second = tx(k);
    if (block_start || before == Tok::Indent) continue;
    if (ts[prev_first].type == Tok::Op && tx(prev_first) == "@") continue;
    if (ts[k].type == Tok::Name && continues(tx(k), last)) continue;
    out.push_back(static_cast<uint32_t>(k));
  }
  return out;
}

// What closes a prefix ending before token `cut`: the brackets open there, a line break, and a
// "finally: pass" clause for every try statement whose body is open there (innermost first, at
// the try's own indentation), which the rest of the text would otherwise complete. A cut inside
// a bracket the whole text leaves open (`left_open`, its position) keeps that bracket and those
// around it open, as the rest of the text does: only brackets opened after it are closed, and
// no clause is added (it would stand inside the bracket).
std::string prefix_closers(const std::vector<Token>& ts, std::string_view src, size_t cut,
                           std::optional<uint32_t> left_open) {
  auto tx = [&](size_t k) { return src.substr(ts[k].start, ts[k].end - ts[k].start); };
  std::string brackets;
  size_t kept = 0;  // how many of the open brackets stay open
  std::vector<std::optional<size_t>> blocks;  // per open indented block: the try it is the body of
  size_t line_first = 0;
  bool line_start = true;
  for (size_t j = 0; j < cut; ++j) {
    switch (ts[j].type) {
      case Tok::Indent:
        blocks.push_back(ts[line_first].type == Tok::Name && tx(line_first) == "try" ? std::optional<size_t>(line_first)
                                                                                     : std::nullopt);
        continue;
      case Tok::Dedent:
        if (!blocks.empty()) blocks.pop_back();
        continue;
      case Tok::Newline:
        line_start = true;
        continue;
      case Tok::Op:
        if (opens_bracket(tx(j))) {
          brackets += tx(j) == "(" ? ')' : tx(j) == "[" ? ']' : '}';
          if (left_open && ts[j].start == *left_open) kept = brackets.size();
        } else if (closes_bracket(tx(j)) && !brackets.empty()) {
          brackets.pop_back();
        }
        break;
      default:
        break;
    }
    if (line_start) line_first = j;
    line_start = false;
  }
  std::string out(brackets.rbegin(), brackets.rend() - static_cast<std::ptrdiff_t>(std::min(kept, brackets.size())));
  out += '\n';
  if (kept > 0) return out;
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
    if (!*it) continue;
    const uint32_t at = ts[**it].start;
    const size_t line_start_pos = at == 0 ? 0 : src.rfind('\n', at - 1) + 1;
    out.append(src.substr(line_start_pos, at - line_start_pos));
    out += "finally: pass\n";
  }
  return out;
}

}  // namespace

namespace {

// Parses the prefix ending before token `c` (at `cut`) with the bracket `unclosed` left open and
// throws the bracket's error where that prefix settles it; returns otherwise.
void settle_left_open(const std::string& src, const std::vector<Token>& ts, size_t c, uint32_t cut,
                      const ErrorInfo& unclosed, int settle_line) {
  try {
    parse_text(src.substr(0, cut) + prefix_closers(ts, src, c, unclosed.pos), Options{.prefixes = false, .build = false});
  } catch (const SyntaxError& err) {
    const bool bracket = err.lineno() == unclosed.line && err.offset() == unclosed.col && err.msg() == unclosed.msg;
    if (bracket && settle_line > unclosed.line) throw;
  } catch (const RecursionError&) {
  }
}

}  // namespace

// See pyast_parse_internal.hpp for how a long text is judged by its prefixes.
void settle_in_prefixes(const std::string& src, const std::vector<Token>& ts, uint32_t failed_by,
                        const std::optional<ErrorInfo>& unclosed) {
  const std::vector<uint32_t> cuts = prefix_cuts(ts, src);
  size_t want = 0;
  for (size_t e = kPrefixMargin; e < cuts.size(); ++e) {
    const Token& settle = ts[cuts[e - kPrefixMargin]];
    const size_t c = cuts[e];
    const Tok before = ts[c - 1].type;
    const uint32_t cut = before == Tok::Newline || before == Tok::Indent || before == Tok::Dedent ? ts[c].start : ts[c - 1].end;
    if (settle.start < failed_by || cut < want) continue;
    want = size_t{cut} * kPrefixGrowth;
    // Settled when it lies before the settling cut: on an earlier line, or earlier on its line.
    const size_t line_start = settle.start == 0 ? 0 : src.rfind('\n', settle.start - 1) + 1;
    const int settle_col = static_cast<int>(settle.start - line_start) + 1;
    auto settled = [&](const SyntaxError& err) {
      return err.lineno() > 0 && (err.lineno() < settle.line || (err.lineno() == settle.line && err.offset() > 0 &&
                                                                 err.offset() < settle_col));
    };
    bool region = false;
    try {
      parse_text(src.substr(0, cut) + prefix_closers(ts, src, c, std::nullopt),
                 Options{.prefixes = false, .build = false, .region_error = &region});
    } catch (const SyntaxError& err) {
      if (!settled(err)) continue;
      if (unclosed && err.lineno() > unclosed->line) detail::throw_error(*unclosed);
      // Closed at the cut, the bracket the text leaves open can make a region the grammar
      // could not parse start on the bracket's line or before it, where Python's parser may
      // fail only on a later line (and so report the bracket). The same prefix with that
      // bracket left open, as the rest of the text leaves it, reports the bracket (as the
      // whole text would) where it settles that: the bracket is its error also where its
      // parser reads to its end without failing, so only a cut on a later line than the
      // bracket's settles it. Any other error of that prefix leaves the closed prefix's.
      if (region && unclosed && cut > unclosed->pos && err.lineno() <= unclosed->line)
        settle_left_open(src, ts, c, cut, *unclosed, settle.line);
      throw;
    } catch (const RecursionError&) {
      // Python reports a syntax error anywhere in the text before a nesting too deep: not settled.
    }
  }
}

}  // namespace corvantis::code_gen::pyast::detail
