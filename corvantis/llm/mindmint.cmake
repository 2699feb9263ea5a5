# The LLM client factory: build, verify with one ping and cache chat-model clients per
# provider, model and key; role selection and cache resets.
corvantis_module(NAME mindmint
  SRCS mindmint.cpp
  DEPS corvantis_herdlink corvantis_clients corvantis_config corvantis_core corvantis_net corvantis_base
  TESTS mindmint_test.cpp mindmint_cache_test.cpp
  TEST_DEPS corvantis_testing corvantis_fakes
  DELIVERABLE)
