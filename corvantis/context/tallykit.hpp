#pragma once
// Token counting for context assembly: how many model tokens a text takes under the
// "cl100k_base" byte-pair encoding, or, when the encoding's data file is not installed, the
// estimate of one token per four characters (at least 1).
//
//   int64_t n = corvantis::context::count_tokens(text);
//
// The encoding is loaded once, when the library is loaded, from the data file
// cl100k_base.tiktoken found at ../share/corvantis/ beside the directory holding this library
// (the build and install trees both lay it out so); the environment variable
// CV_TOKENIZER_FILE, read at load, names another file. A missing file selects the estimate for
// the life of the process; any other failure to load it (an unreadable or malformed file) makes
// every count_tokens call fail with that error.
//
// Text that spells out one of the encoding's special tokens ("<|endoftext|>", ...) is counted as
// ordinary text, so a user's message can never make counting fail. Text that is not valid UTF-8
// is counted as if each invalid byte were U+FFFD.
//
// Counts are memoised process-wide: at most 2048 distinct texts holding at most 16 MiB together
// (a text above 1/16 of that is counted but not kept), least recently used dropped first; safe
// from any number of threads.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvantis/common/export.hpp"

namespace corvantis::context {

inline constexpr size_t kTokenMemoCapacity = 2048;
inline constexpr size_t kTokenMemoMaxBytes = size_t{16} << 20;

// The cl100k_base byte-pair encoding: the split pattern over the text, then byte-pair merges
// of each piece by rank. Immutable once loaded; safe to share between threads.
class CORVANTIS_API Encoding {
 public:
  // Loads the ranks from a .tiktoken file (one "base64-token rank" pair per line). Throws
  // std::system_error (ENOENT) when the file does not exist, utils::Error when it is malformed.
  static std::shared_ptr<const Encoding> load(const std::string& ranks_path);
  ~Encoding();
  Encoding(const Encoding&) = delete;
  Encoding& operator=(const Encoding&) = delete;

  const std::string& name() const;  // "cl100k_base"
  size_t vocabulary_size() const;   // ordinary tokens in the ranks file
  // The tokens of `text`, special-token spellings taken as ordinary text.
  std::vector<uint32_t> encode(std::string_view text) const;
  // encode(text).size(), without building the token list.
  size_t count(std::string_view text) const;

 private:
  Encoding();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Number of tokens of `text`: with the encoding, its token count (0 for the empty text);
// without it, estimate_tokens(text). Memoised.
CORVANTIS_API int64_t count_tokens(std::string_view text);

// max(1, code points / 4).
CORVANTIS_API int64_t estimate_tokens(std::string_view text);

// The module's encoding, settled at load: null when the data file is not installed. Rethrows
// the load error when loading failed otherwise.
CORVANTIS_API std::shared_ptr<const Encoding> enc();

// Where the module looks for the data file when CV_TOKENIZER_FILE is not set.
CORVANTIS_API std::string default_ranks_path();

// Counters of the memo since the process started (for tests and diagnostics).
struct TokenMemoStats {
  uint64_t hits = 0;
  uint64_t misses = 0;  // calls not answered from the memo
  size_t size = 0;      // entries held now
  size_t bytes = 0;     // bytes of the texts held now
};
CORVANTIS_API TokenMemoStats token_memo_stats();

// Sets the byte limit of the memo (kTokenMemoMaxBytes at start; texts above 1/16 of it are not
// kept) and drops least recently used texts until the memo fits. ValueError for 0.
CORVANTIS_API void set_token_memo_max_bytes(size_t bytes);

}  // namespace corvantis::context
