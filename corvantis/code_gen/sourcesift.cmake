# Source structure parser (deliverable sourcesift) and its command line.
corvantis_module(NAME sourcesift
  SRCS sourcesift.cpp
  DEPS corvantis_base corvantis_pyast
  TESTS sourcesift_test.cpp
  TEST_DEPS corvantis_testing
  PROGRAM sourcesift_main.cpp
  DELIVERABLE)
