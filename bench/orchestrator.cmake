# The orchestrator's own time per chat turn beside the bare ReAct turn (bench_orchestrator). The
# memory's embeddings go to the fake OpenAI service (test builds), never to the real one.
if(CORVANTIS_BUILD_TESTS)
  corvantis_bench(NAME orchestrator SRCS orchestrator_bench.cpp
    DEPS corvantis_orchestrator corvantis_kitroster corvantis_core corvantis_clients corvantis_fakes)
  target_include_directories(bench_orchestrator PRIVATE ${PROJECT_SOURCE_DIR})
  add_dependencies(bench_orchestrator tool_calculator corvantis_flatindexer corvantis_triplefold)
endif()
