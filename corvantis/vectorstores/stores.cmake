# Store factories and bases: vector-store and fact-graph interfaces and factories, memory types
# and the memory tiers' storage paths,
# health models and the FAISS flat index (FAISS is linked here only).
corvantis_module(NAME stores
  SRCS base.cpp factory.cpp flat_index.cpp
       ../kgraph/base.cpp ../kgraph/factory.cpp
       ../agents/memory/types.cpp ../agents/memory/storage_paths.cpp
       ../health/models.cpp
  DEPS corvantis_base corvantis_config
  PRIVATE_DEPS faiss ${CMAKE_DL_LIBS}
  TESTS base_test.cpp factory_test.cpp flat_index_test.cpp
        ../kgraph/factory_test.cpp
        ../agents/memory/types_test.cpp ../agents/memory/storage_paths_test.cpp
        ../health/models_test.cpp
  TEST_DEPS corvantis_testing)

# Plugin fixtures for the on-demand loading tests: a vector-store provider "testprov" and a
# knowledge-graph backend "testgraph", each registering itself when its library loads. Built into
# the library directory beside libcorvantis_stores.so, where the factories look.
if(CORVANTIS_BUILD_TESTS)
  foreach(_plugin IN ITEMS testprov testgraph)
    add_library(corvantis_${_plugin}_plugin SHARED ${CMAKE_CURRENT_LIST_DIR}/testdata/${_plugin}_plugin.cpp)
    target_link_libraries(corvantis_${_plugin}_plugin PRIVATE corvantis_stores)
    target_compile_options(corvantis_${_plugin}_plugin PRIVATE -Wall -Wextra)
    add_dependencies(corvantis_stores_test corvantis_${_plugin}_plugin)
  endforeach()
endif()
