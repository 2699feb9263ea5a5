# The DuckDB fact graph (DuckSqliteGraph); registers the "duckdb_sqlite" backend with the graph
# factory when its library loads.
corvantis_module(NAME triplefold
  SRCS triplefold.cpp
  DEPS corvantis_db corvantis_stores corvantis_config corvantis_base
  TESTS triplefold_test.cpp
  TEST_DEPS corvantis_testing
  DELIVERABLE)
# A program that reaches the graph only through the factory, which loads the library on demand.
corvantis_test_program(NAME triplefold_factory_probe SRCS triplefold_factory_probe.cpp DEPS corvantis_stores)
if(CORVANTIS_BUILD_TESTS)
  add_dependencies(corvantis_triplefold_test triplefold_factory_probe corvantis_triplefold duck_lock_child)
endif()
