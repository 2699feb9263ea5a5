# The orchestrator's own time per chat turn beside the bare ReAct turn (bench_orchestrator).
corvantis_bench(NAME orchestrator SRCS orchestrator_bench.cpp
  DEPS corvantis_orchestrator corvantis_kitroster corvantis_core corvantis_clients)
add_dependencies(bench_orchestrator tool_calculator corvantis_flatindexer corvantis_triplefold)
