// Finding secrets in a text (see redaction_internal.hpp): pieces of long secrets by rolling hash,
// short secrets as whole tokens, heads and tails of keys beside a mask, and the values of
// consecutive strings joined at every quoting level; the text read in blocks.
#include "corvantis/common/redaction_internal.hpp"

#include <algorithm>
#include <array>

namespace corvantis::core {
using namespace redaction_detail;

struct SecretMatcher::Buffers {
  Stream norm, scratch, hex, layer;
};

namespace {

// A mask a service writes in place of the middle of a key: the class of the unit at t[p] and its
// length in bytes (0 when none starts there).
enum MaskClass : int { kNoMask, kStar, kEllipsis, kHash, kDot, kCross, kWord };
std::pair<int, std::size_t> mask_unit(std::string_view t, std::size_t p) {
  const auto c = static_cast<unsigned char>(t[p]);
  switch (c) {
    case '*': return {kStar, 1};
    case 0xB7: return {kStar, 1};  // "\u00b7", one byte in the comparable form
    case '#': return {kHash, 1};
    case '.': return {kDot, 1};
    case 'x': return {kCross, 1};
    default: break;
  }
  const std::string_view rest = t.substr(p);
  if (rest.starts_with("\xe2\x80\xa6") || rest.starts_with("\xe2\x80\xa2")) return {kEllipsis, 3};  // "…", "•"
  if (rest.starts_with("\xe2\x88\x97") || rest.starts_with("\xef\xbc\x8a")) return {kStar, 3};      // "∗", "＊"
  if (rest.starts_with("redacted")) return {kWord, 8};
  return {kNoMask, 0};
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Pushes the original span of units [a, b] of a view as one hit, or (`per_unit`, for a view whose
// units come from separate places, such as joined strings) as one hit per contiguous stretch.
void emit(const std::vector<std::uint32_t>& begin, const std::vector<std::uint32_t>& end, std::size_t a,
          std::size_t b, std::size_t offset, bool per_unit, std::vector<std::pair<std::size_t, std::size_t>>& hits) {
  if (!per_unit) {
    hits.emplace_back(offset + begin[a], offset + end[b]);
    return;
  }
  std::size_t s = begin[a], e = end[a];
  for (std::size_t k = a + 1; k <= b; ++k) {
    if (begin[k] <= e) {
      e = std::max<std::size_t>(e, end[k]);
      continue;
    }
    hits.emplace_back(offset + s, offset + e);
    s = begin[k];
    e = end[k];
  }
  hits.emplace_back(offset + s, offset + e);
}

// The hex digits of a comparable text, with whatever separates them left out ("73:6b:2d",
// "\x73\x6b", "0x73 0x6b").
void hex_digits(const Stream& in, Stream& out) {
  out.clear(in.bytes.size());
  const std::string_view t(in.bytes);
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) continue;
    if (c == '0' && i + 1 < t.size() && t[i + 1] == 'x') continue;
    // A digit after "\x" or "0x" takes that prefix with it.
    const bool prefixed = i >= 2 && t[i - 1] == 'x' && (t[i - 2] == '\\' || t[i - 2] == '0');
    out.push(c, prefixed ? in.begin[i - 2] : in.begin[i], in.end[i]);
  }
}

// Whether a head or tail of the text is a plain word or number (letters only, or digits only).
bool plain_word(std::string_view t) {
  const auto letter = [](unsigned char c) { return (c >= 'a' && c <= 'z') || c >= 0x80; };
  const auto digit = [](unsigned char c) { return c >= '0' && c <= '9'; };
  return std::all_of(t.begin(), t.end(), [&](char c) { return letter(static_cast<unsigned char>(c)); }) ||
         std::all_of(t.begin(), t.end(), [&](char c) { return digit(static_cast<unsigned char>(c)); });
}

// Strings of a text (or of one value of it, one quoting level down), with the span of the
// original text each byte came from (none: each byte spelled by itself, at its own position).
struct Source {
  std::string_view bytes;
  const std::vector<std::uint32_t>* begin = nullptr;
  const std::vector<std::uint32_t>* end = nullptr;
  std::uint32_t b(std::size_t k) const { return begin ? (*begin)[k] : static_cast<std::uint32_t>(k); }
  std::uint32_t e(std::size_t k) const { return end ? (*end)[k] : static_cast<std::uint32_t>(k + 1); }
};

// Quoting levels read below the text's own strings, and how many bytes of joined values a key
// gathers before they are read (the last `kMargin` of them kept for a secret that goes on).
constexpr int kJoinDepth = 4;
constexpr std::size_t kJoinPart = std::size_t{256} << 10;

// Whether a value holds strings of its own: quotes, or quotes escaped one level ("\"", "&quot;",
// "&#34;", "&#x22;", "&apos;", "&#39;", "&#x27;", "%22", "%27").
bool holds_strings(std::string_view t) {
  for (std::size_t p = 0; p < t.size(); ++p) {
    const char c = t[p];
    if (c == '"' || c == '\'') return true;
    if (c == '%' && p + 2 < t.size() && t[p + 1] == '2' && (t[p + 2] == '2' || t[p + 2] == '7')) return true;
    if (c == '&') {
      char32_t cp = 0;
      if (html_entity(t, p, cp) > 0 && (cp == U'"' || cp == U'\'')) return true;
    }
  }
  return false;
}

struct JoinGroup {
  Stream stream;
  std::size_t values = 0;
  bool open = false;  // its first units were read in an earlier part (no token edge known there)
};

// Reads the strings of `src`: the values that follow one key (or none) are joined, and each
// group's joined text is handed to `scan` (in parts of `kJoinPart` for long ones); a value that
// holds strings of its own is read again one escape layer down (`depth` levels at most).
void read_strings(const Source& src, int depth, const std::function<void(Stream&, bool)>& scan,
                  const std::function<void()>& check) {
  const std::string_view t = src.bytes;
  const std::size_t n = t.size();
  std::vector<JoinGroup> groups;
  std::vector<std::pair<std::string, std::size_t>> index;  // key, group
  auto group_of = [&](std::string_view key) {
    for (const auto& [k, g] : index) {
      if (k == key) return g;
    }
    groups.emplace_back();
    index.emplace_back(std::string(key), groups.size() - 1);
    return groups.size() - 1;
  };
  auto read_part = [&](JoinGroup& g) {
    Stream part = g.stream;
    scan(part, g.open);
    const std::size_t keep = std::min(kMargin, g.stream.bytes.size());
    const std::size_t drop = g.stream.bytes.size() - keep;
    g.stream.bytes.erase(0, drop);
    g.stream.begin.erase(g.stream.begin.begin(), g.stream.begin.begin() + static_cast<std::ptrdiff_t>(drop));
    g.stream.end.erase(g.stream.end.begin(), g.stream.end.begin() + static_cast<std::ptrdiff_t>(drop));
    g.open = true;
  };
  std::size_t group = group_of({});
  std::size_t next_check = kBlock;
  for (std::size_t p = kQuotes.find(t); p < n; p = kQuotes.find(t, p)) {
    if (check && p >= next_check) {
      check();
      next_check = p + kBlock;
    }
    const char quote = t[p];
    if (quote == '\'' && p > 0 && is_word_char(t[p - 1])) {  // an apostrophe ("don't")
      ++p;
      continue;
    }
    std::size_t q = p + 1;
    while (q < n && t[q] != quote && t[q] != '\n') q += t[q] == '\\' ? 2 : 1;
    if (q >= n || t[q] != quote) {
      p = q;
      continue;
    }
    std::size_t r = q + 1;
    while (r < n && (t[r] == ' ' || t[r] == '\t')) ++r;
    const std::string_view content = t.substr(p + 1, q - p - 1);
    if (r < n && t[r] == ':') {
      group = index.size() > 64 ? group_of({}) : group_of(content);
    } else {
      JoinGroup& g = groups[group];
      for (std::size_t k = p + 1; k < q; ++k) g.stream.push(t[k], src.b(k), src.e(k));
      ++g.values;
      if (g.stream.bytes.size() >= kJoinPart) read_part(g);
      // One quoting level down: a JSON text inside a string, a Python repr's other quotes.
      if (depth < kJoinDepth && holds_strings(content)) {
        Stream inner, layer;
        inner.clear(content.size());
        for (std::size_t k = p + 1; k < q; ++k) inner.push(t[k], src.b(k), src.e(k));
        if (kEscapeStarts.find(inner.bytes) != std::string_view::npos && read_escapes(inner, layer) > 0) {
          std::swap(inner, layer);
        }
        read_strings(Source{inner.bytes, &inner.begin, &inner.end}, depth + 1, scan, check);
      }
    }
    p = q + 1;
  }
  for (JoinGroup& g : groups) {
    if ((g.values >= 2 || g.open) && g.stream.bytes.size() >= 2) scan(g.stream, g.open);
  }
}

// Whether a text holds quotes escaped for another level ("\"", "&quot;", "%22", ...) where the
// strings they delimit are not themselves inside quotes of the text's own level.
bool holds_escaped_quotes(std::string_view t) {
  for (std::size_t p = kEscapeStarts.find(t); p != std::string_view::npos; p = kEscapeStarts.find(t, p + 1)) {
    if (t[p] == '\\' && p + 1 < t.size() && (t[p + 1] == '"' || t[p + 1] == '\'')) return true;
    if (t[p] == '%' && p + 2 < t.size() && t[p + 1] == '2' && (t[p + 2] == '2' || t[p + 2] == '7')) return true;
    if (t[p] == '&') {
      char32_t cp = 0;
      if (html_entity(t, p, cp) > 0 && (cp == U'"' || cp == U'\'')) return true;
    }
  }
  return false;
}

}  // namespace

void SecretMatcher::scan(const Table& t, std::string_view view, const std::vector<std::uint32_t>& begin,
                         const std::vector<std::uint32_t>& end, bool per_unit, Hits& hits) const {
  const std::size_t length = t.length, n = view.size();
  if (n < length || t.used == 0) return;
  const std::size_t slots = t.slots.size();
  std::uint64_t h = 0;
  for (std::size_t k = 0; k < length; ++k) h = h * kBase + unit(view[k]);
  std::size_t next = 0;  // windows ending before this were covered by a piece followed already
  for (std::size_t i = length - 1;;) {
    const std::uint32_t tag = i >= next ? tag_of(mix(h)) : 0;
    const std::size_t bit = i >= next ? filter_bit(tag, slots) : 0;
    if (i >= next && (t.filter[bit >> 6] >> (bit & 63) & 1) != 0) {
      for (std::size_t at = tag & (slots - 1); t.slots[at].piece != kEmpty; at = (at + 1) & (slots - 1)) {
        const Slot& slot = t.slots[at];
        if (slot.tag != tag) continue;
        const Piece& piece = pieces_[slot.piece];
        const std::string& form = forms_[piece.form];
        if (view.compare(i + 1 - length, length, std::string_view(form).substr(piece.offset, length)) != 0) continue;
        // Followed along the form both ways as far as the text goes with it; a run shorter than a
        // piece (or than the whole form) is no match.
        std::size_t a = i + 1 - length, b = piece.offset;
        while (a > 0 && b > 0 && view[a - 1] == form[b - 1]) --a, --b;
        std::size_t j = i, o = piece.offset + length;
        while (j + 1 < n && o < form.size() && view[j + 1] == form[o]) ++j, ++o;
        if (j + 1 - a < std::min(t.need, form.size())) continue;
        emit(begin, end, a, j, 0, per_unit, hits);
        next = j + 1;
        break;
      }
    }
    if (++i >= n) break;
    h = h * kBase + unit(view[i]) - unit(view[i - length]) * t.power;
  }
}

void SecretMatcher::scan_short(const Units& u, bool open_start, bool open_end, bool per_unit, Hits& hits) const {
  if (shorts_.empty()) return;
  const std::string_view v = u.bytes;
  const std::size_t n = v.size();
  // Units of a token (1) and hex digits of the comparable form (2).
  static const auto kKind = [] {
    std::array<std::uint8_t, 256> k{};
    for (int c = 0; c < 256; ++c) {
      if (is_word_char(static_cast<char>(c))) k[c] |= 1;
      if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) k[c] |= 2;
    }
    return k;
  }();
  auto kind = [&](std::size_t k) { return kKind[static_cast<unsigned char>(v[k])]; };
  // Where joined values meet (only a view of joined strings has units from separate places).
  auto gap = [&](std::size_t j) { return per_unit && u.begin[j] > u.end[j - 1]; };
  // A token edge just before unit j: no letter or digit of the same stretch of text beside it (the
  // values of joined strings meet at edges too).
  auto edge = [&](std::size_t j, bool before) {
    if (j == 0) return !open_start;
    if (j == n) return !open_end;
    return (kind(before ? j - 1 : j) & 1) == 0 || gap(j);
  };
  // A hex form also counts inside a longer run of hex digits where the bytes the run spells have
  // the password as a token: at an even place of the run, with no letter or digit spelled beside it.
  auto hex_digit_at = [&](std::size_t k) { return k < n && (kind(k) & 2) != 0; };
  auto spelled = [&](std::size_t k) {  // the byte the two hex digits at k spell
    return static_cast<char>(hex_digit(v[k]) * 16 + hex_digit(v[k + 1]));
  };
  std::size_t run = 0;  // where the run of hex digits holding i starts
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t here = kind(i), before = i > 0 ? kind(i - 1) : 0;
    if ((before & 2) == 0 || (i > 0 && gap(i))) run = i;
    const bool starts = i == 0 ? !open_start : (before & 1) == 0 || gap(i);
    // Hex after "0x" or "\x".
    const bool hex_starts = !starts && i >= 2 && v[i - 1] == 'x' && (v[i - 2] == '0' || v[i - 2] == '\\') &&
                            (i == 2 ? !open_start : (kind(i - 3) & 1) == 0);
    const bool hex_inside = short_hex_ && (here & 2) != 0 && i > run && (i - run) % 2 == 0 &&
                            (kind(i - 2) & 2) != 0 && !is_word_char(spelled(i - 2));
    if (!starts && !hex_starts && !hex_inside && !(short_open_start_ && (here & 1) == 0)) continue;
    for (std::size_t len = 1; len <= 4; ++len) {
      if ((short_lengths_ >> len & 1) == 0 || i + len > n) continue;
      const std::uint64_t key = short_key(v, i, len);
      const std::size_t bit = short_bit(key);
      if ((short_filter_[bit >> 6] >> (bit & 63) & 1) == 0) continue;
      const auto it = short_index_.find(key);
      if (it == short_index_.end()) continue;
      for (std::uint32_t k : it->second) {
        const Short& s = shorts_[k];
        const std::size_t j = i + s.form.size();
        if (j > n || v.compare(i, s.form.size(), s.form) != 0) continue;
        if (s.hex) {
          if (!(starts || hex_starts || hex_inside)) continue;
          // Ends the run, or the run goes on with a byte that is no letter or digit.
          const bool ends = !hex_digit_at(j) || gap(j);
          if (!(ends ? edge(j, false) : (hex_digit_at(j + 1) && !is_word_char(spelled(j))))) continue;
        } else {
          if (is_word_char(s.form.front()) && !starts) continue;
          if (is_word_char(s.form.back()) && !edge(j, false)) continue;
        }
        std::size_t last = j - 1;
        while (s.base64 && last + 1 < n && v[last + 1] == '=' && last + 1 < j + 2) ++last;
        emit(u.begin, u.end, i, last, 0, per_unit, hits);
      }
    }
  }
}

void SecretMatcher::beside_masks(std::string_view t, const std::vector<std::uint32_t>& begin,
                                 const std::vector<std::uint32_t>& end, Hits& hits) const {
  if (head_count_ == 0) return;
  static constexpr std::string_view kBefore = " [(<{\"'", kAfter = " ])>}\"'";
  static const auto starts = [] {
    std::array<bool, 256> s{};
    for (unsigned char c : std::string_view("*#.xr\xb7\xe2\xef")) s[c] = true;
    return s;
  }();
  auto known_piece = [&](std::uint32_t piece) {
    const std::size_t bit = head_bit(piece);
    return (head_filter_[bit >> 6] >> (bit & 63) & 1) != 0;
  };
  const std::size_t n = t.size();
  for (std::size_t p = 0; p < n;) {
    if (!starts[static_cast<unsigned char>(t[p])]) {
      ++p;
      continue;
    }
    const auto [cls, first] = mask_unit(t, p);
    if (cls == kNoMask || (cls == kWord && p > 0 && is_word_char(t[p - 1]))) {
      ++p;
      continue;
    }
    // The run of units of one class ("****" with "…" among them counts as one).
    std::size_t q = p + first, units = 1;
    bool ellipsis = cls == kEllipsis;
    const bool starry = cls == kStar || cls == kEllipsis;
    while (q < n) {
      const auto [c, len] = mask_unit(t, q);
      if (c == kNoMask || !(c == cls || (starry && (c == kStar || c == kEllipsis)))) break;
      ellipsis = ellipsis || c == kEllipsis;
      q += len;
      ++units;
    }
    const bool mask = cls == kWord ? (q >= n || !is_word_char(t[q]))
                    : starry       ? (units >= 2 || ellipsis)
                    : cls == kHash ? units >= 2
                                   : units >= 3;
    if (!mask) {
      p = q;
      continue;
    }
    // The head before it: the key's first characters up to the run (beyond its public prefix); of a
    // key that is not random, only a head that is no plain word or number.
    std::size_t e = p;
    for (int k = 0; k < 2 && e > 0 && kBefore.find(t[e - 1]) != std::string_view::npos; ++k) --e;
    if (e >= 4 && known_piece(packed4(t, e - 4))) {
      {
        const std::uint32_t piece = packed4(t, e - 4);
        std::size_t best = 0, from = 0;
        for (std::size_t at = head_slot(piece) & (heads_.size() - 1); heads_[at].form != kEmpty;
             at = (at + 1) & (heads_.size() - 1)) {
          const Head& h = heads_[at];
          if (h.piece != piece) continue;
          const std::size_t k = h.offset + 4;
          const std::size_t prefix = prefix_[h.form];
          if (k <= e && k > prefix && k > best && t.compare(e - k, k, std::string_view(forms_[h.form]).substr(0, k)) == 0 &&
              (random_[h.form] || !plain_word(t.substr(e - k + prefix, k - prefix)))) {
            best = k;
            from = e - k + prefix;
          }
        }
        if (best > 0) emit(begin, end, from, e - 1, 0, false, hits);
      }
    }
    // The tail after it: the key's last characters from the run on.
    std::size_t s = q;
    for (int k = 0; k < 2 && s < n && kAfter.find(t[s]) != std::string_view::npos; ++k) ++s;
    if (s + 4 <= n && known_piece(packed4(t, s))) {
      {
        const std::uint32_t piece = packed4(t, s);
        std::size_t best = 0;
        for (std::size_t at = head_slot(piece) & (heads_.size() - 1); heads_[at].form != kEmpty;
             at = (at + 1) & (heads_.size() - 1)) {
          const Head& h = heads_[at];
          if (h.piece != piece) continue;
          const std::string_view form(forms_[h.form]);
          const std::size_t k = form.size() - h.offset;
          if (s + k <= n && k > best && h.offset >= prefix_[h.form] && t.compare(s, k, form.substr(h.offset)) == 0 &&
              (random_[h.form] || !plain_word(t.substr(s, k)))) {
            best = k;
          }
        }
        if (best > 0) emit(begin, end, s, s + best - 1, 0, false, hits);
      }
    }
    p = q;
  }
}

void SecretMatcher::scan_joined(const Units& u, bool open_start, Hits& hits) const {
  for (const Table& t : tables_) {
    if (t.view == View::Folded) scan(t, u.bytes, u.begin, u.end, true, hits);
  }
  scan_short(u, open_start, false, true, hits);
}

void SecretMatcher::join_strings(std::string_view text, std::size_t offset, Buffers& buffers, Hits& hits,
                                 const std::function<void()>& check) const {
  const std::size_t first = hits.size();
  const auto scan_group = [&](Stream& joined, bool open) {
    normalize(joined, buffers.scratch);
    scan_joined(Units{joined.bytes, joined.begin, joined.end}, open, hits);
  };
  if (kQuotes.find(text) != std::string_view::npos) read_strings(Source{text}, 0, scan_group, check);
  for (std::size_t h = first; h < hits.size(); ++h) hits[h].first += offset, hits[h].second += offset;
}

void SecretMatcher::find(std::string_view text, std::size_t offset, bool open_start, bool open_end, Buffers& buffers,
                         Hits& hits) const {
  const std::size_t first = hits.size();
  Stream& norm = buffers.norm;
  identity(text, norm);
  normalize(norm, buffers.scratch);
  bool hex_built = false;
  for (const Table& t : tables_) {
    if (t.view == View::Hex && !hex_built) {
      hex_digits(norm, buffers.hex);
      hex_built = true;
    }
    const Stream& s = t.view == View::Hex ? buffers.hex : norm;
    scan(t, t.view == View::Exact ? std::string_view(norm.exact) : std::string_view(s.bytes), s.begin, s.end, false, hits);
  }
  scan_short(Units{norm.bytes, norm.begin, norm.end}, open_start, open_end, false, hits);
  beside_masks(norm.bytes, norm.begin, norm.end, hits);
  // Strings whose quotes are escaped for a level the text itself does not quote ("&quot;sk-&quot;,
  // &quot;pro&quot;" in an HTML page, "[\"sk-\", \"pro\"]" printed bare): read one layer down.
  if (holds_escaped_quotes(text)) {
    Stream& layer = buffers.layer;
    identity(text, layer);
    if (read_escapes(layer, buffers.scratch) > 0) {
      std::swap(layer, buffers.scratch);
      const auto scan_group = [&](Stream& joined, bool open) {
        Stream scratch;
        normalize(joined, scratch);
        scan_joined(Units{joined.bytes, joined.begin, joined.end}, open, hits);
      };
      read_strings(Source{layer.bytes, &layer.begin, &layer.end}, 1, scan_group, {});
    }
  }
  for (std::size_t h = first; h < hits.size(); ++h) hits[h].first += offset, hits[h].second += offset;
}

std::string SecretMatcher::redact(std::string_view text, const std::function<void()>& check) const {
  if (empty() || text.empty()) return std::string(text);
  Hits hits;
  Buffers buffers;  // reused from block to block
  // The strings of the whole text are read once, so that a key cut into strings far apart (one
  // character per streamed event of a long answer) is joined across the blocks; a text too long
  // for the spans of one reading has them read block by block.
  const bool whole = text.size() < 0xFFFFFFFFu - kBlock;
  for (std::size_t at = 0; at < text.size(); at += kBlock) {
    if (check) check();
    const std::size_t from = at > kMargin ? at - kMargin : 0;
    const std::size_t to = std::min(text.size(), at + kBlock + kMargin);
    find(text.substr(from, to - from), from, from > 0, to < text.size(), buffers, hits);
    if (!whole) join_strings(text.substr(from, to - from), from, buffers, hits, {});
  }
  if (whole) join_strings(text, 0, buffers, hits, check);
  if (hits.empty()) return std::string(text);
  std::sort(hits.begin(), hits.end());
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t h = 0; h < hits.size();) {
    std::size_t begin = hits[h].first, end = hits[h].second;
    // Whole characters, and every run that overlaps or touches this one.
    while (begin > 0 && begin < text.size() && is_continuation(text[begin])) --begin;
    for (;;) {
      while (end < text.size() && is_continuation(text[end])) ++end;
      if (h < hits.size() && hits[h].first <= end) {
        end = std::max(end, hits[h].second);
        ++h;
        continue;
      }
      break;
    }
    begin = std::max(begin, copied);
    out.append(text.substr(copied, begin - copied));
    if (begin < end) out.append(kMask);
    copied = std::max(copied, end);
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace corvantis::core
