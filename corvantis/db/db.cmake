# DuckDB wrapper of the platform layer: instance-cached opens, one lock per connection, typed rows.
if(CORVANTIS_BUILD_TESTS)
  # Test programs that use DuckDB link this too (TEST_DEPS corvantis_db_tsan): it silences
  # ThreadSanitizer reports from inside the uninstrumented libduckdb.
  add_library(corvantis_db_tsan OBJECT ${CMAKE_CURRENT_LIST_DIR}/tsan_suppressions.cpp)
endif()
corvantis_module(NAME db
  SRCS duck.cpp
  DEPS corvantis_base
  PRIVATE_DEPS corvantis_duckdb_lib
  TESTS duck_test.cpp
  TEST_DEPS corvantis_testing corvantis_db_tsan)
