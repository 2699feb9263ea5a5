# The write-behind caching layer: query cache, flush threads, the caching vector provider with its
# shadow index, the caching knowledge graph with its DuckDB outbox. Links platform libraries only.
corvantis_module(NAME stashmere
  SRCS stashmere.cpp stashmere_settings.cpp stashmere_flush.cpp stashmere_kgraph.cpp stashmere_vector.cpp
    stashmere_vector_staging.cpp stashmere_vector_search.cpp stashmere_vector_flush.cpp stashmere_vector_delete.cpp
  DEPS corvantis_base corvantis_db corvantis_stores corvantis_config corvantis_provider_support
  TESTS stashmere_test.cpp stashmere_flush_test.cpp stashmere_kgraph_test.cpp stashmere_kgraph_identity_test.cpp
    stashmere_kgraph_order_test.cpp stashmere_kgraph_recovery_test.cpp stashmere_vector_test.cpp
    stashmere_vector_staging_test.cpp stashmere_vector_search_test.cpp stashmere_vector_flush_test.cpp
    stashmere_vector_delete_test.cpp stashmere_vector_milvus_test.cpp
  TEST_DEPS corvantis_testing corvantis_triplefold corvantis_flatindexer corvantis_vellumark corvantis_fake_milvus corvantis_aurora
    corvantis_pgserver
  DELIVERABLE)
