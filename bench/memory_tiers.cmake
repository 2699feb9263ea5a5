# Organisation memory against the caching wrapper it writes and searches through (FAISS provider,
# 10,000 flushed organisation items), alternating rounds in one run.
corvantis_bench(NAME memory_tiers SRCS memory_tiers_bench.cpp
  DEPS corvantis_guildvault corvantis_stashmere corvantis_flatindexer corvantis_triplefold)
target_include_directories(bench_memory_tiers PRIVATE ${PROJECT_SOURCE_DIR})
