# Memory digest: the summary-cache hit on 1 and 8 threads next to the bare lookup work, and the
# model calls of one map-reduce digest of 200 documents (fake OpenAI service, real FAISS index).
# Needs the fakes (test builds).
if(CORVANTIS_BUILD_TESTS)
  corvantis_bench(NAME gistwright SRCS gistwright_bench.cpp
    DEPS corvantis_gistwright corvantis_flatindexer corvantis_provider_support corvantis_fakes)
  target_include_directories(bench_gistwright PRIVATE ${PROJECT_SOURCE_DIR})
endif()
