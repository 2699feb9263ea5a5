/*
 * Counts and encodes text as cl100k_base tokens. A rank file is read once into a hash table when
 * the library loads; a PCRE2 pattern then cuts valid UTF-8 into pieces, and each piece is merged
 * from single bytes upwards, lowest rank first, until no adjacent pair is a token. count_tokens
 * asks a locked least-recently-used memo first, then the encoding, or a length-based estimate if
 * the rank file does not exist. Other load failures are stored and rethrown when the encoding is
 * requested. The loaded encoding is shared read-only, while the PCRE2 match buffers belong to each
 * thread.
 */
#include "corvantis/context/tallykit.hpp"

// Must come before pcre2.h, which uses it to map the generic pcre2_ names to the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <dlfcn.h>
#include <pcre2.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <list>
#include <mutex>
#include <queue>
#include <sstream>
#include <system_error>
#include <unordered_map>

#include "corvantis/common/logging.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/common/exceptions.hpp"

namespace corvantis::context {
namespace {

// The cl100k_base split pattern. Contractions are listed in each letter case, and \s / \S are
// spelled out as the whitespace class of the reference tokenizer (ECMAScript's: it holds U+FEFF
// and not U+0085), so that pieces match the reference exactly.
constexpr const char* kWhite = "\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}\\x{FEFF}";

// Alternatives are tried from left to right, so their order decides the pieces: "'tis" gives "'t"
// and "is" because contractions come first, and "12345" gives "123" and "45". In "a  b" the
// lookahead makes the whitespace run give back its last space, so the pieces are "a", " " and "
// b". The final alternative takes whitespace that the lookahead rejects, such as the single space
// before a digit.
std::string split_pattern() {
  const std::string ws = std::string("[") + kWhite + "]";
  const std::string non_ws = std::string("[^") + kWhite + "]";
  return "'s|'S|'t|'T|'re|'rE|'Re|'RE|'ve|'vE|'Ve|'VE|'m|'M|'ll|'lL|'Ll|'LL|'d|'D"
         "|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+"
         "|\\p{N}{1,3}"
         "| ?[^" +
         std::string(kWhite) + "\\p{L}\\p{N}]+[\\r\\n]*" + "|" + ws + "*[\\r\\n]+" + "|" + ws + "+(?!" + non_ws +
         ")" + "|" + ws + "+";
}

// Marks an empty slot, a pair that is no token, and the missing left neighbour in merge_large. As
// the largest value it loses each comparison for the lowest rank.
constexpr uint32_t kNoRank = std::numeric_limits<uint32_t>::max();

// Copied with memcpy because p may have any alignment.
inline uint64_t load_u64(const unsigned char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// The length goes into the seed because the last bytes are padded with zeros: "a" and "a" followed
// by a zero byte would otherwise hash alike.
inline uint64_t hash_bytes(const unsigned char* p, size_t n) {
  uint64_t h = 0x9E3779B97F4A7C15ULL ^ (n * 0xC2B2AE3D27D4EB4FULL);
  while (n >= 8) {
    h = (h ^ load_u64(p)) * 0xFF51AFD7ED558CCDULL;
    h ^= h >> 31;
    p += 8;
    n -= 8;
  }
  uint64_t w = 0;
  for (size_t i = 0; i < n; ++i) w |= static_cast<uint64_t>(p[i]) << (8 * i);
  h = (h ^ w) * 0xC4CEB9FE1A85EC53ULL;
  h ^= h >> 29;
  h *= 0xFF51AFD7ED558CCDULL;
  h ^= h >> 32;
  return h;
}

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Collects 6 bits per character and emits a byte once 8 are present. For "IQ==" the values 8 and
// 16 give 528 in 12 bits; shifting right by 4 yields 33, the byte "!". Decoding stops at the first
// padding sign and leftover bits are dropped. Empty output counts as failure, so no token can have
// zero length.
bool base64_decode(std::string_view in, std::string& out) {
  out.clear();
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    if (c == '=') break;
    const int v = base64_value(c);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return !out.empty();
}

}  // namespace

// ---------------------------------------------------------------- the encoding

struct Encoding::Impl {
  std::string name = "cl100k_base";
  // Token bytes, all in one arena; an open-addressing table maps bytes to ranks.
  std::string arena;
  // Refers to the arena by offset rather than by pointer, so an entry stays valid if the arena
  // reallocates.
  struct Slot {
    uint32_t offset = 0;
    uint32_t rank = kNoRank;  // kNoRank: empty slot
    uint32_t len = 0;
  };
  std::vector<Slot> table;
  // Table size minus one. The size is a power of two, so a bitwise AND replaces the modulo.
  uint64_t mask = 0;
  size_t vocab = 0;
  pcre2_code* re = nullptr;
  bool jit = false;

  ~Impl() {
    if (re) pcre2_code_free(re);
  }

  // Linear probing: an empty slot ends the search. It terminates because load() makes at least
  // twice as many slots as there are lines, and entries are never removed.
  uint32_t rank_of(const unsigned char* p, size_t n) const {
    uint64_t i = hash_bytes(p, n) & mask;
    for (;;) {
      const Slot& s = table[i];
      if (s.rank == kNoRank) return kNoRank;
      if (s.len == n && std::memcmp(arena.data() + s.offset, p, n) == 0) return s.rank;
      i = (i + 1) & mask;
    }
  }

  void insert(std::string_view bytes, uint32_t rank) {
    uint64_t i = hash_bytes(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) & mask;
    while (table[i].rank != kNoRank) {
      const Slot& s = table[i];
      if (s.len == bytes.size() && std::memcmp(arena.data() + s.offset, bytes.data(), bytes.size()) == 0)
        throw utils::Error("Malformed tokenizer data: duplicate token for rank " + std::to_string(rank));
      i = (i + 1) & mask;
    }
    // The offset is the arena's size before the append, so the slot has to be written first.
    table[i] = Slot{static_cast<uint32_t>(arena.size()), rank, static_cast<uint32_t>(bytes.size())};
    arena.append(bytes);
  }

  // Byte-pair merge of one piece. Calls `emit(rank)` for each resulting token, in order.
  template <class Emit>
  void merge_piece(const unsigned char* p, size_t n, Emit&& emit) const {
    // Load() refuses a file that lacks a token for some byte, so a single byte has a rank here.
    if (n == 1) {
      emit(rank_of(p, 1));
      return;
    }
    // A piece that is itself a token needs no merging.
    const uint32_t whole = rank_of(p, n);
    if (whole != kNoRank) {
      emit(whole);
      return;
    }
    // The limit fits the fixed arrays of merge_small: 256 bytes have 257 boundaries.
    if (n <= 256)
      merge_small(p, n, emit);
    else
      merge_large(p, n, emit);
  }

  // Repeatedly merges the adjacent pair of lowest rank (leftmost among equals).
  template <class Emit>
  void merge_small(const unsigned char* p, size_t n, Emit& emit) const {
    uint32_t pos[258];
    uint32_t rk[258];
    size_t m = n;  // parts; pos[0..m]
    for (size_t i = 0; i <= n; ++i) pos[i] = static_cast<uint32_t>(i);
    // Entry i holds the rank of parts i and i+1 joined, which run from boundary i to boundary i+2.
    for (size_t i = 0; i + 1 < m; ++i) rk[i] = rank_of(p + pos[i], pos[i + 2] - pos[i]);
    // Suppose "ab" has rank 5, "bc" rank 3 and "abc" none. The ranks are 5 and 3, so boundary 2 is
    // dropped from 0, 1, 2, 3. The pair at 0 now spans "abc" and has no rank, and the result is
    // "a" and "bc".
    while (m > 1) {
      uint32_t best = kNoRank;
      size_t bi = 0;
      for (size_t i = 0; i + 1 < m; ++i)
        if (rk[i] < best) {
          best = rk[i];
          bi = i;
        }
      if (best == kNoRank) break;
      // Merge parts bi and bi+1: drop boundary bi+1.
      std::memmove(pos + bi + 1, pos + bi + 2, (m - bi - 1) * sizeof(uint32_t));
      // If the merged pair was the last one, there is nothing to move, and without the test the
      // unsigned count would wrap round.
      if (m >= bi + 3) std::memmove(rk + bi + 1, rk + bi + 2, (m - bi - 3) * sizeof(uint32_t));
      --m;
      // Only the pairs that begin or end with the merged part have changed, so two lookups are
      // enough.
      rk[bi] = (bi + 1 < m) ? rank_of(p + pos[bi], pos[bi + 2] - pos[bi]) : kNoRank;
      if (bi > 0) rk[bi - 1] = rank_of(p + pos[bi - 1], pos[bi + 1] - pos[bi - 1]);
    }
    for (size_t i = 0; i < m; ++i) emit(rank_of(p + pos[i], pos[i + 1] - pos[i]));
  }

  // The same merge order for long pieces, with a heap of candidate pairs over a linked list of
  // parts (stale heap entries are skipped), so that long runs cost n log n instead of n^2.
  template <class Emit>
  void merge_large(const unsigned char* p, size_t n, Emit& emit) const {
    // Nodes are numbered by the byte at which their part starts. A node's version rises whenever
    // its pair changes, which makes older heap entries recognisable.
    std::vector<uint32_t> start(n + 1), next(n + 1), prev(n + 1), version(n + 1, 0);
    for (size_t i = 0; i <= n; ++i) {
      start[i] = static_cast<uint32_t>(i);
      next[i] = static_cast<uint32_t>(i + 1);
      prev[i] = i == 0 ? kNoRank : static_cast<uint32_t>(i - 1);
    }
    // Node n is the end sentinel. The pair at node i spans start[i] .. start[next[next[i]]].
    struct Cand {
      uint32_t rank, pos, node, ver;
      // Puts the lowest rank on top and, among equal ranks, the leftmost position. This must match
      // the choice in merge_small, or the tokens would depend on the length of the piece.
      bool operator>(const Cand& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
    };
    std::priority_queue<Cand, std::vector<Cand>, std::greater<Cand>> heap;
    auto pair_rank = [&](uint32_t i) -> uint32_t {
      const uint32_t j = next[i];
      if (j >= n) return kNoRank;
      const uint32_t k = next[j];
      return rank_of(p + start[i], start[k] - start[i]);
    };
    std::vector<char> alive(n + 1, 1);
    for (uint32_t i = 0; i + 1 < n; ++i) {
      const uint32_t r = pair_rank(i);
      if (r != kNoRank) heap.push(Cand{r, start[i], i, 0});
    }
    while (!heap.empty()) {
      const Cand c = heap.top();
      heap.pop();
      // Skips entries whose node was absorbed by its left neighbour or whose pair has changed
      // since the push.
      if (!alive[c.node] || c.ver != version[c.node]) continue;
      const uint32_t i = c.node, j = next[i];
      // Merge j into i.
      alive[j] = 0;
      next[i] = next[j];
      // The node after j may be the end sentinel, which is why the arrays have n + 1 elements.
      prev[next[j]] = i;
      ++version[i];
      const uint32_t ri = pair_rank(i);
      if (ri != kNoRank) heap.push(Cand{ri, start[i], i, version[i]});
      if (prev[i] != kNoRank) {
        const uint32_t h = prev[i];
        // Raised even if the new pair has no rank, because the old entry for this neighbour must
        // not be used any more.
        ++version[h];
        const uint32_t rh = pair_rank(h);
        if (rh != kNoRank) heap.push(Cand{rh, start[h], h, version[h]});
      }
    }
    for (uint32_t i = 0; i < n; i = next[i]) emit(rank_of(p + start[i], start[next[i]] - start[i]));
  }

  // Splits `text` (valid UTF-8) into pieces and hands each to `piece(ptr, len)`.
  template <class Piece>
  void split(std::string_view text, Piece&& piece) const;
};

namespace {

// Per-thread match state for the split pattern.
struct MatchState {
  pcre2_match_data* md = nullptr;
  pcre2_jit_stack* stack = nullptr;
  pcre2_match_context* ctx = nullptr;
  // The pattern the buffers were created for. It is set last in prepare(), so after a failed
  // allocation the next call starts again.
  const pcre2_code* for_code = nullptr;
  ~MatchState() { release(); }
  // Clears the pointers as well, because the destructor may call it after prepare() already has.
  void release() {
    if (md) pcre2_match_data_free(md);
    if (ctx) pcre2_match_context_free(ctx);
    if (stack) pcre2_jit_stack_free(stack);
    md = nullptr;
    ctx = nullptr;
    stack = nullptr;
    for_code = nullptr;
  }
  void prepare(const pcre2_code* re) {
    if (for_code == re) return;
    release();
    md = pcre2_match_data_create_from_pattern(re, nullptr);
    ctx = pcre2_match_context_create(nullptr);
    stack = pcre2_jit_stack_create(64 * 1024, 8 * 1024 * 1024, nullptr);
    if (!md || !ctx || !stack) throw std::bad_alloc();
    pcre2_jit_stack_assign(ctx, nullptr, stack);
    for_code = re;
  }
};

// One match state per thread, shared by every use of the split.
MatchState& match_state() {
  thread_local MatchState st;
  return st;
}

}  // namespace

template <class Piece>
void Encoding::Impl::split(std::string_view text, Piece&& piece) const {
  MatchState& st = match_state();
  st.prepare(re);
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  const PCRE2_SIZE len = text.size();
  PCRE2_SIZE offset = 0;
  while (offset < len) {
    // The UTF check is skipped for speed, so the text must be valid and the offset must lie on a
    // code point boundary. Both callers pass the text through valid_utf8 first.
    int rc = jit ? pcre2_jit_match(re, subject, len, offset, PCRE2_NO_UTF_CHECK, st.md, st.ctx)
                 : pcre2_match(re, subject, len, offset, PCRE2_NO_UTF_CHECK, st.md, st.ctx);
    // A match that exhausts the JIT stack is repeated by the interpreter. PCRE2_NO_JIT is needed,
    // since pcre2_match would otherwise choose the compiled code again.
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
      rc = pcre2_match(re, subject, len, offset, PCRE2_NO_UTF_CHECK | PCRE2_NO_JIT, st.md, st.ctx);
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) {
      PCRE2_UCHAR buf[256];
      pcre2_get_error_message(rc, buf, sizeof buf);
      throw utils::Error(std::string("Token split failed: ") + reinterpret_cast<const char*>(buf));
    }
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(st.md);
    const PCRE2_SIZE s = ov[0], e = ov[1];
    if (e > s) piece(reinterpret_cast<const unsigned char*>(text.data()) + s, e - s);
    // The pattern never matches the empty text; step one code point if it ever did.
    if (e > offset) {
      offset = e;
    } else {
      // Bytes whose top two bits are 10 continue a code point, so the inner loop goes on to the
      // next lead byte.
      ++offset;
      while (offset < len && (static_cast<unsigned char>(text[offset]) & 0xC0) == 0x80) ++offset;
    }
  }
}

Encoding::Encoding() : impl_(std::make_unique<Impl>()) {}
Encoding::~Encoding() = default;

std::shared_ptr<const Encoding> Encoding::load(const std::string& ranks_path) {
  std::ifstream in(ranks_path, std::ios::binary);
  if (!in) {
    // Saved before the exists() call, which may overwrite errno.
    const int err = errno ? errno : ENOENT;
    if (!std::filesystem::exists(ranks_path))
      throw std::system_error(ENOENT, std::generic_category(), "No tokenizer data file at " + ranks_path);
    throw std::system_error(err, std::generic_category(), "Cannot read tokenizer data file " + ranks_path);
  }
  std::stringstream buf;
  buf << in.rdbuf();
  const std::string data = buf.str();

  std::shared_ptr<Encoding> e(new Encoding());
  Impl& im = *e->impl_;
  // The extra one covers a last line without a newline. Three newlines give 4 lines, a table of 8
  // slots and a mask of 7, so the table is at most half full.
  size_t lines = static_cast<size_t>(std::count(data.begin(), data.end(), '\n')) + 1;
  size_t cap = 1;
  while (cap < lines * 2) cap <<= 1;
  im.table.assign(cap, Impl::Slot{});
  im.mask = cap - 1;
  im.arena.reserve(data.size());

  std::string bytes;
  size_t pos = 0, line_no = 0;
  while (pos < data.size()) {
    size_t eol = data.find('\n', pos);
    // At the last line, pos then moves past the end of the data and the loop stops.
    if (eol == std::string::npos) eol = data.size();
    std::string_view line(data.data() + pos, eol - pos);
    pos = eol + 1;
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    // A line holds the token in base64, a space and the decimal rank.
    const size_t sp = line.find(' ');
    if (sp == std::string_view::npos || !base64_decode(line.substr(0, sp), bytes))
      throw utils::Error("Malformed tokenizer data at line " + std::to_string(line_no) + " of " + ranks_path);
    // The value of kNoRank is refused too, because a slot holding it would look empty.
    auto rank = core::parse_int(line.substr(sp + 1));
    if (!rank || *rank < 0 || *rank >= static_cast<long long>(kNoRank))
      throw utils::Error("Malformed tokenizer data at line " + std::to_string(line_no) + " of " + ranks_path);
    im.insert(bytes, static_cast<uint32_t>(*rank));
    ++im.vocab;
  }
  if (im.vocab < 256)
    throw utils::Error("Malformed tokenizer data: " + std::to_string(im.vocab) + " tokens in " + ranks_path);
  // Merging starts from single bytes and may leave them unmerged, so each needs a rank for any
  // text to be encodable.
  for (int b = 0; b < 256; ++b) {
    const unsigned char c = static_cast<unsigned char>(b);
    if (im.rank_of(&c, 1) == kNoRank)
      throw utils::Error("Malformed tokenizer data: byte " + std::to_string(b) + " has no token in " + ranks_path);
  }

  const std::string pat = split_pattern();
  int errcode = 0;
  PCRE2_SIZE erroff = 0;
  // PCRE2_UTF makes the pattern work on code points, which its escapes above 255 require.
  im.re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pat.c_str()), pat.size(), PCRE2_UTF | PCRE2_UCP, &errcode,
                        &erroff, nullptr);
  if (!im.re) {
    PCRE2_UCHAR msg[256];
    pcre2_get_error_message(errcode, msg, sizeof msg);
    throw utils::Error(std::string("Token split pattern does not compile: ") + reinterpret_cast<const char*>(msg));
  }
  // A failure here is no error: split() then uses pcre2_match.
  im.jit = pcre2_jit_compile(im.re, PCRE2_JIT_COMPLETE) == 0;
  return e;
}

const std::string& Encoding::name() const { return impl_->name; }
size_t Encoding::vocabulary_size() const { return impl_->vocab; }

namespace {
// Invalid UTF-8 is taken byte by byte as U+FFFD, as a decoder that replaces errors would.
std::string_view valid_utf8(std::string_view text, std::string& repaired) {
  // The result views either the caller's text or repaired, so repaired must outlive it. Both
  // callers declare it as a local for that reason.
  if (core::utf8_valid(text)) return text;
  repaired = core::utf8_encode(core::utf8_decode(text));
  return repaired;
}
}  // namespace

std::vector<uint32_t> Encoding::encode(std::string_view text) const {
  std::string repaired;
  text = valid_utf8(text, repaired);
  std::vector<uint32_t> out;
  out.reserve(text.size() / 3 + 1);
  impl_->split(text, [&](const unsigned char* p, size_t n) {
    impl_->merge_piece(p, n, [&](uint32_t r) { out.push_back(r); });
  });
  return out;
}

// Follows the same path as encode() but only adds up the tokens, so no vector is built.
size_t Encoding::count(std::string_view text) const {
  std::string repaired;
  text = valid_utf8(text, repaired);
  size_t total = 0;
  impl_->split(text, [&](const unsigned char* p, size_t n) {
    impl_->merge_piece(p, n, [&](uint32_t) { ++total; });
  });
  return total;
}

// ---------------------------------------------------------------- the module's state

namespace {

// Locates this library on disk, for the data file laid out beside it.
std::string library_dir() {
  Dl_info info{};
  // Any address inside this library would do. Symbolic links are resolved where possible, so that
  // the data file is sought beside the real library.
  if (dladdr(reinterpret_cast<void*>(&default_ranks_path), &info) && info.dli_fname) {
    std::error_code ec;
    auto p = std::filesystem::canonical(info.dli_fname, ec);
    if (!ec) return p.parent_path().string();
    return std::filesystem::path(info.dli_fname).parent_path().string();
  }
  return ".";
}

// With enc set, counts are exact. With both members null the file was missing and counts are
// estimates. With load_error set, enc() throws on each call.
struct Module {
  std::shared_ptr<const Encoding> enc;
  std::exception_ptr load_error;
};

Module load_module() {
  Module m;
  // Read once at load, so a later change has no effect. An empty value counts as unset.
  const char* override_path = std::getenv("CV_TOKENIZER_FILE");
  const std::string path = (override_path && *override_path) ? override_path : default_ranks_path();
  try {
    m.enc = Encoding::load(path);
  } catch (const std::system_error& e) {
    // Only a missing file leads to estimates. An unreadable or malformed one is kept as an error,
    // so that wrong data does not go unnoticed.
    if (e.code() == std::errc::no_such_file_or_directory) {
      core::get_logger("corvantis.context.tallykit")
          ->debug("No tokenizer data at {}; token counts are estimates", path);
    } else {
      m.load_error = std::current_exception();
    }
  } catch (...) {
    m.load_error = std::current_exception();
  }
  return m;
}

// Settled once, when the library is loaded; never changed afterwards. Never destroyed, so that
// counting from exit hooks and detached threads stays valid.
const Module& module() {
  static const Module* m = new Module(load_module());
  return *m;
}
[[maybe_unused]] const Module& loaded_at_startup = module();

// The memo: text -> count, least recently used first out.
class Memo {
 public:
  bool get(std::string_view text, int64_t& out) {
    std::lock_guard lock(mu_);
    auto it = index_.find(text);
    if (it == index_.end()) {
      ++misses_;
      return false;
    }
    // Splicing moves the list node without copying it, so the iterators and string views in the
    // index stay valid.
    order_.splice(order_.begin(), order_, it->second);
    ++hits_;
    out = it->second->second;
    return true;
  }
  void put(std::string_view text, int64_t count) {
    std::lock_guard lock(mu_);
    if (auto it = index_.find(text); it != index_.end()) {  // another thread stored it meanwhile
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    // With a limit of 1600 bytes, texts of up to 100 bytes are kept.
    if (text.size() > max_bytes_ / 16) return;  // one long text would push out many short ones
    // Drops entries until both the entry limit and the byte limit leave room. The size test above
    // ensures that the text fits an empty memo.
    while (!order_.empty() && (order_.size() >= kTokenMemoCapacity || bytes_ + text.size() > max_bytes_)) {
      drop_oldest();
    }
    order_.emplace_front(std::string(text), count);
    // The key must view the string owned by the list node, because the caller's text may not
    // outlive the call.
    index_.emplace(std::string_view(order_.front().first), order_.begin());
    bytes_ += text.size();
  }
  TokenMemoStats stats() {
    std::lock_guard lock(mu_);
    return TokenMemoStats{hits_, misses_, order_.size(), bytes_};
  }
  void set_max_bytes(size_t bytes) {
    std::lock_guard lock(mu_);
    max_bytes_ = bytes;
    while (!order_.empty() && bytes_ > max_bytes_) drop_oldest();
  }

 private:
  std::mutex mu_;
  std::list<std::pair<std::string, int64_t>> order_;
  std::unordered_map<std::string_view, std::list<std::pair<std::string, int64_t>>::iterator> index_;
  uint64_t hits_ = 0, misses_ = 0;
  // Sums the text bytes alone, without the overhead of list and index.
  size_t bytes_ = 0;
  size_t max_bytes_ = kTokenMemoMaxBytes;

  void drop_oldest() {
    bytes_ -= order_.back().first.size();
    // The index key views the string in the node, so it has to be erased before the node is
    // destroyed. The caller holds mu_ and has checked that the list is not empty.
    index_.erase(std::string_view(order_.back().first));
    order_.pop_back();
  }
};

Memo& memo() {
  static Memo* m = new Memo();
  return *m;
}

}  // namespace

std::string default_ranks_path() {
  // <prefix>/lib/libcorvantis_tallykit.so -> <prefix>/share/corvantis; a multiarch library
  // directory (<prefix>/lib/x86_64-linux-gnu) sits one level deeper.
  const std::filesystem::path lib = library_dir();
  const std::filesystem::path rel = std::filesystem::path("share") / "corvantis" / "cl100k_base.tiktoken";
  // For a library in /usr/lib/x86_64-linux-gnu the first path falls under /usr/lib/share and the
  // deeper one under /usr/share.
  const std::filesystem::path first = (lib / ".." / rel).lexically_normal();
  const std::filesystem::path deeper = (lib / ".." / ".." / rel).lexically_normal();
  std::error_code ec;
  // If neither file exists the first path is returned, so load() reports that one as missing.
  if (!std::filesystem::exists(first, ec) && std::filesystem::exists(deeper, ec)) return deeper.string();
  return first.string();
}

std::shared_ptr<const Encoding> enc() {
  const Module& m = module();
  if (m.load_error) std::rethrow_exception(m.load_error);
  return m.enc;
}

// Lengths 0 to 7 give 1 and length 8 gives 2, so even an empty text is estimated at one token.
int64_t estimate_tokens(std::string_view text) {
  return std::max<int64_t>(1, static_cast<int64_t>(core::utf8_length(text) / 4));
}

// The memo is not locked while counting, so two threads may count the same text; they get the same
// number and the first entry stays. If enc() throws, nothing is stored.
int64_t count_tokens(std::string_view text) {
  int64_t n = 0;
  if (memo().get(text, n)) return n;
  const std::shared_ptr<const Encoding> e = enc();
  n = e ? static_cast<int64_t>(e->count(text)) : estimate_tokens(text);
  memo().put(text, n);
  return n;
}

TokenMemoStats token_memo_stats() { return memo().stats(); }

void set_token_memo_max_bytes(size_t bytes) {
  if (bytes == 0) throw utils::ValueError("token memo byte limit must be positive");
  memo().set_max_bytes(bytes);
}

}  // namespace corvantis::context
