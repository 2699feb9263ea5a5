/*
 * Resolves a character name to its code point. The name is uppercased once, then tried against the
 * ideograph prefix, the Hangul prefix and finally a binary-searched table. A name carrying either
 * prefix is decided in that branch and never reaches the table.
 */
#include "corvantis/code_gen/pyast_names.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace corvantis::code_gen::pyast::detail {
namespace {

struct NameEntry {
  const char* name;
  char32_t cp;
};
#include "corvantis/code_gen/pyast_names.inc"

// Bounds are inclusive, and gaps between ranges, such as 0x2B739 to 0x2B73F, are rejected.
bool in_cjk(char32_t c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B738) || (c >= 0x2B740 && c <= 0x2B81D) || (c >= 0x2B820 && c <= 0x2CEA1) ||
         (c >= 0x2CEB0 && c <= 0x2EBE0) || (c >= 0x30000 && c <= 0x3134A);
}

// Positions in these three tables feed the syllable arithmetic, so their order must not change; an
// empty string means that part adds no letters.
const char* const kJamoL[] = {"G", "GG", "N", "D", "DD", "R", "M", "B", "BB", "S", "SS", "", "J", "JJ", "C", "K", "T", "P", "H"};
const char* const kJamoV[] = {"A", "AE", "YA", "YAE", "EO", "E", "YEO", "YE", "O", "WA", "WAE",
                              "OE", "YO", "U", "WEO", "WE", "WI", "YU", "EU", "YI", "I"};
const char* const kJamoT[] = {"", "G", "GG", "GS", "N", "NJ", "NH", "D", "L", "LG", "LM", "LB", "LS", "LT",
                              "LP", "LH", "M", "B", "BS", "S", "SS", "NG", "J", "C", "K", "T", "P", "H"};

}  // namespace

std::optional<char32_t> unicode_lookup(std::string_view raw) {
  std::string name(raw);
  for (char& c : name)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  static const std::string cjk = "CJK UNIFIED IDEOGRAPH-";
  if (name.compare(0, cjk.size(), cjk) == 0) {
    std::string hex = name.substr(cjk.size());
    // At most five digits keeps v below 0x100000, so it cannot overflow.
    if (hex.size() != 4 && hex.size() != 5) return std::nullopt;
    char32_t v = 0;
    for (char c : hex) {
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<char32_t>(d);
    }
    if (in_cjk(v)) return v;
    return std::nullopt;
  }
  static const std::string hangul = "HANGUL SYLLABLE ";
  if (name.compare(0, hangul.size(), hangul) == 0) {
    std::string rest = name.substr(hangul.size());
    // "HAN" matches l=18, v=0, t=4, giving 0xAC00 + 378 * 28 + 4 = 0xD55C.
    for (int l = 0; l < 19; ++l)
      for (int v = 0; v < 21; ++v)
        for (int t = 0; t < 28; ++t)
          if (rest == std::string(kJamoL[l]) + kJamoV[v] + kJamoT[t])
            return static_cast<char32_t>(0xAC00 + (l * 21 + v) * 28 + t);
    return std::nullopt;
  }
  const NameEntry* end = kNames + sizeof(kNames) / sizeof(kNames[0]);
  // Requires kNames sorted in strcmp order.
  const NameEntry* it =
      std::lower_bound(kNames, end, name, [](const NameEntry& e, const std::string& n) { return std::strcmp(e.name, n.c_str()) < 0; });
  // The search yields the first entry not below the name, so equality must still be confirmed.
  if (it != end && name == it->name) return it->cp;
  return std::nullopt;
}

}  // namespace corvantis::code_gen::pyast::detail
