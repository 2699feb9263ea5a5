# Programs the tests start in processes of their own (probes, children, workers), built with the
# tests only and never installed. Each test program depends on the ones it starts.
if(CORVANTIS_BUILD_TESTS)
  # Holds a DuckDB file open from another process (the "data directory in use" tests).
  corvantis_test_program(NAME duck_lock_child SRCS duck_lock_child.cpp DEPS corvantis_db)
  add_dependencies(corvantis_db_test duck_lock_child)

  # Token counting and the shared DuckDB connection seen from a fresh process.
  corvantis_test_program(NAME tallykit_probe SRCS tallykit_probe.cpp DEPS corvantis_tallykit)
  corvantis_test_program(NAME linkwell_probe SRCS linkwell_probe.cpp DEPS corvantis_linkwell)

  # A process sharing a FAISS store directory with others (multi-process save and load tests).
  corvantis_test_program(NAME faiss_store_worker SRCS faiss_store_worker.cpp DEPS corvantis_provider_support)
  add_dependencies(corvantis_flatindexer_test faiss_store_worker)

  # A program that reaches the graph only through the factory, which loads the library on demand.
  corvantis_test_program(NAME triplefold_factory_probe SRCS triplefold_factory_probe.cpp DEPS corvantis_stores)
  add_dependencies(corvantis_triplefold_test triplefold_factory_probe corvantis_triplefold duck_lock_child)

  # Thread memory driven from another process.
  corvantis_test_program(NAME banterhold_probe SRCS banterhold_probe.cpp DEPS corvantis_banterhold)
  add_dependencies(corvantis_banterhold_test banterhold_probe)

  # A process that adds to or searches a user memory (the test of items found by a new process).
  corvantis_test_program(NAME personvault_probe SRCS personvault_probe.cpp
    DEPS corvantis_personvault corvantis_flatindexer corvantis_triplefold corvantis_provider_support corvantis_stashmere)
  add_dependencies(corvantis_personvault_test personvault_probe duck_lock_child)

  # A process that queues facts through the caching graph and then kills itself with SIGKILL, for
  # the outbox durability test.
  corvantis_test_program(NAME stashmere_outbox_child SRCS stashmere_outbox_child.cpp
    DEPS corvantis_stashmere corvantis_triplefold corvantis_aurora)
  # A host process for the vector wrapper's exit tests.
  corvantis_test_program(NAME stashmere_vector_child SRCS stashmere_vector_child.cpp
    DEPS corvantis_stashmere corvantis_flatindexer corvantis_vellumark corvantis_testing)
  add_dependencies(corvantis_stashmere_test stashmere_outbox_child stashmere_vector_child)
endif()
