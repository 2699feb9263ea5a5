// The token scan that decides whether the checking walk must enter the expressions of a text
// the grammar parsed without errors: most texts need only their statement structure checked.
//
// Threads: pure functions of their arguments.
#include <algorithm>
#include <cstring>

#include "corvantis/code_gen/pyast_internal.hpp"

namespace corvantis::code_gen::pyast::detail {
namespace {

// Whether a token's text is the given literal.
template <size_t N>
inline bool is(std::string_view text, const char (&literal)[N]) {
  return text.size() == N - 1 && std::memcmp(text.data(), literal, N - 1) == 0;
}

}  // namespace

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
      if (1 + 4L * (indent + 1) + bound >= kMaxTreeDepth) return true;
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

    if (t.type == Tok::Name && is(w, "raise")) {
      // "raise E, v" is checked in the tree.
      for (size_t j = i + 1, depth = 0; j < toks.size() && toks[j].type != Tok::Newline; ++j) {
        if (toks[j].type != Tok::Op) continue;
        std::string_view o = text(j);
        if (is(o, "(") || is(o, "[") || is(o, "{")) ++depth;
        if ((is(o, ")") || is(o, "]") || is(o, "}")) && depth > 0) --depth;
        if (depth == 0 && is(o, ",")) return true;
      }
    }
    if (t.type == Tok::Op && is(w, "(") && i + 1 < toks.size() && is_op(i + 1, ",")) return true;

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
        if (i > 0 && is_op(i - 1, "=")) return true;  // a starred default value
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
          } else if (i > 0) {
            // A starred item after an operator or a keyword that takes an operand ("1 + *a",
            // "not *a") is checked in the tree.
            std::string_view p = text(i - 1);
            if (toks[i - 1].type == Tok::Op && !(is(p, "(") || is(p, "[") || is(p, "{") || is(p, ",") || is(p, "=")))
              return true;
            // "(*a)", "f(x=*a)", "lambda k=*a: 0".
            const bool in_call = !groups.empty() && groups.back().call;
            if ((is(p, "(") && !in_call) || is(p, "=")) return true;
            if (toks[i - 1].type == Tok::Name && detail::is_keyword(p) &&
                !(is(p, "return") || is(p, "in") || is(p, "yield") || is(p, "del") || is(p, "for") || is(p, "except")))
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
      // Assignment expressions are checked where they stand.
      if (is(w, ":=")) return true;
      if (is(w, "=")) {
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

}  // namespace corvantis::code_gen::pyast::detail
