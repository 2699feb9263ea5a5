# The long-term memory tiers: the base (deliverable recallcore, the only one that reaches the
# caching layer), the user memory (personvault), the organisation memory (guildvault) and the
# global memory (commonvault).
set(_tier_test_deps corvantis_testing corvantis_stashmere corvantis_flatindexer corvantis_triplefold
    corvantis_provider_support corvantis_fake_milvus corvantis_vellumark)
corvantis_module(NAME recallcore
  SRCS recallcore.cpp
  DEPS corvantis_stashmere corvantis_stores corvantis_config corvantis_base
  TESTS recallcore_test.cpp
  TEST_DEPS ${_tier_test_deps}
  DELIVERABLE)
corvantis_module(NAME guildvault
  SRCS guildvault.cpp
  DEPS corvantis_recallcore corvantis_stores corvantis_base
  TESTS guildvault_test.cpp
  TEST_DEPS ${_tier_test_deps} corvantis_commonvault
  DELIVERABLE)
corvantis_module(NAME commonvault
  SRCS commonvault.cpp
  DEPS corvantis_recallcore corvantis_stores corvantis_base
  TESTS commonvault_test.cpp
  TEST_DEPS ${_tier_test_deps}
  DELIVERABLE)
corvantis_module(NAME personvault
  SRCS personvault.cpp
  DEPS corvantis_linkwell corvantis_recallcore corvantis_db corvantis_stores corvantis_base
  TESTS personvault_test.cpp personvault_items_test.cpp personvault_facts_test.cpp
  TEST_DEPS ${_tier_test_deps} corvantis_commonvault
  DELIVERABLE)
