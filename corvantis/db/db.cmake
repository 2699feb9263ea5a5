# DuckDB wrapper of the platform layer: instance-cached opens, one lock per connection, typed rows.
corvantis_module(NAME db
  SRCS duck.cpp
  DEPS corvantis_base
  PRIVATE_DEPS corvantis_duckdb_lib
  TESTS duck_test.cpp
  TEST_DEPS corvantis_testing)
corvantis_test_program(NAME duck_lock_child SRCS duck_lock_child.cpp DEPS corvantis_db)
if(TARGET corvantis_db_test)
  add_dependencies(corvantis_db_test duck_lock_child)
endif()
