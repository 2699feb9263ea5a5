/*
 * Gives each document of a write its id, taken from the caller, from the document or from a random
 * UUID. Repeated ids are not looked for here.
 */
#include "corvantis/vectorstores/providers/doc_ids.hpp"

#include <cstdint>
#include <cstdio>
#include <random>

#include "corvantis/common/exceptions.hpp"

namespace corvantis::vectorstores::providers {

std::string new_document_id() {
  // One generator per thread, seeded on first use, so calls need no lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uint64_t a = rng(), b = rng();
  // The version digit opens the third group; in the next line the top two bits of b become 10, so
  // the fourth group starts with 8, 9, a or b.
  a = (a & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;  // version 4
  b = (b & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // RFC 4122 variant
  // 32 hex digits, 4 dashes and the closing null.
  char buf[37];
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFFF),
                static_cast<unsigned>(b >> 48), static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFULL));
  return buf;
}

std::vector<std::string> resolve_document_ids(const std::vector<Document>& documents, const StoreAddOptions& options) {
  if (options.ids && options.ids->size() != documents.size()) {
    throw utils::ValueError("add_documents: got " + std::to_string(options.ids->size()) + " ids for " +
                            std::to_string(documents.size()) + " documents");
  }
  std::vector<std::string> ids;
  ids.reserve(documents.size());
  for (size_t i = 0; i < documents.size(); ++i) {
    if (options.ids) {
      ids.push_back((*options.ids)[i]);
    } else if (documents[i].id && !documents[i].id->empty()) {
      ids.push_back(*documents[i].id);
    } else {
      ids.push_back(new_document_id());
    }
    // Only an id from options.ids can fail here, since an empty id on a document counts as none.
    if (ids.back().empty()) throw utils::ValueError("add_documents: document ids must not be empty");
  }
  return ids;
}

}  // namespace corvantis::vectorstores::providers
