# Sourcesift::parse over the CPython standard library against the reference scans on ast.
corvantis_bench(NAME sourcesift SRCS sourcesift_bench.cpp DEPS corvantis_sourcesift corvantis_pyast)
target_compile_definitions(bench_sourcesift PRIVATE CORVANTIS_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
target_include_directories(bench_sourcesift PRIVATE ${PROJECT_SOURCE_DIR})
