#pragma once
// Where the memory tiers keep their files, shared by the thread memory, the user memory and the
// thread-id manager:
//   - the data root and the organisation from configuration (`_get_data_dir`, `_get_org_id`);
//   - the normal form in which paths are used (log lines, connection-factory keys);
//   - the check that an id becoming a directory name is exactly one path component.
#include <string>
#include <string_view>

#include "corvantis/common/export.hpp"

namespace corvantis::agents::memory {

// The data root: the registered module configuration's `data_dir` when it is set and not empty;
// otherwise the key-value setting "DATA_DIR" (default "./data") in its text form; "./data" when
// the key-value configuration cannot be read.
CORVANTIS_API std::string _get_data_dir();

// The organisation id: when a module configuration is registered, its `org_id` (the empty text
// when that is unset or empty; the key-value settings are then not consulted); otherwise the
// key-value setting "ORG_ID", "default" when it is missing or empty; "default" when the key-value
// configuration cannot be read.
CORVANTIS_API std::string _get_org_id();

// The normal form of a path text: repeated separators and "." components dropped, no trailing
// separator; ".." components are kept as written. "./data" -> "data", "/a//b/./c/" -> "/a/b/c",
// "" -> ".".
CORVANTIS_API std::string path_normal_form(std::string_view path);

// True when `id` can be used as one directory name below a root: not empty, not "." or "..", and
// without "/", "\\" or NUL.
CORVANTIS_API bool is_path_component(std::string_view id);

// Throws ValueError naming `what` (e.g. "user_id") when is_path_component(id) is false.
CORVANTIS_API void check_path_component(std::string_view id, std::string_view what);

}  // namespace corvantis::agents::memory
