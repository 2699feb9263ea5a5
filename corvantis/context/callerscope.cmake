# Client context: a per-thread binding of the calling client's mapping, with a scoped form.
corvantis_module(NAME callerscope
  SRCS callerscope.cpp
  DEPS corvantis_base
  TESTS callerscope_test.cpp
  TEST_DEPS corvantis_testing
  DELIVERABLE)
