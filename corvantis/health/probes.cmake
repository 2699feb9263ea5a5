# Health probes. The library loads the protocol and the health models only; libpq is opened on
# first use by the graph probe's PostgreSQL check (headers only at build time).
corvantis_module(NAME probes
  SRCS probes.cpp
  DEPS corvantis_protocol corvantis_stores corvantis_base
  PRIVATE_DEPS ${CMAKE_DL_LIBS}
  TESTS probes_test.cpp probes_queue_test.cpp probes_kgraph_test.cpp probes_components_test.cpp
  TEST_DEPS corvantis_testing corvantis_pgserver corvantis_aurora corvantis_flatindexer corvantis_provider_support
            corvantis_triplefold corvantis_kitroster corvantis_core corvantis_clients corvantis_fakes
            corvantis_vellumark corvantis_fake_milvus
  DELIVERABLE)
target_include_directories(corvantis_probes PRIVATE
  $<TARGET_PROPERTY:PostgreSQL::PostgreSQL,INTERFACE_INCLUDE_DIRECTORIES>)
