# A real PostgreSQL server started by the tests that need it (testing only).
if(CORVANTIS_BUILD_TESTS)
  add_library(corvantis_pgserver STATIC ${CMAKE_CURRENT_LIST_DIR}/postgres_server.cpp)
  target_include_directories(corvantis_pgserver PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(corvantis_pgserver PRIVATE -Wall -Wextra -Wpedantic)
  target_link_libraries(corvantis_pgserver PUBLIC PostgreSQL::PostgreSQL corvantis_testing)

  add_executable(corvantis_pgserver_test ${CMAKE_CURRENT_LIST_DIR}/postgres_server_test.cpp)
  target_link_libraries(corvantis_pgserver_test PRIVATE corvantis_pgserver GTest::gtest GTest::gtest_main)
  gtest_discover_tests(corvantis_pgserver_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "pgserver" TIMEOUT 300)
endif()
