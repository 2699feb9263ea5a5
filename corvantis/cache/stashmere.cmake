# The write-behind caching layer: query cache, flush threads, the caching vector provider with its
# shadow index, the caching knowledge graph with its DuckDB outbox. Links platform libraries only.
corvantis_module(NAME stashmere
  SRCS stashmere.cpp stashmere_settings.cpp stashmere_flush.cpp stashmere_kgraph.cpp stashmere_vector.cpp
  DEPS corvantis_base corvantis_db corvantis_stores corvantis_config corvantis_provider_support
  TESTS stashmere_test.cpp stashmere_vector_test.cpp
  TEST_DEPS corvantis_testing corvantis_triplefold corvantis_flatindexer corvantis_vellumark corvantis_fake_milvus
  DELIVERABLE)
# A process that queues facts through the caching graph and then kills itself with SIGKILL, for
# the outbox durability test.
corvantis_test_program(NAME stashmere_outbox_child SRCS stashmere_outbox_child.cpp
  DEPS corvantis_stashmere corvantis_triplefold)
# A host process for the vector wrapper's exit tests.
corvantis_test_program(NAME stashmere_vector_child SRCS stashmere_vector_child.cpp
  DEPS corvantis_stashmere corvantis_flatindexer corvantis_vellumark corvantis_testing)
if(CORVANTIS_BUILD_TESTS)
  add_dependencies(corvantis_stashmere_test stashmere_outbox_child stashmere_vector_child)
endif()
