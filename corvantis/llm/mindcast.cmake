# The legacy key-value LLM factory (settings from load_config, cache per provider and model).
corvantis_module(NAME mindcast
  SRCS mindcast.cpp
  DEPS corvantis_herdlink corvantis_clients corvantis_config corvantis_core corvantis_net corvantis_base
  TESTS mindcast_test.cpp
  TEST_DEPS corvantis_testing corvantis_fakes
  DELIVERABLE)
