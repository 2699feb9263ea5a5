# Source validator (deliverable lintwarden) and its command line.
corvantis_module(NAME lintwarden
  SRCS lintwarden.cpp
  DEPS corvantis_base corvantis_pyast
  TESTS lintwarden_test.cpp
  TEST_DEPS corvantis_testing
  PROGRAM lintwarden_main.cpp
  DELIVERABLE)
