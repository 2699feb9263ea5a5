# PostgreSQL-backed fact graph (platform layer; libpq).
corvantis_module(NAME aurora
  SRCS aurora.cpp
  DEPS corvantis_stores corvantis_base
  PRIVATE_DEPS PostgreSQL::PostgreSQL
  TESTS aurora_test.cpp
  TEST_DEPS corvantis_testing corvantis_pgserver
  TEST_LABELS postgres)
