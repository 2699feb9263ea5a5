# Code prompt generator (deliverable prompts); its program runs the four tasks through the
# model Mindmint gives. The library itself loads no other deliverable: only the program obtains
# the model.
corvantis_module(NAME prompts
  SRCS prompts.cpp
  DEPS corvantis_core corvantis_base
  TESTS prompts_test.cpp
  TEST_DEPS corvantis_testing corvantis_fakes corvantis_scripted
  PROGRAM prompts_main.cpp
  DELIVERABLE)
target_link_libraries(corvantis-prompts PRIVATE corvantis_mindmint)
