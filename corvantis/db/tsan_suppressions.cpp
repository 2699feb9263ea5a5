// Linked into test programs that use DuckDB (target corvantis_db_tsan, an object library).
//
// libduckdb is not built with ThreadSanitizer: its worker threads synchronise through atomics
// the sanitizer cannot see, so every query is reported as a race inside DuckDB. Reports whose
// stacks pass through libduckdb are suppressed; races in our own code are still reported. The
// sanitizer looks this function up in the executable, so it cannot live in a shared library.
#if defined(__SANITIZE_THREAD__)
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
  // libduckdb binds some std::unique_lock members to the copies libspdlog exports, so its lock
  // bookkeeping also shows up under libspdlog.
  return "called_from_lib:libduckdb.so\n"
         "race:libduckdb.so\n"
         "mutex:libduckdb.so\n"
         "mutex:libspdlog.so\n";
}
#endif
