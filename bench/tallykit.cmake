# count_tokens throughput (cold, encoding only, memo hit); compared with js-tiktoken by tallykit_vs_js.sh.
corvantis_bench(NAME tallykit SRCS tallykit_bench.cpp DEPS corvantis_tallykit)
target_include_directories(bench_tallykit PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(bench_tallykit PRIVATE CORVANTIS_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
