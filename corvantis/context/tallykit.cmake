# count_tokens: cl100k_base byte-pair counts (PCRE2 split + rank merges), memoised; estimate without data.
corvantis_module(NAME tallykit
  SRCS tallykit.cpp
  DEPS corvantis_base
  PRIVATE_DEPS PkgConfig::PCRE2 ${CMAKE_DL_LIBS}
  TESTS tallykit_test.cpp
  TEST_DEPS corvantis_testing
  DELIVERABLE)
