# Framework core: chat messages, tools, prompt templates, output parsers, the chat-model and
# text-completion interfaces, pipes, the older LLMChain, and the ReAct tool-calling agent with its
# in-memory checkpointer.
corvantis_module(NAME core
  SRCS messages.cpp tools.cpp runnable.cpp chat_model.cpp prompts.cpp output_parsers.cpp chains.cpp
       react_agent.cpp
  DEPS corvantis_base
  TESTS messages_test.cpp tools_test.cpp prompts_test.cpp output_parsers_test.cpp chat_model_test.cpp
        react_agent_test.cpp
  TEST_DEPS corvantis_testing corvantis_scripted)
