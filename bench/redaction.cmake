# Redaction of secrets from service answers: a 1.2 MB answer against a 500-character key, as a
# whole text and as the 500-character excerpt of a large answer.
corvantis_bench(NAME redaction SRCS redaction_bench.cpp DEPS corvantis_base)
target_include_directories(bench_redaction PRIVATE ${PROJECT_SOURCE_DIR})
