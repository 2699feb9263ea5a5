// String literals: escape decoding (error positions counted as Python's decoders count them),
// the checks of f-string replacement fields, and docstring cleaning.
#include <algorithm>

#include "corvantis/code_gen/pyast_internal.hpp"
#include "corvantis/code_gen/pyast_names.hpp"
#include "corvantis/common/textform.hpp"

namespace corvantis::code_gen::pyast {

using utils::TypeError;

namespace detail {

namespace {

// Gives -1 for a character that is no hex digit, which is how the digit loop in decode_escapes
// finds the end of an escape.
int hexval(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Both positions are inclusive, so callers holding an exclusive end must subtract one first, as
// span does in decode_escapes.
std::string unicode_error(size_t from, size_t to, const char* what) {
  return "(unicode error) 'unicodeescape' codec can't decode bytes in position " + std::to_string(from) + "-" +
         std::to_string(to) + ": " + what;
}

}  // namespace

namespace {

// Offset of body[k] in the text Python's decoder reads for a text literal: it rewrites every
// non-ASCII character as a ten-character \UXXXXXXXX escape, and a backslash that ends the body or
// stands before a non-ASCII character as "\u005c" (six characters). Error positions are offsets
// in that text.
size_t escaped_offset(std::string_view body, size_t k) {
  // For a body of "é" followed by "\x4", the two bytes of "é" count as ten, so the backslash at
  // byte offset 2 is reported at position 10.
  size_t at = 0;
  for (size_t j = 0; j < k && j < body.size();) {
    const auto c = static_cast<unsigned char>(body[j]);
    if (c == '\\' && (j + 1 >= body.size() || static_cast<unsigned char>(body[j + 1]) >= 0x80)) {
      at += 6;
      ++j;
    } else if (c >= 0x80) {
      at += 10;
      // The continuation bytes are stepped over together with their lead byte, so a character
      // counts once however many UTF-8 bytes it takes.
      ++j;
      while (j < body.size() && (static_cast<unsigned char>(body[j]) & 0xC0) == 0x80) ++j;
    } else {
      ++at;
      ++j;
    }
  }
  return at;
}

}  // namespace

bool decode_escapes(std::string_view body, bool bytes, std::string& s, std::string* err) {
  s.clear();
  s.reserve(body.size());
  // The error's span "from-to" in Python's terms, from body offsets [esc, end).
  auto span = [&](size_t esc, size_t end) {
    // A bytes body is read as it stands, so its offsets need no mapping. The end is exclusive and
    // the message inclusive, hence the minus one: in the text "ab\x4" the escape covers [2, 5) and
    // is reported as 2-4.
    if (bytes) return std::pair<size_t, size_t>{esc, end - 1};
    return std::pair<size_t, size_t>{escaped_offset(body, esc), escaped_offset(body, end) - 1};
  };
  size_t k = 0;
  while (k < body.size()) {
    char c = body[k];
    // A backslash that is the last byte has nothing to escape and is kept. This happens for
    // f-string pieces: in "\{x}" the piece handed over by FStringChecker ends right before the
    // brace.
    if (c != '\\' || k + 1 >= body.size()) {
      s += c;
      ++k;
      continue;
    }
    size_t esc = k;
    char n = body[k + 1];
    k += 2;
    switch (n) {
      // A backslash before a newline joins the two lines, so neither character reaches the result.
      case '\n': break;
      case '\\': s += '\\'; break;
      case '\'': s += '\''; break;
      case '"': s += '"'; break;
      case 'a': s += '\a'; break;
      case 'b': s += '\b'; break;
      case 'f': s += '\f'; break;
      case 'n': s += '\n'; break;
      case 'r': s += '\r'; break;
      case 't': s += '\t'; break;
      case 'v': s += '\v'; break;
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
        // At most three octal digits are taken, the first being n. "\101" gives 65, and "\777"
        // gives 511, which stays U+01FF in text but is cut to 0xFF in bytes.
        unsigned v = static_cast<unsigned>(n - '0');
        for (int d = 0; d < 2 && k < body.size() && body[k] >= '0' && body[k] <= '7'; ++d, ++k)
          v = v * 8 + static_cast<unsigned>(body[k] - '0');
        if (bytes)
          s += static_cast<char>(v & 0xFF);
        else
          core::utf8_append(s, static_cast<char32_t>(v));
        break;
      }
      case 'x': case 'u': case 'U': {
        if (bytes && n != 'x') {
          s += '\\';
          s += n;
          break;
        }
        int digits = n == 'x' ? 2 : n == 'u' ? 4 : 8;
        char32_t v = 0;
        int got = 0;
        // Stops at the first character that is no hex digit, leaving k there so that a truncated
        // escape's span ends just before it. Eight digits fill the 32 bits of v exactly, so the
        // shift by 16 cannot overflow.
        while (got < digits && k < body.size() && hexval(static_cast<unsigned char>(body[k])) >= 0) {
          v = v * 16 + static_cast<char32_t>(hexval(static_cast<unsigned char>(body[k])));
          ++k;
          ++got;
        }
        if (got < digits) {
          if (bytes) {
            *err = "(value error) invalid \\x escape at position " + std::to_string(esc);
          } else {
            const char* what = n == 'x' ? "truncated \\xXX escape" : n == 'u' ? "truncated \\uXXXX escape"
                                                                              : "truncated \\UXXXXXXXX escape";
            const auto [from, to] = span(esc, k);
            *err = unicode_error(from, to, what);
          }
          return false;
        }
        if (bytes) {
          s += static_cast<char>(v);
        } else {
          // Only the eight-digit form can get this high, since four hex digits end at 0xFFFF.
          if (v > 0x10FFFF) {
            const auto [from, to] = span(esc, k);
            *err = unicode_error(from, to, "illegal Unicode character");
            return false;
          }
          core::utf8_append(s, v);
        }
        break;
      }
      case 'N': {
        // Only the two characters are copied here; a "{name}" after them is picked up as plain
        // text by the next passes of the loop.
        if (bytes) {
          s += "\\N";
          break;
        }
        // Python's decoder stops after "\N" when no "{" follows, at the end when no "}" does, and
        // at the "}" of an empty name.
        size_t close = std::string_view::npos, stop = std::min(body.size(), k);
        // stop is an exclusive end: "\Nx" reports 0-1, "\N{}" reports 0-2, and "\N{abc" without a
        // closing brace reports 0-5, the whole body.
        if (k < body.size() && body[k] == '{') {
          close = body.find('}', k + 1);
          stop = close == std::string_view::npos ? body.size() : k + 1;
        }
        if (close == std::string_view::npos || close == k + 1) {
          const auto [from, to] = span(esc, stop);
          *err = unicode_error(from, to, "malformed \\N character escape");
          return false;
        }
        std::string_view name = body.substr(k + 1, close - k - 1);
        auto cp = unicode_lookup(name);
        if (!cp) {
          const auto [from, to] = span(esc, close + 1);
          *err = unicode_error(from, to, "unknown Unicode character name");
          return false;
        }
        core::utf8_append(s, *cp);
        k = close + 1;
        break;
      }
      default:
        // An unknown escape keeps its backslash, so "\d" stays two characters. If n is the lead
        // byte of a non-ASCII character, its remaining bytes are copied by the following passes.
        s += '\\';
        s += n;
        break;
    }
  }
  return true;
}

// Splits a whole literal token into prefix, quotes and body, and fills out with the value. The
// token must contain its opening quote and be closed by the same quotes, since neither is checked.
// The two flags are set before the body is examined, so they hold even when false is returned,
// while out is left untouched on failure.
bool decode_string(std::string_view tok, Literal& out, bool* is_fstring, bool* is_bytes, std::string* err) {
  bool raw = false, bytes = false, fstr = false;
  size_t i = 0;
  while (i < tok.size() && tok[i] != '\'' && tok[i] != '"') {
    // Setting bit 0x20 lowercases an ASCII letter, so "Rb" and "rB" are read alike. Other prefix
    // letters, such as "u", change nothing.
    char c = static_cast<char>(tok[i] | 0x20);
    if (c == 'r') raw = true;
    if (c == 'b') bytes = true;
    if (c == 'f') fstr = true;
    ++i;
  }
  char q = tok[i];
  // The length test tells an empty string from a triple quote: '' has only two characters left,
  // while the shortest triple-quoted literal has six. For rb'''x''' i is 2, seven characters
  // remain, qs is 3 and the body is the one character at offset 5.
  size_t qs = (tok.size() - i >= 6 && tok[i + 1] == q && tok[i + 2] == q) ? 3 : 1;
  std::string_view body = tok.substr(i + qs, tok.size() - i - 2 * qs);
  *is_fstring = fstr;
  *is_bytes = bytes;
  if (bytes) {
    // Runs before the raw test, so raw bytes literals are held to ASCII as well. The unsigned loop
    // variable matters: with a signed char no byte could reach 128.
    for (unsigned char c : body)
      if (c >= 128) {
        *err = "bytes can only contain ASCII literal characters";
        return false;
      }
  }
  std::string s;
  if (raw || fstr) {
    // Raw text is taken as written; the literal parts of an f-string are decoded piece by piece
    // where its replacement fields are found (check_fstring).
    s.assign(body);
  } else if (!decode_escapes(body, bytes, s, err)) {
    return false;
  }
  out = Literal{};
  out.kind = bytes ? Literal::Kind::Bytes : Literal::Kind::Str;
  out.text = std::move(s);
  return true;
}

namespace {

// Walks the body of an f-string with two functions that call each other: parse reads literal text
// and calls field at each opening brace, and field calls parse again for a format spec. Errors are
// thrown as std::string, which check_fstring catches. In "{x=!r:>{w}}", field records "x", steps
// over "=" and "!r", and hands ">{w}" to parse at level 1, which records "w" and stops on the last
// brace.
struct FStringChecker {
  std::string_view b;
  bool raw;
  // May be null when only the checks are wanted. The views point into the token's own text, so
  // they must not outlive it. An enclosing field comes before the fields nested in its format
  // spec.
  std::vector<std::string_view>* fields = nullptr;  // receives each replacement field's expression

  // Literal text (and, inside a format spec, nested fields) up to the end or a closing '}' of
  // the enclosing field. Returns the position reached. Each literal piece is decoded as Python
  // decodes it (escapes of a non-raw f-string), so a bad escape fails where Python's does; a
  // doubled brace at the top level ends a piece after its first brace.
  size_t parse(size_t i, int lvl) {
    for (;;) {
      const size_t piece = i;
      bool doubled = false;
      while (i < b.size()) {
        char ch = b[i++];
        // The escaped character replaces ch and still goes through the brace test below, so "\{"
        // opens a field, whereas in "\\{" the second backslash is used up and the brace is then
        // read by itself.
        if (!raw && ch == '\\' && i < b.size()) {
          ch = b[i++];
          if (ch == 'N') {
            // "\N{name}": its braces start no field. The character after "\N" is taken either way.
            if (i < b.size() && b[i++] == '{')
              while (i < b.size() && b[i++] != '}') {
              }
            continue;
          }
        }
        if (ch == '{' || ch == '}') {
          if (lvl == 0) {
            // i is already past the brace, so b[i] is its neighbour. In "a{{b" the first piece is
            // "a{", the second brace is skipped, and the next piece starts at "b". Inside a format
            // spec doubling has no meaning, and each brace ends the piece.
            if (i < b.size() && b[i] == ch) {
              doubled = true;
              break;
            }
            if (ch == '}') throw std::string("f-string: single '}' is not allowed");
          }
          // Steps back onto the brace, so that it stays out of the piece and the code after the
          // loop can see which one it is.
          --i;
          break;
        }
      }
      literal(b.substr(piece, i - piece));
      if (doubled) {
        ++i;  // past the second brace
        continue;
      }
      // A format spec that runs off the end also returns here; field then finds no closing brace
      // and reports it.
      if (i >= b.size()) return i;
      if (b[i] == '}') return i;  // end of a format spec
      i = field(i + 1, lvl);
    }
  }

  // The decoded text is dropped, as only a failure matters here. Positions in the message count
  // from the start of the piece, not of the whole f-string.
  void literal(std::string_view piece) const {
    if (raw || piece.empty()) return;
    std::string decoded, err;
    if (!decode_escapes(piece, false, decoded, &err)) throw err;
  }

  // Takes the position just after the opening brace and returns the one just after the closing
  // brace. It finds the end of the expression by tracking only quotes and brackets, then reads the
  // optional "=", conversion and format spec in that order.
  size_t field(size_t i, int lvl) {
    // The top level is 0 and a format spec adds one, so "{a:{b}}" passes but "{a:{b:{c}}}" is
    // refused at the third brace.
    if (lvl >= 2) throw std::string("f-string: expressions nested too deeply");
    size_t start = i;
    int depth = 0;
    char quote = 0;
    int stype = 0;
    std::vector<char> stack;
    for (; i < b.size(); ++i) {
      char ch = b[i];
      // Tested before the quote state, so a backslash is refused inside nested strings too. That
      // is why the string tracking below needs no case for escaped quotes.
      if (ch == '\\') throw std::string("f-string expression part cannot include a backslash");
      if (quote) {
        if (ch == quote) {
          // Inside a triple-quoted string a lone quote is content; only three in a row close it.
          if (stype == 3) {
            if (i + 2 < b.size() && b[i + 1] == ch && b[i + 2] == ch) {
              i += 2;
              quote = 0;
              stype = 0;
            }
            continue;
          }
          quote = 0;
          stype = 0;
        }
        continue;
      }
      if (ch == '\'' || ch == '"') {
        // An empty string such as '' fails this test unless a third quote follows, so it opens as
        // a single-quoted string and closes on the next character.
        if (i + 2 < b.size() && b[i + 1] == ch && b[i + 2] == ch) {
          stype = 3;
          i += 2;
        } else {
          stype = 1;
        }
        quote = ch;
      } else if (ch == '[' || ch == '(' || ch == '{') {
        if (depth >= 200) throw std::string("f-string: too many nested parenthesis");
        stack.push_back(ch);
        ++depth;
      } else if (ch == '#') {
        throw std::string("f-string expression part cannot include '#'");
      } else if (depth == 0 && (ch == '!' || ch == ':' || ch == '}' || ch == '=' || ch == '>' || ch == '<')) {
        if (i + 1 < b.size()) {
          char nx = b[i + 1];
          // Steps over "!=", "==", "<=" and ">=" as operators. Without this "{a!=b}" would be cut
          // at "!" and read as a conversion.
          if ((ch == '!' && nx == '=') || (ch == '=' && nx == '=') || (ch == '<' && nx == '=') ||
              (ch == '>' && nx == '=')) {
            ++i;
            continue;
          }
        }
        if (ch == '>' || ch == '<') continue;
        break;
      } else if (ch == ']' || ch == '}' || ch == ')') {
        // Only "]" and ")" can get here at depth 0, since a "}" there has already ended the
        // expression above.
        if (depth == 0) throw std::string("f-string: unmatched '") + ch + "'";
        --depth;
        char open = stack.back();
        stack.pop_back();
        if (!((open == '(' && ch == ')') || (open == '[' && ch == ']') || (open == '{' && ch == '}')))
          throw std::string("f-string: closing parenthesis '") + ch + "' does not match opening parenthesis '" +
              open + "'";
      }
    }
    // The order decides which message wins: an open string hides an open bracket, and either hides
    // the missing brace.
    if (quote) throw std::string("f-string: unterminated string");
    if (depth) throw std::string("f-string: unmatched '") + stack.back() + "'";
    if (i >= b.size()) throw std::string("f-string: expecting '}'");
    // Catches "{}" and "{ }", and also "{!r}", where the expression ends before it has begun.
    bool blank = true;
    for (size_t k = start; k < i; ++k)
      if (!(b[k] == ' ' || b[k] == '\t' || b[k] == '\n' || b[k] == '\r' || b[k] == '\f' || b[k] == '\v')) blank = false;
    if (blank) throw std::string("f-string: empty expression not allowed");
    if (fields) fields->push_back(b.substr(start, i - start));
    // Whitespace may follow the "=" but is not part of the recorded expression, so "{x= }" is
    // accepted.
    if (b[i] == '=') {
      ++i;
      while (i < b.size() && (b[i] == ' ' || b[i] == '\t' || b[i] == '\n' || b[i] == '\r' || b[i] == '\f' || b[i] == '\v'))
        ++i;
    }
    if (i >= b.size()) throw std::string("f-string: expecting '}'");
    if (b[i] == '!') {
      ++i;
      if (i >= b.size()) throw std::string("f-string: expecting '}'");
      char conv = b[i];
      ++i;
      if (!(conv == 's' || conv == 'r' || conv == 'a'))
        throw std::string("f-string: invalid conversion character: expected 's', 'r', or 'a'");
    }
    if (i >= b.size()) throw std::string("f-string: expecting '}'");
    if (b[i] == ':') {
      ++i;
      // Returns on the brace that closes this field or at the end of the body; the check below
      // tells the two apart.
      i = parse(i, lvl + 1);
    }
    // Also rejects leftovers after a conversion, as in "{x!rz}".
    if (i >= b.size() || b[i] != '}') throw std::string("f-string: expecting '}'");
    return i + 1;
  }
};

}  // namespace

// Returns the message of the first error, or nullopt when the f-string passes. It needs the same
// closed token as decode_string. After an error, fields may already hold the expressions found
// before it.
std::optional<std::string> check_fstring(std::string_view tok, std::vector<std::string_view>* fields) {
  bool raw = false;
  size_t i = 0;
  while (i < tok.size() && tok[i] != '\'' && tok[i] != '"') {
    if ((tok[i] | 0x20) == 'r') raw = true;
    ++i;
  }
  char q = tok[i];
  size_t qs = (tok.size() - i >= 6 && tok[i + 1] == q && tok[i + 2] == q) ? 3 : 1;
  FStringChecker c{tok.substr(i + qs, tok.size() - i - 2 * qs), raw, fields};
  try {
    // The returned position is not needed: at level 0 parse either throws or reaches the end of
    // the body.
    c.parse(0, 0);
  } catch (const std::string& msg) {
    return msg;
  }
  return std::nullopt;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Docstrings

std::string cleandoc(std::string_view doc) {
  // expandtabs(8): columns restart after "\n" and "\r".
  std::u32string text = core::utf8_decode(doc);
  std::u32string expanded;
  expanded.reserve(text.size());
  size_t column = 0;
  for (char32_t c : text) {
    if (c == U'\t') {
      // A tab always advances at least one column: from column 3 it adds 5 spaces, from column 8
      // it adds 8. Columns count code points, which is why the text was decoded first.
      size_t n = 8 - column % 8;
      expanded.append(n, U' ');
      column += n;
    } else {
      expanded += c;
      ++column;
      if (c == U'\n' || c == U'\r') column = 0;
    }
  }
  // Splits on "\n" only. There is always at least one line, and a text ending in a newline yields
  // an empty last one.
  std::vector<std::u32string> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = expanded.find(U'\n', start);
    if (nl == std::u32string::npos) {
      lines.push_back(expanded.substr(start));
      break;
    }
    lines.push_back(expanded.substr(start, nl - start));
    start = nl + 1;
  }
  // Returns the length left after stripping, not the number of characters stripped, so 0 means the
  // line is blank.
  auto lstrip_len = [](const std::u32string& l) {
    size_t i = 0;
    while (i < l.size() && detail::is_space(l[i])) ++i;
    return l.size() - i;
  };
  // The smallest indentation of the non-blank lines after the first, whose own indentation says
  // nothing about the rest. SIZE_MAX stays when there is no such line, and the later lines are
  // then left as they are.
  size_t margin = SIZE_MAX;
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t content = lstrip_len(lines[i]);
    if (content) margin = std::min(margin, lines[i].size() - content);
  }
  if (!lines.empty()) lines[0] = lines[0].substr(lines[0].size() - lstrip_len(lines[0]));
  // Blank lines had no say in the margin and may be shorter than it, hence the length test before
  // substr. With a margin of 4, "    Adds" becomes "Adds", "      and" keeps two spaces, and a
  // line of two spaces becomes empty.
  if (margin != SIZE_MAX)
    for (size_t i = 1; i < lines.size(); ++i) lines[i] = margin < lines[i].size() ? lines[i].substr(margin) : U"";
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  size_t first = 0;
  while (first < lines.size() && lines[first].empty()) ++first;
  std::u32string out;
  for (size_t i = first; i < lines.size(); ++i) {
    // Newlines go only between lines, so the result has none at the end.
    if (i > first) out += U'\n';
    out += lines[i];
  }
  return core::utf8_encode(out);
}

// Only the first statement counts, and it must be a plain string constant; bytes do not qualify.
// An empty docstring comes back as an empty string, distinct from nullopt for none.
std::optional<std::string> get_docstring(const std::vector<Stmt>& body, bool clean) {
  if (body.empty() || body[0].kind != Stmt::Kind::Expr || !body[0].value) return std::nullopt;
  const Expr& e = *body[0].value;
  if (e.kind != Expr::Kind::Constant || e.value.kind != Literal::Kind::Str) return std::nullopt;
  return clean ? cleandoc(e.value.text) : e.value.text;
}

// The kind is checked before the body, so asking about any other statement throws even when it has
// no body to search.
std::optional<std::string> get_docstring(const Stmt& definition, bool clean) {
  if (definition.kind != Stmt::Kind::FunctionDef && definition.kind != Stmt::Kind::AsyncFunctionDef &&
      definition.kind != Stmt::Kind::ClassDef)
    throw TypeError("'" + std::string(definition.kind == Stmt::Kind::Other ? "stmt" : "node") +
                    "' can't have docstrings");
  return get_docstring(definition.body, clean);
}

}  // namespace corvantis::code_gen::pyast
