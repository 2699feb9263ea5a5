corvantis_bench(NAME kitroster SRCS kitroster_bench.cpp DEPS corvantis_kitroster)
