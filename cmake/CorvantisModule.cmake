# Precompiled headers. Much of a translation unit's compile time here goes into parsing the same
# third-party headers (nlohmann/json, spdlog/fmt, GoogleTest) and the standard library. They are
# precompiled once per tree for each kind of target and reused by every target of that kind:
#   corvantis_pch_lib      the project's libraries (-fPIC, CORVANTIS_BUILDING_LIBRARY)
#   corvantis_pch_pic      other libraries: test support, plug-ins (-fPIC)
#   corvantis_pch_test     GoogleTest programs (-fPIE; adds gtest, and gmock as mocktest)
#   corvantis_pch_program  other programs (-fPIE)
# each also as <name>_pedantic for targets compiled with -Wpedantic. GCC only loads a precompiled
# header made with the same -fPIC/-fPIE, -pedantic, sanitizer settings and command-line macros,
# hence one per kind; CMake adds -Winvalid-pch, so a header that cannot be used shows up as a
# warning and the compiler reads the real headers instead. FAISS and cpp-httplib are left out:
# each is read by a handful of files only.
# Off by default under a compiler launcher (ccache): a precompiled header's contents differ from
# tree to tree, so cached objects could no longer be shared between checkouts.
if(CMAKE_CXX_COMPILER_LAUNCHER OR DEFINED ENV{CMAKE_CXX_COMPILER_LAUNCHER})
  set(_corvantis_pch_default OFF)
else()
  set(_corvantis_pch_default ON)
endif()
option(CORVANTIS_PCH "Precompile the heavy third-party headers (off by default under ccache)" ${_corvantis_pch_default})

set(CORVANTIS_PCH_HEADERS
  <algorithm> <atomic> <chrono> <cstdint> <cstdlib> <filesystem> <fstream> <functional> <map>
  <memory> <mutex> <optional> <sstream> <stdexcept> <string> <string_view> <thread>
  <unordered_map> <utility> <vector>
  <nlohmann/json.hpp> <fmt/format.h> <spdlog/logger.h> <spdlog/sinks/base_sink.h>
  <spdlog/sinks/dist_sink.h>)
set(CORVANTIS_PCH_TEST_HEADERS <gtest/gtest.h> <gmock/gmock.h>)
set(_corvantis_pch_src ${PROJECT_BINARY_DIR}/pch/corvantis_pch.cpp)
if(CORVANTIS_PCH)
  file(CONFIGURE OUTPUT ${_corvantis_pch_src} CONTENT "// Carrier of the shared precompiled headers.\n")
endif()

# Every target <t> links, directly or through the usage requirements of what it links.
function(_corvantis_link_closure t out)
  set(seen "")
  get_target_property(queue ${t} LINK_LIBRARIES)
  if(NOT queue)
    set(queue "")
  endif()
  while(queue)
    list(POP_FRONT queue x)
    if(x MATCHES "^(\\$<|-)" OR x IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${x})
    if(TARGET ${x})
      get_target_property(il ${x} INTERFACE_LINK_LIBRARIES)
      if(il)
        list(APPEND queue ${il})
      endif()
    endif()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# The target that carries the precompiled header of one kind, created on first use.
function(_corvantis_pch_donor kind pedantic out)
  set(d corvantis_pch_${kind})
  if(pedantic)
    string(APPEND d _pedantic)
  endif()
  if(NOT TARGET ${d})
    add_library(${d} OBJECT ${_corvantis_pch_src})
    target_link_libraries(${d} PRIVATE nlohmann_json::nlohmann_json spdlog::spdlog fmt::fmt)
    target_precompile_headers(${d} PRIVATE ${CORVANTIS_PCH_HEADERS})
    target_compile_options(${d} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
    if(pedantic)
      target_compile_options(${d} PRIVATE -Wpedantic)
    endif()
    if(kind STREQUAL "lib")
      target_compile_definitions(${d} PRIVATE CORVANTIS_BUILDING_LIBRARY)
    elseif(kind MATCHES "test|program")
      # Compiled the way executables are: position-independent executable code, not -fPIC.
      set_target_properties(${d} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
      target_compile_options(${d} PRIVATE -fPIE)
    endif()
    if(kind STREQUAL "test")
      target_link_libraries(${d} PRIVATE GTest::gtest)
      target_precompile_headers(${d} PRIVATE <gtest/gtest.h>)
    elseif(kind STREQUAL "mocktest")
      target_link_libraries(${d} PRIVATE GTest::gtest GTest::gmock)
      target_precompile_headers(${d} PRIVATE ${CORVANTIS_PCH_TEST_HEADERS})
    endif()
  endif()
  set(${out} ${d} PARENT_SCOPE)
endfunction()

# corvantis_use_pch(<target> [KIND lib|pic|test|program]): compile <target>'s C++ files with the
# shared precompiled header of that kind. Without KIND, the kind the target was declared with
# (property CORVANTIS_PCH_KIND), else one from its type, its macros and its GoogleTest use.
# Call it after the target's compile options and links are final. A no-op when precompiled
# headers are off, for targets that already have one, for targets with non-C++ sources, for
# targets that do not link spdlog (whose inline code the header carries) and for targets with the
# CORVANTIS_NO_PCH property.
function(corvantis_use_pch t)
  cmake_parse_arguments(P "" "KIND" "" ${ARGN})
  if(NOT CORVANTIS_PCH OR NOT TARGET ${t} OR t MATCHES "^corvantis_pch_")
    return()
  endif()
  get_target_property(_type ${t} TYPE)
  get_target_property(_imported ${t} IMPORTED)
  if(_imported OR NOT _type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|STATIC_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
    return()
  endif()
  get_target_property(_no ${t} CORVANTIS_NO_PCH)
  get_target_property(_own ${t} PRECOMPILE_HEADERS)
  get_target_property(_reuse ${t} PRECOMPILE_HEADERS_REUSE_FROM)
  get_target_property(_disabled ${t} DISABLE_PRECOMPILE_HEADERS)
  if(_no OR _own OR _reuse OR _disabled)
    return()
  endif()
  get_target_property(_srcs ${t} SOURCES)
  set(_has_cxx FALSE)
  foreach(_s IN LISTS _srcs)
    if(_s MATCHES "\\.(cpp|cc|cxx)$")
      set(_has_cxx TRUE)
    elseif(NOT _s MATCHES "\\.(h|hpp|hxx)$")
      return()   # C, assembly, object files or generator expressions: leave as is
    endif()
  endforeach()
  if(NOT _has_cxx)
    return()
  endif()
  set(_kind ${P_KIND})
  if(NOT _kind)
    get_target_property(_kind ${t} CORVANTIS_PCH_KIND)
  endif()
  if(NOT _kind)
    if(_type STREQUAL "EXECUTABLE")
      get_target_property(_libs ${t} LINK_LIBRARIES)
      if(_libs MATCHES "GTest::")
        set(_kind test)
      else()
        set(_kind program)
      endif()
    else()
      get_target_property(_pic ${t} POSITION_INDEPENDENT_CODE)
      if(NOT _pic)
        return()
      endif()
      get_target_property(_defs ${t} COMPILE_DEFINITIONS)
      if(_defs MATCHES "(^|;)CORVANTIS_BUILDING_LIBRARY(;|$)")
        set(_kind lib)
      else()
        set(_kind pic)
      endif()
    endif()
  endif()
  # The headers bring inline code of spdlog/fmt (and GoogleTest) along: only targets that link
  # those libraries may see them.
  _corvantis_link_closure(${t} _closure)
  if(NOT "spdlog::spdlog" IN_LIST _closure)
    return()
  endif()
  if(_kind STREQUAL "test")
    if(NOT "GTest::gtest" IN_LIST _closure)
      return()
    endif()
    if("GTest::gmock" IN_LIST _closure)
      set(_kind mocktest)
    endif()
  endif()
  get_target_property(_opts ${t} COMPILE_OPTIONS)
  set(_pedantic FALSE)
  if(_opts MATCHES "(^|;)(-Wpedantic|-pedantic|-pedantic-errors)(;|$)")
    set(_pedantic TRUE)
  endif()
  _corvantis_pch_donor(${_kind} ${_pedantic} _donor)
  set_target_properties(${t} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM ${_donor})
endfunction()

# corvantis_use_pch_everywhere(): the precompiled headers for every target of the project, once
# every module is declared (so that options added after a helper call are seen): the helpers'
# targets with the kind they were declared with, plain add_library/add_executable targets with
# the kind that fits.
function(corvantis_use_pch_everywhere)
  if(NOT CORVANTIS_PCH)
    return()
  endif()
  get_property(_targets DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(_t IN LISTS _targets)
    corvantis_use_pch(${_t})
  endforeach()
endfunction()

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
#     DELIVERABLE                                  # part of the umbrella target `corvantis`
#     NO_PCH)                                      # optional: compile without the shared precompiled header
#
# Everything is installed and exported as Corvantis::<NAME>.
# Options structs are filled with designated initializers that leave fields at their defaults, so
# -Wmissing-field-initializers (which flags exactly that) is off.
function(corvantis_module)
  cmake_parse_arguments(M "DELIVERABLE;STATIC;NO_PCH" "NAME;PROGRAM;PROGRAM_NAME"
                        "SRCS;DEPS;PRIVATE_DEPS;TESTS;TEST_DEPS;TEST_LABELS" ${ARGN})
  set(dir ${CMAKE_CURRENT_LIST_DIR})
  set(t corvantis_${M_NAME})
  # A library lives in one folder: its sources and tests sit beside its declaration.
  foreach(_s IN LISTS M_SRCS M_TESTS)
    if(_s MATCHES "/")
      message(FATAL_ERROR "corvantis_module(${M_NAME}): ${_s} is not in ${dir}; a library's sources "
                          "and tests live in the folder that declares it")
    endif()
  endforeach()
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
  # The precompiled header is attached once every module is declared (corvantis_use_pch_everywhere).
  set_target_properties(${t} PROPERTIES CORVANTIS_PCH_KIND lib CORVANTIS_NO_PCH ${M_NO_PCH})
  if(M_TESTS AND CORVANTIS_BUILD_TESTS)
    list(TRANSFORM M_TESTS PREPEND ${dir}/)
    add_executable(${t}_test ${M_TESTS})
    target_compile_options(${t}_test PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
    target_link_libraries(${t}_test PRIVATE ${t} ${M_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    if(CORVANTIS_TSAN)
      target_link_libraries(${t}_test PRIVATE corvantis_tsan_suppressions)
    endif()
    set_target_properties(${t}_test PROPERTIES CORVANTIS_PCH_KIND test CORVANTIS_NO_PCH ${M_NO_PCH})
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
    set_target_properties(corvantis-${pn} PROPERTIES CORVANTIS_PCH_KIND program CORVANTIS_NO_PCH ${M_NO_PCH})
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
