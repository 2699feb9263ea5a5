# Comparison of the source parser and validator with CPython's ast over the standard library
# and the syntax-error files in tests/data/pysyntax (needs python3 on the PATH).
if(CORVANTIS_BUILD_TESTS)
  add_executable(codegen_stdlib_test ${CMAKE_CURRENT_LIST_DIR}/codegen_stdlib_test.cpp)
  target_compile_options(codegen_stdlib_test PRIVATE -Wall -Wextra)
  target_link_libraries(codegen_stdlib_test PRIVATE corvantis_sourcesift corvantis_lintwarden corvantis_pyast
                        corvantis_testing GTest::gtest GTest::gtest_main)
  gtest_discover_tests(codegen_stdlib_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    PROPERTIES LABELS "codegen" TIMEOUT 900
               ENVIRONMENT "CORVANTIS_SOURCE_DIR=${PROJECT_SOURCE_DIR};CORVANTIS_BINARY_DIR=${PROJECT_BINARY_DIR}")
endif()
