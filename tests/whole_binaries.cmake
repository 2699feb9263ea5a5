# Test programs whose cases share process-wide state (cached clients and connections, chosen
# embeddings, registered configurations and providers, once-per-process warnings, the process's
# fact graph and global memory) that their fixtures reset: besides one case per process, each also
# runs whole, every case in one process, as a developer runs it. corvantis_stashmere_test is left
# out: its exit-hook cases need the process-wide exit of a process of their own.
if(CORVANTIS_BUILD_TESTS)
  foreach(_t IN ITEMS corvantis_mindcast_test corvantis_orchestrator_test corvantis_banterhold_test
                      corvantis_conclavium_test corvantis_commonvault_test corvantis_guildvault_test
                      corvantis_personvault_test memory_tools_module_test corvantis_gistwright_test
                      corvantis_mindmint_test corvantis_memory_types_test corvantis_base_test
                      corvantis_kgraph_base_test corvantis_triplefold_test corvantis_linkwell_test
                      corvantis_config_test corvantis_vectorstores_base_test corvantis_flatindexer_test
                      corvantis_vellumark_test health_orchestrator_test secrets_test)
    if(TARGET ${_t})
      add_test(NAME whole.${_t} COMMAND ${_t} WORKING_DIRECTORY ${PROJECT_BINARY_DIR})
      set_tests_properties(whole.${_t} PROPERTIES LABELS "whole" TIMEOUT 900
        ENVIRONMENT "CORVANTIS_SOURCE_DIR=${PROJECT_SOURCE_DIR};CORVANTIS_BINARY_DIR=${PROJECT_BINARY_DIR}")
    endif()
  endforeach()
endif()
