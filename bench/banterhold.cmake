# Thread memory: similarity_search against raw IndexFlatIP search (1,000 and 10,000 turns) and add
# against the same steps done raw, alternating in rounds; prints the ratios (target: at most 1.3x).
corvantis_bench(NAME banterhold SRCS banterhold_bench.cpp DEPS corvantis_banterhold corvantis_provider_support faiss)
target_include_directories(bench_banterhold PRIVATE ${PROJECT_SOURCE_DIR})
