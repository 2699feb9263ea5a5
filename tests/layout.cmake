# The library layout: which deliverables each deliverable loads. Every deliverable library that
# is built must list exactly these deliverables among the libraries it needs (readelf -d NEEDED);
# platform libraries and system libraries aside. Deliverables that are not part of the build yet
# are skipped until their target exists.
set(CORVANTIS_LAYOUT
  "cancellation:"
  "linkwell:"
  "callerscope:"
  "bootstrap:"
  "tallykit:"
  "safe:"
  "mindmint:herdlink"
  "mindcast:herdlink"
  "xaibridge:"
  "herdlink:modelcontract"
  "modelcontract:"
  "kitroster:"
  "architect:"
  "aimsplitter:mindmint"
  "actorshell:"
  "orchestrator:cancellation,mindmint,kitroster,architect,actorshell,gistwright"
  "vellumark:"
  "flatindexer:"
  "triplefold:"
  "stashmere:"
  "banterhold:linkwell"
  "personvault:linkwell,recallcore"
  "recallcore:stashmere"
  "guildvault:recallcore"
  "commonvault:recallcore"
  "dialogclerk:"
  "gistwright:mindmint"
  "briefloom:tallykit,banterhold,personvault,guildvault,commonvault"
  "conclavium:kitroster,actorshell,banterhold,personvault,guildvault,commonvault,gistwright"
  "probes:protocol"
  "protocol:"
  "sourcesift:"
  "lintwarden:"
  "prompts:mindmint"
  "cuemill:orchestrator")

if(CORVANTIS_BUILD_TESTS)
  if(NOT CMAKE_READELF)
    find_program(CMAKE_READELF readelf REQUIRED)
  endif()
  # One line per built deliverable: name, library file, the deliverables it must load.
  set(_rows "")
  set(_names "")
  foreach(_entry IN LISTS CORVANTIS_LAYOUT)
    string(REPLACE ":" ";" _parts "${_entry}")
    list(GET _parts 0 _name)
    list(APPEND _names ${_name})
    if(TARGET corvantis_${_name})
      string(FIND "${_entry}" ":" _colon)
      math(EXPR _colon "${_colon} + 1")
      string(SUBSTRING "${_entry}" ${_colon} -1 _deps)
      string(APPEND _rows "${_name}|$<TARGET_FILE:corvantis_${_name}>|${_deps}\n")
    endif()
  endforeach()
  string(REPLACE ";" "," _names "${_names}")
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/layout/libraries.txt CONTENT "${_rows}")
  # The same table with two expectations turned wrong: the check must report both.
  string(REGEX REPLACE "(^|\n)orchestrator\\|([^|]*)\\|[^\n]*" "\\1orchestrator|\\2|bootstrap" _wrong "${_rows}")
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/layout/libraries_wrong.txt CONTENT "${_wrong}")

  add_test(NAME layout.deliverables_load_what_the_layout_says
    COMMAND ${CMAKE_COMMAND} -DREADELF=${CMAKE_READELF} -DTABLE=${PROJECT_BINARY_DIR}/layout/libraries.txt
            -DDELIVERABLES=${_names} -P ${PROJECT_SOURCE_DIR}/cmake/CorvantisLayoutCheck.cmake)
  set_tests_properties(layout.deliverables_load_what_the_layout_says PROPERTIES LABELS "layout" TIMEOUT 60)
  add_test(NAME layout.check_reports_a_wrong_table
    COMMAND ${CMAKE_COMMAND} -DREADELF=${CMAKE_READELF} -DTABLE=${PROJECT_BINARY_DIR}/layout/libraries_wrong.txt
            -DDELIVERABLES=${_names} -P ${PROJECT_SOURCE_DIR}/cmake/CorvantisLayoutCheck.cmake)
  set_tests_properties(layout.check_reports_a_wrong_table PROPERTIES LABELS "layout" TIMEOUT 60
    PASS_REGULAR_EXPRESSION "orchestrator: loads [^\n]*, which the layout does not name\norchestrator: does not load bootstrap\n")
endif()

# The include layers: no source file of the library includes a header of a layer above its own
# (the table is cmake/CorvantisLayers.cmake). The second case runs the check over a small tree
# with one back-include from the platform basics into the framework core, which it must report,
# beside an include down the layers and a test's include, which it must not.
if(CORVANTIS_BUILD_TESTS)
  set(_fixture ${PROJECT_BINARY_DIR}/layout/back_include)
  file(WRITE ${_fixture}/corvantis/common/widget.hpp "#pragma once\n#include \"corvantis/core/messages.hpp\"\n")
  file(WRITE ${_fixture}/corvantis/core/messages.hpp "#pragma once\n#include \"corvantis/common/json.hpp\"\n")
  file(WRITE ${_fixture}/corvantis/common/json.hpp "#pragma once\n")
  file(WRITE ${_fixture}/corvantis/common/widget_test.cpp "#include \"corvantis/agents/orchestrator.hpp\"\n")
  # The same above the store interfaces: the caching layer may not use a memory tier.
  set(_upper ${PROJECT_BINARY_DIR}/layout/back_include_upper)
  file(WRITE ${_upper}/corvantis/cache/widget.hpp "#pragma once\n#include \"corvantis/agents/memory/personvault.hpp\"\n")
  file(WRITE ${_upper}/corvantis/agents/memory/personvault.hpp "#pragma once\n#include \"corvantis/cache/stashmere.hpp\"\n")
  file(WRITE ${_upper}/corvantis/cache/stashmere.hpp "#pragma once\n#include \"corvantis/stores/memory/types.hpp\"\n")
  file(WRITE ${_upper}/corvantis/stores/memory/types.hpp "#pragma once\n")
  add_test(NAME layout.no_include_runs_up_the_layers
    COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR} -DLAYERS=${PROJECT_SOURCE_DIR}/cmake/CorvantisLayers.cmake
            -P ${PROJECT_SOURCE_DIR}/cmake/CorvantisIncludeCheck.cmake)
  set_tests_properties(layout.no_include_runs_up_the_layers PROPERTIES LABELS "layout" TIMEOUT 120)
  add_test(NAME layout.include_check_reports_a_back_include
    COMMAND ${CMAKE_COMMAND} -DROOT=${_fixture} -DLAYERS=${PROJECT_SOURCE_DIR}/cmake/CorvantisLayers.cmake
            -P ${PROJECT_SOURCE_DIR}/cmake/CorvantisIncludeCheck.cmake)
  set_tests_properties(layout.include_check_reports_a_back_include PROPERTIES LABELS "layout" TIMEOUT 60
    PASS_REGULAR_EXPRESSION "includes that run up the layers:\ncorvantis/common/widget.hpp \\(common\\) includes corvantis/core/messages.hpp \\(core\\)\n\n")
  add_test(NAME layout.include_check_reports_a_back_include_above_the_stores
    COMMAND ${CMAKE_COMMAND} -DROOT=${_upper} -DLAYERS=${PROJECT_SOURCE_DIR}/cmake/CorvantisLayers.cmake
            -P ${PROJECT_SOURCE_DIR}/cmake/CorvantisIncludeCheck.cmake)
  set_tests_properties(layout.include_check_reports_a_back_include_above_the_stores PROPERTIES LABELS "layout" TIMEOUT 60
    PASS_REGULAR_EXPRESSION "includes that run up the layers:\ncorvantis/cache/widget.hpp \\(caching\\) includes corvantis/agents/memory/personvault.hpp \\(memory\\)\n\n")
endif()
