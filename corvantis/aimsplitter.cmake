# The goal decomposer (deliverable aimsplitter) and its program corvantis-aimsplitter, which
# decomposes one example statement with the default model of Mindmint.
corvantis_module(NAME aimsplitter
  SRCS aimsplitter.cpp
  DEPS corvantis_mindmint corvantis_core corvantis_base
  TESTS aimsplitter_test.cpp
  TEST_DEPS corvantis_testing corvantis_scripted corvantis_fakes corvantis_clients
  PROGRAM aimsplitter_main.cpp
  DELIVERABLE)
if(CORVANTIS_BUILD_TESTS)
  # The test runs the program against the fake OpenAI-compatible service.
  add_dependencies(corvantis_aimsplitter_test corvantis-aimsplitter)
endif()
