# safe_call: run a function, log its ordinary failure through the caller's logger, return nothing.
corvantis_module(NAME safe
  SRCS safe.cpp
  DEPS corvantis_base
  TESTS safe_test.cpp
  TEST_DEPS corvantis_testing
  DELIVERABLE)
