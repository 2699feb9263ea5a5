# One ReAct turn (tool call, then answer) over the OpenAI client against the fake OpenAI service,
# and the bare HTTP baseline of the same two requests; bench/react_vs_langgraph.sh runs it next to
# LangGraph.js on the same server. Needs the fakes (test builds).
if(CORVANTIS_BUILD_TESTS)
  corvantis_bench(NAME react SRCS react_bench.cpp DEPS corvantis_core corvantis_clients corvantis_net corvantis_fakes)
  target_include_directories(bench_react PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(bench_react PRIVATE CORVANTIS_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
