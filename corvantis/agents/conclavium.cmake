# The hierarchical multi-agent orchestrator (deliverable conclavium) over the conversable agents of
# the platform layer.
corvantis_module(NAME conclavium
  SRCS conclavium.cpp conclavium_adapter.cpp conclavium_toolsets.cpp conclavium_workflow.cpp
  DEPS corvantis_kitroster corvantis_actorshell corvantis_gistwright
       corvantis_conversable corvantis_stores corvantis_config corvantis_core corvantis_base
  TESTS conclavium_test.cpp conclavium_plan_test.cpp conclavium_workflow_test.cpp conclavium_runtime_tools_test.cpp
  TEST_DEPS corvantis_testing corvantis_fakes corvantis_provider_support corvantis_stashmere corvantis_flatindexer
            corvantis_triplefold
  DELIVERABLE)
# The memory tiers it loads (banterhold, personvault, guildvault, commonvault) are declared in
# module files read after this one; each tier library that is part of the tree is linked once all
# module files have been read.
function(_corvantis_conclavium_link_tiers)
  foreach(_tier IN ITEMS banterhold personvault guildvault commonvault)
    if(TARGET corvantis_${_tier})
      target_link_libraries(corvantis_conclavium PUBLIC corvantis_${_tier})
    endif()
  endforeach()
endfunction()
cmake_language(DEFER CALL _corvantis_conclavium_link_tiers)
if(CORVANTIS_BUILD_TESTS)
  # The FAISS provider and the fact graph are loaded on demand.
  add_dependencies(corvantis_conclavium_test corvantis_flatindexer corvantis_triplefold)
endif()
