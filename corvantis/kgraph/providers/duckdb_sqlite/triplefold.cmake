# The DuckDB fact graph (DuckSqliteGraph); registers the "duckdb_sqlite" backend with the graph
# factory when its library loads.
corvantis_module(NAME triplefold
  SRCS triplefold.cpp triplefold_facts.cpp triplefold_deletes.cpp triplefold_mirrors.cpp triplefold_walks.cpp
    triplefold_merge.cpp
  DEPS corvantis_db corvantis_stores corvantis_config corvantis_base
  TESTS triplefold_test.cpp triplefold_facts_test.cpp triplefold_deletes_test.cpp triplefold_mirrors_test.cpp
    triplefold_walks_test.cpp triplefold_migration_test.cpp
  TEST_DEPS corvantis_testing
  DELIVERABLE)
