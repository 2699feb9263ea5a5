# The abstract base class of the agents (deliverable actorshell).
corvantis_module(NAME actorshell
  SRCS actorshell.cpp
  DEPS corvantis_base
  TESTS actorshell_test.cpp
  TEST_DEPS corvantis_testing
  DELIVERABLE)
