# Test programs whose cases share process-wide state (cached clients, chosen embeddings, the
# process's fact graph and global memory) that their fixtures reset: besides one case per process,
# each also runs whole, every case in one process, as a developer runs it.
if(CORVANTIS_BUILD_TESTS)
  foreach(_t IN ITEMS corvantis_mindcast_test corvantis_orchestrator_test corvantis_banterhold_test
                      corvantis_conclavium_test corvantis_commonvault_test corvantis_guildvault_test
                      corvantis_personvault_test memory_tools_module_test)
    if(TARGET ${_t})
      add_test(NAME whole.${_t} COMMAND ${_t} WORKING_DIRECTORY ${PROJECT_BINARY_DIR})
      set_tests_properties(whole.${_t} PROPERTIES LABELS "whole" TIMEOUT 900
        ENVIRONMENT "CORVANTIS_SOURCE_DIR=${PROJECT_SOURCE_DIR};CORVANTIS_BINARY_DIR=${PROJECT_BINARY_DIR}")
    endif()
  endforeach()
endif()
