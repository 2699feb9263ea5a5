// Identifiers as Python's parser stores them: a name holding non-ASCII characters is put in
// Unicode normalisation form NFKC ("ｖａｒ" and "var" are one name), an ASCII name is kept as
// written. The normalisation is ICU's.
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "corvantis/code_gen/pyast_internal.hpp"

namespace corvantis::code_gen::pyast::detail {

std::string identifier_text(std::string_view name) {
  bool ascii = true;
  for (char c : name) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return std::string(name);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status) || nfkc == nullptr) throw utils::Error("Unicode normalisation data is not available");
  const icu::UnicodeString normal =
      nfkc->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size()))),
                      status);
  if (U_FAILURE(status)) throw utils::Error("Unicode normalisation failed");
  std::string out;
  normal.toUTF8String(out);
  return out;
}

}  // namespace corvantis::code_gen::pyast::detail
