# The supervisor orchestrator (deliverable orchestrator).
corvantis_module(NAME orchestrator
  SRCS orchestrator.cpp orchestrator_instance.cpp orchestrator_warmup.cpp orchestrator_agents.cpp
       orchestrator_messages.cpp orchestrator_plan.cpp orchestrator_run_task.cpp orchestrator_memory.cpp
       orchestrator_prompt.cpp
  DEPS corvantis_cancellation corvantis_mindmint corvantis_kitroster corvantis_architect corvantis_actorshell
       corvantis_gistwright
       corvantis_core corvantis_config corvantis_stores corvantis_base
  TESTS orchestrator_test.cpp orchestrator_planned_test.cpp orchestrator_run_test.cpp
  TEST_DEPS corvantis_testing corvantis_fakes corvantis_scripted corvantis_clients corvantis_provider_support
            corvantis_triplefold corvantis_fake_milvus
  DELIVERABLE)
if(CORVANTIS_BUILD_TESTS)
  # The shipped calculator tool and the on-demand store libraries are loaded at run time.
  add_dependencies(corvantis_orchestrator_test tool_calculator corvantis_flatindexer corvantis_vellumark
                   corvantis_triplefold)
endif()
