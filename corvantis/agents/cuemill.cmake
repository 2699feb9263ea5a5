# The prompt factory (deliverable cuemill); its fallback prompt comes from the orchestrator.
corvantis_module(NAME cuemill
  SRCS cuemill.cpp
  DEPS corvantis_orchestrator corvantis_base
  TESTS cuemill_test.cpp
  TEST_DEPS corvantis_testing
  DELIVERABLE)
