# Platform basics: exceptions, logging, text forms and JSON writer, the bounded JSON parse, hashing,
# exit hooks, redaction, directories' canonical paths.
corvantis_module(NAME base
  SRCS json_parse.cpp logging.cpp textform.cpp hashing.cpp exit_hooks.cpp exceptions.cpp
       redaction_known.cpp redaction_forms.cpp redaction_urls.cpp redaction_settings.cpp
       redaction_normalize.cpp redaction_matcher.cpp redaction_scan.cpp
       canonical_dir.cpp
  DEPS nlohmann_json::nlohmann_json spdlog::spdlog Threads::Threads
  PRIVATE_DEPS OpenSSL::Crypto
  TESTS json_parse_test.cpp textform_test.cpp base_test.cpp redaction_test.cpp
  TEST_DEPS corvantis_testing)
