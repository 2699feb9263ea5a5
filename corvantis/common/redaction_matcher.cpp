// Building the matcher (see redaction_internal.hpp): the pieces of each long secret's forms in one
// hash table per piece length, the heads and tails of its folded forms, the whole forms of short
// secrets as tokens.
#include "corvantis/common/redaction_internal.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <fstream>

#include "corvantis/common/redaction.hpp"

namespace corvantis::core {
using namespace redaction_detail;

namespace {

// The leading part of a key that names its kind and is shown openly ("sk-", "sk-proj-", "xai-",
// "AIza"): up to its last "-" or "_" within the first 8 characters; the user name of "user:password".
// Never a secret by itself.
std::size_t public_prefix(std::string_view secret) {
  if (secret.starts_with("AIza")) return 4;
  // "user:password" (a URL's user information, a Basic credential): the user name is no secret.
  if (const std::size_t colon = secret.find(':'); colon != std::string_view::npos && colon > 0 && colon <= 64 &&
                                                   secret.substr(0, colon).find_first_of(" \t@/") == std::string_view::npos) {
    return colon + 1;
  }
  const std::size_t cut = secret.substr(0, 8).find_last_of("-_");
  if (cut == std::string_view::npos) return 0;
  for (std::size_t k = 0; k < cut; ++k) {
    const char c = secret[k];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return 0;
  }
  return cut + 1;
}

std::string lower_hex(std::string_view bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += hex[c >> 4];
    out += hex[c & 0xF];
  }
  return out;
}

// Whether a secret, beyond its public prefix, reads as a random key rather than words and numbers
// a person chose: `kPiece` characters or more, changing between lower case, upper case, digits and
// other characters at least once every four characters (a capital starting a word is no change).
bool looks_random(std::string_view secret, std::size_t prefix, std::size_t min_length) {
  const std::string_view s = secret.substr(std::min(prefix, secret.size()));
  if (s.size() < min_length) return false;
  auto kind = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || c >= 0x80 ? 0 : (c >= 'A' && c <= 'Z') ? 1 : (c >= '0' && c <= '9') ? 2 : 3;
  };
  std::size_t changes = 0;
  for (std::size_t k = 1; k < s.size(); ++k) {
    const int a = kind(static_cast<unsigned char>(s[k - 1])), b = kind(static_cast<unsigned char>(s[k]));
    if (a != b && !(a == 1 && b == 0)) ++changes;
  }
  return changes * 4 >= s.size();
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(v >> shift) & 0x3F];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += alphabet[(v >> 18) & 0x3F];
    out += alphabet[(v >> 12) & 0x3F];
    out += rest == 2 ? alphabet[(v >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Arrays from this size on are mapped in whole huge pages.
constexpr std::size_t kMapped = std::size_t{1} << 20;
std::size_t mapped_size(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

// Whether the system gives a mapping huge pages when asked: without them a mapping of its own
// faults in page by page on every growth, and the allocator's reused memory does better.
bool huge_pages_offered() {
  static const bool offered = [] {
    std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string modes;
    std::getline(in, modes);
    return modes.find("[always]") != std::string::npos || modes.find("[madvise]") != std::string::npos;
  }();
  return offered;
}
}  // namespace

void* SecretMatcher::zeroed_alloc(std::size_t bytes) {
  if (bytes == 0) return nullptr;
  if (bytes < kMapped || !huge_pages_offered()) {
    void* p = std::calloc(bytes, 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
  }
  // Mapped with a huge page's room to spare, then cut to a huge page's alignment.
  const std::size_t size = mapped_size(bytes);
  void* raw = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  auto* base = static_cast<char*>(raw);
  const std::size_t lead = (kHugePage - reinterpret_cast<std::uintptr_t>(base) % kHugePage) % kHugePage;
  if (lead != 0) ::munmap(base, lead);
  if (kHugePage - lead != 0) ::munmap(base + lead + size, kHugePage - lead);
  ::madvise(base + lead, size, MADV_HUGEPAGE);  // a hint: without huge pages the array works the same
  return base + lead;
}

void SecretMatcher::zeroed_free(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  if (bytes < kMapped || !huge_pages_offered()) std::free(p);
  else ::munmap(p, mapped_size(bytes));
}

SecretMatcher::SecretMatcher(const std::vector<std::string>& secrets) {
  for (const std::string& s : secrets) add(s);
}

SecretMatcher::Table& SecretMatcher::table(std::size_t length, View view) {
  for (Table& t : tables_) {
    if (t.length == length && t.view == view) return t;
  }
  Table t;
  t.length = length;
  t.view = view;
  t.need = view == View::Folded ? kPiece : view == View::Exact ? kBase64Piece : kHexPiece;
  for (std::size_t k = 0; k < length; ++k) t.power *= kBase;
  tables_.push_back(std::move(t));
  return tables_.back();
}

void SecretMatcher::reserve(Table& t, std::size_t more) {
  if (piece_count_ + more > pieces_.size()) {
    std::size_t n = std::max<std::size_t>(64, pieces_.size());
    while (piece_count_ + more > n) n *= 2;
    pieces_ = pieces_.grown(n, pieces_.size() == 0 ? 0 : piece_count_);
  }
  if ((t.used + more) * 2 <= t.slots.size()) return;
  std::size_t n = std::max<std::size_t>(64, t.slots.size());
  while ((t.used + more) * 2 > n) n *= 2;
  Zeroed<Slot> old = std::move(t.slots);
  t.slots = Zeroed<Slot>(n);
  t.filter = Zeroed<std::uint64_t>(n * 8 / 64);
  for (std::size_t k = 0; k < old.size(); ++k) {
    const Slot& o = old[k];
    if (o.piece == kEmpty) continue;
    std::size_t at = o.tag & (n - 1);
    while (t.slots[at].piece != kEmpty) at = (at + 1) & (n - 1);
    t.slots[at] = o;
    const std::size_t bit = filter_bit(o.tag, n);
    t.filter[bit >> 6] |= std::uint64_t{1} << (bit & 63);
  }
}

void SecretMatcher::insert(Table& t, std::uint32_t tag, std::uint32_t form, std::uint32_t offset) {
  const std::size_t n = t.slots.size();
  std::size_t at = tag & (n - 1);
  for (; t.slots[at].piece != kEmpty; at = (at + 1) & (n - 1)) {
    const Slot& o = t.slots[at];
    if (o.tag != tag) continue;
    const Piece& p = pieces_[o.piece];
    if (forms_[p.form].compare(p.offset, t.length, forms_[form], offset, t.length) == 0) return;  // known already
  }
  t.slots[at] = Slot{tag, static_cast<std::uint32_t>(piece_count_)};
  pieces_[piece_count_++] = Piece{form, offset};
  ++t.used;
  const std::size_t bit = filter_bit(tag, n);
  t.filter[bit >> 6] |= std::uint64_t{1} << (bit & 63);
}

void SecretMatcher::add_form(std::string form, View view, std::size_t piece, std::size_t prefix, bool random) {
  if (form.empty()) return;  // a form two secrets share keeps one copy of each piece (see insert)
  const auto index = static_cast<std::uint32_t>(forms_.size());
  forms_.push_back(std::move(form));
  prefix_.push_back(static_cast<std::uint32_t>(prefix));
  random_.push_back(random);
  const std::string& f = forms_.back();
  // Every `stride`-th piece of `piece - stride + 1` units: any run of `piece` units holds one (the
  // rest of the run is found by following the form both ways from it). A form no longer than that
  // is one piece. Hex and base64 pieces are long enough to be kept at every eighth place.
  const std::size_t stride = view == View::Folded ? kStride : 2 * kStride;
  const std::size_t length = std::min(piece - stride + 1, f.size());
  Table& t = table(length, view);
  // The tags of all its pieces first, so that the table grows at most once for the form and the
  // slots they land in are fetched together (once the tables outgrow the cache, waiting for each
  // slot in turn costs more than everything else a registration does).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> tags;  // tag, offset
  tags.reserve(f.size() / stride + 1);
  std::uint64_t h = 0;
  for (std::size_t i = 0; i < f.size(); ++i) {
    h = h * kBase + unit(f[i]);
    if (i >= length) h -= unit(f[i - length]) * t.power;
    if (i + 1 >= length && (i + 1 - length) % stride == 0) {
      tags.emplace_back(tag_of(mix(h)), static_cast<std::uint32_t>(i + 1 - length));
    }
  }
  reserve(t, tags.size());
  const std::size_t n = t.slots.size();
  for (const auto& [tag, offset] : tags) {
    __builtin_prefetch(&t.slots[tag & (n - 1)], 1);
    __builtin_prefetch(&t.filter[filter_bit(tag, n) >> 6], 1);
  }
  for (const auto& [tag, offset] : tags) insert(t, tag, index, offset);
  if (view == View::Folded && f.size() >= kMaskPiece) {
    for (std::size_t i = 0; i + 4 <= f.size(); ++i) {
      // A piece inside the public prefix is neither a head nor a tail beyond it; a head (counted
      // from the form's start) or a tail of a piece's length or more is found as a piece.
      const bool head = i + 4 > prefix && i + 4 < kPiece, tail = i >= prefix && f.size() - i < kPiece;
      if (!head && !tail) continue;
      const std::uint32_t piece4 = packed4(f, i);
      add_head(Head{piece4, index, static_cast<std::uint32_t>(i)});
      const std::size_t bit = head_bit(piece4);
      head_filter_[bit >> 6] |= std::uint64_t{1} << (bit & 63);
    }
  }
}

void SecretMatcher::add_head(const Head& head) {
  if ((head_count_ + 1) * 2 > heads_.size()) {
    Zeroed<Head> old = std::move(heads_);
    const std::size_t n = std::max<std::size_t>(64, old.size() * 2);
    heads_ = Zeroed<Head>(n);
    for (std::size_t k = 0; k < old.size(); ++k) {
      const Head& h = old[k];
      if (h.form == kEmpty) continue;
      std::size_t at = head_slot(h.piece) & (n - 1);
      while (heads_[at].form != kEmpty) at = (at + 1) & (n - 1);
      heads_[at] = h;
    }
  }
  std::size_t at = head_slot(head.piece) & (heads_.size() - 1);
  while (heads_[at].form != kEmpty) at = (at + 1) & (heads_.size() - 1);
  heads_[at] = head;
  ++head_count_;
}

void SecretMatcher::add_short(std::string form, bool hex, bool base64) {
  if (form.empty() || !form_set_.insert("s" + form).second) return;
  const auto index = static_cast<std::uint32_t>(shorts_.size());
  const std::size_t n = std::min<std::size_t>(4, form.size());
  const std::uint64_t key = short_key(form, 0, n);
  short_index_[key].push_back(index);
  const std::size_t bit = short_bit(key);
  short_filter_[bit >> 6] |= std::uint64_t{1} << (bit & 63);
  short_lengths_ |= 1u << n;
  if (!is_word_char(form.front())) short_open_start_ = true;
  if (hex) short_hex_ = true;
  shorts_.push_back(Short{std::move(form), hex, base64});
}

void SecretMatcher::add(std::string_view secret) {
  if (secret.empty() || !seen_.emplace(secret).second) return;
  const std::string folded = normalized(secret);
  // Its bytes read as Latin-1 by a server, and shown as UTF-8 or "\u00e2"-escaped again.
  std::string latin1;
  if (std::any_of(secret.begin(), secret.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    for (unsigned char c : secret) {
      if (c < 0x80) {
        latin1 += static_cast<char>(c);
      } else {
        latin1 += static_cast<char>(0xC0 | (c >> 6));
        latin1 += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
  }
  if (folded.size() < kPiece) {
    // A short secret (a password a person chose) counts only whole, as a token: its own form, its
    // Latin-1 reading, its hex and its base64 (either alphabet, without padding).
    add_short(folded, false, false);
    if (!latin1.empty()) add_short(normalized(latin1), false, false);
    if (std::string hex = lower_hex(secret); hex.size() >= 8) add_short(std::move(hex), true, false);
    std::string b64 = base64_encode(secret);
    while (!b64.empty() && b64.back() == '=') b64.pop_back();
    if (b64.size() >= 6) {
      add_short(normalized(b64), false, true);
      for (char& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
      add_short(normalized(b64), false, true);
    }
    return;
  }
  // The public prefix as it reads in the comparable form (a prefix is plain ASCII).
  std::size_t prefix = public_prefix(secret);
  if (prefix > folded.size() || normalized(secret.substr(0, prefix)) != folded.substr(0, prefix)) prefix = 0;
  const bool random = looks_random(secret, prefix, kPiece);
  add_form(folded, View::Folded, kPiece, prefix, random);
  if (!latin1.empty()) add_form(normalized(latin1), View::Folded, kPiece, prefix, random);
  // Its base64 at each alignment within the encoded bytes (only the characters its bytes alone
  // decide), compared in its own case (base64 has no other; the text's URL-safe alphabet is read as
  // the standard one); and its hex.
  for (std::size_t shift = 0; shift < 3 && shift < secret.size(); ++shift) {
    const std::string_view bytes = secret.substr(shift);
    std::string b64 = base64_encode(bytes);
    b64.resize(bytes.size() * 8 / 6);
    if (b64.size() >= 8) add_form(std::move(b64), View::Exact, kBase64Piece, 0, false);
  }
  std::string hex = lower_hex(secret);
  if (hex.size() >= kHexPiece) add_form(std::move(hex), View::Hex, kHexPiece, 0, false);
  else if (hex.size() >= 8) add_form(std::move(hex), View::Folded, hex.size(), 0, false);
}

}  // namespace corvantis::core
