# Code prompt generator (deliverable prompts); its program runs the four tasks through the
# model Mindmint gives (the script entry lives in the library, which therefore loads mindmint).
corvantis_module(NAME prompts
  SRCS prompts.cpp
  DEPS corvantis_mindmint corvantis_core corvantis_base
  TESTS prompts_test.cpp
  TEST_DEPS corvantis_testing corvantis_fakes corvantis_scripted
  PROGRAM prompts_main.cpp
  DELIVERABLE)
