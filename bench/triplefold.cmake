# Fact graph: upsert rate (with mirror) against a raw DuckDB insert, and the neighbour walk.
corvantis_bench(NAME triplefold SRCS triplefold_bench.cpp DEPS corvantis_triplefold corvantis_duckdb_lib)
# Fact graph start: a graph of 100,000 facts started over FAISS and over the fake Milvus server,
# against the graph alone (and against a start that looks up every mirror).
if(TARGET corvantis_fake_milvus)
  corvantis_bench(NAME triplefold_start SRCS triplefold_start_bench.cpp
    DEPS corvantis_triplefold corvantis_flatindexer corvantis_vellumark corvantis_provider_support corvantis_fake_milvus)
  target_include_directories(bench_triplefold_start PRIVATE ${PROJECT_SOURCE_DIR})
  if(CORVANTIS_BUILD_TESTS)
    add_test(NAME bench_triplefold_start_run_sh_arguments
      COMMAND bash ${PROJECT_SOURCE_DIR}/bench/check_figures.sh --missed-target-ok $<TARGET_FILE:bench_triplefold_start>
              --benchmark_min_time=0.2 --rounds=2 --facts=600)
  endif()
endif()
