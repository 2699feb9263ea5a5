# HTTP over libcurl: pooled connections, finite time-outs, typed errors, secrets redacted.
corvantis_module(NAME net
  SRCS http.cpp
  DEPS corvantis_base
  PRIVATE_DEPS CURL::libcurl
  TESTS http_test.cpp
  TEST_DEPS corvantis_testing corvantis_fakes)
