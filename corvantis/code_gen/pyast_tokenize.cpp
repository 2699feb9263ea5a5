// Tokenizer of Python 3.11 source: produces the token stream the strictness checks read and
// raises the errors Python's own tokenizer raises (indentation, tabs, numbers, strings,
// brackets, characters).
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "corvantis/code_gen/pyast_internal.hpp"

namespace corvantis::code_gen::pyast::detail {
namespace {

// Both ends belong to the range. The tables included next are made of these, and in_ranges
// searches them by halving, so their rows must be in ascending order and must not overlap.
struct CodeRange {
  char32_t lo, hi;
};
#include "corvantis/code_gen/pyast_unicode.inc"

template <size_t N>
bool in_ranges(const CodeRange (&table)[N], char32_t c) {
  const CodeRange* end = table + N;
  // Finds the first range that starts after c, so the one before it is the only range that can
  // hold c. With the ranges 10-20 and 30-40, 25 lands on the second, steps back to the first and
  // fails its upper end.
  const CodeRange* it = std::upper_bound(table, end, c, [](char32_t v, const CodeRange& r) { return v < r.lo; });
  if (it == table) return false;
  --it;
  return c >= it->lo && c <= it->hi;
}

char32_t decode_at(std::string_view s, size_t pos, size_t* len) {
  auto b = static_cast<unsigned char>(s[pos]);
  if (b < 0x80) {
    *len = 1;
    return b;
  }
  // The lead byte alone gives the length. For é, the bytes C3 A9, the lead leaves 3 and the next
  // byte adds 0x29: (3 << 6) | 0x29 is 0xE9.
  int n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  // A sequence cut off by the end of the text counts as one byte, which keeps the loop below from
  // reading past the end.
  if (pos + n > s.size()) n = 1;
  char32_t c = n == 4 ? (b & 0x07) : n == 3 ? (b & 0x0F) : n == 2 ? (b & 0x1F) : b;
  for (int i = 1; i < n; ++i) c = (c << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
  *len = n;
  return c;
}

// Any byte from 128 up is let through here, so a non-ASCII name is first collected whole;
// verify_identifier then decides about its characters. The -1 that marks the end of the text fails
// this test and the ones below.
bool is_potential_identifier_start(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 128; }
bool is_potential_identifier_char(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c >= 128;
}
bool isdigit_(int c) { return c >= '0' && c <= '9'; }
bool isxdigit_(int c) { return isdigit_(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

constexpr int kTabSize = 8;
// The stack this bounds also holds the base level 0, so 99 nested indentations fit and the next
// one fails.
constexpr int kMaxIndent = 100;
constexpr int kMaxLevel = 200;

// Reads the text once from left to right and is used for a single run, since run() moves the
// result out. loop() picks a reader by the current byte; each reader advances p_ and pushes its
// token. An error that ends the scan is thrown as ErrorInfo and caught in run(), so the tokens
// before it are kept. A soft error or an unclosed bracket is only recorded, and scanning goes on
// to the end marker.
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view src) : s_(src) {}

  TokenizeResult run() {
    // Every token but a dedent takes at least one byte of the text, so the list outgrows this
    // room only in texts that are mostly indentation changes; others never copy it on growth (a
    // copy would hold the old and the new list at once, three times the text's size in tokens
    // where each byte is one, as in "- - - 1"). Only the pages the tokens fill are touched:
    // Python source runs at about six bytes a token.
    res_.tokens.reserve(s_.size() + 256);
    // The base level stays on both stacks for the whole run: the loops that pop check for more
    // than one entry, so back() is valid throughout.
    indstack_.push_back(0);
    altindstack_.push_back(0);
    try {
      loop();
    } catch (const ErrorInfo& e) {
      res_.hard_error = e;
    }
    return std::move(res_);
  }

 private:
  std::string_view s_;
  size_t p_ = 0;
  int line_ = 1;
  // Offset of the first byte of the current line. Columns are computed from it, so it has to move
  // whenever line_ does; newline_at changes both.
  size_t line_start_ = 0;
  bool atbol_ = true;
  // The two stacks are pushed and popped together. The first measures a tab up to the next
  // multiple of 8, the second as a single column. Indentation that compares differently under the
  // two measures depends on the tab width and is refused.
  std::vector<int> indstack_, altindstack_;
  // Where an open bracket stands, kept for the messages about a wrong closing bracket or one that
  // never comes, which may be found many lines later.
  struct Paren {
    char c;
    int line;
    int col;
    uint32_t pos;
  };
  std::vector<Paren> parens_;
  TokenizeResult res_;
  // Indentation of the logical line being read. It is stored with each physical line that
  // continues it, whether inside brackets or after a backslash.
  int logical_indent_ = 0;

  // Gives -1 past the end, so callers can look ahead without checking bounds. The cast keeps bytes
  // above 127 from turning negative and being confused with that mark.
  int cur() const { return p_ < s_.size() ? static_cast<unsigned char>(s_[p_]) : -1; }
  int at(size_t i) const { return i < s_.size() ? static_cast<unsigned char>(s_[i]) : -1; }
  // Columns start at 1 and count bytes. The position must lie on the current line; errors that
  // belong to an earlier line fill in their column by hand.
  int col_of(size_t pos) const { return static_cast<int>(pos - line_start_) + 1; }

  [[noreturn]] void fail(ErrClass cls, std::string msg, int line, size_t pos) {
    ErrorInfo e;
    e.cls = cls;
    // Set for plain syntax errors only, not for indentation and tab errors. line_continuation
    // clears it again for its own errors.
    e.overrides = cls == ErrClass::Syntax;
    e.msg = std::move(msg);
    e.line = line;
    e.col = col_of(pos);
    e.pos = static_cast<uint32_t>(pos);
    throw e;
  }
  [[noreturn]] void fail(std::string msg, size_t pos) { fail(ErrClass::Syntax, std::move(msg), line_, pos); }

  void soft(size_t pos) {
    // Only the first such error is kept, because scanning continues and later ones would otherwise
    // replace it.
    if (res_.soft_error) return;
    ErrorInfo e;
    e.msg = "invalid syntax";
    e.line = line_;
    e.col = col_of(pos);
    e.pos = static_cast<uint32_t>(pos);
    res_.soft_error = e;
  }

  // Takes the line and column from the current state, so it suits tokens that end on the line they
  // start on. Strings may span lines and build their token themselves. Indents and dedents are
  // pushed with an empty range.
  void push(Tok t, size_t start, size_t end) {
    res_.tokens.push_back(Token{static_cast<uint32_t>(start), static_cast<uint32_t>(end), line_,
                                std::min(col_of(start), kMaxTokenCol), t});
  }
  void newline_at(size_t pos_after) {
    ++line_;
    line_start_ = pos_after;
  }

  // Measures the blanks at the start of a logical line and turns a change of depth into Indent or
  // Dedent tokens. A line holding only a comment or nothing leaves the stacks alone.
  void indentation() {
    int col = 0, altcol = 0;
    // A line break escaped before anything but blanks: the indentation goes on over the next
    // line, and the column of the first backslash is the line's (where it is not 0).
    int continued_col = 0;
    const size_t first_line = p_;
    bool continued = false;
    size_t q = p_;
    for (;;) {
      int c = at(q);
      if (c == ' ') {
        ++col;
        ++altcol;
      } else if (c == '\t') {
        // Moves to the next multiple of 8 while altcol moves by one: two spaces and a tab give col
        // 8 and altcol 3.
        col = (col / kTabSize + 1) * kTabSize;
        altcol = altcol + 1;
      } else if (c == '\f') {
        col = altcol = 0;
      } else if (c == '\\') {
        if (continued_col == 0) continued_col = col;
        continued = true;
        // line_continuation works on p_, so the local position is handed over before the call and
        // taken back after it.
        p_ = q + 1;
        line_continuation();
        q = p_;
        continue;
      } else {
        break;
      }
      ++q;
    }
    p_ = q;
    int c = cur();
    bool blank = (c == '#' || c == '\n');
    // Noted even for a line that turns out blank, with -1 in place of a column.
    if (continued && parens_.empty())
      res_.backslash_lines.push_back({static_cast<uint32_t>(first_line), static_cast<uint32_t>(p_),
                                      blank ? -1 : continued_col != 0 ? continued_col : col});
    if (blank || !parens_.empty()) return;
    if (continued_col != 0) col = altcol = continued_col;
    logical_indent_ = col;
    if (c == -1) {
      // End of text: dedent everything.
      col = altcol = 0;
    }
    if (col == indstack_.back()) {
      // The same column reached by another mix of blanks is an error: a tab and then, on the next
      // line, eight spaces both give col 8, but altcol is 1 and 8.
      if (altcol != altindstack_.back()) tab_error();
    } else if (col > indstack_.back()) {
      if (static_cast<int>(indstack_.size()) >= kMaxIndent) fail(ErrClass::Indentation, "too many levels of indentation", line_, p_);
      // A deeper line must be deeper under both measures. After eight spaces, a tab and a space
      // give col 9 but altcol 2, which is refused.
      if (altcol <= altindstack_.back()) tab_error();
      indstack_.push_back(col);
      altindstack_.push_back(altcol);
      push(Tok::Indent, p_, p_);
    } else {
      // Each level closed gets its own Dedent. With 0, 4 and 8 on the stack, column 4 closes one
      // level; column 2 closes two and then fails below, since 2 is not the remaining 0.
      while (indstack_.size() > 1 && col < indstack_.back()) {
        indstack_.pop_back();
        altindstack_.pop_back();
        push(Tok::Dedent, p_, p_);
      }
      if (col != indstack_.back())
        fail(ErrClass::Indentation, "unindent does not match any outer indentation level", line_, p_);
      if (altcol != altindstack_.back()) tab_error();
    }
  }

  // After a backslash: the line break it escapes, and a line after it.
  void line_continuation() {
    try {
      if (cur() != '\n') {
        if (cur() == -1) fail("unexpected EOF while parsing", p_);
        fail("unexpected character after line continuation character", p_);
      }
      ++p_;
      // Reported one byte back, on the line break itself, because the new line has not been
      // counted yet and the column is still taken from the old one.
      if (cur() == -1) fail("unexpected EOF while parsing", p_ - 1);
    } catch (ErrorInfo& e) {
      // Changes the exception in flight; the bare throw passes on this same object and not a fresh
      // copy.
      e.overrides = false;
      throw;
    }
    newline_at(p_);
  }

  [[noreturn]] void tab_error() { fail(ErrClass::Tab, "inconsistent use of tabs and spaces in indentation", line_, p_); }

  void loop() {
    for (;;) {
      if (atbol_) {
        atbol_ = false;
        indentation();
      }
      // Skip blanks.
      while (cur() == ' ' || cur() == '\t' || cur() == '\f') ++p_;
      int c = cur();
      if (c == '#') {
        while (cur() != '\n' && cur() != -1) ++p_;
        c = cur();
      }
      if (c == -1) {
        // Only the innermost open bracket is recorded. It is not thrown, so the token list is
        // still completed with its end marker.
        if (!parens_.empty()) {
          const Paren& pr = parens_.back();
          ErrorInfo e;
          e.msg = std::string("'") + pr.c + "' was never closed";
          e.line = pr.line;
          e.col = pr.col;
          e.pos = pr.pos;
          res_.unclosed = e;
        }
        // Remaining dedents and the end marker.
        if (!res_.tokens.empty() && res_.tokens.back().type != Tok::Newline && res_.tokens.back().type != Tok::Dedent &&
            res_.tokens.back().type != Tok::Indent)
          push(Tok::Newline, p_, p_);
        // Needed when the text ends without a line break, as in "if x:\n  y": the last line never
        // reaches indentation() again, so its level is closed here. Otherwise indentation() has
        // already emptied the stack down to its base.
        while (indstack_.size() > 1) {
          indstack_.pop_back();
          altindstack_.pop_back();
          push(Tok::Dedent, p_, p_);
        }
        push(Tok::EndMarker, p_, p_);
        return;
      }
      size_t start = p_;
      if (c == '\n') {
        // When the last token is one of these, the current line has produced nothing yet, so its
        // line break ends no statement.
        bool blank = res_.tokens.empty() || res_.tokens.back().type == Tok::Newline ||
                     res_.tokens.back().type == Tok::Indent || res_.tokens.back().type == Tok::Dedent;
        // A line holding only blanks/comments, or a line break inside brackets, is no NEWLINE.
        if (!blank && parens_.empty()) push(Tok::Newline, start, start + 1);
        ++p_;
        newline_at(p_);
        // Only outside brackets does the next line start a logical line whose indentation counts.
        // Inside them the line is merely noted as a continuation.
        if (parens_.empty())
          atbol_ = true;
        else
          res_.continuation_lines.emplace_back(static_cast<uint32_t>(p_), logical_indent_);
        continue;
      }
      if (is_potential_identifier_start(c)) {
        identifier_or_string(start);
        continue;
      }
      if (c == '.') {
        if (isdigit_(at(p_ + 1))) {
          number(start);
          continue;
        }
        // Three dots make one token, while two make two separate ones, as in "from ..sub import
        // x".
        if (at(p_ + 1) == '.' && at(p_ + 2) == '.') {
          p_ += 3;
          push(Tok::Op, start, p_);
          continue;
        }
        ++p_;
        push(Tok::Op, start, p_);
        continue;
      }
      if (isdigit_(c)) {
        number(start);
        continue;
      }
      if (c == '"' || c == '\'') {
        string(start, start);
        continue;
      }
      if (c == '\\') {
        ++p_;
        line_continuation();
        // atbol_ stays false here, so the blanks in front of the joined line are skipped and not
        // measured as indentation.
        res_.continuation_lines.emplace_back(static_cast<uint32_t>(p_), logical_indent_);
        continue;
      }
      if (c == '(' || c == '[' || c == '{') {
        if (static_cast<int>(parens_.size()) >= kMaxLevel) fail("too many nested parentheses", p_);
        parens_.push_back(Paren{static_cast<char>(c), line_, col_of(p_), static_cast<uint32_t>(p_)});
        ++p_;
        push(Tok::Op, start, p_);
        continue;
      }
      if (c == ')' || c == ']' || c == '}') {
        if (parens_.empty()) fail(std::string("unmatched '") + static_cast<char>(c) + "'", p_);
        // A copy, since the entry is removed on the next line and its fields are still needed for
        // the message.
        Paren open = parens_.back();
        parens_.pop_back();
        char want = open.c == '(' ? ')' : open.c == '[' ? ']' : '}';
        if (want != c) {
          std::string msg = std::string("closing parenthesis '") + static_cast<char>(c) +
                            "' does not match opening parenthesis '" + open.c + "'";
          // The line is named only when the brackets stand on different lines.
          if (open.line != line_) msg += " on line " + std::to_string(open.line);
          fail(msg, p_);
        }
        ++p_;
        push(Tok::Op, start, p_);
        continue;
      }
      if (c < 128) {
        size_t n = op_length();
        if (n == 0) {
          // '$', '?', '`', a lone '!' and control characters: no token can start here.
          if (c < 32 && c != '\t' && c != '\f') {
            char buf[64];
            std::snprintf(buf, sizeof buf, "invalid non-printable character U+%04X", static_cast<unsigned>(c));
            fail(buf, p_);
          }
          // The character is still pushed as an operator, which lets the scan reach a later error
          // that ends it, such as an unterminated string.
          soft(p_);
          ++p_;
          push(Tok::Op, start, p_);
          continue;
        }
        p_ += n;
        push(Tok::Op, start, p_);
        continue;
      }
      // Unreachable: c >= 128 starts a potential identifier.
      ++p_;
    }
  }

  // Returns how many bytes the operator at p_ takes, longest match first, or 0 when none starts
  // here. The order matters: with the shorter table first, "**=" would be split into "**" and "=".
  size_t op_length() const {
    int c = cur(), c2 = at(p_ + 1), c3 = at(p_ + 2);
    // Fast path: a single-character operator not starting any longer one.
    if (c == ',' || c == ';' || c == '~') return 1;
    if (c2 != '=' && c2 != '*' && c2 != '/' && c2 != '<' && c2 != '>' && c2 != '.' && (c == '.' || c == ':' || c == '+' || c == '-' || c == '@'))
      return c == '-' && c2 == '>' ? 2 : 1;
    static const char* three[] = {"**=", "//=", ">>=", "<<=", "..."};
    for (const char* t : three)
      if (c == t[0] && c2 == t[1] && c3 == t[2]) return 3;
    // "!=" is listed here but "!" is not among the single characters below, so a lone one gives 0.
    static const char* two[] = {"!=", "%=", "&=", "**", "*=", "+=", "-=", "->", "//", "/=", ":=", "<<",
                                "<=", "<>", "==", ">=", ">>", "@=", "^=", "|="};
    for (const char* t : two)
      if (c == t[0] && c2 == t[1]) return 2;
    if (c != -1 && std::strchr("%&*+,-./:;<=>@^|~", c) != nullptr) return 1;
    return 0;
  }

  // Prefix letters are read first, since "rb" may open a string or a name. If a quote follows
  // them, string() takes over with start still at the prefix. If not, the letters read so far are
  // simply the beginning of the name: in "bar" the loop stops at a, and the scan below carries on
  // from there.
  void identifier_or_string(size_t start) {
    bool saw_b = false, saw_r = false, saw_u = false, saw_f = false;
    for (;;) {
      int c = cur();
      // The flags allow each letter once and only in valid pairs: r goes with b or f in either
      // order, u stands alone. In "ub'x'" the loop stops after u, so "ub" becomes a name and the
      // string starts at the quote.
      if (!(saw_b || saw_u || saw_f) && (c == 'b' || c == 'B'))
        saw_b = true;
      else if (!(saw_b || saw_u || saw_r || saw_f) && (c == 'u' || c == 'U'))
        saw_u = true;
      else if (!(saw_r || saw_u) && (c == 'r' || c == 'R'))
        saw_r = true;
      else if (!(saw_f || saw_b || saw_u) && (c == 'f' || c == 'F'))
        saw_f = true;
      else
        break;
      ++p_;
      if (cur() == '"' || cur() == '\'') {
        string(start, p_);
        return;
      }
    }
    bool nonascii = false;
    while (p_ < s_.size() && is_potential_identifier_char(cur())) {
      if (cur() >= 128) nonascii = true;
      ++p_;
    }
    // Names of ASCII letters, digits and underscores were fully checked by the scan above, so only
    // the others are decoded.
    if (nonascii) verify_identifier(start, p_);
    push(Tok::Name, start, p_);
  }

  void verify_identifier(size_t start, size_t end) {
    size_t q = start;
    bool first = true;
    while (q < end) {
      size_t len;
      char32_t c = decode_at(s_, q, &len);
      // Past the first character, ASCII needs no test because the scan collected only letters,
      // digits and underscores.
      bool ok = first ? (c < 128 ? is_potential_identifier_start(static_cast<int>(c)) : is_id_start(c))
                      : (c < 128 ? true : is_id_continue(c));
      if (!ok) {
        char buf[64];
        if (is_printable(c)) {
          std::string ch(s_.substr(q, len));
          std::snprintf(buf, sizeof buf, " (U+%04X)", static_cast<unsigned>(c));
          fail("invalid character '" + ch + "'" + buf, q);
        }
        std::snprintf(buf, sizeof buf, "invalid non-printable character U+%04X", static_cast<unsigned>(c));
        fail(buf, q);
      }
      first = false;
      q += len;
    }
  }

  // Python 3.11 verify_end_of_number: a number directly followed by a letter is an error,
  // except before the keywords that may follow a number in valid code (a warning there).
  void verify_end_of_number(const char* kind) {
    int c = cur();
    // Compares the bytes after the current letter. For "0x1for" the hexadecimal digits take in the
    // f, and the "or" left over is accepted as a keyword after 0x1f.
    auto la = [&](const char* rest) {
      for (size_t i = 0; rest[i]; ++i)
        if (at(p_ + 1 + i) != rest[i]) return false;
      return true;
    };
    bool r = false;
    if (c == 'a')
      r = la("nd");
    else if (c == 'e')
      r = la("lse");
    else if (c == 'f')
      r = la("or");
    else if (c == 'i') {
      int c2 = at(p_ + 1);
      r = c2 == 'f' || c2 == 'n' || c2 == 's';
    } else if (c == 'o')
      r = la("r");
    else if (c == 'n')
      r = la("ot");
    if (r) return;
    if (c != -1 && is_potential_identifier_char(c)) fail(std::string("invalid ") + kind + " literal", p_);
  }

  // An underscore must have a digit on both sides, so "1_" and "1__0" fail at the byte after the
  // underscore. Callers make sure a digit comes first.
  void decimal_tail() {
    for (;;) {
      while (isdigit_(cur())) ++p_;
      if (cur() != '_') break;
      ++p_;
      if (!isdigit_(cur())) fail("invalid decimal literal", p_);
    }
  }

  // Each pass reads one group of digits with an optional underscore in front, so "0x_FF" is valid
  // and "0x__F" is not. A max_digit other than 0 turns on the message naming a wrong digit;
  // hexadecimal passes 0 because it accepts every decimal digit.
  void radix(const char* kind, bool (*ok)(int), int max_digit) {
    // After the prefix "0x"/"0o"/"0b".
    do {
      if (cur() == '_') ++p_;
      if (!ok(cur())) {
        if (max_digit && isdigit_(cur())) fail(std::string("invalid digit '") + static_cast<char>(cur()) + "' in " + kind + " literal", p_);
        fail(std::string("invalid ") + kind + " literal", p_);
      }
      while (ok(cur())) ++p_;
    } while (cur() == '_');
    // Catches a wrong digit after good ones: in "0o18" the 1 is read and the 8 reported. The check
    // inside the loop handles a group that starts with one, as in "0b2".
    if (max_digit && isdigit_(cur())) fail(std::string("invalid digit '") + static_cast<char>(cur()) + "' in " + kind + " literal", p_);
    verify_end_of_number(kind);
  }

  void number(size_t start) {
    int c = cur();
    if (c == '0' && (at(p_ + 1) == 'x' || at(p_ + 1) == 'X')) {
      p_ += 2;
      radix("hexadecimal", [](int ch) { return isxdigit_(ch); }, 0);
    } else if (c == '0' && (at(p_ + 1) == 'o' || at(p_ + 1) == 'O')) {
      p_ += 2;
      radix("octal", [](int ch) { return ch >= '0' && ch < '8'; }, 8);
    } else if (c == '0' && (at(p_ + 1) == 'b' || at(p_ + 1) == 'B')) {
      p_ += 2;
      radix("binary", [](int ch) { return ch == '0' || ch == '1'; }, 2);
    } else if (c == '0') {
      // A number that starts with zeros is valid when it is all zeros, or when a dot, an exponent
      // or a j follows. So "000" and "012.5" pass while "012" fails, which is known only after the
      // rest has been read.
      bool nonzero = false;
      ++p_;
      for (;;) {
        if (cur() == '_') {
          ++p_;
          if (!isdigit_(cur())) fail("invalid decimal literal", p_);
        }
        if (cur() != '0') break;
        ++p_;
      }
      // The error is placed here, at the first digit that is not a leading zero.
      size_t zeros_end = p_;
      if (isdigit_(cur())) {
        nonzero = true;
        decimal_tail();
      }
      if (cur() == '.') {
        ++p_;
        fraction();
      } else if (cur() == 'e' || cur() == 'E') {
        exponent();
      } else if (cur() == 'j' || cur() == 'J') {
        ++p_;
        verify_end_of_number("imaginary");
      } else if (nonzero) {
        fail("leading zeros in decimal integer literals are not permitted; use an 0o prefix for octal integers",
             zeros_end);
      } else {
        verify_end_of_number("decimal");
      }
    } else {
      // For a number such as ".5" there are no digits before the dot, and the fraction is read
      // straight away.
      if (c != '.') decimal_tail();
      if (cur() == '.') {
        ++p_;
        fraction();
      } else if (cur() == 'e' || cur() == 'E') {
        exponent();
      } else if (cur() == 'j' || cur() == 'J') {
        ++p_;
        verify_end_of_number("imaginary");
      } else {
        verify_end_of_number("decimal");
      }
    }
    push(Tok::Number, start, p_);
  }

  // Entered just after the dot. Digits are optional, so "1." is complete, but in "1._5" the
  // underscore reaches the end check and is refused.
  void fraction() {
    if (isdigit_(cur())) decimal_tail();
    if (cur() == 'e' || cur() == 'E') {
      exponent();
      return;
    }
    if (cur() == 'j' || cur() == 'J') {
      ++p_;
      verify_end_of_number("imaginary");
      return;
    }
    verify_end_of_number("decimal");
  }

  void exponent() {
    size_t e = p_;
    ++p_;
    if (cur() == '+' || cur() == '-') {
      ++p_;
      if (!isdigit_(cur())) fail("invalid decimal literal", p_);
    } else if (!isdigit_(cur())) {
      // With neither digit nor sign after it, the e belongs to no exponent. Stepping back lets the
      // end check see it: "1else" leaves the number 1 before a keyword, while "1ex" is an error.
      p_ = e;
      verify_end_of_number("decimal");
      return;
    }
    decimal_tail();
    if (cur() == 'j' || cur() == 'J') {
      ++p_;
      verify_end_of_number("imaginary");
      return;
    }
    verify_end_of_number("decimal");
  }

  void string(size_t start, size_t quote_pos) {
    p_ = quote_pos;
    // Saved because line breaks inside the string move line_ and line_start_, while both the token
    // and the error for an unclosed string refer to where it starts.
    int start_line = line_;
    size_t start_line_start = line_start_;
    int quote = cur();
    // Two quotes in a row are a complete empty string, so end_quote_size starts at 1 and the loop
    // below is skipped. A third quote opens a triple-quoted string.
    int quote_size = 1, end_quote_size = 0;
    ++p_;
    if (cur() == quote) {
      ++p_;
      if (cur() == quote) {
        ++p_;
        quote_size = 3;
      } else {
        end_quote_size = 1;
      }
    }
    // Counts closing quotes in a row, and any other character sets the count back to 0: in
    // '''a''b''' the two quotes before b do not close the string.
    while (end_quote_size != quote_size) {
      int c = cur();
      if (c == -1 || (quote_size == 1 && c == '\n')) {
        int detected = line_;
        if (c == -1 && p_ > 0 && s_[p_ - 1] == '\n') detected = line_ - 1;
        ErrorInfo e;
        e.cls = ErrClass::Syntax;
        e.msg = std::string(quote_size == 3 ? "unterminated triple-quoted string literal" : "unterminated string literal") +
                " (detected at line " + std::to_string(detected) + ")";
        e.line = start_line;
        e.col = static_cast<int>(start - start_line_start) + 1;
        e.pos = static_cast<uint32_t>(start);
        throw e;
      }
      ++p_;
      if (c == quote) {
        ++end_quote_size;
      } else {
        end_quote_size = 0;
        if (c == '\n') newline_at(p_);
        // The character after a backslash is skipped, so an escaped quote does not close the
        // string. Raw strings follow the same rule.
        if (c == '\\') {
          if (cur() == '\n') {
            // An escaped line break does not end a single-quoted string, but it must be counted,
            // or later tokens would get wrong lines.
            ++p_;
            newline_at(p_);
          } else if (cur() != -1) {
            ++p_;
          }
        }
      }
    }
    // The token's line is the line it starts on.
    res_.tokens.push_back(Token{static_cast<uint32_t>(start), static_cast<uint32_t>(p_), start_line,
                                static_cast<int>(std::min<size_t>(start - start_line_start + 1, kMaxTokenCol)), Tok::String});
  }
};

}  // namespace

// The tables are consulted only from 128 up; ASCII uses the same byte tests as the scanner.
bool is_id_start(char32_t c) { return c < 128 ? is_potential_identifier_start(static_cast<int>(c)) : in_ranges(kIdStart, c); }
bool is_id_continue(char32_t c) {
  return c < 128 ? is_potential_identifier_char(static_cast<int>(c)) : in_ranges(kIdContinue, c);
}
bool is_printable(char32_t c) { return c < 128 ? (c >= 32 && c < 127) : in_ranges(kPrintable, c); }
bool is_space(char32_t c) {
  if (c < 128) return c == ' ' || (c >= 9 && c <= 13) || (c >= 0x1C && c <= 0x1F);
  return in_ranges(kSpace, c);
}

// Tokens hold offsets into src and not the text itself, so the caller needs src to read them.
TokenizeResult tokenize(std::string_view src) { return Tokenizer(src).run(); }

int line_of(std::string_view src, uint32_t pos) {
  return 1 + static_cast<int>(std::count(src.begin(), src.begin() + std::min<size_t>(pos, src.size()), '\n'));
}

bool is_keyword(std::string_view n) {
  // The length check also keeps n[0] from being read on empty text. Words that are keywords only
  // in some places, such as match and case, are not listed and remain names.
  if (n.size() < 2 || n.size() > 8) return false;
  switch (n[0]) {
    case 'F': return n == "False";
    case 'N': return n == "None";
    case 'T': return n == "True";
    case 'a': return n == "and" || n == "as" || n == "assert" || n == "async" || n == "await";
    case 'b': return n == "break";
    case 'c': return n == "class" || n == "continue";
    case 'd': return n == "def" || n == "del";
    case 'e': return n == "elif" || n == "else" || n == "except";
    case 'f': return n == "finally" || n == "for" || n == "from";
    case 'g': return n == "global";
    case 'i': return n == "if" || n == "import" || n == "in" || n == "is";
    case 'l': return n == "lambda";
    case 'n': return n == "nonlocal" || n == "not";
    case 'o': return n == "or";
    case 'p': return n == "pass";
    case 'r': return n == "raise" || n == "return";
    case 't': return n == "try";
    case 'w': return n == "while" || n == "with";
    case 'y': return n == "yield";
    default: return false;
  }
}

}  // namespace corvantis::code_gen::pyast::detail
