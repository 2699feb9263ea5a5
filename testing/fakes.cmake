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
  gtest_discover_tests(corvantis_fakes_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    PROPERTIES LABELS "fakes" TIMEOUT 300
               ENVIRONMENT "CORVANTIS_SOURCE_DIR=${PROJECT_SOURCE_DIR};CORVANTIS_BINARY_DIR=${PROJECT_BINARY_DIR}")
endif()
