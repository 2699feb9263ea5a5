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
# The arguments bench/run.sh hands every program, with small counts: the program runs and prints
# finite figures (bench/check_figures.sh); a bare count is refused rather than read as rounds.
if(CORVANTIS_BUILD_TESTS)
  add_test(NAME bench_stashmere_run_sh_arguments
    COMMAND bash ${PROJECT_SOURCE_DIR}/bench/check_figures.sh --missed-target-ok $<TARGET_FILE:bench_stashmere>
            --benchmark_min_time=0.2 --rounds=2 --facts=10)
  add_test(NAME bench_stashmere_refuses_a_bare_count COMMAND bench_stashmere 5)
  set_tests_properties(bench_stashmere_refuses_a_bare_count PROPERTIES PASS_REGULAR_EXPRESSION "unknown argument '5'")
  if(TARGET bench_stashmere_vector)
    add_test(NAME bench_stashmere_vector_run_sh_arguments
      COMMAND bash ${PROJECT_SOURCE_DIR}/bench/check_figures.sh --missed-target-ok $<TARGET_FILE:bench_stashmere_vector>
              --benchmark_min_time=0.2 --rounds=2 --searches=5 --adds=5)
  endif()
endif()
