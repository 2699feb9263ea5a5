# FAISS provider search against raw FAISS IndexFlatIP on the same vectors (10k/100k documents,
# 128/1536 dimensions); prints the latency ratio per configuration (target: at most 1.3x).
corvantis_bench(NAME flatindexer SRCS flatindexer_bench.cpp DEPS corvantis_flatindexer corvantis_provider_support faiss)
target_include_directories(bench_flatindexer PRIVATE ${PROJECT_SOURCE_DIR})
