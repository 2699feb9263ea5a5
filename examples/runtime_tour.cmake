# examples/runtime_tour: the runtime support around one request, as a host would use it.
add_executable(runtime_tour ${CMAKE_CURRENT_LIST_DIR}/runtime_tour.cpp)
target_compile_options(runtime_tour PRIVATE -Wall -Wextra -Wpedantic)
target_link_libraries(runtime_tour PRIVATE corvantis_cancellation corvantis_callerscope corvantis_tallykit
                      corvantis_safe corvantis_linkwell)
