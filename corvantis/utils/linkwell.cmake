# DuckLinkwellFactory: one shared DuckDB connection per database path, closed at exit.
corvantis_module(NAME linkwell
  SRCS linkwell.cpp
  DEPS corvantis_base corvantis_db
  TESTS linkwell_test.cpp
  TEST_DEPS corvantis_testing
  DELIVERABLE)
