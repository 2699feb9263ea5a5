# DuckDB wrapper of the platform layer: instance-cached opens, one lock per connection, typed rows.
corvantis_module(NAME db
  SRCS duck.cpp
  DEPS corvantis_base
  PRIVATE_DEPS corvantis_duckdb_lib
  TESTS duck_test.cpp
  TEST_DEPS corvantis_testing)
