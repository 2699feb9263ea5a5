# The Ollama chat adapter (ChatOllama + the LLM interface, tool recording, timing lines), and
# the standard client builders both LLM factories use.
corvantis_module(NAME herdlink
  SRCS herdlink.cpp herdlink_clients.cpp
  DEPS corvantis_modelcontract corvantis_clients corvantis_core corvantis_net corvantis_base
  TESTS herdlink_test.cpp
  TEST_DEPS corvantis_testing corvantis_fakes
  DELIVERABLE)
