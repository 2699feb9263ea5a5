# FAISS vector-store provider: one persisted FAISS store loaded read-only from a directory.
corvantis_module(NAME flatindexer
  SRCS flatindexer.cpp
  DEPS corvantis_base corvantis_config corvantis_stores corvantis_provider_support
  TESTS flatindexer_test.cpp flatindexer_provider_test.cpp
  TEST_DEPS corvantis_testing corvantis_fakes
  DELIVERABLE)
