# Secrets through failure paths: every model client, the Milvus provider, the PostgreSQL graph store
# and its health probe, and every program that takes a key or a password, driven into failures
# with keys and passwords holding "#", "/", "?", "@", spaces and quotes.
if(CORVANTIS_BUILD_TESTS)
  add_executable(secrets_test ${CMAKE_CURRENT_LIST_DIR}/secrets_test.cpp ${CMAKE_CURRENT_LIST_DIR}/secrets_programs_test.cpp)
  target_compile_options(secrets_test PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
  target_link_libraries(secrets_test PRIVATE corvantis_clients corvantis_mindmint corvantis_vellumark
                        corvantis_aurora corvantis_probes corvantis_config corvantis_fakes corvantis_fake_milvus
                        corvantis_flatindexer corvantis_provider_support
                        corvantis_pgserver corvantis_testing GTest::gtest GTest::gtest_main)
  # The README and the sources whose log texts are checked against realistic keys.
  target_compile_definitions(secrets_test PRIVATE CORVANTIS_SOURCE_TREE="${PROJECT_SOURCE_DIR}")
  add_dependencies(secrets_test corvantis-kitroster corvantis-aimsplitter corvantis-prompts corvantis-vellumark
                   health_report corvantis-chat-host tool_calculator corvantis_triplefold corvantis_flatindexer)
  gtest_discover_tests(secrets_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    PROPERTIES LABELS "secrets;postgres" TIMEOUT 300
               ENVIRONMENT "CORVANTIS_SOURCE_DIR=${PROJECT_SOURCE_DIR};CORVANTIS_BINARY_DIR=${PROJECT_BINARY_DIR}")
endif()
