# In-process model fakes (scripted chat model and text-completion model) for tests.
if(CORVANTIS_BUILD_TESTS)
  add_library(corvantis_scripted STATIC ${CMAKE_CURRENT_LIST_DIR}/scripted_chat_model.cpp)
  target_include_directories(corvantis_scripted PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(corvantis_scripted PRIVATE -Wall -Wextra -Wpedantic)
  target_link_libraries(corvantis_scripted PUBLIC corvantis_core)
endif()
