# The shipped calculator tool, loaded as the registry loads it, against pathological and fuzzed
# expressions (a committed corpus and deterministic mutations of it).
if(CORVANTIS_BUILD_TESTS)
  add_executable(calculator_test ${CMAKE_CURRENT_LIST_DIR}/calculator_test.cpp)
  target_compile_options(calculator_test PRIVATE -Wall -Wextra)
  target_link_libraries(calculator_test PRIVATE corvantis_core corvantis_base ${CMAKE_DL_LIBS}
                        GTest::gtest GTest::gtest_main)
  add_dependencies(calculator_test tool_calculator)
  target_compile_definitions(calculator_test PRIVATE
    CALCULATOR_MODULE="${CORVANTIS_SHIPPED_TOOLS_DIR}/calculator.so"
    CALCULATOR_CORPUS="${CMAKE_CURRENT_LIST_DIR}/data/calculator/corpus.txt"
    CALCULATOR_PYTHON_TABLE="${CMAKE_CURRENT_LIST_DIR}/data/calculator/python_table.tsv")
  gtest_discover_tests(calculator_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "tools" TIMEOUT 120)
endif()
