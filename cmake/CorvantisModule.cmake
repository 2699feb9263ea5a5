# corvantis_module(): declares one library of the project in a few lines.
#
#   corvantis_module(NAME linkwell                 # target corvantis_linkwell, libcorvantis_linkwell.so
#     SRCS linkwell.cpp                            # relative to the .cmake file's folder
#     DEPS corvantis_platform                      # public link dependencies
#     PRIVATE_DEPS corvantis_duckdb_lib            # private link dependencies
#     TESTS linkwell_test.cpp                      # one GoogleTest binary, tests discovered by ctest
#     TEST_DEPS corvantis_testing                  # extra dependencies of the test binary
#     PROGRAM linkwell_main.cpp                    # optional program build/bin/corvantis-<PROGRAM_NAME or NAME>
#     PROGRAM_NAME bootstrap
#     DELIVERABLE)                                 # part of the umbrella target `corvantis`
#
# Everything is installed and exported as Corvantis::<NAME>.
# Options structs are filled with designated initializers that leave fields at their defaults, so
# -Wmissing-field-initializers (which flags exactly that) is off.
function(corvantis_module)
  cmake_parse_arguments(M "DELIVERABLE;STATIC" "NAME;PROGRAM;PROGRAM_NAME"
                        "SRCS;DEPS;PRIVATE_DEPS;TESTS;TEST_DEPS;TEST_LABELS" ${ARGN})
  set(dir ${CMAKE_CURRENT_LIST_DIR})
  set(t corvantis_${M_NAME})
  list(TRANSFORM M_SRCS PREPEND ${dir}/)
  if(M_STATIC)
    add_library(${t} STATIC ${M_SRCS})
  else()
    add_library(${t} SHARED ${M_SRCS})
  endif()
  add_library(Corvantis::${M_NAME} ALIAS ${t})
  target_include_directories(${t} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_compile_options(${t} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
  target_compile_definitions(${t} PRIVATE CORVANTIS_BUILDING_LIBRARY)
  target_link_libraries(${t} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  set_target_properties(${t} PROPERTIES OUTPUT_NAME ${t} VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  install(TARGETS ${t} EXPORT CorvantisTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  if(M_DELIVERABLE)
    set_property(GLOBAL APPEND PROPERTY CORVANTIS_DELIVERABLES ${t})
  endif()
  if(M_TESTS AND CORVANTIS_BUILD_TESTS)
    list(TRANSFORM M_TESTS PREPEND ${dir}/)
    add_executable(${t}_test ${M_TESTS})
    target_compile_options(${t}_test PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
    target_link_libraries(${t}_test PRIVATE ${t} ${M_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    if(CORVANTIS_TSAN)
      target_link_libraries(${t}_test PRIVATE corvantis_tsan_suppressions)
    endif()
    gtest_discover_tests(${t}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
      PROPERTIES LABELS "${M_NAME};${M_TEST_LABELS}" TIMEOUT 300
                 ENVIRONMENT "CORVANTIS_SOURCE_DIR=${PROJECT_SOURCE_DIR};CORVANTIS_BINARY_DIR=${PROJECT_BINARY_DIR}")
  endif()
  if(M_PROGRAM)
    if(M_PROGRAM_NAME)
      set(pn ${M_PROGRAM_NAME})
    else()
      set(pn ${M_NAME})
    endif()
    add_executable(corvantis-${pn} ${dir}/${M_PROGRAM})
    target_compile_options(corvantis-${pn} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
    target_link_libraries(corvantis-${pn} PRIVATE ${t})
    install(TARGETS corvantis-${pn} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endfunction()

# corvantis_test_program(NAME SRCS ... DEPS ...): a helper program used only by tests
# (fake servers, plugin fixtures); not installed.
function(corvantis_test_program)
  cmake_parse_arguments(M "" "NAME" "SRCS;DEPS" ${ARGN})
  if(NOT CORVANTIS_BUILD_TESTS)
    return()
  endif()
  list(TRANSFORM M_SRCS PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
  add_executable(${M_NAME} ${M_SRCS})
  target_compile_options(${M_NAME} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
  target_link_libraries(${M_NAME} PRIVATE ${M_DEPS})
  if(CORVANTIS_TSAN)
    target_link_libraries(${M_NAME} PRIVATE corvantis_tsan_suppressions)
  endif()
endfunction()

# corvantis_bench(NAME SRCS ... DEPS ...): a Google Benchmark program in build/bin.
function(corvantis_bench)
  cmake_parse_arguments(M "" "NAME" "SRCS;DEPS" ${ARGN})
  list(TRANSFORM M_SRCS PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
  add_executable(bench_${M_NAME} ${M_SRCS})
  target_compile_options(bench_${M_NAME} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
  target_link_libraries(bench_${M_NAME} PRIVATE ${M_DEPS} benchmark::benchmark)
endfunction()
