#pragma once
// Ids for documents written without one.
#include <string>
#include <vector>

#include "corvantis/common/export.hpp"
#include "corvantis/stores/vectorstores/base.hpp"

namespace corvantis::vectorstores::providers {

// A random UUID version 4 in its canonical text form ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx").
CORVANTIS_API std::string new_document_id();

// The ids of a write: options.ids (one per document, else ValueError), else each document's own
// id, else a new id. An empty id is a ValueError.
CORVANTIS_API std::vector<std::string> resolve_document_ids(const std::vector<Document>& documents,
                                                            const StoreAddOptions& options);

}  // namespace corvantis::vectorstores::providers
