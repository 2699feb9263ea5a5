# Model clients: OpenAI-compatible chat (OpenAI, xAI), Ollama chat, Gemini, OpenAI embeddings,
# and the scrubbing of API keys from errors that the model factories share.
corvantis_module(NAME clients
  SRCS chat_openai.cpp chat_xai.cpp chat_ollama.cpp openai_embeddings.cpp
       grok_chatxai_logging.cpp gemini_llm.cpp
       secret_scrub.cpp
  DEPS corvantis_core corvantis_net corvantis_base
  TESTS clients_test.cpp secret_scrub_test.cpp
  TEST_DEPS corvantis_testing corvantis_fakes)
