# Refusing hostile Python sources: peak memory and time of corvantis-sourcesift against CPython's ast.
corvantis_bench(NAME refused_sources SRCS refused_sources_bench.cpp DEPS)
target_include_directories(bench_refused_sources PRIVATE ${PROJECT_SOURCE_DIR})
add_dependencies(bench_refused_sources corvantis-sourcesift)
