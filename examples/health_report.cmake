# examples/health_report: health probes around the tool registry and the fact graph(s).
add_executable(health_report ${CMAKE_CURRENT_LIST_DIR}/health_report.cpp)
target_compile_options(health_report PRIVATE -Wall -Wextra -Wpedantic)
target_link_libraries(health_report PRIVATE corvantis_probes corvantis_aurora corvantis_kitroster corvantis_stores)
set_target_properties(health_report PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
# Tools and the graph backend are loaded at run time.
add_dependencies(health_report tool_calculator corvantis_triplefold)
