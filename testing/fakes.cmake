# Fake model services for tests, demos and benchmarks (cpp-httplib on 127.0.0.1).
if(CORVANTIS_BUILD_TESTS)
  add_library(corvantis_fakes STATIC
    ${CMAKE_CURRENT_LIST_DIR}/fake_server.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fake_openai.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fake_ollama.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fake_gemini.cpp)
  target_include_directories(corvantis_fakes PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(corvantis_fakes PRIVATE -Wall -Wextra -Wpedantic)
  target_link_libraries(corvantis_fakes PUBLIC corvantis_base Threads::Threads PRIVATE PkgConfig::HTTPLIB)
  foreach(_fake IN ITEMS openai ollama gemini)
    corvantis_test_program(NAME fake-${_fake} SRCS fake_${_fake}_main.cpp DEPS corvantis_fakes)
  endforeach()

  add_executable(corvantis_fakes_test ${CMAKE_CURRENT_LIST_DIR}/fakes_test.cpp)
  target_compile_options(corvantis_fakes_test PRIVATE -Wall -Wextra)
  target_link_libraries(corvantis_fakes_test PRIVATE corvantis_fakes corvantis_net corvantis_testing
                        GTest::gtest GTest::gtest_main)
  add_dependencies(corvantis_fakes_test fake-openai)
  if(CORVANTIS_TSAN)
    target_link_libraries(corvantis_fakes_test PRIVATE corvantis_tsan_suppressions)
  endif()
  gtest_discover_tests(corvantis_fakes_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    PROPERTIES LABELS "fakes" TIMEOUT 300
               ENVIRONMENT "CORVANTIS_SOURCE_DIR=${PROJECT_SOURCE_DIR};CORVANTIS_BINARY_DIR=${PROJECT_BINARY_DIR}")
endif()

# ThreadSanitizer builds: the suppressions hide the fake servers' HTTP library and not our code
# (a deliberate race in a request handler is still reported; the same handler under a lock is not).
if(CORVANTIS_BUILD_TESTS AND CORVANTIS_TSAN)
  corvantis_test_program(NAME tsan_race_probe SRCS tsan_race_probe.cpp DEPS corvantis_fakes corvantis_net)
  add_executable(corvantis_tsan_suppressions_test ${CMAKE_CURRENT_LIST_DIR}/tsan_suppressions_test.cpp)
  target_compile_options(corvantis_tsan_suppressions_test PRIVATE -Wall -Wextra)
  target_link_libraries(corvantis_tsan_suppressions_test PRIVATE corvantis_testing corvantis_tsan_suppressions
                        GTest::gtest GTest::gtest_main)
  target_compile_definitions(corvantis_tsan_suppressions_test PRIVATE
    CORVANTIS_TSAN_RACE_PROBE="$<TARGET_FILE:tsan_race_probe>")
  add_dependencies(corvantis_tsan_suppressions_test tsan_race_probe)
  gtest_discover_tests(corvantis_tsan_suppressions_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    PROPERTIES LABELS "fakes" TIMEOUT 300)
endif()
