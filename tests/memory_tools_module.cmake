# The shipped memory tools loaded by the tool registry, over the real tiers (FAISS with hash
# embeddings, DuckDB), and the supervisor orchestrator's memory summary through them.
if(CORVANTIS_BUILD_TESTS)
  add_executable(memory_tools_module_test ${CMAKE_CURRENT_LIST_DIR}/memory_tools_module_test.cpp
                 ${CMAKE_CURRENT_LIST_DIR}/memory_tools_module_scopes_test.cpp
                 ${CMAKE_CURRENT_LIST_DIR}/memory_tools_module_facts_test.cpp)
  target_compile_options(memory_tools_module_test PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
  target_link_libraries(memory_tools_module_test PRIVATE corvantis_kitroster corvantis_orchestrator
                        corvantis_banterhold corvantis_dialogclerk corvantis_personvault corvantis_guildvault corvantis_commonvault corvantis_conclavium
                        corvantis_vellumark corvantis_fake_milvus
                        corvantis_stashmere corvantis_flatindexer corvantis_triplefold corvantis_provider_support
                        corvantis_clients corvantis_fakes corvantis_testing GTest::gtest GTest::gmock GTest::gtest_main)
  add_dependencies(memory_tools_module_test tool_memory_tools tool_calculator)
  gtest_discover_tests(memory_tools_module_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    PROPERTIES LABELS "memory_tools;e2e" TIMEOUT 300
               ENVIRONMENT "CORVANTIS_SOURCE_DIR=${PROJECT_SOURCE_DIR};CORVANTIS_BINARY_DIR=${PROJECT_BINARY_DIR}")
endif()
