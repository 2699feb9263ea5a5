# Context assembly (deliverable briefloom): tier hits ranked by tier, similarity and recency and
# packed into a prompt's token budget. Reaches the tiers only through their own libraries.
corvantis_module(NAME briefloom
  SRCS briefloom.cpp
  DEPS corvantis_tallykit corvantis_banterhold corvantis_personvault corvantis_guildvault corvantis_commonvault
       corvantis_stores corvantis_base
  TESTS briefloom_test.cpp briefloom_tiers_test.cpp
  TEST_DEPS corvantis_testing corvantis_stashmere corvantis_flatindexer corvantis_triplefold
            corvantis_provider_support corvantis_recallcore
  DELIVERABLE)
