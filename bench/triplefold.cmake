# Fact graph: upsert rate (with mirror) against a raw DuckDB insert, and the neighbour walk.
corvantis_bench(NAME triplefold SRCS triplefold_bench.cpp DEPS corvantis_triplefold corvantis_duckdb_lib)
