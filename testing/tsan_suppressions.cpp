// ThreadSanitizer suppressions for every test program of a TSAN build (object library
// corvantis_tsan_suppressions, linked into each test executable by the module helper).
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
         "mutex:libspdlog.so\n"
         // FAISS runs its searches on OpenMP (libgomp), which is not instrumented either.
         "called_from_lib:libgomp.so\n"
         "race:libgomp.so\n";
}
#endif
