#pragma once
// Where the memory tiers keep their files, shared by the thread memory, the user memory and the
// thread-id manager:
//   - the data root and the organisation from configuration (`_get_data_dir`, `_get_org_id`);
//   - the normal form in which paths are used (log lines, connection-factory keys);
//   - the check that an id becoming a directory name is exactly one path component, and the name
//     on disk of such an id (apart from any other id's, letter case included).
#include <optional>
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

// The organisation configured for the process when it started: the key-value setting "ORG_ID"
// (settings file or environment), "default" when it is missing, empty or unreadable. Read on the
// first call and fixed for the life of the process; a module configuration registered later
// never changes it.
CORVANTIS_API std::string startup_org_id();
// For tests that run several cases in one process: the next startup_org_id() reads the setting
// again.
CORVANTIS_API void _forget_startup_org_id();

// The normal form of a path text: repeated separators and "." components dropped, no trailing
// separator; ".." components are kept as written. "./data" -> "data", "/a//b/./c/" -> "/a/b/c",
// "" -> ".".
CORVANTIS_API std::string path_normal_form(std::string_view path);

// True when `id` can be used as one directory name below a root: not empty, not "." or "..", and
// without "/", "\\" or NUL.
CORVANTIS_API bool is_path_component(std::string_view id);

// Throws ValueError naming `what` (e.g. "user_id") when is_path_component(id) is false.
CORVANTIS_API void check_path_component(std::string_view id, std::string_view what);

// The name on disk of an id that names a directory. Ids differing only in letter case are
// different users, organisations and threads, but a case-insensitive file system (and DuckDB,
// which tells attached database files apart without case) would take their files for one. The
// name therefore holds no capital letter: each ASCII capital becomes "^" and its small letter,
// and "^" itself becomes "^^". An id without capitals and without "^" is its own name, so the
// files of such ids stay where they always were. Names of two different ids differ, also when
// compared without case. "U1" -> "^u1", "u1" -> "u1", "a^b" -> "a^^b".
CORVANTIS_API std::string path_name_of(std::string_view id);

// The id a name of path_name_of stands for; nullopt for a text that no id has as its name.
CORVANTIS_API std::optional<std::string> id_of_path_name(std::string_view name);

// `parent` / (`prefix` + path_name_of(id)), e.g. prefix "org_" for an organisation's directory.
// A directory that an earlier version named by the id itself (an id with capitals or "^", whose
// name now differs) is renamed to the new name first, when the new name does not exist yet and an
// entry of exactly the old name does; a failed rename is left for the next call. Creates nothing.
CORVANTIS_API std::string id_directory(const std::string& parent, std::string_view id, std::string_view prefix = "");

}  // namespace corvantis::agents::memory
