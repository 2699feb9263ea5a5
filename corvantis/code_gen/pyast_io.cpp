// Reading source files as Python's text mode does, the metadata scan, the error types and their names.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unordered_map>

#include "corvantis/code_gen/pyast.hpp"
#include "corvantis/code_gen/pyast_internal.hpp"
#include "corvantis/common/textform.hpp"

namespace corvantis::code_gen::pyast {

// The text follows str() of a Python OSError: on Linux errno 2 for x.py gives "[Errno 2] No such
// file or directory: 'x.py'". The number is kept as well, because kind() derives the Python class
// name from it.
OSError::OSError(int error_number, const std::string& filename)
    : utils::Error("[Errno " + std::to_string(error_number) + "] " + std::strerror(error_number) + ": " +
                   core::repr_string(filename)),
      errno_(error_number) {}
OSError::~OSError() = default;
const char* OSError::kind() const noexcept {
  switch (errno_) {
    case ENOENT: return "FileNotFoundError";
    case EISDIR: return "IsADirectoryError";
    case EACCES:
    case EPERM: return "PermissionError";
    default: return "OSError";
  }
}
UnicodeDecodeError::~UnicodeDecodeError() = default;
RecursionError::~RecursionError() = default;
SyntaxError::SyntaxError(std::string msg, int lineno, int offset)
    : utils::Error(lineno > 0 ? msg + " (<unknown>, line " + std::to_string(lineno) + ")" : msg),
      msg_(std::move(msg)),
      lineno_(lineno),
      offset_(offset) {}
SyntaxError::~SyntaxError() = default;
const char* SyntaxError::kind() const noexcept { return "SyntaxError"; }
IndentationError::~IndentationError() = default;
const char* IndentationError::kind() const noexcept { return "IndentationError"; }
TabError::~TabError() = default;
const char* TabError::kind() const noexcept { return "TabError"; }

namespace detail {

void throw_error(const ErrorInfo& e) {
  // Syntax goes through the default branch, so every path throws, as the [[noreturn]] declaration
  // demands. Only message, line and column travel on; the fields for ordering errors end here.
  switch (e.cls) {
    case ErrClass::Tab: throw TabError(e.msg, e.line, e.col);
    case ErrClass::Indentation: throw IndentationError(e.msg, e.line, e.col);
    default: throw SyntaxError(e.msg, e.line, e.col);
  }
}

// Python's strict UTF-8 decoder: the first offending byte and the reason.
void check_utf8(std::string_view s) {
  size_t i = 0, n = s.size();
  // `end` is one past the last offending byte. The bytes e2 82 41 fail with end 2 and read "bytes
  // in position 0-1"; a span of one byte names its value instead.
  auto fail = [&](size_t pos, const char* why, size_t end) {
    char buf[160];
    if (end > pos + 1)
      std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode bytes in position %zu-%zu: %s", pos, end - 1, why);
    else
      std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode byte 0x%02x in position %zu: %s",
                    static_cast<unsigned char>(s[pos]), pos, why);
    throw UnicodeDecodeError(buf);
  };
  while (i < n) {
    // Runs of ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      // The mask tests the top bit of all eight bytes at once. memcpy makes the load valid at any
      // alignment; a word with a non-ASCII byte, or a tail under eight bytes, goes to the code for
      // single characters.
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int len;
    // Only the first continuation byte has a narrowed range: e0 and f0 exclude overlong forms, ed
    // excludes surrogates, and f4 excludes values above U+10FFFF. Later ones take 80 to bf.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      fail(i, "invalid start byte", i + 1);
    }
    for (int k = 1; k < len; ++k) {
      // The end is tested before the byte is read, so a sequence cut off by the end of the text is
      // reported as such, spanning all that is left of it.
      if (i + k >= n) fail(i, "unexpected end of data", n);
      auto d = static_cast<unsigned char>(s[i + k]);
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (d < l || d > h) fail(i, "invalid continuation byte", i + k);
    }
    i += static_cast<size_t>(len);
  }
}

}  // namespace detail

std::string read_source_file(const std::string& path) {
  struct stat st {};
  // Directories are refused first, since opening one as a stream can succeed on some platforms and
  // fail only on reading.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) throw OSError(EISDIR, path);
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw OSError(errno ? errno : ENOENT, path);
  // Read in pieces up to the limit: a device such as /dev/zero or /dev/full never ends.
  std::string raw;
  char piece[65536];
  // The last, short read sets the fail state but still delivers bytes, hence the gcount() test.
  // The limit is checked before appending, so raw never grows past it and a file of exactly that
  // size is accepted.
  while (in.read(piece, sizeof piece) || in.gcount() > 0) {
    if (raw.size() + static_cast<size_t>(in.gcount()) > kMaxSourceFileBytes) throw OSError(EFBIG, path);
    raw.append(piece, static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) throw OSError(errno ? errno : EIO, path);
  // Decoding is checked before line breaks are translated, so that error positions count the bytes
  // of the file itself.
  detail::check_utf8(raw);
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    // Both "\r\n" and a lone "\r" become "\n": "a\r\nb\rc" turns into "a\nb\nc".
    if (raw[i] == '\r') {
      out += '\n';
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else {
      out += raw[i];
    }
  }
  return out;
}

std::vector<std::pair<std::string, Literal>> metadata_scan(const Module& module) {
  std::vector<std::pair<std::string, Literal>> out;
  std::unordered_map<std::string, size_t> at;  // where each name sits in `out`
  for (const Stmt& s : module.body) {
    if (s.kind != Stmt::Kind::Assign || s.targets.size() != 1 || s.targets[0].kind != Expr::Kind::Name) continue;
    const std::string& name = s.targets[0].id;
    if (!(name.rfind("__", 0) == 0 && name.size() >= 2 && name.compare(name.size() - 2, 2, "__") == 0)) continue;
    Literal value;
    try {
      if (s.value) value = literal_eval(*s.value);
    } catch (const std::exception&) {
      // A value that is no literal, such as a function call, is recorded as None and does not stop
      // the scan.
      value = Literal::none();
    }
    // A repeated name keeps its first place and takes the last value: __a__ = 1, __b__ = 2, __a__
    // = 3 yields __a__ with 3, then __b__ with 2.
    auto [it, fresh] = at.emplace(name, out.size());
    if (fresh)
      out.emplace_back(name, std::move(value));
    else
      out[it->second].second = std::move(value);
  }
  return out;
}

std::string error_type_name(const std::exception& e) {
  if (auto* s = dynamic_cast<const SyntaxError*>(&e)) return s->kind();
  if (auto* o = dynamic_cast<const OSError*>(&e)) return o->kind();
  if (dynamic_cast<const UnicodeDecodeError*>(&e)) return "UnicodeDecodeError";
  if (dynamic_cast<const RecursionError*>(&e)) return "RecursionError";
  return utils::exception_type_name(e);
}

}  // namespace corvantis::code_gen::pyast
