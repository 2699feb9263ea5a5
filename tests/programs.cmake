# The programs as a user runs them: command lines, settings file, Ctrl-C, default memory summary.
if(CORVANTIS_BUILD_TESTS)
  add_executable(programs_test ${CMAKE_CURRENT_LIST_DIR}/programs_test.cpp)
  target_compile_options(programs_test PRIVATE -Wall -Wextra)
  target_link_libraries(programs_test PRIVATE corvantis_flatindexer corvantis_provider_support corvantis_config
                        corvantis_fakes corvantis_fake_milvus corvantis_testing
                        GTest::gtest GTest::gtest_main)
  add_dependencies(programs_test corvantis-kitroster corvantis-prompts corvantis-aimsplitter corvantis-bootstrap
                   health_report runtime_tour corvantis-chat-host fake-openai fake-ollama fake-gemini fake-milvus)
  gtest_discover_tests(programs_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    PROPERTIES LABELS "programs;e2e" TIMEOUT 300
               ENVIRONMENT "CORVANTIS_SOURCE_DIR=${PROJECT_SOURCE_DIR};CORVANTIS_BINARY_DIR=${PROJECT_BINARY_DIR}")
endif()
