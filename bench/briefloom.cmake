# Context assembly: select_chunks on 80 and 8,000 candidates against a plain reference of the same
# steps (target: at most 1.25x), and build_context over the real tiers against their four scored
# searches on objects built once (target: at most 2x); the sides alternate in rounds.
corvantis_bench(NAME briefloom SRCS briefloom_bench.cpp
  DEPS corvantis_briefloom corvantis_flatindexer corvantis_triplefold corvantis_provider_support corvantis_stashmere
       corvantis_recallcore corvantis_config)
target_include_directories(bench_briefloom PRIVATE ${PROJECT_SOURCE_DIR})
