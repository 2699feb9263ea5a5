# Caching layer: acknowledged CachingKGraph::upsert_fact against direct DuckSqliteGraph::upsert_fact
# (alternating rounds in one run), and the outbox replay rate.
corvantis_bench(NAME stashmere SRCS stashmere_bench.cpp DEPS corvantis_stashmere corvantis_triplefold)
target_include_directories(bench_stashmere PRIVATE ${PROJECT_SOURCE_DIR})
# Caching vector provider: cache-hit search against the wrapped FAISS provider's own search, and
# acknowledged adds against direct adds on the Milvus provider over the fake Milvus server.
if(TARGET corvantis_fake_milvus)
  corvantis_bench(NAME stashmere_vector SRCS stashmere_vector_bench.cpp
    DEPS corvantis_stashmere corvantis_flatindexer corvantis_vellumark corvantis_fake_milvus)
  target_include_directories(bench_stashmere_vector PRIVATE ${PROJECT_SOURCE_DIR})
endif()
