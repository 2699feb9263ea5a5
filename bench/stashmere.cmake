# Caching layer: acknowledged CachingKGraph::upsert_fact against direct DuckSqliteGraph::upsert_fact
# (alternating rounds in one run), and the outbox replay rate.
corvantis_bench(NAME stashmere SRCS stashmere_bench.cpp DEPS corvantis_stashmere corvantis_triplefold)
target_include_directories(bench_stashmere PRIVATE ${PROJECT_SOURCE_DIR})
