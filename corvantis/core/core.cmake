# Framework core: chat messages, tools, prompt templates, output parsers, the chat-model and
# text-completion interfaces, pipes, and the ReAct tool-calling agent with its checkpointer.
corvantis_module(NAME core
  SRCS messages.cpp tools.cpp runnable.cpp chat_model.cpp
  DEPS corvantis_base
  TESTS messages_test.cpp
  TEST_DEPS corvantis_testing)
