# The supervisor orchestrator (deliverable orchestrator).
# MEMORY DIGEST SEAM: add corvantis_gistwright to DEPS when the memory digest lands (see
# orchestrator.cpp, summarize_memory_digest).
corvantis_module(NAME orchestrator
  SRCS orchestrator.cpp
  DEPS corvantis_cancellation corvantis_mindmint corvantis_kitroster corvantis_architect corvantis_actorshell
       corvantis_core corvantis_config corvantis_stores corvantis_base
  TESTS orchestrator_test.cpp
  TEST_DEPS corvantis_testing corvantis_fakes
  DELIVERABLE)
