# Request cancellation tokens and the process-wide request tracker.
corvantis_module(NAME cancellation
  SRCS cancellation.cpp
  DEPS corvantis_base
  TESTS cancellation_test.cpp
  TEST_DEPS corvantis_testing
  DELIVERABLE)
