# Organisation memory against the caching wrapper it writes and searches through (FAISS provider,
# 10,000 flushed organisation items), alternating rounds in one run.
corvantis_bench(NAME memory_tiers SRCS memory_tiers_bench.cpp
  DEPS corvantis_guildvault corvantis_stashmere corvantis_flatindexer corvantis_triplefold)
target_include_directories(bench_memory_tiers PRIVATE ${PROJECT_SOURCE_DIR})
# The arguments bench/run.sh hands every program, with small counts: the program runs and prints
# finite figures (bench/check_figures.sh).
if(CORVANTIS_BUILD_TESTS)
  add_test(NAME bench_memory_tiers_run_sh_arguments
    COMMAND bash ${PROJECT_SOURCE_DIR}/bench/check_figures.sh --missed-target-ok $<TARGET_FILE:bench_memory_tiers>
            --benchmark_min_time=0.2 --rounds=2 --adds=5 --searches=3)
endif()
