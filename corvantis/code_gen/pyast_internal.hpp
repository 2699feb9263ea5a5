#pragma once
// Internals of the Python parser shared by its source files (not installed for hosts).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvantis/code_gen/pyast.hpp"

namespace corvantis::code_gen::pyast::detail {

enum class ErrClass { Syntax, Indentation, Tab };

struct ErrorInfo {
  ErrClass cls = ErrClass::Syntax;
  std::string msg;
  int line = 0;
  int col = 0;   // 1-based offset, as SyntaxError.offset
  uint32_t pos = 0;  // byte position, used to order errors
  // Unexpected indent: start of the line break before it; missing block: its position.
  uint32_t anchor = 0;
  // A missing block or an unexpected indent after text the grammar parses: Python's first error.
  bool settled = false;
  // The start of a region the grammar could not parse (Python's failure lies somewhere in it).
  bool region = false;
  // Unexpected indent after text the grammar does not parse: where the grammar fails in it.
  std::optional<uint32_t> before;
  bool overrides = true;  // tokenizer errors: whether one after the parser's error replaces it
};

[[noreturn]] void throw_error(const ErrorInfo& e);

enum class Tok : uint8_t { Name, Number, String, Op, Newline, Indent, Dedent, EndMarker };

// 16 bytes: a text of one-byte tokens ("- - - 1") holds as many tokens as bytes.
struct Token {
  uint32_t start;
  uint32_t end;
  int line;
  int col : 24;  // 1-based byte column of the start, at most kMaxTokenCol
  Tok type : 8;
};
static_assert(sizeof(Token) == 16);
constexpr int kMaxTokenCol = (1 << 23) - 1;

struct TokenizeResult {
  std::vector<Token> tokens;
  // The first error that CPython's tokenizer raises (it takes precedence over parser errors).
  std::optional<ErrorInfo> hard_error;
  // Characters the tokenizer cannot make a token of ('$', '?', '`', a lone '!'): the parser
  // fails there with "invalid syntax".
  std::optional<ErrorInfo> soft_error;
  // The innermost bracket still open at the end of the text.
  std::optional<ErrorInfo> unclosed;
  // Lines that continue a logical line (inside brackets or after a backslash): the position
  // of the line's start and the indentation column of the logical line's first line.
  std::vector<std::pair<uint32_t, int>> continuation_lines;
  // Logical lines that start with escaped line breaks (blanks and a backslash on each line
  // before the one with the statement): where the first of those lines starts, where the
  // statement starts, and the indentation column Python gives it (-1: a blank line).
  struct BackslashLine {
    uint32_t start;
    uint32_t content;
    int col;
  };
  std::vector<BackslashLine> backslash_lines;
};

// Tokenizes text whose newlines are already "\n" and that ends with "\n".
TokenizeResult tokenize(std::string_view src);

// Whether any expression of a text that the grammar parsed without errors needs the checking
// walk. The walk looks inside expressions for argument lists, lambda parameters, starred
// items, comprehension clauses, f-string replacement fields and nesting depth; this scan of the
// tokens finds every place where one of those checks could fail, and answers true there (it
// may also answer true where the walk then finds nothing). Reserved words used as names need
// no look: the grammar's lexer never makes them names (pyast_reserved.c).
bool expressions_need_checking(const std::vector<Token>& toks, std::string_view src);

// Python builds its syntax tree recursively and gives up beyond a nesting depth of about
// 3000 nodes ("maximum recursion depth exceeded during ast construction"); so does this
// parser, which also keeps the recursion of the tree building bounded.
constexpr int kMaxTreeDepth = 2985;

// Line/column helpers over a source text.
int line_of(std::string_view src, uint32_t pos);

// Unicode classes (Python's str methods).
bool is_id_start(char32_t c);
bool is_id_continue(char32_t c);
bool is_printable(char32_t c);
bool is_space(char32_t c);

// Decodes the escapes of a literal's body (bytes: of a bytes literal) into `out`; on failure
// fills `err` with Python's message, positions counted as Python's decoder counts them.
bool decode_escapes(std::string_view body, bool bytes, std::string& out, std::string* err);

// Decodes one string token (prefix, quotes, body). On success fills `out` (Str or Bytes) and
// sets *is_fstring; on failure fills `err` (message only) and returns false.
bool decode_string(std::string_view token, Literal& out, bool* is_fstring, bool* is_bytes, std::string* err);

// Checks the replacement fields of an f-string token as Python 3.11 does before parsing the
// expressions; returns an error message or nullopt. With `fields`, also collects the text of
// every replacement field's expression (nested fields of format specs included).
std::optional<std::string> check_fstring(std::string_view token, std::vector<std::string_view>* fields = nullptr);

bool is_keyword(std::string_view name);

// The name an identifier token stands for: NFKC of its text when that holds non-ASCII
// characters (as Python's parser does), else the text itself.
std::string identifier_text(std::string_view name);

// While alive, tree-sitter allocates from this thread's arena: frees are no-ops and everything
// the parser and its trees allocated is released at once when the scope ends, so nothing made
// inside the scope (parser, tree, cursor) may outlive it or be deleted after it. Sources larger
// than kArenaMaxSource bytes get an inactive scope and the normal allocator.
constexpr size_t kArenaMaxSource = size_t{4} << 20;
class TreeArena {
 public:
  explicit TreeArena(size_t source_bytes);
  ~TreeArena();
  TreeArena(const TreeArena&) = delete;
  TreeArena& operator=(const TreeArena&) = delete;
  bool active() const { return active_; }

 private:
  bool active_ = false;
  size_t mark_chunk_ = 0;
  size_t mark_used_ = 0;
};

// parse() with the checking walk entering every expression, whatever the tokens show (for
// tests that compare the two).
CORVANTIS_API Module parse_checking_whole_tree(std::string_view source);
// parse_in_one_piece() with every chain that nests without brackets shown to the grammar as
// written, however far past the depth limit (for tests that compare the two).
CORVANTIS_API Module parse_showing_chains_whole(std::string_view source);
// parse() with the text shown to the grammar whole, never judged by its prefixes (for tests that
// compare the two).
CORVANTIS_API Module parse_in_one_piece(std::string_view source);

// How many texts (whole, or prefixes) this thread has shown to the grammar, for tests that count
// the parses a text costs.
CORVANTIS_API uint64_t grammar_parses();

// Throws UnicodeDecodeError (Python's wording) at the first byte that is not valid UTF-8.
void check_utf8(std::string_view text);

}  // namespace corvantis::code_gen::pyast::detail
