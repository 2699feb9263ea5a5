# DuckDB wrapper of the platform layer: instance-cached opens, one lock per connection, typed rows.
corvantis_module(NAME db
  SRCS duck.cpp duck_values.cpp duck_files.cpp
  DEPS corvantis_base
  PRIVATE_DEPS corvantis_duckdb_lib
  TESTS duck_test.cpp
  TEST_DEPS corvantis_testing)
