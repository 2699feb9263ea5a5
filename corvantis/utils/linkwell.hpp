#pragma once
// The process-wide keeper of DuckDB connections: one connection per database path text, opened
// on first request and handed to every later caller of the same path, closed all at once by
// close_all (also run once at normal process exit).
//
//   auto conn = DuckLinkwellFactory::get_connection(dir + "/context.duckdb");
//   conn->execute("CREATE TABLE IF NOT EXISTS turns (...)");
//
// Connections handed out for two names of one file (two spellings, a hard link, a second mount
// of its directory) are connections to one database: the DuckDB layer keeps one database per
// file, found by the file's identity; two distinct files are two databases, whatever their names.
//
// Callers borrow the connection and never close it. A db::Connection serialises its own
// statements, so one handed-out connection may be used from several threads.
#include <memory>
#include <string>

#include "corvantis/common/export.hpp"
#include "corvantis/db/duck.hpp"

namespace corvantis::utils {

using DuckConnection = std::shared_ptr<db::Connection>;

class CORVANTIS_API DuckLinkwellFactory {
 public:
  DuckLinkwellFactory() = delete;

  // The connection held for `db_path` (the text exactly as given), opening it first when none
  // is held. `read_only` applies only when this call opens the path; a path first opened
  // read-only stays read-only for a later read-write request. A read-only request for a file
  // held read-write (under this text or any other name of the same file) is refused with
  // ValueError instead of handing out write access. A failed opening logs and rethrows DuckDB's
  // error (db::DuckDBError) and holds nothing for the path.
  static DuckConnection get_connection(const std::string& db_path, bool read_only = false);

  // Closes every held connection in the order the paths were first opened and forgets them all.
  static void close_all();
};

}  // namespace corvantis::utils
