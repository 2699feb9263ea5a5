# Test support: log capture, temp dirs, env guards, process runner. Fake services add themselves
# in their own .cmake files here.
if(CORVANTIS_BUILD_TESTS)
  add_library(corvantis_testing STATIC ${CMAKE_CURRENT_LIST_DIR}/log_capture.cpp ${CMAKE_CURRENT_LIST_DIR}/support.cpp)
  target_include_directories(corvantis_testing PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(corvantis_testing PUBLIC corvantis_base GTest::gtest)
  target_compile_definitions(corvantis_testing PRIVATE
    CORVANTIS_TESTING_SOURCE_DIR="${PROJECT_SOURCE_DIR}" CORVANTIS_TESTING_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # ThreadSanitizer suppressions for uninstrumented libraries (DuckDB, OpenMP); linked into every
  # test program of a TSAN build. The sanitizer looks the hook up in the executable itself.
  add_library(corvantis_tsan_suppressions OBJECT ${CMAKE_CURRENT_LIST_DIR}/tsan_suppressions.cpp)
endif()
