#pragma once
// Ids for documents written without one.
#include <string>

#include "corvantis/core/export.hpp"

namespace corvantis::vectorstores::providers {

// A random UUID version 4 in its canonical text form ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx").
CORVANTIS_API std::string new_document_id();

}  // namespace corvantis::vectorstores::providers
