# End to end: the ReAct agent over the OpenAI chat client against the fake OpenAI service.
if(CORVANTIS_BUILD_TESTS)
  add_executable(react_openai_test ${CMAKE_CURRENT_LIST_DIR}/react_openai_test.cpp)
  target_compile_options(react_openai_test PRIVATE -Wall -Wextra)
  target_link_libraries(react_openai_test PRIVATE corvantis_core corvantis_clients corvantis_fakes
                        corvantis_testing GTest::gtest GTest::gtest_main)
  gtest_discover_tests(react_openai_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    PROPERTIES LABELS "core;clients;e2e" TIMEOUT 300
               ENVIRONMENT "CORVANTIS_SOURCE_DIR=${PROJECT_SOURCE_DIR};CORVANTIS_BINARY_DIR=${PROJECT_BINARY_DIR}")
endif()
