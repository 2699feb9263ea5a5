# Shipped tool modules: shared libraries named after their tool, placed in the shipped tool
# directory beside the registry library (<libdir>/corvantis/agents/tools).
set(CORVANTIS_SHIPPED_TOOLS_DIR ${PROJECT_BINARY_DIR}/lib/corvantis/agents/tools)
file(MAKE_DIRECTORY ${CORVANTIS_SHIPPED_TOOLS_DIR} ${PROJECT_BINARY_DIR}/lib/corvantis/registry)
function(corvantis_tool_module name)
  add_library(tool_${name} MODULE ${ARGN})
  set_target_properties(tool_${name} PROPERTIES PREFIX "" OUTPUT_NAME ${name}
    LIBRARY_OUTPUT_DIRECTORY ${CORVANTIS_SHIPPED_TOOLS_DIR})
  target_include_directories(tool_${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(tool_${name} PRIVATE -Wall -Wextra -Wpedantic)
  target_link_libraries(tool_${name} PRIVATE corvantis_core corvantis_base)
  install(TARGETS tool_${name} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/corvantis/agents/tools)
  set_property(GLOBAL APPEND PROPERTY CORVANTIS_SHIPPED_TOOLS tool_${name})
endfunction()
install(DIRECTORY DESTINATION ${CMAKE_INSTALL_LIBDIR}/corvantis/registry)
corvantis_tool_module(calculator ${CMAKE_CURRENT_LIST_DIR}/calculator.cpp)
# Exact integers of any size.
target_link_libraries(tool_calculator PRIVATE PkgConfig::GMP)
# The memory tools: save, search and delete per memory tier and summarize_any_memory; loading the
# module installs the memory summary. Installed beside the other tools, it finds the libraries
# three directories up (<libdir>/corvantis/agents/tools -> <libdir>).
corvantis_tool_module(memory_tools ${CMAKE_CURRENT_LIST_DIR}/memory_tools_module.cpp)
target_link_libraries(tool_memory_tools PRIVATE corvantis_banterhold corvantis_personvault corvantis_guildvault
                      corvantis_commonvault corvantis_stashmere corvantis_db corvantis_stores corvantis_config)
set_target_properties(tool_memory_tools PROPERTIES INSTALL_RPATH "$ORIGIN/../../..")
