# FAISS vector-store provider: one persisted FAISS store loaded read-only from a directory.
corvantis_module(NAME flatindexer
  SRCS flatindexer.cpp
  DEPS corvantis_base corvantis_config corvantis_stores corvantis_provider_support
  TESTS flatindexer_test.cpp
  TEST_DEPS corvantis_testing corvantis_fakes
  DELIVERABLE)
# A process sharing a FAISS store directory with others (multi-process save and load tests).
corvantis_test_program(NAME faiss_store_worker SRCS faiss_store_worker.cpp DEPS corvantis_provider_support)
if(CORVANTIS_BUILD_TESTS)
  add_dependencies(corvantis_flatindexer_test faiss_store_worker)
endif()
