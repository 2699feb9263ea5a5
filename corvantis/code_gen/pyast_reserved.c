/* The Python grammar with Python's reserved words.
 *
 * The grammar lexes every word as an identifier and lets the parser turn it into a keyword
 * only where the keyword may stand; elsewhere a reserved word such as "if" or "None" stays an
 * identifier, so "x = if" or "for None in y" build a tree without errors although Python
 * rejects them. This language is the grammar's own, with its main lexer wrapped: a word that
 * is one of Python's reserved words comes out as that keyword's token, so the parser reports an
 * error wherever the keyword cannot stand, and every later pass can rely on the tree's error
 * flag instead of looking at each identifier. Soft keywords (match, case, type, _, print,
 * exec) are left to the grammar. Texts that Python accepts parse exactly as before, since
 * there every reserved word already stands where its keyword may.
 */
#include <stdbool.h>
#include <stdint.h>
#include <string.h>

#include "tree_sitter/parser.h"

const TSLanguage *tree_sitter_python(void);

static const char *const kReserved[] = {
    "False", "None",   "True",    "and",      "as",   "assert", "async",  "await", "break",
    "class", "continue", "def",   "del",      "elif", "else",   "except", "finally", "for",
    "from",  "global", "if",      "import",   "in",   "is",     "lambda", "nonlocal", "not",
    "or",    "pass",   "raise",   "return",   "try",  "while",  "with",   "yield",
};
enum { kReservedCount = sizeof kReserved / sizeof kReserved[0], kMaxWord = 16, kMaxKeywords = 64 };

static TSLanguage g_language;
static TSSymbol g_symbols[kReservedCount];
static bool (*g_lex)(TSLexer *, TSStateId);
static bool (*g_keyword_lex)(TSLexer *, TSStateId);

/* Every word the grammar's keyword lexer turns into a keyword (reserved and soft keywords,
 * "__future__", ...), found at start-up from the grammar's own tokens. */
static char g_keywords[kMaxKeywords][kMaxWord + 1];
static uint8_t g_keyword_length[kMaxKeywords];
static int g_keyword_count;
/* For each first letter, the bit set of keyword indexes starting with it. */
static uint64_t g_keywords_by_letter[128];

/* Set when the main lexer has just read a word that is no keyword: the runtime's keyword
 * re-lex of that word then ends at once (it would only confirm the identifier). */
static _Thread_local bool t_plain_word __attribute__((tls_model("initial-exec")));

/* The lexer the grammar's lexer sees: it forwards every call and keeps the first letters of
 * the token being read. */
typedef struct {
  TSLexer pub; /* first, so that the grammar's TSLexer* points at the proxy */
  TSLexer *real;
  char word[kMaxWord];
  uint8_t length;
  uint8_t marked;
  bool too_long;
  bool marked_too_long;
} Proxy;

static void proxy_advance(TSLexer *lexer, bool skip) {
  Proxy *p = (Proxy *)lexer;
  if (skip) {
    p->length = 0; /* skipped characters come before the token */
    p->too_long = false;
  } else if (!p->too_long) {
    int32_t c = p->pub.lookahead;
    if (p->length < kMaxWord && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'))
      p->word[p->length++] = (char)c;
    else
      p->too_long = true;
  }
  p->real->advance(p->real, skip);
  p->pub.lookahead = p->real->lookahead;
}

static void proxy_mark_end(TSLexer *lexer) {
  Proxy *p = (Proxy *)lexer;
  p->marked = p->length;
  p->marked_too_long = p->too_long;
  p->real->mark_end(p->real);
}

static uint32_t proxy_get_column(TSLexer *lexer) {
  Proxy *p = (Proxy *)lexer;
  return p->real->get_column(p->real);
}

static bool proxy_at_range_start(const TSLexer *lexer) {
  const Proxy *p = (const Proxy *)lexer;
  return p->real->is_at_included_range_start(p->real);
}

static bool proxy_eof(const TSLexer *lexer) {
  const Proxy *p = (const Proxy *)lexer;
  return p->real->eof(p->real);
}

static void proxy_log(const TSLexer *lexer, const char *format, ...) {
  (void)lexer;
  (void)format;
}

/* The reserved words by first letter (the list is sorted): where each letter's words start in
 * kReserved and how many there are, and each word's length. */
static uint8_t g_first[128], g_count[128], g_length[kReservedCount];

static TSSymbol reserved_symbol(const char *word, size_t length) {
  unsigned char c = (unsigned char)word[0];
  if (c >= 128) return 0;
  for (int i = g_first[c], end = g_first[c] + g_count[c]; i < end; ++i)
    if (g_length[i] == length && memcmp(kReserved[i], word, length) == 0) return g_symbols[i];
  return 0;
}

static bool is_keyword_word(const char *word, size_t length) {
  if (length == 0) return false;
  for (uint64_t m = g_keywords_by_letter[(unsigned char)word[0] & 127]; m; m &= m - 1) {
    int i = __builtin_ctzll(m);
    if (g_keyword_length[i] == length && memcmp(g_keywords[i], word, length) == 0) return true;
  }
  return false;
}

static bool reserved_lex(TSLexer *real, TSStateId state) {
  t_plain_word = false;
  Proxy p;
  memset(&p, 0, sizeof p);
  p.pub.lookahead = real->lookahead;
  p.pub.result_symbol = real->result_symbol;
  p.pub.advance = proxy_advance;
  p.pub.mark_end = proxy_mark_end;
  p.pub.get_column = proxy_get_column;
  p.pub.is_at_included_range_start = proxy_at_range_start;
  p.pub.eof = proxy_eof;
  p.pub.log = proxy_log;
  p.real = real;
  p.marked_too_long = true; /* nothing marked yet */
  bool found = g_lex(&p.pub, state);
  real->result_symbol = p.pub.result_symbol;
  if (found && p.pub.result_symbol == g_language.keyword_capture_token) {
    /* A word longer than the buffer, or holding anything but letters and '_', is no keyword. */
    TSSymbol k = 0;
    if (!p.marked_too_long && p.marked >= 2) k = reserved_symbol(p.word, p.marked);
    if (k)
      real->result_symbol = k;
    else
      t_plain_word = p.marked_too_long || !is_keyword_word(p.word, p.marked);
  }
  return found;
}

/* The grammar's external scanner, and the set of its tokens the runtime asks for while it
 * recovers from a syntax error (the lexing mode of the error state). The scanner given to the
 * runtime raises this thread's recovery flag whenever it is asked for that set, so that a parse
 * given the flag as its cancellation flag stops at the grammar's first error. */
static bool (*g_scan)(void *, TSLexer *, const bool *);
static const bool *g_recovery_symbols;
static _Thread_local size_t t_recovering __attribute__((tls_model("initial-exec")));

static bool watched_scan(void *payload, TSLexer *lexer, const bool *valid_symbols) {
  if (valid_symbols == g_recovery_symbols) t_recovering = 1;
  return g_scan(payload, lexer, valid_symbols);
}

size_t *corvantis_python_recovery_flag(void) { return &t_recovering; }

static bool keyword_lex(TSLexer *lexer, TSStateId state) {
  if (t_plain_word) {
    t_plain_word = false;
    return false;
  }
  return g_keyword_lex(lexer, state);
}

/* A lexer over a fixed text, to ask the grammar's keyword lexer for each word's token. */
typedef struct {
  TSLexer pub;
  const char *text;
  size_t pos;
  size_t marked;
} TextLexer;

static void text_advance(TSLexer *lexer, bool skip) {
  (void)skip;
  TextLexer *t = (TextLexer *)lexer;
  if (t->text[t->pos]) ++t->pos;
  t->pub.lookahead = (unsigned char)t->text[t->pos];
}
static void text_mark_end(TSLexer *lexer) {
  TextLexer *t = (TextLexer *)lexer;
  t->marked = t->pos;
}
static uint32_t text_get_column(TSLexer *lexer) { return (uint32_t)((TextLexer *)lexer)->pos; }
static bool text_at_range_start(const TSLexer *lexer) {
  (void)lexer;
  return false;
}
static bool text_eof(const TSLexer *lexer) { return ((const TextLexer *)lexer)->text[((const TextLexer *)lexer)->pos] == 0; }

/* The keyword token the grammar's keyword lexer makes of the whole of `text`, or 0. */
static TSSymbol keyword_token(const TSLanguage *lang, const char *text) {
  if (!lang->keyword_lex_fn) return 0;
  TextLexer t;
  memset(&t, 0, sizeof t);
  t.text = text;
  t.pub.lookahead = (unsigned char)t.text[0];
  t.pub.advance = text_advance;
  t.pub.mark_end = text_mark_end;
  t.pub.get_column = text_get_column;
  t.pub.is_at_included_range_start = text_at_range_start;
  t.pub.eof = text_eof;
  t.pub.log = proxy_log;
  if (!lang->keyword_lex_fn(&t.pub, 0) || t.marked != strlen(text) || t.pub.result_symbol == lang->keyword_capture_token)
    return 0;
  return t.pub.result_symbol;
}

/* Builds the language; returns the number of reserved words the grammar has no keyword for
 * (0 when all are present). Called once, before any use of the language. */
int corvantis_python_reserved_init(void) {
  const TSLanguage *base = tree_sitter_python();
  g_language = *base;
  g_lex = base->lex_fn;
  int missing = 0;
  memset(g_count, 0, sizeof g_count);
  for (int i = kReservedCount - 1; i >= 0; --i) {
    unsigned char c = (unsigned char)kReserved[i][0];
    g_length[i] = (uint8_t)strlen(kReserved[i]);
    g_first[c] = (uint8_t)i;
    ++g_count[c];
  }
  for (int i = 0; i < kReservedCount; ++i) {
    if ((g_symbols[i] = keyword_token(base, kReserved[i])) != 0) continue;
    /* Words the main lexer reads itself where they may stand ("except", which also starts
     * "except*"): their token is the grammar's anonymous symbol of that name. */
    TSSymbol found = 0;
    for (uint32_t s = 1; s < base->token_count && !found; ++s)
      if (base->symbol_metadata[s].visible && !base->symbol_metadata[s].named && strcmp(base->symbol_names[s], kReserved[i]) == 0)
        found = (TSSymbol)s;
    if (found)
      g_symbols[i] = found;
    else
      ++missing;
  }
  /* The keyword lexer's words: the grammar's anonymous tokens spelled as words that it reads
   * whole. The shortcut for plain words is taken only when every such word fits the buffer and
   * is made of letters and '_'. */
  bool words_ok = base->keyword_lex_fn != NULL;
  g_keyword_count = 0;
  for (uint32_t s = 1; s < base->token_count && words_ok; ++s) {
    const char *name = base->symbol_names[s];
    if (base->symbol_metadata[s].named || !name || !name[0]) continue;
    bool word = true, letters = true;
    for (const char *c = name; *c && word; ++c) {
      const bool digit = *c >= '0' && *c <= '9';
      word = digit || (*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') || *c == '_';
      letters = letters && !digit;
    }
    if (!word || !keyword_token(base, name)) continue;
    size_t len = strlen(name);
    if (len > kMaxWord || !letters || g_keyword_count == kMaxKeywords) {
      words_ok = false;
      break;
    }
    memcpy(g_keywords[g_keyword_count], name, len + 1);
    g_keyword_length[g_keyword_count] = (uint8_t)len;
    g_keywords_by_letter[(unsigned char)name[0] & 127] |= (uint64_t)1 << g_keyword_count;
    ++g_keyword_count;
  }
  if (missing == 0) g_language.lex_fn = reserved_lex;
  /* The error state is state 0; its lexing mode names the external tokens it accepts. */
  if (base->external_scanner.scan && base->lex_modes[0].external_lex_state != 0) {
    g_scan = base->external_scanner.scan;
    g_recovery_symbols = base->external_scanner.states + base->external_token_count * base->lex_modes[0].external_lex_state;
    g_language.external_scanner.scan = watched_scan;
  }
  if (missing == 0 && words_ok) {
    g_keyword_lex = base->keyword_lex_fn;
    g_language.keyword_lex_fn = keyword_lex;
  }
  return missing;
}

const TSLanguage *corvantis_python_reserved_language(void) { return &g_language; }
