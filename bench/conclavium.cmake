# One specialist exchange with one registry-tool round beside core::ReactAgent's turn with the same
# tool, client and fake service, plus the bare replay of both sides' requests, alternating in
# rounds (bench_conclavium). Needs the fakes (test builds).
if(CORVANTIS_BUILD_TESTS)
  corvantis_bench(NAME conclavium SRCS conclavium_bench.cpp
    DEPS corvantis_conclavium corvantis_kitroster corvantis_conversable corvantis_core corvantis_clients
         corvantis_net corvantis_fakes)
  target_include_directories(bench_conclavium PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(bench_conclavium PRIVATE CORVANTIS_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
