# The cache-hit path of the LLM client factory on 1 and 8 threads, next to a bare key lookup.
corvantis_bench(NAME mindmint SRCS mindmint_bench.cpp DEPS corvantis_mindmint)
target_include_directories(bench_mindmint PRIVATE ${PROJECT_SOURCE_DIR})
