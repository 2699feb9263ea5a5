# The task-planning architect and its execution-plan records (deliverable architect).
corvantis_module(NAME architect
  SRCS architect.cpp
  DEPS corvantis_core corvantis_base
  TESTS architect_test.cpp
  TEST_DEPS corvantis_testing corvantis_scripted corvantis_fakes corvantis_clients
  DELIVERABLE)
