# examples/chat_host: a host program that runs one chat turn through the supervisor orchestrator.
add_executable(corvantis-chat-host ${CMAKE_CURRENT_LIST_DIR}/chat_host.cpp)
# --hierarchical: the same turn through the hierarchical multi-agent orchestrator.
target_sources(corvantis-chat-host PRIVATE ${CMAKE_CURRENT_LIST_DIR}/chat_host_hierarchical.cpp)
target_link_libraries(corvantis-chat-host PRIVATE corvantis_conclavium)
target_compile_options(corvantis-chat-host PRIVATE -Wall -Wextra -Wpedantic)
target_link_libraries(corvantis-chat-host PRIVATE corvantis_orchestrator corvantis_kitroster corvantis_cancellation
                      Threads::Threads)
set_target_properties(corvantis-chat-host PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
# Tools, store providers and the graph backend are loaded at run time.
add_dependencies(corvantis-chat-host tool_calculator tool_memory_tools corvantis_flatindexer corvantis_vellumark corvantis_triplefold)
