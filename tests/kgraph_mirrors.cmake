# The fact graph's start over real vector stores: the fake Milvus server (counting what each start
# asks of it) and FAISS indexes on disk.
if(CORVANTIS_BUILD_TESTS AND TARGET corvantis_fake_milvus)
  add_executable(kgraph_mirrors_test ${CMAKE_CURRENT_LIST_DIR}/kgraph_mirrors_test.cpp)
  target_compile_options(kgraph_mirrors_test PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
  target_link_libraries(kgraph_mirrors_test PRIVATE corvantis_triplefold corvantis_vellumark corvantis_flatindexer
                        corvantis_provider_support corvantis_fake_milvus corvantis_fakes corvantis_testing
                        GTest::gtest GTest::gtest_main)
  gtest_discover_tests(kgraph_mirrors_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    PROPERTIES LABELS "kgraph;e2e" TIMEOUT 300
               ENVIRONMENT "CORVANTIS_SOURCE_DIR=${PROJECT_SOURCE_DIR};CORVANTIS_BINARY_DIR=${PROJECT_BINARY_DIR}")
endif()
