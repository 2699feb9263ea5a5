# The start-up environment guard, also built as the program corvantis-bootstrap.
corvantis_module(NAME bootstrap
  SRCS bootstrap.cpp
  DEPS corvantis_base
  TESTS bootstrap_test.cpp
  TEST_DEPS corvantis_testing
  PROGRAM bootstrap_main.cpp
  PROGRAM_NAME bootstrap
  DELIVERABLE)
