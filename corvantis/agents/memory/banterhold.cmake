# The thread memory (deliverable banterhold): per-thread turns in DuckDB and a FAISS index of the
# thread's own, with the probe program its process tests run.
corvantis_module(NAME banterhold
  SRCS banterhold.cpp
  DEPS corvantis_linkwell corvantis_provider_support corvantis_stores corvantis_config corvantis_db corvantis_base
  TESTS banterhold_test.cpp banterhold_persistence_test.cpp
  TEST_DEPS corvantis_testing corvantis_fakes
  DELIVERABLE)
