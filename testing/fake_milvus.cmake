# Fake Milvus REST v2 server: a library for in-process tests and a standalone program.
if(CORVANTIS_BUILD_TESTS)
  add_library(corvantis_fake_milvus STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_milvus.cpp)
  target_include_directories(corvantis_fake_milvus PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(corvantis_fake_milvus PUBLIC corvantis_fakes corvantis_base)
  target_compile_options(corvantis_fake_milvus PRIVATE -Wall -Wextra -Wpedantic)
  corvantis_test_program(NAME fake-milvus SRCS fake_milvus_main.cpp DEPS corvantis_fake_milvus)
endif()
