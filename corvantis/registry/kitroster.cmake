# The tool registry, its tool-module loading and the demonstration program.
get_property(_shipped_tools GLOBAL PROPERTY CORVANTIS_SHIPPED_TOOLS)
corvantis_module(NAME kitroster
  SRCS kitroster.cpp
  DEPS corvantis_core corvantis_config corvantis_base
  PRIVATE_DEPS ${CMAKE_DL_LIBS}
  TESTS kitroster_test.cpp
  TEST_DEPS corvantis_testing corvantis_fakes
  DELIVERABLE)
add_dependencies(corvantis_kitroster ${_shipped_tools})
# The demonstration program also obtains a model from the LLM factory.
add_executable(corvantis-kitroster ${CMAKE_CURRENT_LIST_DIR}/kitroster_main.cpp)
target_compile_options(corvantis-kitroster PRIVATE -Wall -Wextra -Wpedantic)
target_link_libraries(corvantis-kitroster PRIVATE corvantis_kitroster corvantis_mindmint)
install(TARGETS corvantis-kitroster RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Tool-module fixtures for the tests (testing/tool_modules): built into their own folder, never
# installed.
if(CORVANTIS_BUILD_TESTS)
  set(_fx ${PROJECT_BINARY_DIR}/test-fixtures/tool_modules)
  foreach(_m IN ITEMS good_tools failing_tools no_entry pandas_explorer empty_tools)
    add_library(fixture_${_m} MODULE ${PROJECT_SOURCE_DIR}/testing/tool_modules/${_m}.cpp)
    set_target_properties(fixture_${_m} PROPERTIES PREFIX "" OUTPUT_NAME ${_m} LIBRARY_OUTPUT_DIRECTORY ${_fx})
    target_include_directories(fixture_${_m} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(fixture_${_m} PRIVATE corvantis_core corvantis_base)
    add_dependencies(corvantis_kitroster_test fixture_${_m})
  endforeach()
  target_compile_definitions(corvantis_kitroster_test PRIVATE CORVANTIS_TOOL_FIXTURES="${_fx}")
  add_dependencies(corvantis_kitroster_test corvantis-kitroster fake-openai)
endif()
