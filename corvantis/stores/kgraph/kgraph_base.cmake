# Fact-graph interface and factory. Backends are loaded on demand from the library directory.
corvantis_module(NAME kgraph_base
  SRCS base.cpp factory.cpp
  DEPS corvantis_base corvantis_config corvantis_vectorstores_base corvantis_memory_types
  PRIVATE_DEPS ${CMAKE_DL_LIBS}
  TESTS factory_test.cpp
  TEST_DEPS corvantis_testing)
