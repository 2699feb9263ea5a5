// CPython's messages for common mistakes: where the grammar merely fails, Python names the
// mistake for many shapes ("cannot assign to function call", "invalid syntax. Perhaps you
// forgot a comma?", "expected ':'"). The rules read the tokens of each logical line; each fires
// only on text Python rejects and gives Python's message at the place Python reports.
//
// Threads: a Checker belongs to one parse.
#include <cstring>

#include "corvantis/code_gen/pyast_check_internal.hpp"

namespace corvantis::code_gen::pyast::detail {

// Classifies the tokens in [a, b) and returns the noun Python puts in its messages, or nullptr
// when the span is empty or has a shape not recognised here; callers treat nullptr as "report
// nothing". The tests run from the loosest binding construct to the tightest, so the first hit
// names the outermost operation: "a + b, c" is a tuple, "a + b" an expression. *bitwise_level
// starts true and is cleared for a lambda, conditional, boolean, comparison or bare generator;
// callers use it to decide whether the "Maybe you meant '=='" hint is added.
const char* Checker::expr_kind(const std::vector<Token>& toks, const std::vector<int32_t>& match, size_t a, size_t b,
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
    // "yield" may end an expression when it is the whole span; other keywords here, such as a
    // trailing "and" or "not", mean the operand is missing.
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
    // match[k] > k holds for an opening bracket with a partner. Jumping to that partner, with the
    // loop's ++k stepping past it, keeps commas and operators inside brackets from being taken for
    // outer ones: in "f(a, b)" no comma is seen.
    if (toks[k].type == Tok::Op && match[k] > static_cast<int32_t>(k)) {
      k = static_cast<size_t>(match[k]);
      continue;
    }
    const std::string_view w = tx(k);
    if (toks[k].type == Tok::Op) {
      if (w == ",") comma = true;
      if (w == "<" || w == ">" || w == "==" || w == ">=" || w == "<=" || w == "!=") comparison = true;
      // The k > a test separates binary from prefix use: the "-" in "-x" and the "*" in "*x" sit
      // at a and are handled further down.
      if (k > a && (w == "+" || w == "-" || w == "*" || w == "/" || w == "//" || w == "%" || w == "**" || w == "@" ||
                    w == "|" || w == "&" || w == "^" || w == "<<" || w == ">>"))
        binary = true;
    } else if (toks[k].type == Tok::Name) {
      if (w == "in" || w == "is") comparison = true;
      if (w == "and" || w == "or" || (w == "not" && k > a)) boolean = true;
      if (w == "if" && k > a) conditional = true;
      if (w == "for") has_for = true;
      // A leading lambda takes everything to its right, including its parameter commas, so it must
      // return before the comma test: "lambda x, y: x" is a lambda, not a tuple.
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
  // Arithmetic and bitwise operators leave *bitwise_level true, so "a + 1 = 2" still gets the hint
  // about "==", while "a < b = 2" does not.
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
        // The literals are spelled out because the result must be a null-terminated string that
        // outlives the call; w is a view into the source and is neither terminated there nor
        // owned.
        if (w == "True" || w == "False" || w == "None") return w == "True" ? "True" : w == "False" ? "False" : "None";
        return detail::is_keyword(w) ? nullptr : "name";
      case Tok::Op: return w == "..." ? "ellipsis" : nullptr;
      default: return nullptr;
    }
  }
  // Adjacent string tokens concatenate into one operand, so "'a' 'b'" is a single literal and not
  // two expressions.
  bool all_strings = true;
  for (size_t k = a; k < b; ++k) all_strings = all_strings && toks[k].type == Tok::String;
  if (all_strings) return is_fstring_token(tx(a)) ? "f-string expression" : "literal";
  // A bracketed atom spanning the whole expression.
  if (toks[a].type == Tok::Op && match[a] == static_cast<int32_t>(b - 1)) {
    const char open = tx(a)[0];
    bool inner_comma = false, inner_for = false, inner_colon = false, inner_walrus = false;
    // Looks at the bracket's own level, again jumping over nested pairs: "[(x for x in y)]" is a
    // list, since its "for" belongs to the inner parentheses.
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
      // Two tokens are just the brackets, so "()" is the empty tuple; one outer comma is enough
      // for the rest, as in "(a,)".
      if (b - a == 2 || inner_comma) return "tuple";
      // "(a := 1)": a named expression needs its parentheses wherever it stands alone.
      if (inner_walrus) return "named expression";
      bool inner_level = true;
      // Plain parentheses take the kind of their content, so "(x)" is a name and "((f()))" a
      // function call. The inner level is dropped on purpose: a parenthesised comparison is an
      // atom, and the caller's flag stays true for it.
      const char* k = expr_kind(toks, match, a + 1, b - 1, &inner_level);
      return k;
    }
    if (open == '[') return inner_for ? "list comprehension" : "list";
    // Without a "for", a colon or an empty pair makes a dict, so "{}" is a dict literal and "{1,
    // 2}" a set display.
    if (open == '{') return inner_for ? (inner_colon ? "dict comprehension" : "set comprehension")
                                      : (inner_colon || b - a == 2 ? "dict literal" : "set display");
    return nullptr;
  }
  // A primary: what its last part makes it.
  const size_t last = b - 1;
  // The last bracket must open after token a, meaning something stands before it to be called or
  // subscripted. For "a.b(1)" the closing ")" decides and the result is "function call"; for
  // "a(1).b" the final name after the dot makes it an attribute.
  if (op(last, ")") && match[last] > static_cast<int32_t>(a)) return "function call";
  if (op(last, "]") && match[last] > static_cast<int32_t>(a)) return "subscript";
  if (toks[last].type == Tok::Name && last > a && op(last - 1, ".")) return "attribute";
  return nullptr;
}

// Scans the string prefix up to the first quote for an f in either case: rf"x" is an f-string,
// while b"f" is not, because the quote is met before the f.
bool Checker::is_fstring_token(std::string_view w) {
  for (char c : w) {
    if (c == '\'' || c == '"') return false;
    if (c == 'f' || c == 'F') return true;
  }
  return false;
}

// The kinds Python can assign to directly. A null kind gives false. Tuples and lists are absent
// because invalid_target has to look at their elements.
bool Checker::target_kind(const char* k) {
  return k && (std::strcmp(k, "name") == 0 || std::strcmp(k, "attribute") == 0 || std::strcmp(k, "subscript") == 0 ||
               std::strcmp(k, "starred") == 0);
}

// Finds the leftmost part of the target list [a, b) that cannot be assigned to. On true, *at is
// its token index, *kind its noun, and *last_of_outer tells whether it is the final
// comma-separated part at the top level; on false these outputs are left as they were. False
// covers both a valid target list and one with an unknown shape, so it is no proof of validity.
bool Checker::invalid_target(const std::vector<Token>& toks, const std::vector<int32_t>& match, size_t a, size_t b,
                    size_t* at, const char** kind, bool* bitwise_level, bool* last_of_outer, int depth) const {
  // Each nested tuple or list adds one level; past 50 the search gives up without a report, which
  // bounds this recursion.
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
    // A trailing comma leaves an empty last part, as in "a, = x", and that is legal.
    if (pa >= pb) continue;
    if (toks[pa].type == Tok::Op && tx(pa) == "*") ++pa;  // starred target
    bool level = true;
    const char* k = expr_kind(toks, match, pa, pb, &level);
    // Stops the whole search rather than skipping the part: a later report would pass over text
    // that may hold the earlier mistake.
    if (!k) return false;  // unknown shape: say nothing
    if (target_kind(k)) continue;
    // A bracketed tuple or list is valid if its elements are, so "(a, [b, 1])" recurses twice and
    // ends at the literal 1. An error found inside is reported without the "==" hint, which is why
    // *last_of_outer becomes false.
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

// Checks the replacement fields of one f-string for two operands side by side, as in f"{a b}". The
// report goes to the start of the string token, and the first hit ends the search, so one string
// yields at most one such message.
void Checker::fstring_comma(const Token& t) {
  std::vector<std::string_view> fields;
  const std::string_view w = src_.substr(t.start, t.end - t.start);
  if (detail::check_fstring(w, &fields)) return;  // reported as the f-string's own error
  for (std::string_view f : fields) {
    // The parentheses make the field tokenize as a bracketed expression, so a line break inside it
    // does not end a logical line.
    const std::string expr = "(" + std::string(f) + ")\n";
    const detail::TokenizeResult inner = detail::tokenize(expr);
    if (inner.hard_error || inner.soft_error || inner.unclosed) continue;
    const auto& ts = inner.tokens;
    // Token offsets here count from the start of expr, not of src_, so the text must be cut from
    // expr, which has to stay alive while the views are used.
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
    // A name before a string is left out since it may be a mistaken string prefix, and two strings
    // in a row are a legal concatenation.
    for (size_t k = 0; k + 1 < ts.size(); ++k)
      if (operand_end(k) && operand_start(k + 1) && !(ts[k].type == Tok::Name && ts[k + 1].type == Tok::String) &&
          !(ts[k].type == Tok::String && ts[k + 1].type == Tok::String)) {
        report(t.start, "f-string: invalid syntax. Perhaps you forgot a comma?");
        return;
      }
  }
}

// Entry point of these rules: pairs the brackets, cuts the tokens into logical lines and passes
// each to line_mistakes. match is symmetric, with an opener pointing forward and its closer
// pointing back, and it stays -1 for a bracket without a partner. Every later "jump over the
// brackets" step depends on this.
void Checker::mistakes(const std::vector<Token>& toks) {
  // Matching brackets, by token index.
  std::vector<int32_t> match(toks.size(), -1);
  {
    std::vector<size_t> stack;
    for (size_t k = 0; k < toks.size(); ++k) {
      // Brackets are one character long, so a length test allows the first character alone to
      // decide.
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
  // True if an operand can end at token k. Together with starts_operand it detects two operands
  // with no operator between them.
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
  // Brackets and signs are left out deliberately: after an operand, "(" is a call, "[" a subscript
  // and "-" a subtraction, so counting them would flag valid code. Callers that want them at the
  // start of an expression add opens() or the sign themselves.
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
    // Skips separators and indentation so that s lands on the first real token of a statement.
    while (s < toks.size() && (toks[s].type == Tok::Newline || toks[s].type == Tok::Indent ||
                               toks[s].type == Tok::Dedent || op(s, ";")))
      ++s;
    if (s >= toks.size() || toks[s].type == Tok::EndMarker) break;
    // The logical line [s, e), e at its NEWLINE (or the end of the tokens).
    size_t e = s;
    // ";" ends a line here just as NEWLINE does, so "a = 1; f() = 2" is checked as two statements.
    // Bracketed groups are jumped over whole.
    while (e < toks.size() && toks[e].type != Tok::Newline && toks[e].type != Tok::EndMarker && !op(e, ";")) {
      if (toks[e].type == Tok::Op && match[e] > static_cast<int32_t>(e)) e = static_cast<size_t>(match[e]);
      ++e;
    }
    if (e > toks.size()) e = toks.size();
    // False when the statement stops at ";" or at the end of the tokens. Rules that depend on the
    // line being finished, such as the missing ':' of a header, are held back then.
    const bool complete = e < toks.size() && toks[e].type == Tok::Newline;
    line_mistakes(toks, match, s, e, complete, tx, op, name, ends_operand, starts_operand);
    // e is past s, because the token at s is no separator, so each round advances; the skip loop
    // above then steps over the ender at e.
    s = e;
  }
}

// Applies the rules to one logical line [s, e), which must not be empty. It first records the
// outer-level "=", ":" and augmented operator, then checks compound headers, assignment targets,
// annotations and conditional expressions, and finally walks every bracket in the line. The
// callables come from mistakes so that both read the tokens in the same way.
template <class Tx, class Op, class Name, class Ends, class Starts>
void Checker::line_mistakes(const std::vector<Token>& toks, const std::vector<int32_t>& match, size_t s, size_t e,
                   bool complete, Tx tx, Op op, Name name, Ends ends_operand, Starts starts_operand) {
  auto closes = [&](size_t k) { return op(k, ")") || op(k, "]") || op(k, "}"); };
  auto opens = [&](size_t k) { return op(k, "(") || op(k, "[") || op(k, "{"); };
  // For "async def" and its kin the keyword that decides the rules is the second token.
  size_t head = s;
  if (name(s, "async") && s + 1 < e) head = s + 1;
  const std::string_view kw = toks[head].type == Tok::Name ? tx(head) : std::string_view{};
  const bool compound = kw == "if" || kw == "elif" || kw == "else" || kw == "for" || kw == "while" || kw == "def" ||
                        kw == "class" || kw == "try" || kw == "except" || kw == "finally" || kw == "with";
  // These two are soft keywords: "match" may open a statement or be a plain name, and the tokens
  // alone do not settle it, so the whole line is passed over.
  if (kw == "case" || kw == "match") return;

  // Outer-level tokens of the line: '=' (outside lambdas), ':' (outside lambdas).
  std::vector<size_t> assigns;
  // The value e stands for "not found" in all three positions, which lets later code use colon
  // directly as an upper bound.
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
      // The first ':' after a lambda belongs to that lambda. In "if lambda: x:" the count goes to
      // 1 and back to 0, so the second ':' is the header's.
      if (lambdas > 0)
        --lambdas;
      else if (colon == e)
        colon = k;
      continue;
    }
    // After a lambda, "=" may be a parameter default: "f = lambda x=1: x" must record one
    // assignment, not two.
    if (lambda_at != e) continue;
    if (op(k, "=")) assigns.push_back(k);
    const std::string_view w = tx(k);
    // Picks the first operator such as "+=" or "//=" by its final "=", after setting aside the
    // comparisons and ":=", which end the same way.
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
    // The report sits on the NEWLINE token, which exists because complete is true. "if x" gives
    // "expected ':'", while "def f" has nothing after the name and gives "expected '('".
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
      // Finds the outer "in" that ends the target list, so an "in" within brackets is not mistaken
      // for it. "for f() in x:" then checks the span "f()" and reports a function call.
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
        // The target runs to the next outer comma or the header's ':', so in "with a as b, c as
        // f():" each "as" gets its own span and the second is reported.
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
    // Every span before an "=" is a target and the one after the last "=" is the value, which is
    // not checked. "a = f() = 1" passes "a", then fails on "f()".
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
        // The hint about "==" fits one "=" whose left neighbour is the bad part. "a, f() = 1" gets
        // it; "f(), a = 1" and "a = f() = 1" get the short message.
        if (assigns.size() == 1 && last && level && !keyword)
          report(toks[at].start, std::string("cannot assign to ") + k + " here. Maybe you meant '==' instead of '='?");
        else
          report(toks[at].start, std::string("cannot assign to ") + k);
        break;
      }
      from = assigns[i] + 1;
    }
  }
  // Augmented assignment takes a single name, attribute or subscript, so unlike "=" it rejects
  // tuples and lists: "(a, b) += 1" reports 'tuple'.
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
      // The jump lands on the closing bracket, which itself ends an operand, so "f() g" is still
      // found. The bound is tested again afterwards because the jump may reach the last token.
      if (opens(j) && match[j] > static_cast<int32_t>(j) && static_cast<size_t>(match[j]) < b) j = static_cast<size_t>(match[j]);
      if (j + 1 >= b || !ends_operand(j)) continue;
      const size_t n = j + 1;
      if (toks[j].type == Tok::String && toks[n].type == Tok::String) continue;  // concatenation
      if ((toks[n].type == Tok::Name || toks[n].type == Tok::Number || toks[n].type == Tok::String) && starts_operand(n))
        return true;
    }
    return false;
  };
  // The ':' must come before any "=" and no lambda may be present, otherwise it would not be an
  // annotation. "a, b: int" gives the tuple message and "x(): int" the general one.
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
      // An "if" at the start of the line is a statement; one straight after an operand belongs to
      // a conditional expression.
      if (j == s || !name(j, "if") || !ends_operand(j - 1)) continue;
      // Python names the mistake only where no ':' follows the condition either.
      bool has_else = false;
      size_t u = j + 1;
      for (; u < e && !op(u, "=") && !op(u, ","); ++u) {
        if (opens(u) && match[u] > static_cast<int32_t>(u) && static_cast<size_t>(match[u]) < e) {
          u = static_cast<size_t>(match[u]);
          continue;
        }
        // A ':' sets the same flag as "else", which silences the rule without a separate variable.
        if (name(u, "else") || op(u, ":")) has_else = true;
        if (op(u, ":")) break;
      }
      if (!has_else) {
        // The expression before "if" starts after the last "=" or "," before it.
        size_t a = s;
        // For "x = a if b" this moves the report from "x" to "a", the start of the unfinished
        // expression.
        for (size_t v = s; v < j; ++v) {
          if (opens(v) && match[v] > static_cast<int32_t>(v) && static_cast<size_t>(match[v]) < j) {
            v = static_cast<size_t>(match[v]);
            continue;
          }
          if (op(v, "=") || op(v, ",") || (toks[v].type == Tok::Op && tx(v).size() >= 2 && tx(v).back() == '=')) a = v + 1;
        }
        report(toks[a].start, "expected 'else' after 'if' expression");
      }
      // One outer "if" is examined per line, whether or not it was reported.
      break;
    }

  // Inside brackets.
  for (size_t k = s; k < e; ++k) {
    if (name(k, "lambda") && k + 1 < e && op(k + 1, "("))
      report(toks[k + 1].start, "Lambda expression parameters cannot be parenthesized");
    if (op(k, ":=")) {
      // The target of an assignment expression is a name.
      size_t a = k;
      // Walks left from ":=" to the start of its target. Whole bracket groups are taken in one
      // step, so in "(x, f(a, b) := 1)" the inner comma does not stop it; the outer one does, and
      // the kind is "function call".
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
    // "(" after an operand is a call. Keywords do not end an operand, so the parentheses in
    // "return (x)" are not one. Class bases also count as a call, and so does a parameter list,
    // which is why parameters is kept apart.
    const bool call = open == '(' && k > s && ends_operand(k - 1);
    const bool parameters = call && k >= s + 2 && name(k - 2, "def");
    // Elements at this level.
    std::vector<std::pair<size_t, size_t>> items;
    // Here close means "not found", and item is the first token of the element being read.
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
      // Between "for" and its "in", commas separate loop targets, not elements: "[x for a, b in
      // y]" has one item and no first_comma.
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
      // The exclusions keep valid or unclear text quiet: "a not in b" is an operator, two strings
      // concatenate, a name before a string may be a bad prefix, and "match", "case" and "_" can
      // be soft keywords.
      if (j + 1 < close && ends_operand(j) && starts_operand(j + 1) &&
          !(prefix_operator && (j + 2 >= close || !(starts_operand(j + 2) || opens(j + 2)))) &&
          !(name(j + 1, "not") && j + 2 < close && name(j + 2, "in")) &&
          !(toks[j].type == Tok::Name && toks[j + 1].type == Tok::String) &&
          !(toks[j].type == Tok::String && toks[j + 1].type == Tok::String) &&
          !(toks[j].type == Tok::Name && (tx(j) == "match" || tx(j) == "case" || tx(j) == "_"))) {
        // The operand that ends at j starts after the last separator before it.
        size_t a = j;
        // Steps back over attributes, calls and subscripts so the report covers the whole operand:
        // for "(x, f(1).y z)" it goes from y over the dot and the "(1)" group to f.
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
          if (name(u, "else") || op(u, ":")) has_else = true;
          if (name(u, "for") || op(u, ":")) break;
        }
        if (!has_else) report(toks[item].start, "expected 'else' after 'if' expression");
      }
    }
    // Adds the last element. After a trailing comma, or in an empty pair, item equals close and
    // nothing is added.
    if (item < close) items.emplace_back(item, close);
    // The order of the first comma and the first "for" tells the two mistakes apart: "f(x for x in
    // y, 1)" has the "for" first, "[x, y for x, y in z]" the comma. Lambdas are excluded because
    // their parameter commas would be counted.
    if (first_for != close && first_comma != close && !parameters && !lambda_inside) {
      if (call && first_comma > first_for)
        report(toks[items.empty() ? k + 1 : k + 1].start, "Generator expression must be parenthesized");
      else if (!call && first_comma < first_for)
        report(toks[k + 1].start, "did you forget parentheses around the comprehension target?");
    }
    // A lambda's ':' would look like a key separator, so such displays are left alone, as are
    // comprehensions.
    if (open == '{' && first_for == close && !lambda_inside) {
      bool dict = false;
      for (auto [a, b] : items)
        for (size_t j = a; j < b; ++j) {
          if (opens(j) && match[j] > static_cast<int32_t>(j)) {
            j = static_cast<size_t>(match[j]);
            continue;
          }
          // One key with ':' or one leading "**" makes the whole display a dict, and each element
          // must then follow dict rules. "{1, 2}" sets nothing and stays a set.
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
          // c still equal to b means no ':' was found: "{1: 2, 3}" reports at 3. In "{1: 2, 3:}"
          // the ':' is the element's last token, so the value is missing instead.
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
    // Parameter lists are left out since "=" gives a default there and may follow an annotation.
    if (call && !parameters)
      for (auto [a, b] : items) {
        if (a >= b || name(a, "lambda") || op(a, "*") || op(a, "**")) continue;
        size_t eq = b;
        for (size_t j = a; j < b; ++j) {
          if (opens(j) && match[j] > static_cast<int32_t>(j)) {
            j = static_cast<size_t>(match[j]);
            continue;
          }
          // An "=" after a nested lambda may be that lambda's own default, so the search stops
          // with eq at b, which counts as none found.
          if (name(j, "lambda")) break;
          if (op(j, "=")) {
            eq = j;
            break;
          }
        }
        // "name=value" is the one valid form: a single non-keyword name directly before "=".
        // "f(True=1)" falls through to the message about True, and "f(a.b=1)" to the one about
        // assignment in an expression.
        if (eq == b || (eq == a + 1 && toks[a].type == Tok::Name && !detail::is_keyword(tx(a)))) continue;
        if (eq == a + 1 && (name(a, "True") || name(a, "False") || name(a, "None")))
          report(toks[a].start, "cannot assign to " + std::string(tx(a)));
        else if (eq > a)
          report(toks[a].start, "expression cannot contain assignment, perhaps you meant \"==\"?");
      }
  }
}

}  // namespace corvantis::code_gen::pyast::detail
