# The Grok completion adapter: a text-completion model over the xAI chat client.
corvantis_module(NAME xaibridge
  SRCS xaibridge.cpp xaibridge_text.cpp
  DEPS corvantis_clients corvantis_core corvantis_net corvantis_base
  TESTS xaibridge_test.cpp
  TEST_DEPS corvantis_testing corvantis_fakes
  DELIVERABLE)
