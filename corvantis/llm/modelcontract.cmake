# The LLM interface: generate() and chat() that every service wrapper implements.
corvantis_module(NAME modelcontract
  SRCS modelcontract.cpp
  DEPS corvantis_core corvantis_net
  TESTS modelcontract_test.cpp
  TEST_DEPS corvantis_testing
  DELIVERABLE)
