# Milvus vector-store provider over Milvus's RESTful API v2, with its hash-embedding fallback and
# the connectivity smoke test program.
corvantis_module(NAME vellumark
  SRCS milvus_rules.cpp hash_embeddings.cpp
  DEPS corvantis_base
  PRIVATE_DEPS corvantis_net
  TESTS milvus_rules_test.cpp
  TEST_DEPS corvantis_testing corvantis_fake_milvus
  DELIVERABLE)
