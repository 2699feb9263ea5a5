#pragma once
// Where the memory tiers keep their files, shared by the thread memory, the user memory and the
// thread-id manager:
//   - the data root and the organisation from configuration (`_get_data_dir`, `_get_org_id`);
//   - the normal form in which paths are used (log lines, connection-factory keys);
//   - the check that an id becoming a directory name is exactly one path component, and the name
//     on disk of such an id (apart from any other id's, letter case included).
#include <cstddef>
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

// The longest name on disk (path_name_of) an id may have: with the longest prefix a directory
// name gets ("org_") it stays within the 255 bytes a file system allows for one name.
inline constexpr std::size_t kMaxIdNameBytes = 251;

// True when `id` can be used as one directory name below a root: not empty, not "." or "..",
// without "/", "\\" or NUL, and with a name on disk of at most kMaxIdNameBytes bytes.
CORVANTIS_API bool is_path_component(std::string_view id);

// Throws ValueError naming `what` (e.g. "user_id") when is_path_component(id) is false; for a
// name that is too long the text names the limit.
CORVANTIS_API void check_path_component(std::string_view id, std::string_view what);

// The name on disk of an id that names a directory. Ids differing only in letter case are
// different users, organisations and threads, but a case-insensitive file system (and DuckDB,
// which tells attached database files apart without case) would take their files for one. The
// name therefore holds no capital letter: each ASCII capital becomes "^" and its small letter,
// and "^" itself becomes "^^". An id without capitals and without "^" is its own name, so the
// files of such ids stay where they always were. Names of two different ids differ, also when
// compared without ASCII case. "U1" -> "^u1", "u1" -> "u1", "a^b" -> "a^^b".
CORVANTIS_API std::string path_name_of(std::string_view id);

// The id a name of path_name_of stands for; nullopt for a text that no id has as its name.
CORVANTIS_API std::optional<std::string> id_of_path_name(std::string_view name);

// `parent` / (`prefix` + path_name_of(id)), e.g. prefix "org_" for an organisation's directory.
// Touches nothing on disk: the data directory's names are brought to this form once, by
// prepare_id_directories, before a writer serves any id from it.
CORVANTIS_API std::string id_directory(const std::string& parent, std::string_view id, std::string_view prefix = "");

// Earlier versions named an id's directory by the id itself. Below the data directory
//   memory_cache/threads/org_<org>/<user>/<thread>, personvault/<user>/org_<org>, guildvault/<org>
// are brought to the names of path_name_of once per data directory: under an exclusive lock on
// <data_dir>/.id-names.lock, unless <data_dir>/.id-names (the record that it was done) exists;
// the record is written when the pass is over. The pass decides by the name alone:
//   - a name that is no id's name now (it holds a capital or a "^" that path_name_of never
//     writes) is an earlier version's, of the id it spells: it is renamed to that id's name,
//     unless that name is taken, in which case both stay as they are and a warning names them;
//   - a name that is an id's name now stays where it is and stays that id's (logged); when the directory
//     of the id it spells under the earlier naming exists too, the name could belong to either
//     id: both stay as they are and a warning names the path;
// so no rule ever makes one id's earlier name another id's new one. A pass interrupted midway
// is completed by the next (renamed directories then have names of the current form). Once
// per process and data directory, later calls only look up a set. Creates the data directory.
// Throws std::filesystem::filesystem_error when the lock or the record cannot be written, or when
// a directory could not be renamed (each logged at error; nothing is recorded, so the next call
// tries again, and no id is served a new directory beside its unmoved one).
CORVANTIS_API void prepare_id_directories(const std::string& data_dir);

// True when the data directory's record of prepare_id_directories exists (remembered once seen).
CORVANTIS_API bool id_directories_prepared(const std::string& data_dir);

// For readers that write nothing: the directory of `id` below `parent` as the data directory holds
// it. When `prepared`, id_directory(). Otherwise the directory the preparing pass would give the
// id, where it stands now: the id's name when that exists, else the earlier version's name when
// that is no other id's name and exists, else the id's name.
CORVANTIS_API std::string stored_id_directory(const std::string& parent, std::string_view id, std::string_view prefix,
                                              bool prepared);

// For readers that write nothing: <data_dir>/memory_cache/threads/org_<org_id>/<user_id>, and
// /<thread_id> below it when one is given, each level as stored_id_directory finds it.
CORVANTIS_API std::string stored_thread_directory(const std::string& data_dir, std::string_view org_id,
                                                  std::string_view user_id,
                                                  std::optional<std::string_view> thread_id = std::nullopt);

// For tests that run several cases in one process: forget which data directories were prepared.
CORVANTIS_API void _forget_prepared_id_directories();

}  // namespace corvantis::agents::memory
