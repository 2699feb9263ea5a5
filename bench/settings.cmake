# Loading large settings files, side by side with CPython's tomllib.
corvantis_bench(NAME settings SRCS settings_bench.cpp DEPS corvantis_config)
target_include_directories(bench_settings PRIVATE ${PROJECT_SOURCE_DIR})
