# End to end: the orchestrator health probe around a real supervisor orchestrator.
if(CORVANTIS_BUILD_TESTS)
  add_executable(health_orchestrator_test ${CMAKE_CURRENT_LIST_DIR}/health_orchestrator_test.cpp)
  target_compile_options(health_orchestrator_test PRIVATE -Wall -Wextra)
  target_link_libraries(health_orchestrator_test PRIVATE corvantis_probes corvantis_orchestrator corvantis_kitroster
                        corvantis_clients corvantis_provider_support corvantis_fakes corvantis_testing
                        GTest::gtest GTest::gtest_main)
  add_dependencies(health_orchestrator_test tool_calculator corvantis_flatindexer corvantis_triplefold)
  gtest_discover_tests(health_orchestrator_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    PROPERTIES LABELS "probes;e2e" TIMEOUT 300
               ENVIRONMENT "CORVANTIS_SOURCE_DIR=${PROJECT_SOURCE_DIR};CORVANTIS_BINARY_DIR=${PROJECT_BINARY_DIR}")
endif()
