# The DuckDB fact graph (DuckSqliteGraph); registers the "duckdb_sqlite" backend with the graph
# factory when its library loads.
corvantis_module(NAME triplefold
  SRCS triplefold.cpp
  DEPS corvantis_db corvantis_stores corvantis_config corvantis_base
  TESTS triplefold_test.cpp
  TEST_DEPS corvantis_testing
  DELIVERABLE)
