# Vector-store interface and factory, and the FAISS flat index (FAISS is linked here only).
corvantis_module(NAME vectorstores_base
  SRCS base.cpp factory.cpp flat_index.cpp
  DEPS corvantis_base corvantis_config corvantis_memory_types
  PRIVATE_DEPS faiss ${CMAKE_DL_LIBS}
  TESTS base_test.cpp factory_test.cpp flat_index_test.cpp
  TEST_DEPS corvantis_testing faiss)

# The store interfaces as one target: vector stores, the fact graph, memory types and storage
# paths, health models. Each has its own folder under corvantis/stores/ and its own library.
add_library(corvantis_stores INTERFACE)
add_library(Corvantis::stores ALIAS corvantis_stores)
target_link_libraries(corvantis_stores INTERFACE corvantis_vectorstores_base corvantis_kgraph_base
                      corvantis_memory_types corvantis_health_models)
install(TARGETS corvantis_stores EXPORT CorvantisTargets)

# Plugin fixtures for the on-demand loading tests: a vector-store provider "testprov" and a
# knowledge-graph backend "testgraph", each registering itself when its library loads. Built into
# the library directory beside the store libraries, where the factories look.
if(CORVANTIS_BUILD_TESTS)
  foreach(_plugin IN ITEMS testprov testgraph)
    add_library(corvantis_${_plugin}_plugin SHARED ${PROJECT_SOURCE_DIR}/testing/store_plugins/${_plugin}_plugin.cpp)
    target_link_libraries(corvantis_${_plugin}_plugin PRIVATE corvantis_stores)
    target_compile_options(corvantis_${_plugin}_plugin PRIVATE -Wall -Wextra)
    add_dependencies(corvantis_vectorstores_base_test corvantis_${_plugin}_plugin)
    add_dependencies(corvantis_kgraph_base_test corvantis_${_plugin}_plugin)
  endforeach()
endif()
