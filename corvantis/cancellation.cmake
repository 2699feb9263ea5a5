# Request cancellation tokens and the process-wide request tracker.
corvantis_module(NAME cancellation
  SRCS cancellation.cpp
  DEPS corvantis_base corvantis_net
  TESTS cancellation_test.cpp
  TEST_DEPS corvantis_testing corvantis_fakes
  DELIVERABLE)
