# Milvus vector-store provider over Milvus's RESTful API v2, with its hash-embedding fallback and
# the connectivity smoke test program corvantis-vellumark.
corvantis_module(NAME vellumark
  SRCS vellumark.cpp milvus_rules.cpp milvus_client.cpp milvus_store.cpp
  DEPS corvantis_base corvantis_stores corvantis_config corvantis_net corvantis_provider_support
  TESTS milvus_rules_test.cpp vellumark_test.cpp vellumark_writes_test.cpp
  TEST_DEPS corvantis_testing corvantis_fake_milvus
  PROGRAM vellumark_main.cpp
  DELIVERABLE)
if(TARGET corvantis_vellumark_test)
  add_dependencies(corvantis_vellumark_test corvantis-vellumark)
endif()
