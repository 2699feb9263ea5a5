# Comparison of the source parser and validator with CPython's ast: over the standard library,
# the syntax-error files in tests/data/pysyntax and a table of common mistakes (needs python3 on
# the PATH), and over the corpora in tests/data/pycorpus with their stored reference records
# (needs no Python).
if(CORVANTIS_BUILD_TESTS)
  add_library(codegen_compare STATIC ${CMAKE_CURRENT_LIST_DIR}/codegen_compare.cpp)
  target_compile_options(codegen_compare PRIVATE -Wall -Wextra)
  target_link_libraries(codegen_compare PUBLIC corvantis_sourcesift corvantis_lintwarden corvantis_pyast
                        corvantis_testing GTest::gtest)

  add_executable(codegen_stdlib_test ${CMAKE_CURRENT_LIST_DIR}/codegen_stdlib_test.cpp)
  target_compile_options(codegen_stdlib_test PRIVATE -Wall -Wextra)
  target_link_libraries(codegen_stdlib_test PRIVATE codegen_compare GTest::gtest GTest::gtest_main)
  gtest_discover_tests(codegen_stdlib_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    PROPERTIES LABELS "codegen" TIMEOUT 300
               ENVIRONMENT "CORVANTIS_SOURCE_DIR=${PROJECT_SOURCE_DIR};CORVANTIS_BINARY_DIR=${PROJECT_BINARY_DIR}")

  add_executable(codegen_corpus_test ${CMAKE_CURRENT_LIST_DIR}/codegen_corpus_test.cpp)
  target_compile_options(codegen_corpus_test PRIVATE -Wall -Wextra)
  target_link_libraries(codegen_corpus_test PRIVATE codegen_compare GTest::gtest GTest::gtest_main)
  gtest_discover_tests(codegen_corpus_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    PROPERTIES LABELS "codegen" TIMEOUT 300
               ENVIRONMENT "CORVANTIS_SOURCE_DIR=${PROJECT_SOURCE_DIR};CORVANTIS_BINARY_DIR=${PROJECT_BINARY_DIR}")
endif()
