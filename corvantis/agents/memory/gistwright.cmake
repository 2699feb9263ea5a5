# The memory digest (deliverable gistwright): summarize_memory over the vector-store provider and
# the chat model of the LLM factory, with its process-wide summary cache.
corvantis_module(NAME gistwright
  SRCS gistwright.cpp
  DEPS corvantis_mindmint corvantis_stores corvantis_config corvantis_core corvantis_base
  TESTS gistwright_test.cpp gistwright_cache_test.cpp
  TEST_DEPS corvantis_testing corvantis_fakes corvantis_flatindexer corvantis_provider_support
  DELIVERABLE)
