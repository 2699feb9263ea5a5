// ThreadSanitizer suppressions for every test program of a TSAN build (object library
// corvantis_tsan_suppressions, linked into each test executable by the module helper).
//
// libduckdb is not built with ThreadSanitizer: its worker threads synchronise through atomics
// the sanitizer cannot see, so every query is reported as a race inside DuckDB. Reports whose
// stacks pass through libduckdb are suppressed; races in our own code are still reported. The
// sanitizer looks this function up in the executable, so it cannot live in a shared library.
//
// libcpp-httplib (the fake services' HTTP server) is a prebuilt, uninstrumented library too: its
// handler threads first use a function-local static of the library (built with memcpy, read with
// memcmp) behind a guard whose fast path the sanitizer does not see, so two handler threads are
// reported as racing inside it. Only the library's own calls are ignored ("called_from_lib":
// memcpy, memcmp and the like made from its code); a "race:" entry would also hide races in our
// request handlers, whose stacks pass through the library, so there is none. Every access our
// code makes, on a handler thread or elsewhere, is still checked
// (testing/tsan_suppressions_test.cpp).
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
         "race:libgomp.so\n"
         "called_from_lib:libcpp-httplib.so\n";
}
#endif
