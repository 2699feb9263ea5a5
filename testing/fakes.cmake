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
endif()
