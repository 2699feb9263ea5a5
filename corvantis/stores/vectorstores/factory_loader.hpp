#pragma once
// Internal to the store factories (vector stores and the fact graph): loading a plugin library
// that sits beside the store libraries.
#include <functional>
#include <string>

#include "corvantis/common/export.hpp"
#include "corvantis/common/logging.hpp"

namespace corvantis::vectorstores::detail {

// Directory holding the vector-store library (found with dladdr), with a trailing "/".
CORVANTIS_API std::string own_library_dir();

// dlopen()s `library` (a file name looked up in own_library_dir(), or an absolute path) with
// RTLD_NOW | RTLD_GLOBAL and keeps it loaded for the life of the process. Returns "" on success,
// else the loader's error text. Must not be called with a registry lock held: the library's
// static objects register themselves while it loads.
CORVANTIS_API std::string load_plugin_library(const std::string& library);

// Loads `library` for the `kind` ("vector store provider", "knowledge graph backend") `name` and
// tells whether `registered()` holds afterwards; failures are logged at warning on `logger`.
CORVANTIS_API bool load_library_for(const std::string& kind, const std::string& name, const std::string& library,
                      const std::function<bool()>& registered, const core::Logger& logger);

}  // namespace corvantis::vectorstores::detail
