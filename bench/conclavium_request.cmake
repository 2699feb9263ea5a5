# One hierarchical request (planner and four stages, seven chat requests) over warm memory beside
# the bare replay of every HTTP request it made, and the supervisor's chat turn over the same fake,
# alternating in rounds (bench_conclavium_request). Needs the fakes (test builds).
if(CORVANTIS_BUILD_TESTS)
  corvantis_bench(NAME conclavium_request SRCS conclavium_request_bench.cpp
    DEPS corvantis_conclavium corvantis_orchestrator corvantis_banterhold corvantis_personvault corvantis_kitroster
         corvantis_core corvantis_net corvantis_fakes corvantis_provider_support corvantis_stores)
  target_include_directories(bench_conclavium_request PRIVATE ${PROJECT_SOURCE_DIR})
  add_dependencies(bench_conclavium_request corvantis_flatindexer corvantis_triplefold)
endif()
