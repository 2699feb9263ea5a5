# The goal decomposer (deliverable aimsplitter) and its program corvantis-aimsplitter, which
# decomposes one example statement with the default model of Mindmint.
corvantis_module(NAME aimsplitter
  SRCS aimsplitter.cpp
  DEPS corvantis_mindmint corvantis_core corvantis_base
  TESTS aimsplitter_test.cpp
  TEST_DEPS corvantis_testing corvantis_scripted corvantis_fakes corvantis_clients
  PROGRAM aimsplitter_main.cpp
  DELIVERABLE)
