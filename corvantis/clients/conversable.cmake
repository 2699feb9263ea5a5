# Conversable agents (assistant and controller) over the model clients. No code execution.
corvantis_module(NAME conversable
  SRCS conversable.cpp
  DEPS corvantis_clients corvantis_core corvantis_base
  TESTS conversable_test.cpp
  TEST_DEPS corvantis_testing corvantis_fakes)
