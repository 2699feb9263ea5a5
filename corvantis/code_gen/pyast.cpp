// Parsing: tree-sitter builds the tree, the strictness pass rejects what Python 3.11 rejects,
// and the statements and expressions the scans read are taken out of the tree. This unit runs
// the steps in order: it shows the text to the grammar (newlines, continuation lines and the
// few spellings the grammar cannot take as written), runs the token and tree checks, and
// chooses among the tokenizer's and the parser's errors the one Python raises first. What keeps
// the grammar's error recovery within bounds (chains and operator runs shown shortened, long
// texts with errors judged by their prefixes) is in pyast_recovery.cpp.
//
// Threads: parse() may run on any number of threads at once; each uses its own parser.
#include "corvantis/code_gen/pyast.hpp"

#include <tree_sitter/api.h>

#include <algorithm>
#include <iterator>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvantis/code_gen/pyast_check_internal.hpp"
#include "corvantis/code_gen/pyast_internal.hpp"
#include "corvantis/code_gen/pyast_parse_internal.hpp"
#include "corvantis/code_gen/pyast_tree_internal.hpp"

namespace corvantis::code_gen::pyast {

using detail::Builder;
using detail::Checker;
using detail::ChildTable;
using detail::ErrClass;
using detail::ErrorInfo;
using detail::expressions_need_checking;
using detail::Grammar;
using detail::grammar;
using detail::parse_text;
using detail::ParserDeleter;
using detail::thread_parser;
using detail::to_shown;
using detail::to_source;
using detail::Tok;
using detail::Token;
using detail::TreeDeleter;

std::optional<ErrorInfo> detail::Checker::result() const {
  // An unexpected indent after a line the grammar already failed on is not the first error.
  // Where the text before the indent parses (the indent is settled), a region the grammar's
  // recovery starts earlier is only where it went back to: Python's parser fails on the indent.
  if (region && first && first->msg == "unexpected indent" && !first->settled && region->pos < first->anchor)
    return region;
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

namespace {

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

// Inside the innermost bracket left open at the end of the text, the first keyword no
// expression holds ("import", "try", "def", ...): Python's parser fails there at the latest.
// Returns its token.
std::optional<size_t> statement_keyword_in_open_bracket(const std::vector<Token>& toks, std::string_view src,
                                                        uint32_t open_pos) {
  static constexpr std::string_view kStatementOnly[] = {"import", "def",    "class",  "return", "pass",   "break",
                                                        "continue", "raise", "global", "nonlocal", "del", "assert",
                                                        "while",  "try",    "except", "finally", "elif", "with"};
  for (size_t k = 0; k < toks.size(); ++k) {
    if (toks[k].start <= open_pos || toks[k].type != Tok::Name) continue;
    const std::string_view w = src.substr(toks[k].start, toks[k].end - toks[k].start);
    if (std::find(std::begin(kStatementOnly), std::end(kStatementOnly), w) != std::end(kStatementOnly)) return k;
  }
  return std::nullopt;
}

// Where a tree the grammar marked with an error fails, when no check placed the error: a
// missing hidden token (a line break between two statements on one line) is not visible as a
// node, so the innermost node holding the error is found and, among its children, the first
// one that starts on the line where the previous one ended. Returns a shown position.
uint32_t hidden_error_pos(TSNode root) {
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
  return pos;
}

// The grammar reads the text in chunks of this size, so that how far it has read is known.
constexpr uint32_t kReadChunk = uint32_t{1} << 10;

}  // namespace
}  // namespace corvantis::code_gen::pyast

extern "C" size_t* corvantis_python_recovery_flag(void);

namespace corvantis::code_gen::pyast {
namespace {

thread_local uint64_t t_grammar_parses = 0;

// The shown text as the grammar reads it, in chunks; `furthest` is the end of the furthest
// chunk handed out.
struct ChunkedInput {
  const char* text;
  uint32_t size;
  uint32_t furthest = 0;
  static const char* read(void* payload, uint32_t byte, TSPoint, uint32_t* bytes_read) {
    auto* in = static_cast<ChunkedInput*>(payload);
    if (byte >= in->size) {
      *bytes_read = 0;
      return "";
    }
    *bytes_read = std::min(kReadChunk, in->size - byte);
    in->furthest = std::max(in->furthest, byte + *bytes_read);
    return in->text + byte;
  }
};

// Parses the first `size` bytes of `shown`, stopping at the grammar's first error recovery:
// returns null when stopped, with the parser reset and *read_up_to set to where the grammar
// had read by then (the first error lies before it).
TSTree* parse_until_recovery(TSParser* parser, const std::string& shown, uint32_t size, uint32_t* read_up_to) {
  size_t* flag = corvantis_python_recovery_flag();
  *flag = 0;
  ts_parser_set_cancellation_flag(parser, flag);
  ChunkedInput in{shown.data(), size};
  ++t_grammar_parses;
  TSTree* tree = ts_parser_parse(parser, nullptr, TSInput{&in, ChunkedInput::read, TSInputEncodingUTF8});
  ts_parser_set_cancellation_flag(parser, nullptr);
  *flag = 0;
  if (!tree) ts_parser_reset(parser);
  *read_up_to = in.furthest;
  return tree;
}

// Where the grammar fails in the text before the logical line holding the token at `pos`, with
// the blocks open there left open; nullopt where that text parses.
std::optional<uint32_t> error_before_line_of(const Checker& chk, const std::vector<Token>& ts, std::string_view src,
                                             uint32_t pos) {
  auto tx = [&](size_t k) { return src.substr(ts[k].start, ts[k].end - ts[k].start); };
  size_t k = 0;
  while (k < ts.size() && ts[k].start < pos) ++k;
  size_t statement = k;
  while (statement > 0 && ts[statement - 1].type != Tok::Newline && ts[statement - 1].type != Tok::Indent &&
         ts[statement - 1].type != Tok::Dedent)
    --statement;
  if (statement == 0 || statement >= ts.size()) return std::nullopt;
  size_t last = statement - 1;  // the first token of the logical line before
  while (last > 0 && ts[last].type != Tok::Newline) --last;
  while (last > 0 && ts[last - 1].type != Tok::Newline && ts[last - 1].type != Tok::Indent &&
         ts[last - 1].type != Tok::Dedent)
    --last;
  // After a decorator only a definition or another decorator may come.
  if (ts[last].type == Tok::Op && tx(last) == "@" &&
      !(ts[statement].type == Tok::Name && (tx(statement) == "def" || tx(statement) == "class" || tx(statement) == "async")) &&
      !(ts[statement].type == Tok::Op && tx(statement) == "@"))
    return ts[statement].start;
  uint32_t at = 0;
  if (chk.prefix_parses(ts, last, ts[statement].start, false, &at, statement)) return std::nullopt;
  return at;
}

// Where the tokens of a text the tokenizer stopped in end, when they end at the start of a
// line (after a line break and the dedents before the line's error).
std::optional<uint32_t> line_start_before_error(const std::vector<Token>& ts) {
  size_t from = ts.size();
  while (from > 0 && ts[from - 1].type == Tok::Dedent) --from;
  if (from == 0) return 0;
  if (ts[from - 1].type != Tok::Newline) return std::nullopt;
  return ts[from - 1].end;
}

// Whether the text before the tokenizer stopped at an error parses with the blocks open there
// left open (a try given a clause, a header its body): Python's parser then reaches the error.
bool tokenized_text_parses(const Checker& chk, const std::vector<Token>& ts) {
  size_t from = ts.size();
  while (from > 0 && ts[from - 1].type == Tok::Dedent) --from;
  if (from == 0) return true;
  if (ts[from - 1].type != Tok::Newline) return false;
  size_t s = from - 1;
  while (s > 0 && ts[s - 1].type != Tok::Newline && ts[s - 1].type != Tok::Indent && ts[s - 1].type != Tok::Dedent) --s;
  if (s == from - 1) return true;
  const bool header = from >= 2 && ts[from - 2].type == Tok::Op && ts[from - 2].end - ts[from - 2].start == 1 &&
                      chk.source_char(ts[from - 2].start) == ':';
  return chk.prefix_parses(ts, s, ts[from - 1].end, header, nullptr, from);
}

}  // namespace

namespace detail {

Module parse_text(std::string_view source, const Options& opt) {
  const bool check_whole_tree = opt.check_whole_tree;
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
  if (!toks.continuation_lines.empty() || !toks.backslash_lines.empty()) {
    std::string out;
    out.reserve(src.size() + 64);
    size_t from = 0;
    uint32_t added = 0;
    // The scanner also counts the blanks of every line of a statement's indentation continued
    // by backslashes, where Python takes the column its own way: the lines before the
    // statement's are shown blank, and the statement's line with its indentation written out
    // in blanks to Python's column (a form feed, which the scanner counts from, before them
    // where the line has more characters of indentation than that).
    size_t next_backslash = 0;
    auto backslash_lines_before = [&](size_t pos) {
      for (; next_backslash < toks.backslash_lines.size() && toks.backslash_lines[next_backslash].start < pos;
           ++next_backslash) {
        const auto& bl = toks.backslash_lines[next_backslash];
        out.append(src, from, bl.start - from);
        const size_t last_line = src.rfind('\n', bl.content - 1) + 1;
        for (size_t q = bl.start; q < last_line; ++q) out += src[q] == '\\' ? ' ' : src[q];
        from = last_line;
        if (bl.col < 0) continue;
        const size_t chars = bl.content - last_line;
        const size_t want = static_cast<size_t>(bl.col);
        if (chars > want) {
          out.append(chars - want - 1, ' ');
          out += '\f';
        }
        out.append(std::min(chars, want), ' ');
        from = bl.content;
        if (chars < want) {
          out.append(want - chars, ' ');
          added += static_cast<uint32_t>(want - chars);
          shifts.emplace_back(static_cast<uint32_t>(out.size()), added);
        }
      }
    };
    for (const auto& [start, want] : toks.continuation_lines) {
      backslash_lines_before(start);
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
    backslash_lines_before(src.size());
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
  if (opt.shorten_chains)
    shorten_nesting_chains(toks.tokens, src, shifts, shown,
                           toks.soft_error ? std::optional<uint32_t>(toks.soft_error->pos) : std::nullopt);
  // In an arena scope the parser is made for this parse and its tree is dropped with the arena;
  // the parser itself is still deleted, inside the scope, since the grammar's scanner keeps its
  // own state on the C heap and frees it only then. Otherwise the thread's parser is reused and
  // the tree deleted.
  detail::TreeArena arena(shown.size());
  std::unique_ptr<TSParser, ParserDeleter> own_parser(arena.active() ? ts_parser_new() : nullptr);
  TSParser* parser = arena.active() ? own_parser.get() : thread_parser();
  if (arena.active() && (!parser || !ts_parser_set_language(parser, g.lang)))
    throw utils::Error("the Python parser could not be set up");
  ChildTable table(shown.size());
  Builder b(shown, g, &table);
  Checker chk(src, g, b, &shifts, &table);
  chk.tokens(toks.tokens);
  // The first long run of an operator that never repeats: where the text before its statement
  // parses, Python's parser fails in the run; where it does not, before it, and the grammar
  // (whose recovery from the run can reach back over earlier statements) is shown the text
  // before the run's statement only.
  std::optional<ErrorInfo> run_error;
  std::optional<uint32_t> before_run;
  if (const std::optional<RunFailure> run = first_operator_run(toks.tokens, src)) {
    const Token& f = toks.tokens[run->at];
    size_t last = run->statement;  // the first token of the logical line before the run's
    if (last > 0) {
      --last;
      while (last > 0 && toks.tokens[last].type != Tok::Newline) --last;
      while (last > 0 && toks.tokens[last - 1].type != Tok::Newline && toks.tokens[last - 1].type != Tok::Indent &&
             toks.tokens[last - 1].type != Tok::Dedent)
        --last;
    }
    if (run->statement == 0 ||
        chk.prefix_parses(toks.tokens, last, toks.tokens[run->statement].start, false, nullptr, run->statement)) {
      ErrorInfo e;
      e.msg = "invalid syntax";
      e.pos = f.start;
      e.line = f.line;
      e.col = f.col;
      e.settled = true;
      e.anchor = f.start;
      run_error = e;
      chk.settle(e);
      // Python reads nothing of the run after that token: the grammar is shown it blank.
      for (size_t j = run->at + 1; j < run->end; ++j)
        for (uint32_t p = toks.tokens[j].start; p < toks.tokens[j].end; ++p) shown[to_shown(shifts, p)] = ' ';
    } else {
      before_run = toks.tokens[run->statement].start;
    }
  }

  // A syntax error of the tokenizer (brackets nested more than 200 deep, a string left open)
  // is reported unless an unexpected indent comes before it: no error the tree could show
  // replaces it (see the order below). Such a text is refused without building its tree, whose
  // cost on hopeless text (half a million open brackets, a megabyte of unterminated string)
  // runs to hundreds of bytes per byte; where an unexpected indent comes first, the tree is
  // built of the text before the tokenizer's error only, which holds every error that can
  // still come first.
  size_t grammar_sees = shown.size();
  if (const auto& H = toks.hard_error; H && H->cls == ErrClass::Syntax && H->overrides) {
    const std::optional<ErrorInfo>& soft = toks.soft_error;
    const std::optional<ErrorInfo>& early = soft && (!chk.first || soft->pos < chk.first->pos) ? soft : chk.first;
    if (!early || early->cls != ErrClass::Indentation || early->msg != "unexpected indent" || early->pos > H->pos)
      detail::throw_error(*H);
    grammar_sees = std::min<size_t>(shown.size(), to_shown(shifts, H->pos));
  }
  // A tokenizer error that only the parser's reaching it raises, at the start of a line (an
  // error of indentation, a backslash there not ending its line): Python's parser reads
  // nothing after it, and the grammar is shown the lines before it only.
  if (const auto& H = toks.hard_error; H && !H->overrides) {
    if (const std::optional<uint32_t> cut = line_start_before_error(toks.tokens))
      grammar_sees = std::min<size_t>(grammar_sees, to_shown(shifts, *cut));
  }
  if (before_run) grammar_sees = std::min<size_t>(grammar_sees, to_shown(shifts, *before_run));
  // The token scan needs the whole token stream: after a tokenizer error the walk checks all.
  const bool tokens_complete = !toks.hard_error && !toks.soft_error && !toks.unclosed;
  TSTree* raw = nullptr;
  // A bracket left open at the end is no obstacle: Python reports it only where its parser
  // reads on to the end of the text, or fails on a later line than the bracket's.
  if (!toks.hard_error && !toks.soft_error && opt.prefixes && shown.size() > kWatchedFrom) {
    uint32_t read_up_to = 0;
    raw = parse_until_recovery(parser, shown, static_cast<uint32_t>(grammar_sees), &read_up_to);
    if (!raw) settle_in_prefixes(src, toks.tokens, to_source(shifts, read_up_to), toks.unclosed);
  }
  if (!raw) {
    ++t_grammar_parses;
    raw = ts_parser_parse_string(parser, nullptr, shown.data(), static_cast<uint32_t>(grammar_sees));
  }
  if (!raw) throw utils::Error("the Python parser could not parse the text");
  std::unique_ptr<TSTree, TreeDeleter> tree(raw, TreeDeleter{!arena.active()});
  TSNode root = ts_tree_root_node(raw);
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
  // A tokenizer error that only the parser's reaching it raises (indentation, a backslash not
  // ending its line) stops the tokens where the blocks around it are still open: a try among
  // them has no clause yet, and the grammar, shown the text from there on, fails on the try.
  // Python's parser fails on the error itself where the text before it parses.
  if (H && !H->overrides && p_is_region && tokenized_text_parses(chk, toks.tokens))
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
    // The same for a keyword no expression holds, on the bracket's line, where nothing before
    // it failed: the grammar's region then starts on that line, or before it (at a block
    // around the bracket) where the text before the bracket's line parses.
    auto keyword = statement_keyword_in_open_bracket(toks.tokens, src, toks.unclosed->pos);
    if (keyword && toks.tokens[*keyword].line == toks.unclosed->line &&
        (!P || P->pos >= toks.tokens[*keyword].start || (p_is_region && P->line == toks.unclosed->line) ||
         (p_is_region && P->line < toks.unclosed->line &&
          !error_before_line_of(chk, toks.tokens, src, toks.unclosed->pos)))) {
      const Token& w = toks.tokens[*keyword];
      const size_t line_start = src.rfind('\n', w.start == 0 ? 0 : w.start - 1);
      const uint32_t col = w.start - static_cast<uint32_t>(line_start == std::string::npos ? 0 : line_start + 1) + 1;
      throw SyntaxError("invalid syntax", w.line, static_cast<int>(col));
    }
  }
  if (toks.unclosed && p_is_region && P->line <= toks.unclosed->line && P->pos < toks.unclosed->pos &&
      chk.region_end > toks.unclosed->pos) {
    // A region the grammar could not parse that starts before the open bracket's line and
    // reaches past the bracket (a compound statement around both): Python fails before the
    // bracket's line where the text before that line does not parse, else after the bracket.
    if (const std::optional<uint32_t> at = error_before_line_of(chk, toks.tokens, src, toks.unclosed->pos))
      throw SyntaxError("invalid syntax", detail::line_of(src, *at), 1);
    detail::throw_error(*toks.unclosed);
  }
  if (toks.unclosed &&
      (!P || P->line > toks.unclosed->line ||
       // A region the grammar could not parse that reaches past the open bracket: Python fails
       // after the bracket.
       (p_is_region && (P->pos >= toks.unclosed->pos || chk.region_end > toks.unclosed->pos))))
    detail::throw_error(*toks.unclosed);
  if (P) {
    if (opt.region_error) *opt.region_error = p_is_region;
    detail::throw_error(*P);
  }
  if (ts_node_has_error(root)) {
    const uint32_t at = to_source(shifts, hidden_error_pos(root));
    throw SyntaxError("invalid syntax", detail::line_of(src, at), 1);
  }

  // Python builds the syntax tree only from a text its tokenizer and parser accept: every
  // error above comes before the depth's.
  if (chk.too_deep) throw RecursionError("maximum recursion depth exceeded during ast construction");

  Module m;
  if (opt.build) b.statements(root, m.body);
  return m;
}

}  // namespace detail

Module parse(std::string_view source) { return parse_text(source, {}); }

namespace detail {
uint64_t grammar_parses() { return t_grammar_parses; }
Module parse_checking_whole_tree(std::string_view source) { return parse_text(source, {.check_whole_tree = true}); }
Module parse_showing_chains_whole(std::string_view source) {
  return parse_text(source, {.shorten_chains = false, .prefixes = false});
}
Module parse_in_one_piece(std::string_view source) { return parse_text(source, {.prefixes = false}); }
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

}  // namespace corvantis::code_gen::pyast
